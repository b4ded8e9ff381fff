"""ColoredFormatter, _StreamHandler, Filter, ilog and OrbelLogger on real
loggers, handlers and files."""

import functools
import io
import itertools
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vesk.wenda as wenda
from conftest import in_threads

LINE = "[%(asctime)s][%(name)s][%(levelname)s] %(message)s"
CONSOLE_TIME = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]"
FILE_TIME = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\]"
WHITE_INFO = (37, "INFO\U0001F50A")

_names = itertools.count()


def console_line(fore, name, label, message, end="\n"):
    return (re.escape(f"\x1b[1;{fore}m") + CONSOLE_TIME
            + re.escape(f"[{name}][{label}] {message}\x1b[0m{end}"))


def file_line(name, label, message):
    return FILE_TIME + re.escape(f"[{name}][{label}] {message}\n")


def read(path):
    return path.read_text(encoding="utf-8") if path.exists() else ""


@pytest.fixture
def make_logger(tmp_path, monkeypatch):
    """ilog in tmp_path with the console handlers writing to a StringIO."""
    monkeypatch.setenv("LOGGER", "before")  # restored afterwards
    made = []

    def make(name=None, level=logging.DEBUG, **options):
        name = name or f"vesk-test-{next(_names)}"
        log = wenda.ilog(name, tmp_path, level, **options)
        log.propagate = False
        console = io.StringIO()
        for handler in log.handlers:
            if type(handler) is wenda._StreamHandler:
                handler.setStream(console)
        made.append(log)
        return log, console, tmp_path / f"{name}.log"

    yield make
    for log in made:
        for handler in log.handlers[:]:
            log.removeHandler(handler)
            handler.close()


def run_python(code, cwd, env_logger=None):
    env = {k: v for k, v in os.environ.items() if k != "LOGGER"}
    if env_logger is not None:
        env["LOGGER"] = env_logger
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result


# ---------------------------------------------------------------- classes

def test_classes_derive_from_the_platform_and_override_only_their_operations():
    own = {cls: {k for k, v in vars(cls).items() if callable(v)}
           for cls in (wenda.ColoredFormatter, wenda._StreamHandler, wenda.Filter)}
    assert own == {wenda.ColoredFormatter: {"__init__", "format"}, wenda._StreamHandler: {"emit"},
                   wenda.Filter: {"filter"}}
    assert wenda.ColoredFormatter.__bases__ == (logging.Formatter,)
    assert wenda._StreamHandler.__bases__ == (logging.StreamHandler,)
    assert wenda.Filter.__bases__ == (logging.Filter,) and wenda.Filter is not logging.Filter
    assert (wenda.ColoredFormatter.default_time_format, wenda.ColoredFormatter.default_msec_format) == (
        "%Y-%m-%d %H:%M:%S", "%s.%03d")
    assert wenda._StreamHandler().stream is sys.stderr
    formatter = wenda.ColoredFormatter(pattern="no field")  # neither validated nor initialised yet
    assert vars(formatter) == {"pattern": "no field"}
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        wenda.ColoredFormatter()


# ---------------------------------------------------------------- lines per level

@pytest.mark.parametrize("level, fore, label", [
    (logging.DEBUG, 36, "DEBUG\U0001F438"),
    (logging.INFO, 37, "INFO\U0001F50A"),
    (logging.WARNING, 33, "WARNING\U0001F631"),
    (logging.ERROR, 35, "ERROR\U0001F92C"),
    (logging.CRITICAL, 31, "CRITICAL\U0001F480"),
    (25, *WHITE_INFO),  # a level without a name of its own
])
def test_console_line_is_coloured_and_file_line_plain(make_logger, level, fore, label):
    log, console, path = make_logger()
    log.log(level, "disk %d%% full", 93)
    assert re.fullmatch(console_line(fore, log.name, label, "disk 93% full"), console.getvalue())
    assert re.fullmatch(file_line(log.name, label, "disk 93% full"), read(path))


def test_below_level_is_dropped_by_the_logger(make_logger):
    log, console, path = make_logger(level=logging.WARNING)
    log.info("quiet")
    assert console.getvalue() == "" and read(path) == ""


def test_exception_text_follows_the_reset_uncoloured(make_logger):
    log, console, path = make_logger()
    try:
        1 / 0
    except ZeroDivisionError:
        log.exception("failed")
    first, rest = console.getvalue().split("\n", 1)
    assert first.endswith("failed\x1b[0m") and rest.startswith("Traceback")
    assert "\x1b" not in rest and rest.rstrip().endswith("ZeroDivisionError: division by zero")
    assert read(path).split("\n", 1)[1] == rest


# ---------------------------------------------------------------- markers and messages

@pytest.mark.parametrize("msg, args, console_text, console_end, file_text", [
    ("a[!n]b[!n]c", (), "abc", "\r", "abc"),
    ("%s", ("[!n]",), "[!n]", "\n", "[!n]"),          # only the raw message counts
    ("keep !!! out", (), "keep !!! out", "\n", None),
    ("%s", ("!!!",), "!!!", "\n", "!!!"),
    ("", (), "", "\n", ""),
    ("[!n]!!!", (), "!!!", "\r", None),
    # Messages that are no text are written as the platform writes them.
    (42, (), "42", "\n", "42"),
    (ValueError("bad [!n] !!!"), (), "bad [!n] !!!", "\n", "bad [!n] !!!"),
    (b"!!!", (), "b'!!!'", "\n", "b'!!!'"),
    # Containers take the membership test too: "!!!" among their items keeps them off the file.
    (["!!!"], (), "['!!!']", "\n", None),
    (("a", "!!!"), (), "('a', '!!!')", "\n", None),
    ({"!!!": 1}, (), "{'!!!': 1}", "\n", None),
    ({"!!!"}, (), "{'!!!'}", "\n", None),
    (["a !!! b"], (), "['a !!! b']", "\n", "['a !!! b']"),  # an item equal to it, not a part
])
def test_markers_steer_console_and_file(make_logger, msg, args, console_text, console_end, file_text):
    log, console, path = make_logger()
    log.error(msg, *args)
    log.error("next")  # a marked record does not change the next one
    label = "ERROR\U0001F92C"
    assert re.fullmatch(console_line(35, log.name, label, console_text, console_end)
                        + console_line(35, log.name, label, "next"), console.getvalue())
    expected = ([file_line(log.name, label, file_text)] if file_text is not None else []) + [
        file_line(log.name, label, "next")]
    assert re.fullmatch("".join(expected), read(path))


def test_record_is_rewritten_in_place_for_later_handlers():
    record = logging.makeLogRecord({"levelname": "WARNING", "msg": "x[!n]y"})
    handler = wenda._StreamHandler(io.StringIO())
    handler.setFormatter(wenda.ColoredFormatter(LINE))
    handler.handle(record)
    assert (record.msg, record.levelname, handler.terminator) == ("xy", "WARNING\U0001F631", "\r")
    assert wenda.Filter("any name").filter(logging.makeLogRecord({"msg": "!!!"})) is False


def test_formatter_reads_module_tables_at_every_call(monkeypatch):
    formatter = wenda.ColoredFormatter("%(levelname)s|%(message)s")
    style = {**wenda.STYLE, "level2color": {"INFO": "green"}}
    monkeypatch.setattr(wenda, "STYLE", style)
    monkeypatch.setattr(wenda, "PREFIX", "<")
    monkeypatch.setattr(wenda, "SUFFIX", ">")
    record = logging.makeLogRecord({"levelname": "INFO", "msg": "m"})
    assert formatter.format(record) == "<32mDEBUG|m>"


def test_pattern_without_field_fails_at_each_format():
    formatter = wenda.ColoredFormatter("plain text")
    with pytest.raises(ValueError, match="Invalid format"):
        formatter.format(logging.makeLogRecord({"msg": "m"}))


def reference_format(pattern, record, prepare=lambda f: None):
    """The platform's own Formatter.__init__ and format on the coloured pattern."""
    color = wenda.STYLE["level2color"].get(record.levelname, "white")
    record.levelname = wenda.STYLE["color2level"][color]
    formatter = logging.Formatter(f"{wenda.PREFIX}{wenda.STYLE['fore'][color]}m{pattern}{wenda.SUFFIX}")
    formatter.default_time_format, formatter.default_msec_format = "%Y-%m-%d %H:%M:%S", "%s.%03d"
    prepare(formatter)
    return formatter.format(record)


def _exc_info():
    try:
        raise KeyError("k")
    except KeyError:
        return sys.exc_info()


@pytest.mark.parametrize("fields", [
    {"exc_info": _exc_info()},
    {"stack_info": "Stack (most recent call last):\n  here"},
    {"msg": 3.5, "args": ()},
    {"msg": "%(a)s", "args": {"a": 1}},
])
@pytest.mark.parametrize("pattern", [LINE, "%(message)s", "%(asctime)s %(levelno)d"])
@pytest.mark.parametrize("prepare", [
    lambda f: None,
    lambda f: setattr(f, "converter", time.gmtime),
    lambda f: setattr(f, "formatTime", lambda record, datefmt=None: "T"),
    lambda f: setattr(f, "default_msec_format", None),
], ids=["plain", "converter", "formatTime", "no-msecs"])
def test_format_matches_the_platform_formatter(fields, pattern, prepare):
    def record():
        made = logging.makeLogRecord({"name": "n", "levelname": "ERROR", "levelno": 40, "msg": "m", **fields})
        made.created, made.msecs, made.relativeCreated = 1_700_000_000.25, 250.0, 1.0
        return made

    ours = wenda.ColoredFormatter(pattern)
    prepare(ours)
    for _ in range(2):  # the second call finds its base state already set
        mine, theirs = record(), record()
        assert ours.format(mine) == reference_format(pattern, theirs, prepare)
        assert vars(mine) == vars(theirs)


def test_changed_platform_classes_are_honoured(tmp_path):
    run_python("""
        import logging, vesk.wenda as wenda
        formatter = wenda.ColoredFormatter("%(asctime)s|%(message)s")
        record = logging.makeLogRecord({"msg": "m"})
        formatter.format(record)
        logging.Formatter.formatTime = lambda self, record, datefmt=None: "PATCHED"
        logging.LogRecord.getMessage = lambda self: "message"
        assert formatter.format(record) == "\\x1b[1;37mPATCHED|message\\x1b[0m", formatter.format(record)
        class Sub(wenda.ColoredFormatter):
            def formatMessage(self, record):
                return "sub"
        assert Sub("%(message)s").format(record) == "sub"
    """, tmp_path)


def test_wraps_style_patches_made_before_import_are_honoured(tmp_path):
    run_python("""
        import functools, logging

        original_time = logging.Formatter.formatTime
        original_message = logging.LogRecord.getMessage

        @functools.wraps(original_time)
        def formatTime(self, record, datefmt=None):
            return "T<" + original_time(self, record, datefmt) + ">"

        @functools.wraps(original_message)
        def getMessage(self):
            return original_message(self).upper()

        logging.Formatter.formatTime = formatTime
        logging.LogRecord.getMessage = getMessage
        import vesk.wenda as wenda

        record = logging.makeLogRecord({"msg": "disk %d%%", "args": (93,)})
        line = wenda.ColoredFormatter("%(asctime)s|%(message)s").format(record)
        assert line.startswith("\\x1b[1;37mT<") and line.endswith(">|DISK 93%\\x1b[0m"), repr(line)
    """, tmp_path)


def test_a_patch_made_while_other_threads_log_is_honoured_once_it_lands(monkeypatch):
    landed = threading.Event()
    workers, after_landing = 8, 50
    prefix = f"vesk-patch-{next(_names)}"

    def work(index):
        if index == 0:  # the patching thread
            time.sleep(0.05)
            original = logging.LogRecord.getMessage

            @functools.wraps(original)
            def getMessage(self):
                return "patched " + original(self)

            monkeypatch.setattr(logging.LogRecord, "getMessage", getMessage)
            landed.set()
            return []
        log = logging.getLogger(f"{prefix}.{index}")
        log.propagate = False
        stream = io.StringIO()
        handler = wenda._StreamHandler(stream)
        handler.setFormatter(wenda.ColoredFormatter("%(message)s"))
        log.addHandler(handler)
        wrong, seen_after = [], 0
        while seen_after < after_landing:
            after = landed.is_set()
            stream.seek(0)
            stream.truncate()
            log.warning("record %d", index)
            line = stream.getvalue()
            expected = f"\x1b[1;33m{'patched ' if after else ''}record {index}\x1b[0m\n"
            if after:
                seen_after += 1
                if line != expected:
                    wrong.append(line)
        log.removeHandler(handler)
        return wrong

    assert in_threads(work, workers) == [[]] * workers


# ---------------------------------------------------------------- ilog

def test_ilog_defaults(tmp_path):
    run_python(r"""
        import logging, os, vesk.wenda as wenda
        log = wenda.ilog()
        assert log is logging.getLogger("Server") and os.environ["LOGGER"] == "Server"
        console, file = log.handlers
        assert type(console) is wenda._StreamHandler and type(console.formatter) is wenda.ColoredFormatter
        assert console.formatter.pattern == "[%(asctime)s][%(name)s][%(levelname)s] %(message)s"
        assert type(file) is logging.handlers.TimedRotatingFileHandler
        assert file.baseFilename == os.path.abspath("log/Server.log") and os.path.isfile("log/Server.log")
        assert (file.when, file.interval, file.backupCount, file.encoding, file.mode) == ("H", 3600, 100, "utf-8", "a")
        assert file.suffix == "%Y-%m-%d_%H-%M-%S.log"
        assert file.extMatch.pattern == r"^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(\.\w+)?$"
        assert type(file.formatter) is logging.Formatter and file.formatter._fmt == console.formatter.pattern
        [only] = file.filters
        assert type(only) is wenda.Filter and only.name == "file"
        assert log.level == console.level == file.level == logging.INFO
    """, tmp_path)


def test_ilog_without_file_handler(tmp_path, monkeypatch):
    monkeypatch.setenv("LOGGER", "before")
    log = wenda.ilog("vesk-console-only", tmp_path / "never", when="")
    try:
        [console] = log.handlers
        assert log.level == console.level == 20 and os.environ["LOGGER"] == "vesk-console-only"
        assert not (tmp_path / "never").exists()
    finally:
        log.removeHandler(console)


def test_ilog_twice_doubles_handlers_and_the_second_pair_sees_white_info(make_logger):
    log, _, path = make_logger()
    again, console, _ = make_logger(log.name)
    assert again is log
    assert [type(h).__name__ for h in log.handlers] == ["_StreamHandler", "TimedRotatingFileHandler"] * 2
    log.warning("twice")
    assert re.fullmatch(console_line(33, log.name, "WARNING\U0001F631", "twice")
                        + console_line(*WHITE_INFO[:1], log.name, WHITE_INFO[1], "twice"), console.getvalue())
    assert re.fullmatch(file_line(log.name, "WARNING\U0001F631", "twice") + file_line(log.name, WHITE_INFO[1], "twice"),
                        read(path))


def test_ilog_appends_and_creates_nested_folders(make_logger, tmp_path):
    (tmp_path / "kept.log").write_text("old\n", encoding="utf-8")
    log, _, path = make_logger("kept")
    log.info("new")
    assert read(path).startswith("old\n[")
    nested, _, nested_path = make_logger("app/part")
    nested.info("deep")
    assert nested_path == tmp_path / "app" / "part.log" and "deep" in read(nested_path)


def test_rotation_names_and_prunes_files(make_logger, tmp_path):
    log, _, path = make_logger(count=2)
    file = log.handlers[1]
    old = [tmp_path / f"{path.name}.2020-01-0{day}_00-00-00.log" for day in (1, 2, 3)]
    unrelated = tmp_path / f"{path.name}.notes"
    for extra in [*old, unrelated]:
        extra.write_text("", encoding="utf-8")
    log.info("before")
    file.rolloverAt = int(time.time())  # due now, instead of in an hour
    log.info("after")

    rotated = sorted(p.name[len(path.name) + 1:] for p in tmp_path.glob(f"{path.name}.*") if p != unrelated)
    assert len(rotated) == 2 and rotated[0] == old[2].name[len(path.name) + 1:]
    newest = rotated[1]
    assert file.extMatch.fullmatch(newest)
    time.strptime(newest, "%Y-%m-%d_%H-%M-%S.log")
    assert "before" in read(tmp_path / f"{path.name}.{newest}")
    assert "after" in read(path) and "before" not in read(path)
    assert unrelated.exists()


@pytest.mark.parametrize("arguments, parameter, expected, given", [
    ({"name": None}, "name", "str", "NoneType"),
    ({"name": type("Name", (str,), {})("x")}, "name", "str", "Name"),
    ({"level": True}, "level", "int", "bool"),
    ({"level": "DEBUG"}, "level", "int", "str"),
    ({"when": None}, "when", "str", "NoneType"),
    ({"count": 1.0}, "count", "int", "float"),
])
def test_ilog_refuses_wrong_types_before_configuring(tmp_path, monkeypatch, arguments, parameter, expected, given):
    monkeypatch.setenv("LOGGER", "unchanged")
    with pytest.raises(TypeError) as caught:
        wenda.ilog(**{"name": "vesk-refused", "logdir": tmp_path / "x", **arguments})
    assert str(caught.value) == (
        f"Argument '{parameter}' has incorrect type (expected {expected}, got {given})")
    assert os.environ["LOGGER"] == "unchanged"
    assert not logging.getLogger("vesk-refused").handlers and not (tmp_path / "x").exists()
    if given == "Name":
        assert caught.value.__notes__


@pytest.mark.parametrize("logdir, when, error", [
    ("ok", "X", ValueError),          # the rotating handler refuses the unit
    ("a-file", "H", OSError),         # the folder cannot be made
    (5, "H", TypeError),              # no path at all
])
def test_ilog_later_failures_leave_earlier_steps_done(tmp_path, monkeypatch, logdir, when, error):
    monkeypatch.setenv("LOGGER", "unchanged")
    (tmp_path / "a-file").write_text("", encoding="utf-8")
    name = f"vesk-fails-{next(_names)}"
    log = logging.getLogger(name)
    folder = tmp_path / logdir if isinstance(logdir, str) else logdir
    with pytest.raises(error):
        wenda.ilog(name, folder, 10, when)
    try:
        assert os.environ["LOGGER"] == name
        assert [type(h) for h in log.handlers] == [wenda._StreamHandler] and log.level == logging.NOTSET
    finally:
        log.handlers.clear()


# ---------------------------------------------------------------- OrbelLogger

def test_orbel_logger_sets_up_a_main_logger_when_none_is_named(tmp_path):
    result = run_python("""
        import logging, os, vesk.wenda as wenda
        db = wenda.OrbelLogger("db")
        main = logging.getLogger("VESK")
        assert os.environ["LOGGER"] == "VESK" and db.log is logging.getLogger("VESK.db")
        [console] = main.handlers
        assert type(console) is wenda._StreamHandler and main.level == console.level == 20
        net = wenda.OrbelLogger("net", parent="Other")
        assert net.log.name == "VESK.net" and len(main.handlers) == 1
        assert "Other" not in logging.root.manager.loggerDict
        assert wenda.OrbelLogger("").log is main
        message = "n=%d"
        assert db.info(message, 3) is message
        assert db.debug("hidden") == "hidden"
        error = ValueError("boom")
        assert db.error(error, exc_info=error) is error
        try:
            wenda.OrbelLogger(None)
        except TypeError as e:
            assert str(e) == "Argument 'child' has incorrect type (expected str, got NoneType)"
        else:
            raise AssertionError("no TypeError")
    """, tmp_path)
    lines = result.stderr.splitlines()
    assert re.fullmatch(console_line(37, "VESK.db", "INFO\U0001F50A", "n=3", ""), lines[0])
    assert re.fullmatch(console_line(35, "VESK.db", "ERROR\U0001F92C", "boom", ""), lines[1])
    assert lines[2] == "ValueError: boom" and "hidden" not in result.stderr


def test_orbel_logger_goes_below_the_ilog_logger(tmp_path):
    result = run_python("""
        import logging, vesk.wenda as wenda
        wenda.ilog("App", "logs")
        db = wenda.OrbelLogger("db", "Ignored")
        assert db.log.name == "App.db" and not db.log.handlers
        db.warning("slow %s", "query")
        db.critical("console only !!!")
    """, tmp_path)
    assert "[App.db][WARNING\U0001F631] slow query" in result.stderr
    assert "[App.db][CRITICAL\U0001F480] console only !!!" in result.stderr
    text = (tmp_path / "logs" / "App.log").read_text(encoding="utf-8")
    assert re.fullmatch(file_line("App.db", "WARNING\U0001F631", "slow query"), text)


def test_orbel_logger_only_attaches_to_an_inherited_name(tmp_path):
    result = run_python("""
        import logging, vesk.wenda as wenda
        part = wenda.OrbelLogger("part")
        assert part.log.name == "Parent.part" and not logging.getLogger("Parent").handlers
        assert "VESK" not in logging.root.manager.loggerDict
        part.warning("through the last resort")
    """, tmp_path, env_logger="Parent")
    assert result.stderr == "through the last resort\n"


# ---------------------------------------------------------------- threads

def test_many_threads_through_one_logger_lose_and_split_nothing(make_logger, tmp_path):
    log, _, path = make_logger()
    with open(tmp_path / "console.txt", "w", encoding="utf-8") as console:
        log.handlers[0].setStream(console)
        threads, per_thread = 16, 200

        def work(t):
            for i in range(per_thread):
                log.log((logging.INFO, logging.WARNING, 25)[i % 3], "thread %d record %d", t, i)

        in_threads(work, threads)
    expected = {f"thread {t} record {i}" for t in range(threads) for i in range(per_thread)}
    console_pattern = re.compile(r"\x1b\[1;3[37]m" + CONSOLE_TIME + r"\[[^\]]+\]\[[^\]]+\] (.*)\x1b\[0m")
    file_pattern = re.compile(FILE_TIME + r"\[[^\]]+\]\[[^\]]+\] (.*)")
    for text, pattern in (((tmp_path / "console.txt").read_text(encoding="utf-8"), console_pattern),
                          (read(path), file_pattern)):
        lines = text.splitlines()
        assert len(lines) == len(expected)
        assert {pattern.fullmatch(line).group(1) for line in lines} == expected
