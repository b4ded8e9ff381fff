"""Every shell and Python block of the README and docs/ runs as it is written:
here, each in a process of its own, or where ELSEWHERE says."""

import contextlib
import fcntl
import os
import pathlib
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```(sh|python)\n(.*?)^```$", re.MULTILINE | re.DOTALL)

# What the pages call calc.py: "holds `calculator = Calculator()`".
CALC_PY = textwrap.dedent("""\
    class Calculator:
        def add(self, a, b):
            return a + b

    calculator = Calculator()
""")


def blocks():
    """(page, first line, text) of each shell and Python block."""
    for page in PAGES:
        for match in BLOCK.finditer(page.read_text(encoding="utf-8")):
            text = match.group(2)
            yield page.relative_to(ROOT).as_posix(), text.splitlines()[0], text


def block(page, holding):
    """The one block of `page` whose text holds `holding`."""
    (text,) = [text for where, _, text in blocks() if where == page and holding in text]
    return text


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


@contextlib.contextmanager
def fixed_port(port):
    """The page's own port, held against other runs of this suite on the
    machine meanwhile; skipped when something else has it."""
    with open(os.path.join(tempfile.gettempdir(), f"vesk-tests-port-{port}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            socket.create_server(("0.0.0.0", port)).close()
        except OSError:
            pytest.skip(f"port {port}, which the page's servers bind, is in use here")
        yield port


@pytest.fixture
def place(tmp_path):
    """A directory to run a block in, as the top of a checkout: `.venv` is the
    environment running these tests, and calc.py is there."""
    if sys.prefix == sys.base_prefix:
        pytest.skip("not run from a virtual environment, which the blocks activate")
    (tmp_path / ".venv").symlink_to(sys.prefix)
    (tmp_path / "calc.py").write_text(CALC_PY)
    return tmp_path


def environment(**ports):
    """The environment, with PATH leading to this interpreter (as the pages'
    `python` is) and the services' ports where the pages leave them to
    get_port."""
    env = {**os.environ, "PATH": f"{pathlib.Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"}
    env.pop("LOGGER", None)
    env.update({f"VESK_PORT_{name.upper()}": str(port) for name, port in ports.items()})
    return env


def run(language, text, cwd, env, timeout=60):
    command = ["sh", "-c", text] if language == "sh" else [sys.executable, "-c", text]
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


@contextlib.contextmanager
def serving(command, cwd, env, ready):
    """Runs `command` in a session of its own until `ready` (a line of its
    standard error) shows; on leaving, SIGTERM to the session, and its status."""
    process = subprocess.Popen(command, cwd=cwd, env=env, stderr=subprocess.PIPE, text=True, start_new_session=True)
    status = []
    try:
        seen = ""
        while ready not in seen:
            assert select.select([process.stderr], [], [], 30)[0], f"no {ready!r} within 30 s: {seen}"
            line = process.stderr.readline()
            assert line, f"ended before {ready!r}: {seen}"
            seen += line
        yield status
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        status.append(process.wait(15))
        process.stderr.close()


def demo_server(cwd, port):
    return serving([sys.executable, "-m", "vesk", "serve"], cwd, environment(calc=port), "serving 'calc'")


# ---------------------------------------------------------------- README

README, DEPLOYING, PROTOCOL = "README.md", "docs/deploying.md", "docs/protocol.md"

# The blocks run here, each by a text that only it holds.
PRINTING, LOGGING, IDS = "iprint(\"disk almost full\"", "logger = ilog(", "ids = SFID(worker_id=1)"
SERVING, CLIENT, AIO = "server.start()                       # serves", "calc = connect(\"calc\")", "asyncio.run(main())"
FIRST_TERMINAL, SECOND_TERMINAL, OWN_CODE = "python -m vesk serve   ", "call calc add 1 2       # prints 3", "serve jobs:queue"
SERVER_COMMAND, SERVER_SCRIPT = "--host 0.0.0.0 --port 28111\n", "server.serve_forever()"
UNIX_SCRIPT, UNIX_COMMAND = "Server(path=\"calc.sock\"", "--path calc.sock"
DECODE_BUDGET = "Connection(ours, max_decoded="
CHANNEL = "with vesk.channel.connect(\"calc\") as calc:"
HERE = {README: [PRINTING, LOGGING, IDS, SERVING, CLIENT, AIO, CHANNEL, FIRST_TERMINAL, SECOND_TERMINAL, OWN_CODE],
        DEPLOYING: [SERVER_COMMAND, SERVER_SCRIPT, UNIX_SCRIPT, UNIX_COMMAND], PROTOCOL: [DECODE_BUDGET]}


@pytest.mark.parametrize("holding, check", [
    (PRINTING, lambda out, place: all(text in out for text in ("disk almost full", "[billing][INFO", "charge(3)",
                                                               "ZeroDivisionError: division by zero"))),
    (LOGGING, lambda out, place: "slow query" in (place / "log" / "Server.log").read_text(encoding="utf-8")),
    (IDS, lambda out, place: out == ""),
    (SERVING, lambda out, place: int(out) > 0),
], ids=["printing", "logging", "ids", "serving"])
def test_readme_blocks_that_stand_alone(place, holding, check):
    result = run("python", block(README, holding), place, environment())
    assert result.returncode == 0, result.stderr
    assert check(result.stdout, place), result.stdout


@pytest.mark.parametrize("holding, out", [
    (CLIENT, ""),
    (AIO, "3\npong\nZeroDivisionError division by zero\n4\n"),
    (CHANNEL, "3\npong\n1998\nZeroDivisionError division by zero\n4\n"),
], ids=["vesk.client", "vesk.aio", "vesk.channel"])
def test_readme_clients_against_the_demo_service(place, holding, out):
    port = free_port()
    with demo_server(place, port):
        result = run("python", block(README, holding), place, environment(calc=port))
    assert (result.returncode, result.stdout) == (0, out), result.stderr


def test_readme_command_line_in_two_terminals(place):
    env = environment(calc=free_port())
    with serving(["sh", "-c", block(README, FIRST_TERMINAL)], place, env, "serving 'calc'"):
        result = run("sh", block(README, SECOND_TERMINAL), place, env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == ["3", '{"args": ["text", {"a": [1, 2]}], "kwds": {}}', '"pong"']
    assert len(lines) == 7 and all(re.fullmatch(r"\d+", line) for line in lines[3:]), lines
    assert len(lines[6]) == 19 and lines[6][13:15] == "07"      # the readable form: worker 07


def test_readme_serving_your_own_code(place):
    result = run("sh", block(README, OWN_CODE), place, environment(jobs=free_port()))
    assert (result.returncode, result.stdout) == (0, '"queued report"\n'), result.stderr
    assert re.search(r"vesk\.server INFO: closed after \d+ calls? on \d+ connections?, \d+ still open", result.stderr), result.stderr


# ---------------------------------------------------------------- docs/deploying.md

@pytest.mark.parametrize("language, holding", [("sh", SERVER_COMMAND), ("python", SERVER_SCRIPT)])
def test_deploying_a_server_serves_calc_on_its_port_until_sigterm(place, language, holding):
    text = block(DEPLOYING, holding)
    command = ["sh", "-c", text] if language == "sh" else [sys.executable, "-c", text]
    with fixed_port(28111) as port:
        process = subprocess.Popen(command, cwd=place, env=environment(), stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        try:
            assert call_when_listening(port) == ["response", 1, 5]
        finally:
            if language == "sh":
                os.killpg(process.pid, signal.SIGTERM)
            else:
                process.send_signal(signal.SIGTERM)
            status = process.wait(15)
            err = process.stderr.read()
            process.stderr.close()
    if language == "python":
        assert status == 0, err          # serve_forever() returned, and the script ended
    assert "Traceback" not in err


def call_when_listening(port, deadline=30.0):
    from vesk.ring import Connection

    ends = time.monotonic() + deadline
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            break
        except OSError:
            assert time.monotonic() < ends, f"nothing listens on {port}"
            time.sleep(0.05)
    with sock:
        connection = Connection(sock)
        connection.send(("request", 1, "calc.add", [2, 3], {}))
        return list(connection.recv())


@pytest.mark.parametrize("language, holding", [("python", UNIX_SCRIPT), ("sh", UNIX_COMMAND)])
def test_deploying_a_unix_socket(place, language, holding):
    result = run(language, block(DEPLOYING, holding), place, environment())
    assert (result.returncode, result.stdout) == (0, "3\n"), result.stderr
    assert not (place / "calc.sock").exists()


# ---------------------------------------------------------------- docs/protocol.md

def test_protocol_a_clients_decode_budget(place):
    result = run("python", block(PROTOCOL, DECODE_BUDGET), place, environment())
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"incoming message decodes to more than \d+ bytes, past the limit of 1048576\n", result.stdout)


# ---------------------------------------------------------------- the rest

# Blocks run elsewhere, by their first line: where, and how.
ELSEWHERE = {
    "make demo   # the main job: a server, calls through the client, coloured output, ids":
        ".ci/run runs make test, this suite, in which test_client_cli runs the demo",
    "pip install .            # CPython 3.13 or newer, free-threaded or not":
        "tools/wheels.sh (make wheels) installs the sdist and the wheels into fresh environments",
    "python3.13t -m venv env": "tools/wheels.sh installs each wheel into a fresh venv and runs this suite "
                               "with it, its calls of python -m vesk included",
    'echo "set server vesk/s2 state drain" | socat stdio /run/haproxy/admin.sock   # no new connection goes to s2':
        "tests/test_deploy.py, drained: the same steps through HAProxy's stats socket",
    "import ssl": "tests/test_deploy.py, test_tls_bind_with_aio_client, against the test's own certificate",
    "make cluster-demo": "tests/test_deploy.py runs its Cluster; make cluster-demo itself until Ctrl-C",
}


def test_every_block_is_run_here_or_elsewhere():
    for page, first_line, text in blocks():
        runs = [holding for holding in HERE.get(page, []) if holding in text]
        assert len(runs) + (first_line in ELSEWHERE) == 1, f"{page}: run {runs} here, and " \
            f"{ELSEWHERE.get(first_line, 'nowhere else')}: {first_line!r}"
    lines = {first for _, first, _ in blocks()}
    assert set(ELSEWHERE) <= lines, f"no longer in the pages: {set(ELSEWHERE) - lines}"


def test_the_deploying_configuration_is_what_the_tool_prints():
    text = (ROOT / "docs" / "deploying.md").read_text(encoding="utf-8")
    command = re.search(r"`python (tools/cluster\.py config [^`]+)`", text).group(1).split()
    printed = subprocess.run([sys.executable, *command], cwd=ROOT, capture_output=True, text=True, timeout=30)
    shown = re.search(r"^```haproxy\n(.*?)^```$", text, re.MULTILINE | re.DOTALL).group(1)
    assert printed.stdout == shown


@pytest.mark.parametrize("own_port", [True, False], ids=["calc's own port", "another port"])
def test_the_cluster_demos_lines_to_try_call_through_its_port(place, monkeypatch, own_port):
    """`make cluster-demo` prints them; on calc's own port they need no --port."""
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        import cluster
    finally:
        sys.path.remove(str(ROOT / "tools"))
    port = free_port()
    monkeypatch.setenv("VESK_PORT_CALC", str(port if own_port else free_port()))
    lines = cluster.try_lines(sys.executable, port)
    assert (f"--port {port}" in lines[0]) == (not own_port)
    with demo_server(place, port):
        for line in lines:
            command = line.split(":", 1)[1].strip() if line.lstrip().startswith("try:") else line.strip()
            result = run("sh", command, place, environment(calc=int(os.environ["VESK_PORT_CALC"])))
            assert (result.returncode, result.stdout) == (0, "3\n"), (command, result.stderr)
