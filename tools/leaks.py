"""Reference and memory leak runner for the three extension modules.

Every public operation (found by introspection, tests/surface.py) is called
many times: with arguments of its declared types, and on its error paths
(each argument in turn replaced by a wrong or odd value, too many and too few
arguments, unknown and repeated keywords).  Scenarios that reach deeper than
one call (a client talking to a loopback server, logging records through our
handlers, issuing ids) run the same way.  After warm-up rounds, each
operation runs in measured rounds; it leaks when one of these grows in every
round:

* the interpreter's total reference count (debug builds: sys.gettotalrefcount),
* the number of allocated interpreter memory blocks (sys.getallocatedblocks),
* the bytes in use by the C allocator (glibc mallinfo2), where C++ containers
  and raw buffers live.

An operation that leaks is then split into its single calls to name the one
that leaks.  Exit status 1 when anything leaks.

Usage: python tools/leaks.py [-k TEXT] [--rounds N] [--calls N] [--verbose]
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import os
import sys
from typing import Any, Callable

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import surface  # noqa: E402
import scenarios  # noqa: E402


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _malloc_reader() -> Callable[[], int] | None:
    try:
        function = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    function.restype = _Mallinfo2
    function.argtypes = []

    def in_use() -> int:
        info = function()
        return info.uordblks + info.hblkhd

    return in_use


METRICS: dict[str, Callable[[], int]] = {}
if hasattr(sys, "gettotalrefcount"):
    METRICS["references"] = sys.gettotalrefcount
METRICS["blocks"] = sys.getallocatedblocks
_malloc = _malloc_reader()
if _malloc is not None:
    METRICS["malloc bytes"] = _malloc

# Stand-ins for a wrong argument, one of each kind of failure the binding
# and the bodies must clean up after.
WRONG = [lambda: None, lambda: surface.Str("s"), lambda: surface.Int(1), lambda: surface.Raising(),
         lambda: surface.WrongResults(), lambda: 10 ** 400, lambda: "x" * 5000, lambda: -1, lambda: [[]]]


def calls_of(target: surface.Target, made: dict) -> list[tuple[str, Callable[[], Any]]]:
    """Single calls covering `target`: the well-typed one and its error paths."""
    instance = made.get(target.owner)
    typical = surface.typical_arguments(target, instance)
    found = []
    call = target.call
    if typical is None:
        # No declared types to go by: arbitrary objects in every position.
        count = len(target.params)
        typical = tuple(surface.ODD_VALUES[0]() for _ in range(count))
        if target.owner is not None:
            typical = (instance if instance is not None else object(),) + typical[1:]
    first = 1 if target.owner is not None else 0
    found.append(("declared types", lambda: call(*typical)))
    for position in range(first, len(typical)):
        for wrong in WRONG:
            def replaced(position=position, wrong=wrong):
                args = list(typical)
                args[position] = wrong()
                return call(*args)
            found.append((f"argument {position} {wrong()!r:.40}", replaced))
    if first:
        found.append(("odd instance", lambda: call(surface.Raising(), *typical[1:])))
    found.append(("too many", lambda: call(*typical, *([0] * 4))))
    found.append(("none", lambda: call()))
    found.append(("unknown keyword", lambda: call(*typical, unknown_keyword=1)))
    if target.params[first:]:
        name = target.params[first]
        found.append(("repeated keyword", lambda: call(*typical, **{name: typical[first] if first < len(typical)
                                                                        else None})))
        found.append(("by keyword", lambda: call(*typical[:first], **dict(zip(target.params[first:],
                                                                            typical[first:])))))
    return found


def run_quietly(directory: str, function: Callable[[], Any]) -> None:
    with surface.sandbox(directory):
        try:
            function()
        except SystemError:
            raise
        except Exception:
            pass


def measure(directory: str, function: Callable[[], Any], calls: int, rounds: int, warmup: int) -> dict:
    def batch():
        for _ in range(calls):
            run_quietly(directory, function)

    for _ in range(warmup):
        batch()
    deltas = {name: [] for name in METRICS}
    for _ in range(rounds):
        gc.collect()
        before = {name: read() for name, read in METRICS.items()}
        batch()
        gc.collect()
        for name, read in METRICS.items():
            deltas[name].append(read() - before[name])
    return deltas


def grew(deltas: dict) -> dict:
    """The metrics that grew in every round."""
    return {name: values for name, values in deltas.items() if all(v > 0 for v in values)}


def leaks(directory: str, function: Callable[[], Any], options) -> dict:
    """The metrics that keep growing with the number of calls.  Caches and
    free lists also grow for a while after a first use, by less and less: a
    screening round finds candidates, and a longer run after a long warm-up
    confirms only growth of at least one unit per ten calls in every round
    (a byte per call for the C allocator)."""
    if not grew(measure(directory, function, options.calls, options.rounds, options.warmup)):
        return {}
    calls = options.calls * 4
    deltas = measure(directory, function, calls, options.rounds, options.warmup * 5)
    return {name: values for name, values in deltas.items()
            if min(values) >= (calls if name == "malloc bytes" else calls / 10)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", dest="filter", default="", help="only operations whose name contains this")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--calls", type=int, default=25, help="calls of an operation per round")
    parser.add_argument("--warmup", type=int, default=2, help="unmeasured rounds first")
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()

    if "references" not in METRICS:
        print("leaks: this interpreter has no reference total (not a debug build); "
              "checking memory only", file=sys.stderr)

    targets = surface.discover()
    failures = []
    with surface.scratch() as directory:
        with surface.sandbox(directory):
            made = surface.instances(targets)
        operations: list[tuple[str, list[tuple[str, Callable[[], Any]]]]] = []
        for target in targets:
            operations.append((target.name, calls_of(target, made)))
        for name, function in scenarios.ALL:
            operations.append((f"scenario {name}", [(name, function)]))
        operations = [(name, calls) for name, calls in operations if options.filter in name]

        for name, single_calls in operations:
            def whole(single_calls=single_calls):
                for _, call in single_calls:
                    run_quietly(directory, call)

            grown = leaks(directory, whole, options)
            if options.verbose or grown:
                print(f"{'LEAK' if grown else 'ok  '} {name}" + "".join(
                    f", {metric} {values}" for metric, values in grown.items()), flush=True)
            if not grown:
                continue
            # Name the single calls that leak.
            for label, call in single_calls:
                single = leaks(directory, call, options)
                if single:
                    print(f"     {label}: {single}", flush=True)
                    failures.append(f"{name} ({label})")
            if not any(f.startswith(f"{name} (") for f in failures):
                failures.append(name)
        print(f"leaks: {len(operations)} operations, {len(failures)} leaking", flush=True)
    for failure in failures:
        print(f"  {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
