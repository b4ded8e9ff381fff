"""ColoredFormatter.format and a whole record through an ilog logger, against
plain-Python equivalents on the same platform classes."""

import logging
import logging.handlers
import os
import pathlib
import re
import shutil
import tempfile

from harness import Case

import vesk.wenda as wenda

STYLE = wenda.STYLE
PREFIX = wenda.PREFIX
SUFFIX = wenda.SUFFIX
LINE = "[%(asctime)s][%(name)s][%(levelname)s] %(message)s"


class PlainColoredFormatter(logging.Formatter):
    default_time_format = "%Y-%m-%d %H:%M:%S"
    default_msec_format = "%s.%03d"

    def __init__(self, pattern):
        self.pattern = pattern

    def format(self, record):
        color = STYLE["level2color"].get(record.levelname, "white")
        fore = STYLE["fore"][color]
        record.levelname = f"{STYLE['color2level'][color]}"
        super().__init__(f"{PREFIX}{fore}m{self.pattern}{SUFFIX}")
        return super().format(record)


class PlainStreamHandler(logging.StreamHandler):
    def emit(self, record):
        if "[!n]" in record.msg:
            record.msg = record.msg.replace("[!n]", "")
            self.terminator = "\r"
        else:
            self.terminator = "\n"
        super().emit(record)


class PlainFilter(logging.Filter):
    def filter(self, record):
        return "!!!" not in record.msg


def plain_ilog(name="Server", logdir="./log", level=logging.INFO, when="H", count=100):
    for label, value, kind in (("name", name, str), ("level", level, int), ("when", when, str),
                               ("count", count, int)):
        if type(value) is not kind:
            raise TypeError(f"Argument '{label}' has incorrect type (expected {kind.__name__}, "
                            f"got {type(value).__name__})")
    os.environ["LOGGER"] = name
    log = logging.getLogger(name)
    console = PlainStreamHandler()
    console.setLevel(level)
    console.setFormatter(PlainColoredFormatter(LINE))
    log.addHandler(console)
    if when:
        path = pathlib.Path(logdir) / f"{name}.log"
        if not path.exists():
            path.parent.mkdir(parents=True, exist_ok=True)
        file = logging.handlers.TimedRotatingFileHandler(filename=path, when=when, backupCount=count,
                                                         encoding="utf-8")
        file.suffix = "%Y-%m-%d_%H-%M-%S.log"
        file.extMatch = re.compile(r"^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(\.\w+)?$")
        file.setLevel(level)
        file.setFormatter(logging.Formatter(LINE))
        file.addFilter(PlainFilter("file"))
        log.addHandler(file)
    log.setLevel(level)
    return log


def formatter_ns(formatter_class):
    def make():
        record = logging.makeLogRecord({"name": "bench", "levelname": "WARNING", "levelno": logging.WARNING,
                                        "msg": "disk %d%% full", "args": (93,)})
        return {"formatter": formatter_class(LINE), "record": record}
    return make


def standard_formatter(pattern):
    """The platform's own formatter on the pattern ColoredFormatter builds for
    a WARNING record: what a record costs without the colouring."""
    formatter = logging.Formatter(f"{PREFIX}{STYLE['fore']['yellow']}m{pattern}{SUFFIX}")
    formatter.default_time_format = PlainColoredFormatter.default_time_format
    formatter.default_msec_format = PlainColoredFormatter.default_msec_format
    return formatter


class NullStream:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def logger_ns(factory, tag):
    counter = iter(range(1 << 30))

    def make():
        folder = tempfile.mkdtemp(prefix="vesk-bench-")
        name = f"bench.{tag}.{next(counter)}"
        log = factory(name, folder)
        log.propagate = False
        log.handlers[0].setStream(NullStream())
        return {"log": log, "folder": folder}
    return make


def close_logger(ns):
    for handler in ns["log"].handlers[:]:
        ns["log"].removeHandler(handler)
        handler.close()
    shutil.rmtree(ns["folder"], ignore_errors=True)


CASES = [
    # Each format re-initialises the base formatter, then runs the platform's
    # format: the Python subclass does the same steps.
    Case("ColoredFormatter.format", "record.levelname = 'WARNING'; formatter.format(record)",
         formatter_ns(wenda.ColoredFormatter), formatter_ns(PlainColoredFormatter), target=1.0),
    # Against the platform's formatter alone, already built for the coloured
    # pattern: the price of the re-initialisation.
    Case("ColoredFormatter.format vs logging.Formatter, same pattern",
         "record.levelname = 'WARNING'; formatter.format(record)",
         formatter_ns(wenda.ColoredFormatter), formatter_ns(standard_formatter)),
    Case("ilog logger: one record, console and file", "log.warning('disk %d%% full', 93)",
         logger_ns(wenda.ilog, "ours"), logger_ns(plain_ilog, "plain"), target=1.0, teardown=close_logger),
]
