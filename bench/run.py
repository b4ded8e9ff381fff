"""Runs the benchmark cases of bench/cases_*.py and prints ratios and scaling.

    python bench/run.py [--seconds S] [--repeats R] [--filter TEXT] [--threads N] [--no-scaling]
"""

from __future__ import annotations

import argparse
import importlib
import pathlib
import platform
import statistics
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from harness import Case, fmt_ns, gil_enabled, thread_counts, throughput, time_pair  # noqa: E402


def load_cases() -> list[Case]:
    cases = []
    for path in sorted(pathlib.Path(__file__).parent.glob("cases_*.py")):
        cases.extend(importlib.import_module(path.stem).CASES)
    # Loopback round trips, against servers in their own processes.
    cases.extend(importlib.import_module("roundtrip").CASES)
    return cases


def load_reports() -> list:
    """(name, report(seconds)) pairs: figures that are not ratios of two sides;
    a report may return the names of the targets it missed."""
    reports = []
    for path in sorted(pathlib.Path(__file__).parent.glob("cases_*.py")):
        reports.extend(getattr(importlib.import_module(path.stem), "REPORTS", []))
    return reports


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=0.2, help="length of one timing repeat")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--filter", default="", help="run only cases whose name contains one of these comma-separated texts")
    parser.add_argument("--threads", type=int, default=None, help="largest thread count (default: cores)")
    parser.add_argument("--no-scaling", action="store_true")
    parser.add_argument("--no-reports", action="store_true", help="skip reports such as loopback round trips")
    opts = parser.parse_args()

    wanted = opts.filter.split(",")
    cases = [c for c in load_cases() if any(w in c.name for w in wanted)]
    print(f"Python {platform.python_version()} {'(GIL)' if gil_enabled() else '(free-threaded)'}"
          f" on {platform.machine()}, {opts.repeats} repeats of {opts.seconds}s, medians")
    print()
    print(f"{'case':44} {'vesk':>13} {'plain Python':>13} {'ratio':>7} {'target':>7}")
    missed = []
    for case in cases:
        if case.plain is None:
            continue
        ours, plain = time_pair(case.stmt, case.ours, case.plain, opts.seconds, opts.repeats, case.teardown)
        ratio = plain / ours
        target = f"{case.target:.1f}x" if case.target else ""
        flag = ""
        if case.target and ratio < case.target:
            flag = "  below target"
            missed.append(case.name)
        print(f"{case.name:44} {fmt_ns(ours)} {fmt_ns(plain)} {ratio:6.2f}x {target:>7}{flag}")
        if case.rate:
            per_us = 1e-6 / ours
            flag = ""
            if per_us < case.rate:
                flag = "  below target"
                missed.append(case.name + " (rate)")
            print(f"{'  ' + case.name + ' per microsecond':44} {per_us:13.3f} {'':13} {'':7} {case.rate:6.2f}{flag}")

    if not opts.no_scaling:
        counts = thread_counts(opts.threads)
        print()
        print("Thread scaling: throughput of N threads / one thread (ideal N)")
        print(f"{'case':44} " + " ".join(f"{'N=' + str(n):>7}" for n in counts) + "  per-thread min")
        for case in cases:
            if case.scaling is None and not case.reference:
                continue
            # Rounds interleave the thread counts, so a burst of outside load
            # lands on one sample of each count rather than on one count.
            samples = {n: [] for n in counts}
            for _ in range(opts.repeats):
                for n in counts:
                    samples[n].append(throughput(case.stmt, case.ours, n, opts.seconds, case.teardown))
            base = statistics.median(samples[1])
            factors = [statistics.median(samples[n]) / base for n in counts]
            per_thread = min(f / n for f, n in zip(factors, counts))
            flag = "  (reference)" if case.reference else ""
            if case.scaling and per_thread < case.scaling and not gil_enabled():
                flag = f"  below {case.scaling:.2f}"
                missed.append(case.name + " (scaling)")
            print(f"{case.name:44} " + " ".join(f"{f:7.2f}" for f in factors) + f"  {per_thread:10.2f}{flag}")

    if not opts.no_reports:
        for name, report in load_reports():
            if any(w in name for w in wanted):
                print()
                missed.extend(report(max(1.0, 5 * opts.seconds)) or [])

    print()
    print("all targets met" if not missed else "below target: " + ", ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
