import functools
import io
import re
import sys
from datetime import datetime

import pytest

import vesk.wenda as wenda
from conftest import in_threads

COLOURS = ["black", "red", "green", "yellow", "blue", "purple", "cyan", "white"]
NEVER = "(?!)"  # an exclusion pattern that matches no chunk
ENTRY = re.compile(r"\x1b\[(?P<sgr>[0-9;]+)m\[(?P<ts>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\]"
                   r"\[(?P<title>[^\]]*)\]\[(?P<label>[^\]]*)\] (?P<msg>.*)\x1b\[0m", re.S)


def entry_of(text):
    match = ENTRY.fullmatch(text)
    assert match, repr(text)
    return match


def raise_boom(text="boom"):
    raise ValueError(text)


class Recorder(io.StringIO):
    """A stream that also keeps every write apart."""

    def __init__(self):
        super().__init__()
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        return super().write(text)


@pytest.fixture
def out():
    return Recorder()


# ---------------------------------------------------------------- tables


def test_sgr_pieces_and_style_tables_exactly():
    assert (wenda.PREFIX, wenda.SUFFIX) == ("\x1b[1;", "\x1b[0m")
    style = wenda.STYLE
    assert list(style) == ["fore", "back", "mode", "level2color", "color2level", "tb"]
    assert all(type(table) is dict for table in style.values())
    assert list(style["fore"].items()) == [(c, 30 + i) for i, c in enumerate(COLOURS)]
    assert list(style["back"].items()) == [(c, 40 + i) for i, c in enumerate(COLOURS)]
    assert list(style["mode"].items()) == [
        ("default", 0), ("bold", 1), ("underline", 4), ("blink", 5), ("invert", 7), ("hide", 8)]
    assert list(style["level2color"].items()) == [
        ("DEBUG", "cyan"), ("INFO", "white"), ("WARNING", "yellow"), ("ERROR", "purple"), ("CRITICAL", "red")]
    assert list(style["color2level"].items()) == [
        ("black", "INFO"), ("red", "CRITICAL\U0001F480"), ("green", "DEBUG"), ("yellow", "WARNING\U0001F631"),
        ("blue", "RISK"), ("purple", "ERROR\U0001F92C"), ("cyan", "DEBUG\U0001F438"), ("white", "INFO\U0001F50A")]
    assert list(style["tb"].items()) == [
        ("trace", "\U0001F47D"), ("files", "\U0001F4CC"), ("lines", "\u2693"), ("error", "\U0001F41B"),
        ("split", "\U0001F4A5")]


def test_module_binds_its_names_in_order():
    names = [n for n in vars(wenda) if not n.startswith("__")]
    assert names == ["partial", "PREFIX", "SUFFIX", "STYLE", "iprint", "abbreviate", "iformat", "OrbelPrint",
                     "ColoredFormatter", "_StreamHandler", "Filter", "ilog", "OrbelLogger"]
    assert wenda.partial is functools.partial


# ---------------------------------------------------------------- iprint: the entry


@pytest.mark.parametrize("kwargs, sgr, title, label", [
    ({}, "1;31", "", "CRITICAL\U0001F480"),
    ({"background": "black"}, "1;31;40", "", "CRITICAL\U0001F480"),
    ({"background": "cyan"}, "1;31;46", "", "CRITICAL\U0001F480"),
    ({"foreground": "black"}, "1;30", "", "INFO"),
    ({"foreground": "green"}, "1;32", "", "DEBUG"),
    ({"foreground": "blue"}, "1;34", "", "RISK"),
    ({"mode": "underline", "foreground": "cyan"}, "4;36", "", "DEBUG\U0001F438"),
    ({"mode": "default", "foreground": "white", "background": "purple"}, "0;37;45", "", "INFO\U0001F50A"),
    ({"title": "Svc [x] \x1b"}, "1;31", "Svc [x] \x1b", "CRITICAL\U0001F480"),
])
def test_entry_layout_byte_for_byte(out, kwargs, sgr, title, label):
    text = "".join(["hel", "lo"])
    before = datetime.now()
    returned = wenda.iprint(text, file=out, **kwargs)
    after = datetime.now()
    assert returned is text
    written = out.getvalue()
    ts = written[written.index("m[") + 2:][:23]
    assert written == f"\x1b[{sgr}m[{ts}][{title}][{label}] hello\x1b[0m\n"
    # Milliseconds, truncated: the stamp lies between the two clock readings.
    stamp = datetime.strptime(ts, "%Y-%m-%d %H:%M:%S.%f")
    assert before.replace(microsecond=before.microsecond // 1000 * 1000) <= stamp <= after


def test_timestamp_keyword_changes_only_the_returned_text(out):
    kwds = {"timestamp": True, "file": out}
    returned = wenda.iprint("hello", **kwds)
    assert kwds == {"timestamp": True, "file": out}  # the caller's mapping is left alone
    entry = entry_of(out.getvalue().removesuffix("\n"))
    assert returned == f"[{entry['ts']}] hello"
    assert entry["msg"] == "hello"
    assert wenda.iprint("hello", timestamp=0, file=out) == "hello"


@pytest.mark.parametrize("obj, text", [
    (None, "None"),
    (42, "42"),
    (3.5, "3.5"),
    ("it's", "it's"),
    ([1, "a"], "[1, 'a']"),
    (type("Formatted", (), {"__format__": lambda self, format_spec: f"<{format_spec!r}>"})(), "<''>"),
])
def test_non_exceptions_are_rendered_by_format_with_an_empty_spec(out, obj, text):
    assert wenda.iprint(obj, file=out) == text
    assert entry_of(out.getvalue().removesuffix("\n"))["msg"] == text


def test_a_keyboard_interrupt_is_shown_as_its_text_only(out):
    try:
        raise KeyboardInterrupt("stop")
    except KeyboardInterrupt as interrupt:
        assert wenda.iprint(interrupt, exclude=[NEVER], file=out) == "stop"


class Ending(str):
    def __str__(self):
        return "<str of the end>"


@pytest.mark.parametrize("kwargs", [
    {},
    {"end": ""},
    {"end": "|\n", "sep": "unused"},
    {"end": None, "sep": None},
    {"end": Ending("!")},
    {"flush": True},
    {"flush": 0, "end": "\r"},
], ids=repr)
def test_the_entry_and_its_end_are_one_write_as_print_would_write_them(out, kwargs):
    events = []
    out.flush = lambda: events.append("flush")
    wenda.iprint("a", file=out, **kwargs)
    [written] = out.writes
    entry = written[:written.index("\x1b[0m") + 4]
    printed = Recorder()
    printed.flush = lambda: events.append("flush")
    print(entry, file=printed, **kwargs)
    assert written == "".join(printed.writes)
    assert events == (["flush", "flush"] if kwargs.get("flush") else [])


def test_standard_output_is_read_at_each_call_and_none_writes_nothing(out, monkeypatch):
    monkeypatch.setattr(sys, "stdout", out)
    wenda.iprint("first", file=None)
    assert entry_of(out.getvalue().removesuffix("\n"))["msg"] == "first"
    monkeypatch.setattr(sys, "stdout", None)
    assert wenda.iprint("dropped") == "dropped"
    monkeypatch.delattr(sys, "stdout")
    with pytest.raises(RuntimeError, match="^lost sys.stdout$"):
        wenda.iprint("lost")


def test_standard_output_is_the_default_stream(capsys):
    wenda.iprint("to stdout")
    captured = capsys.readouterr()
    assert entry_of(captured.out.removesuffix("\n"))["msg"] == "to stdout" and captured.err == ""


def test_module_constants_are_read_at_each_call(out, monkeypatch):
    monkeypatch.setattr(wenda, "SUFFIX", "<end>")
    monkeypatch.setitem(wenda.STYLE["color2level"], "red", "ALARM")
    monkeypatch.setitem(wenda.STYLE["fore"], "red", 91)
    wenda.iprint("x", file=out)
    written = out.getvalue()
    assert written.startswith("\x1b[1;91m[") and written.endswith("][][ALARM] x<end>\n")


def test_a_replaced_compile_is_called_on_every_call(out, monkeypatch):
    seen = []
    original = re.compile

    def compile(pattern, flags=0):
        seen.append(pattern)
        return original(pattern, flags)

    monkeypatch.setattr(re, "compile", compile)
    for _ in range(3):
        wenda.iprint("x", exclude=["a", "b."], file=out)
    wenda.iprint("x", file=out)
    assert seen == ["a|b.", "a|b.", "a|b.", "vesk"]


# ---------------------------------------------------------------- iprint: exceptions


def test_raised_exception_is_decorated_chunk_by_chunk(out):
    try:
        raise_boom()
    except ValueError as error:
        returned = wenda.iprint(error, exclude=[NEVER], file=out)
        outer, inner = error.__traceback__.tb_lineno, error.__traceback__.tb_next.tb_lineno
    path = __file__
    # Caret lines under the source are the formatter's own and vary by version.
    shown = re.sub(r"(?m)^ *[~^]+\n", "", returned)
    assert shown == (
        "boom!\r\n"
        "\U0001F47D  Traceback (most recent call last):\n"
        f'\U0001F4CC  File "{path}", line {outer}, in test_raised_exception_is_decorated_chunk_by_chunk\n'
        "    \u2693  raise_boom()\n"
        f'\U0001F4CC  File "{path}", line {inner}, in raise_boom\n'
        "    \u2693  raise ValueError(text)\n"
        "\U0001F41B  ValueError: boom\n")
    assert entry_of(out.getvalue().removesuffix("\n"))["msg"] == returned


@pytest.mark.parametrize("exclude, expected", [
    # Both frames mention raise_boom: only the header and the final line stay.
    (["raise_boom"], "boom!\r\n\U0001F47D  Traceback (most recent call last):\n\U0001F41B  ValueError: boom\n"),
    # The empty pattern matches every chunk.
    ([], "boom!\r\n"),
    # Regular expressions, joined as alternatives.
    (["^Trace", "Error: b.om", "raise_boom"], "boom!\r\n"),
])
def test_chunks_matching_the_exclusion_are_left_out(out, exclude, expected):
    try:
        raise_boom()
    except ValueError as error:
        assert wenda.iprint(error, exclude=exclude, file=out) == expected


def test_default_exclusion_drops_chunks_that_mention_the_package(out):
    try:
        raise_boom("ve" + "sk is down")
    except ValueError as error:
        returned = wenda.iprint(error, file=out)
    assert returned.startswith("vesk is down!\r\n")
    assert "ValueError: " not in returned


def test_chained_exceptions_show_the_split_marker(out):
    try:
        try:
            raise_boom()
        except ValueError:
            raise KeyError("k")
    except KeyError as error:
        returned = wenda.iprint(error, exclude=[NEVER], file=out)
    assert returned.startswith("'k'!\r\n\U0001F47D  Traceback (most recent call last):\n")
    split = "\r\n\U0001F4A5\U0001F4A5During handling of the above exception, another exception occurred:\n\n"
    first, second = returned.split(split)
    assert first.endswith("\U0001F41B  ValueError: boom\n")
    assert second.startswith("\U0001F47D  Traceback (most recent call last):\n")
    assert second.endswith("\U0001F41B  KeyError: 'k'\n")


def test_a_direct_cause_gets_the_error_marker(out):
    try:
        try:
            raise_boom()
        except ValueError as cause:
            raise KeyError("k") from cause
    except KeyError as error:
        returned = wenda.iprint(error, exclude=[NEVER], file=out)
    assert "\U0001F41B  \nThe above exception was the direct cause of the following exception:\n\n" in returned
    assert "\U0001F4A5" not in returned


def test_the_traceback_shown_is_the_one_being_handled(out):
    stored = ValueError("stored")
    try:
        raise_boom()
    except ValueError:
        returned = wenda.iprint(stored, exclude=[NEVER], file=out)
    assert returned.startswith("stored!\r\n") and returned.endswith("\U0001F41B  ValueError: boom\n")
    # With nothing being handled, the formatter's text for empty information.
    assert wenda.iprint(stored, exclude=[NEVER], file=out) == "stored!\r\n\U0001F41B  None: None\n"


# ---------------------------------------------------------------- iprint: failures


class Explosive:
    def __format__(self, format_spec):
        raise ArithmeticError("no text")


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text either")


class BrokenStream:
    def write(self, text):
        raise OSError("disk gone")


class Text(str):
    pass


def print_refusal(**kwargs):
    """The built-in print's own error for these keywords."""
    try:
        print("x", file=io.StringIO(), **kwargs)
    except TypeError as error:
        return str(error)


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("x",), {"foreground": "pink"}, KeyError, "'pink'"),
    (("x",), {"mode": "loud"}, KeyError, "'loud'"),
    (("x",), {"background": "pink"}, KeyError, "'pink'"),
    (("x",), {"exclude": ["("]}, re.error, "missing ), unterminated subpattern at position 0"),
    (("x",), {"exclude": ["a", 1]}, TypeError, "sequence item 1: expected str instance, int found"),
    ((Explosive(),), {}, ArithmeticError, "no text"),
    ((Unprintable(),), {"exclude": [NEVER]}, RuntimeError, "no text either"),
    (("x",), {"colour": "red"}, TypeError, print_refusal(colour="red")),
    (("x",), {"sep": 1}, TypeError, print_refusal(sep=1)),
    (("x",), {"end": b"\n"}, TypeError, print_refusal(end=b"\n")),
    (("x",), {"file": BrokenStream()}, OSError, "disk gone"),
    (("x",), {"title": None}, TypeError, "Argument 'title' has incorrect type (expected str, got NoneType)"),
    (("x",), {"mode": 1}, TypeError, "Argument 'mode' has incorrect type (expected str, got int)"),
    (("x",), {"foreground": b"red"}, TypeError, "Argument 'foreground' has incorrect type (expected str, got bytes)"),
    (("x",), {"background": None}, TypeError, "Argument 'background' has incorrect type (expected str, got NoneType)"),
    (("x",), {"exclude": ("a",)}, TypeError, "Argument 'exclude' has incorrect type (expected list, got tuple)"),
    (("x",), {"title": Text("t")}, TypeError, "Argument 'title' has incorrect type (expected str, got Text)"),
    ((), {}, TypeError, "iprint() takes at least 1 positional argument (0 given)"),
    (("x", "", "bold", "red", "", [], 1), {}, TypeError, "iprint() takes at most 6 positional arguments (7 given)"),
    (("x", "t"), {"title": "u"}, TypeError, "iprint() got multiple values for keyword argument 'title'"),
])
def test_failures_print_nothing(out, args, kwargs, error, message):
    kwargs.setdefault("file", out)
    with pytest.raises(error) as raised:
        wenda.iprint(*args, **kwargs)
    assert str(raised.value) == message
    if isinstance(raised.value, TypeError) and "Text" in message:
        assert raised.value.__notes__
    assert out.getvalue() == ""


def test_a_bad_mode_fails_after_the_exception_was_rendered(out):
    rendered = []

    class Loud(Exception):
        def __str__(self):
            rendered.append(True)
            return "loud"

    try:
        raise Loud()
    except Loud as error:
        with pytest.raises(KeyError):
            wenda.iprint(error, mode="shout", file=out)
    assert rendered and out.getvalue() == ""


# ---------------------------------------------------------------- iprint: introspection


def test_iprint_declares_its_signature():
    f = wenda.iprint
    assert (f.__module__, f.__qualname__) == ("vesk.wenda", "iprint")
    assert f.__defaults__ == ("", "bold", "red", "", ["vesk"])
    assert f.__defaults__[-1] is f.__defaults__[-1]
    assert f.__annotations__ == {"obj": "Exception | str", "title": "str", "mode": "str", "foreground": "str",
                                 "background": "str", "exclude": "list[str]", "return": "str"}
    assert f.__doc__.splitlines()[0] == r"Print info with format: \033[mode;foreground;backgroundm text \033[0m"
    assert "Args:" in f.__doc__


def test_the_default_exclusion_list_is_shared_by_calls(out):
    default = wenda.iprint.__defaults__[-1]
    default.append("Trace")
    try:
        try:
            raise_boom()
        except ValueError as error:
            returned = wenda.iprint(error, file=out)
    finally:
        default.remove("Trace")
    assert "Traceback" not in returned


# ---------------------------------------------------------------- OrbelPrint


def test_printer_construction_and_defaults():
    init = wenda.OrbelPrint.__init__
    assert init.__defaults__ == ("VESK", ["vesk"], False)
    assert init.__annotations__ == {"title": "str", "exclude": "list[str]", "timestamp": "bool", "return": "None"}
    assert [n for n in vars(wenda.OrbelPrint) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "log", "debug", "info", "warning", "error", "critical"]
    first, second = wenda.OrbelPrint(), wenda.OrbelPrint()
    assert vars(first) == {"title": "VESK", "exclude": ["vesk"], "timestamp": False}
    assert first.exclude is second.exclude is init.__defaults__[1]
    assert first.exclude is not wenda.iprint.__defaults__[-1]
    given = ["a"]
    printer = wenda.OrbelPrint("T", given, timestamp=1)
    assert (printer.title, printer.exclude, printer.timestamp) == ("T", given, 1) and printer.exclude is given


@pytest.mark.parametrize("kwargs, message", [
    ({"title": None}, "Argument 'title' has incorrect type (expected str, got NoneType)"),
    ({"exclude": ("a",)}, "Argument 'exclude' has incorrect type (expected list, got tuple)"),
])
def test_printer_constructor_type_errors(kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        wenda.OrbelPrint(**kwargs)


def test_log_is_a_fresh_read_only_partial_of_iprint(out):
    printer = wenda.OrbelPrint("T")
    first, second = printer.log, printer.log
    assert first is not second and type(first) is functools.partial
    assert first.func is wenda.iprint and first.args == ()
    assert first.keywords == second.keywords == {"title": "T", "exclude": printer.exclude, "timestamp": False}
    assert list(first.keywords) == ["title", "exclude", "timestamp"]
    with pytest.raises(AttributeError):
        printer.log = None
    assert first("lost", file=out) == "lost"
    entry = entry_of(out.getvalue().removesuffix("\n"))
    assert (entry["sgr"], entry["title"], entry["label"]) == ("1;31", "T", "CRITICAL\U0001F480")


@pytest.mark.parametrize("level, sgr, label", [
    ("debug", "1;36", "DEBUG\U0001F438"),
    ("info", "1;37", "INFO\U0001F50A"),
    ("warning", "1;33", "WARNING\U0001F631"),
    ("error", "1;35", "ERROR\U0001F92C"),
    ("critical", "1;31", "CRITICAL\U0001F480"),
])
def test_levels_print_in_their_colour(out, level, sgr, label):
    printer = wenda.OrbelPrint()
    text = "".join(["lo", "st"])
    assert getattr(printer, level)(text, file=out) is text
    entry = entry_of(out.getvalue().removesuffix("\n"))
    assert (entry["sgr"], entry["title"], entry["label"], entry["msg"]) == (sgr, "VESK", label, "lost")
    getattr(printer, level)(message="bg", background="blue", file=out, end="")
    assert out.getvalue().split("\n")[1].startswith(f"\x1b[{sgr};44m")


@pytest.mark.parametrize("level, keyword", [
    ("debug", "foreground"), ("info", "foreground"), ("warning", "foreground"), ("error", "foreground"),
    ("critical", "foreground"), ("info", "mode"),
])
def test_levels_refuse_their_own_keywords(out, level, keyword):
    with pytest.raises(TypeError, match=f"^{level}\\(\\) got multiple values for keyword argument '{keyword}'$"):
        getattr(wenda.OrbelPrint(), level)("x", file=out, **{keyword: "underline"})
    assert out.getvalue() == ""


def test_level_keywords_reach_iprint(out):
    printer = wenda.OrbelPrint(timestamp=True)
    printer.debug("x", mode="underline", file=out)
    assert out.getvalue().startswith("\x1b[4;36m[")
    returned = printer.error("y", title="Once", file=out)
    assert printer.title == "VESK"
    entry = entry_of(out.getvalue().split("\n")[1])
    assert entry["title"] == "Once" and returned == f"[{entry['ts']}] y"
    assert printer.warning("z", timestamp=False, file=out) == "z"


def test_printer_attributes_are_read_at_each_call(out):
    printer = wenda.OrbelPrint()
    printer.title = "Renamed"
    printer.exclude = []
    try:
        raise_boom()
    except ValueError as error:
        assert printer.critical(error, file=out) == "boom!\r\n"
    assert entry_of(out.getvalue().removesuffix("\n"))["title"] == "Renamed"


def test_critical_of_a_handled_exception_uses_the_printer_exclusion(out):
    printer = wenda.OrbelPrint(exclude=["raise_boom"])
    try:
        raise_boom()
    except ValueError as error:
        returned = printer.critical(error, file=out)
    assert returned == "boom!\r\n\U0001F47D  Traceback (most recent call last):\n\U0001F41B  ValueError: boom\n"


def test_levels_follow_rebound_module_names(out, monkeypatch):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return "faked"

    monkeypatch.setattr(wenda, "iprint", fake)
    printer = wenda.OrbelPrint("T")
    assert printer.info("m", title="U", file=out) == "faked"
    assert calls == [(("m",), {"title": "U", "exclude": printer.exclude, "timestamp": False, "mode": "bold",
                              "foreground": "white", "file": out})]

    made = []

    def partial(func, **bound):
        made.append(bound)
        return functools.partial(func, **bound)

    monkeypatch.setattr(wenda, "partial", partial)
    printer.warning("w", file=out)
    assert made == [{"title": "T", "exclude": printer.exclude, "timestamp": False}]
    assert calls[-1][1]["foreground"] == "yellow"


def test_a_rebound_partial_is_honoured_with_the_module_iprint(out, monkeypatch):
    made = []

    def partial(func, **bound):
        made.append(func)
        return functools.partial(func, **bound)

    monkeypatch.setattr(wenda, "partial", partial)
    printer = wenda.OrbelPrint("T")
    assert printer.info("i", file=out) == "i"
    assert printer.log("l", file=out) == "l"
    assert made == [wenda.iprint, wenda.iprint]
    assert [entry_of(w.removesuffix("\n"))["msg"] for w in out.writes] == ["i", "l"]
    monkeypatch.delattr(wenda, "partial")
    with pytest.raises(NameError, match="'partial'"):
        printer.info("x", file=out)


def test_a_patched_attribute_lookup_is_honoured(out, monkeypatch):
    def lookup(self, name):
        if name == "log":
            return lambda message, **kwds: f"looked up {message}"
        return object.__getattribute__(self, name)

    monkeypatch.setattr(wenda.OrbelPrint, "__getattribute__", lookup, raising=False)
    assert wenda.OrbelPrint().info("m", file=out) == "looked up m"
    assert out.getvalue() == ""


def test_a_subclass_log_is_honoured(out):
    class Quiet(wenda.OrbelPrint):
        @property
        def log(self):
            return lambda message, **kwds: f"quiet {message} {sorted(kwds)}"

    assert Quiet().info("m", file=out) == "quiet m ['file', 'foreground', 'mode']"
    assert out.getvalue() == ""


# ---------------------------------------------------------------- threads


def test_threads_sharing_a_printer_and_a_stream():
    threads, per_thread = 8, 50
    out = Recorder()
    printer = wenda.OrbelPrint(exclude=[NEVER])
    failures = []

    def work(index):
        for i in range(per_thread):
            printer.info(f"thread {index} entry {i}", file=out)
        try:
            raise_boom(f"boom {index}")
        except ValueError as error:
            returned = printer.error(error, file=out)
        if not returned.endswith(f"ValueError: boom {index}\n") or returned.count("ValueError: boom") != 1:
            failures.append(returned)

    in_threads(work, threads)
    assert failures == []
    entries = out.writes
    assert len(entries) == threads * (per_thread + 1)
    messages = sorted(entry_of(e.removesuffix("\n"))["msg"] for e in entries)  # every write is one whole entry
    assert sorted(f"thread {t} entry {i}" for t in range(threads) for i in range(per_thread)) == [
        m for m in messages if m.startswith("thread")]


def test_threads_printing_to_one_file_write_whole_lines(tmp_path):
    threads, per_thread = 16, 300
    path = tmp_path / "console.txt"
    with open(path, "w", encoding="utf-8") as stream:
        def work(index):
            for i in range(per_thread):
                wenda.iprint(f"thread {index} entry {i}", title=f"t{index}", file=stream)

        in_threads(work, threads)
    lines = path.read_text(encoding="utf-8").split("\n")
    assert lines.pop() == ""
    seen = set()
    for line in lines:
        entry = entry_of(line)
        index, _, i = entry["msg"].removeprefix("thread ").partition(" entry ")
        assert entry["title"] == f"t{index}"
        seen.add((int(index), int(i)))
    assert seen == {(t, i) for t in range(threads) for i in range(per_thread)} and len(lines) == len(seen)
