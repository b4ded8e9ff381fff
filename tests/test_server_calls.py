"""The server's calls: calls that wait stall only themselves, answers leave in
the order calls end, coroutines, hello, deadlines and cancel; a program that
ends or forks while calls run."""

import asyncio
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from conftest import in_threads, wait_until

from vesk import aio
from vesk.client import connect
from vesk.protocol import FAULT, REQUEST, RESPONSE
from vesk.ring import Connection, encode
from vesk.server import Server

KIB = 1024


def dial(server) -> Connection:
    return Connection(socket.create_connection(server.address, timeout=10.0))


def genuine(server, count=8):
    """`count` clients, each on a connection of its own, calling add at once."""
    def one(index):
        calc = connect("calc", port=server.port, timeout=10)
        try:
            return calc.add(index, 1)
        finally:
            calc._client._connection.close()
    return in_threads(one, count)


class Waits:
    """Called code that waits, three ways, until the test lets it go."""

    def __init__(self):
        self.event = threading.Event()
        self.lock = threading.Lock()
        self.lock.acquire()
        self.silent, self.peer = socket.socketpair()
        self.entered = threading.Semaphore(0)

    def sleep(self):
        self.entered.release()
        while not self.event.wait(0.01):
            time.sleep(0.01)
        return "slept"

    def read(self):
        self.entered.release()
        sock = socket.fromfd(self.peer.fileno(), socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.recv(1, socket.MSG_PEEK)      # nothing comes until the test writes
        finally:
            sock.close()
        return "read"

    def lock_wait(self):
        self.entered.release()
        with self.lock:
            pass
        return "locked"

    def add(self, a, b):
        return a + b

    def release(self):
        self.event.set()
        self.silent.send(b"x")
        self.lock.release()


@pytest.fixture
def waits():
    waits = Waits()
    yield waits
    waits.event.set()
    waits.silent.close()
    waits.peer.close()


@pytest.mark.parametrize("how", ["sleep", "read", "lock_wait"])
def test_calls_that_wait_on_every_worker_leave_other_clients_answered(waits, how):
    with Server(workers=2) as server:
        server.register("calc", waits)
        server.start()
        # Three waiting calls per worker, pipelined on two connections, and more on their own.
        held = [dial(server) for _ in range(4)]
        for index, connection in enumerate(held):
            for msgid in range(3 if index < 2 else 1):
                connection.send((REQUEST, msgid, f"calc.{how}", [], {}))
        for _ in range(8):
            assert waits.entered.acquire(timeout=10)
        # Every call still waits; these are answered all the same, on the
        # waiting calls' connections too.
        assert genuine(server) == list(range(1, 9))
        held[0].send((REQUEST, 9, "calc.add", [2, 3], {}))
        assert held[0].recv() == (RESPONSE, 9, 5)
        waits.release()
        answers = sorted(message[:2] for connection, n in zip(held, (3, 3, 1, 1)) for message in
                         (connection.recv() for _ in range(n)))
        assert answers == sorted([(RESPONSE, i) for i in range(3)] * 2 + [(RESPONSE, 0)] * 2)
        # A thread sends its answer before it counts itself out of its call.
        assert wait_until(lambda: server._hub.threads[1] == 0)
        for connection in held:
            connection.close()


def test_past_max_calls_requests_wait_unread_and_are_all_answered(waits):
    with Server(workers=1, max_calls=2) as server:
        server.register("calc", waits)
        server.start()
        held = [dial(server) for _ in range(4)]
        for connection in held:
            connection.send((REQUEST, 1, "calc.sleep", [], {}))
        for _ in range(3):                         # two handed off, the third holds the loop
            assert waits.entered.acquire(timeout=10)
        assert not waits.entered.acquire(timeout=0.2)
        assert server._hub.threads[1] == 2
        waits.release()
        assert [connection.recv() for connection in held] == [(RESPONSE, 1, "slept")] * 4
        for connection in held:
            connection.close()


def test_a_failure_whose_text_waits_holds_up_no_other_call(waits, caplog):
    class Slow(Exception):
        def __str__(self):                       # called code too, run after the call returned
            waits.event.wait(10)
            return "slow text"

    def fails():
        raise Slow()

    with Server(workers=1) as server:
        server.register("calc", waits)
        server.register("fails", fails)
        server.start()
        failing = dial(server)
        failing.send((REQUEST, 1, "fails", [], {}))
        time.sleep(0.05)
        assert genuine(server, 2) == [1, 2]
        waits.release()
        assert failing.recv() == (FAULT, 1, "Slow: slow text")
        failing.close()


def test_answers_leave_as_calls_end_each_with_its_id(waits):
    with Server(workers=1) as server:
        server.register("calc", waits)
        server.start()
        connection = dial(server)
        connection.send((REQUEST, "slow", "calc.sleep", [], {}))
        for msgid in range(100):
            connection.send((REQUEST, msgid, "calc.add", [msgid, 1], {}))
        assert [connection.recv() for _ in range(100)] == [(RESPONSE, i, i + 1) for i in range(100)]
        waits.release()
        assert connection.recv() == (RESPONSE, "slow", "slept")
        connection.close()


# ---------------------------------------------------------------- hello, deadlines, cancel

class Naps:
    def __init__(self):
        self.cancelled = 0
        self.loops = set()

    async def nap(self, seconds):
        self.loops.add(asyncio.get_running_loop())
        try:
            await asyncio.sleep(seconds)
        except asyncio.CancelledError:
            self.cancelled += 1
            raise
        return seconds

    async def fail(self):
        await asyncio.sleep(0)
        raise KeyError("gone")

    def slow_nap(self, seconds):
        time.sleep(0.05)                         # long enough to be handed off, then a coroutine
        return self.nap(seconds)

    def add(self, a, b):
        return a + b


@pytest.fixture
def naps():
    naps = Naps()
    with Server(workers=2) as server:
        server.register("calc", naps)
        server.start()
        yield server, naps


def test_hello_deadlines_and_cancel_on_the_wire(naps):
    server, service = naps
    connection = dial(server)
    cases = [
        # (sent, answer or None for no answer)
        (("hello", 0, {"features": ["deadline", "cancel", "unknown"]}),
         (RESPONSE, 0, {"features": ["deadline", "cancel", "goaway"]})),
        (("hello", 1, "not a dict"), (FAULT, 1, "ValueError: malformed request")),
        ((REQUEST, 2, "calc.add", [1, 2], {}, {"deadline": 5.0}), (RESPONSE, 2, 3)),
        ((REQUEST, 3, "calc.add", [1, 2], {}, {"deadline": 0}), (FAULT, 3, "TimeoutError: deadline passed")),
        ((REQUEST, 4, "calc.add", [1, 2], {}, {"deadline": "soon", "other": 1}), (RESPONSE, 4, 3)),
        ((REQUEST, 5, "calc.nap", [30], {}, {"deadline": 0.05}), (FAULT, 5, "TimeoutError: deadline passed")),
        (("cancel", 77), None),                      # no such call: nothing happens
        ((REQUEST, 6, "calc.add", [1, 2], {}, []), (FAULT, 6, "ValueError: malformed request")),
    ]
    for sent, expected in cases:
        connection.send(sent)
        if expected is not None:
            assert connection.recv() == expected, sent
    connection.send((REQUEST, 7, "calc.nap", [30], {}))
    connection.send(("cancel", 7))
    connection.send((REQUEST, 8, "calc.add", [4, 4], {}))
    assert connection.recv() == (RESPONSE, 8, 8)     # and nothing for 7
    connection.send((REQUEST, 9, "calc.slow_nap", [30], {}))     # its coroutine made on a thread handed off
    time.sleep(0.3)
    connection.send(("cancel", 9))
    connection.send((REQUEST, 10, "calc.add", [5, 5], {}))
    assert connection.recv() == (RESPONSE, 10, 10)
    deadline = time.monotonic() + 5
    while service.cancelled < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert service.cancelled == 3                    # by its deadline, and by its client, twice
    connection.close()


def test_coroutines_many_at_once_with_faults_and_cancellation(naps, caplog):
    server, service = naps

    async def main():
        async with aio.connect("calc", port=server.port, timeout=30) as calc:
            assert await asyncio.gather(*[calc.nap(0.05) for _ in range(500)]) == [0.05] * 500
            with pytest.raises(aio.RemoteError, match="KeyError: 'gone'"):
                await calc.fail()
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.05):
                    await calc.nap(10)            # cancelled by its caller: the server hears of it
            call = calc.nap(10)
            while service.cancelled < 1 or server.stats()["calls_in_flight"] == 0:   # the one before gone
                await asyncio.sleep(0.01)
            call.cancel()                         # the call's own future, cancelled at once
        async with aio.connect("calc", port=server.port, timeout=0.5) as calc:
            with pytest.raises(TimeoutError):
                await calc.nap(10)                # the proxy's timeout, sent as its deadline
            assert await calc.add(1, 2) == 3
    asyncio.run(asyncio.wait_for(main(), 30))
    deadline = time.monotonic() + 5
    while service.cancelled < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert service.cancelled == 3
    assert "calc.fail() raised KeyError" in caplog.text
    assert "CancelledError" not in caplog.text


def test_coroutines_run_on_the_loop_given():
    naps = Naps()
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        with Server(workers=1, loop=loop) as server:
            server.register("calc", naps)
            server.start()
            assert connect("calc", port=server.port, timeout=5).nap(0.01) == 0.01
        assert naps.loops == {loop}
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(5)
        loop.close()


def test_answers_refused_for_the_budget_still_pause_reading():
    class Big:
        runs = 0

        def big(self):
            Big.runs += 1
            return "x" * (100 * KIB)

        def add(self, a, b):
            return a + b

    # No budget at all: every answer past a connection's allowance is
    # refused, and the client that asked for it reads the short fault at once.
    with Server(workers=1, max_unsent=0) as server:
        server.register("calc", Big())
        server.start()
        attacker = socket.create_connection(server.address)
        attacker.sendall(b"".join(encode((REQUEST, i, "calc.big", [], {})) for i in range(1000)))
        assert genuine(server, 4) == [1, 2, 3, 4]
        time.sleep(0.2)
        assert Big.runs < 200                   # not a call per request it sent, as fast as they come
        kind, _, text = Connection(attacker).recv()    # one of the first calls' (they end in any order)
        assert (kind, text) == (FAULT, "server busy")
        attacker.close()


# ---------------------------------------------------------------- ending and forking

ENDS_DURING_A_CALL = """
import faulthandler, sys, threading, time
faulthandler.dump_traceback_later(20)    # a program that hangs shows where
from vesk.server import Server
from vesk.client import connect

server = Server(workers=2)
server.register("calc", type("Calc", (), {"sleep": lambda self, s: time.sleep(s) or s})())
server.start()
clients = [threading.Thread(target=lambda: connect("calc", port=server.port, timeout=10).sleep(5), daemon=True)
           for _ in range(4)]
for client in clients:
    client.start()
deadline = time.monotonic() + 20
while server.stats()["calls_in_flight"] < 4 and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.05)         # the calls run, some handed off, some on their loops
if sys.argv[1] == "close":
    server.close(0.01)   # and the calls outlive it
    # Their clients, cut off, print that they could not reach the server
    # again; they do so before the program ends.  (A daemon thread printing
    # as the interpreter ends can hang 3.13t's exit: parked on sys.stdout's
    # lock, it is handed the lock and never runs again.)
    for client in clients:
        client.join()
"""

SERVES_FOREVER = """
import signal, threading, time
from vesk.server import Server

signal.signal(signal.SIGINT, signal.default_int_handler)   # also when started where Ctrl-C is ignored
from vesk.client import connect

server = Server(workers=2)
server.register("calc", type("Calc", (), {"sleep": lambda self, s: time.sleep(s) or s})())
def calls():
    time.sleep(0.2)
    for _ in range(3):
        threading.Thread(target=lambda: connect("calc", port=server.port, timeout=10).sleep(5), daemon=True).start()
    time.sleep(0.3)
    print("ready", flush=True)
threading.Thread(target=calls, daemon=True).start()
server.serve_forever()
"""


@pytest.mark.parametrize("script, how, interrupt", [
    (ENDS_DURING_A_CALL, "end", False), (ENDS_DURING_A_CALL, "close", False), (SERVES_FOREVER, "", True),
], ids=["program ends", "closed, then ends", "ctrl-c"])
def test_a_program_ending_while_calls_run_exits_cleanly(script, how, interrupt):
    # Several at once: the threads that wake as the interpreter goes are
    # unwound at moments the load decides (one in five crashed that way).
    for _ in range(3):
        processes = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), how],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
        for process in processes:
            if interrupt:
                assert process.stdout.readline() == "ready\n"
                process.send_signal(signal.SIGINT)
        for process in processes:
            try:
                _, err = process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                pytest.fail(f"the program did not end:\n{process.communicate()[1]}")
            assert "Fatal Python error" not in err
            assert process.returncode == (-signal.SIGINT if interrupt else 0), err


FORKS = """
import os, sys
from vesk.server import Server
from vesk.client import connect
from vesk.ring import Connection
import socket

server = Server(workers=2)
server.register("calc", type("Calc", (), {"add": lambda self, a, b: a + b})())
server.start()
held = connect("calc", port=server.port, timeout=5)
assert held.add(1, 2) == 3
pid = os.fork()
if pid == 0:
    server.close()
    os._exit(0)
os.waitpid(pid, 0)
assert held.add(2, 3) == 5, "the parent's connection"
assert connect("calc", port=server.port, timeout=5).add(3, 4) == 7, "a new connection"
server.close()
print("ok")
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_forked_childs_close_leaves_the_parents_server_serving():
    result = subprocess.run([sys.executable, "-W", "ignore", "-c", FORKS], capture_output=True, text=True, timeout=60)
    assert result.stdout == "ok\n", result.stderr
    assert "accept failed" not in result.stderr
