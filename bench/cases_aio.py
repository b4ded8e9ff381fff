"""vesk.aio against vesk.client on loopback, both calling add(1, 2) of the
same vesk.server in its own process (bench/roundtrip.py's), each on one
connection:

* 1,000 calls at once: asyncio.gather of 1,000 calls on one proxy, beside
  the synchronous client making the same 1,000 calls one after another;
* one call at a time: each call awaited before the next, beside the
  synchronous client's calls, and beside a bare asyncio protocol writing the
  same request frame and awaiting its answer (the event loop's own floor);
* asyncio.gather of 1,000 bare futures, each given its result at once:
  what gathering alone costs a call, the floor under any 1,000 at once.

    python bench/cases_aio.py [--seconds S] [--repeats R]

The figures are a report (run.py prints it after the cases), not a Case: a
call of vesk.aio needs its event loop around it, which the harness's timing
loop does not have.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time

import roundtrip

import vesk.client
from vesk import aio

BURST = 1000


def _sync_burst(add) -> float:
    start = time.perf_counter()
    for _ in range(BURST):
        add(1, 2)
    return time.perf_counter() - start


async def _aio_burst(proxy: aio.Proxy) -> float:
    start = time.perf_counter()
    results = await asyncio.gather(*(proxy.add(1, 2) for _ in range(BURST)))
    elapsed = time.perf_counter() - start
    assert results == [3] * BURST
    return elapsed


class _PingPong(asyncio.Protocol):
    """The event loop's own floor: the request frame of add(1, 2) written and
    its answer awaited, with no framing, ids or encoding."""

    def __init__(self) -> None:
        self.answer: asyncio.Future[bytes] | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport

    def data_received(self, data: bytes) -> None:
        if self.answer is not None and not self.answer.done():
            self.answer.set_result(data)


async def _loop_serial(port: int, calls: int) -> float:
    loop = asyncio.get_running_loop()
    transport, protocol = await loop.create_connection(_PingPong, "127.0.0.1", port)
    try:
        start = time.perf_counter()
        for _ in range(calls):
            protocol.answer = loop.create_future()
            transport.write(roundtrip.REQUEST_FRAME)
            await protocol.answer
        return time.perf_counter() - start
    finally:
        transport.close()


async def _gather_floor() -> float:
    loop = asyncio.get_running_loop()
    start = time.perf_counter()
    futures = [loop.create_future() for _ in range(BURST)]
    gathered = asyncio.gather(*futures)
    for future in futures:
        future.set_result(3)
    await gathered
    return time.perf_counter() - start


async def _aio_serial(proxy: aio.Proxy, calls: int) -> float:
    add = proxy.add
    start = time.perf_counter()
    for _ in range(calls):
        await add(1, 2)
    return time.perf_counter() - start


def report(seconds: float = 1.0, repeats: int = 5) -> None:
    port = roundtrip.server("vesk").port
    sync = vesk.client.connect("bench", port=port)
    add = sync.add
    loop = asyncio.new_event_loop()
    proxy = aio.connect("bench", port=port)
    try:
        # Warm-up, and a number of serial calls that takes about `seconds`.
        _sync_burst(add)
        loop.run_until_complete(_aio_burst(proxy))
        serial = max(200, int(BURST * seconds / max(_sync_burst(add), 1e-6)))
        samples: dict[str, list[float]] = {"sync": [], "burst": [], "serial": [], "floor": [], "gather": []}
        for _ in range(repeats):
            # Interleaved, so a burst of outside load lands on every figure;
            # the client's calls before and after, as one figure for both ratios.
            samples["sync"].append(_sync_burst(add) / BURST)
            samples["burst"].append(loop.run_until_complete(_aio_burst(proxy)) / BURST)
            samples["serial"].append(loop.run_until_complete(_aio_serial(proxy, serial)) / serial)
            samples["floor"].append(loop.run_until_complete(_loop_serial(port, serial)) / serial)
            samples["gather"].append(loop.run_until_complete(_gather_floor()) / BURST)
            samples["sync"].append(_sync_burst(add) / BURST)
        loop.run_until_complete(proxy.aclose())
    finally:
        loop.close()
        sync._client._connection.close()
    per_call = {name: statistics.median(values) for name, values in samples.items()}
    load = os.getloadavg()[0]
    print(f"vesk.aio against vesk.client, add(1, 2) on one connection each, the server in its own process; "
          f"medians of {repeats} interleaved rounds; load average {load:.1f} on {os.cpu_count()} cores")
    print(f"{'case':58} {'calls/s':>11} {'µs/call':>9}")
    rows = [("vesk.client: 1,000 calls one after another", per_call["sync"]),
            ("vesk.aio: 1,000 calls at once (asyncio.gather)", per_call["burst"]),
            ("vesk.aio: one call at a time (each awaited)", per_call["serial"]),
            ("asyncio alone: the same frames, one at a time (its floor)", per_call["floor"]),
            ("asyncio alone: gather of 1,000 futures set at once", per_call["gather"])]
    for name, seconds_per_call in rows:
        print(f"{name:58} {1 / seconds_per_call:11,.0f} {seconds_per_call * 1e6:9.1f}")
    burst = per_call["sync"] / per_call["burst"]
    serial_ratio = per_call["serial"] / per_call["sync"]
    print(f"targets: 1,000 at once >= 3x the client's calls/s ({burst:.2f}x"
          f"{'' if burst >= 3 else ', below target'}); one at a time <= 1.5x the client's time per call "
          f"({serial_ratio:.2f}x{'' if serial_ratio <= 1.5 else ', below target'})")
    burst_us = per_call["burst"] * 1e6
    over_floor = (per_call["serial"] - per_call["floor"]) * 1e6
    print(f"targets: 1,000 at once <= 4 µs a call ({burst_us:.1f}{'' if burst_us <= 4 else ', below target'}; "
          f"gathering alone {per_call['gather'] * 1e6:.1f}); one at a time <= asyncio's floor + 3 µs "
          f"({over_floor:+.1f} µs{'' if over_floor <= 3 else ', below target'})")


CASES: list = []
REPORTS = [("aio: 1,000 calls at once and one at a time on loopback", report)]


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--repeats", type=int, default=5)
    opts = parser.parse_args()
    report(opts.seconds, opts.repeats)
    sys.exit(0)
