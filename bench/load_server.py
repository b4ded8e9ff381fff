"""Load on a server in its own process: calls per second and CPU per call.

Each client thread has its own connection and sends one framed request,
waits for the whole reply frame, and sends the next (no pipelining).  The
clients send pre-encoded frames and do not decode replies, so nearly all the
client's CPU is the socket calls, the same against every server.  Servers:

* vesk: vesk.server.Server answering "bench.add" (1, 2);
* file: the Server class of another server.py (--server-file), the same way,
  to compare two versions;
* echo: a bare Python echo server of the same frames, one thread per
  connection, reading each frame whole and sending it back: the limit of
  Python sockets on this machine.

Server CPU is the server process's user + system time over the measuring
window (/proc/PID/stat); client CPU is this process's (getrusage).  Each
repeat runs every server once, in turn, and the medians are shown: other
load on the machine then slows all of them alike.

--hostile measures the vesk server under attack instead: how long a genuine
call takes while 300 idle or slow sockets are connected, and how much the
server's peak resident size grows while 64 clients each stall in a frame of
nearly 16 MiB (default limits).

    python bench/load_server.py [--seconds S] [--repeats R] [--clients 1,8] [--servers vesk,echo]
                                [--server-file PATH] [--workers N] [--hostile]
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

from vesk.protocol import REQUEST
from vesk.ring import Connection, encode

REQUEST_FRAME = encode((REQUEST, 1, "bench.add", (1, 2), {}))


class Bench:
    def add(self, a, b):
        return a + b


# ---------------------------------------------------------------- servers (child process)

def _recv_exactly(sock: socket.socket, view: memoryview) -> bool:
    got = 0
    while got < len(view):
        n = sock.recv_into(view[got:])
        if not n:
            return False
        got += n
    return True


def serve_echo() -> int:
    listener = socket.create_server(("127.0.0.1", 0), backlog=128)

    def echo(sock: socket.socket) -> None:
        header = bytearray(4)
        with sock:
            try:
                while _recv_exactly(sock, memoryview(header)):
                    payload = bytearray(int.from_bytes(header, "big"))
                    if not _recv_exactly(sock, memoryview(payload)):
                        return
                    sock.sendall(header + payload)
            except OSError:
                pass

    def accept() -> None:
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=echo, args=(sock,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def serve_vesk(path: str | None, workers: int | None) -> int:
    if path is None:
        from vesk.server import Server
    else:
        found = importlib.util.spec_from_file_location("vesk._bench_server", path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        Server = module.Server
    options = {} if workers is None else {"workers": workers}
    server = Server("127.0.0.1", 0, **options)
    server.register("bench", Bench())
    # The peak resident size of this process alone (ru_maxrss would count the parent's from before exec).
    server.register("peak_rss", lambda: int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024)
    server.start()
    return server.port


def child(kind: str, path: str | None, workers: int | None) -> None:
    port = serve_echo() if kind == "echo" else serve_vesk(path, workers)
    print(port, flush=True)
    sys.stdin.read()          # until the parent closes our stdin


# ---------------------------------------------------------------- clients (this process)

def _cpu_of(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _own_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure(port: int, pid: int, clients: int, seconds: float) -> tuple[float, float, float]:
    """(calls/s, server CPU µs per call, client CPU µs per call)."""
    counts = [0] * clients
    state = {"run": True}
    ready = threading.Barrier(clients + 1)

    def work(index: int) -> None:
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buffer = bytearray(65536)
        view = memoryview(buffer)
        ready.wait()
        n = 0
        with sock:
            while state["run"]:
                sock.sendall(REQUEST_FRAME)
                got = 0
                while got < 4 or got < 4 + int.from_bytes(buffer[:4], "big"):
                    got += sock.recv_into(view[got:])
                n += 1
                counts[index] = n

    threads = [threading.Thread(target=work, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    ready.wait()
    time.sleep(min(0.5, seconds / 4))                 # warm up
    calls0, server0, client0, t0 = sum(counts), _cpu_of(pid), _own_cpu(), time.perf_counter()
    time.sleep(seconds)
    calls1, server1, client1, t1 = sum(counts), _cpu_of(pid), _own_cpu(), time.perf_counter()
    state["run"] = False
    for thread in threads:
        thread.join()
    calls = calls1 - calls0
    return calls / (t1 - t0), (server1 - server0) / calls * 1e6, (client1 - client0) / calls * 1e6


def start_child(kind: str, path: str | None, workers: int | None) -> tuple[subprocess.Popen, int]:
    command = [sys.executable, __file__, "--child", kind]
    if path:
        command += ["--server-file", path]
    if workers:
        command += ["--workers", str(workers)]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return process, int(process.stdout.readline())


def _call(port: int, method: str, *args):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        connection = Connection(sock)
        connection.send((REQUEST, 1, method, args, {}))
        return connection.recv()[2]


def hostile(workers: int | None) -> None:
    process, port = start_child("vesk", None, workers)
    try:
        address = ("127.0.0.1", port)
        socks = []
        for i in range(300):                  # idle, and stalled after one byte of a header
            sock = socket.create_connection(address)
            if i % 2:
                sock.send(b"\0")
            socks.append(sock)
        times = []
        for _ in range(20):
            start = time.perf_counter()
            assert _call(port, "bench.add", 1, 2) == 3
            times.append(time.perf_counter() - start)
        print(f"genuine call under 300 idle or slow sockets: median {statistics.median(times) * 1e3:.2f} ms, "
              f"slowest {max(times) * 1e3:.2f} ms (20 calls)")
        for sock in socks:
            sock.close()

        before = _call(port, "peak_rss")
        data = (16 * 1024 * 1024 - 16).to_bytes(4, "big") + b"x" * (15 * 1024 * 1024)

        def stall() -> None:
            with socket.create_connection(address, timeout=30) as sock:
                try:
                    sock.sendall(data)
                    sock.recv(1)
                except OSError:
                    pass

        started = time.perf_counter()
        threads = [threading.Thread(target=stall) for _ in range(64)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        peak = _call(port, "peak_rss")
        print(f"64 stalled frames of 16 MiB (15 MiB sent each): peak resident size {before / 2**20:.0f} MiB "
              f"-> {peak / 2**20:.0f} MiB, {time.perf_counter() - started:.1f} s until all were answered")
    finally:
        process.stdin.close()
        process.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--clients", default="1,8")
    parser.add_argument("--servers", default="vesk,echo", help="vesk, file, echo")
    parser.add_argument("--server-file", default=None, help="a server.py for the 'file' server")
    parser.add_argument("--workers", type=int, default=None, help="workers= for the vesk server")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--hostile", action="store_true", help="figures under attack instead")
    options = parser.parse_args()
    if options.child:
        child(options.child, options.server_file, options.workers)
        return 0
    if options.hostile:
        hostile(options.workers)
        return 0

    kinds = options.servers.split(",")
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs; {options.seconds:g} s windows, "
          f"medians of {options.repeats}; request bench.add(1, 2), {len(REQUEST_FRAME)} bytes")
    print(f"{'server':8} {'clients':>7} {'calls/s':>10} {'server µs/call':>15} {'client µs/call':>15} "
          f"{'total µs/call':>14}")
    for clients in map(int, options.clients.split(",")):
        runs: dict[str, list] = {kind: [] for kind in kinds}
        for _ in range(options.repeats):
            for kind in kinds:
                process, port = start_child(kind, options.server_file if kind == "file" else None, options.workers)
                try:
                    runs[kind].append(measure(port, process.pid, clients, options.seconds))
                finally:
                    process.stdin.close()
                    process.wait()
        results = {kind: tuple(statistics.median(run[i] for run in runs[kind]) for i in range(3)) for kind in kinds}
        for kind, (rate, server, client) in results.items():
            print(f"{kind:8} {clients:7} {rate:10,.0f} {server:15.1f} {client:15.1f} {server + client:14.1f}",
                  flush=True)
        if "echo" in kinds:
            e, es, ec = results["echo"]
            for kind in kinds:
                if kind != "echo":
                    v, vs, vc = results[kind]
                    print(f"  {kind}/echo: calls/s {v / e:.2f}, CPU per call {(vs + vc) / (es + ec):.2f}x "
                          f"(server alone {vs / es:.2f}x)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
