"""The service link over loopback: frames, Connection, ports, the server, and a client across a server restart."""

import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from conftest import in_threads

from vesk.client import Client
from vesk.protocol import FAULT, REQUEST, RESPONSE
from vesk.ring import MAX_FRAME, Connection, ProtocolError, encode, get_port
from vesk.server import Server


def frame(payload: bytes) -> bytes:
    return len(payload).to_bytes(4, "big") + payload


def tcp_pair():
    """Two ends of a loopback TCP connection: ours (time-out 5 s), the peer's."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        ours = socket.create_connection(listener.getsockname(), timeout=5.0)
        theirs, _ = listener.accept()
    theirs.settimeout(5.0)
    theirs.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return ours, theirs


@pytest.fixture
def pair():
    """A Connection on our end of a loopback TCP connection, the raw socket on the other."""
    ours, theirs = tcp_pair()
    yield Connection(ours), theirs
    ours.close()
    theirs.close()


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        assert chunk, "the connection closed"
        data += chunk
    return data


def read_frame(sock):
    return json.loads(read_exactly(sock, int.from_bytes(read_exactly(sock, 4), "big")))


def arrived(sock):
    """Waits until bytes sent to `sock` can be read."""
    select.select([sock], [], [], 5.0)


def write_in_pieces(sock, data, cuts):
    """Sends `data` cut at the offsets `cuts`, each piece on its own, in a thread."""
    def run():
        start = 0
        for end in [*cuts, len(data)]:
            sock.sendall(data[start:end])
            start = end
            time.sleep(0.01)

    writer = threading.Thread(target=run)
    writer.start()
    return writer


# ---------------------------------------------------------------- Connection

TWO = encode((RESPONSE, 7, "pong")) + encode((RESPONSE, 8, "again"))


@pytest.mark.parametrize("cuts", [
    [],                          # both frames in one piece
    [2],                         # the header split
    [4],                         # header, then body
    [9, 20],                     # the body split, the second frame's header split
    list(range(1, len(TWO))),    # byte by byte
], ids=["whole", "split header", "header then body", "split body", "byte by byte"])
def test_frames_arrive_whole_however_they_are_split(pair, cuts):
    connection, peer = pair
    connection.send((REQUEST, 7, "ping", (), {}))
    assert read_frame(peer) == [REQUEST, 7, "ping", [], {}]
    writer = write_in_pieces(peer, TWO, cuts)
    assert connection.recv() == (RESPONSE, 7, "pong")
    assert connection.recv() == (RESPONSE, 8, "again")
    writer.join()


@pytest.mark.parametrize("incoming, error, text", [
    (b"\xff\xff\xff\xff", ProtocolError, f"incoming frame of 4294967295 bytes exceeds the limit of {MAX_FRAME} bytes"),
    (frame(b"\x80garbage"), ProtocolError, "undecodable frame"),
    (b"", ConnectionResetError, "the peer closed the connection"),
    (frame(b"[1,2]")[:5], ConnectionResetError, "the peer closed the connection in the middle of a frame"),
])
def test_a_broken_stream_closes_the_connection_for_good(pair, incoming, error, text):
    connection, peer = pair
    peer.sendall(incoming)   # an oversized header is refused alone: the body is never waited for
    if error is ConnectionResetError:
        peer.close()
    with pytest.raises(error, match=text):
        connection.recv()
    assert connection.closed and not connection
    connection.flush()
    for attempt in (connection.recv, lambda: connection.send("x")):
        with pytest.raises(ConnectionAbortedError, match="connection is closed"):
            attempt()
    assert connection._socket.fileno() == -1


def test_the_frame_limit_and_the_decode_budget_are_the_connections_own():
    ours, theirs = tcp_pair()
    with theirs:
        connection = Connection(ours, max_frame=10)
        with pytest.raises(ValueError, match="exceeds the frame limit of 10 bytes"):
            connection.send("x" * 20)
        assert not connection.closed  # nothing went out
        theirs.sendall(frame(b'"' + b"x" * 9 + b'"'))
        with pytest.raises(ProtocolError, match="incoming frame of 11 bytes exceeds the limit of 10 bytes"):
            connection.recv()
    ours, theirs = tcp_pair()
    with theirs:
        connection = Connection(ours, max_decoded=1024 * 1024)
        theirs.sendall(frame(b"[" + b"[]," * 20_000 + b"[]]"))   # 60 KB, over 1 MB of lists
        with pytest.raises(ProtocolError, match="decodes to more than .* past the limit of 1048576"):
            connection.recv()
        assert connection.closed


@pytest.mark.parametrize("operation", ["send", "recv"])
def test_any_socket_failure_is_a_connection_error(pair, operation):
    connection, _ = pair
    connection._socket.close()  # behind the connection's back
    with pytest.raises(ConnectionAbortedError, match="Bad file descriptor"):
        connection.send("x") if operation == "send" else connection.recv()
    assert connection.closed


def test_the_whole_receive_is_bounded_by_the_time_out(pair):
    connection, peer = pair
    connection._socket.settimeout(0.3)
    stop = threading.Event()

    def trickle():  # each byte well inside the time-out, the frame never complete
        peer.sendall((1000).to_bytes(4, "big"))
        while not stop.wait(0.05):
            peer.sendall(b" ")

    writer = threading.Thread(target=trickle)
    writer.start()
    try:
        with pytest.raises(TimeoutError, match="timed out"):
            connection.recv()
    finally:
        stop.set()
        writer.join()
    assert not connection.closed  # what arrived stays: a flush drops it


def test_a_zero_time_out_reads_what_has_arrived_and_never_waits(pair):
    connection, peer = pair
    connection.send((REQUEST, 1, "ping", [], {}))
    peer.sendall(encode(tuple(read_frame(peer))))
    arrived(connection._socket)
    connection._socket.settimeout(0.0)
    assert connection.recv() == (REQUEST, 1, "ping", [], {})
    with pytest.raises(TimeoutError, match="timed out"):
        connection.recv()
    assert not connection.closed


def test_a_send_that_cannot_finish_in_time_closes_the_connection(pair):
    connection, _ = pair  # the peer reads nothing
    connection._socket.settimeout(0.3)
    with pytest.raises(TimeoutError, match="timed out"):
        connection.send("x" * 15_000_000)
    assert connection.closed


def test_an_interrupt_while_waiting_comes_out_of_recv_and_keeps_the_connection(pair):
    connection, peer = pair
    answer = frame(b'"answer"')
    peer.sendall(answer[:6])
    timer = threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        connection.recv()
    timer.join()
    peer.sendall(answer[6:])
    assert connection.recv() == "answer"


LATE = frame(b'"late answer"')


@pytest.mark.parametrize("probe", [False, True], ids=["flush", "closed, then flush"])
@pytest.mark.parametrize("waiting, rest", [
    (b"", b""),
    (frame(b"[1]") + frame(b"[2]"), b""),
    (frame(b"[1]") + LATE[:2], LATE[2:]),
    (frame(b"[1]") + LATE[:9], LATE[9:]),
])
def test_flush_drops_every_frame_that_has_begun_to_arrive(pair, waiting, rest, probe):
    connection, peer = pair
    if waiting:
        peer.sendall(waiting)
        arrived(connection._socket)
    if probe:
        assert not connection.closed
    connection.flush()
    peer.sendall(rest + frame(b'"fresh"'))
    assert connection.recv() == "fresh"
    assert not connection.closed


@pytest.mark.parametrize("peer_does, closed", [
    (None, False),
    (lambda peer: peer.sendall(frame(b'"unasked"')), False),
    (lambda peer: peer.shutdown(socket.SHUT_WR), True),
    (lambda peer: peer.close(), True),
], ids=["nothing", "sends", "shuts down", "closes"])
def test_closed_notices_a_peer_that_went_away_while_idle(pair, peer_does, closed):
    connection, peer = pair
    if peer_does:
        peer_does(peer)
        arrived(connection._socket)
    assert connection.closed is closed and bool(connection) is not closed
    if closed:
        assert connection._socket.fileno() == -1
    else:
        connection.flush()
        assert not connection.closed


def test_closed_read_again_and_again_holds_at_most_one_frame_of_a_streaming_peer():
    ours, theirs = tcp_pair()
    connection = Connection(ours, max_frame=64 * 1024)
    stop = threading.Event()
    chunk = frame(b"x" * 60_000) * 16

    def stream():
        theirs.settimeout(0.05)
        while not stop.is_set():
            try:
                theirs.send(chunk)
            except (TimeoutError, BlockingIOError):
                pass
            except OSError:
                return

    streamer = threading.Thread(target=stream)
    streamer.start()
    try:
        for _ in range(4000):                     # a health check, read in a loop
            assert not connection.closed
        assert len(connection._buffer) <= 4 + 64 * 1024
    finally:
        stop.set()
        streamer.join()
        ours.close()
        theirs.close()


def test_flush_notices_a_peer_that_has_gone(pair):
    connection, peer = pair
    peer.close()
    arrived(connection._socket)
    connection.flush()
    assert connection.closed


def test_a_receive_waits_without_holding_up_other_threads(pair):
    connection, peer = pair
    outcomes = []

    def receive():
        try:
            outcomes.append(connection.recv())
        except Exception as error:
            outcomes.append(error)

    waiting = threading.Thread(target=receive)
    waiting.start()
    time.sleep(0.1)
    connection.send((REQUEST, 1, "ping", [], {}))  # while the other thread waits
    assert not connection.closed
    peer.sendall(encode(tuple(read_frame(peer))))
    waiting.join(5.0)
    assert outcomes == [(REQUEST, 1, "ping", [], {})]

    waiting = threading.Thread(target=receive)
    waiting.start()
    time.sleep(0.1)
    connection.close()  # wakes the waiting thread at once, well before its time-out
    waiting.join(2.0)
    assert not waiting.is_alive()
    assert isinstance(outcomes[1], ConnectionAbortedError) and "connection is closed" in str(outcomes[1])


class LingeringTimeout(socket.socket):
    """A socket whose gettimeout() lingers: a receive reads it just before it waits."""

    def gettimeout(self):
        self.reading.set()
        time.sleep(0.05)
        return super().gettimeout()


def test_close_from_another_thread_races_no_waiter_onto_a_reused_descriptor():
    # Each close lets the descriptor's number go while the receive is about
    # to wait; a silent socket made at once takes the lowest free number, and
    # a receive that polled it would wait there for its whole time-out.
    for _ in range(20):
        ours, theirs = tcp_pair()
        sock = LingeringTimeout(fileno=ours.detach())
        sock.reading = threading.Event()
        connection = Connection(sock)
        outcome = []
        waiting = threading.Thread(target=lambda: outcome.append(pytest.raises(ConnectionError, connection.recv)))
        waiting.start()
        assert sock.reading.wait(5.0)
        connection.close()
        taker, silent = socket.socketpair()
        waiting.join(2.0)
        assert not waiting.is_alive() and "connection is closed" in str(outcome[0].value)
        for s in (theirs, taker, silent):
            s.close()


def test_frames_sent_from_many_threads_arrive_whole(pair):
    connection, peer = pair
    big = "x" * 300_000  # more than the socket takes at once: sends wait part-way
    received = []
    reader = threading.Thread(target=lambda: received.extend(read_frame(peer) for _ in range(8 * 4)))
    reader.start()
    in_threads(lambda i: [connection.send((i, big)) for _ in range(4)])
    reader.join(10.0)
    assert sorted(index for index, text in received if text == big) == sorted(list(range(8)) * 4)


# ---------------------------------------------------------------- ports

def port_in_subprocess(name, **env):
    code = f"from vesk.ring import get_port; print(get_port({name!r}))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env={**os.environ, **env})
    return result.stdout.strip() or result.stderr.strip().splitlines()[-1]


def test_ports_are_fixed_per_name_and_in_range():
    ports = {name: get_port(name) for name in ["demo", "calc", "billing-v2", "", "\u00fc"]}
    assert all(type(p) is int and 20000 <= p < 30000 for p in ports.values())
    assert len(set(ports.values())) == len(ports)
    assert port_in_subprocess("demo") == str(ports["demo"])


@pytest.mark.parametrize("name, variable, value, expected", [
    ("billing-v2", "VESK_PORT_BILLING_V2", "4100", "4100"),
    ("demo", "VESK_PORT_DEMO", " 65535 ", "65535"),
    ("demo", "VESK_PORT_DEMO", "0", "ValueError: VESK_PORT_DEMO='0' is not a port number (1-65535)"),
    ("demo", "VESK_PORT_DEMO", "http", "ValueError: VESK_PORT_DEMO='http' is not a port number (1-65535)"),
])
def test_the_environment_overrides_the_built_in_port(name, variable, value, expected):
    assert port_in_subprocess(name, **{variable: value}) == expected


def test_get_port_wants_a_text():
    with pytest.raises(TypeError):
        get_port(7)


# ---------------------------------------------------------------- server

class Calc:
    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b

    def thing(self):
        return object()

    @staticmethod
    def count(*args, **kwds):
        return [len(args), sorted(kwds)]

    @classmethod
    def name(cls, suffix=""):
        return cls.__name__ + suffix

    def _secret(self):
        return "hidden"


@pytest.fixture
def served():
    server = Server("127.0.0.1", 0).start()
    server.register("calc", Calc())
    server.register("ping", lambda: "pong")
    sock = socket.create_connection(server.address, timeout=5.0)
    connection = Connection(sock)
    yield server, connection
    connection.close()
    server.close()


@pytest.mark.parametrize("request_, answer", [
    ((REQUEST, 1, "calc.add", [1, 2], {}), (RESPONSE, 1, 3)),
    ((REQUEST, 2, "calc.add", [], {"a": "x", "b": "y"}), (RESPONSE, 2, "xy")),
    ((REQUEST, 3, "ping", [], {}), (RESPONSE, 3, "pong")),
    ((REQUEST, 4, "calc.div", [1, 0], {}), (FAULT, 4, "ZeroDivisionError: division by zero")),
    ((REQUEST, 5, "calc.add", [1], {}), (FAULT, 5, "TypeError: Calc.add() missing 1 required positional argument: 'b'")),
    ((REQUEST, 6, "calc._secret", [], {}), (FAULT, 6, "LookupError: no method 'calc._secret' on this server")),
    ((REQUEST, 7, "calc.add.real", [], {}), (FAULT, 7, "LookupError: no method 'calc.add.real' on this server")),
    ((REQUEST, 8, "nothing", [], {}), (FAULT, 8, "LookupError: no method 'nothing' on this server")),
    ((REQUEST, 9, "calc.thing", [], {}),
     (FAULT, 9, "TypeError: result cannot be sent: Object of type object is not JSON serializable")),
    ((REQUEST, 12, "calc.count", list(range(40)), {"z": 1, "a": 2}), (RESPONSE, 12, [40, ["a", "z"]])),
    ((REQUEST, 13, "calc.count", [[1], {}], {}), (RESPONSE, 13, [2, []])),
    ((REQUEST, 14, "calc.name", [], {"suffix": "!"}), (RESPONSE, 14, "Calc!")),
    ((REQUEST, 15, "calc.add", [1, 2], {"a": 3}), (FAULT, 15, "TypeError: Calc.add() got multiple values for argument 'a'")),
    ((RESPONSE, 10, "calc.add", [], {}), (FAULT, 10, "ValueError: malformed request")),
    ((REQUEST, 11, "calc.add", "12", {}), (FAULT, 11, "ValueError: malformed request")),
    ({"not": "a request"}, (FAULT, None, "ValueError: malformed request")),
])
def test_the_server_answers_every_request_with_its_id(served, request_, answer):
    _, connection = served
    connection.send(request_)
    assert connection.recv() == answer


def test_closing_the_server_ends_its_connections(served):
    server, connection = served
    connection.send((REQUEST, 1, "ping", [], {}))
    assert connection.recv() == (RESPONSE, 1, "pong")
    server.close()
    with pytest.raises(ConnectionResetError):
        connection.recv()
    with pytest.raises(OSError):
        socket.create_connection(server.address, timeout=1.0)


def test_the_server_closes_a_connection_that_sends_garbage(served):
    _, connection = served
    connection._socket.sendall(b"\xff\xff\xff\xff")
    assert connection.recv()[:2] == (FAULT, None)   # why, before the close
    with pytest.raises(ConnectionResetError):
        connection.recv()


# ---------------------------------------------------------------- a client across a server restart

class Log:
    def __init__(self):
        self.entries = []

    def critical(self, message):
        self.entries.append(("critical", str(message)))
        return str(message)

    error = critical


def test_a_server_restart_between_calls_reconnects_quietly():
    server = Server("127.0.0.1", 0).start()
    server.register("calc", Calc())
    port = server.port
    client = Client("127.0.0.1", port, 5.0)
    client.log = Log()
    calc = client("calc")
    try:
        assert calc.add(1, 2) == 3
        first = client._connection
        server.close()  # the peer closes while our connection sits idle
        arrived(first._socket)
        server = Server("127.0.0.1", port).start()
        server.register("calc", Calc())
        assert calc.add(2, 3) == 5
        assert client.log.entries == []  # no "@SEND" failure, no resend
        assert first.closed and client._connection is not first and client._msgid == 2
    finally:
        client._connection.close()
        server.close()
