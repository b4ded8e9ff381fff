"""Round trips on loopback, each server in its own process:

* vesk: vesk.client.connect and a class proxy, against vesk.server.Server;
* bare: a plain socket ping-pong of the very frames vesk sends and answers,
  with no serialisation and no framing logic: the limit of this stack;
* xmlrpc: the standard library's XML-RPC client and server (HTTP/1.1, so
  the connection is kept, as ours is), one client only.

Each stack runs with one client and with 8 client threads (each thread with
its own connection), and reports calls per second and the CPU time per call
of the client process and of the server process, both measured over the
same window (os.times() here, resource.getrusage() in the server).

    python bench/roundtrip.py [--seconds S] [--repeats R] [--threads N]
    python bench/roundtrip.py --serve vesk|bare|xmlrpc     (a server; used by the above)

CASES puts the one-client round trip beside the bare ping-pong in run.py's
table (and its thread scaling); report() prints the figures above.
"""

from __future__ import annotations

import argparse
import atexit
import os
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time
import xmlrpc.client

import vesk.client
from harness import Case
from vesk.protocol import REQUEST, RESPONSE
from vesk.ring import encode

REQUEST_FRAME = encode((REQUEST, 1, "bench.add", (1, 2), {}))
RESPONSE_FRAME = encode((RESPONSE, 1, 3))


def add(a, b):
    return a + b


# ---------------------------------------------------------------- servers (in their own process)

def _read_exactly(sock: socket.socket, view: memoryview) -> None:
    got = 0
    while got < len(view):
        n = sock.recv_into(view[got:])
        if not n:
            raise ConnectionResetError
        got += n


def _serve_bare(sock: socket.socket) -> None:
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    view = memoryview(bytearray(len(REQUEST_FRAME)))
    with sock:
        try:
            while True:
                _read_exactly(sock, view)
                sock.sendall(RESPONSE_FRAME)
        except OSError:
            pass


def serve(kind: str) -> None:
    """Serves `kind` on a free port, prints the port, then answers each line
    on standard input with this process's CPU seconds; ends at end of input."""
    if kind == "vesk":
        from vesk.server import Server
        server = Server("127.0.0.1", 0)
        server.register("bench", type("Bench", (), {"add": staticmethod(add)})())
        server.start()
        port = server.port
    elif kind == "bare":
        listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        port = listener.getsockname()[1]

        def accept():
            while True:
                sock, _ = listener.accept()
                threading.Thread(target=_serve_bare, args=(sock,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
    else:
        import socketserver
        import xmlrpc.server

        class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
            protocol_version = "HTTP/1.1"

        class Threaded(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
            daemon_threads = True

        server = Threaded(("127.0.0.1", 0), requestHandler=Handler, logRequests=False)
        server.register_function(add, "add")
        port = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(port, flush=True)
    for _ in sys.stdin:
        usage = resource.getrusage(resource.RUSAGE_SELF)
        print(usage.ru_utime + usage.ru_stime, flush=True)


class ServerProcess:
    def __init__(self, kind: str):
        self.process = subprocess.Popen([sys.executable, __file__, "--serve", kind], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def cpu(self) -> float:
        self.process.stdin.write("cpu\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(10)


_servers: dict[str, ServerProcess] = {}


def server(kind: str) -> ServerProcess:
    """The one server process of `kind` for this run, started on first use."""
    if kind not in _servers:
        _servers[kind] = ServerProcess(kind)
        atexit.register(_servers[kind].close)
    return _servers[kind]


# ---------------------------------------------------------------- clients (here)

def vesk_client(port: int):
    """A call of add(1, 2) on its own connection, and how to close it."""
    proxy = vesk.client.connect("bench", port=port)
    method = proxy.add
    return (lambda: method(1, 2)), (lambda: proxy._client._connection.close())


def bare_client(port: int):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(1000.0)  # as the vesk client's sockets have
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    view = memoryview(bytearray(len(RESPONSE_FRAME)))

    def ping():
        sock.sendall(REQUEST_FRAME)
        _read_exactly(sock, view)

    return ping, sock.close


def xmlrpc_client(port: int):
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}")
    return (lambda: proxy.add(1, 2)), (lambda: proxy("close")())


CLIENTS = {"vesk": vesk_client, "bare": bare_client, "xmlrpc": xmlrpc_client}


def window(kind: str, threads: int, seconds: float) -> tuple[float, float, float]:
    """Calls per second of `threads` clients of `kind` on their own
    connections, and the CPU microseconds per call of this process and of
    the server, over one window of `seconds`."""
    srv = server(kind)
    start = threading.Barrier(threads + 1)
    counts = [0] * threads
    errors: list[BaseException] = []
    deadline = [0.0]

    def work(index: int) -> None:
        try:
            call, close = CLIENTS[kind](srv.port)
        except BaseException as error:
            errors.append(error)
            start.abort()
            return
        try:
            for _ in range(200):  # warm up
                call()
            start.wait()
            done = 0
            while True:
                for _ in range(50):
                    call()
                done += 50
                if time.perf_counter() >= deadline[0]:
                    break
            counts[index] = done
        except BaseException as error:
            errors.append(error)
            start.abort()
        finally:
            close()

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    try:
        ours0, theirs0 = os.times(), srv.cpu()
        t0 = time.perf_counter()
        deadline[0] = t0 + seconds
        start.wait()
    except threading.BrokenBarrierError:
        pass
    for w in workers:
        w.join()
    t1 = time.perf_counter()
    ours1, theirs1 = os.times(), srv.cpu()
    if errors:
        raise errors[0]
    calls = sum(counts)
    ours = (ours1.user + ours1.system) - (ours0.user + ours0.system)
    return calls / (t1 - t0), ours / calls * 1e6, (theirs1 - theirs0) / calls * 1e6


def report(seconds: float = 1.0, repeats: int = 5, threads: int = 8) -> None:
    # Interleaved repeats, the median of each figure: other load on the
    # machine slows a whole round, so it lands on every stack alike.
    rows = [("vesk", 1), ("bare", 1), ("vesk", threads), ("bare", threads), ("xmlrpc", 1)]
    samples: dict[tuple[str, int], list[tuple[float, float, float]]] = {row: [] for row in rows}
    for _ in range(repeats):
        for kind, n in rows:
            samples[(kind, n)].append(window(kind, n, seconds / repeats if kind == "xmlrpc" else seconds))
    median = {row: tuple(statistics.median(figures[i] for figures in samples[row]) for i in range(3))
              for row in rows}
    labels = {"vesk": "vesk client + vesk.server", "bare": "bare socket ping-pong of the same frames",
              "xmlrpc": "stdlib xmlrpc client + server (HTTP/1.1)"}
    load = os.getloadavg()[0]
    print(f"Round trips on loopback, add(1, 2), each server in its own process; medians of {repeats} interleaved "
          f"windows of {seconds:.1f}s; load average {load:.1f} on {os.cpu_count()} cores")
    print(f"{'stack':42} {'clients':>7} {'calls/s':>11} {'client µs/call':>15} {'server µs/call':>15}")
    for kind, n in rows:
        rate, ours, theirs = median[(kind, n)]
        print(f"{labels[kind]:42} {n:7} {rate:11,.0f} {ours:15.1f} {theirs:15.1f}")
    one = median[("vesk", 1)][0] / median[("bare", 1)][0]
    many = median[("vesk", threads)][0] / median[("bare", threads)][0]
    cpu = sum(median[("vesk", 1)][1:]) / sum(median[("bare", 1)][1:])
    cpu_many = sum(median[("vesk", threads)][1:]) / sum(median[("bare", threads)][1:])
    client_cpu = median[("vesk", 1)][1] / median[("bare", 1)][1]
    print(f"targets: 1 client >= 0.7 of bare ({one:.2f}); {threads} threads >= 0.6 of bare ({many:.2f}); "
          f"CPU per call, client + server, <= 1.6x bare ({cpu:.2f}x, {cpu_many:.2f}x with {threads} threads; "
          f"client alone {client_cpu:.2f}x); "
          f"vesk >= 2x xmlrpc ({median[('vesk', 1)][0] / median[('xmlrpc', 1)][0]:.1f}x)")


# ---------------------------------------------------------------- run.py's table

def _namespace(kind: str):
    def make():
        call, close = CLIENTS[kind](server(kind).port)
        return {"call": call, "close": close}
    return make


CASES = [
    Case("client: loopback round trip add(1, 2)", "call()", _namespace("vesk"), _namespace("bare"), target=0.7,
         scaling=0.0, teardown=lambda ns: ns["close"]()),
]


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serve", choices=sorted(CLIENTS))
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=8)
    opts = parser.parse_args()
    if opts.serve:
        serve(opts.serve)
    else:
        report(opts.seconds, opts.repeats, opts.threads)
