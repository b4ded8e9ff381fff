"""Coloured console printing, short one-line texts of values and calls, and
loggers with a coloured console and time-rotated files."""

import logging
import os
from functools import partial as partial
from typing import Any, Iterable, Protocol, TypedDict, TypeVar, Unpack

_T = TypeVar("_T")

class _SupportsWrite(Protocol):
    def write(self, text: str, /) -> object: ...

class _Style(TypedDict):
    fore: dict[str, int]
    back: dict[str, int]
    mode: dict[str, int]
    level2color: dict[str, str]
    color2level: dict[str, str]
    tb: dict[str, str]

class _PrintKeywords(TypedDict, total=False):
    timestamp: object
    sep: str | None
    end: str | None
    file: _SupportsWrite | None
    flush: bool

class _InfoKeywords(_PrintKeywords, total=False):
    title: str
    background: str
    exclude: list[str]

class _LevelKeywords(_InfoKeywords, total=False):
    mode: str

class _LogKeywords(TypedDict, total=False):
    exc_info: object
    stack_info: bool
    stacklevel: int
    extra: dict[str, object] | None

PREFIX: str
"""The start of a bold SGR sequence ("\\x1b[1;")."""
SUFFIX: str
"""The SGR reset ("\\x1b[0m") that ends every printed entry."""
STYLE: _Style
"""Colour, mode, label and traceback-marker tables, read at every call."""

def iprint(
    obj: object,
    title: str = "",
    mode: str = "bold",
    foreground: str = "red",
    background: str = "",
    exclude: list[str] = ["vesk"],
    **kwds: Unpack[_PrintKeywords],
) -> str:
    """Print one coloured entry: time, title, level label and message.

    An exception is printed with the traceback being handled, leaving out
    the chunks that match a pattern of `exclude`.  `mode`, `foreground` and
    `background` are keys of the tables in `STYLE`; the foreground also
    chooses the level label.  `timestamp=True` prefixes the returned text
    with the bracketed time; other keywords go to print().

    Returns the message without colour, title or label.
    """

def abbreviate(text: str, limit: int = 1024) -> str:
    """`text` itself when it has at most 3 * `limit` characters, else its
    first and last `limit` characters joined by "......"."""

def iformat(method: str, args: Iterable[object], kwds: dict[str, Any]) -> str:
    """One line for a call: "@method(arg, key=value) " and an open lock,
    each value shortened by `abbreviate`."""

class OrbelPrint:
    """A console printer with five levels, each printing through `iprint`
    with its own colour and label and returning the plain message."""

    title: str
    exclude: list[str]
    timestamp: bool
    def __init__(self, title: str = "VESK", exclude: list[str] = ["vesk"], timestamp: bool = False) -> None: ...
    @property
    def log(self) -> partial[str]:
        """`iprint` with this printer's title, exclude and timestamp bound."""
    def debug(self, message: object, **kwds: Unpack[_LevelKeywords]) -> str: ...
    def info(self, message: object, **kwds: Unpack[_InfoKeywords]) -> str: ...
    def warning(self, message: object, **kwds: Unpack[_LevelKeywords]) -> str: ...
    def error(self, message: object, **kwds: Unpack[_LevelKeywords]) -> str: ...
    def critical(self, message: object, **kwds: Unpack[_LevelKeywords]) -> str: ...

class ColoredFormatter(logging.Formatter):
    """Renders a record as one line coloured by its level, and decorates
    the record's level name with the level's pictograph."""

    pattern: str
    default_time_format: str
    default_msec_format: str
    def __init__(self, pattern: str) -> None: ...
    def format(self, record: logging.LogRecord) -> str: ...

class _StreamHandler(logging.StreamHandler[Any]):
    """A console handler; a message containing "[!n]" stays on its terminal
    line, so the next record overwrites it."""

    def emit(self, record: logging.LogRecord) -> None: ...

class Filter(logging.Filter):
    """Keeps records whose message contains "!!!" (console only) away from
    the handler it is added to."""

    def filter(self, record: logging.LogRecord) -> bool: ...

def ilog(
    name: str = "Server",
    logdir: str | os.PathLike[str] = "./log",
    level: int = 20,
    when: str = "H",
    count: int = 100,
) -> logging.Logger:
    """Configure the logger `name` with a coloured console handler and,
    unless `when` is empty, a file `logdir/name.log` rotated every `when`
    keeping `count` old files; sets the environment variable LOGGER to
    `name`.  Returns the logger."""

class OrbelLogger:
    """A logger below the main one (named by the environment variable
    LOGGER, else `parent`); each level method logs and returns `message`."""

    log: logging.Logger
    def __init__(self, child: str, parent: str = "VESK") -> None: ...
    def debug(self, message: _T, *args: object, **kwds: Unpack[_LogKeywords]) -> _T: ...
    def info(self, message: _T, *args: object, **kwds: Unpack[_LogKeywords]) -> _T: ...
    def warning(self, message: _T, *args: object, **kwds: Unpack[_LogKeywords]) -> _T: ...
    def error(self, message: _T, *args: object, **kwds: Unpack[_LogKeywords]) -> _T: ...
    def critical(self, message: _T, *args: object, **kwds: Unpack[_LogKeywords]) -> _T: ...
