"""Several vesk servers behind HAProxy, on loopback.

    python tools/cluster.py demo [--port 28111] [--servers 3]
    python tools/cluster.py stats SOCKET
    python tools/cluster.py config HOST:PORT... [--tls-port P --crt PEM]

`demo` brings up the servers (`python -m vesk serve calc`, each its own
process on a free port) and HAProxy in front of them in TCP mode, prints
where to call, and stops everything on Ctrl-C; `stats` shows HAProxy's view
of the servers; `config` prints the configuration for servers on other
hosts.  tests/test_deploy.py drives the demo's set-up through `Cluster`;
docs/deploying.md explains the configuration that `haproxy_config` writes.

Needs Debian's `haproxy` (installed with apt-get when missing and run as
root); `Unavailable` says why it cannot be had.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
SERVICE = "calc"
BACKEND = "vesk"
MAX_CONNECTION_AGE = 2   # seconds: multiplexed clients spread again soon after a server returns


class Unavailable(Exception):
    """HAProxy (or openssl, for TLS) cannot be found or installed here."""


def frame(message) -> bytes:
    """One frame of the wire format: 4-byte big-endian length, compact JSON."""
    body = json.dumps(message, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


# The health check: a real call of the function "ping" with message id 0,
# and the exact answer a healthy server gives.
CHECK_REQUEST = frame(["request", 0, "ping", [], {}])
CHECK_ANSWER = frame(["response", 0, "pong"])


def _apt_install(package: str) -> None:
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        raise Unavailable(f"{package} is not installed and cannot be installed here (needs root and apt-get)")
    # The sid root of tools/test314.sh carries its stamp at its top.
    chrooted = os.path.exists("/.vesk-root")
    try:
        inode = lambda path: (os.stat(path).st_dev, os.stat(path).st_ino)
        chrooted = chrooted or inode("/") != inode("/proc/1/root/.")
    except OSError:
        pass
    if chrooted:
        # A package's scripts would start its service inside the root.
        raise Unavailable(f"{package} is not installed in this chroot, and is not installed into one")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get", "-qq", "update"], ["apt-get", "-qq", "install", "-y", package]):
        try:
            subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, check=True, timeout=600)
        except (subprocess.SubprocessError, OSError) as error:
            raise Unavailable(f"{package} could not be installed with apt-get: {error}") from None


def find_tool(name: str, package: str | None = None) -> str:
    """The path of `name` (on PATH or in /usr/sbin), installing its Debian
    package when root and missing."""
    for attempt in range(2):
        path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
        if path:
            return path
        if attempt == 0:
            _apt_install(package or name)
    raise Unavailable(f"{name} was installed but cannot be found")


def free_ports(count: int) -> list[int]:
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind((HOST, 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def self_signed(directory: str) -> str:
    """A certificate for 127.0.0.1 and localhost with its key, in one PEM
    file as HAProxy's `crt` takes it; the certificate alone is beside it
    as cert.pem, for the client to trust."""
    openssl = find_tool("openssl")
    key, cert, both = (os.path.join(directory, name) for name in ("key.pem", "cert.pem", "haproxy.pem"))
    subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True, timeout=60)
    with open(both, "wb") as out:
        for part in (cert, key):
            with open(part, "rb") as f:
                out.write(f.read())
    os.chmod(both, 0o600)
    return both


def haproxy_config(port: int, servers: list[tuple[str, int]], *, tls: tuple[int, str] | None = None,
                   stats_socket: str | None = None, bind_host: str = HOST,
                   maxconn: int | None = None, inter: str = "1s", fall: int = 2, rise: int = 2) -> str:
    """HAProxy's configuration: one TCP front end on `port` (and, with `tls`
    = (port, pem), one that terminates TLS) and the servers as one back end
    checked with a real call."""
    lines = ["global"]
    if maxconn is None:
        lines += ["    # No maxconn: HAProxy takes as many connections as its descriptor",
                  "    # limit allows (each takes two); raise that limit (LimitNOFILE= in its",
                  "    # systemd unit) for more, rather than a maxconn it cannot reach."]
    else:
        lines += ["    # Each connection through HAProxy takes two descriptors: HAProxy needs",
                  "    # a descriptor limit above twice this.",
                  f"    maxconn {maxconn}"]
    if stats_socket:
        lines.append(f"    stats socket {stats_socket} mode 600 level admin")
    lines += [
        "",
        "defaults",
        "    mode tcp",
        "    timeout connect 5s",
        "    # A client keeps its connection and sends calls one after another,",
        "    # idle between them; it waits up to 1000 s for an answer by default.",
        "    timeout client 1000s",
        "    timeout server 1000s",
        "    # Once one side has closed, the other has as long as the server's",
        "    # send_timeout (10 s) to finish.",
        "    timeout client-fin 10s",
        "    timeout server-fin 10s",
        "    timeout queue 10s",
        "    timeout check 2s",
        "    # A server that refuses the connection: try again, on another one.",
        "    retries 3",
        "    option redispatch 1",
        "",
        f"frontend {BACKEND}",
        f"    bind {bind_host}:{port}",
    ]
    if tls:
        lines.append(f"    bind {bind_host}:{tls[0]} ssl crt {tls[1]}")
    lines += [
        f"    default_backend {BACKEND}",
        "",
        f"backend {BACKEND}",
        "    # Connections last: a new one goes to the server with the fewest.",
        "    balance leastconn",
        '    # The check is a real call: a frame of ["request",0,"ping",[],{}],',
        '    # answered ["response",0,"pong"] by a server that works.',
        "    option tcp-check",
        f"    tcp-check send-binary {CHECK_REQUEST.hex()}",
        f"    tcp-check expect binary {CHECK_ANSWER.hex()}",
        "    # Below the server's max_connections (4096), so HAProxy queues rather",
        "    # than have the server close its longest-idle connection; a server",
        "    # marked down has its connections closed, so no client waits on it.",
        f"    default-server check inter {inter} fall {fall} rise {rise} maxconn 4000 "
        "on-marked-down shutdown-sessions",
    ]
    lines += [f"    server s{i} {host}:{p}" for i, (host, p) in enumerate(servers, 1)]
    return "\n".join(lines) + "\n"


def admin(path: str, command: str) -> str:
    """HAProxy's answer to one command on its stats socket."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(command.encode() + b"\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.decode()


def read_stats(path: str) -> dict[str, dict[str, str]]:
    """HAProxy's statistics of each server of the back end, by name (s1,
    s2, ...), from its stats socket."""
    rows = csv.DictReader(io.StringIO(admin(path, "show stat").lstrip("# ")))
    return {row["svname"]: row for row in rows
            if row["pxname"] == BACKEND and row["svname"] not in ("BACKEND", "FRONTEND")}


def tunnel_config(port: int, remote: tuple[str, int], ca_file: str, server_name: str) -> str:
    """HAProxy on a client's host: plain TCP on loopback `port`, carried in
    TLS to `remote` (a front end with `ssl crt`), whose certificate must be
    signed by `ca_file` and name `server_name`."""
    return "\n".join([
        "defaults",
        "    mode tcp",
        "    timeout connect 5s",
        "    timeout client 1000s",
        "    timeout server 1000s",
        "",
        "frontend vesk_local",
        f"    bind {HOST}:{port}",
        "    default_backend vesk_remote",
        "",
        "backend vesk_remote",
        f"    server lb {remote[0]}:{remote[1]} ssl verify required ca-file {ca_file} sni str({server_name})",
    ]) + "\n"


class Tunnel:
    """A client-side HAProxy as `tunnel_config` writes it; `port` is where
    the threaded client connects."""

    def __init__(self, remote: tuple[str, int], ca_file: str, server_name: str = "localhost"):
        self.haproxy = find_tool("haproxy")
        self.dir = tempfile.mkdtemp(prefix="vesk-tunnel-")
        self.port = free_ports(1)[0]
        config = os.path.join(self.dir, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(tunnel_config(self.port, remote, ca_file, server_name))
        try:
            self.process = run_haproxy(self.haproxy, config, self.port)
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise

    def close(self) -> None:
        _stop(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> Tunnel:
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


def _wait_port(port: int, process: subprocess.Popen, what: str, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise RuntimeError(f"{what} ended with status {process.returncode} before it listened on {port}")
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} did not listen on {port} within {timeout:.0f} s") from None
            time.sleep(0.02)


def run_haproxy(haproxy: str, config: str, port: int, output=subprocess.DEVNULL) -> subprocess.Popen:
    """HAProxy on `config`, in the foreground of a session of its own, once
    it listens on `port`."""
    check = subprocess.run([haproxy, "-c", "-q", "-f", config], capture_output=True, text=True, timeout=30)
    if check.returncode != 0:
        raise RuntimeError(f"haproxy rejects {config}: {check.stdout}{check.stderr}")
    process = subprocess.Popen([haproxy, "-db", "-f", config], start_new_session=True,
                               stdin=subprocess.DEVNULL, stdout=output, stderr=output)
    try:
        _wait_port(port, process, "haproxy")
    except BaseException:
        _stop(process)
        raise
    return process


def _stop(process: subprocess.Popen | None, sig: int = signal.SIGTERM, timeout: float = 5.0) -> None:
    """Stops a process started in a session of its own, and its group."""
    if process is None or process.poll() is not None:
        return
    for each in (sig, signal.SIGCONT):           # a paused one takes the signal too
        try:
            os.killpg(process.pid, each)
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


class Cluster:
    """`count` servers of the demo service and HAProxy in front of them, on
    loopback; `close()` (or leaving the `with` block) stops all of them."""

    def __init__(self, count: int = 3, *, port: int | None = None, tls: bool = False,
                 python: str = sys.executable, output=subprocess.DEVNULL):
        self.haproxy = find_tool("haproxy")
        self.python = python
        self.output = output
        self.dir = tempfile.mkdtemp(prefix="vesk-cluster-")
        self.server_ports = free_ports(count)
        self.port = port or free_ports(1)[0]
        self.stats_socket = os.path.join(self.dir, "admin.sock")
        self.pem = None
        self.tls_port = None
        self.no_tls = None if tls else "not asked for"
        self.servers: list[subprocess.Popen | None] = [None] * count
        self.balancer: subprocess.Popen | None = None
        try:
            if tls:
                try:
                    self.pem = self_signed(self.dir)
                    self.tls_port = free_ports(1)[0]
                except Unavailable as error:
                    self.no_tls = str(error)
            self.config = os.path.join(self.dir, "haproxy.cfg")
            with open(self.config, "w") as f:
                f.write(haproxy_config(self.port, [(HOST, p) for p in self.server_ports],
                                       tls=(self.tls_port, self.pem) if self.pem else None,
                                       stats_socket=self.stats_socket))
            for index in range(count):
                self.start_server(index)
            self.balancer = run_haproxy(self.haproxy, self.config, self.port, output)
            for index in range(count):
                self.wait_status(index, "UP")
        except BaseException:
            self.close()
            raise

    @property
    def certificate(self) -> str:
        return os.path.join(self.dir, "cert.pem")

    def start_server(self, index: int) -> None:
        port = self.server_ports[index]
        self.servers[index] = process = subprocess.Popen(
            [self.python, "-m", "vesk", "serve", SERVICE, "--host", HOST, "--port", str(port),
             "--max-connection-age", str(MAX_CONNECTION_AGE)],
            start_new_session=True, stdin=subprocess.DEVNULL, stdout=self.output, stderr=self.output)
        _wait_port(port, process, f"server s{index + 1}")

    def stop_server(self, index: int, sig: int = signal.SIGINT) -> None:
        """SIGTERM (or SIGINT, its Ctrl-C) has the server answer its calls in
        flight, close its connections and end; SIGKILL is a crash."""
        _stop(self.servers[index], sig)
        self.servers[index] = None

    def pause_server(self, index: int, paused: bool = True) -> None:
        """Stops (SIGSTOP) or resumes (SIGCONT) a server: while paused it
        still accepts connections but answers nothing, like a hung process."""
        os.killpg(self.servers[index].pid, signal.SIGSTOP if paused else signal.SIGCONT)

    def stats(self) -> dict[str, dict[str, str]]:
        """HAProxy's statistics of each server, by name (s1, s2, ...)."""
        return read_stats(self.stats_socket)

    def restore(self) -> None:
        """Every server running, resumed, in rotation and UP."""
        for index, process in enumerate(self.servers):
            if process is None or process.poll() is not None:
                self.start_server(index)
            else:
                self.pause_server(index, False)
            self.set_state(index, "ready")
        for index in range(len(self.servers)):
            self.wait_status(index, "UP")

    def set_state(self, index: int, state: str) -> None:
        """ready, drain or maint: what HAProxy does with new connections
        for server `index` (docs/deploying.md, restarting a server)."""
        answer = admin(self.stats_socket, f"set server {BACKEND}/s{index + 1} state {state}")
        if answer.strip():
            raise RuntimeError(f"haproxy: {answer.strip()}")

    def status(self, index: int) -> str:
        return self.stats()[f"s{index + 1}"]["status"]

    def wait_status(self, index: int, status: str | tuple[str, ...], timeout: float = 30.0) -> float:
        """Waits until HAProxy reports server `index` in `status` (UP or
        DOWN, ignoring the transitions "UP 1/2" and so on; or any of several);
        the seconds it took."""
        wanted = (status,) if isinstance(status, str) else status
        started = time.monotonic()
        while (current := self.status(index)) not in wanted:
            if time.monotonic() - started > timeout:
                raise TimeoutError(f"s{index + 1} is {current!r}, not {status!r}, after {timeout:.0f} s")
            time.sleep(0.02)
        return time.monotonic() - started

    def close(self) -> None:
        _stop(self.balancer)
        self.balancer = None
        for index in range(len(self.servers)):
            _stop(self.servers[index], signal.SIGTERM)
            self.servers[index] = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> Cluster:
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


def try_lines(python: str, port: int) -> list[str]:
    """What the demo prints to try: calls through HAProxy on `port`, which
    need no --port when it is the service's own."""
    from vesk.ring import get_port

    own = port == get_port(SERVICE)
    return [f"  try:   {python} -m vesk call {SERVICE} add 1 2" + ("" if own else f" --port {port}"),
            f"         {python} -c 'from vesk.client import connect; "
            f"print(connect(\"{SERVICE}\"{'' if own else f', port={port}'}).add(1, 2))'"]


def demo(options) -> int:
    def terminate(signum, frame):
        raise KeyboardInterrupt
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, terminate)
    with socket.socket() as probe:
        try:
            probe.bind((HOST, options.port))
        except OSError as error:
            print(f"cluster-demo: cannot listen on {HOST}:{options.port} ({error.strerror}); "
                  "another port: CLUSTER_ARGS=\"--port N\"", file=sys.stderr)
            return 1
    try:
        cluster = Cluster(options.servers, port=options.port, output=None)
    except Unavailable as error:
        print(f"cluster-demo: {error}", file=sys.stderr)
        return 1
    try:
        servers = ", ".join(f"s{i}={HOST}:{p}" for i, p in enumerate(cluster.server_ports, 1))
        print(f"\ncluster-demo: HAProxy on {HOST}:{cluster.port} in front of {servers}", flush=True)
        print(f"  configuration: {cluster.config}")
        for line in try_lines(options.show_python, cluster.port):
            print(line)
        print(f"  stats: {options.show_python} tools/cluster.py stats {cluster.stats_socket}")
        print("  Ctrl-C stops the servers and HAProxy", flush=True)
        while True:
            if cluster.balancer.poll() is not None:
                print(f"cluster-demo: haproxy ended with status {cluster.balancer.returncode}", file=sys.stderr)
                return 1
            time.sleep(0.5)
    except KeyboardInterrupt:
        print("\ncluster-demo: stopping", flush=True)
        return 0
    finally:
        cluster.close()


def show_stats(options) -> int:
    print(f"{'server':8} {'status':8} {'now':>5} {'total':>7} {'bytes out':>12}")
    for name, row in read_stats(options.socket).items():
        print(f"{name:8} {row['status']:8} {row['scur']:>5} {row['stot']:>7} {row['bout']:>12}")
    return 0


def print_config(options) -> int:
    servers = []
    for address in options.servers:
        host, _, port = address.rpartition(":")
        servers.append((host, int(port)))
    tls = (options.tls_port, options.crt) if options.tls_port else None
    print(haproxy_config(options.port, servers, tls=tls, stats_socket=options.stats_socket, bind_host=options.bind,
                         maxconn=options.maxconn, inter=options.inter, fall=options.fall, rise=options.rise), end="")
    return 0


def main(argv=None) -> int:
    top = argparse.ArgumentParser(prog="tools/cluster.py", description=__doc__.split("\n\n")[0])
    commands = top.add_subparsers(dest="command", required=True)
    p = commands.add_parser("demo", help="servers and HAProxy until Ctrl-C")
    p.add_argument("--port", type=int, default=28111, help="HAProxy's port (default: %(default)s, calc's own)")
    p.add_argument("--servers", type=int, default=3, help="how many servers (default: %(default)s)")
    p.add_argument("--show-python", default="python", help=argparse.SUPPRESS)
    p.set_defaults(run=demo)
    p = commands.add_parser("stats", help="HAProxy's view of the servers, from its stats socket")
    p.add_argument("socket")
    p.set_defaults(run=show_stats)
    p = commands.add_parser("config", help="print HAProxy's configuration for servers elsewhere")
    p.add_argument("servers", nargs="+", metavar="HOST:PORT")
    p.add_argument("--port", type=int, default=28111, help="the plain front end's port (default: %(default)s)")
    p.add_argument("--bind", default="*", help="the address HAProxy listens on (default: %(default)s)")
    p.add_argument("--tls-port", type=int, help="a front end that terminates TLS on this port")
    p.add_argument("--crt", default="/etc/haproxy/vesk.pem", help="its certificate and key (default: %(default)s)")
    p.add_argument("--stats-socket", default="/run/haproxy/admin.sock", help="default: %(default)s")
    p.add_argument("--maxconn", type=int, help="HAProxy's connections (default: what its descriptor limit allows)")
    p.add_argument("--inter", default="2s", help="time between health checks (default: %(default)s)")
    p.add_argument("--fall", type=int, default=3, help="failed checks before a server is down (default: %(default)s)")
    p.add_argument("--rise", type=int, default=2, help="passed checks before it is up again (default: %(default)s)")
    p.set_defaults(run=print_config)
    options = top.parse_args(argv)
    return options.run(options)


if __name__ == "__main__":
    sys.exit(main())
