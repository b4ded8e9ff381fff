import inspect
import json
import os
import random
import subprocess
import sys
import textwrap
import threading
import time
import types
from datetime import datetime

import pytest

import vesk.fost as fost
from conftest import free_threaded_only, in_threads

SFID_DOC = (
    "|1位符号位(总为0) | 41位时间戳 | 5位数据中心ID | 5位节点ID | 12位序列号 |\n"
    "\n"
    "    | 部分     | 位数 | 范围 / 作用                    |\n"
    "    |:---------|:----|:-------------------------------|\n"
    "    | 时间戳   | 41   | 毫秒级，能支持约 69 年          |\n"
    "    | 数据中心 | 5    | 0-31（支持 32 个机房）          |\n"
    "    | 机器节点 | 5    | 0-31（每机房 32 台机器）        |\n"
    "    | 序列号   | 12   | 0-4095（每毫秒最多 4096 个 ID） |\n"
    "    "
)

GENERATOR_DOC = (
    "\n    Generates an ID object using the provided worker ID and optional data center ID.\n"
    "    Args:\n"
    "        wid (int): The worker ID.\n"
    "        dcid (int, optional): The data center ID. Defaults to 0.\n"
    "    Returns:\n"
    "        ID: An instance of the ID generator class initialized with the given IDs.\n"
    "    "
)


def local_ms(*fields):
    """Milliseconds since the POSIX epoch of a naive local date and time."""
    return round(datetime(*fields).timestamp() * 1000)


def compose(ms, dcid, wid, sequence):
    return ((ms - fost.EPOCH) << 22) | (dcid << 17) | (wid << 12) | sequence


class FrozenSFID(fost.SFID):
    """An SFID whose clock reads from a list; it records every reading."""

    def __init__(self, *args, clock):
        super().__init__(*args)
        self.readings = list(clock)
        self.calls = 0

    def _SFID__ts(self):
        self.calls += 1
        return self.readings.pop(0)


class FrozenTSID(fost.TSID):
    def __init__(self, wid, clock):
        super().__init__(wid)
        self.readings = list(clock)

    def _TSID__ts(self):
        return self.readings.pop(0)


@pytest.fixture
def idps():
    """Rebinds fost.IDPS for one test."""
    saved = fost.IDPS

    def rebind(value):
        fost.IDPS = value

    yield rebind
    fost.IDPS = saved


def run_python(code, tz=None):
    env = dict(os.environ)
    if tz is not None:
        env["TZ"] = tz
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


# ---------------------------------------------------------------- module and classes


def test_module_binds_its_names_in_order():
    names = [name for name in vars(fost) if not name.startswith("__")]
    assert names == ["random", "threading", "time", "datetime", "EPOCH", "IDPS", "SFID", "strfid", "TSID",
                     "generator"]
    assert fost.__doc__ is None
    assert (fost.random, fost.threading, fost.time) == (random, threading, time)
    assert fost.datetime is datetime
    assert fost.EPOCH == int(datetime.timestamp(datetime(2024, 4, 1, 0, 0, 0, 0)))
    assert type(fost.EPOCH) is int and fost.IDPS == 9


@pytest.mark.parametrize("cls, doc", [(fost.SFID, SFID_DOC), (fost.TSID, None)])
def test_classes_are_ordinary_with_private_clock(cls, doc):
    name = cls.__name__
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("vesk.fost", name, doc)
    own = [key for key in vars(cls) if not key.startswith("__") or key in ("__init__", "__repr__")]
    assert own == ["__init__", "__repr__", f"_{name}__ts", "getid"]
    clock = vars(cls)[f"_{name}__ts"]
    assert (clock.__name__, clock.__qualname__) == ("__ts", f"{name}.__ts")
    assert cls.getid.__qualname__ == f"{name}.getid"
    sample = cls(1)
    assert repr(sample) == str(sample) == "id generator"
    assert hasattr(sample, "__dict__")

    class Sub(cls):
        pass

    assert isinstance(Sub(2).getid(), int)


def test_signatures_defaults_and_annotations():
    assert fost.SFID.__init__.__defaults__ == (0,)
    assert fost.SFID.__init__.__annotations__ == {"worker_id": "int", "datacenter_id": "int"}
    assert fost.SFID.getid.__defaults__ == (False,)
    assert fost.SFID.getid.__annotations__ == {"readable": "bool"}
    assert fost.TSID.__init__.__annotations__ == {"wid": "int"}
    assert str(inspect.signature(fost.SFID.getid)) == "(self, readable: 'bool' = False)"
    assert fost.strfid.__annotations__ == {"rawid": "int"}
    assert fost.strfid.__doc__ is None
    g = fost.generator
    assert g.__module__ == fost.strfid.__module__ == "vesk.fost"
    assert g.__doc__ == GENERATOR_DOC
    assert g.__annotations__ == {"wid": "int", "dcid": "int", "gtype": "str"}
    assert g.__kwdefaults__ is None
    wid, dcid, gtype = g.__defaults__
    assert (wid, gtype) == (0, "sf") and type(dcid) is int and 0 <= dcid <= 9


@pytest.mark.parametrize("cls, args, expected", [
    (fost.SFID, (7, 3), {"_SFID__wid": 7, "_SFID__dcid": 3, "_SFID__sequence": 0, "_SFID__last_timestamp": -1}),
    (fost.SFID, (3,), {"_SFID__wid": 3, "_SFID__dcid": 0, "_SFID__sequence": 0, "_SFID__last_timestamp": -1}),
    (fost.SFID, (40, -2), {"_SFID__wid": 40, "_SFID__dcid": -2, "_SFID__sequence": 0, "_SFID__last_timestamp": -1}),
    (fost.TSID, (-1,), {"_TSID__wid": -1, "_TSID__lastts": ""}),
])
def test_init_sets_the_state_in_order(cls, args, expected):
    state = vars(cls(*args))
    lock_name = f"_{cls.__name__}__lock"
    assert list(state) == [*expected, lock_name]
    assert {k: v for k, v in state.items() if k != lock_name} == expected
    assert type(state[lock_name]) is type(threading.Lock())


COUNT = "{}() takes {} {} positional argument{} ({} given)"
TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.mark.parametrize("call, message", [
    (lambda: fost.SFID(), COUNT.format("__init__", "at least", 2, "s", 1)),
    (lambda: fost.SFID(1, 2, 3), COUNT.format("__init__", "at most", 3, "s", 4)),
    (lambda: fost.SFID(1.0), TYPE.format("worker_id", "int", "float")),
    (lambda: fost.SFID(3, 1.0), TYPE.format("datacenter_id", "int", "float")),
    (lambda: fost.SFID("1", None), TYPE.format("worker_id", "int", "str")),
    (lambda: fost.SFID(1, speed=2), "__init__() got an unexpected keyword argument 'speed'"),
    (lambda: fost.SFID(1, worker_id=2), "__init__() got multiple values for keyword argument 'worker_id'"),
    (lambda: fost.SFID(1).getid(True, 2), COUNT.format("getid", "at most", 2, "s", 3)),
    (lambda: fost.SFID(1).__repr__(2), COUNT.format("__repr__", "exactly", 1, "", 2)),
    (lambda: fost.SFID(1)._SFID__ts(2), COUNT.format("__ts", "exactly", 1, "", 2)),
    (lambda: fost.TSID(), COUNT.format("__init__", "exactly", 2, "s", 1)),
    (lambda: fost.TSID("1"), TYPE.format("wid", "int", "str")),
    (lambda: fost.TSID(1).getid(False), COUNT.format("getid", "exactly", 1, "", 2)),
    (lambda: fost.strfid(), COUNT.format("strfid", "exactly", 1, "", 0)),
    (lambda: fost.strfid(1, 2), COUNT.format("strfid", "exactly", 1, "", 2)),
    (lambda: fost.strfid(2.0), TYPE.format("rawid", "int", "float")),
    (lambda: fost.strfid(1, raw=1), "strfid() got an unexpected keyword argument 'raw'"),
    (lambda: fost.generator(1, 2, "sf", 4), COUNT.format("generator", "at most", 3, "s", 4)),
    (lambda: fost.generator(gtype=None), TYPE.format("gtype", "str", "NoneType")),
    (lambda: fost.generator("1", gtype=None), TYPE.format("wid", "int", "str")),
    (lambda: fost.generator(1, wid=1), "generator() got multiple values for keyword argument 'wid'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert not getattr(caught.value, "__notes__", None)


class Int(int):
    pass


@pytest.mark.parametrize("call, name, got", [
    (lambda: fost.SFID(True), "worker_id", "bool"),
    (lambda: fost.SFID(1, Int(2)), "datacenter_id", "Int"),
    (lambda: fost.TSID(True), "wid", "bool"),
    (lambda: fost.strfid(True), "rawid", "bool"),
    (lambda: fost.generator(1, True), "dcid", "bool"),
])
def test_int_subclasses_are_refused_with_a_note(call, name, got):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == TYPE.format(name, "int", got)
    assert len(caught.value.__notes__) == 1 and "subclass" in caught.value.__notes__[0]


def test_refused_arguments_set_no_state():
    sample = fost.SFID.__new__(fost.SFID)
    with pytest.raises(TypeError):
        sample.__init__(1, True)
    assert vars(sample) == {}


# ---------------------------------------------------------------- SFID issuing

EXAMPLE_MS = local_ms(2025, 3, 14, 9, 30, 15, 123000)


def test_worked_example_composed_readable_and_decoded():
    raw = FrozenSFID(7, 3, clock=[EXAMPLE_MS])
    readable = FrozenSFID(7, 3, clock=[EXAMPLE_MS])
    composed = raw.getid()
    assert composed == compose(EXAMPLE_MS, 3, 7, 0)
    assert composed.bit_length() <= 63
    assert readable.getid(readable=True) == 2503140930153070123
    text = fost.strfid(composed)
    assert type(text) is str and text == "2503140930153070123"


def test_time_field_subtracts_the_epoch_in_seconds_from_milliseconds():
    generator = FrozenSFID(0, 0, clock=[EXAMPLE_MS])
    assert generator.getid() >> 22 == EXAMPLE_MS - fost.EPOCH


def test_sequence_zero_one_then_waits_for_a_later_millisecond():
    t = EXAMPLE_MS
    generator = FrozenSFID(1, 2, clock=[t, t, t, t, t, t + 1])
    ids = [generator.getid() for _ in range(3)]
    assert ids == [compose(t, 2, 1, 0), compose(t, 2, 1, 1), compose(t + 1, 2, 1, 0)]
    # The third call read the clock until it passed the used-up millisecond.
    assert generator.calls == 6 and generator.readings == []
    assert (generator._SFID__last_timestamp, generator._SFID__sequence) == (t + 1, 0)


def test_rebound_idps_counts_up_to_the_mask(idps):
    idps(4095)
    t = EXAMPLE_MS
    generator = FrozenSFID(0, 0, clock=[t] * 5)
    assert [generator.getid() & 4095 for _ in range(5)] == [0, 1, 2, 3, 4]


def test_readable_and_raw_share_one_sequence():
    t = EXAMPLE_MS
    generator = FrozenSFID(7, 3, clock=[t, t])
    assert generator.getid() & 0xFFF == 0
    assert generator.getid(readable=1) == 2503140930153071123


@pytest.mark.parametrize("before, expected_sequence", [
    ({"_SFID__sequence": 8}, 9),               # (8 + 1) & 9
    ({"_SFID__sequence": 3}, 0),               # (3 + 1) & 9 == 0: waits for the next millisecond
    ({"_SFID__last_timestamp": 10**20}, 0),    # a later last timestamp is just different
])
def test_state_assigned_from_outside_is_read_at_the_next_step(before, expected_sequence):
    t = EXAMPLE_MS
    generator = FrozenSFID(0, 0, clock=[t, t, t + 1])
    generator.getid()
    for name, value in before.items():
        setattr(generator, name, value)
    assert generator.getid() & 0xFFF == expected_sequence


def test_clock_going_backwards_resets_the_sequence():
    t = EXAMPLE_MS
    generator = FrozenSFID(0, 0, clock=[t, t, t - 5])
    generator.getid()
    generator.getid()
    assert generator.getid() == compose(t - 5, 0, 0, 0)
    assert generator._SFID__last_timestamp == t - 5


def test_values_from_outside_use_unbounded_arithmetic():
    generator = FrozenSFID(40, 0, clock=[EXAMPLE_MS, EXAMPLE_MS + 1])
    assert generator.getid() >> 17 & 1 == 1  # bit 17 came from the worker id
    generator._SFID__dcid = 2**70
    assert generator.getid() == compose(EXAMPLE_MS + 1, 2**70, 40, 0)


def test_instance_attribute_and_subclass_clocks_are_looked_up_by_name():
    generator = fost.SFID(1, 1)
    generator._SFID__ts = lambda: EXAMPLE_MS  # found on the instance, called without self
    assert generator.getid() == compose(EXAMPLE_MS, 1, 1, 0)
    del generator._SFID__ts
    assert generator.getid() != compose(EXAMPLE_MS, 1, 1, 1)


def test_subclass_properties_are_read_at_each_step():
    class Counting(fost.SFID):
        reads = 0

        @property
        def _SFID__dcid(self):
            type(self).reads += 1
            return 5

        @_SFID__dcid.setter
        def _SFID__dcid(self, value):
            pass

    generator = Counting(1)
    assert generator.getid() >> 17 & 31 == 5
    assert Counting.reads == 1


def fields(raw):
    return (raw >> 22) + fost.EPOCH, raw >> 17 & 31, raw >> 12 & 31, raw & 0xFFF


# An added attribute, or a value that is not an exact int, takes the general path.
@pytest.mark.parametrize("mask, extra", [(9, {}), (4095, {}), (9, {"note": 1}), (4095, {"_SFID__wid": True})])
def test_real_clock_sequence_rule(idps, mask, extra):
    idps(mask)
    generator = fost.SFID(5, 2)
    vars(generator).update(extra)
    before = int(time.time() * 1000)
    issued = [fields(generator.getid()) for _ in range(400)]
    after = int(time.time() * 1000)
    times = [t for t, *_ in issued]
    assert before <= times[0] and times == sorted(times) and times[-1] <= after
    for (t0, *_, s0), (t1, *_, s1) in zip(issued, issued[1:]):
        # Within a millisecond the sequence counts up; a new one starts at 0.
        assert (s1 == s0 + 1 and s1 <= mask) if t1 == t0 else s1 == 0
    assert issued[0][3] == 0 and len(set(issued)) == len(issued)
    assert (generator._SFID__last_timestamp, generator._SFID__sequence) == (times[-1], issued[-1][3])
    assert all(f[1:3] == (2, 1 if extra.get("_SFID__wid") else 5) for f in issued)


def test_real_clock_readable_matches_datetime():
    generator = fost.SFID(7, 3)
    generator.getid()
    readable = generator.getid(True)
    ms, sequence = generator._SFID__last_timestamp, generator._SFID__sequence
    ts = datetime.fromtimestamp(ms / 1e3).strftime("%y%m%d%H%M%S%f")[:-3]
    assert readable == int(f"{ts[:12]}307{sequence}{ts[-3:]}")


@pytest.mark.parametrize("wid, dcid, digits", [
    (5, 3, "250314093015" "3" "05" "0" "123"),
    (123, 0, "250314093015" "0" "123" "0" "123"),
    (7, 12, "250314093015" "12" "07" "0" "123"),
])
def test_readable_fields(wid, dcid, digits):
    assert FrozenSFID(wid, dcid, clock=[EXAMPLE_MS]).getid(True) == int(digits)


@pytest.mark.parametrize("field", ["_SFID__wid", "_SFID__dcid"])
def test_readable_form_of_a_negative_field_raises_value_error(field):
    generator = FrozenSFID(1, 1, clock=[EXAMPLE_MS, EXAMPLE_MS + 1])
    generator.getid()
    setattr(generator, field, -3)
    with pytest.raises(ValueError, match="invalid literal for int"):
        generator.getid(True)
    assert not generator._SFID__lock.locked()
    assert generator._SFID__last_timestamp == EXAMPLE_MS + 1  # written before the failing step


def test_negative_worker_id_composes_a_negative_id():
    generator = FrozenSFID(-1, 0, clock=[EXAMPLE_MS])
    assert generator.getid() == compose(EXAMPLE_MS, 0, -1, 0) < 0


@pytest.mark.parametrize("name, value, error", [
    ("IDPS", "9", TypeError),
    ("EPOCH", 1.5, TypeError),
    ("IDPS", None, TypeError),
])
def test_rebound_module_constants_take_effect(monkeypatch, name, value, error):
    t = EXAMPLE_MS
    generator = FrozenSFID(0, 0, clock=[t, t])
    monkeypatch.setattr(fost, name, value)
    if name == "IDPS":
        generator.getid()  # the mask is only used within a millisecond
    with pytest.raises(error):
        generator.getid()
    assert not generator._SFID__lock.locked()


def test_rebound_epoch_and_clock_module(monkeypatch):
    monkeypatch.setattr(fost, "EPOCH", 0)
    monkeypatch.setattr(fost, "time", types.SimpleNamespace(time=lambda: 1234.5678))
    generator = fost.SFID(0)
    assert generator._SFID__ts() == 1234567
    assert generator.getid() == 1234567 << 22


def test_patched_clock_function_is_followed(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 42.0)
    assert fost.SFID(0)._SFID__ts() == 42000
    monkeypatch.undo()
    assert abs(fost.SFID(0)._SFID__ts() - time.time() * 1000) < 60_000


def test_missing_module_constant_raises_name_error(monkeypatch):
    monkeypatch.delattr(fost, "EPOCH")
    with pytest.raises(NameError, match="EPOCH"):
        fost.SFID(0).getid()


# ---------------------------------------------------------------- the lock


class RecordingLock:
    def __init__(self, suppress=False):
        self.events = []
        self.suppress = suppress

    def __enter__(self):
        self.events.append("enter")
        return "ignored"

    def __exit__(self, *exc_info):
        self.events.append(exc_info)
        return self.suppress


def test_lock_is_entered_and_exited_through_the_protocol():
    generator = FrozenSFID(0, 0, clock=[EXAMPLE_MS])
    generator._SFID__lock = lock = RecordingLock()
    generator.getid()
    assert lock.events == ["enter", (None, None, None)]


class Boom(Exception):
    pass


@pytest.mark.parametrize("cls, clock_name", [(fost.SFID, "_SFID__ts"), (fost.TSID, "_TSID__ts")])
def test_errors_while_issuing_reach_the_caller_and_release_the_lock(cls, clock_name):
    def explode(self):
        raise Boom("clock")

    generator = type("Failing", (cls,), {clock_name: explode})(1)
    real = getattr(generator, f"_{cls.__name__}__lock")
    with pytest.raises(Boom):
        generator.getid()
    assert not real.locked()

    recording = RecordingLock()
    setattr(generator, f"_{cls.__name__}__lock", recording)
    with pytest.raises(Boom) as caught:
        generator.getid()
    exc_type, exc, tb = recording.events[1]
    assert exc_type is Boom and exc is caught.value


def test_exit_may_suppress_the_error():
    generator = type("Failing", (fost.SFID,), {"_SFID__ts": lambda self: 1 / 0})(1)
    generator._SFID__lock = RecordingLock(suppress=True)
    assert generator.getid() is None


def test_an_object_without_the_protocol_is_refused():
    generator = fost.SFID(1)
    generator._SFID__lock = object()
    with pytest.raises(TypeError, match="context manager protocol"):
        generator.getid()


def test_tsid_error_in_the_worker_id_addition_releases_the_lock():
    generator = fost.TSID(1)
    generator._TSID__wid = "x"
    with pytest.raises(TypeError):
        generator.getid()
    assert not generator._TSID__lock.locked()


# ---------------------------------------------------------------- TSID


def test_tsid_adds_the_worker_id_and_waits_for_a_new_reading():
    generator = FrozenTSID(7, ["250314093015000456", "250314093015000456", "250314093015000456",
                               "250314093015000457"])
    assert generator.getid() == 250314093015000463
    assert generator.getid() == 250314093015000464
    assert generator.readings == [] and generator._TSID__lastts == "250314093015000457"


def test_tsid_waits_only_while_the_reading_equals_the_last_text():
    generator = FrozenTSID(-1, ["250314093015000456", "250314093015000455"])
    generator._TSID__lastts = "999999999999999999"  # any other text, even a later one
    assert generator.getid() == 250314093015000455
    assert generator.getid() == 250314093015000454  # backwards is not waited out


def test_tsid_years_00_to_09_give_17_digits():
    assert FrozenTSID(0, ["050101000000000000"]).getid() == 50101000000000000


def test_tsid_real_clock_text():
    generator = fost.TSID(0)
    before = datetime.now().strftime("%y%m%d%H%M%S%f")
    text = generator._TSID__ts()
    after = datetime.now().strftime("%y%m%d%H%M%S%f")
    assert len(text) == 18 and before <= text <= after
    first, second = generator.getid(), generator.getid()
    assert first != second and str(second) == generator._TSID__lastts


# ---------------------------------------------------------------- strfid


@pytest.mark.parametrize("dcid, wid, sequence, decoded", [
    (3, 7, 0, (3, 7, 0)),
    (0, 40, 0, (1, 8, 0)),  # bit 17 came from the worker id
    (0, 0, 2, (0, 0, 0)),   # AND 9
    (0, 0, 15, (0, 0, 9)),
    (31, 31, 1, (31, 31, 1)),
])
def test_strfid_fields(dcid, wid, sequence, decoded):
    raw = ((EXAMPLE_MS - fost.EPOCH) << 22) | (dcid << 17) | (wid << 12) | sequence
    d, w, s = decoded
    assert fost.strfid(raw) == f"250314093015{d}{w:02d}{s}123"


def test_strfid_reads_rebound_constants(monkeypatch):
    raw = compose(EXAMPLE_MS, 1, 2, 15)
    monkeypatch.setattr(fost, "IDPS", 4095)
    assert fost.strfid(raw) == "2503140930151021" "5" "123"
    monkeypatch.setattr(fost, "EPOCH", fost.EPOCH + 1000)
    assert fost.strfid(raw) == "2503140930161021" "5" "123"


def test_strfid_out_of_range_passes_on_the_platform_error():
    raw = 1 << 200
    with pytest.raises(Exception) as ours:
        fost.strfid(raw)
    with pytest.raises(Exception) as reference:
        datetime.fromtimestamp(((raw >> 22) + fost.EPOCH) / 1e3)
    assert type(ours.value) is type(reference.value)
    assert str(ours.value) == str(reference.value)


def test_strfid_through_a_rebound_datetime_class(monkeypatch):
    calls = []

    class Recording(datetime):
        @classmethod
        def fromtimestamp(cls, t, tz=None):
            calls.append(t)
            return super().fromtimestamp(t, tz)

    raw = compose(EXAMPLE_MS, 3, 7, 0)
    fast = fost.strfid(raw)
    monkeypatch.setattr(fost, "datetime", Recording)
    assert fost.strfid(raw) == fast
    assert FrozenSFID(7, 3, clock=[EXAMPLE_MS]).getid(True) == int(fast)
    assert calls == [EXAMPLE_MS / 1e3] * 2


# ---------------------------------------------------------------- generator


def test_generator_builds_a_new_generator_per_call():
    drawn = fost.generator.__defaults__[1]
    first, second = fost.generator(), fost.generator()
    assert type(first.__self__) is fost.SFID and first.__func__ is fost.SFID.getid
    assert first.__self__ is not second.__self__
    assert vars(first.__self__)["_SFID__dcid"] == vars(second.__self__)["_SFID__dcid"] == drawn
    assert vars(first.__self__)["_SFID__wid"] == 0
    assert isinstance(first(readable=True), int)


@pytest.mark.parametrize("gtype, cls", [("ts", fost.TSID), ("TS", fost.SFID), ("sf", fost.SFID), ("", fost.SFID)])
def test_generator_kind_by_exact_text(gtype, cls):
    issue = fost.generator(5, 4, gtype)
    assert type(issue.__self__) is cls
    prefix = f"_{cls.__name__}__"
    assert vars(issue.__self__)[prefix + "wid"] == 5


def test_generator_finds_the_classes_by_name(monkeypatch):
    made = []

    class Spy(fost.SFID):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

    monkeypatch.setattr(fost, "SFID", Spy)
    fost.generator(2, 3)
    assert made == [(2, 3)]


def test_generator_default_is_drawn_once_at_load_from_the_shared_random():
    out = run_python("""
        import random
        random.seed(2024)
        expected = random.randint(0, 9)
        random.seed(2024)
        import vesk.fost as fost
        issue = fost.generator()
        print(fost.generator.__defaults__[1] == expected == vars(issue.__self__)["_SFID__dcid"])
    """)
    assert out.strip() == "True"


# ---------------------------------------------------------------- local time

ZONES = [
    "UTC0",
    "EST5EDT,M3.2.0,M11.1.0",
    "IST-5:30",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "<-0330>3:30<-0230>,M3.2.0,M11.1.0",
]


@pytest.mark.parametrize("zone", ZONES)
def test_local_time_matches_datetime(zone):
    out = run_python("""
        import json, random
        from datetime import datetime
        import vesk.fost as fost

        def reference(raw):
            ts = datetime.fromtimestamp(((raw >> 22) + fost.EPOCH) / 1e3).strftime("%y%m%d%H%M%S%f")[:-3]
            return f"{ts[:12]}{(raw >> 17) & 31}{(raw >> 12) & 31:02d}{raw & fost.IDPS}{ts[-3:]}"

        class Frozen(fost.SFID):
            def __init__(self, ms):
                super().__init__(7, 3)
                self.ms = ms
            def _SFID__ts(self):
                return self.ms

        problems = []
        if fost.EPOCH != int(datetime(2024, 4, 1).timestamp()):
            problems.append("EPOCH")
        rng = random.Random(7)
        instants = [0, -1, 1, 999, -999, 1_000, 946_684_799_999, 1_710_054_000_000, 1_730_613_600_000]
        instants += [rng.randrange(-2**41, 2**42) for _ in range(3000)]
        # Both sides of daylight-saving changes, minute by minute.
        for start in (1_710_050_000_000, 1_730_610_000_000, 1_727_000_000_000, 1_743_300_000_000):
            instants += range(start, start + 4 * 3_600_000, 59_999)
        for ms in instants:
            raw = ((ms - fost.EPOCH) << 22) | (3 << 17) | (7 << 12)
            if fost.strfid(raw) != reference(raw):
                problems.append(("strfid", ms, fost.strfid(raw), reference(raw)))
            if ms >= 0 and Frozen(ms).getid(True) != int(reference(raw)):
                problems.append(("readable", ms))
        for raw in (-1, 2**63 - 1, rng.randrange(2**64)):
            if fost.strfid(raw) != reference(raw):
                problems.append(("strfid", raw))
        clock = fost.TSID(0)
        for _ in range(2000):
            before = datetime.now().strftime("%y%m%d%H%M%S%f")
            text = clock._TSID__ts()
            after = datetime.now().strftime("%y%m%d%H%M%S%f")
            if not before <= text <= after and not before > after:
                problems.append(("tsid", before, text, after))
        print(json.dumps(problems[:5]))
    """, tz=zone)
    assert json.loads(out) == []


def test_decoding_moves_with_the_decoders_zone():
    code = """
        import vesk.fost as fost
        print(fost.EPOCH, fost.strfid(-1))
    """
    utc_epoch, utc_text = run_python(code, tz="UTC0").split()
    east_epoch, east_text = run_python(code, tz="<+01>-1").split()
    assert int(utc_epoch) - int(east_epoch) == 3600
    # -1 decodes to EPOCH - 1 milliseconds: 20 January 1970, ids and sequence all ones.
    assert utc_text[:6] == "700120" and utc_text[12:17] == "31319"
    # One hour of zone difference shifts the decoded instant by 3.6 seconds
    # (EPOCH differs by 3600, read as milliseconds), on top of the zone's hour.
    assert int(utc_text[10:12]) * 1000 + int(utc_text[-3:]) - (int(east_text[10:12]) * 1000 + int(east_text[-3:])) \
        in (3600, 3600 - 60_000)


# ---------------------------------------------------------------- threads


@free_threaded_only
@pytest.mark.parametrize("mask", [9, 4095])
def test_one_sfid_in_many_threads_issues_no_duplicate(idps, mask):
    idps(mask)
    generator = fost.SFID(1, 1)
    per_thread = 150 if mask == 9 else 3000
    results = in_threads(lambda index: [generator.getid() for _ in range(per_thread)])
    ids = [i for chunk in results for i in chunk]
    assert len(ids) == 8 * per_thread == len(set(ids))
    assert not generator._SFID__lock.locked()


@free_threaded_only
def test_one_tsid_in_many_threads_issues_no_duplicate():
    generator = fost.TSID(3)
    results = in_threads(lambda index: [generator.getid() for _ in range(500)])
    ids = [i for chunk in results for i in chunk]
    assert len(ids) == len(set(ids)) == 4000
