"""The server of vesk services.

    server = Server("127.0.0.1", 0)
    server.register("calc", Calculator())     # answers "calc.add", "calc.div", ...
    server.register("ping", lambda: "pong")   # answers "ping"
    server.start()                            # serves from background threads
    ...                                       # ``async def`` methods are served too
    ...
    server.close()

Messages travel as frames of ``vesk.ring``.  A request ``(REQUEST, msgid,
method, args, kwds)`` is answered with ``(RESPONSE, msgid, result)``; when the
call fails - an unknown method, an exception in the called code (any
exception, KeyboardInterrupt included), a result that cannot be sent, a
malformed request - the answer is ``(FAULT, msgid, "Type: text")``, which a
client reports as a failed call.  A request that could not be read at all is
answered with ``msgid`` None.  Requests that a client sends without waiting
start in the order they came, and each answer leaves when its call ends,
with its request's ``msgid``: a call that waits holds up no other, on its
connection or any other.  Answers that are ready together leave together, in
one write where they fit.

Coroutines
    A registered ``async def`` function, or an object's ``async def``
    method, is called and its coroutine run on an asyncio event loop, many
    at once: by default one the server starts on a thread of its own at the
    first such call, or the loop given as ``Server(loop=...)`` (for
    coroutines that use a pool bound to the application's loop).  Its answer
    leaves when it completes; its exception is a fault, logged like any
    other.

Deadlines and cancel
    A client may open with a hello, ``("hello", msgid, {"features": [...]})``;
    the server answers ``(RESPONSE, msgid, {"features": ["deadline",
    "cancel", "goaway"]})`` ("goaway": see Stopping).  A request may then
    carry a sixth element ``{"deadline": seconds}``: a call whose deadline passed before it could start is not
    run (the fault "TimeoutError: deadline passed"), and a coroutine still
    running at its deadline is cancelled with the same fault.  ``("cancel",
    msgid)`` drops the call's answer and cancels its coroutine; a plain
    function already running finishes, and its answer is dropped.
    ``vesk.aio`` does both; five-element requests stay valid.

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
    with the fewest.  A worker is an event loop in C++ (``vesk._link.Loop``)
    that owns its connections for their whole life: it reads them without
    blocking, cuts frames, runs the called code and writes the answers
    itself, so a call that returns at once crosses no thread.  An idle
    connection costs a descriptor and no thread.  A call that has not
    returned within a millisecond (a query, a lock, a sleep) has its loop
    handed to another thread, which goes on serving the loop's connections;
    the call's own thread gives its answer back to the loop when it returns,
    and stays on as a spare for the next hand-off.  A spare a minute without
    work ends.  ``max_calls`` bounds the threads in calls at once (one
    connection holds a quarter of them at most); past it a loop waits for
    its call, and new requests wait unread: nothing that could wait is
    refused.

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
    ``max_unsent``      answer bytes being built or waiting for their
                        readers, across all connections (64 MiB); an
                        answer that would take the total past it is
                        replaced by the fault "server busy" with its
                        request's ``msgid``, one being built as soon as it
                        does (a connection may always hold 64 KiB, and an
                        answer's first 64 KiB are built outside it).  Each
                        worker keeps the memory of its last large request
                        and answer for the next one, for a second, counted
                        in these two budgets (never past a quarter of
                        either);
    ``max_decoded``     the memory requests' objects take while they are
                        decoded and served, across all connections (64
                        MiB), each object counted before it is made (the
                        first 256 KiB of a request are its worker's own); a
                        request past it alone is answered with a ValueError
                        fault, one that does not fit beside the others with
                        "server busy";
    ``max_frame``       the longest request or answer frame (16 MiB);
    ``max_calls``       calls waiting at once on threads of their own (256);
    ``max_connection_calls`` calls of one connection in flight at once
                        (1024).
    While a connection's unsent answers pass 64 KiB (answers replaced by
    "server busy" counted at their own size, until the budget has room
    again), or its calls in flight reach their bound, its further requests
    wait unread.  Overload is answered with a fault, never a bare reset.
    When the process is out of descriptors, the longest-idle connection is
    closed and accepting rests for a moment instead of spinning.

Unix sockets
    ``Server(path="/run/calc.sock", mode=0o660)`` listens on a Unix socket
    instead of TCP: the file's permissions decide who may connect.  The
    socket is made in a private directory beside the path, given `mode`
    there, and only then linked at the path, so it is never reachable with
    other permissions.  A socket file left by a server that is gone is
    replaced; a live server's socket, or any other file, is not.  close()
    removes the file, unless another server has taken the path meanwhile or
    close() runs in a forked child (the parent's socket stays).

Stopping
    close(timeout) drains: it stops accepting, answers every request that
    comes, and closes each connection only between calls, so a client finds
    it closed with no request of its own unanswered (nothing was sent, and
    ``vesk.client``, ``vesk.aio`` and ``vesk.channel`` send on a new one).
    A client whose hello listed "goaway" (``vesk.aio``, ``vesk.channel``)
    is sent ``("goaway", None, {})`` first: it sends nothing new on that
    connection and half-closes once its calls are answered, and the server
    answers every request that crossed the go-away.  A client that says no
    hello can only be closed under it, right after an answer: one that sends
    its next request at that moment loses it (at most one call a drain).
    ``Server(max_connection_age=s)`` sends the go-away to such clients once
    their connection is s seconds old, so that long-lived connections spread
    again over the servers behind a balancer; other connections never age.
    serve_forever() in the main thread stops on SIGTERM as on close(): the
    calls in flight are answered, and it returns.  It handles SIGTERM only
    while nothing else does (the default disposition), and restores it.

Logging, through ``vesk.server``
    An INFO line when serving starts (address, workers, limits) and when
    the server closes; an ERROR line for each exception of called code; a
    WARNING line for each refusal - an unknown method, a frame over
    ``max_frame``, "server busy" (naming the budget), a slow reader closed,
    a frame error, an unsendable result - with the peer's address, the
    message id and the method where they are known.  At most 10 lines of
    each kind a second are written; past that, one line a minute counts
    what was left out.  Control characters of method names, ids and
    exception texts are written as escapes (``\\x1b``), so no client can
    forge lines or colour the log.

Numbers
    ``Server.stats()`` gives the calls, faults and latencies of each method
    (the names that answer nothing are counted together, as "(unknown)"),
    the connections, calls in flight, bytes in and out, each budget in use
    and the refusals by kind.  ``Server(metrics=("127.0.0.1", 9464))``
    serves them at ``/metrics`` in Prometheus's text format, as
    ``vesk_server_...``.  Counting takes no lock on the call path: each
    worker counts its own, and the counts are summed when read.

Platforms
    The loop uses epoll: the server runs on Linux.  The client runs
    wherever CPython does.
"""

from __future__ import annotations

import asyncio
import errno
import logging
import os
import re
import signal
import socket
import stat
import sys
import tempfile
import threading
import time
import types
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TypeVar, overload

from ._coroutines import _Coroutine
from .ring import MAX_FRAME

if TYPE_CHECKING:
    # What the link's C++ module gives, as the type checker should see it.
    class Hub:
        buffered: int
        unsent: int
        decoded: int

        threads: tuple[int, int, int]

        def __init__(self, report: Callable[[str, BaseException, str, str, Any, Any], None], spawn: Callable[[], None],
                     submit: Callable[[Any, Callable[[bool, Any], None]], Callable[[], None]], *, max_frame: int,
                     frame_timeout: float, send_timeout: float, min_send_rate: float, max_buffered: int,
                     max_unsent: int, max_decoded: int, max_calls: int, max_connection_calls: int) -> None: ...
        def set_services(self, services: dict[str, Any]) -> None: ...
        def find(self, method: str) -> tuple[Callable[..., Any], Any]: ...
        def watch(self) -> None: ...
        def work(self) -> None: ...
        def stop(self) -> None: ...
        def census(self, loops: Any) -> dict[str, Any]: ...
        def events(self, timeout: float) -> list[tuple[str, str, str, str | None, str | None, str | None]]: ...
        def suppressed(self) -> dict[str, int]: ...

    class Loop:
        connections: int
        queued: int
        busy_since: float
        running: bool

        def __init__(self, hub: Hub, *, max_age: float = 0.0) -> None: ...
        def run(self) -> None: ...
        def adopt(self, fd: int, since: float = ...) -> None: ...
        def refuse(self, fd: int) -> None: ...
        def evict(self) -> None: ...
        def settle(self, timeout: float) -> bool: ...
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
_SETTLE = 0.05               # for a loop to take up the connections and evictions queued for it
_SIGNAL_WAIT = 0.2           # how late serve_forever() may run a signal's handler, at most
_RESERVE = 16                # descriptors kept for the called code beside the server's own
_OUT_OF_DESCRIPTORS = {errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM}

_SUPPRESSED_EVERY = 60.0     # seconds between the lines that count refusals left out of the log

_log = logging.getLogger("vesk.server")

_Target = TypeVar("_Target")


# Characters that would move the cursor, colour the terminal or start a new
# line where a log line is read: C0 and C1 controls, DEL, line and paragraph
# separators, bidirectional overrides.
_CONTROLS = "\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069"
_CONTROL = re.compile(f"[{_CONTROLS}]")
_CONTROL_IN_LINES = re.compile(f"(?!\n)[{_CONTROLS}]")


def _escaped(match: re.Match[str]) -> str:
    code = ord(match.group())
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def _escape(text: str) -> str:
    """`text` with each control character as an escape (ESC as ``\\x1b``)."""
    return _CONTROL.sub(_escaped, text)


def _escaped_traceback(error: BaseException) -> str:
    """The traceback of `error`, escaped: a frame keeps its line breaks (its
    lines are the program's source), while an exception's own text and its
    notes, which may hold what a client sent, stay on one line each."""
    import traceback

    lines = []
    for chunk in traceback.format_exception(error):
        if chunk.startswith("  File "):
            lines.append(_CONTROL_IN_LINES.sub(_escaped, chunk))
        else:
            text = chunk.strip("\n")
            start = chunk.index(text) if text else len(chunk)
            lines.append(chunk[:start] + _escape(text) + chunk[start + len(text):])
    return "".join(lines).rstrip("\n")


_SHOWN_ARGUMENTS = 8   # arguments of a call whose types a failure's line shows; the rest as "..."


def _shape(args: Any, kwds: Any) -> str:
    """What a call was given, by type: ``int, str, timeout=float``."""
    shown = [type(value).__name__ for value in args[:_SHOWN_ARGUMENTS]]
    if len(args) > _SHOWN_ARGUMENTS:
        shown.append("...")
    for number, (key, value) in enumerate(kwds.items()):
        if number == _SHOWN_ARGUMENTS:
            shown.append("...")
            break
        shown.append(f"{_escape(key[:64])}={type(value).__name__}")
    return ", ".join(shown)


def _report(method: str, error: BaseException, peer: str, msgid: str, args: Any, kwds: Any) -> None:
    """Hears of every exception raised by called code (from the loops),
    with the request's peer, message id and arguments (types only)."""
    try:
        text = str(error)
    except BaseException:                 # the called code's __str__ raises too
        text = "<unprintable>"
    _log.error("%s(%s) raised %s%s; peer %s, id %s\n%s", _escape(method), _shape(args, kwds), type(error).__name__,
               text and ": " + _escape(text), peer, _escape(msgid), _escaped_traceback(error))


# The server's threads leave these to the program's own threads: a signal
# the kernel gave one of them would wait for it, while the main thread,
# which alone runs Python's handlers, sleeps on in accept() or a join.
_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2}


def _thread(target: Callable[[], object], name: str) -> threading.Thread:
    """A daemon thread of the server's, deaf to the program's signals."""
    def run() -> None:
        signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
        target()
    return threading.Thread(target=run, name=name, daemon=True)


def _default_workers() -> int:
    # With the GIL the loops take turns at the interpreter and overlap only
    # their reading, writing and waiting: past four they mostly wait for it
    # (measured on 3.14: 8 loops serve 32 connections at a third of what 4
    # do).  Without it, one per CPU.
    if getattr(sys, "_is_gil_enabled", lambda: True)():
        return min(4, os.cpu_count() or 1)
    return min(8, os.cpu_count() or 1)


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


def _unix_listener(path: str, mode: int, backlog: int) -> tuple[socket.socket, tuple[int, int]]:
    """A socket listening at `path` whose file has had `mode` from the start,
    and the file's (device, inode).

    The umask is the process's, shared by every thread, so it is not
    touched: the socket is bound in a private directory (0700) beside the
    path, given its mode and set listening there, then linked at the path.
    A link never replaces what it finds, so a server that took the path
    meanwhile keeps it."""
    if type(mode) is not int or not 0 <= mode <= 0o777:
        raise ValueError(f"mode must be permission bits from 0 to 0o777, not {mode!r}")
    path = os.fspath(path)
    _take_over(path)
    private = tempfile.mkdtemp(prefix=".vesk-", dir=os.path.dirname(os.path.abspath(path)))
    inside = os.path.join(private, "s")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        if len(os.fsencode(inside)) < 108:
            sock.bind(inside)
        else:
            # Too long for a socket address: reach the directory through a
            # descriptor of it instead.
            directory = os.open(private, os.O_RDONLY | os.O_DIRECTORY)
            try:
                sock.bind(f"/proc/self/fd/{directory}/s")
            finally:
                os.close(directory)
        os.chmod(inside, mode)
        sock.listen(backlog)
        try:
            os.link(inside, path)
        except FileExistsError:
            raise OSError(errno.EADDRINUSE, f"{path} was taken by another server meanwhile") from None
        made = os.stat(path)
    except BaseException:
        sock.close()
        raise
    finally:
        try:
            os.unlink(inside)
        except FileNotFoundError:
            pass
        os.rmdir(private)
    return sock, (made.st_dev, made.st_ino)


def _take_over(path: str) -> None:
    """Removes a socket file that no server listens on any more; refuses a
    live one, or a file that is not a socket."""
    try:
        found = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(found.st_mode):
        raise FileExistsError(errno.EEXIST, f"{path} exists and is not a socket")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        probe.settimeout(1.0)
        try:
            probe.connect(path)
        except ConnectionRefusedError:
            pass                       # left by a server that has gone
        except FileNotFoundError:
            return
        except OSError as error:       # busy, or not ours to reach: someone's
            raise OSError(errno.EADDRINUSE, f"{path} is in use ({error})") from None
        else:
            raise OSError(errno.EADDRINUSE, f"a server is listening on {path}")
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _remove_if_ours(path: str, inode: tuple[int, int]) -> None:
    try:
        found = os.lstat(path)
        if (found.st_dev, found.st_ino) == inode:
            os.unlink(path)
    except OSError:
        pass


class _Terminated(BaseException):
    """SIGTERM arrived while serve_forever() served."""


class Server:
    """Serves registered functions and objects over TCP or a Unix socket; see the module
    documentation for what is served and for the limits.

    host: the address to bind, IPv4 or IPv6 ("127.0.0.1", "::1", "0.0.0.0").
    port: the port; 0 (the default) takes a free one (see `port`).
    workers: event loops that serve connections, each on a thread of its own
        (default: one per CPU, at most 8, on a free-threaded interpreter; at
        most 4 with the GIL; at least one).
    max_calls: calls that may wait at once on threads of their own (256);
        see the module documentation.
    max_connection_calls: calls of one connection in flight at once (1024).
    loop: the asyncio event loop that runs the coroutines of ``async def``
        methods (default: one of the server's own, on a thread of its own).
    frame_timeout, send_timeout, min_send_rate: see the module documentation.
    max_connections: open connections, at most what RLIMIT_NOFILE leaves room for.
    max_buffered, max_unsent, max_decoded: server-wide byte budgets.
    max_frame: longest frame, in and out (default vesk.ring.MAX_FRAME).
    backlog: the listening socket's queue of connections not yet accepted.
    path: serve on a Unix socket at this path instead of TCP (host and port
        are then not given); mode: its file's permissions (default 0o600:
        the owner's programs alone may connect).
    max_connection_age: seconds after which a client that understands a
        go-away is asked to move to a new connection (None, the default:
        never); see the module documentation.
    metrics: (host, port) to serve stats() at ``/metrics`` on, in
        Prometheus's text format (default: not served).
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, workers: int | None = None,
                 frame_timeout: float = 10.0, send_timeout: float = 10.0, min_send_rate: float = 4096.0,
                 max_connections: int = 4096, max_buffered: int = 64 * 1024 * 1024,
                 max_unsent: int = 64 * 1024 * 1024, max_decoded: int = 64 * 1024 * 1024,
                 max_frame: int | None = None, backlog: int = 128, max_calls: int = 256,
                 max_connection_calls: int = 1024, loop: asyncio.AbstractEventLoop | None = None,
                 path: str | None = None, mode: int = 0o600, max_connection_age: float | None = None,
                 metrics: tuple[str, int] | None = None) -> None:
        if workers is None:
            workers = _default_workers()
        if (workers < 0 or max_connections < 1 or min(max_buffered, max_unsent, max_decoded, max_calls) < 0
                or max_connection_calls < 1 or frame_timeout <= 0 or send_timeout <= 0 or min_send_rate < 0):
            raise ValueError("workers, timeouts and limits must be positive")
        if max_connection_age is not None and not max_connection_age > 0:
            raise ValueError("max_connection_age must be positive, or None for never")
        self._pid = os.getpid()
        self._given_loop = loop
        self._own_loop: asyncio.AbstractEventLoop | None = None
        self._own_loop_thread: threading.Thread | None = None
        hub: Hub | None = None

        spares: list[threading.Thread] = []
        self._spares = spares     # the spare threads started, joined at close

        def spawn() -> None:
            assert hub is not None
            thread = _thread(hub.work, "vesk-spare")
            thread.start()
            with self._lock:
                spares[:] = [spare for spare in spares if spare.is_alive()]
                spares.append(thread)

        self._hub = hub = Hub(_report, spawn, self._submit,
                              max_frame=MAX_FRAME if max_frame is None else max_frame,
                              frame_timeout=float(frame_timeout), send_timeout=float(send_timeout),
                              min_send_rate=float(min_send_rate), max_buffered=max_buffered, max_unsent=max_unsent,
                              max_decoded=max_decoded, max_calls=max_calls,
                              max_connection_calls=max_connection_calls)
        self._watcher: threading.Thread | None = None
        self._services: dict[str, Any] = {}
        self._lock = threading.Lock()
        self._closing = False
        self._started = False
        age = 0.0 if max_connection_age is None else float(max_connection_age)
        self._workers = [Loop(self._hub, max_age=age) for _ in range(max(1, workers))]
        self._serving: tuple[Loop, ...] = ()       # the workers whose threads run; replaced whole
        self._threads: list[threading.Thread] = []
        self._acceptor: threading.Thread | None = None
        self._path = path
        self._inode: tuple[int, int] | None = None   # the socket file's, and where it is
        self._socket_file = os.path.abspath(path) if path is not None else ""
        self._accepted = 0
        self._limits = dict(frame_timeout=frame_timeout, send_timeout=send_timeout, min_send_rate=min_send_rate,
                            max_connections=max_connections, max_buffered=max_buffered, max_unsent=max_unsent,
                            max_decoded=max_decoded, max_frame=MAX_FRAME if max_frame is None else max_frame,
                            max_calls=max_calls, max_connection_calls=max_connection_calls)
        if path is not None:
            if (host, port) != ("127.0.0.1", 0):
                raise ValueError("a server on a Unix socket (path=) takes no host or port")
            self._listener, self._inode = _unix_listener(path, mode, backlog)
        else:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            self._listener = socket.create_server((host, port), family=family, backlog=backlog)
        self._address: tuple[str, int] = self._listener.getsockname()[:2] if path is None else (path, 0)
        self._max_connections = min(max_connections, _descriptor_room())
        self._logger: threading.Thread | None = None
        self._metrics: socket.socket | None = None
        if metrics is not None:
            from ._metrics import listener
            self._metrics = listener(metrics)

    @property
    def address(self) -> tuple[str, int]:
        """(host, port) of a TCP server; (path, 0) of one on a Unix socket."""
        return self._address

    @property
    def port(self) -> int:
        return self._address[1]

    @property
    def path(self) -> str | None:
        """The Unix socket's path; None over TCP."""
        return self._path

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

    @property
    def metrics_address(self) -> tuple[str, int] | None:
        """(host, port) of the metrics endpoint; None when there is none."""
        return None if self._metrics is None else self._metrics.getsockname()[:2]

    def stats(self) -> dict[str, Any]:
        """What the server has done and holds now: ``methods`` maps each
        method called to its ``calls``, ``faults``, ``seconds`` (their sum)
        and ``latency`` (cumulative (upper bound in seconds, calls) pairs,
        the last bound infinite); ``connections``, ``calls_in_flight``,
        ``bytes_in``, ``bytes_out``; ``budgets`` maps each limit to (in use,
        limit); ``refusals`` counts each kind of refusal."""
        stats = self._hub.census(self._workers)
        stats["connections"] = self.connections
        threads = self._hub.threads
        limits = self._limits
        stats["budgets"] = {
            "max_buffered": (self._hub.buffered, limits["max_buffered"]),
            "max_unsent": (self._hub.unsent, limits["max_unsent"]),
            "max_decoded": (self._hub.decoded, limits["max_decoded"]),
            "max_calls": (threads[1], limits["max_calls"]),
            "max_connections": (stats["connections"], self._max_connections),
        }
        return stats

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

    def _submit(self, coroutine: Any, done: Callable[[bool, Any], None]) -> Callable[[], None]:
        """Runs the coroutine of an ``async def`` call (from a loop's thread)."""
        loop = self._given_loop
        if loop is None:
            with self._lock:
                loop = self._own_loop
                if loop is None:
                    loop = self._own_loop = asyncio.new_event_loop()
                    thread = _thread(loop.run_forever, "vesk-async")
                    thread.start()
                    self._own_loop_thread = thread
        return _Coroutine(loop, coroutine, done).cancel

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
            thread = _thread(self._accept, "vesk-server")
            thread.start()
            self._acceptor = thread
            self._started = True
            self._announce()
        return self

    def serve_forever(self) -> None:
        """Serves in this thread (and the workers) until close() is called;
        an exception here (Ctrl-C's KeyboardInterrupt) closes the server,
        answering the calls in flight, and is raised again.  In the main
        thread SIGTERM closes it the same way, and then it returns."""
        with self._lock:
            if self._started:
                raise RuntimeError("the server is already serving")
            if self._closing:
                return
            self._start_workers()
            self._acceptor = threading.current_thread()
            self._started = True
            self._announce()
        restore = self._close_on_sigterm()
        try:
            if threading.current_thread() is threading.main_thread():
                # A signal that lands just before accept() begins interrupts
                # nothing: its handler runs when accept() next returns.
                self._listener.settimeout(_SIGNAL_WAIT)
            self._accept()
        except _Terminated:
            self.close()
        except BaseException:
            self.close()
            raise
        finally:
            restore()

    def _close_on_sigterm(self) -> Callable[[], None]:
        """Has SIGTERM end serve_forever() when nothing handles it (its default
        would end the process mid-call); gives what puts the default back."""
        if threading.current_thread() is not threading.main_thread() or \
                signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
            return lambda: None

        def terminate(signum: int, frame: object) -> None:
            # Once: a second SIGTERM does not cut the closing short.
            if not self._closing:
                raise _Terminated

        previous = signal.signal(signal.SIGTERM, terminate)

        def restore() -> None:
            signal.signal(signal.SIGTERM, previous)

        return restore

    def _announce(self) -> None:
        def shown(name: str, value: float) -> str:
            if name == "max_connections":
                return str(self._max_connections)
            if name in ("max_calls", "max_connection_calls"):
                return str(value)
            if name.startswith("max_") and value and value % (1 << 20) == 0:
                return f"{int(value) >> 20} MiB"
            return f"{value:g} " + ("s" if name.endswith("timeout") else "B/s")

        limits = ", ".join(f"{name}={shown(name, value)}" for name, value in self._limits.items())
        where = self._path if self._path is not None else "%s:%d" % self._address
        workers = len(self._serving)
        metrics = self.metrics_address
        shown_metrics = "" if metrics is None else "; metrics at http://%s/metrics" % (
            f"[{metrics[0]}]:{metrics[1]}" if ":" in metrics[0] else f"{metrics[0]}:{metrics[1]}")
        _log.info("serving on %s with %d worker%s; %s%s", where, workers, "s" * (workers != 1), limits, shown_metrics)

    def _start_workers(self) -> None:
        watcher = _thread(self._hub.watch, "vesk-watcher")
        watcher.start()
        self._watcher = watcher
        self._logger = _thread(self._log_refusals, "vesk-log")
        self._logger.start()
        if self._metrics is not None:
            from ._metrics import serve
            metrics = self._metrics
            _thread(lambda: serve(metrics, self.stats), "vesk-metrics").start()
        for index, loop in enumerate(self._workers):
            thread = _thread(loop.run, f"vesk-worker-{index}")
            try:
                thread.start()
            except RuntimeError as error:  # no more threads: serve with those there are
                if not self._serving:
                    raise
                _log.warning("could not start a worker (%s); serving with %d", error, len(self._serving))
                break
            self._threads.append(thread)
            self._serving = (*self._serving, loop)

    def _log_refusals(self) -> None:
        """Logs the refusals the loops queue, and once a minute how many were
        left out (the logging thread's loop, until the server closes)."""
        next_count = time.monotonic() + _SUPPRESSED_EVERY
        while not self._closing:
            self._log_events(self._hub.events(min(0.5, _SUPPRESSED_EVERY)))
            if time.monotonic() >= next_count:
                self._log_suppressed()
                next_count = time.monotonic() + _SUPPRESSED_EVERY

    def _log_events(self, events: list[tuple[str, str, str, str | None, str | None, str | None]]) -> None:
        for _, what, peer, msgid, method, detail in events:
            _log.warning("refused: %s; peer %s, id %s, method %s%s", what, peer,
                         "-" if msgid is None else _escape(msgid), "-" if method is None else f"'{_escape(method)}'",
                         "" if detail is None else f" ({_escape(detail)})")

    def _log_suppressed(self) -> None:
        counts = self._hub.suppressed()
        if counts:
            _log.warning("refused %d more, not logged: %s", sum(counts.values()),
                         ", ".join(f"{what} {count}" for what, count in counts.items()))

    def _accept(self) -> None:
        listener = self._listener
        while not self._closing:
            try:
                sock, _ = listener.accept()
            except OSError as error:
                if self._closing:
                    return
                if isinstance(error, TimeoutError):     # no newcomer: a look at pending signals
                    continue
                if error.errno in _OUT_OF_DESCRIPTORS:
                    # The pending connection stays queued: make room, and rest
                    # rather than retry at once.
                    self._make_room()
                else:
                    _log.warning("accept failed: %s", error)
                time.sleep(_PAUSE)
                continue
            try:
                if self._path is None:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.setblocking(False)
            except OSError:
                sock.close()
                continue
            self._accepted += 1
            self._admit(sock.detach())

    def _admit(self, fd: int) -> None:
        """Gives a new connection to a worker, making room first when full."""
        loops = self._serving
        if self.connections >= self._max_connections and not self._make_room():
            # Connections still queued for a worker cannot be chosen to make
            # room until it takes them up.
            for loop in loops:
                if loop.queued:
                    loop.settle(_SETTLE)
            if not self._make_room():
                min(loops, key=lambda loop: loop.connections).refuse(fd)
                return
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
        oldest.evict()
        return oldest.settle(_SETTLE)   # not when its loop is held in a call: no room was made

    # ------------------------------------------------------------ closing

    def close(self, timeout: float = 5.0) -> None:
        """Stops accepting and drains, for up to `timeout` seconds: the
        requests that come are answered, a client that understands a
        go-away is asked to move on and its connection closed once it has
        half-closed, and every other connection is closed between calls, with
        no request of it read and unanswered.  Then every connection left is
        closed; more calls do nothing."""
        with self._lock:
            if self._closing:
                return
            self._closing = True
        if os.getpid() != self._pid:
            # A forked child: the listener, the connections and the threads
            # are the parent's.  Only the child's copies of the descriptors go.
            for loop in self._workers:
                loop.abort()
            self._listener.close()
            if self._metrics is not None:
                self._metrics.close()
            return
        still_open = self.connections
        try:
            self._listener.shutdown(socket.SHUT_RDWR)   # wakes the acceptor
        except OSError:
            pass
        deadline = time.monotonic() + timeout
        for loop in self._workers:
            loop.stop(timeout)
        for loop in self._workers:
            while loop.running and time.monotonic() < deadline:
                time.sleep(0.005)
        self._hub.stop()          # the watcher and the spare threads end
        for loop in self._workers:
            if loop.running:
                loop.abort()      # stuck in called code: its clients learn now
        # Every thread of the server that has ended, or ends within the time
        # left, is joined; one still inside called code goes on as a daemon.
        current = threading.current_thread()
        with self._lock:
            spares = list(self._spares)
        ours = [self._watcher, *self._threads, *spares, self._acceptor]
        for thread in ours:
            if thread is not None and thread is not current:
                thread.join(max(0.0, deadline - time.monotonic()))
        self._listener.close()
        if self._metrics is not None:
            try:
                self._metrics.shutdown(socket.SHUT_RDWR)   # wakes its thread
            except OSError:
                pass
            self._metrics.close()
        if self._logger is not None:
            # What the loops refused last; the logging thread ends at its next look.
            self._log_events(self._hub.events(0.0))
            self._log_suppressed()
        own = self._own_loop
        if own is not None:
            own.call_soon_threadsafe(own.stop)
            if self._own_loop_thread is not None:
                self._own_loop_thread.join(max(0.0, deadline - time.monotonic()))
            if not own.is_running():
                own.close()
        if self._inode is not None:
            _remove_if_ours(self._socket_file, self._inode)
        if self._started:
            calls = sum(method["calls"] for method in self._hub.census(self._workers)["methods"].values())
            _log.info("closed after %d call%s on %d connection%s, %d still open", calls, "s" * (calls != 1),
                      self._accepted, "s" * (self._accepted != 1), still_open)

    def __del__(self) -> None:
        # A server made and never started (a program that failed before it
        # served) lets its listening socket go quietly.
        if not getattr(self, "_started", True) and not getattr(self, "_closing", True):
            listener = getattr(self, "_listener", None)
            if listener is not None:
                listener.close()

    def __enter__(self) -> Server:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
