"""The exceptions of the clients that raise (``vesk.channel`` and
``vesk.aio``, which both re-export them).

A fault from the server raises ``RemoteError`` (``MethodNotFound`` for a
name the server does not serve, ``ServerBusy`` for a request its limits
refused), with the remote exception's type name and text.  Transport
failures raise ``ConnectionError`` subclasses: ``ConnectFailed`` (nothing
was sent), ``ConnectionLost`` (the request was handed to the connection and
its answer did not come: the server may have run it); a server that sends
bytes or a message the link does not carry raises ``vesk.ring.ProtocolError``.
"""

from __future__ import annotations

__all__ = ["RemoteError", "MethodNotFound", "ServerBusy", "TransportError", "ConnectFailed", "ConnectionLost", "NotSent",
           "fault"]


class RemoteError(Exception):
    """The server answered the call with a fault: the called code raised, or
    the server could not run or answer it.

    remote_type: the remote exception's type name ("ZeroDivisionError"), or
        "" for a fault text that names none ("server busy");
    remote_message: the remote exception's text;
    method: the method called, or None for a fault the server sent without
        an id (it refused the connection's requests, not one call).
    """

    def __init__(self, method: str | None, text: str) -> None:
        head, colon, tail = text.partition(": ")
        self.remote_type = head if colon and head.isidentifier() else ""
        self.remote_message = tail if self.remote_type else text
        self.method = method
        super().__init__(f"{method}: {text}" if method is not None else text)

    def __reduce__(self) -> tuple[type[RemoteError], tuple[str | None, str]]:
        text = f"{self.remote_type}: {self.remote_message}" if self.remote_type else self.remote_message
        return type(self), (self.method, text)


class MethodNotFound(RemoteError):
    """The server serves no method of that name."""


class ServerBusy(RemoteError):
    """The server's limits refused the connection's requests; it closes the
    connection, and a later call opens a new one."""


class TransportError(ConnectionError):
    """The call could not be carried to the server and back."""


class ConnectFailed(TransportError):
    """The service could not be reached; nothing was sent."""


class ConnectionLost(TransportError):
    """The connection went away after the request was handed to it (its
    bytes may have left): the server may have run the call."""


class NotSent(TransportError):
    """The connection went away before the request was written: the client
    sends it on a new connection."""


def fault(method: str | None, text: str) -> RemoteError:
    """The exception of a fault's text, for the call `method` (None: a fault
    without an id, for the whole connection)."""
    if method is None and text == "server busy":
        return ServerBusy(method, text)
    if text.startswith("LookupError: no method "):
        return MethodNotFound(method, text)
    return RemoteError(method, text)
