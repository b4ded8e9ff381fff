"""Operations that reach further than one call, for the leak runner
(tools/leaks.py): each is a function of no arguments, run many times inside
the call sandbox.  Those whose parts a module does not have are left out."""

from __future__ import annotations

import importlib
import importlib.util
import io
import logging
from typing import Any, Callable

import surface

wenda = importlib.import_module("vesk.wenda")
fost = importlib.import_module("vesk.fost")
client = importlib.import_module("vesk.client")

ALL: list[tuple[str, Callable[[], Any]]] = []


def scenario(*needs):
    def register(function):
        if all(hasattr(module, name) for module, name in needs):
            ALL.append((function.__name__.strip("_"), function))
        return function
    return register


@scenario()
def _formatting():
    wenda.iformat("m", (x for x in (1, "two", [3])), {"k": "v" * 4000, "n": None})
    wenda.iformat("m", ["a"] * 3, {})


@scenario((wenda, "iprint"), (wenda, "OrbelPrint"))
def _printing_exceptions():
    stream = io.StringIO()
    try:
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise ValueError("outer") from inner
    except ValueError as error:
        wenda.iprint(error, title="t", file=stream, exclude=[])
        wenda.OrbelPrint("p", []).error(error, file=stream)
    wenda.iprint("text", background="cyan", timestamp=True, file=stream)
    wenda.OrbelPrint().critical(KeyboardInterrupt(), file=stream)


@scenario((wenda, "ilog"), (wenda, "OrbelLogger"))
def _logging():
    logger = wenda.ilog("vesk-leaks", ".", logging.DEBUG, "S", 1)
    logger.info("shown [!n] and written")
    logger.warning("console only !!!")
    logger.error("%s args", "with")
    try:
        raise OSError("with exc_info")
    except OSError:
        logger.exception("failure")
    child = wenda.OrbelLogger("child")
    child.debug("through the wrapper %d", 1)
    child.critical(object())  # a message that is not a text: the handler reports it


@scenario((importlib.util.find_spec("vesk._link"), "loader"))
def _frame_reader():
    # vesk.aio's reader: frames split anywhere, one in many pieces, and both refusals.
    link = importlib.import_module("vesk._link")
    stream = b"".join(link.encode(("response", i, "x" * 100 * i)) for i in range(20))
    reader = link.FrameReader()
    for at in range(0, len(stream), 7):
        reader.feed(stream[at:at + 7])
    reader.feed(stream[:5000])
    reader.feed(stream[5000:])
    for bad in (b"\xff\xff\xff\xff", b"\0\0\0\x03abc"):
        refusing = link.FrameReader(1000)
        for _ in range(2):
            try:
                refusing.feed(bad)
            except link.ProtocolError:
                pass


@scenario((fost, "SFID"), (fost, "TSID"), (fost, "strfid"), (fost, "generator"))
def _issuing_ids():
    sfid = fost.SFID(1, 2)
    for _ in range(3):
        fost.strfid(sfid.getid())
    sfid.getid(readable=True)
    fost.TSID(4).getid()
    fost.generator(5, 1, "ts")()
    broken = fost.SFID(1)
    broken._SFID__sequence = "text"
    broken._SFID__last_timestamp = broken._SFID__ts()
    try:
        broken.getid()
    except TypeError:
        pass


_server = None


def _calc_server():
    global _server
    if _server is None:
        server_module = importlib.import_module("vesk.server")

        class Calc:
            def add(self, a, b):
                return a + b

            def fail(self):
                raise ValueError("on purpose")

        _server = server_module.Server("127.0.0.1", 0)
        _server.register("calc", Calc())
        _server.start()
        surface.ALLOWED.add(("127.0.0.1", _server.port))
    return _server


@scenario((client, "connect"), (importlib.util.find_spec("vesk.server"), "loader"))
def _remote_calls():
    server = _calc_server()
    calc = client.connect("calc", port=server.port, timeout=30)
    calc.add(1, 2)
    calc.add("a", b="b")
    calc.fail()            # a fault: reported through the printer, its text returned
    calc.missing(1)
    calc.laddr, calc.raddr, calc.timeout
    calc.settimeout(20.0)
    calc._client.close()   # closes and reports
    calc.add(3, 4)         # reconnects
    calc._client._connection.close()
    refused = client.connect("calc", port=1, timeout=1)
    refused.add(1, 2)      # the connection-failure path


@scenario((importlib.util.find_spec("vesk._link"), "loader"))
def _odd_requests():
    # What a server's loop answers besides plain calls: faults, results that
    # cannot be sent, split and pipelined frames.
    import socket
    ring = importlib.import_module("vesk.ring")
    protocol = importlib.import_module("vesk.protocol")
    server = _calc_server()
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
        connection = ring.Connection(sock)
        for message in [(protocol.REQUEST, 1, "calc.add", list(range(30)), {}), (protocol.REQUEST, 2, "calc.nothing", [], {}),
                        (protocol.RESPONSE, 3, "calc.add", [], {}), {"a": 1}, (protocol.REQUEST, 4, "calc.add", [1], {"b": 2})]:
            connection.send(message)
            connection.recv()
        frame = ring.encode((protocol.REQUEST, 5, "calc.add", [1, 2], {}))
        sock.sendall(frame[:3])
        sock.sendall(frame[3:] + frame)
        connection.recv()
        connection.recv()
        sock.sendall(b"\0\0\0\x03abc")
        connection.recv()
