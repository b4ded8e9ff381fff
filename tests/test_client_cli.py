"""python -m vesk: serve, call, id and the end-to-end demo, each in its own process."""

import contextlib
import os
import pathlib
import re
import select
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

from vesk.protocol import REQUEST, RESPONSE
from vesk.ring import Connection
from vesk.server import Server


# Where served_app, what `serve MODULE:ATTRIBUTE` is tried with, is found.
APP = {"PYTHONPATH": str(pathlib.Path(__file__).parent)}


def vesk(*args, env=None, timeout=60):
    return subprocess.run([sys.executable, "-m", "vesk", *args], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


def read_line(stream, timeout=30):
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "no line within the time allowed"
    return stream.readline()


@contextlib.contextmanager
def ended(process):
    """Kills the process if a failure leaves it running, so the test ends."""
    try:
        yield
    finally:
        if process.poll() is None:
            process.kill()


def stop(process, status):
    process.send_signal(signal.SIGINT)
    try:
        assert process.wait(timeout=15) == status
    except subprocess.TimeoutExpired:
        process.kill()   # a server that does not stop fails the test rather than hang it
        raise
    err = process.stderr.read()
    # The server logs what called code raised, with its traceback; it ends without one of its own.
    assert "KeyboardInterrupt" not in err and err.count("Traceback") == err.count(" raised ")
    return err


def test_the_demo_runs_end_to_end_and_exits_cleanly():
    result = vesk("demo")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    for line in ["calc.add(2, 3) -> 5", "connect('ping', types='method')() -> 'pong'",
                 "[calc][ERROR\U0001F92C] Failure@calc.div(1, 0) \U0001F513  Response[('fault', 1, "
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


@pytest.fixture(scope="module")
def served():
    """`python -m vesk serve` as the README runs it: no arguments, the port
    from VESK_PORT_CALC."""
    port = free_port()
    env = {**os.environ, "VESK_PORT_CALC": str(port)}
    server = subprocess.Popen([sys.executable, "-m", "vesk", "serve"], stderr=subprocess.PIPE, text=True, env=env)
    with server:
        try:
            assert read_line(server.stderr) == f"serving 'calc' on 127.0.0.1:{port}; Ctrl-C stops\n"
            yield port
        finally:
            # The operator sees the fault a client caused (calc.div(1, 0) below).
            assert "calc.div(int, int) raised ZeroDivisionError" in stop(server, 130)


def test_the_readme_walk_through_works_as_written(served):
    result = vesk("call", "calc", "add", "1", "2", env={"VESK_PORT_CALC": str(served)})
    assert (result.returncode, result.stdout, result.stderr) == (0, "3\n", "")


@pytest.mark.parametrize("args, status, out, err", [
    (["add", "2", "3"], 0, "5\n", ""),
    (["add", "-1", "0.5"], 0, "-0.5\n", ""),
    (["echo", "text", '{"a": [1, 2.5]}', "null", "é"], 0,
     '{"args": ["text", {"a": [1, 2.5]}, null, "é"], "kwds": {}}\n', ""),
    (["ping", "--function"], 0, '"pong"\n', ""),
    # The longest time-out the socket takes.
    (["add", "2", "3", "--timeout", "9223372036"], 0, "5\n", ""),
    # A deep argument (as deep as every interpreter's JSON reader goes, debug builds included).
    (["echo", "[" * 400 + "]" * 400], 0, '{"args": [' + "[" * 400 + "]" * 400 + '], "kwds": {}}\n', ""),
    # Failures: the client's entry on standard error, nothing on standard output.
    (["div", "1", "0"], 1, "", "Failure@calc.div(1, 0) \U0001F513  Response[('fault', 1, 'ZeroDivisionError"),
    (["missing"], 1, "", "no method 'calc.missing' on this server"),
    # Names the client's proxies answer themselves all go to the server.
    (["__repr__"], 1, "", "no method 'calc.__repr__' on this server"),
    (["raddr"], 1, "", "no method 'calc.raddr' on this server"),
    (["settimeout", "1.0"], 1, "", "no method 'calc.settimeout' on this server"),
    (["_client"], 1, "", "no method 'calc._client' on this server"),
    # Strict JSON out: a non-finite result is refused, not printed as Infinity.
    (["add", "1e308", "1e308"], 1, "", "strict JSON cannot carry"),
    (["echo", "NaN"], 1, "", "strict JSON cannot carry"),
])
def test_call_prints_the_result_alone_or_fails_on_stderr(served, args, status, out, err):
    result = vesk("call", "calc", *args, "--port", str(served))
    assert (result.returncode, result.stdout) == (status, out)
    assert err in result.stderr and "Traceback" not in result.stderr


def test_an_unreachable_service_fails_with_the_clients_report():
    result = vesk("call", "calc", "add", "1", "2", env={"VESK_PORT_CALC": str(free_port())})
    assert (result.returncode, result.stdout) == (1, "")
    assert "Connection failed (" in result.stderr and "3. the server(calc) has been started!" in result.stderr


@pytest.mark.parametrize("args, env, message", [
    (["call", "calc", "add", "1", "2"], {"VESK_PORT_CALC": "abc"}, "VESK_PORT_CALC='abc' is not a port number"),
    (["call", "calc", "add", "1", "2"], {"VESK_PORT_CALC": "70000"}, "VESK_PORT_CALC='70000' is not a port"),
    (["serve"], {"VESK_PORT_CALC": "abc"}, "VESK_PORT_CALC='abc' is not a port number"),
    (["call", "calc", "add", "--port", "99999"], {}, "argument --port: '99999' is not a port number (1-65535)"),
    (["call", "calc", "add", "--port", "0"], {}, "argument --port: '0' is not a port number"),
    (["serve", "--port", "x"], {}, "argument --port: 'x' is not a port number"),
    (["call", "calc", "add", "--timeout", "nan"], {}, "argument --timeout: 'nan' is not a number of seconds"),
    (["call", "calc", "add", "--timeout", "inf"], {}, "argument --timeout: 'inf'"),
    (["call", "calc", "add", "--timeout", "0"], {}, "argument --timeout: '0'"),
    (["call", "calc", "add", "--timeout", "1e10"], {}, "argument --timeout: '1e10' is not a number of seconds above 0 "
                                                       "and at most 9223372036"),
    (["call", "calc", "add", "[" * 60000 + "]" * 60000], {}, "argument ARGS: argument 1 nests more than 1000 levels"),
    (["call", "calc", "add", "1", "{\"\":" * 20000 + "1" + "}" * 20000], {}, "argument ARGS: argument 2 nests"),
    (["call", "calc", "add", "[" * 1001 + "]" * 1001], {}, "argument ARGS: argument 1 nests more than 1000 levels"),
    (["call", "calc", "add", "--host", ""], {}, "argument --host: '' is not a host name"),
    (["serve", "--host", " "], {}, "argument --host: ' ' is not a host name"),
    (["call", "", "add"], {}, "argument SERVICE: '' is not a service name"),
    (["call", "calc", ""], {}, "argument METHOD: '' is not a method name"),
    (["call", "calc"], {}, "the following arguments are required: METHOD"),
    (["serve", "one", "--name", "two"], {}, "two service names given"),
    (["serve", "served_app:server", "--port", "2000"], APP, "argument --port: not allowed when served_app:server "
                                                            "is a Server"),
    (["serve", "served_app:server", "--max-frame", "1M"], APP, "argument --max-frame: not allowed when"),
    (["serve", "served_app:nothing"], APP, "argument SERVICE: 'served_app' has no attribute 'nothing'"),
    (["serve", "no_such_module:app"], APP, "argument SERVICE: no module named 'no_such_module'"),
    (["serve", "served_app:"], APP, "argument SERVICE: 'served_app:' is not MODULE:ATTRIBUTE"),
    (["serve", "--path", "calc.sock", "--port", "2000"], {}, "argument --port: not allowed with --path"),
    (["serve", "--mode", "660"], {}, "argument --mode: only with --path"),
    (["serve", "--path", "calc.sock", "--mode", "778"], {}, "argument --mode: '778' is not permission bits"),
    (["serve", "--max-buffered", "12X"], {}, "argument --max-buffered: '12X' is not a size in bytes"),
    (["serve", "--metrics", "9464"], {}, "argument --metrics: '9464' is not HOST:PORT"),
    (["serve", "--metrics", "localhost:0"], {}, "argument --metrics: 'localhost:0' is not HOST:PORT"),
    (["serve", "served_app:server", "--metrics", "127.0.0.1:9464"], APP, "argument --metrics: not allowed when"),
    (["serve", "--workers", "0"], {}, "argument --workers: '0' is not a count from 1 to 1024"),
    (["serve", "--frame-timeout", "0"], {}, "argument --frame-timeout: '0' is not a number of seconds above 0"),
    (["serve", "--log-level", "loud"], {}, "argument --log-level: invalid choice: 'LOUD'"),
    (["id", "--worker", "-1"], {}, "argument --worker: '-1' is not an id from 0 to 31"),
    (["id", "--worker", "32"], {}, "argument --worker: '32' is not an id from 0 to 31"),
    (["id", "--datacenter", "40"], {}, "argument --datacenter: '40' is not an id from 0 to 31"),
    (["id", "--count", "0"], {}, "argument --count: '0' is not a count"),
    (["id", "--type", "ts", "--readable"], {}, "argument --readable: not allowed with --type ts"),
    (["id", "--type", "ts", "--datacenter", "1"], {}, "argument --datacenter: not allowed with --type ts"),
    (["id", "--decode", "5", "--worker", "1"], {}, "argument --decode: not allowed with --worker"),
    (["id", "--decode", "-5"], {}, "argument --decode: '-5' is not a snowflake id"),
    (["id", "--decode", str(2**200)], {}, "is not a snowflake id of this era"),
    ([], {}, "the following arguments are required: COMMAND"),
])
def test_a_bad_invocation_is_one_line_on_stderr_and_status_2(args, env, message):
    result = vesk(*args, env=env)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr


def test_serve_on_a_port_in_use_fails_in_one_line():
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        result = vesk("serve", "--port", str(port))
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1
    assert result.stderr.startswith(f"python -m vesk serve: cannot serve on 127.0.0.1:{port}: ")


@pytest.mark.parametrize("command", ["serve", "call", "id"])
def test_every_option_says_its_default_in_help(command):
    text = vesk(command, "--help").stdout
    entries = re.split(r"\n  (?=-)", text.partition("\noptions:\n")[2])
    assert len(entries) > 2
    for entry in entries:
        entry = " ".join(entry.split())
        assert entry.startswith("-h, --help") or "(default: " in entry, entry


def test_ctrl_c_during_a_call_exits_130_without_a_traceback():
    arrived, release = threading.Event(), threading.Event()

    def hold():
        arrived.set()
        release.wait(30)
        return "late"

    server = Server("127.0.0.1", 0)
    server.register("hold", hold)
    server.start()
    try:
        call = subprocess.Popen([sys.executable, "-m", "vesk", "call", "hold", "hold", "--function",
                                 "--port", str(server.port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        with call:
            assert arrived.wait(30)
            call.send_signal(signal.SIGINT)
            out, err = call.communicate(timeout=15)
        assert (call.returncode, out) == (130, "")
        assert "@RECV: KeyboardInterrupt" in err and "Traceback" not in err
    finally:
        release.set()
        server.close()


def test_id_mints_distinct_identifiers_and_decodes_them():
    minted = vesk("id", "--count", "3", "--worker", "7", "--datacenter", "3")
    assert minted.returncode == 0
    ids = [int(line) for line in minted.stdout.split()]
    assert len(set(ids)) == 3
    decoded = vesk("id", "--decode", str(ids[0]))
    assert decoded.returncode == 0 and decoded.stdout[12:15] == "307" and len(decoded.stdout) == 20
    readable = vesk("id", "--readable", "--worker", "31", "--datacenter", "3")
    assert readable.returncode == 0 and readable.stdout[12:15] == "331"
    stamps = vesk("id", "--type", "ts", "--count", "2", "--worker", "5").stdout.split()
    assert len({int(stamp) for stamp in stamps}) == 2


def test_sigterm_stops_serve_after_answering_the_call_in_flight():
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "vesk", "serve", "--port", str(port)], stderr=subprocess.PIPE,
                              text=True)
    with server:
        assert read_line(server.stderr).startswith("serving 'calc'")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            connection = Connection(sock)
            connection.send((REQUEST, 1, "calc.sleep", [0.5], {}))
            time.sleep(0.2)                            # the call is running
            server.send_signal(signal.SIGTERM)
            assert connection.recv() == (RESPONSE, 1, 0.5)
        assert server.wait(timeout=15) == 0
        assert "Traceback" not in server.stderr.read()


@pytest.mark.parametrize("target, options, method, args, result", [
    ("served_app:jobs", [], "jobs.submit", ["x"], "queued x"),
    ("served_app:hello", ["--name", "greet", "--workers", "1", "--max-frame", "64K"], "greet", ["you"], "hello you"),
    ("served_app:server", [], "jobs.submit", ["y"], "queued y"),
])
def test_serve_serves_a_module_attribute_and_sigterm_ends_it_with_0(tmp_path, target, options, method, args,
                                                                    result):
    port = [] if target.endswith(":server") else ["--port", str(free_port())]
    with subprocess.Popen([sys.executable, "-m", "vesk", "serve", target, *options, *port], stderr=subprocess.PIPE,
                          text=True, env={**os.environ, **APP}, cwd=tmp_path) as server, ended(server):
        first = read_line(server.stderr)
        address = re.fullmatch(r"serving .* on 127\.0\.0\.1:(\d+); Ctrl-C stops\n", first)
        assert address, first
        with socket.create_connection(("127.0.0.1", int(address.group(1))), timeout=10) as sock:
            connection = Connection(sock)
            connection.send((REQUEST, 1, method, args, {}))
            assert connection.recv() == (RESPONSE, 1, result)
            if target != "served_app:server":       # the function ping beside it, for health checks
                connection.send((REQUEST, 2, "ping", [], {}))
                assert connection.recv() == (RESPONSE, 2, "pong")
        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=15) == 0
        err = server.stderr.read()
    assert "Traceback" not in err
    # The server's own lines at INFO: where it serves, with what, and its end.
    assert re.search(r"vesk\.server INFO: serving on 127\.0\.0\.1:\d+ with \d+ workers?; frame_timeout=", err), err
    # The client's connection was closed; the server may not have seen it yet.
    assert re.search(r"vesk\.server INFO: closed after \d+ calls? on 1 connection, [01] still open\n", err), err


def test_serve_with_metrics_scraped_over_http():
    import urllib.request

    port, metrics = free_port(), free_port()
    with subprocess.Popen([sys.executable, "-m", "vesk", "serve", "--port", str(port), "--metrics",
                           f"127.0.0.1:{metrics}"], stderr=subprocess.PIPE, text=True) as server, ended(server):
        assert read_line(server.stderr).startswith("serving 'calc'")
        read_line(server.stderr)
        assert read_line(server.stderr).rstrip().endswith(f"; metrics at http://127.0.0.1:{metrics}/metrics")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            connection = Connection(sock)
            connection.send((REQUEST, 1, "calc.add", [2, 3], {}))
            assert connection.recv() == (RESPONSE, 1, 5)
        with urllib.request.urlopen(f"http://127.0.0.1:{metrics}/metrics", timeout=10) as answer:
            text = answer.read().decode()
        stop(server, 130)
    assert 'vesk_server_calls_total{method="calc.add"} 1\n' in text


def test_serve_on_a_unix_socket_with_its_mode(tmp_path):
    path = tmp_path / "calc.sock"
    with subprocess.Popen([sys.executable, "-m", "vesk", "serve", "--path", str(path), "--mode", "660",
                           "--log-level", "warning"], stderr=subprocess.PIPE, text=True) as server, ended(server):
        assert read_line(server.stderr) == f"serving 'calc' on {path}; Ctrl-C stops\n"
        assert stat.S_IMODE(path.stat().st_mode) == 0o660
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(10)
            sock.connect(str(path))
            connection = Connection(sock)
            connection.send((REQUEST, 1, "calc.add", [2, 3], {}))
            assert connection.recv() == (RESPONSE, 1, 5)
        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=15) == 0
        assert "INFO" not in server.stderr.read()
    assert not path.exists()
