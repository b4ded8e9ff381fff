"""A client inherited across fork(): the child drops the parent's connection and
call lock, so each process reads only its own answers.  Each scenario runs in a
process of its own, which forks while the server serves from this one."""

import subprocess
import sys
import textwrap
import threading

import pytest

from vesk.server import Server

pytestmark = pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs fork()")

# Shared by both scenarios: a client made and used before the fork, a printer
# that counts failures, and the exit status the test reads.
PRELUDE = """
import os, sys, signal
from vesk.client import Client

class Log:
    failures = []
    def critical(self, message):
        self.failures.append(str(message))
        return str(message)
    error = critical

port = int(sys.argv[1])
client = Client("127.0.0.1", port, 10.0)
client.log = Log()
client.alias = "fork"
signal.alarm(60)  # a hang ends the process, and the test sees it fail
"""

SAME_CLIENT_BOTH_SIDES = PRELUDE + """
assert client.call("echo", "before") == "before"
before = client._msgid
pid = os.fork()
who = "child" if pid == 0 else "parent"
wrong = [i for i in range(300) if client.call("echo", f"{who}-{i}") != f"{who}-{i}"]
assert client._msgid == before + 300, (who, client._msgid)  # the counter goes on, in each process
status = 1 if wrong or Log.failures else 0
if pid == 0:
    os._exit(status)
_, child = os.waitpid(pid, 0)
print(f"parent wrong={len(wrong)} failures={len(Log.failures)} child status={os.waitstatus_to_exitcode(child)}")
sys.exit(status or os.waitstatus_to_exitcode(child))
"""

FORK_DURING_A_CALL = PRELUDE + """
import threading
held = {}
caller = threading.Thread(target=lambda: held.update(answer=client.call("hold")))
caller.start()
sys.stdin.readline()  # the test says the call has reached the server
pid = os.fork()
if pid == 0:
    signal.alarm(15)  # the call's own time-out is 10 s
    os._exit(0 if client.call("echo", "child") == "child" and not Log.failures else 1)
_, child = os.waitpid(pid, 0)
print(f"child status={os.waitstatus_to_exitcode(child)}", flush=True)
caller.join()
assert held["answer"] == "held", held
assert client.call("echo", "parent") == "parent" and not Log.failures, Log.failures
"""


@pytest.fixture
def server():
    arrived, release = threading.Event(), threading.Event()

    def hold():
        arrived.set()
        release.wait(30)
        return "held"

    server = Server("127.0.0.1", 0).start()
    server.register("echo", lambda value: value)
    server.register("hold", hold)
    server.arrived, server.release = arrived, release
    try:
        yield server
    finally:
        release.set()
        server.close()


def scenario(script, port):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), str(port)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("run", range(3))
def test_parent_and_child_each_get_their_own_answers(server, run):
    process = scenario(SAME_CLIENT_BOTH_SIDES, server.port)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0, out + err
    assert out == "parent wrong=0 failures=0 child status=0\n"


def test_a_fork_while_another_thread_is_inside_a_call_leaves_the_child_free(server):
    process = scenario(FORK_DURING_A_CALL, server.port)
    try:
        assert server.arrived.wait(30)
        process.stdin.write("go\n")
        process.stdin.flush()
        assert process.stdout.readline() == "child status=0\n"
    finally:
        server.release.set()
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, out + err
