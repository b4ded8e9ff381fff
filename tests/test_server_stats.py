"""What the server tells about itself: stats(), its metrics endpoint (scraped
by urllib and by a real Prometheus), and a log line for each refusal."""

import asyncio
import json
import logging
import pathlib
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest
from conftest import wait_until

import vesk.server
from vesk.protocol import REQUEST
from vesk.ring import Connection, encode
from vesk.server import Server

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import cluster as tools  # noqa: E402


class Calc:
    def add(self, a, b):
        return a + b

    def fail(self):
        raise KeyError("no")

    def nap(self, seconds):
        time.sleep(seconds)
        return seconds

    def gen(self):
        return (i for i in range(3))

    async def later(self, seconds):
        await asyncio.sleep(seconds)
        return "done"


def served(**keywords) -> Server:
    server = Server(workers=2, **keywords)
    server.register("calc", Calc())
    return server.start()


def call(sock, msgid, method, *args):
    connection = Connection(sock)
    connection.send((REQUEST, msgid, method, list(args), {}))
    return connection.recv()


# ---------------------------------------------------------------- stats()

def test_stats_count_calls_faults_latencies_and_what_is_held():
    with served() as server, socket.create_connection(server.address, timeout=10) as sock:
        calls = [("calc.add", (1, 2), False), ("calc.add", (2, 3), False), ("calc.fail", (), True),
                 ("calc.gen", (), True), ("calc.nap", (0.03,), False), ("calc.later", (0.01,), False)]
        for i, (method, args, fault) in enumerate(calls):
            assert (call(sock, i, method, *args)[0] == "fault") == fault
        # Names that answer nothing all count under one label, however many.
        for i in range(50):
            assert call(sock, 100 + i, f"calc.nothing{i}")[0] == "fault"

        # A call in flight, on its own connection.
        with socket.create_connection(server.address, timeout=10) as other:
            Connection(other).send((REQUEST, 1, "calc.nap", [0.5], {}))
            assert wait_until(lambda: server.stats()["calls_in_flight"] == 1)
            # The nap is handed to a thread of its own once its loop has
            # been held a moment.
            assert wait_until(lambda: server.stats()["budgets"]["max_calls"] == (1, 256))
            assert server.stats()["connections"] == 2
            assert Connection(other).recv()[2] == 0.5

        stats = server.stats()
    methods = stats["methods"]
    assert set(methods) == {"calc.add", "calc.fail", "calc.gen", "calc.nap", "calc.later", "(unknown)"}
    expected = {"calc.add": (2, 0), "calc.fail": (1, 1), "calc.gen": (1, 1), "calc.nap": (2, 0),
                "calc.later": (1, 0), "(unknown)": (50, 50)}
    assert {name: (m["calls"], m["faults"]) for name, m in methods.items()} == expected
    for name, m in methods.items():
        bounds = [bound for bound, _ in m["latency"]]
        counts = [count for _, count in m["latency"]]
        assert bounds == sorted(bounds) and bounds[-1] == float("inf")
        assert counts == sorted(counts) and counts[-1] == m["calls"], name
    # The naps took their time, and the histogram says so.
    nap = dict(methods["calc.nap"]["latency"])
    assert nap[0.025] == 0 and nap[1.0] == 2 and 0.5 <= methods["calc.nap"]["seconds"] < 1.5
    assert methods["calc.later"]["seconds"] >= 0.01
    assert stats["calls_in_flight"] == 0
    assert stats["bytes_in"] > 56 * 20 and stats["bytes_out"] > 56 * 20
    assert stats["refusals"]["unknown_method"] == 50 and stats["refusals"]["unsendable"] == 1


def test_stats_are_summed_across_workers_under_concurrent_load():
    with served() as server:
        def work(index):
            with socket.create_connection(server.address, timeout=10) as sock:
                for i in range(200):
                    assert call(sock, i, "calc.add", i, index)[2] == i + index

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        readings = []
        while any(thread.is_alive() for thread in threads):
            readings.append(server.stats()["methods"].get("calc.add", {"calls": 0})["calls"])
        for thread in threads:
            thread.join()
        assert server.stats()["methods"]["calc.add"]["calls"] == 1600
    assert readings == sorted(readings)


# ---------------------------------------------------------------- the endpoint

def scrape(port, path="/metrics"):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as answer:
        return answer.headers["Content-Type"], answer.read().decode()


SAMPLE = re.compile(r'^(vesk_server_[a-z_]+)(\{[^}]*\})? (\S+)$')


def test_the_endpoint_serves_the_exposition_format_and_outlasts_bad_peers():
    with served(metrics=("127.0.0.1", 0)) as server, socket.create_connection(server.address, timeout=10) as sock:
        port = server.metrics_address[1]
        call(sock, 1, "calc.add", 1, 2)
        call(sock, 2, 'calc.no"pe\n')
        idle = socket.create_connection(("127.0.0.1", port))        # says nothing
        garbage = socket.create_connection(("127.0.0.1", port))
        garbage.sendall(b"\x00" * 10000)
        kind, text = scrape(port)
        for bad in ("/", "/metrics/../x"):
            with pytest.raises(urllib.error.HTTPError, match="404"):
                scrape(port, bad)
        idle.close()
        garbage.close()
    assert kind.startswith("text/plain; version=0.0.4")
    families = {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, type_ = line.split()
            families[name] = type_
            continue
        if line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, line
        float(match.group(3))
    assert families == {"vesk_server_calls_total": "counter", "vesk_server_faults_total": "counter",
                        "vesk_server_call_duration_seconds": "histogram", "vesk_server_connections": "gauge",
                        "vesk_server_calls_in_flight": "gauge", "vesk_server_received_bytes_total": "counter",
                        "vesk_server_sent_bytes_total": "counter", "vesk_server_budget_used": "gauge",
                        "vesk_server_budget_limit": "gauge", "vesk_server_refusals_total": "counter"}
    assert 'vesk_server_calls_total{method="calc.add"} 1\n' in text
    assert 'vesk_server_calls_total{method="(unknown)"} 1\n' in text          # the odd name is not a label
    assert 'vesk_server_call_duration_seconds_bucket{method="calc.add",le="+Inf"} 1\n' in text
    assert 'vesk_server_budget_limit{budget="max_buffered"} 67108864\n' in text
    assert 'vesk_server_refusals_total{kind="unknown_method"} 1\n' in text


def test_a_real_prometheus_scrapes_the_endpoint(tmp_path):
    try:
        prometheus = tools.find_tool("prometheus")
    except tools.Unavailable as error:
        pytest.skip(f"no Prometheus: {error}")
    with served(metrics=("127.0.0.1", 0)) as server, socket.create_connection(server.address, timeout=10) as sock:
        for i in range(5):
            call(sock, i, "calc.add", i, i)
        (web,) = tools.free_ports(1)
        # docs/deploying.md's job, scraping this server every second.
        page = (pathlib.Path(__file__).resolve().parents[1] / "docs" / "deploying.md").read_text(encoding="utf-8")
        job = re.search(r"^```yaml\n(.*?)^```$", page, re.MULTILINE | re.DOTALL).group(1)
        assert '"127.0.0.1:9464"' in job
        job = job.replace('"127.0.0.1:9464"', f'"127.0.0.1:{server.metrics_address[1]}"')
        (tmp_path / "prometheus.yml").write_text("global:\n  scrape_interval: 1s\n" + job)
        process = subprocess.Popen([prometheus, f"--config.file={tmp_path / 'prometheus.yml'}",
                                    f"--storage.tsdb.path={tmp_path / 'data'}", f"--web.listen-address=127.0.0.1:{web}"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   start_new_session=True)
        try:
            def query(expression):
                url = f"http://127.0.0.1:{web}/api/v1/query?query={urllib.request.quote(expression)}"
                try:
                    with urllib.request.urlopen(url, timeout=5) as answer:
                        return json.load(answer)["data"]["result"]
                except (OSError, ValueError):
                    return []

            assert wait_until(lambda: query('vesk_server_calls_total{method="calc.add"}'), 60), \
                process.stderr.read1().decode() if process.poll() is not None else "no sample in 60 s"
            (sample,) = query('vesk_server_calls_total{method="calc.add"}')
            assert sample["value"][1] == "5"
            (up,) = query('up{job="vesk"}')
            assert up["value"][1] == "1"
            (count,) = query('vesk_server_call_duration_seconds_count{method="calc.add"}')
            assert count["value"][1] == "5"
        finally:
            tools._stop(process)
            process.stderr.close()


# ---------------------------------------------------------------- refusals in the log

def big_frame(size):
    return size.to_bytes(4, "big") + b"x" * size


def slow_reader(server):
    sock = socket.create_connection(server.address)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    Connection(sock).send((REQUEST, 1, "calc.add", ["a" * (4 << 20), "b"], {}))
    return sock


def too_many(server):
    # The first holds part of a request: it is refused rather than closed idle.
    first = socket.create_connection(server.address)
    first.sendall((100).to_bytes(4, "big") + b"[")
    time.sleep(0.1)
    return first, socket.create_connection(server.address)


def holding_requests(server):
    held = []
    for _ in range(2):
        held.append(socket.create_connection(server.address))
        held[-1].sendall((200 << 10).to_bytes(4, "big") + b"[" * (80 << 10))
    return held


# (its keywords, what is done to the server (what it gives back is held until the line is seen), the
# line's kind, and what the line names)
REFUSALS = [
    ("unknown", {}, lambda s, sock: call(sock, "id\x1b[2J", "calc.gone\x1b[31m\r\n"),
     "unknown method", ["id 'id\\x1b[2J'", "method 'calc.gone\\x1b[31m\\x0d\\x0a'"]),
    ("over max_frame", {"max_frame": 1000}, lambda s, sock: sock.sendall(big_frame(5000)) or sock.recv(200),
     "frame over max_frame", ["id -", "frame of 5000 bytes"]),
    ("busy buffered", {"max_buffered": 100 << 10},
     lambda s, sock: holding_requests(s),
     '"server busy" (max_buffered)', ["id -"]),
    ("busy unsent", {"max_unsent": 100 << 10},
     lambda s, sock: call(sock, 7, "calc.add", "c" * (200 << 10), ""),
     '"server busy" (max_unsent)', ["id 7"]),
    ("busy connections", {"max_connections": 1}, lambda s, sock: too_many(s),
     '"server busy" (max_connections)', []),
    ("slow reader", {"send_timeout": 0.3, "min_send_rate": 1 << 20}, lambda s, sock: slow_reader(s),
     "slow reader closed", []),
    ("frame error", {}, lambda s, sock: sock.sendall(b"\x00\x00\x00\x03{{{") or sock.recv(200),
     "frame error", ["(undecodable)"]),
    ("malformed", {}, lambda s, sock: Connection(sock).send(("nonsense", 9, 1)) or sock.recv(200),
     "frame error", ["id 9", "(malformed request)"]),
    ("unsendable", {}, lambda s, sock: call(sock, 4, "calc.gen"), "unsendable result", ["id 4", "method 'calc.gen'"]),
]


@pytest.mark.parametrize("keywords, act, what, names", [case[1:] for case in REFUSALS],
                         ids=[case[0] for case in REFUSALS])
def test_each_refusal_is_a_warning_with_peer_id_and_method(caplog, keywords, act, what, names):
    with caplog.at_level(logging.WARNING, logger="vesk.server"):
        with served(**keywords) as server, socket.create_connection(server.address, timeout=10) as sock:
            sock.settimeout(10)
            held = act(server, sock)  # noqa: F841

            def logged():
                return [r.getMessage() for r in caplog.records
                        if r.name == "vesk.server" and r.getMessage().startswith(f"refused: {what};")]

            assert wait_until(logged, 10), [r.getMessage() for r in caplog.records]
            line = logged()[0]
            assert server.stats()["refusals"] != {kind: 0 for kind in server.stats()["refusals"]}
    assert re.search(r"; peer 127\.0\.0\.1:\d+, ", line), line
    for name in names:
        assert name in line, line
    assert not any(ord(char) < 0x20 for char in line), line


def test_refusal_lines_are_bounded_per_kind_and_the_rest_counted(caplog, monkeypatch):
    monkeypatch.setattr(vesk.server, "_SUPPRESSED_EVERY", 0.5)
    with caplog.at_level(logging.WARNING, logger="vesk.server"):
        with served() as server, socket.create_connection(server.address, timeout=10) as sock:
            connection = Connection(sock)
            for i in range(300):
                connection.send((REQUEST, i, "calc.none", [], {}))
            sock.sendall(encode((REQUEST, 300, "calc.gen", [], {})))     # another kind has lines of its own
            for _ in range(301):
                connection.recv()
            assert wait_until(lambda: "more, not logged" in caplog.text)
    lines = [r.getMessage() for r in caplog.records if r.name == "vesk.server"]
    unknown = [line for line in lines if line.startswith("refused: unknown method;")]
    assert any(line.startswith("refused: unsendable result;") for line in lines)
    counted = [int(n) for line in lines for n in re.findall(r"unknown method (\d+)", line)]
    # Ten a second: the calls may straddle two seconds, never more in this time.
    assert 10 <= len(unknown) <= 30 and len(unknown) + sum(counted) == 300, lines
