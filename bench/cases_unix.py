"""vesk.aio and vesk.channel over a Unix socket against the same client
over TCP loopback: add(1, 2) of one vesk.server process that serves both (a
Server on each, with the same workers), from 1 and from 8 client threads.
vesk.aio: each thread with its own event loop, proxy and connection, making
one call at a time (each awaited before the next: a round trip each, where
the transport weighs most) and bursts of 100 calls at once
(asyncio.gather).  vesk.channel: the threads share one proxy and its
connection, each making one call at a time.  Beside them, a bare socket
client (the request's frame made once, sent, the whole answer read; a
connection per thread): what the kernel's two transports give a client that
adds nothing of its own, the most any client can gain; and a bare asyncio
protocol writing the same frame and awaiting its answer (a loop and a
connection per thread), the most a client on asyncio's transports can.

    python bench/cases_unix.py [--seconds S] [--repeats R]

Rounds alternate TCP and Unix, so outside load lands on both alike; the
figures are medians of the rounds.  Target: Unix >= 1.2x TCP's calls/s.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from cases_aio import _PingPong
from vesk import aio, channel
from vesk.protocol import REQUEST
from vesk.ring import encode

TARGET = 1.2
BURST = 100

SERVER = """
import sys
from vesk.server import Server

def add(a, b):
    return a + b

bench = type("Bench", (), {"add": staticmethod(add)})()
tcp = Server("127.0.0.1", 0, workers=4)
unix = Server(path=sys.argv[1], workers=4)
for server in (tcp, unix):
    server.register("bench", bench)
    server.start()
print(tcp.port, flush=True)
sys.stdin.read()
unix.close()
tcp.close()
"""


async def _calls(proxy: aio.Proxy, seconds: float, burst: int) -> float:
    """Calls a second over `seconds`, one at a time (burst 1) or `burst` at once."""
    add = proxy.add
    await add(1, 2)                                 # connected, and warm
    done = 0
    start = now = time.perf_counter()
    while now - start < seconds:
        if burst == 1:
            await add(1, 2)
        else:
            await asyncio.gather(*(add(1, 2) for _ in range(burst)))
        done += burst
        now = time.perf_counter()
    return done / (now - start)


def _rate(threads: int, seconds: float, burst: int, **where) -> float:
    """The sum of `threads` threads' calls a second, each on its own loop."""
    rates: list[float] = []
    errors: list[BaseException] = []
    barrier = threading.Barrier(threads)

    def work() -> None:
        async def main() -> float:
            async with aio.connect("bench", **where) as proxy:
                await proxy.add(1, 2)
                barrier.wait()
                return await _calls(proxy, seconds, burst)
        try:
            rates.append(asyncio.run(main()))
        except BaseException as error:
            errors.append(error)
            barrier.abort()

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if errors:
        raise next((e for e in errors if not isinstance(e, threading.BrokenBarrierError)), errors[0])
    return sum(rates)


def _together(threads: int, work) -> float:
    """The calls a second of `threads` threads each running work(ready), which
    calls ready() once set up and returns the calls it made; timed from when
    every thread is ready."""
    counts = [0] * threads
    barrier = threading.Barrier(threads + 1)

    def run(index: int) -> None:
        counts[index] = work(barrier.wait)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return sum(counts) / (time.perf_counter() - start)


def _channel_rate(threads: int, seconds: float, **where) -> float:
    """The calls a second of `threads` threads sharing one vesk.channel proxy."""
    with channel.connect("bench", **where) as proxy:
        proxy.add(1, 2)

        def work(ready) -> int:
            add = proxy.add
            ready()
            done = 0
            end = time.perf_counter() + seconds
            while time.perf_counter() < end:
                add(1, 2)
                done += 1
            return done

        return _together(threads, work)


def _bare_rate(threads: int, seconds: float, port: int | None = None, path: str | None = None) -> float:
    """The calls a second of `threads` bare socket clients, one call at a time each."""
    frame = encode((REQUEST, 1, "bench.add", (1, 2), {}))

    def work(ready) -> int:
        if path is not None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(path)
        else:
            sock = socket.create_connection(("127.0.0.1", port))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buffer = bytearray(65536)
        view = memoryview(buffer)
        with sock:
            ready()
            done = 0
            end = time.perf_counter() + seconds
            while time.perf_counter() < end:
                sock.sendall(frame)
                got = 0
                while got < 4 or got < 4 + int.from_bytes(buffer[:4], "big"):
                    more = sock.recv_into(view[got:])
                    if not more:
                        raise ConnectionError("the server closed the connection")
                    got += more
                done += 1
            return done

    return _together(threads, work)


def _asyncio_rate(threads: int, seconds: float, port: int | None = None, path: str | None = None) -> float:
    """The sum of `threads` bare asyncio protocols' calls a second, one at a time each."""
    frame = encode((REQUEST, 1, "bench.add", (1, 2), {}))
    rates: list[float] = []
    barrier = threading.Barrier(threads)

    def work() -> None:
        async def main() -> float:
            loop = asyncio.get_running_loop()
            if path is not None:
                transport, protocol = await loop.create_unix_connection(_PingPong, path)
            else:
                transport, protocol = await loop.create_connection(_PingPong, "127.0.0.1", port)
            try:
                barrier.wait()
                done = 0
                start = now = time.perf_counter()
                while now - start < seconds:
                    protocol.answer = loop.create_future()
                    transport.write(frame)
                    await protocol.answer
                    done += 1
                    now = time.perf_counter()
                return done / (now - start)
            finally:
                transport.close()
        rates.append(asyncio.run(main()))

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return sum(rates)


def _medians(repeats: int, rate, *args, port: int, path: str) -> tuple[float, float]:
    """The median of `repeats` rounds of rate(*args) over TCP and over the
    Unix socket, the two alternating so that outside load lands on both."""
    samples: dict[str, list[float]] = {"tcp": [], "unix": []}
    for _ in range(repeats):
        samples["tcp"].append(rate(*args, port=port))
        samples["unix"].append(rate(*args, path=path))
    return statistics.median(samples["tcp"]), statistics.median(samples["unix"])


def report(seconds: float = 1.0, repeats: int = 5) -> list[str]:
    folder = tempfile.mkdtemp(prefix="vesk-bench-")
    path = os.path.join(folder, "bench.sock")
    server = subprocess.Popen([sys.executable, "-c", SERVER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    missed = []
    try:
        port = int(server.stdout.readline())
        loads = [os.getloadavg()[0]]
        print(f"vesk.aio and vesk.channel over a Unix socket against TCP loopback, add(1, 2), the server in its own process; "
              f"medians of {repeats} alternating rounds of {seconds:g} s")
        print(f"{'case':44} {'TCP calls/s':>12} {'Unix calls/s':>13} {'ratio':>7} {'target':>7}")
        for rate, what in ((_bare_rate, "bare socket client"), (_asyncio_rate, "asyncio alone")):
            for threads in (1, 8):
                tcp, unix = _medians(repeats, rate, threads, seconds, port=port, path=path)
                name = f"{what}, {threads} thread{'s' * (threads > 1)} (a floor)"
                print(f"{name:44} {tcp:12,.0f} {unix:13,.0f} {unix / tcp:6.2f}x")
                loads.append(os.getloadavg()[0])
        for threads in (1, 8):
            for burst in (1, BURST):
                tcp, unix = _medians(repeats, _rate, threads, seconds, burst, port=port, path=path)
                ratio = unix / tcp
                name = f"vesk.aio, {threads} thread{'s' * (threads > 1)}, " + \
                    ("one call at a time" if burst == 1 else f"{burst} calls at once")
                flag = ""
                if burst == 1 and ratio < TARGET:
                    flag = "  below target"
                    missed.append(f"unix socket: {name}")
                target = f"{TARGET:.1f}x" if burst == 1 else ""
                print(f"{name:44} {tcp:12,.0f} {unix:13,.0f} {ratio:6.2f}x {target:>7}{flag}")
                loads.append(os.getloadavg()[0])
        for threads in (1, 8):
            tcp, unix = _medians(repeats, _channel_rate, threads, seconds, port=port, path=path)
            ratio = unix / tcp
            name = f"vesk.channel, {threads} thread{'s' * (threads > 1)} on one proxy"
            flag = ""
            if ratio < TARGET:
                flag = "  below target"
                missed.append(f"unix socket: {name}")
            print(f"{name:44} {tcp:12,.0f} {unix:13,.0f} {ratio:6.2f}x {f'{TARGET:.1f}x':>7}{flag}")
            loads.append(os.getloadavg()[0])
        print(f"load average {min(loads):.1f} to {max(loads):.1f} over the run, on {os.cpu_count()} cores")
    finally:
        server.stdin.close()
        server.wait(10)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        os.rmdir(folder)
    return missed


CASES: list = []
REPORTS = [("unix: vesk.aio and vesk.channel over a Unix socket against TCP loopback", report)]


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--repeats", type=int, default=5)
    opts = parser.parse_args()
    sys.exit(1 if report(opts.seconds, opts.repeats) else 0)
