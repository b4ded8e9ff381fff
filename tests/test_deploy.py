"""Three servers behind HAProxy on loopback, as docs/deploying.md sets them
up: failover under load from 8 client threads while one server stops and
returns, and TLS terminated by HAProxy.

Skipped, with the reason, when haproxy is not installed and cannot be
installed with apt-get."""

import asyncio
import json
import pathlib
import signal
import socket
import ssl
import struct
import sys
import threading
import time

import pytest

from vesk.client import connect

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import cluster as deploy  # noqa: E402

THREADS = 8
AIO_CLIENTS = 4      # vesk.aio proxies, each with AIO_IN_FLIGHT calls on its one connection
AIO_IN_FLIGHT = 8


@pytest.fixture(scope="module")
def cluster():
    try:
        started = deploy.Cluster(3, tls=True)
    except deploy.Unavailable as error:
        pytest.skip(f"no HAProxy: {error}")
    with started:
        yield started


class Recorder:
    """The client's printer: notes each failure it reports and returns a
    text of its own, which the failed call returns."""

    def __init__(self):
        self.last = None

    def critical(self, message):
        self.last = f"failed: {message}"
        return self.last

    error = critical


class Driver:
    """8 threads, each with its own client through HAProxy, calling
    calc.add(a, b) with operands unique to the call, so an answer that
    belongs to another call cannot pass for a right one."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.generation = 0          # raised: every thread opens a new connection
        self.lock = threading.Lock()
        self.ok = [0] * THREADS
        self.failed = []             # (thread, time, returned)
        self.wrong = []              # (thread, expected, returned)
        self.recovered = []          # (thread, time of the first right answer after a failure)
        self.streak = 0              # most failures in a row in one thread
        self.fresh = [(0, 0)] * THREADS   # (generation of the connection, right answers on it)
        self.errors = []
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True) for i in range(THREADS)]
        for thread in self.threads:
            thread.start()

    def run(self, index):
        try:
            # Longer than HAProxy takes to find a hung server, so a client
            # that gives up reconnects to a healthy one.
            calc = connect("calc", port=self.port, timeout=10)
            recorder = calc._client.log = Recorder()
            generation, count, streak, fresh = 0, 0, 0, 0
            while not self.stop.is_set():
                if generation != self.generation:
                    generation, fresh = self.generation, 0
                    calc._client._connection.close()    # the next call connects anew
                count += 1
                a, b = index * 10**9 + count, count % 997
                result = calc.add(a, b)
                if result == a + b and type(result) is int:
                    self.ok[index] += 1
                    fresh += 1
                    self.fresh[index] = (generation, fresh)
                    if streak:
                        with self.lock:
                            self.recovered.append((index, time.monotonic()))
                        streak = 0
                elif result is None or result is recorder.last:
                    streak += 1
                    with self.lock:
                        self.failed.append((index, time.monotonic(), result))
                        self.streak = max(self.streak, streak)
                else:
                    with self.lock:
                        self.wrong.append((index, a + b, result))
        except BaseException as error:
            self.errors.append(error)

    def calls(self):
        return sum(self.ok) + len(self.failed) + len(self.wrong)

    def wait(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while not condition():
            assert not self.errors, self.errors
            assert time.monotonic() < deadline, f"{what} within {timeout} s"
            time.sleep(0.01)

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(30)
        assert not any(thread.is_alive() for thread in self.threads), "a client thread is stuck"
        assert not self.errors, self.errors


class AioDriver:
    """vesk.aio proxies through HAProxy on an event loop of their own, each
    keeping AIO_IN_FLIGHT calls of calc.add in flight on its connection,
    each call's operands its own."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.ok = 0
        self.failed = []             # (proxy, time, exception)
        self.wrong = []              # (proxy, expected, returned)
        self.errors = []
        self.thread = threading.Thread(target=lambda: asyncio.run(self.main()), daemon=True)
        self.thread.start()

    async def main(self):
        try:
            await asyncio.gather(*(self.run(index) for index in range(AIO_CLIENTS)))
        except BaseException as error:
            self.errors.append(error)

    async def run(self, index):
        from vesk import aio

        async with aio.connect("calc", port=self.port, timeout=10) as calc:
            count = 0
            while not self.stop.is_set():
                operands = [((THREADS + index) * 10**9 + count + i, i) for i in range(AIO_IN_FLIGHT)]
                count += AIO_IN_FLIGHT
                results = await asyncio.gather(*(calc.add(a, b) for a, b in operands), return_exceptions=True)
                for (a, b), result in zip(operands, results):
                    if isinstance(result, BaseException):
                        self.failed.append((index, time.monotonic(), result))
                    elif result == a + b and type(result) is int:
                        self.ok += 1
                    else:
                        self.wrong.append((index, a + b, result))

    def finish(self):
        self.stop.set()
        self.thread.join(30)
        assert not self.thread.is_alive(), "the vesk.aio clients are stuck"
        assert not self.errors, self.errors


def drain(cluster, index):
    # "drain", not "maint": a server in maintenance counts as marked down,
    # and HAProxy would cut its sessions (on-marked-down shutdown-sessions)
    # under the calls in flight.
    cluster.set_state(index, "drain")
    cluster.stop_server(index, signal.SIGTERM)


def undrain(cluster, index):
    cluster.start_server(index)
    cluster.set_state(index, "ready")


# How a server goes away and comes back, the most failures one client may
# see in a row (None: not bounded), and whether the vesk.aio clients lose
# no call.
OUTAGES = {
    # The planned restart of docs/deploying.md: HAProxy sends it no new
    # connection, then SIGTERM: it answers its calls in flight, closes its
    # connections and ends.
    "drained": (drain, undrain, 1, True),
    # A crash: the kernel resets its connections; started again.  A client
    # that reconnects at once may reach it again while the process is still
    # ending, before the health check marks it down: then a second failure.
    "killed": (lambda c, i: c.stop_server(i, signal.SIGKILL), lambda c, i: c.start_server(i), 2, False),
    # Hung: it accepts connections but answers nothing, so only the health
    # check's real call finds it out; HAProxy then cuts its sessions.
    "hung": (lambda c, i: c.pause_server(i), lambda c, i: c.pause_server(i, False), 1, False),
    # Ctrl-C with no word to HAProxy: while the server closes, its listener
    # is still open, so a client that reconnects at once may land on it
    # again before the health check marks it down.
    "interrupted": (lambda c, i: c.stop_server(i, signal.SIGINT), lambda c, i: c.start_server(i), None, False),
}


@pytest.mark.parametrize("outage", OUTAGES)
def test_failover_under_load(cluster, outage, capsys):
    take_down, bring_back, most_in_a_row, aio_loses_none = OUTAGES[outage]
    driver = Driver(cluster.port)
    multiplexed = AioDriver(cluster.port)
    try:
        driver.wait(lambda: min(driver.ok) >= 200 and multiplexed.ok >= 2000, 30, "every client answered")
        # The server with the most clients goes away.
        stats = cluster.stats()
        victim = max(range(3), key=lambda i: int(stats[f"s{i + 1}"]["scur"]))
        name = f"s{victim + 1}"
        assert int(stats[name]["scur"]) >= 1
        sessions_before = int(stats[name]["stot"])
        ok_before = sum(driver.ok)
        stopped = time.monotonic()
        take_down(cluster, victim)
        # A drained server that has ended by the first look is down already.
        detected = cluster.wait_status(victim, ("DRAIN", "DOWN") if outage == "drained" else "DOWN")
        driver.wait(lambda: sum(driver.ok) >= ok_before + 2000, 30, "the other servers answered meanwhile")
        returned = time.monotonic()
        bring_back(cluster, victim)
        rejoined = cluster.wait_status(victim, "UP")
        # The vesk.aio clients' connections, asked to move as they age,
        # reach it again while the threads keep theirs.
        aio_ok = multiplexed.ok
        driver.wait(lambda: int(cluster.stats()[name]["scur"]) >= 1, 30, "a connection moved to the returned server")
        driver.wait(lambda: multiplexed.ok >= aio_ok + 2000, 30, "the vesk.aio clients answered meanwhile")
        # Clients that connect now reach the returned server as well.
        driver.generation += 1
        driver.wait(lambda: all(g == driver.generation and n >= 200 for g, n in driver.fresh), 30,
                    "every thread answered on a new connection")
        stats = cluster.stats()
    finally:
        driver.finish()
        multiplexed.finish()
        cluster.restore()       # for the next case, even when this one failed

    assert driver.wrong == [], f"{len(driver.wrong)} wrong answers, first {driver.wrong[:3]}"
    assert multiplexed.wrong == [], f"{len(multiplexed.wrong)} wrong answers, first {multiplexed.wrong[:3]}"
    if aio_loses_none:
        assert multiplexed.failed == [], f"{len(multiplexed.failed)} vesk.aio calls failed, first " \
            f"{[(i, round(t - stopped, 3), repr(e)) for i, t, e in multiplexed.failed[:3]]}"
    assert all(t >= stopped for _, t, _ in multiplexed.failed), "a vesk.aio call failed before the outage"
    # A failure is one printed failure; the next call reconnects through
    # HAProxy to a healthy server.
    if most_in_a_row is not None:
        assert driver.streak <= most_in_a_row, f"{driver.streak} failures in a row in one thread: " \
            f"{[(i, round(t - stopped, 3), r) for i, t, r in driver.failed]}"
    assert all(t >= stopped for _, t, _ in driver.failed), "a call failed before the outage"
    assert int(stats[name]["stot"]) > sessions_before, f"{name} took no connection after it returned"

    # The figures the deployment notes quote.
    last_failure = max((t for _, t, _ in driver.failed), default=stopped)
    recovery = max((t for _, t in driver.recovered), default=stopped)
    with capsys.disabled():
        print(f"\n  {outage}: {driver.calls()} calls, {len(driver.failed)} failed "
              f"(at most {driver.streak} in a row), 0 wrong; "
              f"out of rotation after {detected:.2f} s, UP {rejoined:.2f} s after it returned; "
              f"last failure {last_failure - stopped:.2f} s and every client answered again "
              f"{recovery - stopped:.2f} s after the outage began "
              f"({returned - stopped:.1f} s down); "
              f"vesk.aio: {multiplexed.ok + len(multiplexed.failed)} calls, {len(multiplexed.failed)} failed "
              f"({len({i for i, _, _ in multiplexed.failed})} of {AIO_CLIENTS} clients)")


def read_frame(sock):
    def exactly(size):
        data = b""
        while len(data) < size:
            chunk = sock.recv(size - len(data))
            assert chunk, "connection closed mid-frame"
            data += chunk
        return data
    (size,) = struct.unpack(">I", exactly(4))
    return json.loads(exactly(size))


@pytest.fixture(scope="module")
def trusting(cluster):
    if cluster.no_tls:
        pytest.skip(f"no TLS: {cluster.no_tls}")
    return ssl.create_default_context(cafile=cluster.certificate)


def test_tls_bind_with_frames(cluster, trusting):
    """The wire format, unchanged, inside TLS that HAProxy terminates."""
    address = ("127.0.0.1", cluster.tls_port)
    with socket.create_connection(address, timeout=5) as raw, \
            trusting.wrap_socket(raw, server_hostname="localhost") as sock:
        for msgid, (a, b) in enumerate([(2, 3), (10**15, -7), (-1, 1)], 1):
            sock.sendall(deploy.frame(["request", msgid, "calc.add", [a, b], {}]))
            assert read_frame(sock) == ["response", msgid, a + b]
        sock.sendall(deploy.CHECK_REQUEST)
        assert read_frame(sock) == ["response", 0, "pong"]
    # The certificate is checked: a client that does not trust it is refused.
    with socket.create_connection(address, timeout=5) as raw, pytest.raises(ssl.SSLCertVerificationError):
        ssl.create_default_context().wrap_socket(raw, server_hostname="localhost")


def test_tls_bind_with_aio_client(cluster, trusting):
    aio = pytest.importorskip("vesk.aio")

    async def calls():
        async with aio.connect("calc", "127.0.0.1", cluster.tls_port, ssl=trusting) as calc:
            return await asyncio.gather(*(calc.add(i, 10**9) for i in range(200)))

    assert asyncio.run(asyncio.wait_for(calls(), 30)) == [i + 10**9 for i in range(200)]


@pytest.mark.parametrize("trusted", [True, False], ids=["trusted", "untrusted"])
def test_tls_tunnel_for_the_threaded_client(cluster, trusting, trusted, tmp_path):
    """The threaded client, plain on loopback, through a client-side HAProxy
    that carries its connection in TLS to the TLS front end and checks the
    certificate: it answers only when that certificate is the trusted one."""
    if trusted:
        ca_file = cluster.certificate
    else:
        deploy.self_signed(str(tmp_path))      # another certificate for the same names
        ca_file = str(tmp_path / "cert.pem")
    with deploy.Tunnel(("127.0.0.1", cluster.tls_port), ca_file) as tunnel:
        calc = connect("calc", port=tunnel.port, timeout=10)
        recorder = calc._client.log = Recorder()
        # Each refused call takes HAProxy's retries, about 3 s: two of them.
        count = 20 if trusted else 2
        results = [calc.add(i, 10**12) for i in range(count)]
    if trusted:
        assert results == [i + 10**12 for i in range(count)]
    else:
        # HAProxy refuses the server's certificate and closes: each call is
        # a failure the client reports, never an answer.
        assert all(isinstance(result, str) and result.startswith("failed: ") for result in results), results
        assert results[-1] is recorder.last


def test_the_pages_configuration_starts_at_a_low_descriptor_limit(tmp_path):
    """docs/deploying.md's haproxy.cfg, its paths and listening addresses
    made local, starts under a descriptor limit of 4096 (a maxconn it cannot
    reach would stop it: "Cannot raise FD limit")."""
    import re
    import resource
    import subprocess

    try:
        haproxy = deploy.find_tool("haproxy")
        pem = deploy.self_signed(str(tmp_path))
    except deploy.Unavailable as error:
        pytest.skip(f"no HAProxy or openssl: {error}")
    page = (pathlib.Path(__file__).resolve().parents[1] / "docs" / "deploying.md").read_text(encoding="utf-8")
    config = re.search(r"^```haproxy\n(.*?)^```$", page, re.MULTILINE | re.DOTALL).group(1)
    port, tls_port = deploy.free_ports(2)
    for old, new in [("/run/haproxy/admin.sock", str(tmp_path / "admin.sock")), ("/etc/haproxy/vesk.pem", pem),
                     ("bind *:28111", f"bind 127.0.0.1:{port}"), ("bind *:28443", f"bind 127.0.0.1:{tls_port}")]:
        assert old in config
        config = config.replace(old, new)
    (tmp_path / "haproxy.cfg").write_text(config)

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))

    process = subprocess.Popen([haproxy, "-db", "-f", str(tmp_path / "haproxy.cfg")], preexec_fn=low_limit,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        deploy._wait_port(port, process, "haproxy")
        info = dict(line.split(": ", 1) for line in deploy.admin(str(tmp_path / "admin.sock"), "show info")
                    .splitlines() if ": " in line)
        # It sized itself to the limit: two descriptors a connection, and a few of its own.
        assert int(info["Maxsock"]) <= 4096 and 1000 < int(info["Maxconn"]) < 2048, info
    finally:
        deploy._stop(process)
        process.stdout.close()
