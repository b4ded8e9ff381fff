"""Calls to vesk services from asyncio.

    async with vesk.aio.connect("calc") as calc:
        await calc.add(1, 2)                      # sends "calc.add", returns 3
        await calc.call("ping")                   # a registered function by its own name
        async with asyncio.timeout(0.5):
            await calc.sleep(5)                   # TimeoutError after 0.5 s

The wire format is that of ``vesk.client``: the same frames, messages and
message ids.  What differs is what a caller sees:

The request leaves when the call is made
    Calling a remote method sends its request there and then, when the
    connection is open and takes it, and gives the ``asyncio.Future`` of its
    answer: the awaitable is the answer, and awaiting it (or gathering it)
    waits for nothing else.  A call that finds no connection yet, or one
    that holds too much unsent, gives a coroutine instead, which connects
    or waits and then sends when it is awaited or run as a task.  Either
    way an argument the link cannot carry, a closed proxy or a call from
    another loop raises where the call is awaited, not where it is made.

Errors raise
    A fault from the server raises ``RemoteError`` (``MethodNotFound`` for a
    name the server does not serve, ``ServerBusy`` for a request its limits
    refused), with the remote exception's type name and text.  Transport
    failures raise ``ConnectionError`` subclasses: ``ConnectFailed`` (nothing
    was sent), ``ConnectionLost`` (the request was handed to the connection
    and its answer did not come: the server may have run it),
    ``vesk.ring.ProtocolError`` (the server sent bytes or a message this
    link does not carry).  Nothing is printed (a failed call whose answer
    no one awaited is reported by asyncio, as any future's exception left
    unread).

Deadlines
    A call's awaitable is an ordinary one: ``asyncio.timeout``, task
    cancellation and cancelling the future itself end it at any point.  An
    answer that arrives for a call that is no longer waiting is recognised
    by its message id and dropped, so the next call on the connection gets
    its own answer.  The proxy's
    ``timeout`` (1000 s unless given; None for none) bounds every call as
    well, connecting included, and ends it with ``TimeoutError``.  No
    keyword of a call is taken for the client: all of them are sent.
    Each connection opens with a hello; to a server that offers them, each
    request carries what is left of the proxy's timeout as its deadline
    (past which the server does not start it), and a call that stops
    waiting - cancelled, or past its time-out - is cancelled on the server
    too: an ``async def`` method is cancelled there, and a plain one that
    runs on has its answer dropped.

Many calls in flight
    Calls share one connection and do not wait for each other: each request
    carries its own message id and each answer is matched to its call by
    that id, in whatever order answers come (vesk's server answers each call
    when it ends, so a slow one holds up none of the others).  A request alone leaves at
    once; those made in one turn of the event loop while others wait leave
    together, in one write.

Reconnecting
    A call made after the connection went away opens a new one.  A request
    is written once at most: when the connection goes away while a call
    still waits for room to write (its request not yet handed to the
    connection), the call goes on with a new connection; a call whose
    request was handed to the connection fails with ``ConnectionLost`` and
    is not repeated, since its bytes may have left.  The hello lists
    "goaway": when the server says it (it is closing, or the connection has
    reached its ``max_connection_age``), the next calls go on a new
    connection, and the old one, once its calls are answered, is
    half-closed, so that a server draining loses none of them.

Same-host services
    ``connect("calc", path="/run/calc.sock")`` reaches a server on a Unix
    socket (``Server(path=...)``) instead of TCP; host and port are then
    not used.

Loops and threads
    A proxy belongs to the event loop of its first call; a call from another
    loop raises ``RuntimeError``.  Make one proxy per loop: several loops in
    several threads, each with its own proxies, run side by side.
"""

from __future__ import annotations

import asyncio
import socket
import ssl as _ssl
import threading
from functools import partial
from asyncio.selector_events import BaseSelectorEventLoop
from collections.abc import Awaitable, Callable, Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    # What the link's C++ module gives, as the type checker should see it.
    MAX_FRAME: int
    MAX_DECODED: int

    class ProtocolError(ConnectionAbortedError): ...

    class FrameReader:
        buffered: int

        def __init__(self, max_frame: int | None = None, max_decoded: int | None = None) -> None: ...
        def feed(self, data: bytes) -> list[Any]: ...

    class Channel:
        buffered: int
        fd: int

        def __init__(self, fd: int, pending: dict[int, Any], other: Callable[[Any], None],
                     lost: Callable[[BaseException | None], None], max_frame: int | None = None,
                     max_decoded: int | None = None) -> None: ...
        def read_ready(self) -> None: ...
        def send(self, data: bytes | bytearray) -> int: ...
        def readable(self) -> bool: ...
        def half_close(self) -> None: ...
        def close(self) -> None: ...

    def encode(message: Any, max_frame: int = ...) -> bytes: ...
else:
    from ._link import MAX_DECODED, MAX_FRAME, Channel, FrameReader, ProtocolError, encode
from .errors import ConnectFailed, ConnectionLost, MethodNotFound, RemoteError, ServerBusy, TransportError
from .errors import fault as _fault
from .protocol import FAULT, REQUEST, RESPONSE
from .ring import _client_arguments, _socket_path, get_port

_running_loop = asyncio._get_running_loop   # the loop running in this thread, or None: no exception to raise

__all__ = ["connect", "Proxy", "RemoteMethod", "RemoteError", "MethodNotFound", "ServerBusy", "TransportError",
           "ConnectFailed", "ConnectionLost", "ProtocolError", "DEFAULT_TIMEOUT"]

DEFAULT_TIMEOUT = 1000.0

_NEVER = float("inf")
_FEATURES = ["deadline", "cancel", "goaway"]   # what this client understands, said in its hello
_HELLO = 0        # the hello's message id on every connection: calls' ids begin at 1
_IDLE_LOOK = 0.001   # a connection idle this long is looked at before a request goes on it
_MOVE_LINGER = 10.0  # a connection half-closed after a go-away is let go this long after, closed or not
_SWEEP = 1024     # the pending entries a connection keeps before letting go of those of finished calls
_CACHED = 256     # the remote methods a proxy keeps for the next access of the same name
_HIGH_WATER = 64 * 1024   # unsent bytes past which calls wait for the socket to drain (asyncio's own figures)
_LOW_WATER = 16 * 1024    # ... and at which they go on


# ---------------------------------------------------------------- errors
# The exceptions of vesk.errors, which vesk.channel raises too.

class _NotSent(Exception):
    """The connection went away before the request was written."""


# ---------------------------------------------------------------- one connection

class _Link(asyncio.Protocol):
    """One connection: its calls waiting for answers, and how its frames
    travel.  Over plain TCP the link has the socket to itself: a Channel
    (C++) reads it from the loop's reader callback and gives each result to
    its future, and requests are written straight to the socket, only what
    does not fit waiting in `backlog` for the loop to say it is writable.
    With TLS it is an asyncio protocol: the transport's bytes are cut into
    messages by a FrameReader.  Lives in its loop's thread."""

    def __init__(self, proxy: Proxy, first_id: int) -> None:
        self.proxy = proxy
        assert proxy._loop is not None
        self.loop = proxy._loop
        self.frames = FrameReader(proxy._max_frame, proxy._max_decoded)    # with a transport
        self.reader: FrameReader | Channel = self.frames  # what holds a frame not yet whole
        self.channel: Channel | None = None
        self.backlog = bytearray()
        self.write: Callable[[bytes], object] = self.write_socket
        self.max_frame = proxy._max_frame
        self.timeout = proxy._timeout
        self.clock: Callable[[], float] = self.loop.time   # read once a call
        self.transport: asyncio.Transport | None = None
        self.lost = False
        self.first_id = first_id     # ids below this one never travelled on this connection
        self.pending: dict[int, tuple[asyncio.Future[Any], str, float]] = {}
        self.batch: list[bytes] | None = None  # requests of this turn, written at its end
        self.drained: asyncio.Future[None] | None = None  # while the transport asks us to stop writing
        self.timer: asyncio.TimerHandle | None = None
        self.timer_at = 0.0
        # The calls whose deadline came before their place in `pending`
        # (they waited for the connection): (deadline, msgid).
        self.early: list[tuple[float, int]] = []
        self.sweep_at = _SWEEP   # pending entries past which those of finished calls are let go
        self.closed: asyncio.Future[None] = self.loop.create_future()
        # What the server offered in answer to the hello: until it answers,
        # requests are the plain five-element ones every server reads.
        self.deadlines = False
        self.cancels = False
        # The server asked us to move on: no new request goes here, and once
        # the `staying` calls are answered our side of the stream ends.
        self.moving = False
        self.staying = 0
        self.shut = False
        self.last_sent = 0.0   # when the latest request left (by `clock`)

    # ------------------------------------------------ asyncio's side

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport
        self.write = transport.write

    def data_received(self, data: bytes) -> None:
        try:
            messages = self.frames.feed(data)
        except ProtocolError as error:
            text = str(error)
            self.abort(lambda: ProtocolError(text))
            return
        except MemoryError:
            self.abort(lambda: ConnectionLost("no memory for the server's answers"))
            return
        pending = self.pending
        for message in messages:
            if self.lost:
                break   # a stray message dropped the connection and failed its calls
            # The common case first: the result of a call that waits.
            if type(message) is tuple and len(message) == 3 and message[0] == RESPONSE and type(message[1]) is int:
                entry = pending.pop(message[1], None)
                if entry is not None:
                    if not entry[0].done():
                        entry[0].set_result(message[2])
                    continue
            self.answer(message)

    def eof_received(self) -> bool:
        return False   # the server has closed: close our side too

    def connection_lost(self, exc: Exception | None) -> None:
        self.lost = True

        def error() -> BaseException:
            lost = ConnectionLost(f"connection lost: {exc}" if exc else "the server closed the connection")
            lost.__cause__ = exc
            return lost

        self.fail_all(error)
        if self.drained is not None and not self.drained.done():
            self.drained.set_exception(_NotSent())
            self.drained.exception()  # retrieved here: no waiter may be left
        if self.timer is not None:
            self.timer.cancel()
        self.leave()
        if not self.closed.done():
            self.closed.set_result(None)

    def pause_writing(self) -> None:
        if self.drained is None or self.drained.done():
            self.drained = self.loop.create_future()
        if self.proxy._ready is self:
            self.proxy._ready = None    # calls wait (unsent) until the transport drains

    def resume_writing(self) -> None:
        if self.drained is not None and not self.drained.done():
            self.drained.set_result(None)
        proxy = self.proxy
        if proxy._link is self and not self.lost and not proxy._closed:
            proxy._ready = self

    def leave(self) -> None:
        """The proxy's next calls go elsewhere."""
        proxy = self.proxy
        if proxy._ready is self:
            proxy._ready = None
        if proxy._link is self:
            proxy._link = None

    # ------------------------------------------------ a socket of its own

    def attach(self, sock: socket.socket) -> None:
        """Takes over a connected socket: from here on the channel owns its
        descriptor, and the loop calls the channel when it is readable."""
        channel = Channel(sock.fileno(), self.pending, self.answer, self.ended, self.max_frame, self.proxy._max_decoded)
        sock.detach()
        self.channel = self.reader = channel
        self.loop.add_reader(channel.fd, channel.read_ready)

    def write_socket(self, data: bytes) -> None:
        channel = self.channel
        assert channel is not None
        backlog = self.backlog
        if not backlog:
            try:
                sent = channel.send(data)
            except OSError as error:
                self.ended(error)
                return
            if sent == len(data):
                return
            self.loop.add_writer(channel.fd, self.write_ready)
            data = data[sent:]
        backlog += data
        if len(backlog) > _HIGH_WATER:
            self.pause_writing()

    def write_ready(self) -> None:
        channel = self.channel
        assert channel is not None
        backlog = self.backlog
        try:
            sent = channel.send(backlog)
        except OSError as error:
            self.ended(error)
            return
        del backlog[:sent]
        if not backlog:
            self.loop.remove_writer(channel.fd)
        if len(backlog) <= _LOW_WATER and self.drained is not None and not self.drained.done():
            self.resume_writing()

    def ended(self, error: BaseException | None) -> None:
        """The channel's word that the stream ended: None when the server
        closed it, else why (a read that failed, a refused frame)."""
        if isinstance(error, ProtocolError):
            text = str(error)
            self.abort(lambda: ProtocolError(text))
        elif isinstance(error, MemoryError):
            self.abort(lambda: ConnectionLost("no memory for the server's answers"))
        else:
            self.close_socket()
            self.connection_lost(error if isinstance(error, Exception) else None)

    def close_socket(self) -> None:
        channel = self.channel
        if channel is not None and channel.fd >= 0:
            self.loop.remove_reader(channel.fd)
            self.loop.remove_writer(channel.fd)
            channel.close()
        self.backlog.clear()

    # ------------------------------------------------ answers

    def answer(self, message: Any) -> None:
        if type(message) is tuple and len(message) == 3 and message[0] == "goaway" and message[1] is None:
            self.go_away()
            return
        if type(message) is not tuple or len(message) != 3:
            self.stray(message, "is not an answer")
            return
        marker, msgid, value = message
        if marker != RESPONSE and (marker != FAULT or type(value) is not str):
            self.stray(message, "is not an answer")
            return
        if msgid is None and marker == FAULT:
            # The server refused the connection (a limit, an unreadable
            # frame) and closes it: every call waiting on it fails alike.
            self.abort(lambda: _fault(None, value))
            return
        if msgid == _HELLO and type(msgid) is int and _HELLO in self.pending:
            future = self.pending.pop(_HELLO)[0]
            if not future.done():   # an old server's fault: it knows no hello
                future.set_result(value) if marker == RESPONSE else future.set_exception(_fault("hello", value))
            return
        if type(msgid) is not int or not self.first_id <= msgid <= self.proxy._msgid:
            self.stray(message, "answers no request of this connection")
            return
        entry = self.pending.pop(msgid, None)
        if entry is None or entry[0].done():
            return   # a late answer, for a call that stopped waiting
        future, method, _ = entry
        if marker == RESPONSE:
            future.set_result(value)
        else:
            future.set_exception(_fault(method, value))

    def go_away(self) -> None:
        """The server asks us to move on: the proxy's next calls open a new
        connection, and this one half-closes once its calls are answered
        (the server answers each request that crossed its go-away)."""
        if self.moving:
            return
        self.moving = True
        self.leave()
        waiting = [entry[0] for entry in self.pending.values() if not entry[0].done()]
        self.staying = len(waiting)
        for future in waiting:
            future.add_done_callback(self.stayed)
        if not waiting:
            self.half_close()

    def stayed(self, future: asyncio.Future[Any]) -> None:
        self.staying -= 1
        if self.staying == 0:
            self.half_close()

    def half_close(self) -> None:
        if self.lost or self.shut:
            return
        self.flush()
        if self.backlog:
            # What the socket did not take yet goes first.
            self.loop.call_later(0.001, self.half_close)
            return
        self.shut = True
        # A server that never closes does not keep the socket.
        self.loop.call_later(_MOVE_LINGER, self.let_go)
        if self.channel is not None:
            self.channel.half_close()
        elif self.transport is not None:
            if self.transport.can_write_eof():
                self.transport.write_eof()
            else:
                self.transport.close()   # TLS: its goodbye after what is buffered

    def let_go(self) -> None:
        if not self.lost:
            self.abort(lambda: ConnectionLost("the server did not close the connection it asked us to leave"))

    def stray(self, message: Any, why: str) -> None:
        """A message no call can be given: the server does not speak this
        protocol, so no answer on the connection can be trusted."""
        text = repr(message)
        if len(text) > 200:
            text = text[:200] + "..."
        self.abort(lambda: ProtocolError(f"the server's message {text} {why}"))

    # ------------------------------------------------ calls

    def hello(self) -> None:
        """Says what this client understands; the server's answer says what
        it offers.  A server that knows no hello answers it with a fault, and
        the connection keeps to plain requests."""
        future = self.loop.create_future()
        deadline = _NEVER if self.timeout is None else self.clock() + self.timeout
        self.pending[_HELLO] = (future, "hello", deadline)
        if self.timer is None and deadline != _NEVER:
            self.arm(deadline)
        future.add_done_callback(self.offered)
        self.write(encode(("hello", _HELLO, {"features": _FEATURES})))

    def offered(self, future: asyncio.Future[Any]) -> None:
        if future.cancelled() or future.exception() is not None:
            return
        offer = future.result()
        features = offer.get("features") if type(offer) is dict else None
        if type(features) is list:
            self.deadlines = "deadline" in features
            self.cancels = "cancel" in features

    def cancelled(self, msgid: int, future: asyncio.Future[Any]) -> None:
        """A call its caller stopped waiting for: the server need not finish it."""
        if future.cancelled() and not self.lost:
            self.pending.pop(msgid, None)
            if not self.shut:
                self.write(encode(("cancel", msgid)))

    def send(self, method: str, args: tuple[Any, ...], kwds: dict[str, Any],
             remaining: float | None = None) -> asyncio.Future[Any]:
        """Sends a request now and gives the future of its answer (with the
        exception instead when the request cannot be encoded).  A request
        that finds no other call waiting leaves at once; the others made in
        that turn of the loop leave together at its end, in one write.
        `remaining`: the seconds the call still has, when less than the
        proxy's timeout."""
        future = self.loop.create_future()
        proxy = self.proxy
        msgid = proxy._msgid + 1
        try:
            if self.deadlines and self.timeout is not None:
                wait = self.timeout if remaining is None else remaining
                frame = encode((REQUEST, msgid, method, args, kwds, {"deadline": wait}), self.max_frame)
            else:
                frame = encode((REQUEST, msgid, method, args, kwds), self.max_frame)
        except Exception as error:
            future.set_exception(error)
            return future
        proxy._msgid = msgid
        if self.cancels:
            future.add_done_callback(partial(self.cancelled, msgid))
        pending = self.pending
        if self.timeout is None:
            pending[msgid] = (future, method, _NEVER)
        else:
            deadline = self.clock() + self.timeout
            pending[msgid] = (future, method, deadline)
            if self.timer is None:
                self.arm(deadline)
        if len(pending) > self.sweep_at:
            self.sweep()
        if self.batch is not None:
            self.batch.append(frame)
        elif len(pending) > 1:
            self.batch = [frame]
            self.loop.call_soon(self.flush)
        else:
            self.write(frame)
        return future

    def went_away(self) -> bool:
        """Whether the server closed this idle connection, or asked us to
        move, in a word the loop has not read yet: nothing was sent, so the
        call goes on a new connection instead of failing.  One look, once
        the connection has been idle for a moment."""
        channel = self.channel
        if channel is None:
            return False
        now = self.clock()
        idle = now - self.last_sent > _IDLE_LOOK
        self.last_sent = now
        if idle and channel.readable():
            channel.read_ready()
        return self.lost or self.moving

    def sweep(self) -> None:
        """Lets go of the entries of calls that stopped waiting (cancelled:
        their answers have not come yet), so that a server slow to answer
        them does not make the table grow."""
        pending = self.pending   # the channel's too: changed in place
        for msgid in [msgid for msgid, entry in pending.items() if entry[0].done()]:
            del pending[msgid]
        self.sweep_at = max(_SWEEP, 2 * len(pending))

    def earlier_deadline(self, msgid: int, deadline: float) -> None:
        """A call that waited before its request could go (connecting) counts
        its time from when it was made: sooner than those sent meanwhile."""
        future, method, _ = self.pending[msgid]
        self.pending[msgid] = (future, method, deadline)
        self.early.append((deadline, msgid))
        if self.timer is None or deadline < self.timer_at:
            self.arm(deadline)

    def flush(self) -> None:
        batch, self.batch = self.batch, None
        if batch and not self.lost:
            self.write(b"".join(batch))

    def arm(self, at: float) -> None:
        if self.timer is not None:
            self.timer.cancel()
        self.timer = self.loop.call_at(at, self.expire)
        self.timer_at = at

    def expire(self) -> None:
        """Ends the calls whose deadline has passed, and waits for the next.
        One timer serves the connection: a call only notes its deadline, and
        the timer, armed for the oldest, finds the others when it fires."""
        self.timer = None
        now = self.clock()
        pending = self.pending
        # A call's deadline is its time of sending and the same timeout, so
        # the waiting calls are in deadline order: the due ones lead, and the
        # first that is not due ends the search.  Those that waited to be
        # sent are apart, in `early`.
        due = []
        for msgid, (_, _, deadline) in pending.items():
            if deadline > now:
                break
            due.append(msgid)
        due.extend(msgid for deadline, msgid in self.early if deadline <= now)
        ended = []
        for msgid in due:
            entry = pending.pop(msgid, None)
            if entry is not None and not entry[0].done():
                entry[0].set_exception(TimeoutError(f"{entry[1]}: no answer within {self.timeout} s"))
                ended.append(msgid)
        if self.cancels and ended and not self.lost and not self.shut:
            # The server need not go on with what no one waits for.
            self.write(b"".join(encode(("cancel", msgid)) for msgid in ended))
        self.early = [(deadline, msgid) for deadline, msgid in self.early if msgid in pending]
        nearest = min((deadline for deadline, _ in self.early), default=_NEVER)
        for _, _, deadline in pending.values():
            nearest = min(nearest, deadline)
            break
        if nearest != _NEVER:
            self.arm(nearest)

    def fail_all(self, error: Callable[[], BaseException]) -> None:
        """Fails every waiting call, each with an exception of its own (a
        shared one would collect every raiser's traceback)."""
        entries = list(self.pending.values())
        self.pending.clear()
        for future, _, _ in entries:
            if not future.done():
                future.set_exception(error())

    def abort(self, error: Callable[[], BaseException]) -> None:
        """Fails every waiting call with `error()` and drops the connection."""
        self.lost = True
        self.fail_all(error)
        self.leave()
        if self.channel is not None:
            self.close_socket()
            self.connection_lost(None)
        elif self.transport is not None:
            self.transport.abort()


# ---------------------------------------------------------------- proxies

class RemoteMethod:
    """One remote method: calling it sends the request, and the awaitable
    it gives is the answer."""

    __slots__ = ("_proxy", "_name")

    def __init__(self, proxy: Proxy, name: str) -> None:
        self._proxy = proxy
        self._name = name

    def __call__(self, *args: Any, **kwds: Any) -> Awaitable[Any]:
        # Proxy._call, inlined: this is every call's path.
        link = self._proxy._ready
        if link is not None and _running_loop() is link.loop and (link.pending or not link.went_away()):
            return link.send(self._name, args, kwds)
        return self._proxy._call_slowly(self._name, args, kwds)

    def __repr__(self) -> str:
        return f"<vesk.aio method {self._name!r}>"


class Proxy:
    """A service: ``proxy.name`` is the remote method "service.name".  Made
    by ``connect``; see the module documentation."""

    # Over plain TCP on a selector loop, the connection's socket is read and
    # written by a Channel (C++) rather than through asyncio's transport.
    _direct = True
    _path: str | None = None      # a Unix socket's, in place of host and port

    def __init__(self, name: str, host: str, port: int, timeout: float | None, ssl: _ssl.SSLContext | None,
                 max_frame: int, max_decoded: int = MAX_DECODED) -> None:
        self._name = name
        self._host = host
        self._port = port
        self._timeout = timeout
        self._ssl = ssl
        self._max_frame = max_frame
        self._max_decoded = max_decoded
        self._loop: asyncio.AbstractEventLoop | None = None
        self._bind = threading.Lock()
        self._link: _Link | None = None
        self._ready: _Link | None = None   # the connection, while it takes a request at once
        self._opening: asyncio.Task[_Link] | None = None
        self._msgid = 0       # the latest id sent; ids grow for the life of the proxy
        self._closed = False

    def __getattr__(self, name: str) -> RemoteMethod:
        # No server serves a name that begins with "_", so such a name is
        # never a remote method: the interpreter's protocols (copy, pickle)
        # and a proxy's own attributes, before __init__ has set them, stay
        # ordinary misses.
        if name.startswith("_"):
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        method = RemoteMethod(self, self._name + "." + name)
        # Kept in the instance's dictionary, where the next access finds it
        # without coming here; two threads may each make one, which is no
        # harm.  A program that spells many names gets the first few kept.
        attributes = self.__dict__
        if len(attributes) < _CACHED:
            attributes[name] = method
        return method

    def __repr__(self) -> str:
        return f"<vesk.aio proxy {self._name!r} at {self._where()}>"

    def _where(self) -> str:
        return self._path if self._path is not None else f"{self._host}:{self._port}"

    async def __aenter__(self) -> Proxy:
        self._own_loop()
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    def call(self, method: str, /, *args: Any, **kwds: Any) -> Awaitable[Any]:
        """Calls `method` by its full name: a registered function ("ping"),
        or a method whose name the proxy's attributes cannot spell."""
        if type(method) is not str:
            raise TypeError(f"method must be a str, not {type(method).__name__}")
        return self._call(method, args, kwds)

    async def aclose(self) -> None:
        """Closes the connection; calls still waiting fail with
        ConnectionLost, and later calls raise RuntimeError."""
        self._own_loop()
        self._closed = True   # a connection still being opened is closed as it opens
        self._ready = None
        link, self._link = self._link, None
        if link is None:
            return
        if link.channel is not None:
            link.abort(lambda: ConnectionLost("the proxy was closed"))
            return
        if link.transport is None:
            return
        link.fail_all(lambda: ConnectionLost("the proxy was closed"))
        link.transport.close()
        try:
            # TLS says goodbye first; a peer that never answers is not waited for.
            async with asyncio.timeout(5.0):
                await asyncio.shield(link.closed)
        except TimeoutError:
            link.transport.abort()

    # ------------------------------------------------ the call path

    def _own_loop(self) -> asyncio.AbstractEventLoop:
        loop = asyncio.get_running_loop()
        if self._loop is loop:
            return loop
        with self._bind:
            if self._loop is None:
                self._loop = loop
        if self._loop is not loop:
            raise RuntimeError(f"this vesk.aio proxy for {self._name!r} belongs to another event loop; "
                               f"make one proxy in each loop")
        return loop

    def _call(self, method: str, args: tuple[Any, ...], kwds: dict[str, Any]) -> Awaitable[Any]:
        """The request sent at once when the connection takes it, the answer's
        future given; otherwise a coroutine that connects, or waits for the
        connection to drain, and then sends."""
        link = self._ready
        if link is not None and _running_loop() is link.loop and (link.pending or not link.went_away()):
            return link.send(method, args, kwds)
        return self._call_slowly(method, args, kwds)

    async def _call_slowly(self, method: str, args: tuple[Any, ...], kwds: dict[str, Any]) -> Any:
        loop = asyncio.get_running_loop()
        if loop is not self._loop:
            self._own_loop()
        if self._closed:
            raise RuntimeError(f"the vesk.aio proxy for {self._name!r} is closed")
        deadline = _NEVER if self._timeout is None else loop.time() + self._timeout
        link = self._link
        if link is None or link.lost or link.drained is not None and not link.drained.done():
            link = await self._until_ready(method, deadline)
        # From here to the write nothing waits: the connection that was
        # ready is the one the request goes to.
        future = link.send(method, args, kwds, None if deadline == _NEVER else deadline - loop.time())
        if future.done():
            return await future   # the request could not be encoded: it took no id
        msgid = self._msgid
        entry = link.pending.get(msgid)
        if entry is not None and entry[0] is future and deadline < entry[2]:
            link.earlier_deadline(msgid, deadline)
        try:
            return await future
        finally:
            link.pending.pop(msgid, None)

    async def _until_ready(self, method: str, deadline: float) -> _Link:
        """A connection that takes a request now: opened when there is none,
        waited for while its transport holds too much.  When it goes away
        before the request could be written, the request, known not to have
        left, tries once more on a new one."""
        for _ in (0, 1):
            link = self._link
            if link is None or link.lost:
                link = await self._open(deadline, method)
            if link.drained is not None and not link.drained.done():
                try:
                    await self._until(asyncio.shield(link.drained), deadline, method)
                except _NotSent:
                    continue
            if not link.lost:
                return link
        raise ConnectionLost(f"{method}: the connection went away twice before the request could be sent")

    async def _until[T](self, waited: Awaitable[T], deadline: float, method: str) -> T:
        if deadline == _NEVER:
            return await waited
        try:
            async with asyncio.timeout_at(deadline):
                return await waited
        except TimeoutError:
            raise TimeoutError(f"{method}: no answer within {self._timeout} s") from None

    async def _open(self, deadline: float, method: str) -> _Link:
        """The connection, opened by the first call that needs it; the calls
        that come meanwhile wait for the same one."""
        if self._opening is None or self._opening.done():
            self._opening = asyncio.get_running_loop().create_task(self._connect(deadline))
            # Its failure is each waiting call's; none is left for the loop to report.
            self._opening.add_done_callback(lambda task: task.cancelled() or task.exception())
        return await self._until(asyncio.shield(self._opening), deadline, method)

    async def _connect(self, deadline: float) -> _Link:
        """Bounded by the deadline of the call that began it."""
        loop = asyncio.get_running_loop()
        try:
            async with asyncio.timeout_at(None if deadline == _NEVER else deadline):
                if self._ssl is None and self._direct and isinstance(loop, BaseSelectorEventLoop):
                    sock = await self._open_socket(loop)
                    link = _Link(self, self._msgid + 1)
                    try:
                        link.attach(sock)
                    except BaseException:
                        sock.close()
                        link.close_socket()
                        raise
                elif self._path is not None:
                    _, link = await loop.create_unix_connection(lambda: _Link(self, self._msgid + 1), self._path)
                else:
                    _, link = await loop.create_connection(
                        lambda: _Link(self, self._msgid + 1), self._host, self._port, ssl=self._ssl,
                        server_hostname=self._host if self._ssl is not None else None)
        except TimeoutError as error:
            raise ConnectFailed(f"cannot reach {self._name!r} at {self._where()}: "
                                f"no connection within {self._timeout} s") from error
        except OSError as error:
            raise ConnectFailed(f"cannot reach {self._name!r} at {self._where()}: {error}") from error
        if self._closed:
            if link.channel is not None:
                link.close_socket()
            else:
                link.transport.close()  # type: ignore[union-attr]
            raise RuntimeError(f"the vesk.aio proxy for {self._name!r} is closed")
        self._link = link
        link.hello()
        if link.drained is None and not link.lost:
            self._ready = link
        return link

    async def _open_socket(self, loop: asyncio.AbstractEventLoop) -> socket.socket:
        """A connected non-blocking socket to the service: each of the
        host's addresses in turn (a numeric host is not looked up), or the
        Unix socket."""
        addresses: Sequence[tuple[socket.AddressFamily, socket.SocketKind, int, str, Any]]
        if self._path is not None:
            addresses = [(socket.AF_UNIX, socket.SOCK_STREAM, 0, "", self._path)]
        else:
            try:
                addresses = socket.getaddrinfo(self._host, self._port, type=socket.SOCK_STREAM,
                                               flags=socket.AI_NUMERICHOST)
            except socket.gaierror:
                addresses = await loop.getaddrinfo(self._host, self._port, type=socket.SOCK_STREAM)
        errors: list[OSError] = []
        for family, kind, proto, _, address in addresses:
            sock = socket.socket(family, kind, proto)
            try:
                sock.setblocking(False)
                await loop.sock_connect(sock, address)
                if family in (socket.AF_INET, socket.AF_INET6):
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError as error:
                sock.close()
                errors.append(error)
            except BaseException:
                sock.close()
                raise
            else:
                return sock
        if not errors:
            raise OSError(f"no address for {self._host}")
        if len({str(error) for error in errors}) == 1:
            raise errors[0]
        raise OSError(f"Multiple exceptions: {', '.join(str(error) for error in errors)}")


def connect(name: str, host: str = "127.0.0.1", port: int = 0, *, timeout: float | None = DEFAULT_TIMEOUT,
            ssl: _ssl.SSLContext | None = None, max_frame: int = MAX_FRAME, max_decoded: int = MAX_DECODED,
            path: str | None = None) -> Proxy:
    """A proxy for the service `name` at host and port (0: ``get_port(name)``).

    Opens no connection: the first call does.  `timeout` bounds each call,
    connecting included (None: no bound of the proxy's own); `ssl` reaches
    the service through TLS (a TLS-terminating proxy in front of it), the
    host name being the one checked against the certificate; `max_frame`
    is the longest answer accepted (and request sent); `max_decoded` the
    most one answer's objects may take in memory, in bytes as the decoder
    estimates them before making each (64 MiB): past either the
    connection is lost with ProtocolError, and every call waiting on it
    raises ConnectionLost.  `path` reaches a server on a Unix socket
    instead of host and port.
    """
    timeout = _client_arguments(name, host, port, timeout, ssl, max_frame, max_decoded)
    _socket_path(path, ssl)
    if path is not None:
        proxy = Proxy(name, host, port, timeout, None, max_frame, max_decoded)
        proxy._path = path
        return proxy
    return Proxy(name, host, port or get_port(name), timeout, ssl, max_frame, max_decoded)
