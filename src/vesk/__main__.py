"""Command line of vesk.

    python -m vesk serve [SERVICE] [--name NAME] [--host H] [--port P] [--path PATH [--mode MODE]] [LIMITS...] [--metrics HOST:PORT]
    python -m vesk serve MODULE:ATTRIBUTE [--name NAME] [...as above] [--log-level LEVEL]
    python -m vesk call SERVICE METHOD [ARGS...] [--host H] [--port P] [--timeout S]
    python -m vesk call SERVICE FUNCTION --function [ARGS...] [...]
    python -m vesk id [--type sf|ts] [--worker N] [--datacenter N] [--count N] [--readable]
    python -m vesk id --decode ID
    python -m vesk demo

`serve` runs the demo service (DemoService) under the name "calc", or the
name given, on the service's port (vesk.ring.get_port) unless --port is
given, together with the function "ping".  Given MODULE:ATTRIBUTE, it
imports MODULE (from the current directory too) and serves the object,
class or function ATTRIBUTE names under --name (default: the attribute's
own name), with "ping" beside it; when ATTRIBUTE is a vesk.server.Server,
that server is served as it was made, and the options that would make one
are refused.  --workers and the limits are the keywords of Server.  SIGTERM
stops it as Ctrl-C does, answering the calls in flight, with status 0.

`call` sends SERVICE.METHOD (or,
with --function, METHOD alone) to the port of SERVICE, through a
vesk.client.Client built the way connect() builds one; each ARG is read as a
JSON value (1, 2.5, "text", [1, 2], {"a": 1}, true, null) and, when it is
not valid JSON, passed as text.  The result alone goes to standard output, as strict JSON; the
client's failure entries go to standard error.  `id` mints identifiers or
decodes one.  `demo` starts a server in this process and walks through
calls, proxies and failures.

Exit status: 0 done; 1 the operation failed (a failed call, a result that
strict JSON cannot hold, a port that cannot be served); 2 a bad command line
or VESK_PORT_<NAME> value, reported in one line on standard error; 130
interrupted with Ctrl-C.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import os
import signal
import socket
import statistics
import sys
import threading
import time

from .ring import get_port
from .server import Server

DEFAULT_SERVICE = "calc"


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


DEMO_METHODS = [name for name in vars(DemoService) if not name.startswith("_")]


def demo_server(host: str = "127.0.0.1", port: int = 0, service: str = DEFAULT_SERVICE, **keywords) -> Server:
    server = Server(host, port, **keywords)
    server.register(service, DemoService())
    server.register("ping", ping)
    return server


def _port_of(options, service: str) -> int:
    """--port, else the service's port; a bad VESK_PORT_<NAME> is a usage error."""
    if options.port is not None:
        return options.port
    try:
        return get_port(service)
    except ValueError as error:
        options.parser.error(str(error))


# ---------------------------------------------------------------- serve

# The options that build a Server, by their keyword; a served Server takes none.
SERVER_OPTIONS = ["workers", "frame_timeout", "send_timeout", "min_send_rate", "max_connections", "max_buffered",
                  "max_unsent", "max_decoded", "max_frame", "max_calls", "max_connection_calls",
                  "max_connection_age", "metrics"]


def _target(options, target_name: str):
    """The object MODULE:ATTRIBUTE names; a usage error when there is none."""
    import importlib

    module_name, _, attribute = target_name.partition(":")
    if not module_name or not attribute:
        options.parser.error(f"argument SERVICE: {target_name!r} is not MODULE:ATTRIBUTE")
    try:
        target = importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        if error.name is None or not (module_name == error.name or module_name.startswith(error.name + ".")):
            raise                       # a module that the target's own code imports
        options.parser.error(f"argument SERVICE: no module named {error.name!r}")
    for name in attribute.split("."):
        try:
            target = getattr(target, name)
        except AttributeError:
            options.parser.error(f"argument SERVICE: {module_name!r} has no attribute {attribute!r}")
    return target


def _given(options) -> list[str]:
    """The options that build a server, of those on the command line."""
    flags = {"name": options.name, "host": options.host, "port": options.port, "path": options.path,
             "mode": options.mode, **{key: getattr(options, key) for key in SERVER_OPTIONS}}
    return ["--" + key.replace("_", "-") for key, value in flags.items() if value is not None]


def _build(options, service: str, target):
    """The server of `target` (the demo when None) as the options say, or the
    status when it cannot be made."""
    if options.path is not None:
        for flag in ("--host", "--port"):
            if flag in _given(options):
                options.parser.error(f"argument {flag}: not allowed with --path")
    elif options.mode is not None:
        options.parser.error("argument --mode: only with --path")
    host = options.host or "127.0.0.1"
    port = 0 if options.path is not None else _port_of(options, service)
    keywords = {key: getattr(options, key) for key in SERVER_OPTIONS if getattr(options, key) is not None}
    if options.path is not None:
        keywords.update(path=options.path, mode=0o600 if options.mode is None else options.mode)
    try:
        if target is None:
            return demo_server(host, port, service, **keywords)
        server = Server(host, port, **keywords)
        server.register(service, target)
        if service != "ping":
            server.register("ping", ping)       # for health checks
        return server
    except ValueError as error:
        options.parser.error(str(error))
    except OSError as error:
        # The address is in our own message already.
        reason = (error.strerror or str(error)).partition(" (while attempting to bind")[0]
        print(f"{options.parser.prog}: cannot serve on {options.path or f'{host}:{port}'}: {reason}",
              file=sys.stderr)
        return 1


def serve(options) -> int:
    target_name = options.service
    target = _target(options, target_name) if target_name is not None and ":" in target_name else None
    if isinstance(target, Server):
        if _given(options):
            options.parser.error(f"argument {_given(options)[0]}: not allowed when {target_name} is a Server")
        if target._started:
            print(f"{options.parser.prog}: {target_name} is serving already (its start() was called)", file=sys.stderr)
            return 1
        server, shown = target, target_name
    else:
        if target is not None:
            service = options.name or target_name.rpartition(":")[2].rpartition(".")[2]
            shown = f"{target_name} as {service!r}"
        else:
            if target_name is not None and options.name is not None and target_name != options.name:
                options.parser.error(f"two service names given: {target_name!r} and --name {options.name!r}")
            service = options.name or target_name or DEFAULT_SERVICE
            shown = repr(service)
        server = _build(options, service, target)
        if isinstance(server, int):
            return server
    # What called code raises is logged by the server with its traceback,
    # and the server's start and stop at INFO.
    logging.basicConfig(format="%(asctime)s %(name)s %(levelname)s: %(message)s", level=options.log_level)
    where = server.path or "%s:%d" % server.address
    print(f"serving {shown} on {where}; Ctrl-C stops", file=sys.stderr, flush=True)
    if target is None:
        print("answers " + ", ".join(f"{service}.{name}" for name in DEMO_METHODS) + " and ping",
              file=sys.stderr, flush=True)
    # SIGTERM ends serve_forever() once the calls in flight are answered.
    try:
        server.serve_forever()
    finally:
        server.close()
    return 0


# ---------------------------------------------------------------- call

class _Watch:
    """Passes the client's reports on to its printer and keeps what each
    returned: `Client.call` hands back exactly that object for a failed call."""

    def __init__(self, log):
        self.log = log
        self.returned = []

    def critical(self, message):
        self.returned.append(self.log.critical(message))
        return self.returned[-1]

    def error(self, message):
        self.returned.append(self.log.error(message))
        return self.returned[-1]

    def failed(self, result) -> bool:
        return any(result is text for text in self.returned)


# How deeply an argument may nest.  Deeper ones are refused here, whatever
# the interpreter's JSON reader would take: some readers stop far sooner.
ARGUMENT_DEPTH_MAX = 1000


def _nests_too_deeply(value) -> bool:
    pending = [(value, 1)]
    while pending:
        value, depth = pending.pop()
        if isinstance(value, (list, dict)):
            if depth > ARGUMENT_DEPTH_MAX:
                return True
            pending.extend((item, depth + 1) for item in (value.values() if isinstance(value, dict) else value))
    return False


def _argument(options, position: int, text: str):
    try:
        value = json.loads(text)
    except ValueError:
        return text
    except RecursionError:
        too_deep = True
    else:
        too_deep = _nests_too_deeply(value)
    if too_deep:
        options.parser.error(f"argument ARGS: argument {position} nests more than {ARGUMENT_DEPTH_MAX} levels deep")
    return value


def call(options) -> int:
    from .client import Client
    from .wenda import OrbelPrint

    service = options.service
    method = options.method if options.function else f"{service}.{options.method}"
    arguments = [_argument(options, position, text) for position, text in enumerate(options.args, 1)]

    # As connect() builds it, but called by the dotted name: a proxy would
    # answer some names (its own attributes) without asking the server.
    client = Client(options.host, _port_of(options, service), options.timeout)
    client.log = watch = _Watch(OrbelPrint(service, exclude=["vesk", "pelto", "dravi"]))
    client.alias = service
    try:
        # The client prints its failure entries to standard output; here
        # standard output is for the result alone.
        with contextlib.redirect_stdout(sys.stderr):
            result = client.call(method, *arguments)
    except (TypeError, ValueError) as error:
        print(f"{options.parser.prog}: cannot send the call: {error}", file=sys.stderr)
        return 1
    finally:
        if client._connection is not None:
            client._connection.close()
    # None without a report of its own comes from a client that never got a
    # connection: the connection failure was reported on the way.
    if watch.failed(result) or (result is None and client._connection is None):
        return 1
    try:
        text = json.dumps(result, ensure_ascii=False, allow_nan=False)
    except ValueError:
        print(f"{options.parser.prog}: the result holds a number strict JSON cannot carry (NaN or an infinity): "
              f"{result!r:.200}", file=sys.stderr)
        return 1
    print(text)
    return 0


# ---------------------------------------------------------------- id

# Field widths of a snowflake id: the data-centre and worker ids are 5 bits
# each, and wider values would spill into the neighbouring field.
ID_FIELD_BITS = 5
ID_FIELD_MAX = (1 << ID_FIELD_BITS) - 1


def ids(options) -> int:
    try:
        from .fost import generator, strfid
    except ImportError:
        print(f"{options.parser.prog}: the identifier generators are not available in this build", file=sys.stderr)
        return 1
    if options.decode is not None:
        given = [flag for flag, value in (("--type", options.type), ("--worker", options.worker),
                                          ("--datacenter", options.datacenter), ("--count", options.count),
                                          ("--readable", options.readable or None)) if value is not None]
        if given:
            options.parser.error(f"argument --decode: not allowed with {', '.join(given)}")
        try:
            print(strfid(options.decode))
        except (ValueError, OverflowError, OSError) as error:
            options.parser.error(f"argument --decode: {options.decode} is not a snowflake id of this era ({error})")
        return 0
    kind = options.type or "sf"
    if kind == "ts":
        for flag, value in (("--datacenter", options.datacenter), ("--readable", options.readable or None)):
            if value is not None:
                options.parser.error(f"argument {flag}: not allowed with --type ts")
    arguments = {"wid": options.worker or 0, "gtype": kind}
    if options.datacenter is not None:
        arguments["dcid"] = options.datacenter
    getid = generator(**arguments)
    for _ in range(options.count or 1):
        print(getid(readable=True) if options.readable else getid())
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
    calc = connect(DEFAULT_SERVICE, port=server.port, timeout=5)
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
    calc = connect(DEFAULT_SERVICE, port=server.port, timeout=5)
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
    # The failures the demo provokes are shown by the client; the server's
    # own report of them (the operator's view, see `serve`) stays quiet here.
    logging.getLogger("vesk.server").addHandler(logging.NullHandler())
    server = demo_server()
    try:
        server.start()
        print(f"vesk demo: a server on 127.0.0.1:{server.port} in this process", flush=True)
        for section in DEMO_SECTIONS:
            section(server)
    finally:
        server.close()
    print("\nvesk demo: done", flush=True)
    return 0


# ---------------------------------------------------------------- entry

class _Parser(argparse.ArgumentParser):
    """Reports a bad command line in one line on standard error, status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def _checked(convert, rule: str):
    def check(text: str):
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None:
            raise argparse.ArgumentTypeError(f"{text!r} is not {rule}")
        return value
    check.__name__ = rule
    return check


def _in_range(low: int, high: int | None):
    def convert(text: str):
        value = int(text, 10)
        return value if low <= value and (high is None or value <= high) else None
    return convert


# The longest time-out a socket accepts: the interpreter keeps time-outs as a
# signed 64-bit count of nanoseconds.
TIMEOUT_MAX = (2**63 - 1) // 10**9


def _seconds(text: str):
    value = float(text)
    return value if 0 < value <= TIMEOUT_MAX else None


def _name(text: str):
    return text if text.strip() else None


def _address(text: str):
    host, colon, port = text.rpartition(":")
    host = host.removeprefix("[").removesuffix("]")
    if not colon or not host.strip() or not port.isdigit() or not 1 <= int(port) <= 65535:
        return None
    return host, int(port)


def _octal(text: str):
    value = int(text.removeprefix("0o"), 8)
    return value if 0 <= value <= 0o777 else None


def _rate(text: str):
    value = float(text)
    return value if 0 <= value < float("inf") else None


_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def _size(text: str):
    """Bytes, with K, M or G (powers of 1024) after the number if wanted."""
    number, unit = (text[:-1], text[-1].upper()) if text[-1:].upper() in ("K", "M", "G") else (text, "")
    value = int(number, 10) * _UNITS[unit]
    return value if value >= 0 else None


_port = _checked(_in_range(1, 65535), "a port number (1-65535)")
_host = _checked(_name, "a host name or address")
_service = _checked(_name, "a service name")
_field_id = _checked(_in_range(0, ID_FIELD_MAX), f"an id from 0 to {ID_FIELD_MAX}")


def parser() -> argparse.ArgumentParser:
    top = _Parser(prog="python -m vesk", description="vesk services from the command line")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, run, help: str, description: str = None):
        p = commands.add_parser(name, help=help, description=description or help)
        p.set_defaults(run=run, parser=p)
        return p

    def link_options(p, host_help: str) -> None:
        p.add_argument("--host", type=_host, default="127.0.0.1", help=f"{host_help} (default: %(default)s)")
        p.add_argument("--port", type=_port, help="TCP port, 1-65535 (default: the service's port: "
                                                  "$VESK_PORT_<NAME>, else one from 20000-29999 fixed by the name)")

    p = command("serve", serve, "serve your own code, or the demo service, until Ctrl-C or SIGTERM",
                "Serve MODULE:ATTRIBUTE (an object, class or function; or a vesk.server.Server, served as it "
                "is) under --name, or the demo service (add, div, echo, stats, sleep) under SERVICE; and the "
                "function ping.")
    p.add_argument("service", nargs="?", type=_service, metavar="SERVICE | MODULE:ATTRIBUTE",
                   help=f"the demo's service name, or what to serve (default: the demo, as {DEFAULT_SERVICE})")
    p.add_argument("--name", type=_service, help="the service name (default: SERVICE, or ATTRIBUTE's own name)")
    p.add_argument("--host", type=_host, help="address to listen on (default: 127.0.0.1)")
    p.add_argument("--port", type=_port, help="TCP port, 1-65535 (default: the service's port: "
                                              "$VESK_PORT_<NAME>, else one from 20000-29999 fixed by the name)")
    p.add_argument("--path", type=_checked(_name, "a path"),
                   help="serve on a Unix socket at this path instead of TCP (default: TCP)")
    p.add_argument("--mode", type=_checked(_octal, "permission bits in octal, 0-777"),
                   help="the Unix socket's permissions, in octal (default: 600, the owner alone)")
    p.add_argument("--workers", type=_checked(_in_range(1, 1024), "a count from 1 to 1024"), metavar="N",
                   help="threads that serve connections (default: one per CPU, at most 8)")
    for key, convert, rule, metavar, meaning in [
            ("frame_timeout", _seconds, "a number of seconds above 0", "S",
             "seconds for a request frame to arrive whole once begun (default: 10)"),
            ("send_timeout", _seconds, "a number of seconds above 0", "S",
             "seconds over which a client with answers waiting must take --min-send-rate (default: 10)"),
            ("min_send_rate", _rate, "bytes a second, 0 or more", "B", "bytes a second (default: 4096)"),
            ("max_connections", _in_range(1, None), "a count of 1 or more", "N",
             "open connections; past it the longest idle is closed (default: 4096)"),
            ("max_buffered", _size, "a size in bytes (64M, 1G, ...)", "B",
             "request bytes held across all connections (default: 64M)"),
            ("max_unsent", _size, "a size in bytes (64M, 1G, ...)", "B",
             "answer bytes waiting for their readers (default: 64M)"),
            ("max_decoded", _size, "a size in bytes (64M, 1G, ...)", "B",
             "estimated size of large requests in service at once (default: 64M)"),
            ("max_frame", _size, "a size in bytes (64M, 1G, ...)", "B",
             "the longest request or answer frame (default: 16M)"),
            ("max_calls", _in_range(0, None), "a count of 0 or more", "N",
             "calls that may wait at once on threads of their own (default: 256)"),
            ("max_connection_calls", _in_range(1, None), "a count of 1 or more", "N",
             "calls of one connection in flight at once (default: 1024)"),
            ("max_connection_age", _seconds, "a number of seconds above 0", "S",
             "ask clients that can move to a new connection after S seconds (default: never)")]:
        p.add_argument("--" + key.replace("_", "-"), dest=key, type=_checked(convert, rule), metavar=metavar,
                       help=meaning)
    p.add_argument("--metrics", type=_checked(_address, "HOST:PORT, the port 1-65535"), metavar="HOST:PORT",
                   help="serve the server's numbers at http://HOST:PORT/metrics, in Prometheus's text format "
                        "(default: not served)")
    p.add_argument("--log-level", type=str.upper, choices=["DEBUG", "INFO", "WARNING", "ERROR"], default="INFO",
                   help="the least level of log lines shown on standard error (default: %(default)s)")

    p = command("call", call, "call SERVICE.METHOD and print the result as JSON",
                "Call SERVICE.METHOD with ARGS and print the result as JSON; failures go to standard error "
                "and exit with status 1.")
    p.add_argument("service", type=_service, metavar="SERVICE", help="the service name")
    p.add_argument("method", type=_checked(_name, "a method name"), metavar="METHOD", help="the method of the service")
    p.add_argument("args", nargs="*", metavar="ARGS",
                   help="arguments, each a JSON value; a text that is not JSON is passed as text")
    p.add_argument("--function", action="store_true",
                   help="send METHOD as it is, for a function served under its own name, instead of "
                        "SERVICE.METHOD; SERVICE still picks the port (default: off)")
    link_options(p, "server host")
    p.add_argument("--timeout", type=_checked(_seconds, f"a number of seconds above 0 and at most {TIMEOUT_MAX}"), default=10.0,
                   help="seconds to wait for the connection and for the answer (default: %(default)s)")

    p = command("id", ids, "mint identifiers, or decode one")
    p.add_argument("--type", choices=["sf", "ts"], help="sf: snowflake ids; ts: ids from the local time's digits "
                                                        "(default: sf)")
    p.add_argument("--worker", type=_field_id, help=f"worker id, 0-{ID_FIELD_MAX} (default: 0)")
    p.add_argument("--datacenter", type=_field_id,
                   help=f"data-centre id of snowflake ids, 0-{ID_FIELD_MAX} (default: one drawn from 0-9 per run)")
    p.add_argument("--count", type=_checked(_in_range(1, None), "a count of 1 or more"),
                   help="how many ids to mint (default: 1)")
    p.add_argument("--readable", action="store_true",
                   help="snowflake ids in their readable form, digits of date, time and ids (default: off)")
    p.add_argument("--decode", type=_checked(_in_range(0, None), "a snowflake id (an integer of 0 or more)"),
                   metavar="ID", help="print the readable text of a snowflake id instead of minting (default: off)")

    command("demo", demo, "an end-to-end run in one process: server, calls, failures, console, logging, ids")
    return top


def main(argv: list[str] | None = None) -> int:
    # Ctrl-C is noted here as well as raised: the client turns an interrupt
    # during a call into a returned failure, and it still ends the command.
    interrupted = []

    def interrupt(signum, frame):
        interrupted.append(signum)
        raise KeyboardInterrupt

    # Left alone when Ctrl-C is ignored (a background job) or handled by an embedding program.
    previous = None
    if threading.current_thread() is threading.main_thread() and \
            signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        previous = signal.signal(signal.SIGINT, interrupt)
    try:
        options = parser().parse_args(argv)
        status = options.run(options)
        sys.stdout.flush()
    except KeyboardInterrupt:
        status = 130
    except BrokenPipeError:
        # The reader of our output has gone (`... | head`): nothing is left to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    return 130 if interrupted else status


if __name__ == "__main__":
    sys.exit(main())
