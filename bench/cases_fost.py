"""vesk.fost id generators and decoding against plain-Python equivalents.

SFID cases run with IDPS rebound to 4095 on both sides, so an instance may
issue up to 4096 ids per millisecond and the figure measures issuing rather
than waiting for the clock.  The TSID case reports ids per microsecond: one
instance issues at most one id per distinct clock reading (one a
microsecond), so its target is a rate, not a ratio.
"""

import threading
import time
from datetime import datetime

from harness import Case

import vesk.fost as fost

EPOCH = int(datetime.timestamp(datetime(2024, 4, 1, 0, 0, 0, 0)))
IDPS = 9


def _check_int(name, value):
    if type(value) is not int:
        raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type(value).__name__})")


class SFID:
    def __init__(self, worker_id: int, datacenter_id: int = 0):
        _check_int("worker_id", worker_id)
        _check_int("datacenter_id", datacenter_id)
        self.__wid = worker_id
        self.__dcid = datacenter_id
        self.__sequence = 0
        self.__last_timestamp = -1
        self.__lock = threading.Lock()

    def __repr__(self):
        return "id generator"

    def __ts(self):
        return int(time.time() * 1000)

    def getid(self, readable: bool = False):
        with self.__lock:
            timestamp = self.__ts()
            if timestamp == self.__last_timestamp:
                self.__sequence = (self.__sequence + 1) & IDPS
                if self.__sequence == 0:
                    while timestamp <= self.__last_timestamp:
                        timestamp = self.__ts()
            else:
                self.__sequence = 0
            self.__last_timestamp = timestamp
            if readable:
                ts = datetime.fromtimestamp(timestamp / 1e3).strftime("%y%m%d%H%M%S%f")[:-3]
                return int(f"{ts[:12]}{self.__dcid}{self.__wid:02d}{self.__sequence}{ts[-3:]}")
            return ((timestamp - EPOCH) << 22) | (self.__dcid << 17) | (self.__wid << 12) | self.__sequence


def strfid(rawid: int):
    _check_int("rawid", rawid)
    timestamp = (rawid >> 22) + EPOCH
    dcid = (rawid >> 17) & 31
    wid = (rawid >> 12) & 31
    sequence = rawid & IDPS
    ts = datetime.fromtimestamp(timestamp / 1e3).strftime("%y%m%d%H%M%S%f")[:-3]
    return f"{ts[:12]}{dcid}{wid:02d}{sequence}{ts[-3:]}"


class TSID:
    def __init__(self, wid: int):
        _check_int("wid", wid)
        self.__wid = wid
        self.__lastts = ""
        self.__lock = threading.Lock()

    def __repr__(self):
        return "id generator"

    def __ts(self):
        return datetime.now().strftime("%y%m%d%H%M%S%f")

    def getid(self):
        with self.__lock:
            ts = self.__ts()
            while self.__lastts == ts:
                ts = self.__ts()
            self.__lastts = ts
            return int(ts) + self.__wid


def _set_ours(value):
    fost.IDPS = value


def _set_plain(value):
    global IDPS
    IDPS = value


def sfid_ns(cls, set_idps):
    def make():
        # A fresh instance per namespace: threads share nothing but the class.
        set_idps(4095)
        return {"generator": cls(3, 1), "restore": lambda: set_idps(9)}
    return make


def restore(namespace):
    namespace["restore"]()


def strfid_ns(function):
    def make():
        return {"strfid": function, "rawid": int("7532246514077691904")}
    return make


def tsid_ns(cls):
    def make():
        return {"generator": cls(7)}
    return make


CASES = [
    Case("SFID.getid (IDPS 4095)", "generator.getid()", sfid_ns(fost.SFID, _set_ours),
         sfid_ns(SFID, _set_plain), target=4.0, scaling=0.75, teardown=restore),
    Case("SFID.getid readable (IDPS 4095)", "generator.getid(True)", sfid_ns(fost.SFID, _set_ours),
         sfid_ns(SFID, _set_plain), teardown=restore),
    Case("strfid", "strfid(rawid)", strfid_ns(fost.strfid), strfid_ns(strfid), target=5.0),
    Case("TSID.getid", "generator.getid()", tsid_ns(fost.TSID), tsid_ns(TSID), rate=0.8, scaling=0.6),
]
