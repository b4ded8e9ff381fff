"""The fast paths' guards: process-wide watcher ids, and the general path
whenever a guard cannot be had or something watched changes.  Each case runs
in its own interpreter, since the guards' state lasts for the process."""

import json
import subprocess
import sys
import textwrap

import pytest

# Counts the watcher ids of each kind still free, and gives them back.
FREE_IDS = """
import _testcapi

def free_ids():
    counts = []
    for add, clear in ((_testcapi.add_dict_watcher, _testcapi.clear_dict_watcher),
                       (_testcapi.add_type_watcher, _testcapi.clear_type_watcher)):
        taken = []
        while True:
            try:
                taken.append(add(0))
            except RuntimeError:
                break
        for watcher in taken:
            clear(watcher)
        counts.append(len(taken))
    return counts
"""

# SFID ids checked against the clock they were minted by: the time field,
# the data-centre and worker ids, and the sequence.
CHECK_IDS = """
def check_ids(fost, ids, clock_ms, dcid=1, wid=3):
    for raw in ids:
        assert abs((raw >> 22) + fost.EPOCH - clock_ms) < 60_000, (raw, clock_ms)
        assert ((raw >> 17) & 31, (raw >> 12) & 31, raw & 4095 in (0, 1)) == (dcid, wid, True)
    assert ids == sorted(set(ids))
"""


def run_python(code, timeout=60):
    source = textwrap.dedent(FREE_IDS) + textwrap.dedent(CHECK_IDS) + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


pytest.importorskip("_testcapi")


def test_every_watcher_id_taken_leaves_the_general_path_correct():
    run_python("""
        import _testcapi, sys, sysconfig, time, threading, types
        for add in (_testcapi.add_dict_watcher, _testcapi.add_type_watcher):
            while True:
                try:
                    add(0)
                except RuntimeError:
                    break
        import vesk.client, vesk.fost as fost, vesk.wenda as wenda
        assert not sysconfig.get_config_var("Py_GIL_DISABLED") or not sys._is_gil_enabled()

        g = fost.SFID(3, 1)
        check_ids(fost, [g.getid() for _ in range(50)], time.time() * 1000)
        assert str(g.getid(True))[12:16] in ("1030", "1031")
        t = fost.TSID(5)
        a, b = t.getid(), t.getid()
        assert b > a and len(str(a)) >= 17

        # Patches are honoured at once.
        fost.EPOCH -= 1000
        check_ids(fost, [g.getid() for _ in range(5)], time.time() * 1000)
        time.time = lambda: 4_000_000_000.0
        assert g._SFID__ts() == 4_000_000_000_000
        assert wenda.iformat("add", (1,), {}) == "@add(1) \\U0001F513 "
        proxy = vesk.client.connect("calc", port=1)
        assert repr(proxy) == "VESK.Client" and proxy.add._method == "calc.add"
    """)


def test_reimports_take_no_new_watcher_ids():
    out = run_python("""
        import json, sys
        before = free_ids()
        import vesk.client, vesk.fost, vesk.wenda
        after_import = free_ids()
        for _ in range(4):
            for name in ("vesk.client", "vesk.fost", "vesk.wenda"):
                del sys.modules[name]
            import vesk.client, vesk.fost, vesk.wenda
            g = vesk.fost.SFID(1)
            assert g.getid() < g.getid()
        print(json.dumps([before, after_import, free_ids()]))
    """)
    before, after_import, after_reimports = json.loads(out)
    assert after_reimports == after_import
    # One id of each kind, or none more, for the whole package.
    assert before[0] - after_import[0] <= 1


@pytest.mark.parametrize("patch, expected_ms", [
    # EPOCH moved back by a day: the time field grows by a day's milliseconds.
    ("fost.EPOCH = fost.EPOCH - 86_400_000", "time.time() * 1000"),
    ("time.time = fake_clock", "4_000_000_000_000"),
    ("fost.time = types.SimpleNamespace(time=fake_clock)", "4_000_000_000_000"),
])
def test_a_patch_from_another_thread_is_honoured_once_it_lands(patch, expected_ms):
    run_python(f"""
        import itertools, threading, time, types
        import vesk.fost as fost

        steps = itertools.count()
        def fake_clock():
            return 4_000_000_000 + next(steps) / 1e6   # one microsecond a call

        landed = threading.Event()
        stop = threading.Event()
        failures = []

        def mint(index):
            g = fost.SFID(3, 1)
            while not stop.is_set():
                after = landed.is_set()
                raw = g.getid()
                if after:
                    try:
                        check_ids(fost, [raw], {expected_ms})
                    except AssertionError as error:
                        failures.append(error)
                        return

        workers = [threading.Thread(target=mint, args=(i,)) for i in range(6)]
        for w in workers:
            w.start()
        time.sleep(0.05)
        {patch}
        landed.set()
        time.sleep(0.1)
        stop.set()
        for w in workers:
            w.join()
        assert not failures, failures[0]
    """)


def test_fast_and_general_paths_agree():
    # Exact SFID instances take the fast path; a subclass's take the general
    # one.  Same state in, same fields out.
    run_python("""
        import vesk.fost as fost

        class Sub(fost.SFID):
            pass

        cases = [
            {},
            {"_SFID__wid": 40},
            {"_SFID__dcid": 2**40, "_SFID__wid": -3},
            {"_SFID__sequence": 7, "_SFID__last_timestamp": 2**70},
            {"_SFID__dcid": 1.5},
            {"_SFID__wid": "x"},
        ]
        for state in cases:
            for readable in (False, True):
                results = []
                for cls in (fost.SFID, Sub):
                    g = cls(3, 1)
                    vars(g).update(state)
                    try:
                        raw = g.getid(readable)
                    except Exception as error:
                        # Without the text after the colon: it may quote the time.
                        results.append((type(error).__name__, str(error).split(":")[0], 0))
                        continue
                    if readable:   # the fields between the time and the milliseconds
                        results.append(("ok", str(raw)[12:-3], 0))
                    else:
                        results.append(("ok", raw & ((1 << 22) - 1), (raw >> 22) + fost.EPOCH))
                (kind, fields, ms), (sub_kind, sub_fields, sub_ms) = results
                assert (kind, fields) == (sub_kind, sub_fields) and abs(ms - sub_ms) < 1000, (state, readable)
    """)
