"""vesk.channel and vesk.client against one vesk server in its own process,
beside a bare socket client (the request's frame made once, sent, the
answer's read: the floor of a Python client) and a plain Python client of
the same calls (json and struct, one call at a time on its own connection):

* 1 thread: vesk.client, vesk.channel, the bare and the plain client;
* 8 threads: one vesk.channel proxy shared by all (one connection, and
  spread over 8), beside 8 vesk.client connections (one per thread);
* a slow call (1 s) on a shared proxy while 7 threads call add(): the
  slowest of their calls, against a server that answers out of order
  (asyncio, in its own process), beside the same threads without it.

Windows interleaved, medians; the load average is printed beside them.
"""

from __future__ import annotations

import asyncio
import json
import os
import statistics
import struct
import sys
import threading
import time

import roundtrip

import vesk.channel
import vesk.client
from vesk.protocol import REQUEST, RESPONSE
from vesk.ring import decode, encode

# ---------------------------------------------------------------- clients

def plain_client(port: int):
    """What a user writes with the standard library alone: one socket, json
    and struct, one call at a time."""
    import socket
    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(1000.0)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = sock.makefile("rb")
    header = struct.Struct(">I")
    msgid = [0]

    def call(method, *args):
        msgid[0] += 1
        payload = json.dumps([REQUEST, msgid[0], method, args, {}], separators=(",", ":")).encode()
        sock.sendall(header.pack(len(payload)) + payload)
        (size,) = header.unpack(reader.read(4))
        answer = json.loads(reader.read(size))
        if answer[0] != RESPONSE or answer[1] != msgid[0]:
            raise RuntimeError(f"unexpected answer {answer!r}")
        return answer[2]

    def close():
        reader.close()
        sock.close()

    return (lambda: call("bench.add", 1, 2)), close


def client_client(port: int):
    proxy = vesk.client.connect("bench", port=port)
    method = proxy.add
    return (lambda: method(1, 2)), (lambda: proxy._client._connection.close())


def channel_client(port: int, connections: int = 1):
    proxy = vesk.channel.connect("bench", port=port, connections=connections)
    method = proxy.add
    return (lambda: method(1, 2)), proxy.close


def calls_per_second(make, threads: int, seconds: float, shared: bool) -> float:
    """Calls per second of `threads` threads, each calling through its own
    client of make(), or all through one (`shared`)."""
    one = make() if shared else None
    start = threading.Barrier(threads + 1)
    counts = [0] * threads
    errors: list[BaseException] = []
    deadline = [0.0]

    def work(index: int) -> None:
        call, close = one if one is not None else make()
        try:
            for _ in range(200):
                call()
            start.wait()
            done = 0
            while time.perf_counter() < deadline[0]:
                for _ in range(50):
                    call()
                done += 50
            counts[index] = done
        except BaseException as error:
            errors.append(error)
            start.abort()
        finally:
            if one is None:
                close()

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    try:
        t0 = time.perf_counter()
        deadline[0] = t0 + seconds
        start.wait()
    except threading.BrokenBarrierError:
        pass
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - t0
    if one is not None:
        one[1]()
    if errors:
        raise errors[0]
    return sum(counts) / elapsed


# ---------------------------------------------------------------- a server that answers out of order

def serve_out_of_order() -> None:
    """add() answered at once, sleep() after its seconds, each as it is done."""
    async def handle(reader, writer):
        try:
            while True:
                size = int.from_bytes(await reader.readexactly(4), "big")
                message = decode(await reader.readexactly(size))
                if message[0] != REQUEST:
                    if message[0] == "hello":
                        writer.write(encode(("response", message[1], {"features": []})))
                    continue
                _, msgid, method, args, _ = message[:5]
                if method.endswith(".sleep"):
                    asyncio.get_running_loop().call_later(
                        args[0], lambda msgid=msgid, value=args[0]: writer.write(encode((RESPONSE, msgid, value))))
                else:
                    writer.write(encode((RESPONSE, msgid, args[0] + args[1])))
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

    asyncio.run(main())


def slowest_beside(port: int, slow: float | None, threads: int = 7, seconds: float = 1.0) -> float:
    """The slowest add() of `threads` threads sharing one proxy over
    `seconds`, while another thread waits for a call of `slow` seconds."""
    proxy = vesk.channel.connect("bench", port=port)
    proxy.add(1, 2)
    worst = [0.0] * threads
    start = threading.Barrier(threads + (2 if slow else 1))
    end = [0.0]

    def work(index: int) -> None:
        start.wait()
        while time.perf_counter() < end[0]:
            t0 = time.perf_counter()
            proxy.add(1, 2)
            worst[index] = max(worst[index], time.perf_counter() - t0)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    if slow:
        workers.append(threading.Thread(target=lambda: (start.wait(), proxy.sleep(slow))))
    for w in workers:
        w.start()
    end[0] = time.perf_counter() + seconds
    start.wait()
    for w in workers:
        w.join()
    proxy.close()
    return max(worst)


# ---------------------------------------------------------------- the report

def report(seconds: float = 1.0, repeats: int = 5) -> list[str]:
    port = roundtrip.server("vesk").port
    rows = {
        "bare socket client (the frames made once), 1 thread": (lambda: roundtrip.bare_client(port), 1, False),
        "plain Python client, 1 thread": (lambda: plain_client(port), 1, False),
        "vesk.client, 1 thread": (lambda: client_client(port), 1, False),
        "vesk.channel, 1 thread": (lambda: channel_client(port), 1, False),
        "vesk.client, 8 threads, 8 connections": (lambda: client_client(port), 8, False),
        "vesk.channel, 8 threads sharing 1 proxy": (lambda: channel_client(port), 8, True),
        "vesk.channel, 8 threads, 1 proxy over 8 connections": (lambda: channel_client(port, 8), 8, True),
    }
    samples: dict[str, list[float]] = {name: [] for name in rows}
    window = seconds / 2
    for _ in range(repeats):
        for name, (make, threads, shared) in rows.items():
            samples[name].append(calls_per_second(make, threads, window, shared))
    rate = {name: statistics.median(values) for name, values in samples.items()}
    print(f"Calls of add(1, 2) against vesk.server in its own process; medians of {repeats} interleaved windows "
          f"of {window:.1f}s; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for name, value in rate.items():
        print(f"  {name:54} {value:11,.0f} calls/s")

    import subprocess
    ooo = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True)
    try:
        ooo_port = int(ooo.stdout.readline())
        beside, alone = [], []
        for _ in range(max(1, repeats // 2)):
            alone.append(slowest_beside(ooo_port, None))
            beside.append(slowest_beside(ooo_port, 1.0))
    finally:
        ooo.stdin.close()
        ooo.wait(10)
    worst_alone, worst_beside = statistics.median(alone), statistics.median(beside)
    print(f"  slowest add() of 7 threads on a shared proxy, 1 s: {worst_alone * 1e3:.1f} ms alone, "
          f"{worst_beside * 1e3:.1f} ms beside a call of 1 s (a server answering out of order); "
          f"load average {os.getloadavg()[0]:.1f}")

    checks = [
        ("vesk.channel, 8 threads sharing one proxy >= 0.9x 8 vesk.client connections",
         rate["vesk.channel, 8 threads sharing 1 proxy"] / rate["vesk.client, 8 threads, 8 connections"], 0.9),
        ("vesk.channel, 8 threads, one proxy over 8 connections >= 0.9x 8 vesk.client connections",
         rate["vesk.channel, 8 threads, 1 proxy over 8 connections"] / rate["vesk.client, 8 threads, 8 connections"],
         0.9),
        ("vesk.channel, 8 threads sharing one proxy (1 connection) >= 5x one thread",
         rate["vesk.channel, 8 threads sharing 1 proxy"] / rate["vesk.channel, 1 thread"], 5.0),
        ("vesk.channel, 8 threads sharing one proxy (8 connections) >= 5x one thread",
         rate["vesk.channel, 8 threads, 1 proxy over 8 connections"] / rate["vesk.channel, 1 thread"], 5.0),
        ("vesk.channel, 1 thread >= 0.85x the bare socket client",
         rate["vesk.channel, 1 thread"] / rate["bare socket client (the frames made once), 1 thread"], 0.85),
        ("vesk.client, 1 thread >= 0.8x the bare socket client",
         rate["vesk.client, 1 thread"] / rate["bare socket client (the frames made once), 1 thread"], 0.8),
    ]
    missed = []
    for text, ratio, target in checks:
        print(f"  target: {text}: {ratio:.2f}x")
        if ratio < target:
            missed.append(text)
    delay = worst_beside - worst_alone
    print(f"  target: a slow call delays the others by <= 50 ms: {delay * 1e3:+.1f} ms")
    if delay > 0.05:
        missed.append("a slow call delays the others by <= 50 ms")
    return missed


CASES: list = []
REPORTS = [("channel: threads sharing one proxy, and the clients against a plain one, on loopback", report)]


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve_out_of_order()
    else:
        report()
