"""vesk.aio: calls against the project's server on loopback and against small
hostile servers made here; deadlines, cancellation at each stage, reconnecting
without sending twice, TLS through a relay, loops in threads; and the C++
FrameReader under it."""

import asyncio
import functools
import gc
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest
from conftest import in_threads
from hypothesis import given
from hypothesis import strategies as st

from vesk import aio
from vesk.protocol import FAULT, REQUEST, RESPONSE
from vesk._link import Channel, FrameReader
from vesk.ring import ProtocolError, decode, encode
from vesk.server import Server

from hostile import HOSTILE, Peer, Scripted, answer, read_request


class Oops(Exception):
    pass


class Calc:
    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b

    def echo(self, *args, **kwds):
        return {"args": list(args), "kwds": kwds}

    def sleep(self, seconds):
        time.sleep(seconds)
        return seconds

    def fail(self):
        raise Oops("custom text")

    def unsendable(self):
        return {1, 2}


@pytest.fixture(params=["channel", "transport"])
def path(request, monkeypatch):
    """Plain TCP over the C++ channel (the default), or through asyncio's
    transport, as TLS always goes."""
    monkeypatch.setattr(aio.Proxy, "_direct", request.param == "channel")
    return request.param


@pytest.fixture(scope="module")
def server():
    with Server("127.0.0.1", 0, workers=4) as server:
        server.register("calc", Calc())
        server.register("ping", lambda: "pong")
        server.start()
        yield server


def run(coroutine, limit=20.0):
    """Runs a test's coroutine on a new loop, bounded so that no test hangs."""
    async def bounded():
        async with asyncio.timeout(limit):
            return await coroutine
    return asyncio.run(bounded())


# ---------------------------------------------------------------- the project's server

def test_calls_against_the_server(server):
    async def main():
        async with aio.connect("calc", port=server.port) as calc:
            assert await calc.add(1, 2) == 3
            assert await calc.call("ping") == "pong"
            assert await calc.call("calc.add", "a", "b") == "ab"
            with pytest.raises(AttributeError):
                calc._private                       # never served, so never a remote name
            # Every keyword is the remote method's, `timeout` too.
            assert await calc.echo((1, None), {"k": [1.5]}, timeout=5) == {
                "args": [[1, None], {"k": [1.5]}], "kwds": {"timeout": 5}}
            with pytest.raises(TypeError):
                await calc.add({1}, 2)              # refused before sending; the connection goes on
            results = await asyncio.gather(*(calc.add(i, 1) for i in range(1000)))
            assert results == list(range(1, 1001))
    run(main())


def test_calls_over_a_unix_socket(path, tmp_path):
    socket_path = str(tmp_path / "calc.sock")

    async def main():
        async with aio.connect("calc", path=socket_path) as calc:
            assert repr(calc) == f"<vesk.aio proxy 'calc' at {socket_path}>"
            assert await calc.add(1, 2) == 3
            assert await asyncio.gather(*(calc.add(i, 1) for i in range(1000))) == list(range(1, 1001))
            with pytest.raises(aio.RemoteError, match="division by zero"):
                await calc.div(1, 0)
            waiting = calc.sleep(0.3)
            await asyncio.sleep(0.05)
            await asyncio.to_thread(served.close)   # the call in flight is answered; the next cannot connect
            assert await waiting == 0.3
            with pytest.raises(aio.ConnectFailed, match=f"cannot reach 'calc' at {socket_path}: "):
                await calc.add(1, 2)

    with Server(path=socket_path, workers=2) as served:
        served.register("calc", Calc())
        served.start()
        run(main())


@pytest.mark.parametrize("call, kind, remote_type, message", [
    (lambda calc: calc.div(1, 0), aio.RemoteError, "ZeroDivisionError", "division by zero"),
    (lambda calc: calc.fail(), aio.RemoteError, "Oops", "custom text"),
    (lambda calc: calc.missing(), aio.MethodNotFound, "LookupError", "no method 'calc.missing' on this server"),
    (lambda calc: calc.call("nowhere"), aio.MethodNotFound, "LookupError", "no method 'nowhere' on this server"),
    (lambda calc: calc.unsendable(), aio.RemoteError, "TypeError", None),
])
def test_a_fault_raises_with_the_remote_type_and_text(server, capsys, call, kind, remote_type, message):
    async def main():
        async with aio.connect("calc", port=server.port) as calc:
            with pytest.raises(kind) as raised:
                await call(calc)
            assert await calc.add(1, 1) == 2
        return raised.value
    error = run(main())
    assert type(error) is kind
    assert error.remote_type == remote_type
    if message is not None:
        assert error.remote_message == message
    assert capsys.readouterr() == ("", "")


def test_deadlines_cancel_the_call_and_drop_its_late_answer(server):
    async def main():
        async with aio.connect("calc", port=server.port) as calc:
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.1):
                    await calc.sleep(0.4)
            # The late answer (0.4) arrives first, and is not taken for this one.
            assert await calc.add(2, 2) == 4
        async with aio.connect("calc", port=server.port, timeout=0.1) as short:
            with pytest.raises(TimeoutError):
                await short.sleep(0.3)
            await asyncio.sleep(0.3)                 # the server answers a connection's requests in turn
            assert await short.echo("next") == {"args": ["next"], "kwds": {}}
    run(main())


class Held(Peer):
    """A server on loopback that answers each request with its first
    argument, in the order they came; a request whose argument is "hold"
    is answered only once `release` is set, and the requests behind it wait."""

    def __init__(self):
        self.release = asyncio.Event()
        self.requests = []

    async def handle(self, reader, writer):
        try:
            while True:
                request = await read_request(reader, writer)
                self.requests.append(request[3][0])
                if request[3][0] == "hold":
                    await self.release.wait()
                writer.write(answer(request[1], request[3][0]))
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


def test_a_call_sends_its_request_when_made_and_gives_the_answer(path):
    async def main():
        async with Held() as peer, aio.connect("x", port=peer.port, timeout=2) as proxy:
            # Made while connecting: each sends once the connection is there.
            connecting = asyncio.ensure_future(proxy.f("connect"))
            unsendable = asyncio.ensure_future(proxy.f({1}))
            assert await connecting == "connect"
            with pytest.raises(TypeError):
                await unsendable
            first, second = proxy.f("one"), proxy.call("x.f", "two")
            while len(peer.requests) < 3:            # both left before anything awaited them
                await asyncio.sleep(0.01)
            assert await second == "two" and await first == "one"
            # An argument the link cannot carry: the call does not raise, its
            # awaitable does; nothing was sent and the connection goes on.
            unsendable = proxy.f({1})
            with pytest.raises(TypeError):
                await unsendable
            assert await proxy.f("after") == "after"
            assert peer.requests == ["connect", "one", "two", "after"]
    run(main())


def test_the_proxys_timeout_ends_each_call_at_its_own_deadline(path):
    async def main():
        async with Held() as peer, aio.connect("x", port=peer.port, timeout=0.3) as proxy:
            assert await proxy.f("quick") == "quick"
            loop = asyncio.get_running_loop()
            held = proxy.f("hold")                  # the server answers nothing more until released
            waited = []

            async def timed(wave):
                made = loop.time()
                with pytest.raises(TimeoutError):
                    await proxy.f(wave)
                waited.append(loop.time() - made)

            first = [asyncio.ensure_future(timed("a")) for _ in range(500)]
            await asyncio.sleep(0.15)
            second = [asyncio.ensure_future(timed("b")) for _ in range(500)]
            await asyncio.gather(*first, *second)
            with pytest.raises(TimeoutError):
                await held
            assert len(waited) == 1000 and min(waited) >= 0.3 - 1e-3   # none ended before its own time
            peer.release.set()
    run(main())


@pytest.mark.parametrize("how", ["cancel", "asyncio.timeout", "the proxy's timeout"])
def test_a_sent_call_that_stops_waiting_drops_its_late_answer(path, how):
    async def main():
        async with Held() as peer, aio.connect("x", port=peer.port, timeout=0.2) as proxy:
            assert await proxy.f("connect") == "connect"
            held = proxy.f("hold")
            if how == "cancel":
                held.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await held
            elif how == "asyncio.timeout":
                with pytest.raises(TimeoutError):
                    async with asyncio.timeout(0.05):
                        await held
            else:
                with pytest.raises(TimeoutError, match=r"^x.f: no answer within 0.2 s$"):
                    await held
            following = proxy.f("next")
            peer.release.set()
            assert await following == "next"        # the late "hold" came first and was dropped
            assert len(proxy._link.channel) == 0
    run(main())


def test_cancelled_calls_whose_answers_never_come_do_not_pile_up(path):
    async def main():
        async with Held() as peer, aio.connect("x", port=peer.port, timeout=None) as proxy:
            assert await proxy.f("connect") == "connect"
            for _ in range(5000):
                call = proxy.f("hold")
                call.cancel()
                await asyncio.sleep(0)
            assert len(proxy._link.channel) <= 2100
            peer.release.set()
            assert await proxy.f("next") == "next"
            while len(proxy._link.channel):                # the late answers drain what was left
                await asyncio.sleep(0.01)
    run(main())


def test_the_proxy_lifecycle(server):
    async def main():
        calc = aio.connect("calc", port=server.port)
        waiting = asyncio.ensure_future(calc.sleep(0.3))
        await asyncio.sleep(0.05)
        await calc.aclose()
        with pytest.raises(aio.ConnectionLost):
            await waiting
        with pytest.raises(RuntimeError, match="closed"):
            await calc.add(1, 2)
    run(main())


@pytest.mark.parametrize("args, kwds, error", [
    ((1,), {}, TypeError),
    (("calc", 5), {}, TypeError),
    (("calc",), {"port": "1"}, TypeError),
    (("calc",), {"port": True}, TypeError),
    (("calc",), {"timeout": 0}, ValueError),
    (("calc",), {"ssl": True}, TypeError),
    (("calc",), {"path": 5}, TypeError),
    (("calc",), {"path": "calc.sock", "ssl": ssl.create_default_context()}, ValueError),
])
def test_connect_refuses_wrong_arguments(args, kwds, error):
    with pytest.raises(error):
        aio.connect(*args, **kwds)


@pytest.mark.parametrize("misbehave, error", [(m, getattr(aio, e, TimeoutError)) for m, e in HOSTILE])
def test_a_hostile_server_fails_the_call_and_the_proxy_goes_on(capsys, path, misbehave, error):
    async def main():
        async with Scripted(misbehave) as peer, aio.connect("x", port=peer.port, timeout=0.5) as proxy:
            with pytest.raises(error):
                await proxy.f("first")
            assert await proxy.f("second") == "second"
            # Each request was sent once: nothing was resent after it had left.
            assert [r[3] for r in peer.requests] == [["first"], ["second"]]
    run(main())
    assert capsys.readouterr() == ("", "")


def test_an_answer_past_the_decode_budget_loses_the_connection(path):
    async def too_many_objects(msgid, writer):
        writer.write(answer(msgid, [[]] * 20_000))    # 60 KB, over 1 MB of lists

    async def main():
        async with Scripted(too_many_objects) as peer, \
                aio.connect("x", port=peer.port, timeout=5, max_decoded=1024 * 1024) as proxy:
            with pytest.raises(ProtocolError, match="decodes to more than .* past the limit of 1048576"):
                await proxy.f("first")
    run(main())


def test_answers_in_any_order_reach_their_calls():
    async def reverse(reader, writer):
        requests = [await read_request(reader, writer) for _ in range(50)]
        for request in reversed(requests):
            if request[3][0] % 7 == 0:
                writer.write(encode((FAULT, request[1], f"ValueError: {request[3][0]}")))
            else:
                writer.write(answer(request[1], request[3][0] * 10))
        await writer.drain()
        await reader.read()

    async def main():
        server = await asyncio.start_server(reverse, "127.0.0.1", 0)
        async with server, aio.connect("x", port=server.sockets[0].getsockname()[1]) as proxy:
            results = await asyncio.gather(*(proxy.f(i) for i in range(50)), return_exceptions=True)
            server.close_clients()
        for i, result in enumerate(results):
            if i % 7 == 0:
                assert isinstance(result, aio.RemoteError) and result.remote_message == str(i)
            else:
                assert result == i * 10
    run(main())


# ---------------------------------------------------------------- cancellation at each stage

@pytest.mark.parametrize("stage", ["before send", "while waiting", "half read"])
def test_a_cancelled_call_leaves_the_connection_to_the_next(path, stage):
    release = None

    async def hold(msgid, writer):
        frame = answer(msgid, "late")
        if stage == "half read":
            writer.write(frame[:len(frame) // 2])
        await release.wait()
        writer.write(frame[len(frame) // 2:] if stage == "half read" else frame)

    async def main():
        nonlocal release
        release = asyncio.Event()
        script = None if stage == "before send" else hold   # the first request sent is the next call's
        async with Scripted(script) as peer, aio.connect("x", port=peer.port) as proxy:
            call = asyncio.ensure_future(proxy.f("first"))
            await asyncio.sleep(0)                   # connecting
            if stage != "before send":
                while not peer.requests or (stage == "half read" and not (
                        proxy._link and proxy._link.channel.buffered)):
                    await asyncio.sleep(0.01)
            call.cancel()
            with pytest.raises(asyncio.CancelledError):
                await call
            release.set()
            assert await proxy.f("second") == "second"
            sent = [r[1:4] for r in peer.requests]
        if stage == "before send":
            assert sent == [(1, "x.f", ["second"])]    # the cancelled call took no id and sent nothing
        else:
            assert sent == [(1, "x.f", ["first"]), (2, "x.f", ["second"])]
    run(main())


@pytest.mark.parametrize("then", ["drains", "goes away", "asks to move"])
def test_requests_wait_unsent_while_the_connection_is_full(path, then):
    """A server that does not read yet: the first large request fills the
    connection, the next calls wait unsent; one of them is cancelled (never
    sent); when the connection goes away instead of draining, or the server
    asks the client to move on meanwhile, the waiting call, known not to
    have left, goes out on a new connection, with an id after the old one's."""
    async def main():
        release, move = asyncio.Event(), asyncio.Event()
        seen = []
        opened = []

        async def slow(reader, writer):
            opened.append(writer)
            number = len(opened)
            try:
                if number == 1 and then == "asks to move":
                    await move.wait()
                    writer.write(encode(("goaway", None, {})))
                await release.wait()
                if then == "goes away" and not seen:
                    seen.append("dropped")
                    return
                while True:
                    request = await read_request(reader, writer)
                    seen.append((number, request[1], request[3][0][:10]))
                    writer.write(answer(request[1], len(request[3][0])))
            except asyncio.IncompleteReadError:
                pass
            finally:
                writer.close()

        server = await asyncio.start_server(slow, "127.0.0.1", 0)
        async with server, aio.connect("x", port=server.sockets[0].getsockname()[1]) as proxy:
            big = asyncio.ensure_future(proxy.f("big" * 3_000_000))
            while proxy._link is None or proxy._link.drained is None:
                await asyncio.sleep(0.01)
            cancelled = asyncio.ensure_future(proxy.f("cancelled"))
            waiting = asyncio.ensure_future(proxy.f("waiting"))
            await asyncio.sleep(0.05)
            cancelled.cancel()
            move.set()
            await asyncio.sleep(0.05)
            release.set()
            if then == "goes away":
                with pytest.raises(aio.ConnectionLost):
                    await big
            else:
                assert await big == 9_000_000
            assert await waiting == 7
            with pytest.raises(asyncio.CancelledError):
                await cancelled
            server.close_clients()
        if then == "goes away":
            assert seen == ["dropped", (2, 2, "waiting")]
        else:
            assert sorted(seen) == [(1, 1, "bigbigbigb"), (1 if then == "drains" else 2, 2, "waiting")]
    run(main())


# ---------------------------------------------------------------- reconnecting

def test_reconnects_and_never_sends_twice(path):
    async def answer_then_close(msgid, writer):
        writer.write(answer(msgid, "first"))
        await writer.drain()
        return "closed"

    async def main():
        async with Scripted(answer_then_close) as peer, aio.connect("x", port=peer.port) as proxy:
            assert await proxy.f("first") == "first"
            await asyncio.sleep(0.05)                # the close arrives while the proxy is idle
            assert await proxy.f("second") == "second"
            assert peer.connections == 2
            assert [r[1] for r in peer.requests] == [1, 2]   # the new connection's ids go on from the old one's
        port = peer.port
        async with aio.connect("x", port=port, timeout=2.0) as proxy:
            with pytest.raises(aio.ConnectFailed):
                await proxy.f("nobody")
            async with Scripted() as again:
                proxy._port = again.port             # as when the service comes back
                assert await proxy.f("back") == "back"
    run(main())


# ---------------------------------------------------------------- TLS

def test_tls_through_a_relay_to_the_server(server, certificate):
    cert, key = certificate
    terminating = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    terminating.load_cert_chain(cert, key)
    trusting = ssl.create_default_context(cafile=str(cert))

    async def relay(reader, writer):
        upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", server.port)

        async def pipe(source, sink):
            try:
                while data := await source.read(65536):
                    sink.write(data)
                    await sink.drain()
            finally:
                sink.close()
        await asyncio.gather(pipe(reader, upstream_writer), pipe(upstream_reader, writer), return_exceptions=True)

    async def main():
        front = await asyncio.start_server(relay, "127.0.0.1", 0, ssl=terminating)
        port = front.sockets[0].getsockname()[1]
        async with front:
            async with aio.connect("calc", port=port, ssl=trusting) as calc:
                assert await calc.add(20, 22) == 42
                assert await asyncio.gather(*(calc.add(i, i) for i in range(100))) == [2 * i for i in range(100)]
            async with aio.connect("calc", port=port, ssl=ssl.create_default_context(), timeout=5) as untrusted:
                with pytest.raises(aio.ConnectFailed):
                    await untrusted.add(1, 2)
            front.close_clients()
    run(main())


# ---------------------------------------------------------------- loops and threads

def test_a_proxy_refuses_another_loop(server):
    calc = aio.connect("calc", port=server.port)

    async def first():
        assert await calc.add(1, 2) == 3
        await calc.aclose()
    run(first())
    for other_loop in (calc.add(1, 2), calc.aclose()):
        with pytest.raises(RuntimeError, match="another event loop"):
            run(other_loop)


def test_loops_in_threads_each_with_their_proxy(server):
    async def work(index):
        async with aio.connect("calc", port=server.port) as calc:
            for _ in range(5):
                results = await asyncio.gather(*(calc.add(index, i) for i in range(100)))
                assert results == [index + i for i in range(100)]
        return index

    assert in_threads(lambda index: asyncio.run(work(index))) == list(range(8))


# ---------------------------------------------------------------- the frame reader

MESSAGES = [(RESPONSE, 1, 3), (FAULT, 2, "E: x"), (RESPONSE, 3, {"a": [1.5, None, "é" * 300]}), (RESPONSE, 4, "")]
STREAM = b"".join(encode(m) for m in MESSAGES)


@given(st.lists(st.integers(0, len(STREAM)), max_size=12))
def test_the_reader_cuts_frames_however_the_bytes_are_split(cuts):
    reader = FrameReader()
    bounds = [0, *sorted(cuts), len(STREAM)]
    got = [m for a, b in zip(bounds, bounds[1:]) for m in reader.feed(STREAM[a:b])]
    assert got == MESSAGES and reader.buffered == 0


@pytest.mark.parametrize("data", [b"\x00\x00\x10\x01", b"\x00\x00\x00\x02[]" + b"\x00\x00\x00\x03[1x"])
def test_the_reader_refuses_a_broken_stream_for_good(data):
    reader = FrameReader(4096)
    with pytest.raises(ProtocolError):
        reader.feed(data)
    with pytest.raises(ProtocolError):
        reader.feed(encode(MESSAGES[0]))


def test_the_reader_fed_from_threads_keeps_frames_whole():
    reader = FrameReader()
    frames = [encode((RESPONSE, i, "x" * (i % 50))) for i in range(4000)]
    got = in_threads(lambda index: [m for f in frames[index::8] for m in reader.feed(f)])
    assert sorted(m[1] for ms in got for m in ms) == list(range(4000))


@pytest.mark.skipif(os.environ.get("VESK_SANITIZE") == "thread",
                    reason="the test's own thread writes the bytes while the reader copies them, by design")
def test_the_reader_decodes_a_copy_of_a_buffer_another_thread_changes():
    frames = [encode((RESPONSE, 1000 + i, "x" * 20)) for i in range(2000)]
    messages = [(RESPONSE, 1000 + i, "x" * 20) for i in range(2000)]
    data = bytearray(b"".join(frames))
    headers = range(0, len(data), len(frames[0]))
    stop = threading.Event()

    def scribble():                              # headers announce 2 GB, then are themselves again
        while not stop.is_set():
            for at in headers[::7]:
                original = data[at:at + 4]
                data[at:at + 4] = b"\x7f\xff\xff\xff"
                data[at:at + 4] = original

    scribbler = threading.Thread(target=scribble)
    scribbler.start()
    try:
        for _ in range(50):
            try:
                got = FrameReader().feed(memoryview(data))
            except ProtocolError:                # the copy caught a header being changed
                continue
            assert got == messages[:len(got)]
    finally:
        stop.set()
        scribbler.join()


def test_a_reader_that_ran_out_of_memory_for_a_frame_refuses_the_stream_after():
    script = """if True:
        import resource
        from vesk._link import FrameReader, encode
        reader = FrameReader(max_frame=2**31)
        size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 256 * 2**20, resource.RLIM_INFINITY))
        try:
            reader.feed((2**30).to_bytes(4, "big") + b"[")
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        try:
            reader.feed(encode(1))
        except ConnectionAbortedError as error:
            print(type(error).__name__, error)
    """
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.splitlines() == ["MemoryError", "ProtocolError the stream lost its framing at an earlier frame"]


def test_the_reader_takes_a_large_frame_in_pieces():
    reader = FrameReader()
    frame = encode((RESPONSE, 1, "y" * 3_000_000))
    for at in range(0, len(frame) - 1, 65536):
        assert reader.feed(frame[at:min(at + 65536, len(frame) - 1)]) == []
    assert reader.buffered == len(frame) - 1
    assert reader.feed(frame[-1:]) == [(RESPONSE, 1, "y" * 3_000_000)]
    assert reader.buffered == 0


# ---------------------------------------------------------------- the channel under it

class Future:
    """Stands for an asyncio future in a channel's table."""

    def __init__(self, finished=False):
        self.finished, self.results, self.errors = finished, [], []

    def done(self):
        return self.finished

    def cancelled(self):
        return False

    def set_result(self, value):
        self.results.append(value)

    def set_exception(self, error):
        self.errors.append(error)


_peers: list[socket.socket] = []


@pytest.fixture(autouse=True)
def _close_peers():
    yield
    while _peers:
        _peers.pop().close()


def channel_pair(futures, max_frame=None, moved=None):
    """A channel over one end of a socket pair, with a call in flight for
    each of `futures` (ids 1, 2, ...); what it tells `lost` goes to `ends`."""
    ours, theirs = socket.socketpair()
    _peers.append(theirs)
    ours.setblocking(False)
    made, ends = iter(futures), []
    channel = Channel(ours.detach(), lambda: next(made), time.monotonic, None, ends.append,
                      moved or (lambda: None), lambda: None, max_frame=max_frame)
    for _ in futures:
        channel.request("m", (), {})
    assert [decode(frame[4:]) for frame in frames(channel.take())] == [
        (REQUEST, i, "m", [], {}) for i in range(1, len(futures) + 1)]
    return channel, theirs, ends


def frames(data):
    while data:
        size = int.from_bytes(data[:4], "big")
        yield data[:4 + size]
        data = data[4 + size:]


@pytest.mark.parametrize("stream, outcomes, left, end", [
    (answer(1, "one") + encode((FAULT, 2, "E: x")), ["one", aio.RemoteError], 1, None),
    (answer(1, "one") + answer(1, "again") + answer(3, "late"), ["one", None], 1, None),  # 3 stopped waiting
    (answer(1, "one") + answer(9, "unknown"), ["one", ProtocolError], 0, ProtocolError),
    (answer(1, "one") + encode((FAULT, None, "server busy")), ["one", aio.ServerBusy], 0, aio.ServerBusy),
    (answer(1, "one") + answer(2, "half")[:7], ["one", aio.ConnectionLost], 0, "eof"),  # closed mid-frame
    (answer(1, "one") + b"\x00\x00\x10\x01", [ProtocolError, ProtocolError], 0, ProtocolError),  # no frame of that read
    (answer(1, "one") + b"\x00\x00\x00\x03[1x", ["one", ProtocolError], 0, ProtocolError),  # no message
])
def test_the_channel_gives_answers_and_reports_the_end(stream, outcomes, left, end):
    waiting, late = [Future(), Future()], Future(finished=True)
    channel, theirs, ends = channel_pair([*waiting, late], 4096)
    theirs.sendall(stream)
    if end == "eof":
        theirs.close()
    for _ in range(3):
        channel.read_ready()
    for future, outcome in zip(waiting, outcomes):
        if outcome is None:
            assert future.results == future.errors == []
        elif isinstance(outcome, str):
            assert future.results == [outcome] and future.errors == []
        else:
            assert future.results == [] and [type(e) for e in future.errors] == [outcome]
    assert late.results == late.errors == [] and len(channel) == left
    if end is None:
        assert ends == []
    elif end == "eof":
        assert ends == [None]
    else:
        assert len(ends) == 1 and type(ends[0]) is end
    assert channel.read_ready() is None and len(ends) <= 1     # told once; nothing more is read
    channel.close()


def test_the_channel_closed_from_its_own_callback_reads_no_further():
    waiting = Future()

    def moved():
        channel.close()
    channel, theirs, ends = channel_pair([waiting], moved=moved)
    theirs.sendall(encode(("goaway", None, {})) + answer(1, "behind it"))
    channel.read_ready()
    assert waiting.results == [] and ends == [] and channel.fd == -1
    assert channel.read_ready() is None
    with pytest.raises(OSError):
        channel.send(b"x")


class Refusing(Future):
    def __init__(self, method):
        super().__init__()
        setattr(self, method, self.refuse)

    def refuse(self, *args):
        raise Oops("refused")


@pytest.mark.parametrize("raiser", ["moved", "done", "set_result"])
def test_an_error_in_a_callback_does_not_lose_the_answers_behind_it(raiser):
    def moved():
        if raiser == "moved":
            raise Oops("refused")
    waiting = Future()
    channel, theirs, ends = channel_pair([waiting, Refusing(raiser) if raiser != "moved" else Future()], moved=moved)
    theirs.sendall(answer(2, "two") + encode(("goaway", None, {})) + answer(1, "one"))
    with pytest.raises(Oops):
        channel.read_ready()
    assert waiting.results == ["one"] and len(channel) == 0 and ends == []
    channel.close()


def test_the_channel_writes_what_fits_and_says_how_much():
    channel, theirs, _ = channel_pair([])
    assert channel.send(b"abc") == 3 and theirs.recv(3) == b"abc"
    sent = 0
    while (n := channel.send(b"x" * 65536)) > 0:     # a peer that does not read
        sent += n
    assert sent > 0 and channel.send(b"more") == 0
    theirs.close()
    with pytest.raises(OSError):
        while True:
            channel.send(b"x" * 65536)
    channel.close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")   # a fork with threads about
def test_a_forked_child_leaves_the_parents_channel_alone():
    waiting = Future()
    channel, theirs, ends = channel_pair([waiting])
    theirs.sendall(answer(1, "the parent's"))
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            channel.read_ready()                          # neither read ...
            try:
                channel.send(b"child")                    # ... nor written
            except ConnectionResetError:
                code = 0 if (waiting.results == [] and len(ends) == 1
                             and isinstance(ends[0], ConnectionResetError)) else 2
            channel.close()                               # the child's descriptor only
        finally:
            os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0
    channel.read_ready()
    assert waiting.results == ["the parent's"] and ends == []
    assert channel.send(b"parent") == 6 and theirs.recv(6) == b"parent"
    channel.close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_request_written_by_the_channel_leaves_in_the_parent_only():
    ours, theirs = socket.socketpair()
    _peers.append(theirs)
    ours.setblocking(False)
    told = []
    channel = Channel(ours.detach(), Future, time.monotonic, None, told.append, lambda: None,
                      lambda: told.append("flush"))
    pid = os.fork()
    if pid == 0:    # the child's request is left for its writer, never put on the parent's socket
        channel.request("m", (), {}, None, True)
        os._exit(0 if told == ["flush"] and list(frames(channel.take())) else 1)
    assert os.waitpid(pid, 0)[1] == 0
    channel.request("m", (), {}, None, True)          # the parent's: written at once, no flush told
    assert told == [] and channel.take() == b""
    theirs.settimeout(5)
    assert [decode(f[4:]) for f in frames(theirs.recv(65536))] == [(REQUEST, 1, "m", [], {})]
    channel.close()


@pytest.mark.parametrize("kind", ["vesk.aio's", "asyncio's"])
def test_a_cancelled_call_leaves_the_table_and_its_cancel_is_written(kind):
    async def main():
        loop = asyncio.get_running_loop()
        ours, theirs = socket.socketpair()
        _peers.append(theirs)
        ours.setblocking(False)
        make = functools.partial(aio._Answer, loop=loop) if kind == "vesk.aio's" else loop.create_future
        channel = Channel(ours.detach(), make, loop.time, None, lambda error: None, lambda: None, lambda: None)
        channel.hello()
        theirs.sendall(encode((RESPONSE, 0, {"features": ["cancel"]})))
        channel.read_ready()
        future = channel.request("m", (), {})
        future.cancel()
        if kind == "asyncio's":
            await asyncio.sleep(0)     # its done callback's turn
        assert len(channel) == 0
        sent = [decode(f[4:]) for f in frames(channel.take())]
        assert sent[1:] == [(REQUEST, 1, "m", [], {}), ("cancel", 1)]
        channel.close()
    run(main())


def test_a_proxy_left_open_when_its_loop_closes_lets_its_socket_go(server):
    async def main():
        calc = aio.connect("calc", port=server.port)
        assert await calc.add(1, 2) == 3
        return calc._link.channel.fd
    loop = asyncio.new_event_loop()
    fd = loop.run_until_complete(main())
    loop.close()
    os.fstat(fd)
    gc.collect()
    with pytest.raises(OSError):
        os.fstat(fd)
