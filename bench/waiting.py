"""Calls that wait, against vesk's server in its own process (bench/load_server.py
starts it): what other clients see while calls block, a slow call among many
on one vesk.aio connection, many coroutines at once, and the threads a burst
of waiting calls leaves behind.

    python bench/waiting.py [--seconds S] [--no-retire]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import statistics
import sys
import threading
import time

import load_server
from vesk import aio
from vesk.protocol import REQUEST
from vesk.ring import Connection, encode


def _add_clients(port: int, clients: int, seconds: float) -> tuple[float, list[float]]:
    """`clients` threads, each on its own connection, calling add for
    `seconds`: calls a second, and every call's latency."""
    latencies: list[list[float]] = [[] for _ in range(clients)]
    frame = encode((REQUEST, 1, "bench.add", (1, 2), {}))
    ready = threading.Barrier(clients + 1)
    stop = time.perf_counter() + seconds + 10

    def client(index: int) -> None:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connection = Connection(sock)
            own = latencies[index]
            ready.wait()
            while time.perf_counter() < stop:
                began = time.perf_counter()
                sock.sendall(frame)
                connection.recv()
                own.append(time.perf_counter() - began)

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
    for thread in threads:
        thread.start()
    ready.wait()
    began = time.perf_counter()
    stop = began + seconds
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - began
    every = [value for own in latencies for value in own]
    return len(every) / elapsed, every


def _p99(values: list[float]) -> float:
    return statistics.quantiles(values, n=100)[98] if len(values) >= 100 else max(values)


def blocked(seconds: float, check) -> None:
    """8 workers, 64 calls of sleep(2) in flight, 16 clients calling add."""
    process, port = load_server.start_child("vesk", workers=8)
    try:
        plain_rate, _ = _add_clients(port, 16, seconds)
        sleepers = [socket.create_connection(("127.0.0.1", port)) for _ in range(64)]
        for sock in sleepers:
            sock.sendall(encode((REQUEST, 1, "bench.sleep", (2.0,), {})))
        time.sleep(0.05)
        rate, latencies = _add_clients(port, 16, min(seconds, 1.5))
        for sock in sleepers:
            Connection(sock).recv()
            sock.close()
    finally:
        load_server.end(process)
    print(f"8 workers, 16 clients calling add: {plain_rate:,.0f} calls/s alone, {rate:,.0f} calls/s with 64 calls "
          f"of sleep(2) in flight; p99 {_p99(latencies) * 1e3:.2f} ms, max {max(latencies) * 1e3:.1f} ms")
    check("p99 latency of add with 64 blocked calls, ms", _p99(latencies) * 1e3, 20.0, at_most=True)
    check("add calls/s with 64 blocked calls / without", rate / plain_rate, 0.8)


def slow_among_many(check) -> None:
    """One vesk.aio connection: a call sleeping 1 s, then 1,000 add calls."""
    process, port = load_server.start_child("vesk")

    async def main() -> float:
        async with aio.connect("bench", port=port) as bench:
            await bench.add(1, 2)
            slow = asyncio.ensure_future(bench.sleep(1.0))
            await asyncio.sleep(0.01)
            latencies = []

            async def one() -> None:
                began = time.perf_counter()
                await bench.add(1, 2)
                latencies.append(time.perf_counter() - began)

            await asyncio.gather(*(one() for _ in range(1000)))
            await slow
            return max(latencies)

    try:
        worst = asyncio.run(main())
    finally:
        load_server.end(process)
    print(f"one vesk.aio connection, a call sleeping 1 s, then 1,000 add: the slowest add {worst * 1e3:.1f} ms")
    check("slowest of 1,000 add behind a 1 s call, ms", worst * 1e3, 50.0, at_most=True)


def coroutines(check) -> None:
    """1,000 concurrent async def calls, each awaiting asyncio.sleep(0.1)."""
    process, port = load_server.start_child("vesk")

    async def main() -> float:
        async with aio.connect("bench", port=port) as bench:
            await bench.nap(0.0)                 # the server's event loop is started
            began = time.perf_counter()
            await asyncio.gather(*(bench.nap(0.1) for _ in range(1000)))
            return time.perf_counter() - began

    try:
        took = min(asyncio.run(main()) for _ in range(3))
    finally:
        load_server.end(process)
    print(f"1,000 async def calls at once, each asyncio.sleep(0.1): all answered in {took:.3f} s")
    check("1,000 coroutines of 0.1 s, all answered in s", took, 0.5, at_most=True)


def _threads_of(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


def retire(check) -> None:
    """After a burst of 256 blocked calls, the server's threads come back to
    the idle server's count (a spare retires after a quiet minute)."""
    process, port = load_server.start_child("vesk")
    try:
        idle = _threads_of(process.pid)
        burst = [socket.create_connection(("127.0.0.1", port)) for _ in range(256)]
        for sock in burst:
            sock.sendall(encode((REQUEST, 1, "bench.sleep", (1.0,), {})))
        time.sleep(0.5)
        most = _threads_of(process.pid)
        for sock in burst:
            Connection(sock).recv()
            sock.close()
        began = time.perf_counter()
        while _threads_of(process.pid) > idle and time.perf_counter() - began < 120:
            time.sleep(1)
        back = time.perf_counter() - began
        after = _threads_of(process.pid)
    finally:
        load_server.end(process)
    print(f"threads: {idle} idle, {most} during a burst of 256 blocked calls, {after} {back:.0f} s after it")
    check("seconds until the idle thread count after 256 blocked calls", back if after <= idle else 999, 90.0,
          at_most=True)


def report(seconds: float = 2.0, slow: bool = True) -> list[str]:
    missed: list[str] = []

    def check(label: str, value: float, target: float, at_most: bool = False) -> None:
        held = value <= target if at_most else value >= target
        if not held:
            missed.append("waiting: " + label)
        print(f"  {label:62} {value:8.2f} {'<=' if at_most else '>='} {target:g}{'' if held else '  missed'}")

    print(f"Calls that wait (bench/waiting.py), servers in their own processes; load average "
          f"{os.getloadavg()[0]:.1f}, {os.cpu_count()} cores")
    blocked(seconds, check)
    slow_among_many(check)
    coroutines(check)
    if slow:
        retire(check)
    return missed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--no-retire", action="store_true", help="skip the minute-long thread count")
    options = parser.parse_args()
    missed = report(options.seconds, not options.no_retire)
    print("all targets met" if not missed else "below target: " + ", ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
