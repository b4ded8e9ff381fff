"""The server of vesk services.

    server = Server("127.0.0.1", 0)
    server.register("calc", Calculator())     # answers "calc.add", "calc.div", ...
    server.register("ping", lambda: "pong")   # answers "ping"
    server.start()                            # serves from background threads
    ...
    server.close()

Messages travel as frames of ``vesk.ring``.  A request ``(REQUEST, msgid,
method, args, kwds)`` is answered with ``(RESPONSE, msgid, result)``; when the
call fails - an unknown method, an exception in the called code (any
exception, KeyboardInterrupt included), a result that cannot be sent, a
malformed request - the answer is ``(FAULT, msgid, "Type: text")``, which a
client reports as a failed call.  A request that could not be read at all is
answered with ``msgid`` None.  Requests that a client sends without waiting
are answered in order, several in one write where they fit.

What is served
    A registered function answers for its own name, and only a function
    does: calling the name of a registered object or class is refused, so
    no ``__call__`` and no constructor runs from the network.  A registered
    object answers ``name.method`` for the functions defined in the class
    body of its class or of a base class that is not part of the standard
    library: plain functions (bound to the object), static methods and class
    methods.  A registered class answers ``name.method`` for its static and
    class methods.  Nothing else is reached by a remote name: no property,
    no instance attribute, no ``__getattr__``, no inherited standard-library
    method and no name beginning with "_".  Finding a method runs no code of
    the object's.

Threads
    One acceptor thread takes new connections and gives each to the worker
    with the fewest, passing over a worker stuck in a long call.  A worker
    is an event loop in C++ (``vesk._link.Loop``) that owns its connections
    for their whole life: it reads them without blocking, cuts frames, runs
    the called code and writes the answers itself, so a call crosses no
    thread.  An idle connection costs a descriptor and no thread.  The called
    code runs in the worker, so a call that blocks holds that worker's other
    connections until it returns.

Faults in called code
    Every exception the called code raises becomes a fault for its client
    and is logged, with its traceback, through the ``vesk.server`` logger;
    the worker goes on.

Limits, each a keyword of ``Server`` (default)
    ``frame_timeout``   seconds for a request frame to arrive whole once its
                        first byte has (10); then the client is answered
                        with a fault and closed;
    ``send_timeout``    seconds over which a client with answers waiting
                        must take ``min_send_rate`` bytes a second (10);
                        one that takes less is closed;
    ``min_send_rate``   bytes a second (4096);
    ``max_connections`` open connections (4096, and always below what the
                        process's descriptor limit leaves beside the
                        server's own); with one more, the connection
                        longest without traffic is closed;
    ``max_buffered``    request bytes held across all connections (64 MiB);
                        a connection may always hold 64 KiB, but one that
                        would take the total past this is answered "server
                        busy" and closed;
    ``max_unsent``      answer bytes waiting for their readers, across all
                        connections (64 MiB); an answer that would take the
                        total past it is replaced by the fault "server busy"
                        (a connection may always hold 64 KiB);
    ``max_decoded``     the memory requests' objects take while they are
                        decoded and served, across all connections (64
                        MiB), each object counted before it is made (the
                        first 256 KiB of a request are its worker's own); a
                        request past it alone is answered with a ValueError
                        fault, one that does not fit beside the others with
                        "server busy";
    ``max_frame``       the longest request or answer frame (16 MiB).
    While a connection's unsent answers pass 64 KiB its further requests
    wait unread.  Overload is answered with a fault, never a bare reset.
    When the process is out of descriptors, the longest-idle connection is
    closed and accepting rests for a moment instead of spinning.

Platforms
    The loop uses epoll: the server runs on Linux.  The client runs
    wherever CPython does.
"""

from __future__ import annotations

import errno
import logging
import os
import socket
import threading
import time
import types
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TypeVar, overload

from .ring import MAX_FRAME

if TYPE_CHECKING:
    # What the link's C++ module gives, as the type checker should see it.
    class Hub:
        buffered: int
        unsent: int
        decoded: int

        def __init__(self, report: Callable[[str, BaseException], None], *, max_frame: int, frame_timeout: float,
                     send_timeout: float, min_send_rate: float, max_buffered: int, max_unsent: int,
                     max_decoded: int) -> None: ...
        def set_services(self, services: dict[str, Any]) -> None: ...
        def find(self, method: str) -> tuple[Callable[..., Any], Any]: ...

    class Loop:
        connections: int
        queued: int
        busy_since: float
        running: bool

        def __init__(self, hub: Hub) -> None: ...
        def run(self) -> None: ...
        def adopt(self, fd: int, since: float = ...) -> None: ...
        def refuse(self, fd: int) -> None: ...
        def evict(self) -> None: ...
        def idle_since(self) -> float | None: ...
        def stop(self, drain: float = 0.0) -> None: ...
        def abort(self) -> None: ...
else:
    from ._link import Hub, Loop

try:
    import resource
except ImportError:                       # not on every platform
    resource = None  # type: ignore[assignment]

__all__ = ["Server", "BUSY"]

BUSY = "server busy"

_PAUSE = 0.1                 # accepting rests this long when descriptors run out
_STUCK = 0.1                 # a worker this long in one call gets no new connections
_ROOM_TRIES = 50             # waits of a millisecond for queued connections to be taken up
_EVICTION_WAIT = 0.02        # for a loop to close the connection it was asked to
_RESERVE = 16                # descriptors kept for the called code beside the server's own
_OUT_OF_DESCRIPTORS = {errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM}

_log = logging.getLogger("vesk.server")

_Target = TypeVar("_Target")


def _report(method: str, error: BaseException) -> None:
    """Hears of every exception raised by called code (from the loops)."""
    _log.error("%s raised %s", method, type(error).__name__, exc_info=(type(error), error, error.__traceback__))


def _open_descriptors() -> int:
    try:
        return len(os.listdir("/proc/self/fd")) - 1      # less the one listdir opened
    except OSError:
        return 3 + _RESERVE


def _descriptor_room() -> int:
    """How many connections the descriptor limit leaves room for, beside the
    descriptors the process holds now (the server's own among them)."""
    if resource is None:
        return 1 << 30
    try:
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (OSError, ValueError):
        return 1 << 30
    if soft == resource.RLIM_INFINITY:
        return 1 << 30
    return max(1, soft - _open_descriptors() - min(_RESERVE, soft // 8))


class Server:
    """Serves registered functions and objects over TCP; see the module
    documentation for what is served and for the limits.

    host: the address to bind, IPv4 or IPv6 ("127.0.0.1", "::1", "0.0.0.0").
    port: the port; 0 (the default) takes a free one (see `port`).
    workers: threads that serve connections (default: one per CPU, at most 8;
        at least one).
    frame_timeout, send_timeout, min_send_rate: see the module documentation.
    max_connections: open connections, at most what RLIMIT_NOFILE leaves room for.
    max_buffered, max_unsent, max_decoded: server-wide byte budgets.
    max_frame: longest frame, in and out (default vesk.ring.MAX_FRAME).
    backlog: the listening socket's queue of connections not yet accepted.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, workers: int | None = None,
                 frame_timeout: float = 10.0, send_timeout: float = 10.0, min_send_rate: float = 4096.0,
                 max_connections: int = 4096, max_buffered: int = 64 * 1024 * 1024,
                 max_unsent: int = 64 * 1024 * 1024, max_decoded: int = 64 * 1024 * 1024,
                 max_frame: int | None = None, backlog: int = 128) -> None:
        if workers is None:
            # One per CPU: calls in parallel; more would only wait for a CPU.
            workers = min(8, os.cpu_count() or 1)
        if (workers < 0 or max_connections < 1 or min(max_buffered, max_unsent, max_decoded) < 0
                or frame_timeout <= 0 or send_timeout <= 0 or min_send_rate < 0):
            raise ValueError("workers, timeouts and limits must be positive")
        self._hub = Hub(_report, max_frame=MAX_FRAME if max_frame is None else max_frame,
                        frame_timeout=float(frame_timeout), send_timeout=float(send_timeout),
                        min_send_rate=float(min_send_rate), max_buffered=max_buffered, max_unsent=max_unsent,
                        max_decoded=max_decoded)
        self._services: dict[str, Any] = {}
        self._lock = threading.Lock()
        self._closing = False
        self._started = False
        self._workers = [Loop(self._hub) for _ in range(max(1, workers))]
        self._serving: tuple[Loop, ...] = ()       # the workers whose threads run; replaced whole
        self._threads: list[threading.Thread] = []
        self._acceptor: threading.Thread | None = None
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.create_server((host, port), family=family, backlog=backlog)
        self._address: tuple[str, int] = self._listener.getsockname()[:2]
        self._max_connections = min(max_connections, _descriptor_room())

    @property
    def address(self) -> tuple[str, int]:
        return self._address

    @property
    def port(self) -> int:
        return self._address[1]

    @property
    def connections(self) -> int:
        """Open client connections (those queued for a worker included)."""
        return sum(loop.connections for loop in self._workers)

    @property
    def buffered(self) -> int:
        """Request bytes held across all connections (what max_buffered bounds)."""
        return self._hub.buffered

    @property
    def unsent(self) -> int:
        """Answer bytes waiting for their readers (what max_unsent bounds)."""
        return self._hub.unsent

    @overload
    def register(self, name: str) -> Callable[[_Target], _Target]: ...
    @overload
    def register(self, name: str, target: _Target) -> _Target: ...

    def register(self, name: str, target: Any = None) -> Any:
        """Serves `target` under `name` and returns it; without `target`, a
        decorator that does so (``@server.register("ping")``)."""
        if not isinstance(name, str) or not name:
            raise TypeError("a service name must be a non-empty str")
        if target is None:
            return lambda target: self.register(name, target)
        with self._lock:
            self._services[name] = target
            self._hub.set_services(self._services)
        return target

    def lookup(self, method: str) -> Callable[..., Any]:
        """The callable that answers `method`; LookupError when none does."""
        function, bind = self._hub.find(method)
        return function if bind is None else types.MethodType(function, bind)

    # ------------------------------------------------------------ running

    def start(self) -> Server:
        """Serves from background threads; returns the server."""
        with self._lock:
            if self._started or self._closing:
                return self
            self._start_workers()
            thread = threading.Thread(target=self._accept, name="vesk-server", daemon=True)
            thread.start()
            self._acceptor = thread
            self._started = True
        return self

    def serve_forever(self) -> None:
        """Serves in this thread (and the workers) until close() is called;
        an exception here (Ctrl-C's KeyboardInterrupt) closes the server,
        answering the calls in flight, and is raised again."""
        with self._lock:
            if self._started:
                raise RuntimeError("the server is already serving")
            if self._closing:
                return
            self._start_workers()
            self._acceptor = threading.current_thread()
            self._started = True
        try:
            self._accept()
        except BaseException:
            self.close()
            raise

    def _start_workers(self) -> None:
        for index, loop in enumerate(self._workers):
            thread = threading.Thread(target=loop.run, name=f"vesk-worker-{index}", daemon=True)
            try:
                thread.start()
            except RuntimeError as error:  # no more threads: serve with those there are
                if not self._serving:
                    raise
                _log.warning("could not start a worker (%s); serving with %d", error, len(self._serving))
                break
            self._threads.append(thread)
            self._serving = (*self._serving, loop)

    def _accept(self) -> None:
        listener = self._listener
        while not self._closing:
            try:
                sock, _ = listener.accept()
            except OSError as error:
                if self._closing:
                    return
                if error.errno in _OUT_OF_DESCRIPTORS:
                    # The pending connection stays queued: make room, and rest
                    # rather than retry at once.
                    self._make_room()
                else:
                    _log.warning("accept failed: %s", error)
                time.sleep(_PAUSE)
                continue
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.setblocking(False)
            except OSError:
                sock.close()
                continue
            self._admit(sock.detach())

    def _admit(self, fd: int) -> None:
        """Gives a new connection to a worker, making room first when full."""
        loops = self._serving
        if self.connections >= self._max_connections:
            # Connections still queued for a worker cannot be chosen to make
            # room until it takes them up, which takes it a moment.
            for _ in range(_ROOM_TRIES):
                if self._make_room():
                    break
                if not any(loop.queued for loop in loops):
                    min(loops, key=lambda loop: loop.connections).refuse(fd)
                    return
                time.sleep(0.001)
        now = time.monotonic()

        def load(loop: Loop) -> int:
            busy = loop.busy_since
            return loop.connections + (1 << 20 if busy and now - busy > _STUCK else 0)

        min(loops, key=load).adopt(fd, now)

    def _make_room(self) -> bool:
        """Has the connection longest without traffic closed by its owner."""
        oldest = None
        oldest_last = 0.0
        for loop in self._serving:
            last = loop.idle_since()
            if last is not None and (oldest is None or last < oldest_last):
                oldest, oldest_last = loop, last
        if oldest is None:
            return False
        # Waits (briefly) for the eviction, so that the next newcomer's
        # choice sees it: otherwise a burst would ask one loop for more than
        # it has, and the total would stay past the limit.
        held = oldest.connections
        oldest.evict()
        deadline = time.monotonic() + _EVICTION_WAIT
        while oldest.connections >= held and time.monotonic() < deadline:
            time.sleep(0.0002)
        return True

    # ------------------------------------------------------------ closing

    def close(self, timeout: float = 5.0) -> None:
        """Stops accepting and reading requests, gives the calls in flight
        and their unsent answers up to `timeout` seconds, then closes every
        connection; more calls do nothing."""
        with self._lock:
            if self._closing:
                return
            self._closing = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)   # wakes the acceptor
        except OSError:
            pass
        deadline = time.monotonic() + timeout
        for loop in self._workers:
            loop.stop(timeout)
        current = threading.current_thread()
        for thread in self._threads:
            if thread is not current:
                thread.join(max(0.0, deadline - time.monotonic()))
        for loop in self._workers:
            if loop.running:
                loop.abort()      # stuck in called code: its clients learn now
        if self._acceptor is not None and self._acceptor is not current and self._acceptor.is_alive():
            self._acceptor.join(max(0.0, deadline - time.monotonic()))
        self._listener.close()

    def __enter__(self) -> Server:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
