"""Operations that reach further than one call, for the leak runner
(tools/leaks.py): each is a function of no arguments, run many times.  Those
whose parts a module does not (yet) have are left out."""

from __future__ import annotations

import importlib
from typing import Any, Callable

wenda = importlib.import_module("vesk.wenda")
fost = importlib.import_module("vesk.fost")


def _formatting() -> None:
    wenda.iformat("m", (x for x in (1, "two", [3])), {"k": "v" * 4000, "n": None})
    wenda.iformat("m", ["a"] * 3, {})


ALL: list[tuple[str, Callable[[], Any]]] = [("formatting", _formatting)]
