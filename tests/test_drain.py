"""A server that closes, or ages its connections, loses no call: what it has
read is answered, a connection is closed only between calls, and a client
whose hello listed "goaway" is asked to move on instead, and answered
whatever crossed that word."""

import asyncio
import json
import socket
import struct
import threading
import time

import pytest

from conftest import in_threads
from hostile import Peer, answer, in_a_thread, read_request
from vesk import aio, channel
from vesk.ring import encode
from vesk.server import Server

GOAWAY = ["goaway", None, {}]


class Service:
    def add(self, a, b):
        return a + b

    def sleep(self, seconds):
        time.sleep(seconds)
        return seconds


@pytest.fixture
def server():
    with Server("127.0.0.1", 0, workers=2) as server:
        server.register("calc", Service())
        server.start()
        yield server


@pytest.fixture(autouse=True)
def raw_clients_closed():
    yield
    while Raw.opened:
        Raw.opened.pop().close()


class Raw:
    """A client of raw frames, to see each message the server sends."""

    opened = []     # closed after each test

    def __init__(self, address, features=None):
        self.sock = socket.create_connection(address, timeout=5)
        Raw.opened.append(self.sock)
        self.data = b""
        if features is not None:
            self.send(["hello", 0, {"features": features}])
            assert self.read()[:2] == ["response", 0]

    def send(self, message):
        self.sock.sendall(encode(message))

    def read(self):
        """The next message; None at the end of the stream."""
        while True:
            if len(self.data) >= 4:
                (size,) = struct.unpack(">I", self.data[:4])
                if len(self.data) >= 4 + size:
                    message, self.data = json.loads(self.data[4:4 + size]), self.data[4 + size:]
                    return message
            chunk = self.sock.recv(65536)
            if not chunk:
                assert not self.data, "the stream ended in the middle of a frame"
                return None
            self.data += chunk

    def read_all(self):
        messages = []
        while (message := self.read()) is not None:
            messages.append(message)
        return messages


def closing(server, timeout=5.0):
    """server.close(timeout) in a thread of its own; joined by the caller."""
    thread = threading.Thread(target=server.close, args=(timeout,))
    thread.start()
    return thread


# A client that said no hello, one whose hello left out "goaway", and one
# that listed it: each has three requests read when the drain begins.
@pytest.mark.parametrize("features", [None, ["deadline"], ["deadline", "goaway"]],
                         ids=["no hello", "no goaway", "goaway"])
def test_a_drain_answers_what_it_has_read_and_asks_only_those_that_understand_to_move(server, features):
    client = Raw(server.address, features)
    for msgid, seconds in [(1, 0.3), (2, 0.0), (3, 0.2)]:
        client.send(["request", msgid, "calc.sleep", [seconds], {}])
    time.sleep(0.05)
    started = time.monotonic()
    closer = closing(server)
    if features is None or "goaway" not in features:
        messages = client.read_all()
        assert sorted(messages) == [["response", i, s] for i, s in [(1, 0.3), (2, 0.0), (3, 0.2)]]
    else:
        first = client.read()
        assert first == GOAWAY or first == ["response", 2, 0.0]
        # A request that crosses the go-away is answered all the same.
        client.send(["request", 4, "calc.add", [2, 3], {}])
        messages = [first]
        while len(messages) < 5:
            messages.append(client.read())
        assert messages.count(GOAWAY) == 1
        assert sorted(m for m in messages if m != GOAWAY) == \
            [["response", 1, 0.3], ["response", 2, 0.0], ["response", 3, 0.2], ["response", 4, 5]]
        client.sock.shutdown(socket.SHUT_WR)
        assert client.read() is None
    closer.join(10)
    # Closed once its answers were out, not at the end of the time given.
    assert time.monotonic() - started < 2.0


def test_a_connection_is_closed_only_between_calls(server):
    # Half a request: it is waited for, answered, and then the stream ends.
    half = Raw(server.address)
    frame = encode(["request", 1, "calc.add", [1, 2], {}])
    half.sock.sendall(frame[:7])
    # One that has sent nothing yet is on its way to its first request.
    silent = Raw(server.address)
    time.sleep(0.05)
    closer = closing(server)
    time.sleep(0.2)
    half.sock.sendall(frame[7:])
    silent.send(["request", 9, "calc.add", [4, 5], {}])
    assert half.read_all() == [["response", 1, 3]]
    assert silent.read_all() == [["response", 9, 9]]
    closer.join(10)


def test_a_client_that_says_nothing_after_the_goaway_is_closed_a_second_later(server):
    client = Raw(server.address, ["goaway"])
    started = time.monotonic()
    closer = closing(server, 10.0)
    assert client.read_all() == [GOAWAY]
    assert 0.9 < time.monotonic() - started < 5.0
    closer.join(15)


def test_only_connections_that_can_move_are_aged():
    with Server("127.0.0.1", 0, workers=1, max_connection_age=0.3) as server:
        server.register("calc", Service())
        server.start()
        mover, plain = Raw(server.address, ["goaway"]), Raw(server.address)
        started = time.monotonic()
        assert mover.read() == GOAWAY
        assert 0.25 < time.monotonic() - started < 2.0
        mover.send(["request", 1, "calc.add", [1, 1], {}])
        assert mover.read() == ["response", 1, 2]
        mover.sock.shutdown(socket.SHUT_WR)
        assert mover.read() is None
        # The other is served on, and never told to move.
        plain.sock.settimeout(0.5)
        with pytest.raises(TimeoutError):
            plain.sock.recv(1)
        plain.send(["request", 2, "calc.add", [2, 2], {}])
        assert plain.read() == ["response", 2, 4]


def test_the_multiplexing_clients_move_with_their_connections_aging_and_lose_nothing():
    with Server("127.0.0.1", 0, workers=2, max_connection_age=0.1) as server:
        server.register("calc", Service())
        server.start()

        async def calls():
            async with aio.connect("calc", port=server.port, timeout=10) as calc:
                until = time.monotonic() + 1.0
                results = []
                while time.monotonic() < until:
                    results += await asyncio.gather(*(calc.add(i, 1) for i in range(50)))
                return results

        results = asyncio.run(calls())
        assert results == [i + 1 for i in range(50)] * (len(results) // 50)
        moved_aio = server._accepted
        assert moved_aio >= 4

        with channel.connect("calc", port=server.port, timeout=10) as calc:
            def work(index):
                until = time.monotonic() + 1.0
                count = 0
                while time.monotonic() < until:
                    assert calc.add(index, count) == index + count
                    count += 1
                return count

            assert min(in_threads(work, 4)) > 0
        assert server._accepted - moved_aio >= 4
    # Each moved connection was closed once its client had half-closed.
    assert server.connections == 0


@pytest.mark.parametrize("client", ["aio", "channel"])
def test_a_drain_ends_as_soon_as_the_multiplexing_clients_have_moved(server, client):
    """Calls in flight when the drain begins are answered; the client then
    half-closes, so the drain does not wait out its time."""
    took = []

    def close_soon():
        time.sleep(0.1)
        started = time.monotonic()
        server.close(10.0)
        took.append(time.monotonic() - started)

    closer = threading.Thread(target=close_soon)
    if client == "aio":
        async def calls():
            async with aio.connect("calc", port=server.port, timeout=10) as calc:
                await calc.add(0, 0)       # connected: the calls below leave when made
                waiting = [calc.sleep(0.3), calc.sleep(0.2)]
                closer.start()
                return await asyncio.gather(*waiting)

        results = asyncio.run(calls())
    else:
        with channel.connect("calc", port=server.port, timeout=10) as calc:
            calc.add(0, 0)
            closer.start()
            results = in_threads(lambda index: calc.sleep([0.3, 0.2][index]), 2)
    closer.join(15)
    assert results == [0.3, 0.2]
    assert took[0] < 1.0


class OneCallEach(Peer):
    """A server that answers one request on each connection (the echo of its
    first argument), then closes it."""

    def __init__(self):
        self.connections = 0

    async def handle(self, reader, writer):
        self.connections += 1
        try:
            request = await read_request(reader, writer)
            writer.write(answer(request[1], request[3][0]))
            await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        writer.close()


@pytest.mark.parametrize("client", ["aio", "channel"])
def test_a_connection_closed_between_calls_has_the_next_call_sent_on_a_new_one(client):
    # The close has not been read when the next call is made (nothing lets
    # the client's loop run in between): the call finds it all the same.
    with in_a_thread(OneCallEach()) as peer:
        if client == "aio":
            async def calls():
                async with aio.connect("calc", port=peer.port, timeout=10) as calc:
                    results = []
                    for i in range(3):
                        results.append(await calc.echo(i))
                        time.sleep(0.01)
                    return results

            results = asyncio.run(calls())
        else:
            with channel.connect("calc", port=peer.port, timeout=10) as calc:
                results = []
                for i in range(3):
                    results.append(calc.echo(i))
                    time.sleep(0.01)
    assert results == [0, 1, 2]
    assert peer.connections == 3


class MovesUsOn(Peer):
    """A server that offers "goaway", answers each request (the echo of its
    first argument) followed by a go-away, and never closes a connection."""

    def __init__(self):
        self.connections = 0
        self.open = asyncio.Event()     # set when the test is done with it

    async def __aexit__(self, *exc_info):
        self.open.set()
        await super().__aexit__(*exc_info)

    async def handle(self, reader, writer):
        self.connections += 1
        try:
            while True:
                message = await read_request(reader)
                if message[0] == "hello":
                    writer.write(answer(message[1], {"features": ["goaway"]}))
                    continue
                writer.write(answer(message[1], message[3][0]) + encode(GOAWAY))
        except (asyncio.IncompleteReadError, ConnectionError):
            await self.open.wait()      # our side stays open


def test_aio_lets_go_of_a_connection_the_server_asked_it_to_leave_and_never_closes(monkeypatch):
    monkeypatch.setattr(aio, "_MOVE_LINGER", 0.2)
    left = []
    half_close = aio._Link.half_close

    def noted(link):
        left.append(link)
        half_close(link)

    monkeypatch.setattr(aio._Link, "half_close", noted)
    with in_a_thread(MovesUsOn()) as peer:
        async def calls():
            async with aio.connect("calc", port=peer.port, timeout=10) as calc:
                for i in range(3):
                    assert await calc.echo(i) == i
                await asyncio.sleep(0.5)

        asyncio.run(calls())
    assert peer.connections == 3
    assert len({id(link) for link in left}) == 3 and all(link.lost and link.channel.fd == -1 for link in left)
