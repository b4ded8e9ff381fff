"""Round trips per second on loopback, one client at a time:

* vesk: vesk.client.connect and a class proxy, against vesk.server.Server;
* xmlrpc: the standard library's XML-RPC client and server (HTTP/1.1, so
  the connection is kept, as ours is);
* bare: a plain socket ping-pong of the very frames vesk sends and answers,
  with no serialisation and no framing logic: the limit of this stack.

Each server runs in a thread of this process.

    python bench/roundtrip.py [--seconds S]
"""

from __future__ import annotations

import argparse
import socket
import threading
import time
import xmlrpc.client
import xmlrpc.server

import vesk.client
from vesk.protocol import REQUEST, RESPONSE
from vesk.ring import encode
from vesk.server import Server


def _rate(call, seconds: float) -> float:
    for _ in range(200):  # warm up
        call()
    count, start = 0, time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(100):
            call()
        count += 100
        now = time.perf_counter()
        if now >= deadline:
            return count / (now - start)


def add(a, b):
    return a + b


def vesk_rate(seconds: float) -> float:
    with Server("127.0.0.1", 0) as server:
        server.register("bench", type("Bench", (), {"add": staticmethod(add)})())
        server.start()
        proxy = vesk.client.connect("bench", port=server.port)
        method = proxy.add
        try:
            return _rate(lambda: method(1, 2), seconds)
        finally:
            proxy._client._connection.close()


def xmlrpc_rate(seconds: float) -> float:
    class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
        protocol_version = "HTTP/1.1"

    server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=Handler, logRequests=False)
    server.register_function(add, "add")
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.server_address[1]}")
    try:
        return _rate(lambda: proxy.add(1, 2), seconds)
    finally:
        proxy("close")()
        server.shutdown()
        server.server_close()
        thread.join()


def _read_exactly(sock: socket.socket, buffer: bytearray, view: memoryview) -> None:
    got = 0
    while got < len(buffer):
        n = sock.recv_into(view[got:])
        if not n:
            raise ConnectionResetError
        got += n


def bare_rate(seconds: float) -> float:
    request = encode((REQUEST, 1, "bench.add", (1, 2), {}))
    response = encode((RESPONSE, 1, 3))
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buffer = bytearray(len(request))
        view = memoryview(buffer)
        with sock:
            try:
                while True:
                    _read_exactly(sock, buffer, view)
                    sock.sendall(response)
            except OSError:
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    client = socket.socket()
    client.settimeout(1000.0)  # as the vesk client's sockets have
    client.connect(listener.getsockname())
    buffer = bytearray(len(response))
    view = memoryview(buffer)

    def ping():
        client.sendall(request)
        _read_exactly(client, buffer, view)

    try:
        return _rate(ping, seconds)
    finally:
        client.close()
        listener.close()
        thread.join()


def report(seconds: float = 1.0, repeats: int = 3) -> None:
    # Interleaved repeats, best of each: other load on the machine slows a
    # whole repeat, and should not slow one stack only.
    runs = {"vesk": vesk_rate, "xmlrpc": xmlrpc_rate, "bare": bare_rate}
    rates = dict.fromkeys(runs, 0.0)
    for _ in range(repeats):
        for name, run in runs.items():
            rates[name] = max(rates[name], run(seconds / repeats))
    ours = rates["vesk"]
    print(f"Round trips on loopback, one client, calc.add(1, 2); best of {repeats}")
    print(f"{'stack':44} {'round trips/s':>13} {'vesk / it':>10}")
    labels = {"vesk": "vesk client + vesk.server", "xmlrpc": "stdlib xmlrpc client + server (HTTP/1.1)",
              "bare": "bare socket ping-pong of the same frames"}
    for name, rate in rates.items():
        print(f"{labels[name]:44} {rate:13,.0f} {ours / rate:9.2f}x")
    print(f"targets: vesk >= 2x xmlrpc ({ours / rates['xmlrpc']:.2f}x), "
          f">= 0.7 of bare ({ours / rates['bare']:.2f})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=1.0)
    report(parser.parse_args().seconds)
