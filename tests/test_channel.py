"""vesk.channel: one proxy shared by many threads, against the project's
server and against servers made here (answering out of order, offering the
wire's features, hostile); time-outs, close and a server restart with calls
in flight, fork, TLS and IPv6."""

import asyncio
import concurrent.futures
import os
import pathlib
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest
from conftest import in_threads

from hostile import HOSTILE, Peer, Scripted, answer, in_a_thread, read_request
from vesk import aio, channel, errors
from vesk.__main__ import demo_server
from vesk.protocol import FAULT
from vesk.ring import encode
from vesk.server import Server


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


def serve(host="127.0.0.1", port=0):
    server = Server(host, port, workers=4)
    server.register("calc", Calc())
    server.register("ping", lambda: "pong")
    return server.start()


@pytest.fixture(scope="module")
def server():
    with serve() as server:
        yield server
    # close() joins its acceptor only while it still runs: one that is done
    # already is joined here, so that no finished thread is left unjoined
    # (ThreadSanitizer reports those).
    server._acceptor.join()


def until(condition, limit=5.0):
    """Waits, bounded, for something another thread or process does."""
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "it never happened"
        time.sleep(0.005)


# ---------------------------------------------------------------- a server made here

class Answering(Peer):
    """A server on loopback that answers each request when its call is done,
    so answers leave out of order: "echo" at once with its first argument,
    "held" once `release` is set, "never" never.  Its hello answer offers
    `offers` (None: answered as a server that knows no hello); after
    `goaway_after` requests it says it is going away.  Records the hellos,
    requests and cancels it read, and how many connections it served."""

    def __init__(self, offers=None, goaway_after=None):
        self.offers = offers
        self.goaway_after = goaway_after
        self.hellos, self.requests, self.cancels = [], [], []
        self.connections = 0
        self.release = None

    async def __aenter__(self):
        self.release = asyncio.Event()
        return await super().__aenter__()

    async def handle(self, reader, writer):
        self.connections += 1
        held = []
        try:
            while True:
                message = await read_request(reader)
                if message[0] == "hello":
                    self.hellos.append(message[2]["features"])
                    writer.write(encode((FAULT, message[1], "ValueError: malformed request")) if self.offers is None
                                 else answer(message[1], {"features": self.offers}))
                    continue
                if message[0] == "cancel":
                    self.cancels.append(message[1])
                    continue
                self.requests.append(message)
                method = message[2].rpartition(".")[2]
                if method == "echo":
                    writer.write(answer(message[1], message[3][0]))
                elif method == "held":
                    held.append(asyncio.create_task(self.answer_when_released(message[1], writer)))
                if self.goaway_after is not None and len(self.requests) == self.goaway_after:
                    writer.write(encode(("goaway", None, {})))
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            for task in held:
                task.cancel()
            writer.close()

    async def answer_when_released(self, msgid, writer):
        await self.release.wait()
        writer.write(answer(msgid, "held"))

    def let_go(self):
        loop = self.server.get_loop()
        loop.call_soon_threadsafe(self.release.set)


# ---------------------------------------------------------------- the project's server

def test_calls_against_the_server(server, capsys):
    with channel.connect("calc", port=server.port) as calc:
        assert calc.add(1, 2) == 3
        assert calc.call("ping") == "pong"
        assert calc.call("calc.add", "a", "b") == "ab"
        with pytest.raises(AttributeError):
            calc._private                       # never served, so never a remote name
        # Every keyword is the remote method's, `timeout` too.
        assert calc.echo((1, None), {"k": [1.5]}, timeout=5) == {"args": [[1, None], {"k": [1.5]}],
                                                                 "kwds": {"timeout": 5}}
        with pytest.raises(TypeError):
            calc.add({1}, 2)                    # refused before sending; the connection goes on
        assert calc.add(2, 2) == 4
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("call, kind, remote_type, message", [
    (lambda calc: calc.div(1, 0), errors.RemoteError, "ZeroDivisionError", "division by zero"),
    (lambda calc: calc.fail(), errors.RemoteError, "Oops", "custom text"),
    (lambda calc: calc.missing(), errors.MethodNotFound, "LookupError", "no method 'calc.missing' on this server"),
    (lambda calc: calc.call("nowhere"), errors.MethodNotFound, "LookupError", "no method 'nowhere' on this server"),
    (lambda calc: calc.unsendable(), errors.RemoteError, "TypeError", None),
])
def test_a_fault_raises_with_the_remote_type_and_text(server, call, kind, remote_type, message):
    with channel.connect("calc", port=server.port) as calc:
        with pytest.raises(kind) as raised:
            call(calc)
        assert calc.add(1, 1) == 2
    assert type(raised.value) is kind
    assert raised.value.remote_type == remote_type
    if message is not None:
        assert raised.value.remote_message == message


def test_both_clients_raise_the_same_exceptions():
    for name in ("RemoteError", "MethodNotFound", "ServerBusy", "TransportError", "ConnectFailed", "ConnectionLost",
                 "ProtocolError"):
        assert getattr(channel, name) is getattr(aio, name)


@pytest.mark.parametrize("count, connections", [(8, 1), (32, 1), (8, 3)])
def test_threads_share_one_proxy_each_getting_its_own_answers(server, count, connections):
    with channel.connect("calc", port=server.port, connections=connections) as calc:
        def work(index):
            for k in range(300):
                if k % 50 == 7:
                    with pytest.raises(errors.RemoteError):
                        calc.div(index, 0)
                else:
                    assert calc.add(index, k * 1000) == index + k * 1000
            return index
        assert in_threads(work, count) == list(range(count))


def test_a_call_that_times_out_leaves_the_connection_to_the_next(server):
    with channel.connect("calc", port=server.port, timeout=0.2) as calc:
        with pytest.raises(TimeoutError, match=r"calc\.sleep: no answer within 0\.2 s"):
            calc.sleep(0.3)
        time.sleep(0.2)             # a server that answers a connection's requests in turn has answered it
        # The late answer (0.3), if it comes, comes first and is not taken for this one.
        assert calc.echo("next") == {"args": ["next"], "kwds": {}}
        assert calc.add(1, 2) == 3


def test_close_fails_the_calls_in_flight_and_later_calls_raise():
    with in_a_thread(Answering()) as peer:
        proxy = channel.connect("x", port=peer.port, timeout=None)
        assert proxy.echo(0) == 0
        outcomes = []

        def wait():
            try:
                outcomes.append(proxy.never())
            except errors.ConnectionLost as error:
                outcomes.append(error)

        threads = [threading.Thread(target=wait) for _ in range(8)]
        for thread in threads:
            thread.start()
        until(lambda: proxy._mux.in_flight == 8)
        proxy.close()
        for thread in threads:
            thread.join(5)
        assert [str(error) for error in outcomes] == ["the channel was closed"] * 8
        with pytest.raises(RuntimeError, match="closed"):
            proxy.echo(1)


def test_a_server_restart_with_threads_in_flight():
    """Each call is answered (with its own answer) or raises a transport
    error; none hangs, none is answered twice or with another's answer."""
    first = serve()
    port = first.port
    calc = channel.connect("calc", port=port, timeout=5)
    stop = threading.Event()
    answered_after = [0] * 8
    restarted = threading.Event()

    def work(index):
        k = 0
        while not stop.is_set():
            k += 1
            try:
                assert calc.add(index, k) == index + k
                if restarted.is_set():
                    answered_after[index] += 1
            except (errors.ConnectionLost, errors.ConnectFailed):
                time.sleep(0.01)
        return k

    threads = threading.Thread(target=lambda: in_threads(work, 8))
    threads.start()
    try:
        time.sleep(0.2)
        first.close()
        with serve(port=port) as second:
            restarted.set()
            until(lambda: min(answered_after) > 10)
            stop.set()
            threads.join(10)
            assert calc.add(1, 1) == 2
            assert second.connections == 1
    finally:
        stop.set()
        threads.join(10)
        calc.close()


# Run in a process of its own, which forks with no thread of the server's
# about: a call of the parent's is in flight when it forks.
FORK = """
import os, signal, sys, threading
from vesk import channel
signal.alarm(60)   # a hang ends the process, and the test sees it fail
calc = channel.connect("calc", port=int(sys.argv[1]))
assert calc.add(1, 2) == 3
parents = calc._mux
slow = threading.Thread(target=lambda: calc.sleep(0.3))
slow.start()
while parents.in_flight == 0:
    pass
pid = os.fork()
if pid == 0:
    os._exit(0 if calc.add(2, 3) == 5 and calc._mux is not parents else 1)
_, status = os.waitpid(pid, 0)
slow.join()
# The child closed only its copy: the parent's connection goes on.
assert calc.add(3, 4) == 7 and calc._mux is parents
print(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_opens_its_own_connection_and_leaves_the_parents(server):
    done = subprocess.run([sys.executable, "-c", FORK, str(server.port)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "0\n"), done.stderr


# ---------------------------------------------------------------- servers made here

def test_a_held_call_does_not_hold_up_the_other_threads():
    with in_a_thread(Answering()) as peer, channel.connect("x", port=peer.port, timeout=10) as proxy:
        held = []
        waiting = threading.Thread(target=lambda: held.append(proxy.held()))
        waiting.start()
        until(lambda: len(peer.requests) == 1)
        # Its answer is released only once every other thread has had all of its own.
        assert in_threads(lambda i: [proxy.echo(i * 100 + k) for k in range(50)], 8) == [
            [i * 100 + k for k in range(50)] for i in range(8)]
        peer.let_go()
        waiting.join(5)
        assert held == ["held"]


@pytest.mark.parametrize("offers, deadline, cancel", [
    (None, False, False),                                  # a server that knows no hello
    ([], False, False),
    (["deadline"], True, False),
    (["deadline", "cancel", "goaway", "later"], True, True),
])
def test_requests_use_what_the_server_offers(offers, deadline, cancel):
    with in_a_thread(Answering(offers)) as peer, channel.connect("x", port=peer.port, timeout=0.3) as proxy:
        assert proxy.echo(1) == 1                          # sent before the hello's answer came: plain
        assert proxy.echo(2) == 2
        with pytest.raises(TimeoutError):
            proxy.never()
        assert proxy.echo(3) == 3                          # read by the server after any cancel
    assert peer.hellos == [["deadline", "cancel", "goaway"]]
    plain, second, never, _ = peer.requests
    assert len(plain) == 5
    assert len(second) == (6 if deadline else 5)
    if deadline:
        assert 0 < second[5]["deadline"] <= 0.3
    assert peer.cancels == ([never[1]] if cancel else [])


def test_a_server_going_away_sends_later_calls_to_a_new_connection():
    with in_a_thread(Answering(["goaway"], goaway_after=2)) as peer, channel.connect("x", port=peer.port) as proxy:
        assert [proxy.echo(i) for i in range(4)] == [0, 1, 2, 3]
        assert peer.connections == 2


INTERRUPTED = """
import sys
from vesk import channel
proxy = channel.connect("x", port=int(sys.argv[1]), timeout=None)
try:
    proxy.never()
except KeyboardInterrupt:
    print(proxy.echo("after"))
proxy.close()   # a call still waiting in another thread raises ConnectionLost
"""


@pytest.mark.parametrize("reading", [True, False], ids=["the reader", "a waiter"])
def test_an_interrupt_ends_the_wait_and_the_proxy_goes_on(reading):
    with in_a_thread(Answering(["cancel"])) as peer:
        script = INTERRUPTED if reading else INTERRUPTED.replace(
            "try:", "import threading\nheld = threading.Thread(target=proxy.held)\nheld.start()\n"
            "while proxy._mux is None or proxy._mux.in_flight == 0:\n    pass\ntry:")  # that thread reads
        caller = subprocess.Popen([sys.executable, "-c", script, str(peer.port)], stdout=subprocess.PIPE, text=True)
        try:
            until(lambda: any(r[2] == "x.never" for r in peer.requests), 20)
            caller.send_signal(signal.SIGINT)
            out, _ = caller.communicate(timeout=20)
        finally:
            caller.kill()
        assert (caller.returncode, out) == (0, "after\n")   # the other thread's error is on stderr
        never = next(r for r in peer.requests if r[2] == "x.never")
        until(lambda: peer.cancels == [never[1]])


@pytest.mark.parametrize("misbehave, error", [(m, getattr(channel, e, TimeoutError)) for m, e in HOSTILE])
def test_a_hostile_server_fails_the_call_and_the_proxy_goes_on(capsys, misbehave, error):
    timeout = 0.5 if error is TimeoutError else 10.0
    with in_a_thread(Scripted(misbehave)) as peer, channel.connect("x", port=peer.port, timeout=timeout) as proxy:
        with pytest.raises(error):
            proxy.f("first")
        assert proxy.f("second") == "second"
        # Each request was sent once: nothing was resent after it had left.
        assert [r[3] for r in peer.requests] == [["first"], ["second"]]
    assert capsys.readouterr() == ("", "")


def test_a_server_that_never_reads_ends_the_call_at_its_deadline():
    with socket.create_server(("127.0.0.1", 0)) as listener:    # connections queue; nothing is ever read
        port = listener.getsockname()[1]
        with channel.connect("x", port=port, timeout=0.5) as proxy:
            with pytest.raises(TimeoutError):
                proxy.f("x" * (12 << 20))                       # far more than the socket buffers take
            assert proxy._mux.closed                            # half a frame left: the connection is cut
            with pytest.raises(TimeoutError):
                proxy.f("small")                                # a new connection, answered by no one


def test_an_answer_past_the_decode_budget_loses_the_connection():
    async def too_many_objects(msgid, writer):
        writer.write(answer(msgid, [[]] * 20_000))    # 60 KB, over 1 MB of lists

    with in_a_thread(Scripted(too_many_objects)) as peer, \
            channel.connect("x", port=peer.port, timeout=5, max_decoded=1024 * 1024) as proxy:
        with pytest.raises(channel.ProtocolError,
                           match="decodes to more than .* past the limit of 1048576"):
            proxy.f("first")
        assert proxy.f("second") == "second"


def test_reconnects_on_the_next_call_and_never_sends_twice():
    async def answer_then_close(msgid, writer):
        writer.write(answer(msgid, "first"))
        await writer.drain()
        return "closed"

    with in_a_thread(Scripted(answer_then_close)) as peer, channel.connect("x", port=peer.port) as proxy:
        assert proxy.f("first") == "first"
        time.sleep(0.05)                                   # the close arrives while the proxy is idle
        assert proxy.f("second") == "second"
        assert peer.connections == 2
        port = peer.port
    with channel.connect("x", port=port, timeout=2.0) as proxy:
        with pytest.raises(errors.ConnectFailed):
            proxy.f("nobody")
        with in_a_thread(Scripted()) as again:
            proxy._port = again.port                       # as when the service comes back
            assert proxy.f("back") == "back"


def test_tls_through_a_relay_with_threads_sharing_the_connection(server, certificate):
    cert, key = certificate
    terminating = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    terminating.load_cert_chain(cert, key)

    class Relay(Peer):
        async def __aenter__(self):
            self.server = await asyncio.start_server(self.handle, "127.0.0.1", 0, ssl=terminating)
            self.port = self.server.sockets[0].getsockname()[1]
            return self

        async def handle(self, reader, writer):
            upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", server.port)

            async def pipe(source, sink):
                try:
                    while data := await source.read(65536):
                        sink.write(data)
                        await sink.drain()
                finally:
                    sink.close()
            await asyncio.gather(pipe(reader, upstream_writer), pipe(upstream_reader, writer), return_exceptions=True)

    with in_a_thread(Relay()) as relay:
        trusting = ssl.create_default_context(cafile=str(cert))
        with channel.connect("calc", port=relay.port, ssl=trusting) as calc:
            assert calc.add(20, 22) == 42
            assert in_threads(lambda i: [calc.add(i, k) for k in range(100)], 8) == [
                [i + k for k in range(100)] for i in range(8)]
        with channel.connect("calc", port=relay.port, ssl=ssl.create_default_context(), timeout=5) as untrusted:
            with pytest.raises(errors.ConnectFailed):
                untrusted.add(1, 2)


def test_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    with serve("::1") as server, channel.connect("calc", "::1", server.port) as calc:
        assert calc.add(1, 2) == 3


def test_threads_call_over_a_unix_socket(tmp_path):
    path = str(tmp_path / "calc.sock")
    with Server(path=path, workers=2) as served:
        served.register("calc", Calc())
        served.start()
        with channel.connect("calc", path=path, connections=2) as calc:
            assert repr(calc) == f"<vesk.channel proxy 'calc' at {path}>"
            assert in_threads(lambda i: [calc.add(i, n) for n in range(50)]) == \
                [[i + n for n in range(50)] for i in range(8)]
            waiting = concurrent.futures.ThreadPoolExecutor(1)
            slept = waiting.submit(calc.sleep, 0.3)
            time.sleep(0.05)
            served.close()                      # the call in flight is answered; the next cannot connect
            assert slept.result(5) == 0.3
            waiting.shutdown()
            with pytest.raises(errors.ConnectFailed, match=f"cannot reach 'calc' at {path}: "):
                calc.add(1, 2)


@pytest.mark.parametrize("args, kwds, error", [
    ((1,), {}, TypeError),
    (("x", 1), {}, TypeError),
    (("x",), {"port": "1"}, TypeError),
    (("x",), {"timeout": 0}, ValueError),
    (("x",), {"ssl": True}, TypeError),
    (("x",), {"max_frame": -1}, ValueError),
    (("x",), {"connections": 0}, ValueError),
    (("x",), {"path": b"/run/x.sock"}, TypeError),
    (("x",), {"path": "/run/x.sock", "ssl": ssl.create_default_context()}, ValueError),
])
def test_connect_refuses_wrong_arguments(args, kwds, error):
    with pytest.raises(error):
        channel.connect(*args, **kwds)


def test_the_readme_example_runs_as_written(monkeypatch, capsys):
    readme = (pathlib.Path(__file__).parents[1] / "README.md").read_text()
    block = readme.split("## Threads sharing one connection", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    with demo_server().start() as server:
        monkeypatch.setenv("VESK_PORT_CALC", str(server.port))
        exec(compile(block, "README.md", "exec"), {})
    assert capsys.readouterr().out.splitlines() == ["3", "pong", "1998", "ZeroDivisionError division by zero", "4"]
