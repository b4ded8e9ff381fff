"""Command line of vesk.

    python -m vesk serve [SERVICE] [--host H] [--port P]
    python -m vesk call SERVICE METHOD [ARGS...] [--host H] [--port P] [--timeout S]
    python -m vesk id [--type sf|ts] [--worker N] [--datacenter N] [--count N] [--readable] [--decode ID]
    python -m vesk demo

`serve` runs the demo service (see DemoService) under SERVICE ("demo") on
the service's port (vesk.ring.get_port) unless --port is given.  `call` calls
SERVICE.METHOD through vesk.client.connect; each ARG is read as a JSON value
(1, 2.5, "text", [1, 2], {"a": 1}, true, null) and, when it is not valid
JSON, passed as text.  The result is printed as JSON; a failed call is
printed by the client and the command exits with status 1.  `demo` starts a
server in this process and walks through calls, proxies and failures.
"""

from __future__ import annotations

import argparse
import json
import socket
import statistics
import sys
import time

from .ring import get_port
from .server import Server


class DemoService:
    """What `serve` and `demo` offer: every public method is callable as
    SERVICE.method."""

    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b

    def echo(self, *args, **kwds):
        return {"args": list(args), "kwds": kwds}

    def stats(self, values):
        return {"count": len(values), "mean": statistics.fmean(values), "max": max(values)}

    def sleep(self, seconds):
        time.sleep(min(float(seconds), 10.0))
        return seconds


def ping():
    return "pong"


def demo_server(host: str = "127.0.0.1", port: int = 0, service: str = "demo") -> Server:
    server = Server(host, port)
    server.register(service, DemoService())
    server.register("ping", ping)
    return server


# ---------------------------------------------------------------- serve

def serve(options) -> int:
    port = options.port if options.port else get_port(options.service)
    server = demo_server(options.host, port, options.service)
    host, port = server.address
    print(f"serving {options.service!r} on {host}:{port}; Ctrl-C stops", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.close()
    return 0


# ---------------------------------------------------------------- call

class _Watch:
    """Passes the client's reports on to its printer, remembering that one came."""

    def __init__(self, log):
        self.log = log
        self.failed = False

    def critical(self, message):
        self.failed = True
        return self.log.critical(message)

    def error(self, message):
        self.failed = True
        return self.log.error(message)


def _argument(text: str):
    try:
        return json.loads(text)
    except ValueError:
        return text


def call(options) -> int:
    from .client import connect

    proxy = connect(options.service, options.host, options.port, options.timeout)
    client = proxy._client
    client.log = watch = _Watch(client.log)
    try:
        result = getattr(proxy, options.method)(*map(_argument, options.args))
    finally:
        if client._connection is not None:
            client._connection.close()
    if watch.failed:
        return 1
    print(json.dumps(result, ensure_ascii=False))
    return 0


# ---------------------------------------------------------------- id

def ids(options) -> int:
    try:
        from .fost import generator, strfid
    except ImportError:
        print("vesk id: the identifier generators are not available in this build", file=sys.stderr)
        return 2
    try:
        if options.decode is not None:
            print(strfid(options.decode))
            return 0
        arguments = {"wid": options.worker, "gtype": options.type}
        if options.datacenter is not None:
            arguments["dcid"] = options.datacenter
        getid = generator(**arguments)
        for _ in range(options.count):
            print(getid(readable=True) if options.readable and options.type == "sf" else getid())
    except (ValueError, OverflowError, OSError) as error:
        print(f"vesk id: {error}", file=sys.stderr)
        return 2
    return 0


# ---------------------------------------------------------------- demo

def _heading(text: str) -> None:
    print(f"\n== {text}", flush=True)


def _show(expression: str, value) -> None:
    if isinstance(value, str) and "\n" in value:
        value = value.splitlines()[0] + " ..."
    print(f"   {expression} -> {value!r}", flush=True)


def _free_port() -> int:
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


def demo_calls(server: Server) -> None:
    from .client import connect

    _heading("Remote calls: connect() gives a class proxy; each attribute is a remote method")
    calc = connect("demo", port=server.port, timeout=5)
    _show("calc.add(2, 3)", calc.add(2, 3))
    _show("calc.echo('h\u00e9llo', mark='!')", calc.echo("h\u00e9llo", mark="!"))
    _show("calc.stats([3, 1, 4, 1, 5])", calc.stats([3, 1, 4, 1, 5]))
    _show("calc.raddr", calc.raddr)
    _show("calc._client._msgid", calc._client._msgid)
    pinger = connect("ping", port=server.port, types="method")
    _show("connect('ping', types='method')()", pinger())
    pinger._client._connection.close()
    calc._client._connection.close()


def demo_failures(server: Server) -> None:
    from .client import connect

    _heading("Failures are printed by the client and their text returned, never raised")
    calc = connect("demo", port=server.port, timeout=5)
    _show("calc.div(1, 0)", calc.div(1, 0))
    _show("calc.missing()", calc.missing())
    _show("calc.sleep(1, timeout=0.2)", calc.sleep(1, timeout=0.2))
    _show("calc.add(1, 1)  # reconnected", calc.add(1, 1))
    offline = connect("offline", port=_free_port(), timeout=2)
    _show("offline.ping()", offline.ping())
    _show("calc._client.close()", calc._client.close())


def demo_ids(server: Server) -> None:
    from .fost import generator, strfid

    _heading("Identifiers: a snowflake generator, and one id decoded")
    getid = generator(7, 3)
    minted = [getid() for _ in range(3)]
    _show("[getid() for _ in range(3)]", minted)
    _show("strfid(minted[0])", strfid(minted[0]))


def _lookup(table: dict, key: str):
    try:
        return table[key]
    except KeyError:
        raise KeyError(f"no {key!r} in the table") from None


def demo_console(server: Server) -> None:
    from .wenda import OrbelPrint, iprint

    _heading("Console: one coloured entry per call, and a decorated traceback")
    iprint("plain iprint: bold red, the CRITICAL label", title="demo")
    # The default exclusion ("vesk") would hide this demo's own frames.
    printer = OrbelPrint("demo", exclude=["threading"])
    for level in ("debug", "info", "warning", "error", "critical"):
        getattr(printer, level)(f"OrbelPrint.{level}")
    try:
        _lookup({"answer": 42}, "question")
    except KeyError as error:
        printer.error(error)


def demo_logging(server: Server) -> None:
    import pathlib
    import tempfile

    from .wenda import OrbelLogger, ilog

    _heading("Logging: ilog's coloured console and plain rotating file; OrbelLogger below it")
    with tempfile.TemporaryDirectory() as folder:
        logger = ilog("demo", folder, when="H")
        logger.info("started; the file line has no colour")
        logger.warning("progress 50% [!n]")
        logger.warning("progress done")
        logger.error("console only, kept out of the file !!!")
        OrbelLogger("db").info("a component's logger, %s", "demo.db")
        for handler in list(logger.handlers):
            handler.flush()
            logger.removeHandler(handler)
            handler.close()
        lines = (pathlib.Path(folder) / "demo.log").read_text(encoding="utf-8").splitlines()
    print(f"   demo.log holds {len(lines)} lines:", flush=True)
    for line in lines:
        print(f"   | {line}", flush=True)


# Each section is given the running server; add sections here.
DEMO_SECTIONS = [demo_calls, demo_failures, demo_console, demo_logging, demo_ids]


def demo(options) -> int:
    with demo_server() as server:
        server.start()
        print(f"vesk demo: a server on 127.0.0.1:{server.port} in this process", flush=True)
        for section in DEMO_SECTIONS:
            section(server)
    print("\nvesk demo: done", flush=True)
    return 0


# ---------------------------------------------------------------- entry

def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="python -m vesk", description="vesk services from the command line")
    commands = top.add_subparsers(dest="command", required=True)

    p = commands.add_parser("serve", help="run the demo service")
    p.add_argument("service", nargs="?", default="demo")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="default: the service's port (get_port)")
    p.set_defaults(run=serve)

    p = commands.add_parser("call", help="call SERVICE.METHOD and print the result as JSON")
    p.add_argument("service")
    p.add_argument("method")
    p.add_argument("args", nargs="*", help="JSON values; other texts are passed as text")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="default: the service's port (get_port)")
    p.add_argument("--timeout", type=float, default=10.0)
    p.set_defaults(run=call)

    p = commands.add_parser("id", help="mint identifiers, or decode one")
    p.add_argument("--type", choices=["sf", "ts"], default="sf", help="snowflake or timestamp identifiers")
    p.add_argument("--worker", type=int, default=0)
    p.add_argument("--datacenter", type=int, default=None)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--readable", action="store_true", help="snowflake identifiers in their readable form")
    p.add_argument("--decode", type=int, metavar="ID", help="print the readable text of a snowflake identifier")
    p.set_defaults(run=ids)

    p = commands.add_parser("demo", help="an end-to-end run: server, calls, failures")
    p.set_defaults(run=demo)
    return top


def main(argv: list[str] | None = None) -> int:
    options = parser().parse_args(argv)
    return options.run(options)


if __name__ == "__main__":
    sys.exit(main())
