"""python -m vesk: serve, call, id and the end-to-end demo, each in its own process."""

import os
import signal
import socket
import subprocess
import sys

import pytest


def vesk(*args, env=None, timeout=60):
    return subprocess.run([sys.executable, "-m", "vesk", *args], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


def test_the_demo_runs_end_to_end_and_exits_cleanly():
    result = vesk("demo")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    for line in ["calc.add(2, 3) -> 5", "connect('ping', types='method')() -> 'pong'",
                 "[demo][ERROR\U0001F92C] Failure@demo.div(1, 0) \U0001F513  Response[('fault', 1, "
                 "'ZeroDivisionError: division by zero')]: Invalid Response!",
                 "calc.sleep(1, timeout=0.2) -> '@RECV: TimeoutError, timed out'",
                 "calc.add(1, 1)  # reconnected -> 2",
                 "[offline][CRITICAL\U0001F480] Connection failed ([Errno 111] Connection refused)",
                 "offline.ping() -> None", "strfid(minted[0]) -> '", "vesk demo: done",
                 "👽  Traceback (most recent call last):", "demo.log holds 4 lines:"]:
        assert line in out
    # Standard error carries only the coloured console lines of the logging section.
    err = result.stderr.splitlines()
    assert err and all(line.startswith("\x1b[1;3") for line in err), result.stderr
    assert "[demo.db][INFO🔊] a component's logger, demo.db" in result.stderr


@pytest.fixture
def served():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "vesk", "serve", "demo", "--port", str(port)],
                              stderr=subprocess.PIPE, text=True)
    with server:
        try:
            assert server.stderr.readline() == f"serving 'demo' on 127.0.0.1:{port}; Ctrl-C stops\n"
            yield port
        finally:
            server.send_signal(signal.SIGINT)
            assert server.wait(timeout=10) == 0


@pytest.mark.parametrize("args, status, out", [
    (["add", "2", "3"], 0, "5\n"),
    (["echo", "text", '{"a": [1, 2.5]}', "null"], 0, '{"args": ["text", {"a": [1, 2.5]}, null], "kwds": {}}\n'),
    (["div", "1", "0"], 1, "Failure@demo.div(1, 0) \U0001F513  Response[('fault', 1, 'ZeroDivisionError"),
    (["missing"], 1, "no method 'demo.missing' on this server"),
])
def test_call_prints_the_result_or_fails(served, args, status, out):
    result = vesk("call", "demo", *args, "--port", str(served))
    assert result.returncode == status
    assert result.stdout == out if status == 0 else out in result.stdout


def test_call_finds_the_port_of_the_service_and_reports_an_unreachable_one(served):
    assert vesk("call", "demo", "add", "1", "2", env={"VESK_PORT_DEMO": str(served)}).stdout == "3\n"
    with socket.create_server(("127.0.0.1", 0)) as probe:
        closed_port = probe.getsockname()[1]
    result = vesk("call", "demo", "add", "1", "2", env={"VESK_PORT_DEMO": str(closed_port)})
    assert result.returncode == 1 and "Connection failed (" in result.stdout


def test_id_mints_distinct_identifiers_and_decodes_them():
    minted = vesk("id", "--count", "3", "--worker", "7", "--datacenter", "3")
    assert minted.returncode == 0
    ids = [int(line) for line in minted.stdout.split()]
    assert len(set(ids)) == 3
    decoded = vesk("id", "--decode", str(ids[0]))
    assert decoded.returncode == 0 and decoded.stdout[12:15] == "307" and len(decoded.stdout) == 20
    assert len(vesk("id", "--type", "ts", "--count", "2").stdout.split()) == 2
    refused = vesk("id", "--decode", str(2**200))
    assert refused.returncode == 2 and refused.stderr.startswith("vesk id: ")
