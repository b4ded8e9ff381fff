"""The client of vesk services: `connect(name)` gives a proxy whose
attributes call the methods of the remote service."""

from typing import Any, Literal, Protocol, overload

from vesk.protocol import REQUEST as REQUEST, RESPONSE as RESPONSE
from vesk.ring import Connection as Connection, get_port as get_port
from vesk.wenda import OrbelPrint as OrbelPrint, iformat as iformat

class _Printer(Protocol):
    def critical(self, message: Any, /) -> Any: ...
    def error(self, message: Any, /) -> Any: ...

class ClientBase:
    """The state of a client: where it connects, its time-out, the id of
    the last request and the current connection."""

    _host: str
    _port: int
    _timeout: float
    _msgid: int
    _connection: Connection | None
    log: _Printer
    """The printer that receives every failure; `connect` gives an
    `OrbelPrint` titled with the service name."""
    alias: str
    def __init__(self, host: str, port: int, timeout: float = 1000.0) -> None: ...
    @overload
    def __call__(self, name: str, types: Literal["class"] = "class") -> _RemoteClass: ...
    @overload
    def __call__(self, name: str, types: str = "class") -> _RemoteClass | _RemoteMethod:
        """A class proxy for `name` when `types` is "class", else a method
        proxy; records `name` as the client's alias."""
    def _parse(self, response: object) -> Any: ...
    def close(self) -> None:
        """Close the connection and print that it was closed."""

class Client(ClientBase):
    """Sends each call with a new message id and resends it once after a
    transport failure; failures are printed and their text returned."""

    def __init__(self, host: str, port: int, timeout: float) -> None: ...
    def call(self, method: str, *args: Any, **kwds: Any) -> Any:
        """Call `method` on the service and return its result.  A keyword
        `timeout` is not sent: it sets the socket's time-out from this call
        on.  A failure is printed through `log` and its text returned."""
    def _request(self, method: str, args: tuple[Any, ...], kwds: dict[str, Any]) -> None: ...
    def open_connection(self) -> Any:
        """Open a new connection: None on success (or when the host is
        empty), otherwise the text printed through `log.critical`."""

class _RemoteStatus:
    def __repr__(self) -> str: ...
    @property
    def laddr(self) -> Any:
        """The local address of the connection, or None."""
    @property
    def raddr(self) -> Any:
        """The address of the service, or None."""
    @property
    def timeout(self) -> float | None:
        """The time-out of the connection's socket, in seconds."""
    def settimeout(self, value: float | None) -> None:
        """Set the socket's time-out until the next reconnection."""

class _RemoteMethod(_RemoteStatus):
    _client: Any
    _method: str
    def __init__(self, client: Any, method: str) -> None: ...
    def __call__(self, *args: Any, **kwds: Any) -> Any: ...

class _RemoteClass(_RemoteStatus):
    _client: Any
    _class: str
    def __init__(self, client: Any, clsname: str, *args: object) -> None: ...
    def __getattr__(self, method: str) -> _RemoteMethod: ...

@overload
def connect(
    name: str, host: str = "127.0.0.1", port: int = 0, timeout: float = 1000.0, types: Literal["class"] = "class"
) -> _RemoteClass: ...
@overload
def connect(
    name: str, host: str = "127.0.0.1", port: int = 0, timeout: float = 1000.0, types: str = "class"
) -> _RemoteClass | _RemoteMethod:
    """A proxy for the service `name` on `host` (the port from
    vesk.ring.get_port(name) when `port` is 0): a class proxy, whose
    attributes are its methods, or a method proxy when `types` is not
    "class"."""
