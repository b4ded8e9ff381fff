"""The server beside a bare Python server, and under attack: reports run by
bench/load_server.py, each server in its own process (no case table rows).

* load: calls per second and server CPU per call against a thread-per-
  connection Python echo server of the same frames, with 1 and 8 client
  threads and 8 client processes of 4 connections, and one connection
  keeping 100 requests in flight against one synchronous connection;
* metrics: calls per second with the metrics endpoint on (and scraped)
  against it off, 8 client threads;
* attack: decoding amplification, slow readers of large answers, a
  genuine client answered throughout; peak and later resident sizes;
* calls that wait (bench/waiting.py): other clients while calls block, a
  slow call among many on one vesk.aio connection, 1,000 coroutines at once,
  the threads a burst leaves behind.

Each report returns the targets it missed, which run.py lists at the end.
"""

from __future__ import annotations

import load_server
import waiting


def load(seconds: float) -> list[str]:
    return load_server.report(seconds, repeats=3)


def metrics(seconds: float) -> list[str]:
    return load_server.report(max(seconds, 2.0), repeats=9, kinds=("vesk", "metrics"), modes=("8",))


def attack(seconds: float) -> list[str]:
    return load_server.hostile()


CASES: list = []
def calls_that_wait(seconds: float) -> list[str]:
    return waiting.report(max(seconds * 10, 1.0))


REPORTS = [("server: load beside a bare Python server", load), ("server: metrics on beside off", metrics),
           ("server: under attack", attack),
           ("server: calls that wait", calls_that_wait)]
