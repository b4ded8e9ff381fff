"""A small threaded server for vesk services.

    server = Server("127.0.0.1", 0)
    server.register("calc", Calculator())     # answers "calc.add", "calc.div", ...
    server.register("ping", lambda: "pong")   # answers "ping"
    server.start()                            # accepts in a background thread
    ...
    server.close()

Each connection is served by its own thread, one request at a time, over the
framed link of ``vesk.ring``.  A request ``(REQUEST, msgid, method, args,
kwds)`` is answered with ``(RESPONSE, msgid, result)``; when the call fails -
an unknown method, an exception in the called code, a result that cannot be
sent, a malformed request - the answer is ``(FAULT, msgid, "Type: text")``,
which a client reports as a failed call.  Only public names are served: a
registered object answers for its callable attributes whose names do not
begin with "_", one level deep.
"""

from __future__ import annotations

import selectors
import socket
import threading

from .protocol import FAULT, REQUEST, RESPONSE
from .ring import Connection

__all__ = ["Server"]


class Server:
    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, backlog: int = 64,
                 max_connections: int = 64, max_frame: int | None = None):
        self._listener = socket.create_server((host, port), backlog=backlog)
        self._listener.setblocking(False)
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._max_connections = max_connections
        self._max_frame = max_frame
        self._services: dict[str, object] = {}
        self._lock = threading.Lock()
        self._connections: dict[Connection, threading.Thread] = {}
        self._accepting: threading.Thread | None = None
        self._closed = False

    @property
    def address(self) -> tuple[str, int]:
        return self._listener.getsockname()[:2]

    @property
    def port(self) -> int:
        return self.address[1]

    def register(self, name: str, target=None):
        """Serves `target` under `name`; without `target`, a decorator."""
        if not isinstance(name, str) or not name:
            raise TypeError("a service name must be a non-empty str")
        if target is None:
            return lambda target: self.register(name, target)
        self._services[name] = target
        return target

    # ------------------------------------------------------------ running

    def start(self) -> Server:
        """Accepts connections in a background thread; returns the server."""
        if self._accepting is None:
            self._accepting = threading.Thread(target=self.serve_forever, name="vesk-server", daemon=True)
            self._accepting.start()
        return self

    def serve_forever(self) -> None:
        """Accepts connections until close() is called."""
        with selectors.DefaultSelector() as selector:
            selector.register(self._listener, selectors.EVENT_READ)
            selector.register(self._wake_reader, selectors.EVENT_READ)
            while not self._closed:
                for key, _ in selector.select():
                    if key.fileobj is self._wake_reader or self._closed:
                        return
                    try:
                        sock, _ = self._listener.accept()
                    except (BlockingIOError, InterruptedError, ConnectionAbortedError):
                        continue
                    except OSError:
                        if self._closed:
                            return
                        continue
                    self._admit(sock)

    def _admit(self, sock: socket.socket) -> None:
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection = Connection(sock, self._max_frame)
        with self._lock:
            if self._closed or len(self._connections) >= self._max_connections:
                connection.close()
                return
            thread = threading.Thread(target=self._serve, args=(connection,), name="vesk-connection", daemon=True)
            self._connections[connection] = thread
        thread.start()

    def _serve(self, connection: Connection) -> None:
        try:
            while True:
                try:
                    message = connection.recv()
                except (ConnectionError, TimeoutError):
                    return
                msgid, reply = self._answer(message)
                try:
                    connection.send(reply)
                except (TypeError, ValueError, RecursionError) as error:
                    connection.send((FAULT, msgid, f"{type(error).__name__}: result cannot be sent: {error}"))
        except OSError:
            return
        finally:
            connection.close()
            with self._lock:
                self._connections.pop(connection, None)

    # ------------------------------------------------------------ answering

    def _answer(self, message) -> tuple[object, tuple]:
        if not (type(message) is tuple and len(message) == 5 and message[0] == REQUEST):
            msgid = message[1] if type(message) is tuple and len(message) > 1 else None
            return msgid, (FAULT, msgid, "ValueError: malformed request")
        _, msgid, method, args, kwds = message
        if type(method) is not str or type(args) not in (list, tuple) or type(kwds) is not dict:
            return msgid, (FAULT, msgid, "ValueError: malformed request")
        try:
            result = self.lookup(method)(*args, **kwds)
        except Exception as error:
            return msgid, (FAULT, msgid, f"{type(error).__name__}: {error}")
        return msgid, (RESPONSE, msgid, result)

    def lookup(self, method: str):
        """The callable that answers `method`; LookupError when none does."""
        target = self._services.get(method)
        if target is None and "." in method:
            name, _, attribute = method.partition(".")
            owner = self._services.get(name)
            if owner is not None and attribute and not attribute.startswith("_") and "." not in attribute:
                target = getattr(owner, attribute, None)
        if target is None or not callable(target):
            raise LookupError(f"no method {method!r} on this server")
        return target

    # ------------------------------------------------------------ closing

    def close(self, timeout: float = 5.0) -> None:
        """Stops accepting, closes every connection and waits for the threads."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            connections = list(self._connections.items())
        try:
            self._wake_writer.send(b"x")
        except OSError:
            pass
        current = threading.current_thread()
        if self._accepting is not None and self._accepting is not current:
            self._accepting.join(timeout)
        self._listener.close()
        for connection, _ in connections:
            try:
                connection._socket.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for _, thread in connections:
            if thread is not current:
                thread.join(timeout)
        self._wake_reader.close()
        self._wake_writer.close()

    def __enter__(self) -> Server:
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()
