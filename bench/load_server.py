"""Load on a server in its own process: calls per second and CPU per call,
and the server under attack.

Clients send pre-encoded frames and do not decode replies, so nearly all the
client's CPU is the socket calls, the same against every server.  Servers:

* vesk: vesk.server.Server answering "bench.add" (1, 2);
* metrics: the same with its metrics endpoint on, scraped once a second
  by a process of its own, as a Prometheus would (which scrapes every 15 s
  by default);
* file: the Server class of another server.py (--server-file), the same way,
  to compare two versions;
* base: vesk's server as another installation has it, run by the
  interpreter $VESK_BASELINE_PYTHON (the venv of an earlier checkout, say),
  to compare two builds;
* echo: a bare Python echo server of the same frames, one thread per
  connection, reading each frame whole and sending it back: the limit of
  Python sockets on this machine;
* c-epoll, c-threads: the same echo in C (bench/floor_server.c, built with
  the system's C compiler when there is one), as an epoll loop per worker
  thread like vesk's server and as a thread per connection like echo: what
  the kernel alone costs, the floor under any server of either shape.

Client modes (--clients, comma-separated):

* N: N threads of this process, each with its own connection, each sending
  one request, waiting for the whole reply and sending the next;
* PxC: P client processes of C such threads each (P * C connections), so
  that the clients' own interpreter is not what limits the server;
* pD: one connection kept D requests ahead (a pipelining client: D frames
  sent at once, and as many sent again as replies arrive);
* cN: one process of bench/floor_client.c with N such connections, a thread
  each: clients with no interpreter, so the server's own cost is what is
  read (the way to measure a server against the C floors).

Server CPU is the server process's user + system time over the measuring
window (/proc/PID/stat; with C clients, its task-clock as perf stat counts
it, where perf can count it); client CPU is that of this process and of the
client processes.  Each repeat runs every server and mode once, in turn, and
the medians are shown: other load on the machine then slows all of them
alike.  With both vesk and echo, the targets are checked (report()).

--hostile measures the vesk server under attack instead (hostile()), each
attack against a server of its own, with a genuine client calling
throughout: eight requests of 16 MiB of empty lists, eight of the largest
such request the decoding budget admits, and 60 slow readers of 8 MiB
answers; --hostile-all adds 300 idle or slow sockets and 64 clients stalled
in a frame of nearly 16 MiB.

    python bench/load_server.py [--seconds S] [--repeats R] [--clients 1,8,8x4,p100]
                                [--servers vesk,echo,c-epoll,c-threads] [--server-file PATH] [--workers N]
    python bench/load_server.py --hostile | --hostile-all
"""

from __future__ import annotations

import argparse
import asyncio
import importlib.util
import inspect
import os
import pathlib
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

from vesk.protocol import REQUEST
from vesk.ring import MAX_FRAME, Connection, encode
from vesk.server import Server

_DEFAULT_DECODED = inspect.signature(Server).parameters["max_decoded"].default
REQUEST_FRAME = encode((REQUEST, 1, "bench.add", (1, 2), {}))
MB = 1e6
BIG = 8 * 1024 * 1024            # the answer of big()


class Bench:
    def add(self, a, b):
        return a + b

    def sleep(self, seconds):
        time.sleep(seconds)
        return seconds

    async def nap(self, seconds):
        await asyncio.sleep(seconds)
        return seconds


def _status(field: str) -> int:
    """A size in bytes from this process's /proc/self/status."""
    with open("/proc/self/status") as status:
        return int(status.read().split(field + ":")[1].split()[0]) * 1024


def peak_rss() -> int:
    """This process's peak resident size (ru_maxrss would count the parent's from before exec)."""
    return _status("VmHWM")


def rss() -> int:
    return _status("VmRSS")


def big() -> str:
    """A new answer of 8 MiB at each call, as called code makes one."""
    return "x" * BIG


_KEPT = "x" * BIG


def kept() -> str:
    """The same answer made once: what the server itself holds, apart from
    what the interpreter's allocator keeps of the answers it freed."""
    return _KEPT


def count(*args) -> int:
    return len(args)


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


def scrape(port: int, every: float = 1.0) -> None:
    """GET /metrics once a second until the server is gone (a scraper process)."""
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                while sock.recv(65536):
                    pass
        except OSError:
            return
        time.sleep(every)


def serve_vesk(path: str | None, workers: int | None, metrics: bool = False) -> int:
    if path is None:
        from vesk.server import Server
    else:
        found = importlib.util.spec_from_file_location("vesk._bench_server", path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        Server = module.Server
    options = {} if workers is None else {"workers": workers}
    if metrics:
        options["metrics"] = ("127.0.0.1", 0)
    server = Server("127.0.0.1", 0, **options)
    server.register("bench", Bench())
    for function in (peak_rss, rss, big, kept, count):
        server.register(function.__name__, function)
    server.start()
    if metrics:
        subprocess.Popen([sys.executable, __file__, "--scrape", str(server.metrics_address[1])])
    return server.port


FLOORS = ("c-epoll", "c-threads")


def floor_server() -> pathlib.Path | None:
    """bench/floor_server.c built into build/bench (again when the source is
    newer), or None without a C compiler."""
    return _built("floor_server")


def floor_client() -> pathlib.Path | None:
    """bench/floor_client.c built the same way."""
    return _built("floor_client")


def _built(name: str) -> pathlib.Path | None:
    source = pathlib.Path(__file__).with_name(f"{name}.c")
    binary = source.parent.parent / "build" / "bench" / name
    if binary.exists() and binary.stat().st_mtime >= source.stat().st_mtime:
        return binary
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        return None
    binary.parent.mkdir(parents=True, exist_ok=True)
    built = subprocess.run([compiler, "-O2", "-pthread", "-o", str(binary), str(source)], capture_output=True, text=True)
    if built.returncode != 0:
        print(f"bench/{name}.c did not build: {built.stderr.strip()[:300]}", file=sys.stderr)
        return None
    return binary


def child(kind: str, path: str | None, workers: int | None) -> None:
    port = serve_echo() if kind == "echo" else serve_vesk(path, workers, metrics=kind == "metrics")
    print(port, flush=True)
    sys.stdin.read()          # until the parent closes our stdin


def start_child(kind: str, path: str | None = None, workers: int | None = None) -> tuple[subprocess.Popen, int]:
    if kind in FLOORS:
        binary = floor_server()
        if binary is None:
            raise RuntimeError(f"{kind} needs a C compiler")
        # As many loops as vesk's server makes by default.
        command = [str(binary), "epoll", str(workers or min(8, os.cpu_count() or 1))] if kind == "c-epoll" \
            else [str(binary), "threads"]
    else:
        python = sys.executable
        if kind == "base":
            python = os.environ.get("VESK_BASELINE_PYTHON", "")
            if not python:
                raise RuntimeError("the base server needs VESK_BASELINE_PYTHON")
            kind = "vesk"
        command = [python, __file__, "--child", kind]
        if path:
            command += ["--server-file", path]
        if workers:
            command += ["--workers", str(workers)]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        return process, int(process.stdout.readline())
    except BaseException:
        end(process)
        raise


def end(process: subprocess.Popen) -> None:
    """Ends a process this bench started: end of input first, then a kill."""
    try:
        process.stdin.close()
    except OSError:
        pass
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# ---------------------------------------------------------------- clients

def _cpu_of(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _own_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _connect(port: int) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def _synchronous(port: int, counts: list[int], index: int, state: dict, ready: threading.Barrier) -> None:
    """One request, its whole reply, the next request; counts[index] counts them."""
    sock = _connect(port)
    buffer = bytearray(65536)
    view = memoryview(buffer)
    ready.wait()
    n = 0
    with sock:
        while state["run"]:
            sock.sendall(REQUEST_FRAME)
            got = 0
            while got < 4 or got < 4 + int.from_bytes(buffer[:4], "big"):
                more = sock.recv_into(view[got:])
                if not more:
                    return              # the server went away
                got += more
            n += 1
            counts[index] = n


def _pipelined(port: int, depth: int, counts: list[int], index: int, state: dict, ready: threading.Barrier) -> None:
    """Keeps `depth` requests in flight on one connection: as many are sent
    again, in one send, as whole replies arrive."""
    sock = _connect(port)
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    ready.wait()
    n = have = 0
    with sock:
        sock.sendall(REQUEST_FRAME * depth)
        while state["run"]:
            got = sock.recv_into(view[have:])
            if not got:
                return
            have += got
            at = done = 0
            while have - at >= 4:
                stop = at + 4 + int.from_bytes(buffer[at:at + 4], "big")
                if stop > have:
                    break
                at = stop
                done += 1
            if at:
                buffer[:have - at] = buffer[at:have]
                have -= at
            if done:
                n += done
                counts[index] = n
                sock.sendall(REQUEST_FRAME * done)


def client_process(port: int, threads: int) -> None:
    """A client process: `threads` synchronous clients; each line on standard
    input is answered with the calls made so far and this process's CPU
    seconds; ends at end of input."""
    counts = [0] * threads
    state = {"run": True}
    ready = threading.Barrier(threads + 1, timeout=30)
    workers = [threading.Thread(target=_synchronous, args=(port, counts, i, state, ready)) for i in range(threads)]
    for worker in workers:
        worker.start()
    ready.wait()
    print("ready", flush=True)
    for _ in sys.stdin:
        print(sum(counts), _own_cpu(), flush=True)
    state["run"] = False
    for worker in workers:
        worker.join()


class ClientProcesses:
    """P client processes of C synchronous connections each: Python ones, or
    (`native`) bench/floor_client.c's."""

    def __init__(self, port: int, processes: int, threads: int, native: bool = False):
        self.processes = []
        if native:
            binary = floor_client()
            if binary is None:
                raise RuntimeError("C clients need a C compiler")
            command = [str(binary), str(port), str(threads), REQUEST_FRAME.hex()]
        else:
            command = [sys.executable, __file__, "--client-process", f"{port}:{threads}"]
        try:
            for _ in range(processes):
                self.processes.append(subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
            for process in self.processes:
                if process.stdout.readline().strip() != "ready":
                    raise RuntimeError("a client process did not start")
        except BaseException:
            self.close()
            raise

    def sample(self) -> tuple[int, float]:
        """(calls so far, CPU seconds so far) of all the processes."""
        for process in self.processes:
            process.stdin.write("\n")
            process.stdin.flush()
        calls = cpu = 0
        for process in self.processes:
            n, seconds = process.stdout.readline().split()
            calls += int(n)
            cpu += float(seconds)
        return calls, cpu

    def close(self) -> None:
        for process in self.processes:
            end(process)


def measure(port: int, pid: int, mode: str, seconds: float) -> tuple[float, float, float]:
    """(calls/s, server CPU µs per call, client CPU µs per call) of one window."""
    if "x" in mode or mode.startswith("c"):
        native = mode.startswith("c")
        processes, threads = map(int, mode.split("x")) if "x" in mode else (1, int(mode[1:]))
        clients = ClientProcesses(port, processes, threads, native)
        try:
            time.sleep(min(0.5, seconds / 4))             # warm up
            (calls0, client0), server0, t0 = clients.sample(), _cpu_of(pid), time.perf_counter()
            counted = _perf_stat(pid, seconds) if native else None
            if counted is None:
                time.sleep(seconds)
            (calls1, client1), server1, t1 = clients.sample(), _cpu_of(pid), time.perf_counter()
            if counted is not None:
                server0, server1 = 0.0, counted
        finally:
            clients.close()
    else:
        pipelined = mode.startswith("p")
        threads = 1 if pipelined else int(mode)
        counts = [0] * threads
        state = {"run": True}
        ready = threading.Barrier(threads + 1, timeout=30)
        if pipelined:
            workers = [threading.Thread(target=_pipelined, args=(port, int(mode[1:]), counts, 0, state, ready))]
        else:
            workers = [threading.Thread(target=_synchronous, args=(port, counts, i, state, ready))
                       for i in range(threads)]
        for worker in workers:
            worker.start()
        try:
            ready.wait()
            time.sleep(min(0.5, seconds / 4))             # warm up
            calls0, server0, client0, t0 = sum(counts), _cpu_of(pid), _own_cpu(), time.perf_counter()
            time.sleep(seconds)
            calls1, server1, client1, t1 = sum(counts), _cpu_of(pid), _own_cpu(), time.perf_counter()
        finally:
            state["run"] = False
            for worker in workers:
                worker.join()
    calls = max(1, calls1 - calls0)
    return calls / (t1 - t0), (server1 - server0) / calls * 1e6, (client1 - client0) / calls * 1e6


def _perf_stat(pid: int, seconds: float) -> float | None:
    """The CPU seconds (task-clock) `pid` spent over the next `seconds`, as
    perf stat counts them, or None where perf cannot count them."""
    if shutil.which("perf") is None:
        return None
    counted = subprocess.run(["perf", "stat", "-x", ",", "-e", "task-clock", "-p", str(pid), "--", "sleep", str(seconds)],
                             capture_output=True, text=True)
    for line in counted.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("task-clock") and fields[1] == "msec":
            try:
                return float(fields[0]) / 1e3
            except ValueError:
                return None
    return None


def load(kinds: list[str], modes: list[str], seconds: float, repeats: int, path: str | None = None,
         workers: int | None = None) -> dict[tuple[str, str], tuple[float, float, float]]:
    """The median figures of each (server, mode), over interleaved repeats."""
    runs: dict[tuple[str, str], list] = {(kind, mode): [] for mode in modes for kind in kinds}
    for _ in range(repeats):
        for mode in modes:
            for kind in kinds:
                process, port = start_child(kind, path if kind == "file" else None, workers)
                try:
                    runs[(kind, mode)].append(measure(port, process.pid, mode, seconds))
                finally:
                    end(process)
    return {key: tuple(statistics.median(run[i] for run in samples) for i in range(3))
            for key, samples in runs.items()}


def _describe(mode: str) -> str:
    if mode.startswith("p"):
        return f"1 conn, {mode[1:]} in flight"
    if mode.startswith("c"):
        return f"{mode[1:]} C client conns"
    if "x" in mode:
        processes, threads = mode.split("x")
        return f"{processes} procs x {threads} conns"
    return f"{mode} thread" + ("s" if mode != "1" else "")


def default_servers() -> list[str]:
    return (["vesk", "echo"] + (list(FLOORS) if floor_server() is not None else [])
            + (["base"] if os.environ.get("VESK_BASELINE_PYTHON") else []))


def report(seconds: float = 1.0, repeats: int = 3, kinds: tuple[str, ...] | None = None,
           modes: tuple[str, ...] = ("1", "8", "8x4", "p100"), path: str | None = None,
           workers: int | None = None) -> list[str]:
    """Prints the figures of each server and mode, and the targets when vesk
    and echo both ran; returns the targets missed."""
    if kinds is None:
        kinds = tuple(default_servers())
    before = os.getloadavg()[0]
    results = load(list(kinds), list(modes), seconds, repeats, path, workers)
    print(f"Server under load (bench/load_server.py), each server in its own process, request bench.add(1, 2) "
          f"pre-encoded; medians of {repeats} interleaved windows of {seconds:g} s; load average "
          f"{before:.1f} before, {os.getloadavg()[0]:.1f} after, {os.cpu_count()} cores")
    print(f"{'server':9} {'clients':24} {'calls/s':>10} {'server µs/call':>15} {'client µs/call':>15}")
    for mode in modes:
        for kind in kinds:
            rate, server, client = results[(kind, mode)]
            print(f"{kind:9} {_describe(mode):24} {rate:10,.0f} {server:15.1f} {client:15.1f}")
    missed: list[str] = []
    if "vesk" not in kinds:
        return missed

    def check(label: str, value: float, target: float, at_most: bool = False) -> None:
        held = value <= target if at_most else value >= target
        if not held:
            missed.append("server: " + label)
        print(f"  {label:52} {value:6.2f}{'x' if 'CPU' in label else ' '} "
              f"{'<=' if at_most else '>='} {target:g}{'' if held else '  below target'}")

    print("targets:")
    vesk = {mode: results[("vesk", mode)] for mode in modes}
    if "echo" in kinds:
        echo = {mode: results[("echo", mode)] for mode in modes}
        if "8" in modes:
            check("server CPU per call / echo's, 8 threads", vesk["8"][1] / echo["8"][1], 0.7, at_most=True)
        for mode, target in (("1", 0.9), ("8", 0.9), ("8x4", 0.8)):
            if mode in modes:
                check(f"calls/s / echo's, {_describe(mode)}", vesk[mode][0] / echo[mode][0], target)
        # What the kernel alone costs, in the same run: a readiness loop
        # cannot go below c-epoll, and the called code's own share comes on top.
        for floor in FLOORS:
            if floor in kinds and "8" in modes:
                print(f"  ({floor} with 8 threads: {results[(floor, '8')][1] / echo['8'][1]:.2f}x echo's server CPU "
                      f"per call; vesk {vesk['8'][1] - results[(floor, '8')][1]:+.1f} µs a call over it)")
    for mode in modes:
        if mode.startswith("p") and "1" in modes:
            check(f"calls/s, {_describe(mode)} / 1 synchronous conn", vesk[mode][0] / vesk["1"][0], 4.0)
    if "metrics" in kinds:
        for mode in modes:
            if mode == "8":
                check(f"calls/s, metrics on / off, {_describe(mode)}", results[("metrics", mode)][0] / vesk[mode][0],
                      0.97)
    if "base" in kinds:
        for mode in modes:
            if not mode.startswith("p"):
                check(f"calls/s / base's, {_describe(mode)}", vesk[mode][0] / results[("base", mode)][0], 0.95)
    return missed


# ---------------------------------------------------------------- under attack

def _call(port: int, method: str, *args, timeout: float = 30):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        connection = Connection(sock)
        connection.send((REQUEST, 1, method, args, {}))
        return connection.recv()[2]


def _read_frame(sock: socket.socket) -> bytes:
    header = bytearray(4)
    if not _recv_exactly(sock, memoryview(header)):
        raise ConnectionResetError("closed before the answer")
    payload = bytearray(int.from_bytes(header, "big"))
    if not _recv_exactly(sock, memoryview(payload)):
        raise ConnectionResetError("closed within the answer")
    return bytes(payload)


class Genuine:
    """A genuine client calling while an attack runs: one call every
    `every` seconds, each on a connection of its own, so that a connection
    is accepted and answered each time; it also samples the server's
    resident size (the call is rss())."""

    def __init__(self, port: int, every: float = 0.2, timeout: float = 5.0):
        self.port, self.every, self.timeout = port, every, timeout
        self.times: list[float] = []
        self.sizes: list[int] = []
        self.failures: list[str] = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self) -> None:
        while not self.stopping.is_set():
            start = time.perf_counter()
            try:
                self.sizes.append(_call(self.port, "rss", timeout=self.timeout))
                if _call(self.port, "bench.add", 1, 2, timeout=self.timeout) != 3:
                    self.failures.append("wrong answer")
                self.times.append(time.perf_counter() - start)
            except Exception as error:      # noqa: BLE001  (a failure is a figure here)
                self.failures.append(f"{type(error).__name__}: {error}")
            self.stopping.wait(self.every)

    def stop(self) -> str:
        self.stopping.set()
        self.thread.join()
        if not self.times:
            return f"genuine client: no call answered ({len(self.failures)} failed)"
        return (f"genuine client: {len(self.times)} answered, {len(self.failures)} failed, slowest "
                f"{max(self.times) * 1e3:.1f} ms (two calls, each on a new connection)")


def _hostile_frame(payload_bytes: int) -> bytes:
    """A valid request frame of about `payload_bytes` whose arguments are
    empty lists: count([], [], ...)."""
    prefix, suffix = b'["request",1,"count",[', b'],{}]'
    items = max(1, (payload_bytes - len(prefix) - len(suffix) + 1) // 3)
    payload = prefix + b"[]," * (items - 1) + b"[]" + suffix
    return len(payload).to_bytes(4, "big") + payload


def _answer_text(payload: bytes) -> str:
    text = payload.decode(errors="replace")
    if text.startswith('["fault"'):
        return text.split(",", 2)[2].rstrip("]").strip('"').split(":")[0].split(" about")[0]
    return "answered"


def decode_attack(payload_bytes: int, clients: int = 8, after: float = 15.0) -> dict:
    """`clients` requests at once, each of `payload_bytes` of empty lists,
    against a server of its own: its peak resident size, and its resident
    size `after` seconds later."""
    process, port = start_child("vesk")
    genuine = None
    try:
        genuine = Genuine(port)
        base = _call(port, "rss")
        frame = _hostile_frame(payload_bytes)
        answers: list[str] = []

        def attack() -> None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
                    sock.sendall(frame)
                    answers.append(_answer_text(_read_frame(sock)))
            except OSError as error:
                answers.append(type(error).__name__)

        threads = [threading.Thread(target=attack) for _ in range(clients)]
        started = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        took = time.perf_counter() - started
        peak = _call(port, "peak_rss")
        time.sleep(after)
        later = _call(port, "rss")
        kinds = {text: answers.count(text) for text in sorted(set(answers))}
        return {"base": base, "peak": peak, "later": later, "took": took, "answers": kinds,
                "genuine": genuine.stop(), "ok": not genuine.failures}
    finally:
        if genuine is not None and not genuine.stopping.is_set():
            genuine.stop()
        end(process)


def slow_readers(method: str = "big", readers: int = 60, seconds: float = 15.0, pace: float = 0.005) -> dict:
    """`readers` connections each asking for `method` (8 MiB) and taking the
    answer one byte every `pace` seconds, for `seconds`, against a server of
    its own: its resident size meanwhile."""
    process, port = start_child("vesk")
    genuine = None
    try:
        genuine = Genuine(port)
        base = _call(port, "rss")
        request = encode((REQUEST, 1, method, (), {}))
        sizes: list[int] = []
        closed: list[float] = []
        deadline = time.monotonic() + seconds
        ready = threading.Barrier(readers + 1, timeout=30)

        def read() -> None:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=seconds + 5)
            except OSError:
                ready.abort()
                return
            with sock:
                try:
                    sock.sendall(request)
                    ready.wait()
                    started = time.monotonic()
                    header = b""
                    left = 4
                    while left and time.monotonic() < deadline:
                        byte = sock.recv(1)
                        if not byte:
                            closed.append(time.monotonic() - started)
                            return
                        left -= 1
                        if len(header) < 4:
                            header += byte
                            if len(header) == 4:
                                left = int.from_bytes(header, "big")
                                sizes.append(left)
                        time.sleep(pace)
                except (OSError, threading.BrokenBarrierError):
                    closed.append(time.monotonic() - deadline + seconds)

        threads = [threading.Thread(target=read) for _ in range(readers)]
        for thread in threads:
            thread.start()
        ready.wait()
        for thread in threads:
            thread.join()
        peak = _call(port, "peak_rss")
        during = max(genuine.sizes, default=0)
        return {"base": base, "during": during, "peak": peak, "whole": sum(size > BIG for size in sizes),
                "faults": sum(size <= BIG for size in sizes), "closed": closed, "genuine": genuine.stop(),
                "ok": not genuine.failures}
    finally:
        if genuine is not None and not genuine.stopping.is_set():
            genuine.stop()
        end(process)


def hostile(after: float = 15.0, seconds: float = 15.0) -> list[str]:
    """The attacks with targets, each against a server of its own, all at
    once; prints the figures and returns the targets missed."""
    # The largest request of empty lists that the default decoding budget
    # (estimated at 96 bytes a container and 32 an item) admits.
    admitted = (_DEFAULT_DECODED - 1024) * 3 // (3 + 96 + 32)
    results: dict[str, dict] = {}
    errors: list[BaseException] = []

    def run(name: str, work, *args) -> None:
        try:
            results[name] = work(*args)
        except BaseException as error:       # reported below, after the others end
            errors.append(error)

    before = os.getloadavg()[0]
    attacks = [threading.Thread(target=run, args=("16", decode_attack, MAX_FRAME - 64, 8, after)),
               threading.Thread(target=run, args=("admitted", decode_attack, admitted, 8, after)),
               threading.Thread(target=run, args=("big", slow_readers, "big", 60, seconds)),
               threading.Thread(target=run, args=("kept", slow_readers, "kept", 60, seconds))]
    for attack in attacks:
        attack.start()
    for attack in attacks:
        attack.join()
    if errors:
        raise errors[0]
    print(f"Server under attack (bench/load_server.py --hostile), each attack against a server of its own, "
          f"the four at once; load average {before:.1f} before, {os.getloadavg()[0]:.1f} after")
    missed: list[str] = []

    def check(label: str, value: float, target: float) -> None:
        held = value < target
        if not held:
            missed.append("server: " + label)
        print(f"  {label:60} {value:7.0f} MB  < {target:.0f}{'' if held else '  below target'}")

    for name, size in (("16", MAX_FRAME - 64), ("admitted", admitted)):
        r = results[name]
        answers = ", ".join(f"{n} {text}" for text, n in r["answers"].items())
        print(f"8 requests of {size / 2**20:.1f} MiB of empty lists at once: resident {r['base'] / MB:.0f} MB "
              f"before; answered in {r['took']:.1f} s ({answers}); {r['genuine']}")
        label = "16 MiB" if name == "16" else f"{size / 2**20:.1f} MiB (admitted)"
        check(f"server peak, 8 x {label}", r["peak"] / MB, 600)
        check(f"server resident {after:g} s later, 8 x {label}", r["later"] / MB, 150)
        if not r["ok"]:
            missed.append(f"server: genuine client during 8 x {label}")
    for name, what in (("big", "new 8 MiB answers (one made per call)"), ("kept", "one kept 8 MiB answer")):
        r = results[name]
        closed = r["closed"]
        print(f"60 readers of {what} taking a byte every 5 ms for {seconds:g} s: resident {r['base'] / MB:.0f} MB "
              f"before; {r['whole']} got the answer, {r['faults']} a fault; {len(closed)} closed by the server"
              + (f" (after {min(closed):.1f}-{max(closed):.1f} s)" if closed else "") + f"; {r['genuine']}")
        check(f"server resident during, 60 slow readers of {name}() (sampled)", r["during"] / MB, 300)
        check(f"server peak, 60 slow readers of {name}()", r["peak"] / MB, 300)
        if not r["ok"]:
            missed.append(f"server: genuine client during the slow readers of {name}()")
    return missed


def hostile_more(workers: int | None) -> None:
    """Idle and slow sockets, clients stalled in large frames, and admitted
    requests of empty lists one after another on connections of every worker."""
    process, port = start_child("vesk", None, workers)
    try:
        admitted = (_DEFAULT_DECODED - 1024) * 3 // (3 + 96 + 32)
        frame = _hostile_frame(admitted)
        socks = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(os.cpu_count() or 1)]
        time.sleep(0.2)                     # each to its worker
        sizes = []
        for sock in socks:
            sock.sendall(frame)
            _read_frame(sock)
            sizes.append(_call(port, "rss"))
        for sock in socks:
            sock.close()
        print(f"{len(socks)} requests of {admitted / 2**20:.1f} MiB of empty lists, one after another on "
              f"{len(socks)} connections: server resident " + ", ".join(f"{size / MB:.0f}" for size in sizes) + " MB")
    finally:
        end(process)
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
        end(process)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--clients", default="1,8,8x4,p100", help="N threads, PxC processes x threads, pD in flight, cN C client connections")
    parser.add_argument("--servers", default=None, help="vesk, metrics, file, echo, c-epoll, c-threads "
                        "(default: vesk,echo and the C floors when a C compiler is found)")
    parser.add_argument("--server-file", default=None, help="a server.py for the 'file' server")
    parser.add_argument("--workers", type=int, default=None, help="workers= for the vesk server")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--client-process", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--scrape", type=int, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--hostile", action="store_true", help="figures under attack instead")
    parser.add_argument("--hostile-all", action="store_true", help="--hostile, and idle sockets and stalled frames")
    options = parser.parse_args()
    if options.child:
        child(options.child, options.server_file, options.workers)
        return 0
    if options.scrape:
        scrape(options.scrape)
        return 0
    if options.client_process:
        port, threads = map(int, options.client_process.split(":"))
        client_process(port, threads)
        return 0
    if options.hostile or options.hostile_all:
        missed = hostile()
        if options.hostile_all:
            hostile_more(options.workers)
    else:
        servers = options.servers.split(",") if options.servers else default_servers()
        missed = report(options.seconds, options.repeats, tuple(servers),
                        tuple(options.clients.split(",")), options.server_file, options.workers)
    print("all targets met" if not missed else "below target: " + ", ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
