"""Small, repeatable timing harness.

Every case is one statement timed twice in the same run: once with the names
of ``ours`` bound (the vesk implementation) and once with ``plain`` (a
plain-Python equivalent written in the bench file).  The statement is compiled
into a timing loop, as timeit does, so no extra Python call dilutes the
difference.  Each side is warmed up, then timed in several repeats of about
``--seconds`` each, the two sides' repeats alternating; the median time per
operation is reported, and the ratio plain/ours, so 4.0 means four times
faster than plain Python.

Rate cases (``rate``) also report our side's operations per microsecond,
for operations bounded by a clock rather than by a plain equivalent.

Scaling cases run the same statement in N threads at once, each thread with
its own namespace built in that thread by the case's ``ours()`` (its own
arguments), and report the throughput of N threads divided by that of one;
each figure is the median of ``--repeats`` rounds that take every thread
count in turn.
"""

from __future__ import annotations

import dataclasses
import os
import statistics
import sys
import threading
import time
import timeit
from typing import Any, Callable


@dataclasses.dataclass
class Case:
    name: str
    stmt: str
    ours: Callable[[], dict[str, Any]]       # a fresh namespace for our side
    plain: Callable[[], dict[str, Any]] | None = None
    target: float | None = None              # minimum ratio plain/ours
    scaling: float | None = None             # minimum scaling factor per thread, e.g. 0.75
    rate: float | None = None                # minimum operations per microsecond of our side
    teardown: Callable[[dict[str, Any]], None] | None = None
    reference: bool = False                  # scaling only, as a yardstick of the machine


def gil_enabled() -> bool:
    check = getattr(sys, "_is_gil_enabled", None)
    return True if check is None else check()


def _loop(stmt: str, namespace: dict[str, Any]) -> timeit.Timer:
    return timeit.Timer(stmt, globals=namespace)


def time_pair(stmt: str, ours: Callable[[], dict[str, Any]], plain: Callable[[], dict[str, Any]], seconds: float,
              repeats: int, teardown=None) -> tuple[float, float]:
    """The median time per operation of our side and of the plain side.  Their
    repeats alternate, so a burst of outside load lands on both sides alike
    instead of on whichever ran during it."""
    namespaces: list[dict[str, Any]] = []
    try:
        timers = []
        for make in (ours, plain):
            namespaces.append(make())
            timer = _loop(stmt, namespaces[-1])
            number, _ = timer.autorange()          # warm-up and calibration
            timers.append((timer, max(1, int(number * seconds / 0.2))))
        samples: tuple[list[float], list[float]] = ([], [])
        for _ in range(repeats):
            for (timer, number), side in zip(timers, samples):
                side.append(timer.timeit(number) / number)
        return statistics.median(samples[0]), statistics.median(samples[1])
    finally:
        if teardown:
            for namespace in namespaces:
                teardown(namespace)


def throughput(stmt: str, make: Callable[[], dict[str, Any]], threads: int, seconds: float,
               teardown=None) -> float:
    """Operations per second of `threads` threads running the statement at once.

    Each thread builds its own namespace, as a program's threads make their
    own arguments: objects built by one thread for all of them would sit side
    by side in its heap, and every thread's reference counting would then
    fight over shared cache lines, which no real program of this shape does.
    Every thread runs batches of about a millisecond for the same window and
    counts what it completed; the figure is the sum of the threads' rates.  A
    fixed amount of work per thread would instead end with a tail in which
    fewer threads run, and measure the scheduler's stragglers.
    """
    barrier = threading.Barrier(threads)
    rates: list[float] = []
    namespaces: list[dict[str, Any]] = []
    errors: list[BaseException] = []

    def work():
        try:
            namespace = make()
            namespaces.append(namespace)
            timer = _loop(stmt, namespace)
            number, elapsed = timer.autorange()      # warm-up and calibration
            batch = max(1, int(number * 0.001 / max(elapsed, 1e-9)))
            barrier.wait()
        except BaseException as error:            # let the others go, report it below
            errors.append(error)
            barrier.abort()
            return
        start = now = time.perf_counter()
        deadline = start + seconds
        done = 0
        while now < deadline:
            timer.timeit(batch)
            done += batch
            now = time.perf_counter()
        rates.append(done / (now - start))

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if teardown:
        for ns in namespaces:
            teardown(ns)
    if errors:   # the failure itself, not the broken barrier it left the others
        raise next((e for e in errors if not isinstance(e, threading.BrokenBarrierError)), errors[0])
    return sum(rates)


def thread_counts(limit: int | None) -> list[int]:
    cores = limit or os.cpu_count() or 1
    counts, n = [], 1
    while n < cores:
        counts.append(n)
        n *= 2
    counts.append(cores)
    return counts


def fmt_ns(seconds: float) -> str:
    return f"{seconds * 1e9:10.1f} ns"
