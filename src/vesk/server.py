"""The server of vesk services.

    server = Server("127.0.0.1", 0)
    server.register("calc", Calculator())     # answers "calc.add", "calc.div", ...
    server.register("ping", lambda: "pong")   # answers "ping"
    server.start()                            # serves from background threads
    ...
    server.close()

Messages travel as frames of ``vesk.ring``.  A request ``(REQUEST, msgid,
method, args, kwds)`` is answered with ``(RESPONSE, msgid, result)``; when the
call fails - an unknown method, an exception in the called code, a result
that cannot be sent, a malformed request - the answer is ``(FAULT, msgid,
"Type: text")``, which a client reports as a failed call.  A request that
could not be read at all is answered with ``msgid`` None.  Requests that a
client sends without waiting are answered in order.

What is served
    A registered callable answers for its own name.  A registered object
    answers ``name.method`` for the functions defined in the class body of
    its class or of a base class that is not part of the standard library:
    plain functions (bound to the object), static methods and class methods.
    Nothing else is reached by a remote name: no property, no instance
    attribute, no ``__getattr__``, no inherited standard-library method
    (``start`` of a ``threading.Thread`` subclass) and no name beginning with
    "_".  Finding a method runs no code of the object's.  A registered class
    answers for its static and class methods.

Threads
    One acceptor thread takes new connections and gives each to the worker
    thread with the fewest.  A worker owns its connections for their whole
    life: it reads them without blocking, cuts frames, runs the called code
    and writes the answer itself, so a call crosses no thread.  An idle
    connection costs a descriptor and no thread.  The called code runs in the
    worker, so a call that blocks holds that worker's other connections
    until it returns; new connections go to the workers that are not stuck.

Limits, each a keyword of ``Server`` (default)
    ``frame_timeout``   seconds for a request frame to arrive whole once its
                        first byte has (10); then the client is answered
                        with a fault and closed, so a trickling client holds
                        nothing for long;
    ``send_timeout``    seconds an answer may wait for the client to take
                        any of it (10); a client that never reads is closed;
    ``max_connections`` open connections (4096, and always below what the
                        process's descriptor limit leaves); with one more,
                        the connection longest without traffic is closed, so
                        a new client is never turned away while others only
                        sit idle;
    ``max_buffered``    request bytes held across all connections (64 MiB);
                        a connection may always hold 64 KiB, but one that
                        would take the total past this is answered "server
                        busy" and closed, and its memory returned;
    ``max_frame``       the longest request or answer frame (16 MiB).
    A request is read into memory only as its bytes arrive; a large one
    goes into pieces of its own, given back to the system when it is done.
    While a connection's unsent answers pass 64 KiB its further requests
    wait unread, so a client that sends and never reads grows nothing.
    Overload is answered with the fault text "server busy", then the
    connection is closed; it is never just reset.  When the process is out
    of descriptors, accepting pauses for a moment instead of spinning.
"""

from __future__ import annotations

import collections
import errno
import mmap
import os
import select
import selectors
import socket
import struct
import sys
import threading
import time
import types
from collections.abc import Callable
from typing import Any

from .protocol import FAULT, REQUEST, RESPONSE
from ._link import Dispatcher
from .ring import MAX_FRAME, encode

try:
    import resource
except ImportError:                       # not on every platform
    resource = None

__all__ = ["Server", "BUSY"]

BUSY = "server busy"

_frame_size = struct.Struct(">I").unpack_from   # the link's 4-byte big-endian length
_CHUNK = 64 * 1024           # one read; what any connection may hold whatever the total
_PIECE = 1024 * 1024         # a large request arrives into pieces of this size
_BACKLOG = 64 * 1024         # unsent answer bytes past which a connection's requests wait
_LINGER = 1.0                # for a closing connection to take its last fault
_PAUSE = 0.1                 # accepting rests this long when descriptors run out
_TICK = 0.05                 # deadlines are checked this often while any is set
_STUCK = 0.1                 # a worker this long in one call gets no new connections
_BATCH = 64                  # accepts per wake-up, so closing is never held up
_EVENTS = 256                # events per wake-up (epoll would otherwise size its array for 1023)
_OUT_OF_DESCRIPTORS = {errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM}

_class_dict = type.__dict__["__dict__"].__get__   # a class's own namespace, past any metaclass
_class_mro = type.__dict__["__mro__"].__get__
_STDLIB = frozenset(sys.stdlib_module_names)

_EPOLL = hasattr(select, "epoll")
# What the dispatcher did with an event it gives back (wait()'s third item).
_READ, _UNSENT, _FAILED = 1, 2, 3

if _EPOLL:
    _IN, _OUT, _GONE = select.EPOLLIN, select.EPOLLOUT, select.EPOLLERR | select.EPOLLHUP

    def _poller() -> Any:
        return select.epoll()
else:
    _IN, _OUT, _GONE = 1, 4, 0

    class _SelectorPoller:
        """epoll's calls over the platform's selector."""

        def __init__(self) -> None:
            self._selector = selectors.DefaultSelector()

        @staticmethod
        def _events(mask: int) -> int:
            return (selectors.EVENT_READ if mask & _IN else 0) | (selectors.EVENT_WRITE if mask & _OUT else 0)

        def register(self, fd: int, mask: int) -> None:
            self._selector.register(fd, self._events(mask))

        def modify(self, fd: int, mask: int) -> None:
            self._selector.modify(fd, self._events(mask))

        def unregister(self, fd: int) -> None:
            self._selector.unregister(fd)

        def poll(self, timeout: float = -1, maxevents: int = -1) -> list[tuple[int, int]]:
            ready = self._selector.select(None if timeout < 0 else timeout)
            return [(key.fd, (_IN if events & selectors.EVENT_READ else 0) | (_OUT if events & selectors.EVENT_WRITE
                                                                             else 0)) for key, events in ready]

        def close(self) -> None:
            self._selector.close()

    def _poller() -> Any:
        return _SelectorPoller()


# ---------------------------------------------------------------- finding methods

def _served(cls: type, name: str) -> tuple[Callable, int, Any, Any, tuple, tuple | None] | None:
    """What answers `name` on instances of `cls`: the function, how it is
    bound (0: to the instance, 1: not at all, 2: to the class), the namespace
    it was found in and its entry there, the namespaces before that one, and
    the MRO when there were any; None when `name` is not served.  Reads class
    namespaces only, so no descriptor, property or __getattr__ of the object
    runs."""
    mro = _class_mro(cls)
    before = []
    for klass in mro:
        namespace = _class_dict(klass)
        entry = namespace.get(name)
        if entry is None:
            before.append(namespace)
            continue
        # The first class that has the name decides, as attribute look-up would.
        module = namespace.get("__module__")
        if type(module) is not str or module.partition(".")[0] in _STDLIB:
            return None                   # object's, a built-in's or the standard library's
        kind = type(entry)
        function = entry
        if kind is staticmethod or kind is classmethod:
            function = entry.__func__
        if type(function) is not types.FunctionType:
            return None                   # a property or any other attribute
        how = 0 if kind is types.FunctionType else 1 if kind is staticmethod else 2
        return function, how, namespace, entry, tuple(before), (mro if before else None)
    return None


# What a loop keeps of a method it found, so that the next call of the same
# name does not walk the classes again: (function, bound to, owner, its class,
# namespace, entry, name, namespaces before, MRO, class of that MRO).  The
# dispatcher checks at each call that it still answers: the owner keeps its
# class and the namespace its entry, and no class before it gains the name;
# register() forgets them all.
_Found = tuple


def _find(services: dict[str, Any], method: str) -> _Found:
    target = services.get(method)
    if target is None:
        name, _, attribute = method.partition(".")
        owner = services.get(name)
        if owner is not None and attribute and attribute[0] != "_" and "." not in attribute:
            cls = type(owner)
            found = _served(cls, attribute)
            if found is not None:
                function, how, namespace, entry, before, mro = found
                bind = owner if how == 0 else None if how == 1 else cls
                return function, bind, owner, cls, namespace, entry, attribute, before, mro, cls
            if issubclass(cls, type):     # a registered class (not isinstance: that may read __class__)
                found = _served(owner, attribute)
                if found is not None and found[1]:
                    function, how, namespace, entry, before, mro = found
                    bind = None if how == 1 else owner
                    return function, bind, owner, None, namespace, entry, attribute, before, mro, owner
    elif callable(target):
        return target, None, None, None, None, None, None, (), None, None
    raise LookupError(f"no method {method!r} on this server")


def _resolve(services: dict[str, Any], method: str) -> tuple[Callable, Any]:
    """The function that answers `method` and what it is bound to (None: nothing)."""
    found = _find(services, method)
    return found[0], found[1]


def _fault(msgid: Any, text: str, max_frame: int) -> bytes:
    try:
        return encode((FAULT, msgid, text), max_frame)
    except (TypeError, ValueError, RecursionError):
        return encode((FAULT, None, text[:1000]))


def _describe(error: BaseException) -> str:
    try:
        return f"{type(error).__name__}: {error}"
    except Exception:                      # a __str__ that fails
        return type(error).__name__


# ---------------------------------------------------------------- connections

class _Conn:
    """One client connection; touched only by the loop that owns it."""

    __slots__ = ("sock", "fd", "mask", "inbuf", "size", "need", "fill", "out", "last", "started", "send_by",
                 "linger_by",
                 "deadline", "closing", "shut", "eof", "evicted")

    def __init__(self, sock: socket.socket, now: float) -> None:
        self.sock = sock
        self.fd = sock.fileno()
        self.mask = _IN
        # Bytes of requests not yet answered: a bytearray, or for one large
        # request the pieces it arrives into (`size` in all, `need` still to
        # come, `fill` bytes in the last piece).
        self.inbuf: bytearray | list[mmap.mmap] | None = None
        self.size = 0
        self.need = 0
        self.fill = 0
        self.out: bytearray | None = None     # answer bytes not yet sent
        self.last = now                       # last traffic: the longest idle is closed first
        self.started = 0.0                    # first byte of the frame being read
        self.send_by = 0.0                    # the peer must take some answer bytes by then
        self.linger_by = 0.0
        self.deadline = 0.0
        self.closing = False                  # the last answer (a fault) is queued
        self.shut = False                     # ... and sent: our side is shut
        self.eof = False                      # the peer sends no more
        self.evicted = False                  # chosen to make room (by the acceptor)


class _Loop:
    """An event loop over the connections it owns; the acceptor's also owns
    the listening socket.  Other threads reach a loop only through `inbox`,
    `evictions` and `wake()`."""

    __slots__ = ("methods", "server", "name", "services", "max_frame", "max_buffered", "frame_timeout", "send_timeout", "busy",
                 "poller", "_wake_r", "_wake_w", "conns", "inbox", "evictions", "timed", "buffered", "now", "scratch", "view",
                 "dispatcher",
                 "listener", "listening", "resume_at", "thread", "running", "done", "_dispose_lock", "disposed")

    def __init__(self, server: Server, name: str, listener: socket.socket | None = None) -> None:
        self.server = server
        self.name = name
        # Copies, so that the hot path touches as few objects as possible
        # that other threads use too (each touch is an atomic there).
        self.services = dict(server._services)
        self.methods: dict[str, _Found] = {}
        self.max_frame = server._max_frame
        self.max_buffered = server._max_buffered
        self.frame_timeout = server._frame_timeout
        self.send_timeout = server._send_timeout
        self.busy: _Conn | None = None     # the connection whose call runs (since its `last`)
        self.poller = _poller()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self.poller.register(self._wake_r.fileno(), _IN)
        self.conns: dict[int, _Conn] = {}
        # Filled by the acceptor, emptied by this loop: new connections as
        # (socket, fault, accept time), and its connections chosen to make room.
        self.inbox: collections.deque = collections.deque()
        self.evictions: collections.deque = collections.deque()
        self.timed: dict[_Conn, None] = {}
        self.buffered = 0                  # request bytes held; only this loop writes it
        self.now = time.monotonic()
        self.scratch = bytearray(_CHUNK)
        self.view = memoryview(self.scratch)
        # Answers requests, and on epoll answers the common event itself.
        self.dispatcher = Dispatcher(self, self.poller if _EPOLL else None, self.scratch, _find, _class_mro,
                                     (REQUEST, RESPONSE, FAULT), self.max_frame)
        self.listener = listener
        self.listening = False
        self.resume_at = 0.0
        if listener is not None:
            self.poller.register(listener.fileno(), _IN)
            self.listening = True
        self.thread: threading.Thread | None = None
        self.running = False
        self.done = threading.Event()
        self._dispose_lock = threading.Lock()
        self.disposed = False

    def wake(self) -> None:
        try:
            self._wake_w.send(b"\0")
        except OSError:                    # already full: a wake-up is pending anyway
            pass

    def load(self) -> int:
        return len(self.conns) + len(self.inbox)

    def held(self) -> int:
        """Connections that stay: those not already on their way out, and
        those queued for adoption.  Read from any thread (the inbox only by
        its length: iterating it would fail as the acceptor appends)."""
        conns = list(self.conns.values())
        return sum(1 for conn in conns if not (conn.evicted or conn.closing)) + len(self.inbox)

    # ------------------------------------------------------------ the loop

    def run(self) -> None:
        server = self.server
        conns = self.conns
        wait = self.dispatcher.wait if _EPOLL else self._poll
        readable = self._readable
        writable = self._writable
        monotonic = time.monotonic
        wake_fd = self._wake_r.fileno()
        GONE = _GONE
        self.running = True
        try:
            # close() wakes every loop, so the flag is read only on a wake-up.
            while self.running:
                if self.timed:
                    timeout = _TICK
                elif not self.listening and self.listener is not None:
                    timeout = max(0.0, self.resume_at - self.now)
                else:
                    timeout = -1.0
                try:
                    # What the dispatcher answered itself does not come back.
                    events = wait(timeout)
                except (OSError, ValueError):
                    if server._closing:
                        break
                    raise
                if not self.running:
                    break
                self.now = monotonic()
                for fd, mask, what, data in events:
                    conn = conns.get(fd)
                    try:
                        if what:
                            if conn is None:
                                continue
                            if what == _READ:
                                self._received(conn, data)
                            elif what == _UNSENT:
                                conn.out = bytearray(data)
                                self._flush(conn)
                            else:
                                if not isinstance(data, OSError):
                                    server._warn(f"dropped a connection after {_describe(data)}")
                                self._close(conn)
                            continue
                        if conn is None:
                            if fd == wake_fd:
                                self._take_inbox()
                                if server._closing:
                                    self.running = False
                            elif self.listening:
                                self._accept()
                            continue
                        if mask & GONE:
                            self._close(conn)
                            continue
                        if mask & _IN:
                            readable(conn)
                        if mask & _OUT and conn.sock is not None:
                            writable(conn)
                    except Exception as error:    # a fault of ours: lose the connection, not the loop
                        self.busy = None
                        server._warn(f"dropped a connection after {_describe(error)}")
                        if conn is not None:
                            self._close(conn)
                if self.timed:
                    self._expire()
                if not self.listening and self.listener is not None and self.now >= self.resume_at:
                    self._listen()
        finally:
            self.running = False
            # No new connections for a loop that has ended.  The tuple is
            # replaced whole, so the threads that read it never see it move.
            with server._lock:
                server._serving = tuple(loop for loop in server._serving if loop is not self)
            self.dispose()
            self.done.set()

    def _poll(self, timeout: float) -> list[tuple[int, int, int, Any]]:
        """The dispatcher's wait() where there is no epoll: every event for the loop."""
        return [(fd, mask, 0, None) for fd, mask in self.poller.poll(timeout, _EVENTS)]

    def dispose(self) -> None:
        """Closes what this loop holds; safe from any thread, more than once."""
        with self._dispose_lock:
            if self.disposed:
                return
            self.disposed = True
        for conn in list(self.conns.values()):
            self._close(conn)
        while self.inbox:
            self.inbox.popleft()[0].close()
        self.evictions.clear()
        for closable in (self.poller, self._wake_r, self._wake_w):
            try:
                closable.close()
            except OSError:
                pass

    def _take_inbox(self) -> None:
        try:
            while self._wake_r.recv(4096):
                pass
        except OSError:
            pass
        # New connections before evictions: the acceptor queues a connection's
        # eviction before the newcomer that makes it, so a newcomer taken here
        # has its eviction taken too, and no room is made twice for it.
        inbox = self.inbox
        adopted = False
        while inbox:
            self._adopt(*inbox.popleft())
            adopted = True
        evictions = self.evictions
        while evictions:
            self._evict(evictions.popleft())
        if adopted:
            self._trim()

    def _trim(self) -> None:
        """Closes this loop's longest-idle connections while the server holds
        more than it may.  Connections still queued for a loop cannot be
        chosen to make room when they arrive, so the acceptor admits past the
        limit then, and the loop that adopts them brings the total back."""
        server = self.server
        excess = sum(loop.held() for loop in (server._acceptor, *server._workers)) - server._max_connections
        if excess <= 0:
            return
        idle = sorted((conn for conn in self.conns.values()
                       if conn is not self.busy and not conn.evicted and not conn.closing),
                      key=lambda conn: conn.last)
        for conn in idle[:excess]:
            self._evict(conn)

    def _adopt(self, sock: socket.socket, fault: bytes | None = None, since: float | None = None) -> None:
        if self.server._closing:
            sock.close()
            return
        conn = _Conn(sock, self.now if since is None else since)
        try:
            self.poller.register(conn.fd, _IN)
        except (OSError, ValueError):
            sock.close()
            return
        self.conns[conn.fd] = conn
        if fault is not None:
            conn.closing = True
            conn.out = bytearray(fault)
            self._flush(conn)

    # ------------------------------------------------------------ accepting

    def _accept(self) -> None:
        server = self.server
        for _ in range(_BATCH):
            try:
                sock, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except ConnectionAbortedError:
                continue
            except OSError as error:
                if server._closing:
                    return
                # Out of descriptors (or worse): the pending connection stays
                # readable, so retrying at once would spin.
                self._pause()
                if error.errno not in _OUT_OF_DESCRIPTORS:
                    server._warn(f"accept failed: {error}")
                return
            try:
                sock.setblocking(False)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                sock.close()
                continue
            server._admit(sock, self)

    def _pause(self) -> None:
        if self.listening:
            try:
                self.poller.unregister(self.listener.fileno())
            except (OSError, ValueError):
                pass
            self.listening = False
        self.resume_at = self.now + _PAUSE

    def _listen(self) -> None:
        try:
            self.poller.register(self.listener.fileno(), _IN)
            self.listening = True
        except (OSError, ValueError):
            self.resume_at = self.now + _PAUSE

    # ------------------------------------------------------------ reading

    def _readable(self, conn: _Conn) -> int:
        """Reads what has arrived; returns how many bytes."""
        if type(conn.inbuf) is list and not conn.closing:
            return self._read_large(conn)
        try:
            n = conn.sock.recv_into(self.scratch)
        except (BlockingIOError, InterruptedError):
            return 0
        except OSError:
            self._close(conn)
            return 0
        self._received(conn, n)
        return n

    def _received(self, conn: _Conn, n: int) -> None:
        """Takes the `n` bytes just read into the scratch buffer."""
        if not n:
            self._end_of_input(conn)
            return
        if conn.closing:
            return                         # discarded: the connection is on its way out
        conn.last = self.now
        inbuf = conn.inbuf
        if inbuf is None:
            self._frames(conn, self.view[:n])
            return
        if len(inbuf) + n > _CHUNK and self.server._buffered() + n > self.max_buffered:
            self._refuse(conn, BUSY)
            return
        self.buffered += n
        inbuf += self.view[:n]
        self._frames(conn, inbuf)

    def _read_large(self, conn: _Conn) -> int:
        """Reads into the pieces of a large request, straight from the socket."""
        pieces = conn.inbuf
        piece = pieces[-1]
        try:
            if conn.fill == len(piece):
                piece = mmap.mmap(-1, min(conn.need, _PIECE))
                pieces.append(piece)
                conn.fill = 0
            with memoryview(piece) as view:
                n = conn.sock.recv_into(view[conn.fill:])
        except (BlockingIOError, InterruptedError):
            return 0
        except OSError:                    # the connection failed, or no memory for a piece
            self._close(conn)
            return 0
        if not n:
            self._end_of_input(conn)
            return 0
        conn.last = self.now
        held = conn.size - conn.need
        conn.fill += n
        conn.need -= n
        self.buffered += n
        if held + n > _CHUNK and self.server._buffered() > self.max_buffered:
            self._refuse(conn, BUSY)
            return n
        if conn.need:
            return n
        payload = b"".join(pieces)
        self._release_input(conn)
        self._answer(conn, payload)
        return n

    def _frames(self, conn: _Conn, data: memoryview | bytearray) -> None:
        """Answers the whole frames at the start of `data` (the scratch, or
        the connection's own buffer); keeps the rest."""
        max_frame = self.max_frame
        end = len(data)
        pos = 0
        fresh = data is not conn.inbuf
        while end - pos >= 4 and not conn.closing:
            size = _frame_size(data, pos)[0]
            if size > max_frame:
                self._refuse(conn, f"ProtocolError: incoming frame of {size} bytes exceeds the limit of "
                                   f"{max_frame} bytes")
                return
            stop = pos + 4 + size
            if stop > end:
                if size > _CHUNK:
                    self._start_large(conn, data, pos, size)
                    return
                break
            with memoryview(data) as view:
                payload = bytes(view[pos + 4:stop])
            pos = stop
            self._answer(conn, payload, flush=False)
            if conn.sock is None:
                return
            if conn.out is not None and len(conn.out) > _BACKLOG:
                break                      # the rest waits until the client reads
        if conn.closing:
            return
        if fresh:
            if pos < end:
                conn.inbuf = bytearray(data[pos:])
                self.buffered += end - pos
                conn.started = self.now
        elif pos:
            self.buffered -= pos
            if pos < end:
                conn.inbuf = data[pos:]    # a new buffer: the big one goes back at once
                conn.started = self.now
            else:
                conn.inbuf = None
                conn.started = 0.0
        self._flush(conn)

    def _start_large(self, conn: _Conn, data: memoryview | bytearray, pos: int, size: int) -> None:
        # A large request goes into pieces of memory of its own, each given
        # back whole when the request is done: a growing buffer would be
        # copied as it grows, and the allocator would keep what it freed.
        with memoryview(data) as view:
            head = view[pos + 4:]
            try:
                piece = mmap.mmap(-1, min(size, _PIECE))
            except OSError:
                self._refuse(conn, BUSY)
                return
            piece[:len(head)] = head
            have = len(head)
            del head
        self._release_input(conn)
        conn.inbuf = [piece]
        conn.size = size
        conn.need = size - have
        conn.fill = have
        conn.started = self.now
        self.buffered += have
        self._flush(conn)

    def _release_input(self, conn: _Conn) -> None:
        inbuf = conn.inbuf
        if inbuf is not None:
            conn.inbuf = None
            if type(inbuf) is list:
                self.buffered -= conn.size - conn.need
                for piece in inbuf:
                    piece.close()
            else:
                self.buffered -= len(inbuf)
        conn.started = 0.0

    def _end_of_input(self, conn: _Conn) -> None:
        if conn.closing or not (conn.out or self._has_frame(conn)):
            self._close(conn)
            return
        # A client may send its last requests and shut its side: answer them.
        conn.eof = True
        self._drop_partial(conn)
        self._set_mask(conn, _OUT)
        self._schedule(conn)

    def _has_frame(self, conn: _Conn) -> bool:
        buf = conn.inbuf
        return type(buf) is bytearray and len(buf) >= 4 and len(buf) >= 4 + _frame_size(buf)[0]

    def _drop_partial(self, conn: _Conn) -> None:
        if conn.inbuf is not None and not self._has_frame(conn):
            self._release_input(conn)

    # ------------------------------------------------------------ answering

    def _answer(self, conn: _Conn, payload: bytes, flush: bool = True) -> None:
        conn.last = self.now
        self.busy = conn
        frame = self.dispatcher.reply(payload)
        self.busy = None
        if conn.sock is None:
            return                         # closed meanwhile (the server is closing)
        if conn.out is None:
            if not flush:
                conn.out = bytearray(frame)
                return
            try:
                sent = conn.sock.send(frame)
            except (BlockingIOError, InterruptedError):
                sent = 0
            except OSError:
                self._close(conn)
                return
            if sent == len(frame):
                return
            conn.out = bytearray(memoryview(frame)[sent:])
            self._flush(conn)
        else:
            conn.out += frame
            if flush:
                self._flush(conn)

    # ------------------------------------------------------------ writing

    def _writable(self, conn: _Conn) -> None:
        self._flush(conn)
        if conn.sock is None or conn.out is not None or conn.closing:
            return
        # Drained: requests that waited for the client to read go on.
        if self._has_frame(conn):
            self._frames(conn, conn.inbuf)
        elif conn.eof:
            self._close(conn)

    def _flush(self, conn: _Conn) -> None:
        out = conn.out
        if out:
            try:
                sent = conn.sock.send(out)
            except (BlockingIOError, InterruptedError):
                sent = 0
            except OSError:
                self._close(conn)
                return
            if sent:
                del out[:sent]
                conn.last = self.now
                conn.send_by = self.now + self.send_timeout
            elif not conn.send_by:
                conn.send_by = self.now + self.send_timeout
        if out:
            mask = _OUT if (len(out) > _BACKLOG or conn.eof) else _IN | _OUT
        else:
            conn.out = None
            conn.send_by = 0.0
            if conn.closing:
                if not conn.shut:
                    self._linger(conn)
                mask = _IN
            elif conn.eof:
                mask = _OUT if self._has_frame(conn) else 0
                if not mask:
                    self._close(conn)
                    return
            elif conn.inbuf is not None and self._has_frame(conn):
                mask = _OUT                # whole requests wait: come back when writable
            else:
                mask = _IN
        self._set_mask(conn, mask)
        self._schedule(conn)

    def _linger(self, conn: _Conn) -> None:
        # The fault is out; half-close and read what the client still sends
        # for a moment, so that our close is not a reset that loses the fault.
        conn.shut = True
        try:
            conn.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        conn.linger_by = self.now + _LINGER

    def _set_mask(self, conn: _Conn, mask: int) -> None:
        if mask != conn.mask:
            conn.mask = mask
            try:
                self.poller.modify(conn.fd, mask)
            except (OSError, ValueError):
                pass

    # ------------------------------------------------------------ deadlines and ends

    def _schedule(self, conn: _Conn) -> None:
        if conn.closing:
            deadline = conn.linger_by
        else:
            deadline = conn.send_by
            if conn.started and not deadline:
                deadline = conn.started + self.frame_timeout
        conn.deadline = deadline
        if deadline:
            self.timed[conn] = None
        else:
            self.timed.pop(conn, None)

    def _expire(self) -> None:
        now = self.now
        for conn in list(self.timed):
            if conn.sock is None:
                self.timed.pop(conn, None)
            elif now < conn.deadline:
                continue
            elif conn.closing or conn.send_by:
                self._close(conn)          # the fault was given, or the client does not read
            else:
                timeout = self.frame_timeout
                self._refuse(conn, f"TimeoutError: request not complete after {timeout:g} s")

    def _refuse(self, conn: _Conn, text: str) -> None:
        """Answers a fault with no message id, then closes."""
        self._release_input(conn)
        conn.closing = True
        fault = self.server._fault(None, text)
        if conn.out is None:
            conn.out = bytearray(fault)
        else:
            conn.out += fault
        conn.send_by = 0.0
        conn.linger_by = self.now + _LINGER   # also for a client that never reads the fault
        self._flush(conn)

    def _evict(self, conn: _Conn) -> None:
        """Closes `conn` to make room, if it is still ours and not in a call."""
        if self.conns.get(conn.fd) is not conn or self.busy is conn:
            return
        if not conn.closing:
            # What has already arrived decides: a request just answered means
            # the connection is not idle after all; part of one is refused.
            if self._readable(conn) and conn.sock is not None and conn.inbuf is None:
                conn.evicted = False
                return
            if conn.sock is None:
                return
        if conn.inbuf is not None and not conn.closing:
            self._refuse(conn, BUSY)
            if conn.sock is not None and conn.shut:
                return                      # the fault is out: linger briefly
        self._close(conn)

    def _close(self, conn: _Conn) -> None:
        sock = conn.sock
        if sock is None:
            return
        conn.sock = None
        if self.conns.get(conn.fd) is conn:
            del self.conns[conn.fd]
        self.timed.pop(conn, None)
        self._release_input(conn)
        conn.out = None
        try:
            self.poller.unregister(conn.fd)
        except (OSError, ValueError):
            pass
        try:
            sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------- the server

def _descriptor_room() -> int:
    """How many connections the process's descriptor limit leaves room for."""
    if resource is None:
        return 1 << 30
    try:
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (OSError, ValueError):
        return 1 << 30
    if soft == resource.RLIM_INFINITY:
        return 1 << 30
    # Keep some for the server's own sockets and for the called code.
    return max(1, soft - min(64, soft // 4))


class Server:
    """Serves registered functions and objects over TCP; see the module
    documentation for what is served and for the limits.

    workers: threads that serve connections (default: one per CPU, at most 8);
        0 serves them in the acceptor's thread.
    frame_timeout, send_timeout: seconds (see the module documentation).
    max_connections: open connections, at most what RLIMIT_NOFILE leaves room for.
    max_buffered: request bytes held across all connections.
    max_frame: longest frame, in and out (default vesk.ring.MAX_FRAME).
    backlog: the listening socket's queue of connections not yet accepted.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, workers: int | None = None,
                 frame_timeout: float = 10.0, send_timeout: float = 10.0, max_connections: int = 4096,
                 max_buffered: int = 64 * 1024 * 1024, max_frame: int | None = None, backlog: int = 128) -> None:
        if workers is None:
            # One per CPU: calls in parallel; more would only wait for a CPU.
            workers = min(8, os.cpu_count() or 1)
        if workers < 0 or max_connections < 1 or max_buffered < 0 or frame_timeout <= 0 or send_timeout <= 0:
            raise ValueError("workers, timeouts and limits must be positive")
        self._frame_timeout = float(frame_timeout)
        self._send_timeout = float(send_timeout)
        self._max_connections = min(max_connections, _descriptor_room())
        self._max_buffered = max_buffered
        self._max_frame = MAX_FRAME if max_frame is None else max_frame
        self._services: dict[str, Any] = {}
        self._closing = False
        self._closed = False
        self._lock = threading.Lock()
        self._serving: tuple[_Loop, ...] = ()    # the workers whose threads run
        self._workers: list[_Loop] = []
        self._listener = socket.create_server((host, port), backlog=backlog)
        try:
            self._listener.setblocking(False)
            self._address: tuple[str, int] = self._listener.getsockname()[:2]
            self._acceptor = _Loop(self, "vesk-server", self._listener)
            for i in range(workers):
                self._workers.append(_Loop(self, f"vesk-worker-{i}"))
        except BaseException:
            for loop in self._workers:
                loop.dispose()
            self._listener.close()
            raise
        self._started = False
        self._workers_started = False

    @property
    def address(self) -> tuple[str, int]:
        return self._address

    @property
    def port(self) -> int:
        return self._address[1]

    @property
    def connections(self) -> int:
        """Open client connections."""
        return self._acceptor.load() + sum(loop.load() for loop in self._workers)

    @property
    def buffered(self) -> int:
        """Request bytes held across all connections (what max_buffered bounds)."""
        return self._buffered()

    def _buffered(self) -> int:
        return self._acceptor.buffered + sum(loop.buffered for loop in self._workers)

    def register(self, name: str, target: Any = None) -> Any:
        """Serves `target` under `name`; without `target`, a decorator."""
        if not isinstance(name, str) or not name:
            raise TypeError("a service name must be a non-empty str")
        if target is None:
            return lambda target: self.register(name, target)
        with self._lock:
            self._services[name] = target
            for loop in (self._acceptor, *self._workers):
                loop.services = dict(self._services)
                loop.methods = {}
        return target

    # ------------------------------------------------------------ running

    def start(self) -> Server:
        """Serves from background threads; returns the server."""
        with self._lock:
            if self._started or self._closing:
                return self
            self._start_workers()
            thread = threading.Thread(target=self._acceptor.run, name="vesk-server", daemon=True)
            self._acceptor.thread = thread
            try:
                thread.start()
            except BaseException:
                self._acceptor.thread = None
                raise
            self._started = True
        return self

    def serve_forever(self) -> None:
        """Serves in this thread (and the workers) until close() is called."""
        with self._lock:
            if self._started:
                raise RuntimeError("the server is already serving")
            if self._closing:
                return
            self._start_workers()
            self._acceptor.thread = threading.current_thread()
            self._started = True
        self._acceptor.run()

    def _start_workers(self) -> None:
        if self._workers_started:
            return
        self._workers_started = True
        for loop in self._workers:
            thread = threading.Thread(target=loop.run, name=loop.name, daemon=True)
            loop.thread = thread
            try:
                thread.start()
            except RuntimeError as error:  # no more threads: serve with those there are
                loop.thread = None
                self._warn(f"could not start a worker ({error}); serving with {len(self._serving)}")
                break
            self._serving = (*self._serving, loop)

    def _admit(self, sock: socket.socket, acceptor: _Loop) -> None:
        """Gives a new connection to a worker, making room first when full."""
        loops = self._serving or [acceptor]
        if (self.connections >= self._max_connections and not self._make_room(acceptor)
                and not any(loop.inbox for loop in self._serving)):
            acceptor._adopt(sock, self._fault(None, BUSY))
            return
        now = time.monotonic()   # per connection: a batch accepted at once still has an order
        best = loops[0]
        best_load = -1
        for loop in loops:
            load = loop.load()
            busy = loop.busy
            if busy is not None and now - busy.last > _STUCK:
                load += 1 << 20
            if best_load < 0 or load < best_load:
                best, best_load = loop, load
        if best is acceptor:
            best._adopt(sock)
        else:
            # With the time it was accepted: a loop that adopts it late must
            # not make it look younger than connections accepted after it.
            best.inbox.append((sock, None, now))
            best.wake()

    def _make_room(self, acceptor: _Loop) -> bool:
        """Has the connection longest without traffic closed by its owner."""
        victim = owner = None
        victim_last = 0.0
        for loop in [acceptor, *self._serving]:
            busy = loop.busy
            for conn in list(loop.conns.values()):
                if conn is busy or conn.evicted:
                    continue
                last = -1.0 if conn.closing else conn.last
                if victim is None or last < victim_last:
                    victim, victim_last, owner = conn, last, loop
        if victim is None:
            return False
        victim.evicted = True
        if owner is acceptor:
            acceptor._evict(victim)
        else:
            owner.evictions.append(victim)
            owner.wake()
        return True

    # ------------------------------------------------------------ answering

    def _fault(self, msgid: Any, text: str) -> bytes:
        return _fault(msgid, text, self._max_frame)

    def lookup(self, method: str) -> Callable:
        """The callable that answers `method`; LookupError when none does."""
        function, bind = _resolve(self._services, method)
        return function if bind is None else types.MethodType(function, bind)

    @staticmethod
    def _warn(text: str) -> None:
        try:
            print(f"vesk.server: {text}", file=sys.stderr, flush=True)
        except Exception:
            pass

    # ------------------------------------------------------------ closing

    def close(self, timeout: float = 5.0) -> None:
        """Stops accepting, closes every connection and waits up to `timeout`
        seconds for the threads; more calls do nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = self._closing = True
        loops = [self._acceptor, *self._workers]
        for loop in loops:
            loop.wake()
        deadline = time.monotonic() + timeout
        current = threading.current_thread()
        for loop in loops:
            if loop.thread is not None and loop.thread is not current and loop.running:
                loop.done.wait(max(0.0, deadline - time.monotonic()))
        try:
            self._listener.close()
        except OSError:
            pass
        for loop in loops:
            if loop.thread is current and loop.running:
                continue                   # it closes its own on the way out
            if loop.running:
                # Stuck in called code: end its connections all the same.
                for conn in list(loop.conns.values()):
                    sock = conn.sock
                    if sock is not None:
                        try:
                            sock.close()
                        except OSError:
                            pass
                continue
            loop.dispose()

    def __enter__(self) -> Server:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

