"""The server: hostile clients, limits, what a remote name reaches, threads, closing."""

import contextlib
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vesk.server
from conftest import in_threads, wait_until
from vesk.client import connect
from vesk.protocol import FAULT, REQUEST, RESPONSE
from vesk.ring import Connection, encode
from vesk.server import Server

KIB = 1024
MIB = 1024 * KIB
LARGE = "x" * (4 * MIB - 64)
ALLOWANCE = 64 * KIB        # what any one connection may hold whatever the total


class Calc:
    repeats = 0

    def add(self, a, b):
        return a + b

    def echo(self, *args):
        return list(args)

    def repeat(self, text, count):
        self.repeats += 1
        return text * count

    def sleep(self, seconds):
        time.sleep(seconds)
        return seconds

    def where(self):
        return threading.current_thread().name

    def large_later(self, seconds):
        time.sleep(seconds)
        return LARGE           # one string, built into as many answers as there are calls


def header(size: int) -> bytes:
    return size.to_bytes(4, "big")


def raw(address, data: bytes = b"") -> socket.socket:
    sock = socket.create_connection(address, timeout=5.0)
    if data:
        sock.sendall(data)
    return sock


def first_message(sock: socket.socket):
    return Connection(sock).recv()


def ended(sock: socket.socket) -> bool:
    """True when the server has closed its side (after anything still unread)."""
    try:
        while True:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True


def genuine_call(server) -> object:
    calc = connect("calc", port=server.port, timeout=3)
    try:
        return calc.add(1, 2)
    finally:
        calc._client._connection.close()


# ---------------------------------------------------------------- hostile clients

LIMITS = dict(workers=2, max_connections=16, frame_timeout=0.5, send_timeout=0.5,
              max_buffered=256 * KIB, max_unsent=2 * MIB, max_decoded=4 * MIB, max_frame=1 * MIB)


@pytest.fixture
def guarded():
    with Server("127.0.0.1", 0, **LIMITS) as server:
        server.register("calc", Calc())
        server.start()
        yield server


def idle_sockets(address, peak):
    return [raw(address) for _ in range(40)]


def one_header_byte(address, peak):
    return [raw(address, b"\0") for _ in range(40)]


def trickler(address, peak):
    sock = raw(address, header(100))
    own = sock.dup()                            # the test closes `sock` while this may still send

    def trickle():                              # for 10 s, unless the server closes first
        try:
            for _ in range(100):
                own.send(b"x")
                time.sleep(0.1)
        except OSError:
            pass
        finally:
            own.close()

    threading.Thread(target=trickle, daemon=True).start()
    return [sock]


def pipelining_never_reader(address, peak):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * KIB)   # little room for answers in the kernel
    sock.connect(address)
    sock.setblocking(False)
    # 40 MB of answers to 100 KB of requests.
    stream = memoryview(b"".join(encode((REQUEST, i, "calc.repeat", ["x", 20000], {})) for i in range(2000)))
    sent, deadline = 0, time.monotonic() + 0.4
    while sent < len(stream) and time.monotonic() < deadline:
        try:
            sent += sock.send(stream[sent:])
        except BlockingIOError:
            peak()
            time.sleep(0.01)
    sock.settimeout(5.0)
    return [sock]


def partial_frames(address, peak):
    socks = []
    for _ in range(12):
        sock = raw(address)
        try:
            sock.sendall(header(LIMITS["max_frame"]) + b"x" * (900 * KIB))
        except OSError:
            pass
        peak()
        socks.append(sock)
    return socks


def garbage(address, peak):
    return [raw(address, b"GET / HTTP/1.1\r\nHost: vesk\r\n\r\n")]


def undecodable_frame(address, peak):
    payload = b"\xffnot json"
    return [raw(address, header(len(payload)) + payload + encode((REQUEST, 2, "calc.add", [2, 3], {})))]


def oversized_header(address, peak):
    return [raw(address, header(LIMITS["max_frame"] + 1))]


def tiny_containers(address, peak):
    # 180 KB on the wire, over 4 MB once decoded: refused as it is decoded.
    frame = encode((REQUEST, 9, "calc.echo", [[[]] * 60_000], {}))
    return [raw(address, frame + frame)]


def slow_readers_of_large_answers(address, peak):
    # 12 x 7 MB of answers asked for, more than the kernel's buffers take.
    socks = []
    for i in range(12):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * KIB)
        sock.connect(address)
        sock.sendall(b"".join(encode((REQUEST, i, "calc.repeat", ["y", 900 * KIB], {})) for _ in range(8)))
        socks.append(sock)
    deadline = time.monotonic() + 0.3
    while time.monotonic() < deadline:
        peak()
        time.sleep(0.01)
    return socks


def closed_oldest_first(server, socks):
    assert ended(socks[0])                      # the longest idle made room
    assert wait_until(lambda: server.connections <= LIMITS["max_connections"])


def busy_then_timed_out(server, socks):
    # The oldest make room, with a fault; on a slow machine the first of them
    # may run out of frame time first.
    assert (FAULT, None, "server busy") in map(first_message, socks[:4])
    # The newest are held until their frame time runs out; which of them is
    # the server's view of idleness, which a loaded machine may reorder.
    assert (FAULT, None, "TimeoutError: request not complete after 0.5 s") in map(first_message, socks[-8:])


def timed_out(server, socks):
    # Within the socket's 5 s, while the bytes still trickle: they do not stretch the deadline.
    assert first_message(socks[0]) == (FAULT, None, "TimeoutError: request not complete after 0.5 s")
    assert ended(socks[0])


def dropped_when_not_reading(server, socks):
    assert wait_until(lambda: server.connections == 0)
    # Requests wait unread while answers do: only what the kernel's buffers took was answered.
    assert server.lookup("calc.repeat").__self__.repeats < 1000


def mostly_busy(server, socks):
    texts = [first_message(sock)[2] for sock in socks]
    assert texts.count("server busy") >= 6
    assert set(texts) <= {"server busy", "TimeoutError: request not complete after 0.5 s"}
    assert wait_until(lambda: server.buffered == 0)


def protocol_fault_then_closed(server, socks):
    fault = first_message(socks[0])
    assert fault[:2] == (FAULT, None) and fault[2].startswith("ProtocolError: incoming frame of ")
    assert fault[2].endswith(f" bytes exceeds the limit of {LIMITS['max_frame']} bytes")
    assert ended(socks[0])


def refused_before_decoding(server, socks):
    connection = Connection(socks[0])
    for _ in range(2):
        kind, msgid, text = connection.recv()
        assert (kind, msgid) == (FAULT, 9)          # its id, read without decoding the rest
        assert text.startswith("ValueError: request would decode to about ")
        assert text.endswith(f" bytes, past the limit of {LIMITS['max_decoded']}")
    assert server._hub.decoded == 0


def busy_past_the_unsent_budget(server, socks):
    # What waits for them stays within the budget (checked by the test): past
    # it, answers became "server busy".
    texts = []
    for sock in socks:
        sock.settimeout(5.0)
        connection = Connection(sock)
        try:
            for _ in range(8):
                texts.append(connection.recv()[2][:11])
        except ConnectionError:
            pass
    assert "server busy" in texts and "y" * 11 in texts
    assert wait_until(lambda: server.unsent == 0)


def fault_and_still_served(server, socks):
    connection = Connection(socks[0])
    fault = connection.recv()
    assert fault[:2] == (FAULT, None) and fault[2].startswith("ProtocolError: ")
    assert connection.recv() == (RESPONSE, 2, 5)


@pytest.mark.parametrize("attack, outcome", [
    (idle_sockets, closed_oldest_first),
    (one_header_byte, busy_then_timed_out),
    (trickler, timed_out),
    (pipelining_never_reader, dropped_when_not_reading),
    (partial_frames, mostly_busy),
    (garbage, protocol_fault_then_closed),
    (undecodable_frame, fault_and_still_served),
    (oversized_header, protocol_fault_then_closed),
    (tiny_containers, refused_before_decoding),
    (slow_readers_of_large_answers, busy_past_the_unsent_budget),
], ids=lambda f: f.__name__)
def test_a_hostile_client_leaves_the_server_answering(guarded, attack, outcome):
    most = [0, 0]

    def peak():
        most[:] = max(most[0], guarded.buffered), max(most[1], guarded.unsent)

    socks = attack(guarded.address, peak)
    try:
        peak()
        assert genuine_call(guarded) == 3
        peak()
        # Every connection may hold one read and one answer; past that the totals are bounded.
        assert most[0] <= LIMITS["max_buffered"] + ALLOWANCE * len(socks)
        assert most[1] <= LIMITS["max_unsent"] + ALLOWANCE * len(socks)
        outcome(guarded, socks)
    finally:
        for sock in socks:
            sock.close()


# ---------------------------------------------------------------- shapes that decode or encode large

def payload(text: str) -> bytes:
    return header(len(text.encode())) + text.encode()


def wide_strings_and_depth(i):
    # Four bytes a character once decoded, and nested past where a reader might hand over.
    return encode((REQUEST, i, "calc.echo", ["\U0001F600" + "a" * 240_000, json_deep()], {})), RESPONSE


def json_deep():
    value = []
    for _ in range(300):
        value = [value]
    return value


def wide_sum(i):
    text = "\U0001F600" + "a" * 120_000
    return encode((REQUEST, i, "calc.add", [text, text], {})), RESPONSE


def long_raw_id(i):
    # 900 KB of DEL bytes as the message id: six times that once escaped.
    return payload('["request","' + "\x7f" * 900_000 + f'{i}","calc.nothing",[],{{}}]'), FAULT


def answer_that_escapes_large(i):
    # A small answer in memory, 18 MB once written.
    return encode((REQUEST, i, "calc.repeat", [["\x7f" * 1000], 3000], {})), FAULT


@pytest.mark.parametrize("msgid, echoed", [
    (7, 7), (-2**63, -2**63), ("abc", "abc"), ("\x7f" * 256, "\x7f" * 256), (None, None), (1.5, 1.5),
    (2**64, None), ("\x7f" * 257, None), ([1, 2], None), ({"id": 1}, None),
])
def test_a_fault_gives_back_only_a_message_id_that_stays_small(guarded, msgid, echoed):
    connection = Connection(raw(guarded.address))
    connection.send((REQUEST, msgid, "calc.nothing", [], {}))
    assert connection.recv() == (FAULT, echoed, "LookupError: no method 'calc.nothing' on this server")
    connection.close()


def rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@contextlib.contextmanager
def peak_growth():
    """Samples this process's RSS while the block runs; yields a list that
    then holds the peak's growth over the start."""
    before, most, growth = rss(), [0], []
    done = threading.Event()

    def sample():
        while not done.is_set():
            most[0] = max(most[0], rss())
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        yield growth
    finally:
        done.set()
        sampler.join()
        growth.append(most[0] - before)


@pytest.mark.parametrize("shape", [wide_strings_and_depth, wide_sum, long_raw_id, answer_that_escapes_large],
                         ids=lambda f: f.__name__)
def test_a_hostile_shape_leaves_the_server_within_its_budgets(guarded, shape):
    frames = [shape(i) for i in range(8)]
    with peak_growth() as growth:
        socks = [raw(guarded.address, frame) for frame, _ in frames]
        try:
            kinds = [first_message(sock)[0] for sock in socks]
            assert genuine_call(guarded) == 3
        finally:
            for sock in socks:
                sock.close()
    assert frames[0][1] in kinds and set(kinds) <= {frames[0][1], FAULT}    # answered, some perhaps "server busy"
    budgets = LIMITS["max_buffered"] + LIMITS["max_decoded"] + LIMITS["max_unsent"]
    if not os.environ.get("VESK_SANITIZE"):     # a sanitizer's own memory is in the RSS too
        assert growth[0] <= budgets + 24 * MIB


def test_answers_built_together_are_bounded_by_the_unsent_budget():
    """32 waiting calls whose answers, nearly a frame each, are built as
    they end together: each is answered or told busy, by its id, within the
    budgets, while genuine calls go on."""
    limits = dict(LIMITS, max_frame=4 * MIB, max_unsent=8 * MIB)
    with Server("127.0.0.1", 0, **limits) as server:
        server.register("calc", Calc())
        server.start()
        socks = [raw(server.address, b"".join(encode((REQUEST, i * 8 + n, "calc.large_later", [0.5], {}))
                                              for n in range(8))) for i in range(4)]
        with peak_growth() as growth:
            try:
                # Each answer is let go as it is read: what is measured is the
                # server's memory, not the answers this client would keep.
                answers = []
                for connection in map(Connection, socks):
                    for _ in range(8):
                        kind, msgid, value = connection.recv()
                        answers.append((kind, msgid, "LARGE" if value == LARGE else value))
                        del value
                assert genuine_call(server) == 3
            finally:
                for sock in socks:
                    sock.close()
    assert sorted(msgid for _, msgid, _ in answers) == list(range(32))
    assert {(kind, value) for kind, _, value in answers} <= {(RESPONSE, "LARGE"), (FAULT, "server busy")}
    assert (RESPONSE, "LARGE") in {(kind, value) for kind, _, value in answers}    # the budget is not all refusal
    budgets = limits["max_buffered"] + limits["max_decoded"] + limits["max_unsent"]
    if not os.environ.get("VESK_SANITIZE"):
        assert growth[0] <= budgets + 24 * MIB   # 128 MiB of answers, were they built whole


def test_the_memory_kept_for_the_next_large_frame_is_counted_and_let_go():
    with Server("127.0.0.1", 0, workers=1) as server:
        server.register("calc", Calc())
        server.start()
        connection = Connection(raw(server.address))
        text = "x" * MIB
        for msgid in range(3):
            connection.send((REQUEST, msgid, "calc.echo", [text], {}))
            assert connection.recv() == (RESPONSE, msgid, [text])
        budgets = server.stats()["budgets"]
        assert budgets["max_buffered"][0] > MIB and budgets["max_unsent"][0] > MIB    # kept, and counted
        assert wait_until(lambda: server.stats()["budgets"]["max_buffered"][0] == 0 ==
                          server.stats()["budgets"]["max_unsent"][0])
        connection.close()


def test_the_memory_kept_for_the_next_large_request_stays_counted_while_lent():
    """A 12 MiB request leaves its memory kept for the next; a connection
    that then stalls in a frame of that size holds it, counted in
    max_buffered for as long as it does, and gives it back when it goes."""
    with Server("127.0.0.1", 0, workers=1, frame_timeout=10.0) as server:
        server.register("calc", Calc())
        server.start()
        sender = raw(server.address)
        sender.sendall(encode((REQUEST, 1, "calc.add", ["x" * (12 * MIB)], {})))
        assert Connection(sender).recv()[0] == FAULT     # add() of one argument: taken, and answered
        stalled = raw(server.address, header(12 * MIB) + b'["request",1,"calc.echo",["')
        time.sleep(0.2)
        stalled.sendall(b"x")                            # a second read, the header there
        time.sleep(1.2)                                  # past the time a kept buffer is kept unused
        assert server.stats()["budgets"]["max_buffered"][0] >= 12 * MIB
        stalled.close()
        sender.close()
        assert wait_until(lambda: server.stats()["budgets"]["max_buffered"][0] == 0)


def test_the_memory_kept_for_the_next_large_answer_stays_counted_while_a_call_waits_with_it():
    with Server("127.0.0.1", 0, workers=1) as server:
        server.register("calc", Calc())
        server.start()
        connection = Connection(raw(server.address))
        connection.send((REQUEST, 1, "calc.echo", ["x" * (4 * MIB)], {}))
        assert connection.recv()[0] == RESPONSE          # its answer's memory is kept for the next
        connection.send((REQUEST, 2, "calc.sleep", [1.5], {}))
        time.sleep(1.2)                                  # the call has it, past the time it is kept unused
        assert server.stats()["budgets"]["max_unsent"][0] >= 4 * MIB
        assert connection.recv() == (RESPONSE, 2, 1.5)
        assert wait_until(lambda: server.stats()["budgets"]["max_unsent"][0] == 0)
        connection.close()


def test_when_no_connection_can_make_room_a_new_client_is_told_busy():
    with Server("127.0.0.1", 0, workers=1, max_connections=1) as server:
        server.register("calc", Calc())
        server.start()
        calling = Connection(raw(server.address))
        calling.send((REQUEST, 1, "calc.sleep", [0.5], {}))
        time.sleep(0.1)                          # the call is running
        with raw(server.address) as refused:
            assert first_message(refused) == (FAULT, None, "server busy")
            assert ended(refused)
        assert calling.recv() == (RESPONSE, 1, 0.5)
        calling.close()
        assert wait_until(lambda: server.connections == 0)   # its close seen: the room is there
        assert genuine_call(server) == 3


def test_a_paused_connection_holding_a_whole_large_request_is_evicted_with_a_fault():
    def echo_frame(msgid, total):
        frame = encode((REQUEST, msgid, "calc.echo", ["a" * (total - 36 - len(str(msgid)))], {}))
        assert len(frame) == total
        return frame

    with Server("127.0.0.1", 0, workers=1, max_connections=1) as server:
        server.register("calc", Calc())
        server.start()
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * KIB)   # its answers wait in the server
        sock.connect(server.address)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        first = echo_frame(1, 53 * KIB + 1)
        # The server reads the first request in growing steps; the last step
        # brings a request with a large answer, then a whole large request and
        # more.  Read again while paused, the buffer must not shrink below what
        # it holds (`make asan` sees the write past its end).
        rest = (first[53 * KIB:] + encode((REQUEST, 2, "calc.repeat", ["x", 4 * MIB], {}))
                + echo_frame(3, ALLOWANCE + 1) + encode((REQUEST, 4, "calc.add", [1, 2], {})))
        for chunk in (first[:16 * KIB], first[16 * KIB:32 * KIB], first[32 * KIB:53 * KIB], rest,
                      encode((REQUEST, 5, "calc.add", [2, 3], {}))):
            sock.sendall(chunk)
            time.sleep(0.1)
        assert genuine_call(server) == 3         # makes room: the paused connection is read once more
        connection = Connection(sock)
        answers = []
        with pytest.raises(ConnectionError):
            while True:
                answers.append(connection.recv()[:2])
        # Evicted as the longest without traffic: its answers (in the order
        # their calls ended), then a fault, not a bare reset.
        # (On a slow machine it may have been answered whole before it was
        # evicted, and was then closed idle, without one.)
        faults = [answer for answer in answers if answer[0] == FAULT]
        ids = [msgid for kind, msgid in answers if kind == RESPONSE]
        assert faults in ([(FAULT, None)], []) and answers[-1][0] == (FAULT if faults else RESPONSE)
        assert len(set(ids)) == len(ids) and {1, 2} <= set(ids) <= {1, 2, 3, 4, 5}
        sock.close()


SERVER_SCRIPT = """
import os, resource, sys
from vesk.server import Server
{setup}
server = Server("127.0.0.1", 0, **{limits})
server.register("calc", type("Calc", (), {{"add": lambda self, a, b: a + b}})())
# The peak resident size of this process alone (ru_maxrss would count the parent's from before exec).
server.register("peak_rss", lambda: int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024)
server.start()
print(server.port, flush=True)
held = []
for line in sys.stdin:
    if line.strip() == "fill":
        try:
            while True:
                held.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
    else:
        for fd in held:
            os.close(fd)
        held.clear()
    print("done", flush=True)
"""


@pytest.fixture
def server_process():
    processes = []

    def start(limits, setup=""):
        script = SERVER_SCRIPT.format(setup=textwrap.dedent(setup), limits=limits)
        process = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True)
        processes.append(process)
        return process, ("127.0.0.1", int(process.stdout.readline()))

    yield start
    for process in processes:
        process.stdin.close()
        process.kill()
        process.wait(10)


def remote(address, method, *args):
    with raw(address) as sock:
        connection = Connection(sock)
        connection.send((REQUEST, 1, method, args, {}))
        return connection.recv()[2]


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the server's peak size from /proc")
def test_stalled_near_limit_frames_do_not_grow_the_server(server_process):
    process, address = server_process(dict(max_buffered=16 * MIB, frame_timeout=1))
    before = remote(address, "peak_rss")

    def stall(index):
        with raw(address) as sock:
            try:
                sock.sendall(header(16 * MIB) + b"x" * (12 * MIB))
            except OSError:                      # refused and closed meanwhile
                pass
            try:
                return first_message(sock)[2]
            except ConnectionError:
                return "reset"

    texts = in_threads(stall, 16)
    grown = remote(address, "peak_rss") - before
    assert texts.count("server busy") >= 12
    assert set(texts) <= {"server busy", "TimeoutError: request not complete after 1 s", "reset"}
    assert grown < 48 * MIB                      # the 16 held would be 192 MiB


def process_cpu(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.skipif(not os.path.exists("/proc/self/stat"), reason="reads the server's CPU time from /proc")
def test_out_of_descriptors_accepting_rests_and_resumes(server_process):
    process, address = server_process(dict(workers=2), setup="""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 128), hard))
    """)
    assert remote(address, "calc.add", 1, 2) == 3
    process.stdin.write("fill\n")
    process.stdin.flush()
    assert process.stdout.readline() == "done\n"
    with raw(address) as waiting:               # queued by the kernel, not yet accepted
        connection = Connection(waiting)
        connection.send((REQUEST, 7, "calc.add", [3, 4], {}))
        cpu = process_cpu(process.pid)
        time.sleep(1.0)
        assert process_cpu(process.pid) - cpu < 0.3   # no spinning on the refused accept
        process.stdin.write("free\n")
        process.stdin.flush()
        assert connection.recv() == (RESPONSE, 7, 7)
    assert remote(address, "calc.add", 5, 6) == 11


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the server's peak size from /proc")
def test_requests_that_decode_to_far_more_than_they_weigh_do_not_grow_the_server(server_process):
    process, address = server_process(dict())
    before = remote(address, "peak_rss")
    frame = encode((REQUEST, 1, "calc.add", [[[]] * (5_500_000), 0], {}))    # 16 MiB of "[],"

    def attack(index):
        with raw(address) as sock:
            sock.sendall(frame)
            return first_message(sock)[2].partition(":")[0]

    assert set(in_threads(attack, 8)) <= {"ValueError", "server busy"}
    assert remote(address, "calc.add", 1, 2) == 3
    # Each would be about 700 MB decoded; the raw frames alone are 128 MiB.
    assert remote(address, "peak_rss") - before < 200 * MIB


def test_a_reader_far_below_the_least_rate_is_closed_after_one_send_timeout():
    with Server("127.0.0.1", 0, workers=1, send_timeout=1.0) as server:
        server.register("big", lambda: "x" * (8 * MIB))
        server.register("calc", Calc())
        server.start()
        with raw(server.address, encode((REQUEST, 1, "big", [], {}))) as sock:
            started = time.monotonic()
            while server.connections and time.monotonic() - started < 5:
                sock.recv(1)                          # a byte now and then: far below 4096 a second
                time.sleep(0.005)
            assert server.connections == 0 and server.unsent == 0
            assert time.monotonic() - started < 1.7   # one window, not two (what the kernel took at once)
            assert genuine_call(server) == 3


class Boom:
    def __init__(self, error):
        self.error = error

    def __call__(self):
        raise self.error


@pytest.mark.parametrize("error, text", [
    (KeyboardInterrupt(), "KeyboardInterrupt: "),
    (SystemExit(3), "SystemExit: 3"),
    (MemoryError("no room"), "MemoryError: no room"),
    (RecursionError("too deep"), "RecursionError: too deep"),
    (ValueError("bad"), "ValueError: bad"),
], ids=lambda value: type(value).__name__ if isinstance(value, BaseException) else None)
def test_whatever_called_code_raises_is_a_fault_logged_and_the_worker_goes_on(caplog, error, text):
    with Server("127.0.0.1", 0, workers=2) as server:
        server.register("boom", Boom(error).__call__)
        server.register("calc", Calc())
        server.start()
        with caplog.at_level("ERROR", logger="vesk.server"), raw(server.address) as sock:
            connection = Connection(sock)
            for msgid in range(6):
                connection.send((REQUEST, msgid, "boom", [], {}))
                assert connection.recv() == (FAULT, msgid, text)
        assert in_threads(lambda index: genuine_call(server), 4) == [3] * 4
        assert all(loop.running for loop in server._workers)
    records = [record for record in caplog.records if record.name == "vesk.server"]
    assert len(records) == 6
    head, _, traceback = records[0].getMessage().partition("\n")
    assert re.fullmatch(rf"boom\(\) raised {re.escape(text.rstrip(': '))}; peer 127\.0\.0\.1:\d+, id 0", head), head
    assert traceback.startswith("Traceback (most recent call last):") and traceback.endswith(text.rstrip(": "))


@pytest.mark.skipif(not os.path.exists("/proc/self/fd"), reason="counts descriptors in /proc")
def test_under_a_low_descriptor_limit_the_longest_idle_makes_room(server_process):
    process, address = server_process(dict(workers=4), setup="""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 64), hard))
    """)
    idle = [raw(address) for _ in range(70)]          # more than the limit leaves room for
    try:
        assert remote(address, "calc.add", 1, 2) == 3
        assert ended(idle[0])
    finally:
        for sock in idle:
            sock.close()


@pytest.mark.skipif(not socket.has_ipv6, reason="no IPv6")
def test_an_ipv6_address_is_served():
    try:
        server = Server("::1", 0)
    except OSError as error:
        pytest.skip(f"no IPv6 loopback: {error}")
    with server:
        server.register("calc", Calc())
        server.start()
        assert server.address[0] == "::1"
        with socket.create_connection(server.address, timeout=5) as sock:
            connection = Connection(sock)
            connection.send((REQUEST, 1, "calc.add", [1, 2], {}))
            assert connection.recv() == (RESPONSE, 1, 3)


# ---------------------------------------------------------------- threads

@pytest.fixture
def served():
    with Server("127.0.0.1", 0, workers=3) as server:
        server.register("calc", Calc())
        server.start()
        yield server


def test_many_clients_in_parallel_are_answered_by_every_worker(served):
    def work(index):
        calc = connect("calc", port=served.port, timeout=10)
        for i in range(50):
            assert calc.add(index, i) == index + i
            assert calc.echo(index, "y" * i) == [index, "y" * i]
        return calc

    clients = in_threads(work, 16)
    try:
        assert all(loop.connections > 0 for loop in served._workers)
    finally:
        for calc in clients:
            calc._client._connection.close()


def test_register_from_other_threads_while_workers_serve(served):
    class Other:
        def add(self, a, b):
            return "other"

    stop = threading.Event()

    def swap():
        while not stop.is_set():
            served.register("alt", Other())
            served.register("alt", Calc())

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        def work(index):
            calc = connect("calc", port=served.port, timeout=10)
            alt = connect("alt", port=served.port, timeout=10)
            try:
                for i in range(100):
                    assert calc.add(index, i) == index + i
                    assert alt.add(index, i) in (index + i, "other")
            finally:
                calc._client._connection.close()
                alt._client._connection.close()

        in_threads(work, 8)
    finally:
        stop.set()
        swapper.join()


def test_pipelined_requests_are_answered_in_order_also_after_the_client_shuts_its_side(served):
    with raw(served.address) as sock:
        sock.sendall(b"".join(encode((REQUEST, i, "calc.echo", [i, "z" * (i % 300)], {})) for i in range(1, 1001)))
        sock.shutdown(socket.SHUT_WR)
        connection = Connection(sock)
        for i in range(1, 1001):
            assert connection.recv() == (RESPONSE, i, [i, "z" * (i % 300)])
        assert ended(sock)


def test_a_worker_thread_that_cannot_start_is_survived(monkeypatch):
    start = threading.Thread.start

    def refuse(thread, failing="vesk-worker-1"):
        if thread.name.startswith(failing):
            raise RuntimeError("can't start new thread")
        start(thread)

    monkeypatch.setattr(threading.Thread, "start", refuse)
    with Server("127.0.0.1", 0, workers=2) as server:
        server.register("calc", Calc())
        server.start()
        monkeypatch.undo()
        assert in_threads(lambda index: genuine_call(server), 4) == [3] * 4
    # With no worker at all there is nothing to serve with: start() says so.
    monkeypatch.setattr(threading.Thread, "start", lambda thread: refuse(thread, "vesk-worker"))
    with Server("127.0.0.1", 0, workers=2) as server, pytest.raises(RuntimeError):
        server.start()


def test_close_works_whatever_state_the_server_is_in(monkeypatch):
    ours_before = set(threading.enumerate())
    start = threading.Thread.start

    def refuse(thread):
        if thread.name == "vesk-server":
            raise RuntimeError("can't start new thread")
        start(thread)

    # The acceptor cannot start: start() says so, and close() still ends everything.
    monkeypatch.setattr(threading.Thread, "start", refuse)
    server = Server("127.0.0.1", 0, workers=2)
    with pytest.raises(RuntimeError):
        server.start()
    monkeypatch.undo()
    server.close()
    server.close()
    with pytest.raises(OSError):
        socket.create_connection(server.address, timeout=1.0)

    # A call that does not return: close() waits no longer than it was told.
    server = Server("127.0.0.1", 0, workers=1)
    server.register("calc", Calc())
    server.start()
    stuck = Connection(raw(server.address))
    stuck.send((REQUEST, 1, "calc.sleep", [1.5], {}))
    time.sleep(0.1)
    started = time.monotonic()
    server.close(timeout=0.2)
    assert time.monotonic() - started < 1.0
    assert ended(stuck._socket)
    with pytest.raises(OSError):
        socket.create_connection(server.address, timeout=1.0)
    assert wait_until(lambda: set(threading.enumerate()) <= ours_before)


def test_a_program_may_end_with_its_server_still_serving():
    # The workers are daemon threads; the interpreter's shutdown closes the
    # sockets they wait on, and must find nothing of ours to release then.
    script = textwrap.dedent("""
        from vesk.client import connect
        from vesk.server import Server
        server = Server("127.0.0.1", 0).start()
        server.register("calc", type("Calc", (), {"add": lambda self, a, b: a + b})())
        print(connect("calc", port=server.port).add(1, 2))
    """)
    for _ in range(3):
        done = subprocess.run([sys.executable, "-W", "ignore::ResourceWarning", "-c", script],
                              capture_output=True, text=True, timeout=30)
        assert (done.returncode, done.stdout, done.stderr) == (0, "3\n", "")


# ---------------------------------------------------------------- what a remote name reaches

touched = []


class UserBase:
    def shared(self):
        return "from a user base"

    def shadowed(self):
        return "base"


class Service(UserBase, threading.Thread):
    def own(self):
        return "own"

    @staticmethod
    def static(x):
        return x * 2

    @classmethod
    def kind(cls):
        return cls.__name__

    @property
    def prop(self):
        touched.append("prop")
        return lambda: "property"

    shadowed = property(lambda self: touched.append("shadowed"))

    def __getattr__(self, name):
        touched.append(name)
        return lambda: "dynamic"

    def _private(self):
        return "private"

    data = 5


@pytest.fixture
def lookups():
    server = Server("127.0.0.1", 0)
    service = Service()
    service.instance = lambda: "instance"
    server.register("svc", service)
    server.register("Svc", Service)
    server.register("ping", lambda: "pong")
    touched.clear()
    yield server
    server.close()
    assert touched == []                         # no descriptor or __getattr__ ran


@pytest.mark.parametrize("method, call, result", [
    ("svc.own", (), "own"),
    ("svc.shared", (), "from a user base"),
    ("svc.static", (4,), 8),
    ("svc.kind", (), "Service"),
    ("Svc.static", (5,), 10),
    ("Svc.kind", (), "Service"),
    ("ping", (), "pong"),
])
def test_lookup_serves_functions_of_the_own_class_and_user_bases(lookups, method, call, result):
    assert lookups.lookup(method)(*call) == result


@pytest.mark.parametrize("method", [
    "svc.prop", "svc.shadowed", "svc.missing", "svc.instance", "svc.data",     # not functions of a class
    "svc.start", "svc.join", "svc.run", "svc.is_alive", "svc.name",            # threading.Thread's
    "svc._private", "svc.__init__", "svc.__class__", "svc.__getattr__",        # private
    "Svc.own", "svc.own.__func__", "svc.", "svc", "nothing",                    # unbound, nested, absent
])
def test_lookup_refuses_what_is_not_served(lookups, method):
    with pytest.raises(LookupError, match="on this server"):
        lookups.lookup(method)


def test_what_answers_a_name_follows_changes_made_after_it_was_called():
    class Greeter:
        def greet(self):
            return "base"

    class Polite(Greeter):
        pass

    class Rude:
        def greet(self):
            return "other class"

    polite = Polite()
    steps = [
        (lambda: None, "base"),
        (lambda: setattr(Greeter, "greet", lambda self: "patched base"), "patched base"),
        (lambda: setattr(Polite, "greet", lambda self: "own"), "own"),        # now found before the base's
        (lambda: delattr(Polite, "greet"), "patched base"),
        (lambda: setattr(polite, "__class__", Rude), "other class"),
        (lambda: server.register("obj", Polite()), "patched base"),
        (lambda: setattr(Greeter, "greet", property(lambda self: "x")), "LookupError"),
    ]
    with Server("127.0.0.1", 0, workers=1) as server:
        server.register("obj", polite)
        server.start()
        with raw(server.address) as sock:
            connection = Connection(sock)
            for msgid, (change, expected) in enumerate(steps):
                change()
                connection.send((REQUEST, msgid, "obj.greet", [], {}))
                kind, _, result = connection.recv()
                assert (result if kind == RESPONSE else result.partition(":")[0]) == expected


def test_a_refused_name_is_a_fault_to_the_client(lookups):
    class Callable:
        def __call__(self, *args):
            touched.append("__call__")

    class Built:
        def __init__(self, *args):
            touched.append("__init__")

    lookups.register("callable", Callable())
    lookups.register("Built", Built)
    lookups.start()
    with raw(lookups.address) as sock:
        connection = Connection(sock)
        for msgid, method in enumerate(["svc.start", "callable", "Built", "Svc", "svc"]):
            connection.send((REQUEST, msgid, method, [1], {}))
            assert connection.recv() == (FAULT, msgid, f"LookupError: no method {method!r} on this server")
        connection.send((REQUEST, 9, "svc.own", [], {}))
        assert connection.recv() == (RESPONSE, 9, "own")


def test_a_call_that_outlives_close_answers_no_descriptor_opened_meanwhile():
    # close() ends a stuck worker's connections at once, for its clients;
    # descriptors the process opens meanwhile must not receive the late answer.
    release, entered = threading.Event(), threading.Event()
    server = Server("127.0.0.1", 0, workers=1)
    server.register("wait", lambda: entered.set() or (release.wait(5) and "late"))
    server.start()
    loop = server._workers[0]
    stuck = Connection(raw(server.address))
    stuck.send((REQUEST, 1, "wait", [], {}))
    assert entered.wait(5)
    server.close(timeout=0.1)
    assert ended(stuck._socket)
    pairs = []
    try:
        pairs = [socket.socketpair() for _ in range(64)]
        release.set()
        assert wait_until(lambda: not loop.running)
        for _, peer in pairs:
            peer.setblocking(False)
            with pytest.raises(BlockingIOError):
                peer.recv(1)
    finally:
        release.set()
        stuck.close()
        for pair in pairs:
            for sock in pair:
                sock.close()
