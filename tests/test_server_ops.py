"""The server as operators run it: on a Unix socket, stopped by signals, and
what it writes to its log."""

import errno
import logging
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vesk.protocol import REQUEST, RESPONSE
from vesk.ring import Connection
from vesk.server import Server


def add(a, b):
    return a + b


def unix_call(path, method="add", *args):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(5)
        sock.connect(path)
        connection = Connection(sock)
        connection.send((REQUEST, 1, method, args or (2, 3), {}))
        return connection.recv()


# ---------------------------------------------------------------- Unix sockets

@pytest.mark.parametrize("umask, mode", [(0o077, 0o660), (0o000, 0o600), (0o022, 0o666)],
                         ids=lambda value: f"{value:03o}")
def test_a_unix_socket_has_its_mode_from_its_first_moment(tmp_path, umask, mode):
    """Watched from another thread while servers come and go at the path, the
    file is never seen with any other permissions, whatever the umask."""
    path = str(tmp_path / "calc.sock")
    seen, done = set(), threading.Event()

    def watch():
        while not done.is_set():
            try:
                seen.add(stat.S_IMODE(os.lstat(path).st_mode))
            except FileNotFoundError:
                pass

    watcher = threading.Thread(target=watch)
    previous = os.umask(umask)
    try:
        watcher.start()
        for _ in range(30):
            with Server(path=path, mode=mode, workers=1) as server:
                server.register("add", add)
                server.start()
                assert unix_call(path) == (RESPONSE, 1, 5)
    finally:
        os.umask(previous)
        done.set()
        watcher.join()
    assert seen == {mode}
    assert os.listdir(tmp_path) == []          # nothing left: neither the socket nor a private directory


def test_the_default_mode_lets_the_owner_alone_connect(tmp_path):
    with Server(path=str(tmp_path / "s")) as server:
        assert stat.S_IMODE(os.stat(server.path).st_mode) == 0o600
        assert server.address == (server.path, 0) and server.port == 0


def left_by_a_server_gone(path):
    dead = socket.socket(socket.AF_UNIX)
    dead.bind(path)
    dead.close()                               # the file stays, with no one listening


@pytest.mark.parametrize("found, error", [
    ("nothing", None),
    ("a socket no one listens on", None),
    ("a live server", OSError),
    ("a file", FileExistsError),
])
def test_a_path_is_taken_over_only_from_a_server_that_is_gone(tmp_path, found, error):
    path = str(tmp_path / "calc.sock")
    live = None
    if found == "a socket no one listens on":
        left_by_a_server_gone(path)
    elif found == "a live server":
        live = Server(path=path, workers=1)
        live.register("add", lambda a, b: "the first server's")
        live.start()
    elif found == "a file":
        (tmp_path / "calc.sock").write_text("someone's data")
    try:
        if error is None:
            with Server(path=path, workers=1) as server:
                server.register("add", add)
                server.start()
                assert unix_call(path) == (RESPONSE, 1, 5)
            assert not os.path.exists(path)
        else:
            with pytest.raises(error) as raised:
                Server(path=path, workers=1)
            if live is not None:
                assert raised.value.errno == errno.EADDRINUSE
                assert unix_call(path) == (RESPONSE, 1, "the first server's")
            else:
                assert (tmp_path / "calc.sock").read_text() == "someone's data"
            assert sorted(os.listdir(tmp_path)) == ["calc.sock"]
    finally:
        if live is not None:
            live.close()


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_close_leaves_a_socket_file_that_is_not_its_own(tmp_path):
    """A forked child that closes its copy of the server leaves the parent's
    listener and file alone; a server whose path another has taken since
    leaves that one's file."""
    path = str(tmp_path / "calc.sock")
    with Server(path=path, workers=1) as server:
        server.register("add", add)
        server.start()
        pid = os.fork()
        if pid == 0:                            # the child: close, and go
            try:
                server.close()
            finally:
                os._exit(0)
        assert os.waitpid(pid, 0)[1] == 0
        assert os.path.exists(path)
        assert unix_call(path) == (RESPONSE, 1, 5)
        # The path is handed to a new server (a restart in place).
        os.unlink(path)
        with Server(path=path, workers=1) as successor:
            successor.register("add", lambda a, b: "the successor's")
            successor.start()
            server.close()
            assert unix_call(path) == (RESPONSE, 1, "the successor's")
    assert not os.path.exists(path)


@pytest.mark.parametrize("keywords, error", [
    (dict(path="s", port=28111), ValueError),
    (dict(path="s", host="::1"), ValueError),
    (dict(path="s", mode=0o1777), ValueError),
    (dict(path="s", mode="660"), ValueError),
    (dict(path="missing-directory/s"), FileNotFoundError),
])
def test_a_unix_socket_refuses_what_does_not_apply(tmp_path, monkeypatch, keywords, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        Server(**keywords)
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- signals

SCRIPT = """
import signal, sys, time
from vesk.server import Server

def sleep(seconds):
    time.sleep(seconds)
    return seconds

server = Server(workers=2)
server.register("sleep", sleep)
{setup}
print(server.port, flush=True)
server.serve_forever()
print("returned;", "SIGTERM", "restored" if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL else "not restored",
      flush=True)
"""

OWN_HANDLER = "signal.signal(signal.SIGTERM, lambda signum, frame: print('handled', flush=True))"


@pytest.mark.parametrize("setup, sent, status, out", [
    # Nothing handles SIGTERM: the call in flight is answered, and the script goes on.
    ("", [signal.SIGTERM], 0, ["returned; SIGTERM restored"]),
    # Ctrl-C: answered too, then KeyboardInterrupt ends the script.
    ("", [signal.SIGINT], -signal.SIGINT, []),
    # The program's own handler is left in place: the server goes on serving.
    (OWN_HANDLER, [signal.SIGTERM, signal.SIGINT], -signal.SIGINT, ["handled"]),
], ids=["SIGTERM", "SIGINT", "own SIGTERM handler"])
def test_a_signal_stops_serve_forever_after_the_call_in_flight(setup, sent, status, out):
    script = SCRIPT.format(setup=setup)
    with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as process:
        port = int(process.stdout.readline())
        for signum in sent:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                connection = Connection(sock)
                connection.send((REQUEST, 1, "sleep", [0.4], {}))
                time.sleep(0.15)                       # the call is running
                process.send_signal(signum)
                assert connection.recv() == (RESPONSE, 1, 0.4)
        assert process.wait(15) == status
        assert process.stdout.read().splitlines() == out
        err = process.stderr.read()
    assert ("KeyboardInterrupt" in err) == (status != 0)


def test_sigterm_that_interrupts_no_accept_still_stops_serve_forever():
    """A signal that lands just before accept() begins, or in another thread,
    interrupts no system call of the main thread's; its handler must run all
    the same.  Here another thread takes the SIGTERM."""
    script = textwrap.dedent("""
        import signal, threading, time
        from vesk.server import Server

        server = Server(workers=1)

        def elsewhere():
            time.sleep(0.5)                 # serve_forever() is waiting in accept() by now
            signal.pthread_kill(threading.get_ident(), signal.SIGTERM)

        threading.Thread(target=elsewhere).start()
        server.serve_forever()
        print("returned", flush=True)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout) == (0, "returned\n"), result.stderr


# ---------------------------------------------------------------- the log

def test_the_log_says_when_serving_starts_and_stops(caplog, tmp_path):
    wheres = []
    with caplog.at_level(logging.INFO, logger="vesk.server"):
        for server in (Server("127.0.0.1", 0, workers=3, max_buffered=1 << 20, frame_timeout=2.5),
                       Server(path=str(tmp_path / "s"), workers=1)):
            with server:
                server.register("add", add)
                server.start()
                wheres.append(server.path or f"127.0.0.1:{server.port}")
                held = [socket.socket(socket.AF_UNIX if server.path else socket.AF_INET) for _ in range(2)]
                for sock in held:
                    sock.connect(server.path or server.address)
                Connection(held[0]).send((REQUEST, 1, "add", [1, 2], {}))
                assert Connection(held[0]).recv() == (RESPONSE, 1, 3)
                deadline = time.monotonic() + 5
                while server.connections < 2 and time.monotonic() < deadline:   # the other one taken up too
                    time.sleep(0.01)
            for sock in held:
                sock.close()
    lines = [record.getMessage() for record in caplog.records if record.name == "vesk.server"]
    assert lines == [
        f"serving on {wheres[0]} with 3 workers; frame_timeout=2.5 s, send_timeout=10 s, min_send_rate=4096 B/s, "
        "max_connections=4096, max_buffered=1 MiB, max_unsent=64 MiB, max_decoded=64 MiB, max_frame=16 MiB, "
        "max_calls=256, max_connection_calls=1024",
        "closed after 1 call on 2 connections, 2 still open",
        f"serving on {wheres[1]} with 1 worker; frame_timeout=10 s, send_timeout=10 s, min_send_rate=4096 B/s, "
        "max_connections=4096, max_buffered=64 MiB, max_unsent=64 MiB, max_decoded=64 MiB, max_frame=16 MiB, "
        "max_calls=256, max_connection_calls=1024",
        "closed after 1 call on 2 connections, 2 still open"]


def test_what_called_code_raises_is_logged_with_its_controls_escaped(caplog):
    def forge(text, *rest, **kwds):
        error = ValueError(f"\x1b[31m{text}\n[fake] ERROR all is lost\x07")
        error.add_note("note\rover")
        raise error

    with caplog.at_level(logging.ERROR, logger="vesk.server"), Server(workers=1) as server:
        server.register("forge\x1b]0;title\x07", forge)
        server.start()
        with socket.create_connection(server.address, timeout=5) as sock:
            connection = Connection(sock)
            connection.send((REQUEST, "\x1b[2J", "forge\x1b]0;title\x07", ["given", [1]], {"k\x1b": None}))
            assert connection.recv()[0] == "fault"
    (record,) = [record for record in caplog.records if record.name == "vesk.server"]
    text = record.getMessage()
    assert not any(ord(char) < 0x20 and char != "\n" for char in text), text
    lines = text.splitlines()
    # With the peer, the message id and what the call was given, by type.
    assert re.fullmatch(r"forge\\x1b\]0;title\\x07\(str, list, k\\x1b=NoneType\) raised ValueError: "
                        r"\\x1b\[31mgiven\\x0a\[fake\] ERROR all is lost\\x07; peer 127\.0\.0\.1:\d+, id '\\x1b\[2J'",
                        lines[0]), lines[0]
    assert lines[1] == "Traceback (most recent call last):"
    assert lines[-2:] == [r"ValueError: \x1b[31mgiven\x0a[fake] ERROR all is lost\x07", r"note\x0dover"]
    # No line but the exception's own carries what the client sent.
    assert [line for line in lines if "fake" in line] == [lines[0], lines[-2]]
