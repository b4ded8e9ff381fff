"""iprint and OrbelPrint against plain-Python equivalents."""

import re
import sys
import traceback
from datetime import datetime
from functools import partial

from harness import Case

import vesk.wenda as wenda

PLAIN_STYLE = {key: dict(table) for key, table in wenda.STYLE.items()}
PLAIN_SUFFIX = "\x1b[0m"
_print = print


def _check(name, value, expected):
    if type(value) is not expected:
        raise TypeError(f"Argument '{name}' has incorrect type "
                        f"(expected {expected.__name__}, got {type(value).__name__})")


def plain_iprint(obj, title='', mode='bold', foreground='red', background='', exclude=['vesk'], **kwds):
    _check("title", title, str)
    _check("mode", mode, str)
    _check("foreground", foreground, str)
    _check("background", background, str)
    _check("exclude", exclude, list)
    prefix = "[" + title + "][" + PLAIN_STYLE['color2level'][foreground] + "] "
    pattern = re.compile("|".join(exclude))
    if isinstance(obj, Exception):
        te = traceback.TracebackException(*sys.exc_info(), limit=None)
        _msg = [str(obj) + "!\r\n"]
        for s in te.format(chain=True):
            if pattern.search(s):
                continue
            if "During" in s:
                _msg.append("\r\n" + PLAIN_STYLE['tb']['split'] * 2 + s.lstrip())
            elif "Traceback" in s:
                _msg.append(PLAIN_STYLE['tb']['trace'] + "  " + s)
            elif "File" in s:
                _msg.append(PLAIN_STYLE['tb']['files']
                            + s.replace("\n    ", "\n    " + PLAIN_STYLE['tb']['lines'] + "  ", 1))
            else:
                _msg.append(PLAIN_STYLE['tb']['error'] + "  " + s)
        msg = "".join(_msg)
    else:
        msg = f"{obj}"
    _mode = PLAIN_STYLE['mode'][mode]
    _fore = PLAIN_STYLE['fore'][foreground]
    ts = datetime.now().strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]
    rmsg = "[" + ts + "] " + msg if kwds.pop("timestamp", False) else msg
    pmsg = "[" + ts + "]" + prefix + msg
    if background:
        _back = PLAIN_STYLE['back'][background]
        _print(f"\x1b[{_mode};{_fore};{_back}m{pmsg}{PLAIN_SUFFIX}", **kwds)
    else:
        _print(f"\x1b[{_mode};{_fore}m{pmsg}{PLAIN_SUFFIX}", **kwds)
    return rmsg


class PlainPrint:
    def __init__(self, title='VESK', exclude=['vesk'], timestamp=False):
        _check("title", title, str)
        _check("exclude", exclude, list)
        self.title = title
        self.exclude = exclude
        self.timestamp = timestamp

    @property
    def log(self):
        return partial(plain_iprint, title=self.title, exclude=self.exclude, timestamp=self.timestamp)

    def debug(self, message, **kwds):
        return self.log(message, foreground='cyan', **kwds)

    def info(self, message, **kwds):
        return self.log(message, mode='bold', foreground='white', **kwds)

    def warning(self, message, **kwds):
        return self.log(message, foreground='yellow', **kwds)

    def error(self, message, **kwds):
        return self.log(message, foreground='purple', **kwds)

    def critical(self, message, **kwds):
        return self.log(message, foreground='red', **kwds)


class NullStream:
    """Accepts and drops every write, so the figures are the printer's own.

    write touches no global: a shared built-in such as len would put every
    thread's reference-count traffic on one object and measure that instead.
    """

    def write(self, text):
        pass

    def flush(self):
        pass


def console_ns(iprint, printer_class):
    def make():
        # Each namespace (each thread) gets its own stream, printer and text.
        return {"iprint": iprint, "printer": printer_class(), "null": NullStream(),
                "text": "".join(["hello", " world"])}
    return make


ours = console_ns(wenda.iprint, wenda.OrbelPrint)
plain = console_ns(plain_iprint, PlainPrint)

CASES = [
    Case("iprint short text to a null stream", "iprint(text, file=null)", ours, plain, target=2.0, scaling=0.75),
    Case("OrbelPrint.info short text to a null stream", "printer.info(text, file=null)", ours, plain,
         target=2.0, scaling=0.75),
]
