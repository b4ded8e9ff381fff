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
import functools
import socket
import ssl as _ssl
import threading
from asyncio.selector_events import BaseSelectorEventLoop
from collections.abc import Awaitable, Callable, Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    # What the link's C++ module gives, as the type checker should see it.
    MAX_FRAME: int
    MAX_DECODED: int

    class ProtocolError(ConnectionAbortedError): ...

    class Channel:
        buffered: int
        fd: int
        last_id: int
        offered: tuple[str, ...]

        def __init__(self, fd: int, create_future: Callable[[], asyncio.Future[Any]], clock: Callable[[], float],
                     timeout: float | None, lost: Callable[[BaseException | None], None], moved: Callable[[], None],
                     flush: Callable[[], None], first_id: int = 1, max_frame: int | None = None,
                     max_decoded: int | None = None) -> None: ...
        def __len__(self) -> int: ...
        def request(self, method: str, args: tuple[Any, ...], kwds: dict[str, Any],
                    deadline: float | None = None, alone: bool = False, /) -> asyncio.Future[Any]: ...
        def hello(self) -> None: ...
        def take(self) -> bytes: ...
        def read_ready(self) -> None: ...
        def feed(self, data: bytes) -> None: ...
        def expire(self) -> float | None: ...
        def fail(self, text: str, cause: BaseException | None = None) -> None: ...
        def waiting(self) -> list[asyncio.Future[Any]]: ...
        def send(self, data: bytes | bytearray) -> int: ...
        def cancelled(self, msgid: int, future: asyncio.Future[Any], /) -> None: ...
        def stale(self, seconds: float) -> bool: ...
        def half_close(self) -> None: ...
        def close(self) -> None: ...
else:
    from ._link import MAX_DECODED, MAX_FRAME, Channel, ProtocolError
from .errors import ConnectFailed, ConnectionLost, MethodNotFound, RemoteError, ServerBusy, TransportError
from .ring import _client_arguments, _socket_path, get_port

_running_loop = asyncio._get_running_loop   # the loop running in this thread, or None: no exception to raise

__all__ = ["connect", "Proxy", "RemoteMethod", "RemoteError", "MethodNotFound", "ServerBusy", "TransportError",
           "ConnectFailed", "ConnectionLost", "ProtocolError", "DEFAULT_TIMEOUT"]

DEFAULT_TIMEOUT = 1000.0

_NEVER = float("inf")
_IDLE_LOOK = 0.001   # a connection idle this long is looked at before a request goes on it
_MOVE_LINGER = 10.0  # a connection half-closed after a go-away is let go this long after, closed or not
_CACHED = 256     # the remote methods a proxy keeps for the next access of the same name
_HIGH_WATER = 64 * 1024   # unsent bytes past which calls wait for the socket to drain (asyncio's own figures)
_LOW_WATER = 16 * 1024    # ... and at which they go on


# ---------------------------------------------------------------- errors
# The exceptions of vesk.errors, which vesk.channel raises too.

class _NotSent(Exception):
    """The connection went away before the request was written."""


# ---------------------------------------------------------------- one connection

class _Answer(asyncio.Future[Any]):
    """A call's future.  Its channel gives it the call's place, so that
    cancelling it withdraws the call at once (and tells the server, when it
    takes cancels): no done callback waits a turn of the loop for each call,
    cancelled or not."""

    __slots__ = ("_channel", "_msgid")
    _channel: Channel
    _msgid: int

    def cancel(self, msg: Any | None = None) -> bool:
        if not super().cancel(msg):
            return False
        channel = getattr(self, "_channel", None)
        if channel is not None:
            try:
                channel.cancelled(self._msgid, self)
            except Exception as error:   # the caller's cancelling goes on: the loop hears of it
                self.get_loop().call_exception_handler(
                    {"message": "vesk.aio: telling the connection of a cancelled call", "exception": error,
                     "future": self})
        return True


class _Link(asyncio.Protocol):
    """One connection: how its frames travel, and the event loop's side of
    its calls.  The calls themselves - their ids, futures and deadlines, the
    requests' frames, the answers given to them - are a Channel's (C++).
    Over plain TCP the channel has the socket to itself: it reads it from
    the loop's reader callback, and requests are written straight to the
    socket, only what does not fit waiting in `backlog` for the loop to say
    it is writable.  With TLS it is an asyncio protocol: the transport's
    bytes are fed to the channel.  Lives in its loop's thread."""

    def __init__(self, proxy: Proxy, sock: socket.socket | None = None) -> None:
        self.proxy = proxy
        assert proxy._loop is not None
        self.loop = proxy._loop
        self.timeout = proxy._timeout
        self.channel = Channel(-1 if sock is None else sock.fileno(), functools.partial(_Answer, loop=self.loop),
                               self.loop.time, self.timeout, self.ended, self.go_away, self.flush, proxy._msgid + 1,
                               proxy._max_frame, proxy._max_decoded)
        if sock is not None:
            sock.detach()   # the channel's from here: its end closes the descriptor
        self.direct = sock is not None   # the channel owns the socket
        self.backlog = bytearray()
        self.write: Callable[[bytes], object] = self.write_socket
        self.transport: asyncio.Transport | None = None
        self.lost = False
        self.flushing = False   # requests of this turn wait for its end, to leave in one write
        self.drained: asyncio.Future[None] | None = None  # while the transport asks us to stop writing
        self.timer: asyncio.TimerHandle | None = None
        self.timer_at = 0.0
        self.closed: asyncio.Future[None] = self.loop.create_future()
        # The server asked us to move on: no new request goes here, and once
        # the `staying` calls are answered our side of the stream ends.
        self.moving = False
        self.staying = 0
        self.shut = False
        if sock is not None:
            try:
                self.loop.add_reader(self.channel.fd, self.channel.read_ready)
            except BaseException:
                self.close_socket()
                raise

    # ------------------------------------------------ asyncio's side

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport
        self.write = transport.write

    def data_received(self, data: bytes) -> None:
        self.channel.feed(data)

    def eof_received(self) -> bool:
        return False   # the server has closed: close our side too

    def connection_lost(self, exc: Exception | None) -> None:
        self.lost = True
        self.channel.fail(f"connection lost: {exc}" if exc else "the server closed the connection", exc)
        self.close_socket()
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
        """The proxy's next calls go elsewhere, their ids after this connection's."""
        proxy = self.proxy
        proxy._msgid = max(proxy._msgid, self.channel.last_id)
        if proxy._ready is self:
            proxy._ready = None
        if proxy._link is self:
            proxy._link = None

    # ------------------------------------------------ a socket of its own

    def write_socket(self, data: bytes) -> None:
        channel = self.channel
        backlog = self.backlog
        if not backlog:
            try:
                sent = channel.send(data)
            except OSError as error:
                self.connection_lost(error)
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
        backlog = self.backlog
        try:
            sent = channel.send(backlog)
        except OSError as error:
            self.connection_lost(error)
            return
        del backlog[:sent]
        if not backlog:
            self.loop.remove_writer(channel.fd)
        if len(backlog) <= _LOW_WATER and self.drained is not None and not self.drained.done():
            self.resume_writing()

    def ended(self, error: BaseException | None) -> None:
        """The channel's word that the connection ended, its calls failed:
        None when the server closed it, else why."""
        if self.transport is not None:
            self.lost = True
            self.leave()
            self.transport.abort()   # connection_lost follows
            return
        self.connection_lost(error if isinstance(error, Exception) else None)

    def close_socket(self) -> None:
        """The channel lets go of its socket (when it has one) and its callables."""
        channel = self.channel
        if channel.fd >= 0:
            self.loop.remove_reader(channel.fd)
            self.loop.remove_writer(channel.fd)
        channel.close()
        self.backlog.clear()

    # ------------------------------------------------ go-away

    def go_away(self) -> None:
        """The server asks us to move on: the proxy's next calls open a new
        connection, and this one half-closes once its calls are answered
        (the server answers each request that crossed its go-away)."""
        if self.moving:
            return
        self.moving = True
        self.leave()
        waiting = self.channel.waiting()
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
        self.channel.half_close()
        if self.transport is not None:
            if self.transport.can_write_eof():
                self.transport.write_eof()
            else:
                self.transport.close()   # TLS: its goodbye after what is buffered

    def let_go(self) -> None:
        if not self.lost:
            self.abort("the server did not close the connection it asked us to leave")

    # ------------------------------------------------ calls

    def hello(self) -> None:
        """Says what this client understands; the server's answer says what
        it offers.  A server that knows no hello answers it with a fault, and
        the connection keeps to plain requests."""
        self.channel.hello()
        self.flush()

    def send(self, method: str, args: tuple[Any, ...], kwds: dict[str, Any],
             deadline: float | None = None) -> asyncio.Future[Any]:
        """Sends a request now and gives the future of its answer (with the
        exception instead when the request cannot be encoded).  A request
        that finds no other call waiting leaves at once; the others made in
        that turn of the loop leave together at its end, in one write.
        `deadline`: the call's own, when sooner than the proxy's timeout makes it."""
        channel = self.channel
        # With nothing of ours unsent, a request that finds no other call
        # waiting is written by the channel itself.
        alone = self.direct and not self.flushing and not self.backlog
        future = channel.request(method, args, kwds, deadline, alone)
        if self.lost:
            return future   # the channel's write found the connection gone: its calls failed with it
        if deadline is not None:
            if self.timer is None or deadline < self.timer_at:
                self.arm(deadline)
        elif self.timer is None and self.timeout is not None:
            self.arm(self.loop.time() + self.timeout)
        if not self.flushing:
            if len(channel) > 1:
                self.flushing = True
                self.loop.call_soon(self.flush)
            elif not alone:
                self.flush()
        return future

    def flush(self) -> None:
        """Writes the frames the channel holds."""
        self.flushing = False
        data = self.channel.take()
        if data and not self.lost:
            self.write(data)

    def went_away(self) -> bool:
        """Whether the server closed this idle connection, or asked us to
        move, in a word the loop has not read yet: nothing was sent, so the
        call goes on a new connection instead of failing.  Asked when the
        channel's look (`stale`, once the connection has been idle for a
        moment) finds something to read."""
        self.channel.read_ready()
        return self.lost or self.moving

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
        nearest = self.channel.expire()
        self.flush()   # the server need not go on with what no one waits for
        if nearest is not None:
            self.arm(nearest)

    def abort(self, text: str) -> None:
        """Fails every waiting call with ConnectionLost(text) and drops the connection."""
        self.lost = True
        self.channel.fail(text)
        self.leave()
        if self.transport is None:
            self.connection_lost(None)
        else:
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
        if link is not None and _running_loop() is link.loop:
            channel = link.channel
            if len(channel) or not channel.stale(_IDLE_LOOK) or not link.went_away():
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
        self._msgid = 0       # the latest id of the connections gone: ids grow for the life of the proxy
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
        if link.direct:
            link.abort("the proxy was closed")
            return
        if link.transport is None:
            return
        link.channel.fail("the proxy was closed")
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
        if link is not None and _running_loop() is link.loop:
            channel = link.channel
            if len(channel) or not channel.stale(_IDLE_LOOK) or not link.went_away():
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
        return await link.send(method, args, kwds, None if deadline == _NEVER else deadline)

    async def _until_ready(self, method: str, deadline: float) -> _Link:
        """A connection that takes a request now: opened when there is none,
        waited for while its transport holds too much.  When it goes away
        before the request could be written, the request, known not to have
        left, tries once more on a new one."""
        for _ in (0, 1):
            link = self._link
            if link is None or link.lost or link.moving:
                link = await self._open(deadline, method)
            if link.drained is not None and not link.drained.done():
                try:
                    await self._until(asyncio.shield(link.drained), deadline, method)
                except _NotSent:
                    continue
            # Asked to move on while we waited: the request goes to a new
            # connection, whose ids come after all this one gave.
            if not link.lost and not link.moving:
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
                    try:
                        link = _Link(self, sock)
                    except BaseException:
                        sock.close()   # nothing when the channel has it
                        raise
                elif self._path is not None:
                    _, link = await loop.create_unix_connection(lambda: _Link(self), self._path)
                else:
                    _, link = await loop.create_connection(
                        lambda: _Link(self), self._host, self._port, ssl=self._ssl,
                        server_hostname=self._host if self._ssl is not None else None)
        except TimeoutError as error:
            raise ConnectFailed(f"cannot reach {self._name!r} at {self._where()}: "
                                f"no connection within {self._timeout} s") from error
        except OSError as error:
            raise ConnectFailed(f"cannot reach {self._name!r} at {self._where()}: {error}") from error
        if self._closed:
            if link.direct:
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
