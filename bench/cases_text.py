"""abbreviate and iformat against plain-Python equivalents."""

from harness import Case

import vesk.wenda as wenda


def plain_abbreviate(text: str, limit: int = 1024):
    if type(text) is not str:
        raise TypeError(f"Argument 'text' has incorrect type (expected str, got {type(text).__name__})")
    if type(limit) is not int:
        raise TypeError(f"Argument 'limit' has incorrect type (expected int, got {type(limit).__name__})")
    if len(text) <= 3 * limit:
        return text
    return text[:limit] + "......" + text[-limit:]


def plain_iformat(method: str, args, kwds: dict):
    if type(method) is not str:
        raise TypeError(f"Argument 'method' has incorrect type (expected str, got {type(method).__name__})")
    if type(kwds) is not dict:
        raise TypeError(f"Argument 'kwds' has incorrect type (expected dict, got {type(kwds).__name__})")
    base = [plain_abbreviate(f"{arg}") for arg in args]
    base.extend([f"{k}={plain_abbreviate(f'{v}')}" for k, v in kwds.items()])
    return f"@{method}({', '.join(base)}) \U0001F513 "


def text_ns(abbreviate, iformat):
    def make():
        # Fresh objects per namespace, so threads share no arguments.
        return {"abbreviate": abbreviate, "iformat": iformat, "text": "".join(["hello", " world"]),
                "long_text": "x" * 5000, "args": (1, "".join(["t", "wo"])), "kwds": {"y": [1, 2]},
                "float_kwds": {"key": float("3.5")}}
    return make


ours = text_ns(wenda.abbreviate, wenda.iformat)
plain = text_ns(plain_abbreviate, plain_iformat)

CASES = [
    # What this machine gives N threads that share nothing: the built-in len on
    # each thread's own text.  Read the scaling figures below beside it.
    Case("reference: len(text)", "len(text)", ours, reference=True),
    Case("abbreviate short text", "abbreviate(text)", ours, plain, target=4.0, scaling=0.75),
    Case("abbreviate 5000-char text", "abbreviate(long_text)", ours, plain),
    # The worked example: add(1, x, y=[1, 2]).
    Case("iformat 2 positional + 1 keyword", "iformat('add', args, kwds)", ours, plain, target=3.0, scaling=0.75),
    # A float value: its formatting, the same on both sides, is most of the time.
    Case("iformat with a float keyword", "iformat('add', args, float_kwds)", ours, plain),
]
