"""Calls to vesk services from any number of threads, sharing one connection.

    with vesk.channel.connect("calc") as calc:
        calc.add(1, 2)                            # sends "calc.add", returns 3
        calc.call("ping")                         # a registered function by its own name

A proxy is safe to share: every thread calls through it at once, each call
blocks only its own thread, and the calls are in flight together on one
connection, each request carrying its own message id and each answer
matched to its call by that id, in whatever order answers come.  The wire
format is that of ``vesk.client``.

Errors raise
    A fault from the server raises ``RemoteError`` (``MethodNotFound`` for a
    name the server does not serve, ``ServerBusy`` for a request its limits
    refused), with the remote exception's type name and text.  Transport
    failures raise ``ConnectionError`` subclasses: ``ConnectFailed`` (nothing
    was sent), ``ConnectionLost`` (the request was handed to the connection
    and its answer did not come: the server may have run it),
    ``vesk.ring.ProtocolError`` (the server sent bytes or a message this link
    does not carry).  These are the exceptions of ``vesk.aio`` (both
    re-export ``vesk.errors``).  Nothing is printed.

Deadlines
    The proxy's ``timeout`` (1000 s unless given; None for none) bounds every
    call, connecting included, and ends it with ``TimeoutError``; an answer
    that comes after is recognised by its message id and dropped.  No keyword
    of a call is taken for the client: all of them are sent (``timeout=5``
    is an argument for the remote method).  A server that offers deadlines
    is told each call's, and one that offers cancelling is told when a call
    stops waiting, so it does not run or answer it in vain.

Reconnecting
    A call made after the connection went away (or after the server said it
    is going away) opens a new one.  A request is written once at most: a
    call whose request had not left when the connection went away goes on
    with a new connection; one whose request was handed to the connection
    fails with ``ConnectionLost`` and is not repeated.  After a go-away the
    old connection is half-closed once its calls are answered, so that a
    server draining loses none of them.  A forked child opens its own
    connection and leaves its parent's alone.

Same-host services
    ``connect("calc", path="/run/calc.sock")`` reaches a server on a Unix
    socket (``Server(path=...)``) instead of TCP; host and port are then
    not used.

Connections
    ``connections=n`` spreads the calls over n connections (each opened when
    first needed), for a server that serves each connection from one of its
    loops.
"""

from __future__ import annotations

import itertools
import os
import socket
import ssl as _ssl
import threading
import weakref
from typing import TYPE_CHECKING, Any

from .errors import (ConnectFailed, ConnectionLost, MethodNotFound, NotSent, RemoteError, ServerBusy,
                     TransportError)

if TYPE_CHECKING:
    # What the link's C++ module gives, as the type checker should see it.
    MAX_FRAME: int
    MAX_DECODED: int

    class ProtocolError(ConnectionAbortedError): ...

    class Mux:
        closed: bool
        accepting: bool
        offered: tuple[str, ...]
        in_flight: int
        fd: int
        sock: socket.socket

        def __init__(self, sock: socket.socket, max_frame: int | None = None, max_decoded: int | None = None, *,
                     tls: bool = False) -> None: ...
        def call(self, method: str, args: tuple[Any, ...], kwds: dict[str, Any], timeout: float | None) -> Any: ...
        def hello(self) -> None: ...
        def close(self) -> None: ...
else:
    from ._link import MAX_DECODED, MAX_FRAME, Mux, ProtocolError
from .ring import _client_arguments, _socket_path, get_port

__all__ = ["connect", "Proxy", "RemoteMethod", "RemoteError", "MethodNotFound", "ServerBusy", "TransportError",
           "ConnectFailed", "ConnectionLost", "ProtocolError", "DEFAULT_TIMEOUT"]

DEFAULT_TIMEOUT = 1000.0

_CACHED = 256     # the remote methods a proxy keeps for the next access of the same name

# Proxies whose locks a forked child makes anew: a thread of the parent may
# have held one at the fork.
_proxies: weakref.WeakSet[Proxy] = weakref.WeakSet()


def _after_fork() -> None:
    for proxy in list(_proxies):
        proxy._lock = threading.Lock()


os.register_at_fork(after_in_child=_after_fork)


class RemoteMethod:
    """One remote method: calling it sends the request and returns the answer."""

    __slots__ = ("_proxy", "_name")

    def __init__(self, proxy: Proxy, name: str) -> None:
        self._proxy = proxy
        self._name = name

    def __call__(self, *args: Any, **kwds: Any) -> Any:
        # Proxy.call, inlined: this is every call's path.
        proxy = self._proxy
        mux = proxy._mux or proxy._usable()
        try:
            return mux.call(self._name, args, kwds, proxy._timeout)
        except NotSent:
            return proxy._call_again(self._name, args, kwds)

    def __repr__(self) -> str:
        return f"<vesk.channel method {self._name!r}>"


class Proxy:
    """A service: ``proxy.name`` is the remote method "service.name".  Made
    by ``connect``; see the module documentation."""

    def __init__(self, name: str, host: str, port: int, timeout: float | None, ssl: _ssl.SSLContext | None,
                 max_frame: int, max_decoded: int, connections: int, path: str | None = None) -> None:
        self._name = name
        self._path = path   # a Unix socket's, in place of host and port
        self._host = host
        self._port = port
        self._timeout = timeout
        self._ssl = ssl
        self._max_frame = max_frame
        self._max_decoded = max_decoded
        self._lock = threading.Lock()   # opening and closing connections
        self._pool: list[Mux | None] = [None] * connections
        self._turn = itertools.count()
        self._mine = threading.local()   # the index in the pool of a thread's connection
        self._mux: Mux | None = None     # the connection, while there is one usable one and no pool
        self._closed = False
        _proxies.add(self)

    def __getattr__(self, name: str) -> RemoteMethod:
        # No server serves a name that begins with "_": the interpreter's
        # protocols and a proxy's own attributes stay ordinary misses.
        if name.startswith("_"):
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        method = RemoteMethod(self, self._name + "." + name)
        attributes = self.__dict__
        if len(attributes) < _CACHED:
            attributes[name] = method
        return method

    def __repr__(self) -> str:
        return f"<vesk.channel proxy {self._name!r} at {self._where()}>"

    def _where(self) -> str:
        return self._path if self._path is not None else f"{self._host}:{self._port}"

    def __enter__(self) -> Proxy:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def call(self, method: str, /, *args: Any, **kwds: Any) -> Any:
        """Calls `method` by its full name: a registered function ("ping"),
        or a method whose name the proxy's attributes cannot spell."""
        if type(method) is not str:
            raise TypeError(f"method must be a str, not {type(method).__name__}")
        mux = self._mux or self._usable()
        try:
            return mux.call(method, args, kwds, self._timeout)
        except NotSent:
            return self._call_again(method, args, kwds)

    def close(self) -> None:
        """Closes the connections; calls still waiting raise ConnectionLost,
        later calls RuntimeError."""
        with self._lock:
            self._closed = True
            self._mux = None
            pool, self._pool = self._pool, [None] * len(self._pool)
        for mux in pool:
            if mux is not None:
                mux.close()

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._closed

    # ------------------------------------------------ the slower path

    def _call_again(self, method: str, args: tuple[Any, ...], kwds: dict[str, Any]) -> Any:
        """A call whose request did not leave, its connection having gone:
        it goes once more, on a new one."""
        mux = self._usable()
        try:
            return mux.call(method, args, kwds, self._timeout)
        except NotSent:
            raise ConnectionLost(f"{method}: the connection went away twice before the request could be "
                                 f"sent") from None

    def _usable(self) -> Mux:
        """The calling thread's connection, opened when there is none or it
        no longer takes calls.  With a pool, each thread keeps to one of its
        connections, the threads spread over them in turn."""
        pool = self._pool
        index = 0
        if len(pool) > 1:
            try:
                index = self._mine.index
            except AttributeError:
                index = self._mine.index = next(self._turn) % len(pool)
        mux = pool[index]
        if mux is not None and mux.accepting:
            return mux
        with self._lock:
            if self._closed:
                raise RuntimeError(f"the vesk.channel proxy for {self._name!r} is closed")
            mux = self._pool[index]
            if mux is None or not mux.accepting:
                if mux is not None and mux.closed:
                    mux.close()   # its descriptor (a forked child's copy leaves the parent's connection alone)
                mux = self._open()
                self._pool[index] = mux
                if len(self._pool) == 1:
                    self._mux = mux
            return mux

    def _open(self) -> Mux:
        """A new connection, bounded by the proxy's timeout: each of the
        host's addresses in turn (IPv4 or IPv6), TLS when asked for, and the
        hello that asks for the server's features."""
        try:
            if self._path is not None:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    sock.settimeout(self._timeout)
                    sock.connect(self._path)
                except BaseException:
                    sock.close()
                    raise
            else:
                sock = socket.create_connection((self._host, self._port), timeout=self._timeout)
        except OSError as error:
            raise ConnectFailed(f"cannot reach {self._name!r} at {self._where()}: {error}") from error
        try:
            if sock.family in (socket.AF_INET, socket.AF_INET6):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self._ssl is not None:
                sock = self._ssl.wrap_socket(sock, server_hostname=self._host)
            sock.setblocking(False)
            mux = Mux(sock, self._max_frame, self._max_decoded, tls=self._ssl is not None)
        except OSError as error:
            sock.close()
            raise ConnectFailed(f"cannot reach {self._name!r} at {self._where()}: {error}") from error
        except BaseException:
            sock.close()
            raise
        try:
            mux.hello()
        except NotSent:
            pass    # the connection is gone already: the call finds it so
        return mux


def connect(name: str, host: str = "127.0.0.1", port: int = 0, *, timeout: float | None = DEFAULT_TIMEOUT,
            ssl: _ssl.SSLContext | None = None, max_frame: int = MAX_FRAME, max_decoded: int = MAX_DECODED,
            connections: int = 1, path: str | None = None) -> Proxy:
    """A proxy for the service `name` at host and port (0: ``get_port(name)``),
    for any number of threads at once.

    Opens no connection: the first call does.  `timeout` bounds each call,
    connecting included (None: no bound of the proxy's own); `ssl` reaches
    the service through TLS, the host name being the one checked against the
    certificate; `max_frame` is the longest answer accepted (and request
    sent); `max_decoded` the most an answer may make once decoded (estimated
    before it is made: past it, ProtocolError); `connections` spreads the
    calls over that many connections; `path` reaches a server on a Unix
    socket instead of host and port.
    """
    timeout = _client_arguments(name, host, port, timeout, ssl, max_frame, max_decoded)
    if type(connections) is not int or connections < 1:
        raise ValueError("connections must be a positive int")
    _socket_path(path, ssl)
    if path is not None:
        return Proxy(name, host, port, timeout, None, max_frame, max_decoded, connections, path)
    return Proxy(name, host, port or get_port(name), timeout, ssl, max_frame, max_decoded, connections)
