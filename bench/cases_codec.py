"""The link's codec on large payloads, and what hostile shapes cost a server.

* codec: encode and decode MB/s of vesk.ring's encode() and decode() beside
  json (and orjson, when the bench's environment has it), per payload;
* echo: payload bytes a second echoed through vesk.client against a vesk
  server in its own process, beside the same frames echoed raw by a plain
  Python socket server and client over the same loopback;
* shapes: the peak RSS growth of a vesk server in its own process with its
  default limits while 8 clients at once send each hostile shape (budget:
  max_buffered + max_decoded + max_unsent + 50 MiB);
* client: what a hostile 16 MiB answer costs a client (RSS growth), against
  twice its decode budget;
* close: hangs of a receive woken by close() from another thread, in 1,000
  tries beside a busy thread.

    python bench/cases_codec.py [--seconds S] [--only codec,echo,shapes,client,close]
    python bench/cases_codec.py --serve vesk|raw     (a server; used by the above)
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

from vesk.protocol import REQUEST, RESPONSE
from vesk.ring import Connection, decode, encode

MIB = 1024 * 1024
PAYLOADS = {
    "1 MiB string": "x" * MIB,
    "8 MiB string": "x" * (8 * MIB),
    "100k ints": list(range(1_000_000, 1_100_000)),
    "10k small dicts": [{"id": i, "name": "item", "price": 1.5, "tags": ["a", "b"]} for i in range(10_000)],
}


def _mb_per_s(size: int, seconds: float) -> float:
    return size / seconds / 1e6


def _best(fn, seconds: float) -> float:
    """The fastest of the runs that fit in `seconds` (at least 3)."""
    best, spent, runs = float("inf"), 0.0, 0
    while runs < 3 or spent < seconds:
        start = time.perf_counter()
        fn()
        took = time.perf_counter() - start
        best, spent, runs = min(best, took), spent + took, runs + 1
    return best


def codec(seconds: float) -> None:
    try:
        import orjson
    except ImportError:
        orjson = None
    print(f"{'payload':18} {'':6} {'vesk':>9} {'json':>9} {'orjson':>9}   (MB/s of JSON text)")
    for name, value in PAYLOADS.items():
        text = json.dumps(value, separators=(",", ":")).encode()
        size = len(text)
        sides = {
            "encode": [lambda: encode(value), lambda: json.dumps(value, separators=(",", ":")).encode(),
                       (lambda: orjson.dumps(value)) if orjson else None],
            "decode": [lambda: decode(text), lambda: json.loads(text), (lambda: orjson.loads(text)) if orjson else None],
        }
        for what, fns in sides.items():
            figures = [f"{_mb_per_s(size, _best(fn, seconds)):9.0f}" if fn else f"{'-':>9}" for fn in fns]
            print(f"{name:18} {what:6} {' '.join(figures)}")


# ---------------------------------------------------------------- servers (in their own process)

class Bench:
    def echo(self, value):
        return value

    def repeat(self, value, count):
        return value * count

    def add(self, a, b):
        return a + b


def _read_exactly(sock: socket.socket, size: int) -> bytearray:
    data = bytearray(size)
    view, got = memoryview(data), 0
    while got < size:
        n = sock.recv_into(view[got:])
        if not n:
            raise ConnectionResetError
        got += n
    return data


def _echo_raw(sock: socket.socket) -> None:
    with sock:
        try:
            while True:
                head = _read_exactly(sock, 4)
                body = _read_exactly(sock, int.from_bytes(head, "big"))
                sock.sendall(head + body)
        except OSError:
            pass


def _status(field: str) -> int:
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))


def serve(kind: str) -> None:
    """Serves `kind` on a free port, prints the port, then answers each line
    on standard input with this process's peak RSS so far, in bytes."""
    if kind == "vesk":
        from vesk.server import Server
        server = Server("127.0.0.1", 0)
        server.register("bench", Bench())
        server.start()
        port = server.port
    else:
        listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        port = listener.getsockname()[1]

        def accept():
            while True:
                sock, _ = listener.accept()
                threading.Thread(target=_echo_raw, args=(sock,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
    print(port, _status("VmRSS"), flush=True)
    for _ in sys.stdin:
        print(_status("VmHWM"), flush=True)


class ServerProcess:
    def __init__(self, kind: str):
        self.process = subprocess.Popen([sys.executable, __file__, "--serve", kind], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        port, rss = self.process.stdout.readline().split()
        self.port, self.start_rss = int(port), int(rss)

    def peak(self) -> int:
        self.process.stdin.write("peak\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(10)


# ---------------------------------------------------------------- echo

def echo(seconds: float) -> None:
    import vesk.client
    vesk_server, raw_server = ServerProcess("vesk"), ServerProcess("raw")
    try:
        proxy = vesk.client.connect("bench", port=vesk_server.port, timeout=30)
        raw = socket.create_connection(("127.0.0.1", raw_server.port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        print(f"{'payload':18} {'vesk MB/s':>10} {'raw MB/s':>10} {'ratio':>7}   (payload bytes echoed a second)")
        for name, value in PAYLOADS.items():
            frame = encode((REQUEST, 1, "bench.echo", [value], {}))
            size = len(json.dumps(value, separators=(",", ":")))

            def ours():
                assert proxy.echo(value) is not None

            def plain():
                raw.sendall(frame)
                head = _read_exactly(raw, 4)
                _read_exactly(raw, int.from_bytes(head, "big"))

            # Interleaved: a burst of outside load lands on both sides alike.
            a, b = [], []
            for _ in range(3):
                a.append(_best(ours, seconds / 3))
                b.append(_best(plain, seconds / 3))
            mine, theirs = _mb_per_s(size, min(a)), _mb_per_s(size, min(b))
            print(f"{name:18} {mine:10.0f} {theirs:10.0f} {mine / theirs:7.2f}")
        raw.close()
        proxy._client._connection.close()
    finally:
        vesk_server.close()
        raw_server.close()


# ---------------------------------------------------------------- hostile shapes

def _deep(levels: int):
    value: list = []
    for _ in range(levels):
        value = [value]
    return value


def _raw_frame(text: str) -> bytes:
    data = text.encode()
    return len(data).to_bytes(4, "big") + data


SHAPES = {
    # A character above U+FFFF, then a list nested past 200 levels.
    "wide string + deep list": lambda i: encode((REQUEST, i, "bench.echo", [["\U0001F600" + "a" * (4 * MIB), _deep(201)]],
                                                 {})),
    "two wide strings added": lambda i: encode((REQUEST, i, "bench.add", ["\U0001F600" + "a" * (2 * MIB)] * 2, {})),
    "8 MiB DEL-byte message id": lambda i: _raw_frame('["request","' + "\x7f" * (8 * MIB) + f'{i}","nothing",[],{{}}]'),
    "answer escaping to 300 MB": lambda i: encode((REQUEST, i, "bench.repeat", [["\x7f" * 1000], 50_000], {})),
    "16 MiB of empty lists": lambda i: _raw_frame('["request",' + f"{i}" + ',"bench.echo",[[' + "[]," * (5 * MIB) + "[]]],{}]"),
}


def shapes(seconds: float) -> None:
    limits = 64 + 64 + 64 + 50
    print(f"{'shape (8 at once)':28} {'peak RSS growth':>16}   (target <= {limits} MiB)")
    for name, make in SHAPES.items():
        server = ServerProcess("vesk")
        try:
            frames = [make(i) for i in range(8)]
            socks = []
            for frame in frames:
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
                threading.Thread(target=sock.sendall, args=(frame,), daemon=True).start()
                socks.append(sock)
            answers = []
            for sock in socks:
                try:
                    answers.append(Connection(sock, max_frame=64 * MIB).recv()[2][:40])
                except Exception as error:
                    answers.append(type(error).__name__)
                sock.close()
            growth = (server.peak() - server.start_rss) / MIB
            print(f"{name:28} {growth:12.0f} MiB   {answers[0]!r}")
        finally:
            server.close()


# ---------------------------------------------------------------- a hostile server's answer, at a client

def client(seconds: float) -> None:
    script = """if True:
        import socket, threading
        import vesk.ring
        from vesk.ring import Connection
        MAX_DECODED = getattr(vesk.ring, "MAX_DECODED", 0)   # 0: a link without a decode budget
        def status(field):
            return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith(field))
        ours, theirs = socket.socketpair()
        frame = b"[" + b"[]," * (16 * 2**20 // 3 - 1) + b"[]]"
        frame = len(frame).to_bytes(4, "big") + frame
        sender = threading.Thread(target=theirs.sendall, args=(frame,))
        base = status("VmRSS")
        sender.start()
        try:
            Connection(ours).recv()
        except ConnectionAbortedError as error:
            print(type(error).__name__, (status("VmHWM") - base) // 2**20, MAX_DECODED // 2**20)
    """
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    print(f"16 MiB answer of empty lists: {done.stdout.strip() or done.stderr.strip()[-200:]}"
          "   (error, peak RSS growth MiB, decode budget MiB; target growth <= 2x budget)")


# ---------------------------------------------------------------- close() against a waiting receive

def close(seconds: float) -> None:
    stop = threading.Event()

    def load():
        while not stop.is_set():
            sum(range(10_000))

    busy = threading.Thread(target=load, daemon=True)
    busy.start()
    hangs = 0
    try:
        for _ in range(1000):
            with socket.create_server(("127.0.0.1", 0)) as listener:
                ours = socket.create_connection(listener.getsockname(), timeout=5.0)
                theirs, _ = listener.accept()
            connection = Connection(ours)
            waiter = threading.Thread(target=lambda: _swallow(connection.recv))
            waiter.start()
            time.sleep(0.0005)
            connection.close()
            taker = socket.socketpair()          # takes the number the close let go
            waiter.join(2.0)
            hangs += waiter.is_alive()
            for s in (theirs, *taker):
                s.close()
    finally:
        stop.set()
    print(f"close() waking a receive: {hangs} hangs in 1000 tries (target 0)")


def _swallow(fn) -> None:
    try:
        fn()
    except OSError:
        pass


PARTS = {"codec": codec, "echo": echo, "shapes": shapes, "client": client, "close": close}


def report(seconds: float = 1.0) -> None:
    print(f"load average {os.getloadavg()[0]:.1f}")
    for part in PARTS.values():
        part(seconds)
        print()


REPORTS = [("codec: large payloads, hostile shapes, close()", report)]
CASES: list = []

if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serve", choices=["vesk", "raw"])
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--only", default=",".join(PARTS))
    parser.add_argument("--shapes", default="", help="only the shapes whose names contain one of these comma-separated texts")
    opts = parser.parse_args()
    if opts.shapes:
        wanted = opts.shapes.split(",")
        SHAPES = {name: make for name, make in SHAPES.items() if any(w in name for w in wanted)}
    if opts.serve:
        serve(opts.serve)
    else:
        print(f"load average {os.getloadavg()[0]:.1f}")
        for part in opts.only.split(","):
            PARTS[part](opts.seconds)
            print()
