"""The coroutine of an ``async def`` call that vesk.server runs: started on
an event loop from a worker's thread, cancelled there from any thread."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from typing import Any


class _Coroutine:
    """One call's coroutine on an event loop: started there, and cancelled
    there when asked from any thread; its end is told to `done` as
    (True, result), (False, exception) or (False, None) when cancelled."""

    __slots__ = ("_loop", "_coroutine", "_done", "_task", "_cancelled")

    def __init__(self, loop: asyncio.AbstractEventLoop, coroutine: Any, done: Callable[[bool, Any], None]) -> None:
        self._loop = loop
        self._coroutine = coroutine
        self._done = done
        self._task: asyncio.Task[None] | None = None
        self._cancelled = False
        loop.call_soon_threadsafe(self._start)

    def _start(self) -> None:
        if self._cancelled:
            self._coroutine.close()
            self._done(False, None)
            return
        self._task = self._loop.create_task(self._run())

    async def _run(self) -> None:
        try:
            result = await self._coroutine
        except asyncio.CancelledError:
            self._done(False, None)
        except BaseException as error:   # whatever called code raises is its client's fault
            self._done(False, error)
        else:
            self._done(True, result)

    def cancel(self) -> None:
        self._loop.call_soon_threadsafe(self._cancel)

    def _cancel(self) -> None:
        if self._task is None:
            self._cancelled = True
        else:
            self._task.cancel()
