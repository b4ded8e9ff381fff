"""A server's stats() in Prometheus's text exposition format, served over
HTTP at ``/metrics`` by one thread of the server's.

The endpoint answers one request per connection, in turn: a request must
arrive whole, and its answer be taken, within a couple of seconds, so an
idle or slow peer holds it up that long at most, and never the calls."""

from __future__ import annotations

import math
import socket
import time
from collections.abc import Callable
from typing import Any

_TIMEOUT = 2.0               # for a request to arrive whole, and for its answer to be taken
_LONGEST_REQUEST = 8192      # bytes of a request's head
_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def listener(address: tuple[str, int]) -> socket.socket:
    host, port = address
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return socket.create_server((host, port), family=family, backlog=16)


def _label(value: str) -> str:
    return value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def _number(value: float) -> str:
    if math.isinf(value):
        return "+Inf"
    return repr(float(value)) if isinstance(value, float) else str(value)


def render(stats: dict[str, Any]) -> str:
    """The exposition of one stats() reading."""
    lines: list[str] = []

    def family(name: str, kind: str, text: str, samples: list[tuple[str, str, float]]) -> None:
        lines.append(f"# HELP vesk_server_{name} {text}")
        lines.append(f"# TYPE vesk_server_{name} {kind}")
        for suffix, labels, value in samples:
            lines.append(f"vesk_server_{name}{suffix}{{{labels}}} {_number(value)}" if labels
                         else f"vesk_server_{name}{suffix} {_number(value)}")

    methods = stats["methods"]
    named = [(f'method="{_label(name)}"', entry) for name, entry in sorted(methods.items())]
    family("calls_total", "counter", "Calls ended, by method (names that answer nothing as \"(unknown)\").",
           [("", labels, entry["calls"]) for labels, entry in named])
    family("faults_total", "counter", "Calls answered with a fault, by method.",
           [("", labels, entry["faults"]) for labels, entry in named])
    histogram: list[tuple[str, str, float]] = []
    for labels, entry in named:
        for bound, count in entry["latency"]:
            histogram.append(("_bucket", f'{labels},le="{_number(bound)}"', count))
        histogram.append(("_sum", labels, entry["seconds"]))
        histogram.append(("_count", labels, entry["calls"]))
    family("call_duration_seconds", "histogram", "Seconds from a call's start to its answer, by method.", histogram)
    family("connections", "gauge", "Open client connections.", [("", "", stats["connections"])])
    family("calls_in_flight", "gauge", "Calls taken and not yet answered.", [("", "", stats["calls_in_flight"])])
    family("received_bytes_total", "counter", "Bytes read from clients.", [("", "", stats["bytes_in"])])
    family("sent_bytes_total", "counter", "Bytes written to clients.", [("", "", stats["bytes_out"])])
    budgets = sorted(stats["budgets"].items())
    family("budget_used", "gauge", "What each limit bounds, in use now.",
           [("", f'budget="{name}"', used) for name, (used, _) in budgets])
    family("budget_limit", "gauge", "Each limit.", [("", f'budget="{name}"', limit) for name, (_, limit) in budgets])
    family("refusals_total", "counter", "Requests and connections refused, by kind.",
           [("", f'kind="{kind}"', count) for kind, count in sorted(stats["refusals"].items())])
    return "\n".join(lines) + "\n"


def _answer(conn: socket.socket, stats: Callable[[], dict[str, Any]]) -> None:
    deadline = time.monotonic() + _TIMEOUT
    head = b""
    while b"\r\n\r\n" not in head and b"\n\n" not in head:
        left = deadline - time.monotonic()
        if left <= 0 or len(head) > _LONGEST_REQUEST:
            return
        conn.settimeout(left)
        chunk = conn.recv(4096)
        if not chunk:
            return
        head += chunk
    request = head.split(b"\n", 1)[0].split()
    if len(request) < 2 or request[0] not in (b"GET", b"HEAD"):
        status, body = "405 Method Not Allowed", b"GET /metrics\n"
    elif request[1].split(b"?", 1)[0] != b"/metrics":
        status, body = "404 Not Found", b"GET /metrics\n"
    else:
        status, body = "200 OK", render(stats()).encode()
    header = (f"HTTP/1.1 {status}\r\nContent-Type: {_CONTENT_TYPE}\r\nContent-Length: {len(body)}\r\n"
              "Connection: close\r\n\r\n").encode()
    conn.settimeout(max(0.01, deadline - time.monotonic()))
    conn.sendall(header if request and request[0] == b"HEAD" else header + body)


def serve(sock: socket.socket, stats: Callable[[], dict[str, Any]]) -> None:
    """Answers scrapes on `sock` until it is closed (the server's thread)."""
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            if sock.fileno() < 0:
                return
            try:
                sock.getsockname()
            except OSError:
                return
            time.sleep(0.1)        # out of descriptors, or shut: look again
            continue
        try:
            _answer(conn, stats)
        except OSError:
            pass
        finally:
            conn.close()
