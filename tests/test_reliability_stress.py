"""Short stress runs per module: many threads at once on shared and on
separate objects, checking every result, not only that nothing crashed.  On
the free-threaded build the threads really run at once; `make tsan` runs
these under ThreadSanitizer.

VESK_STRESS_SCALE multiplies the iteration counts (default 1).
"""

import importlib
import os
import re
import threading

import pytest

from conftest import in_threads

wenda = importlib.import_module("vesk.wenda")
fost = importlib.import_module("vesk.fost")

THREADS = 8
SCALE = float(os.environ.get("VESK_STRESS_SCALE", "1"))


def rounds(count):
    return max(1, int(count * SCALE))


def needs(module, *names):
    missing = [n for n in names if not hasattr(module, n)]
    return pytest.mark.skipif(bool(missing), reason=f"{module.__name__} has no {', '.join(missing)} yet")


class Sink:
    """A stream that keeps each write whole, so interleaving shows as
    separate writes instead of being hidden inside one buffer."""

    def __init__(self):
        self.writes = []
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.writes.append(text)
        return len(text)

    def flush(self):
        pass


# ------------------------------------------------------------------ wenda

def test_stress_text_helpers_on_shared_and_separate_arguments():
    shared_long = "ab" * 4000
    shared_kwds = {"k": shared_long, "n": [1, 2]}
    cases = [
        (wenda.abbreviate, lambda: (shared_long,)),
        (wenda.abbreviate, lambda: ("xy" * 3000, 7)),
        (wenda.iformat, lambda: ("m", (1, shared_long), shared_kwds)),
        (wenda.iformat, lambda: ("m", [None, "t"], {"a": "b" * 5000})),
    ]
    expected = [function(*make()) for function, make in cases]

    def work(index):
        for _ in range(rounds(300)):
            for (function, make), want in zip(cases, expected):
                assert function(*make()) == want
        return True

    assert all(in_threads(work))


def test_stress_iformat_while_its_arguments_change():
    items = list(range(50))
    kwds = {f"k{i}": i for i in range(20)}
    stop = threading.Event()

    def mutate():
        while not stop.is_set():
            items.append(1)
            del items[-1]
            kwds["extra"] = 1
            del kwds["extra"]

    mutator = threading.Thread(target=mutate)
    mutator.start()
    try:
        def work(index):
            seen = 0
            for _ in range(rounds(300)):
                try:
                    text = wenda.iformat("m", items, kwds)
                except RuntimeError as error:
                    assert str(error) == "dictionary changed size during iteration"
                    continue
                assert text.startswith("@m(0, 1, 2") and text.endswith(") \U0001F513 ")
                seen += 1
            return seen

        in_threads(work, THREADS - 1)
    finally:
        stop.set()
        mutator.join()


@needs(wenda, "iprint")
def test_stress_iprint_writes_each_entry_whole():
    sink = Sink()
    entry = re.compile(r"\x1b\[1;31m\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[t(\d+)\]\[CRITICAL\U0001F480\] "
                       r"message (\d+)-(\d+)\x1b\[0m")
    count = rounds(200)

    def work(index):
        for i in range(count):
            assert wenda.iprint(f"message {index}-{i}", title=f"t{index}", file=sink) == f"message {index}-{i}"
        return True

    in_threads(work)
    entries = [w.removesuffix("\n") for w in sink.writes]
    assert len(entries) == THREADS * count
    seen = set()
    for text in entries:
        match = entry.fullmatch(text)
        assert match, text
        assert match[1] == match[2]
        seen.add((match[2], match[3]))
    assert len(seen) == THREADS * count


@needs(wenda, "OrbelPrint")
def test_stress_shared_printer_at_every_level():
    sink = Sink()
    printer = wenda.OrbelPrint("shared")
    levels = ["debug", "info", "warning", "error", "critical"]
    count = rounds(100)

    def work(index):
        for i in range(count):
            level = levels[(index + i) % len(levels)]
            assert getattr(printer, level)(f"{level} {index} {i}", file=sink) == f"{level} {index} {i}"
        return True

    in_threads(work)
    entries = [w.removesuffix("\n") for w in sink.writes]
    assert len(entries) == THREADS * count
    assert all("[shared]" in e and e.endswith("\x1b[0m") for e in entries)


@needs(wenda, "ilog")
def test_stress_logging_from_many_threads(tmp_path, monkeypatch):
    import logging

    monkeypatch.delenv("LOGGER", raising=False)
    name = "stress-logger"
    logger = wenda.ilog(name, str(tmp_path), logging.INFO, "H", 3)
    sink = Sink()
    try:
        for handler in logger.handlers:
            if isinstance(handler, wenda._StreamHandler):
                handler.setStream(sink)
        count = rounds(100)

        def work(index):
            for i in range(count):
                logger.warning("record %d %d", index, i)
                logger.info("progress %d %d[!n]", index, i)
                logger.error("console only %d %d !!!", index, i)
            return True

        in_threads(work)
    finally:
        for handler in list(logger.handlers):
            logger.removeHandler(handler)
            handler.close()
    lines = (tmp_path / f"{name}.log").read_text(encoding="utf-8").splitlines()
    assert len(lines) == THREADS * count * 2
    assert not any("!!!" in line for line in lines)
    records = {tuple(line.rsplit(" ", 2)[-2:]) for line in lines if "] record " in line}
    assert len(records) == THREADS * count
    console = [w for w in sink.writes if w not in ("\n", "\r")]
    assert len(console) == THREADS * count * 3


# ------------------------------------------------------------------- fost

def assert_unique_and_rising(per_thread):
    for ids in per_thread:
        assert ids == sorted(ids) and len(set(ids)) == len(ids)
    everything = [i for ids in per_thread for i in ids]
    assert len(set(everything)) == len(everything)


@needs(fost, "SFID")
def test_stress_shared_snowflake_generator_issues_unique_ids():
    generator = fost.SFID(3, 2)
    count = rounds(100)
    per_thread = in_threads(lambda index: [generator.getid() for _ in range(count)])
    assert_unique_and_rising(per_thread)
    for rawid in per_thread[0]:
        assert (rawid >> 17) & 31 == 2 and (rawid >> 12) & 31 == 3


@needs(fost, "SFID")
def test_stress_separate_snowflake_generators_per_worker():
    count = rounds(100)
    per_thread = in_threads(lambda index: _issue(fost.SFID(index, 1), count))
    assert_unique_and_rising(per_thread)
    for index, ids in enumerate(per_thread):
        assert {(i >> 12) & 31 for i in ids} == {index}


def _issue(generator, count):
    return [generator.getid() for _ in range(count)]


@needs(fost, "TSID")
def test_stress_shared_timestamp_generator_issues_unique_ids():
    generator = fost.TSID(0)
    per_thread = in_threads(lambda index: _issue(generator, rounds(100)))
    assert_unique_and_rising(per_thread)


@needs(fost, "generator", "strfid")
def test_stress_factory_and_decoding_in_threads():
    count = rounds(50)

    def work(index):
        getid = fost.generator(index, 4)
        ids = [getid() for _ in range(count)]
        for rawid in ids:
            text = fost.strfid(rawid)
            assert text[12:13] == "4" and text[13:15] == f"{index:02d}"
        return ids

    assert_unique_and_rising(in_threads(work))


# ----------------------------------------------------------------- client

class Calc:
    def add(self, a, b):
        return a + b

    def echo(self, *args, **kwds):
        return [list(args), kwds]


@pytest.fixture(scope="module")
def calc_server():
    server_module = pytest.importorskip("vesk.server")
    with server_module.Server("127.0.0.1", 0) as server:
        server.register("calc", Calc())
        server.start()
        yield server


def test_stress_clients_per_thread_against_one_server(calc_server):
    client = importlib.import_module("vesk.client")
    count = rounds(100)

    def work(index):
        calc = client.connect("calc", port=calc_server.port, timeout=30)
        try:
            for i in range(count):
                assert calc.add(index, i) == index + i
                assert calc.echo(index, "x" * i, key=[i]) == [[index, "x" * i], {"key": [i]}]
            return calc._client._msgid
        finally:
            calc._client._connection.close()

    assert in_threads(work) == [2 * count] * THREADS


def test_stress_shared_client_serialised_by_the_callers(calc_server):
    client = importlib.import_module("vesk.client")
    calc = client.connect("calc", port=calc_server.port, timeout=30)
    lock = threading.Lock()
    count = rounds(100)

    def work(index):
        for i in range(count):
            with lock:
                assert calc.add(index, i) == index + i
        return True

    try:
        in_threads(work)
        assert calc._client._msgid == THREADS * count
    finally:
        calc._client._connection.close()
