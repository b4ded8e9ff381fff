"""Unique integer ids: 64-bit snowflake ids (`SFID`), ids from the local
time's digits (`TSID`), and the readable form of a snowflake id."""

import threading
from datetime import datetime as datetime
from typing import Callable

EPOCH: int
"""The POSIX time, in seconds, of 2024-04-01 00:00 local time."""
IDPS: int
"""The mask applied to the sequence number of a snowflake id."""

class SFID:
    """Snowflake ids: milliseconds since `EPOCH` << 22 | data centre << 17 |
    worker << 12 | sequence.  `getid` is serialised by one lock per
    instance."""

    _SFID__wid: int
    _SFID__dcid: int
    _SFID__sequence: int
    _SFID__last_timestamp: int
    _SFID__lock: threading.Lock
    def __init__(self, worker_id: int, datacenter_id: int = 0) -> None: ...
    def __repr__(self) -> str: ...
    def _SFID__ts(self) -> int:
        """The current time in milliseconds since 1970-01-01 UTC."""
    def getid(self, readable: bool = False) -> int:
        """The next id; with `readable`, the decimal digits of its time, data
        centre, worker and sequence read as one integer."""

def strfid(rawid: int) -> str:
    """The time, data centre, worker and sequence of a snowflake id, as the
    digits that `SFID.getid(readable=True)` gives."""

class TSID:
    """Ids made of the local time's digits (year to microsecond) plus the
    worker id.  `getid` is serialised by one lock per instance."""

    _TSID__wid: int
    _TSID__lastts: str
    _TSID__lock: threading.Lock
    def __init__(self, wid: int) -> None: ...
    def __repr__(self) -> str: ...
    def _TSID__ts(self) -> str:
        """The current local time as 18 digits, "%y%m%d%H%M%S%f"."""
    def getid(self) -> int: ...

def generator(wid: int = 0, dcid: int = ..., gtype: str = "sf") -> Callable[..., int]:
    """The `getid` of a new `TSID(wid)` when `gtype` is "ts", else of a new
    `SFID(wid, dcid)`.  The default `dcid` is drawn from 0 to 9 once per
    process."""
