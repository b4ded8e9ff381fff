"""The service link: frames, serialisation, Connection, ports, and the server."""

import json
import os
import socket
import subprocess
import sys
import threading

import pytest

from vesk.protocol import FAULT, REQUEST, RESPONSE
from vesk.ring import MAX_FRAME, Connection, ProtocolError, decode, encode, get_port
from vesk.server import Server


def frame(payload: bytes) -> bytes:
    return len(payload).to_bytes(4, "big") + payload


@pytest.fixture
def pair():
    """A Connection on one end of a socket pair, the raw socket on the other."""
    ours, theirs = socket.socketpair()
    ours.settimeout(5.0)
    theirs.settimeout(5.0)
    yield Connection(ours), theirs
    ours.close()
    theirs.close()


# ---------------------------------------------------------------- serialisation

@pytest.mark.parametrize("message, arrives", [
    ((REQUEST, 1, "calc.add", (1, 2.5), {"x": None}), (REQUEST, 1, "calc.add", [1, 2.5], {"x": None})),
    ([True, -2**70, "text \u00fc \U0001F513", [[]], {}], (True, -2**70, "text \u00fc \U0001F513", [[]], {})),
    ({"nested": {"list": [1, "a"]}}, {"nested": {"list": [1, "a"]}}),
    ("plain", "plain"),
    (None, None),
])
def test_messages_travel_as_json_with_lists_arriving_as_tuples(message, arrives):
    data = encode(message)
    assert int.from_bytes(data[:4], "big") == len(data) - 4
    assert data[4:].isascii()
    assert decode(data[4:]) == arrives


@pytest.mark.parametrize("payload", [
    b"\xff\xfe garbage",
    b"{not json",
    b"[" * 100_000 + b"]" * 100_000,
    b"1" * 5000,
])
def test_undecodable_payloads_are_protocol_errors(payload):
    with pytest.raises(ProtocolError, match="undecodable frame"):
        decode(payload)


def test_outgoing_limits_and_types_fail_before_anything_is_sent():
    with pytest.raises(ValueError, match="exceeds the frame limit of 10 bytes"):
        encode("x" * 20, max_frame=10)
    with pytest.raises(TypeError):
        encode((REQUEST, 1, "f", (object(),), {}))


# ---------------------------------------------------------------- Connection

def test_send_and_receive_whole_frames_however_split(pair):
    connection, peer = pair
    connection.send((REQUEST, 7, "ping", (), {}))
    size = int.from_bytes(peer.recv(4), "big")
    assert json.loads(peer.recv(size)) == [REQUEST, 7, "ping", [], {}]

    data = encode((RESPONSE, 7, "pong")) + encode((RESPONSE, 8, "again"))

    def dribble():
        for i in range(len(data)):
            peer.sendall(data[i:i + 1])

    writer = threading.Thread(target=dribble)
    writer.start()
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
    peer.sendall(incoming)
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
        with pytest.raises(TimeoutError):
            connection.recv()
    finally:
        stop.set()
        writer.join()
    assert not connection.closed


LATE = frame(b'"late answer"')


@pytest.mark.parametrize("waiting, rest", [
    (b"", b""),
    (frame(b"[1]") + frame(b"[2]"), b""),
    (frame(b"[1]") + LATE[:2], LATE[2:]),
    (frame(b"[1]") + LATE[:9], LATE[9:]),
])
def test_flush_drops_every_frame_that_has_begun_to_arrive(pair, waiting, rest):
    connection, peer = pair
    peer.sendall(waiting)  # a socket pair delivers at once
    connection.flush()
    peer.sendall(rest + frame(b'"fresh"'))
    assert connection.recv() == "fresh"
    assert not connection.closed


def test_flush_notices_a_peer_that_has_gone(pair):
    connection, peer = pair
    peer.close()
    connection.flush()
    assert connection.closed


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
