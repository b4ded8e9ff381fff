"""The typing stubs installed beside the extension modules: mypy accepts a
program that uses the API and flags calls the modules refuse, stubtest and
the name comparison below hold the stubs to the runtime, and stubgen can
read the modules."""

import __future__
import ast
import importlib
import importlib.util
import os
import pathlib
import subprocess
import sys
import textwrap
import types

import pytest

import vesk

MODULES = ("vesk.wenda", "vesk.client", "vesk.fost")
PACKAGE = pathlib.Path(vesk.__file__).parent

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="needs mypy")

GOOD = """\
import asyncio
import functools
import logging
import pathlib
import ssl
import sys

import vesk
from vesk import aio, channel
from vesk.client import Client, ClientBase, _RemoteClass, _RemoteMethod, connect
from vesk.fost import EPOCH, IDPS, SFID, TSID, generator, strfid
from vesk.server import Server
from vesk.wenda import (PREFIX, STYLE, SUFFIX, ColoredFormatter, Filter, OrbelLogger, OrbelPrint, _StreamHandler,
                        abbreviate, iformat, ilog, iprint)

version: str = vesk.__version__
text: str = iprint("disk almost full", title="store", foreground="yellow", timestamp=True, end="", file=sys.stderr)
iprint(ValueError("x"), "t", "bold", "red", "", ["vesk"], flush=True)
iprint(42)
short: str = abbreviate("x" * 5000, 10)
line: str = iformat("add", (1, "x"), {"y": [1, 2]}) + iformat("ping", [], {}) + iformat("gen", iter("ab"), {})
printer = OrbelPrint("billing", ["vesk"], timestamp=False)
printer.title = "other"
printer.exclude.append("x")
shown: str = printer.info("started") + printer.debug(3, mode="underline", background="black", title="t")
bound: functools.partial[str] = printer.log
colours: dict[str, int] = STYLE["fore"]
codes: str = PREFIX + str(STYLE["mode"]["bold"]) + "m" + SUFFIX + STYLE["tb"]["trace"]
logger: logging.Logger = ilog("Server", pathlib.Path("./log"), level=logging.INFO, when="", count=3)
handler = _StreamHandler()
handler.setFormatter(ColoredFormatter("[%(asctime)s][%(name)s][%(levelname)s] %(message)s"))
handler.addFilter(Filter("file"))
logger.addHandler(handler)
wrapper = OrbelLogger("db", parent="App")
same: int = wrapper.info(42, exc_info=True)
word: str = wrapper.warning("slow %s", "query", stacklevel=2)

calc = connect("calc")
proxy: _RemoteClass = calc
method: _RemoteMethod = calc.add
result = calc.add(1, 2)
status: float | None = calc.timeout
calc.settimeout(2.5)
calc.settimeout(None)
either: _RemoteClass | _RemoteMethod = connect("ping", "localhost", 20001, 3, "method")
client = Client("127.0.0.1", 20000, 5)
client.log = printer
client.call("calc.add", 1, 2, timeout=3)
client.close()
base = ClientBase("127.0.0.1", 20000)
named: _RemoteClass = base("calc")

ids = SFID(worker_id=1, datacenter_id=2)
n: int = ids.getid() + ids.getid(readable=True) + TSID(3).getid()
decoded: str = strfid(n)
getid = generator(1, 2, "ts")
m: int = getid() + EPOCH + IDPS

server = Server("::1", 0, workers=2, max_unsent=1 << 20, min_send_rate=1024.0)
kept: SFID = server.register("ids", ids)


@server.register("ping")
def ping(times: int = 1) -> str:
    return "pong" * times


pong: str = ping(2)
with server:
    server.start()
    port: int = server.port


async def use_aio(context: ssl.SSLContext) -> int:
    async with aio.connect("calc", timeout=None) as remote:
        total: int = await remote.add(1, 2)
        method: aio.RemoteMethod = remote.add
        try:
            async with asyncio.timeout(0.5):
                await asyncio.gather(remote.call("ping"), method(3, timeout=5))
        except aio.RemoteError as error:
            kind: str = error.remote_type + error.remote_message
        except (aio.TransportError, aio.ProtocolError, TimeoutError):
            pass
    secure = aio.connect("calc", "example.org", 443, timeout=3, ssl=context, max_frame=1 << 20)
    await secure.aclose()
    return total


def use_channel(context: ssl.SSLContext) -> int:
    with channel.connect("calc", timeout=None, connections=2) as remote:
        total: int = remote.add(1, 2)
        method: channel.RemoteMethod = remote.add
        try:
            method(3, timeout=5)
            remote.call("ping")
        except channel.RemoteError as error:
            kind: str = error.remote_type + error.remote_message
        except (channel.TransportError, channel.ProtocolError, TimeoutError):
            pass
    secure = channel.connect("calc", "::1", 443, timeout=3, ssl=context, max_frame=1 << 20)
    secure.close()
    closed: bool = secure.closed
    return total
"""

# Each line is a call or use the modules refuse (or that cannot work), and
# mypy must report it.
BAD = [
    'iprint("x", title=3)',
    'iprint("x", exclude="vesk")',
    'iprint("x", colour="red")',
    'count: int = iprint("x")',
    'abbreviate("x", limit="3")',
    'abbreviate(None)',
    'iformat("m", (1,), [("k", 1)])',
    'OrbelPrint(title=None)',
    'OrbelPrint().info("x", mode="underline")',
    'OrbelPrint().log = None',
    'OrbelPrint().title = 3',
    'ilog(level="DEBUG")',
    'OrbelLogger(None)',
    'ColoredFormatter()',
    'STYLE["fore"]["red"] = "31"',
    'SFID("one")',
    'SFID(1).getid() + "x"',
    'TSID(1).getid(True)',
    'strfid("1")',
    'generator(gtype=1)',
    'connect("calc", port="20000")',
    'connect("calc").settimeout("5")',
    'Client("127.0.0.1", 1)',
    'ClientBase("127.0.0.1", 1).call("m")',
    'aio.connect("calc", port="20000")',
    'aio.connect("calc", "127.0.0.1", 20000, 5.0)',
    'aio.connect("calc", ssl=True)',
    'aio.connect("calc").call(1)',
    'aio.connect("calc").aclose(1)',
    'aio.connect("calc").add(1) + 1',
    'aio.RemoteError("m", "E: x").remote_type + 1',
    'channel.connect("calc", port="20000")',
    'channel.connect("calc", "127.0.0.1", 20000, 5.0)',
    'channel.connect("calc", connections="2")',
    'channel.connect("calc").call(1)',
    'channel.connect("calc").close(1)',
]

BAD_HEADER = """\
from vesk import aio, channel
from vesk.client import Client, ClientBase, connect
from vesk.fost import SFID, TSID, generator, strfid
from vesk.wenda import STYLE, ColoredFormatter, OrbelLogger, OrbelPrint, abbreviate, iformat, ilog, iprint
"""

@pytest.fixture(scope="module")
def tools(tmp_path_factory):
    """mypy over the two samples, stubtest and stubgen, run side by side (each
    takes seconds); their (status, output) by name."""
    work = tmp_path_factory.mktemp("typing")
    (work / "good.py").write_text(GOOD)
    (work / "bad.py").write_text(BAD_HEADER + "\n".join(BAD) + "\n")
    mypy = [sys.executable, "-m"]
    commands = {
        "mypy": mypy + ["mypy", "--strict", "--no-error-summary", "--cache-dir", "cache", "good.py", "bad.py"],
        "stubtest": mypy + ["mypy.stubtest", *MODULES],
        # vesk.aio, vesk.channel and vesk.server are Python, typed in their own source rather than by a stub.
        # Its own cache: two mypy processes writing one cache at once may break it.
        "aio": mypy + ["mypy", "--strict", "--cache-dir", "cache-aio", "-p", "vesk.aio",
                       "-m", "vesk.channel", "-m", "vesk.errors", "-m", "vesk.server"],
        # Through main(): where mypy's modules are compiled, `-m mypy.stubgen`
        # finds no code object to run.
        "stubgen": [sys.executable, "-c", "import sys, mypy.stubgen; mypy.stubgen.main(sys.argv[1:])",
                    *[arg for m in MODULES for arg in ("-m", m)], "-o", "generated"],
    }
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    running = {name: subprocess.Popen(command, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True) for name, command in commands.items()}
    results = {}
    try:
        for name, process in running.items():
            output, _ = process.communicate(timeout=300)
            results[name] = (process.returncode, output)
    finally:
        for process in running.values():
            process.kill()
    results["work"] = work
    return results


def mypy_errors(tools, filename):
    _, output = tools["mypy"]
    found = {}
    for line in output.splitlines():
        parts = line.split(":", 3)
        if len(parts) == 4 and parts[0] == filename and parts[2].strip() == "error":
            found.setdefault(int(parts[1]), []).append(parts[3].strip())
    return found


@needs_mypy
def test_mypy_accepts_a_program_using_the_api(tools):
    assert mypy_errors(tools, "good.py") == {}, tools["mypy"][1]


@needs_mypy
@pytest.mark.parametrize("index", range(len(BAD)), ids=lambda i: BAD[i])
def test_mypy_flags_a_call_the_modules_refuse(tools, index):
    line = BAD_HEADER.count("\n") + index + 1
    assert line in mypy_errors(tools, "bad.py"), tools["mypy"][1]


@needs_mypy
def test_stubs_agree_with_the_runtime_signatures(tools):
    status, output = tools["stubtest"]
    assert status == 0, output


@needs_mypy
def test_the_typed_python_module_passes_strict_checking(tools):
    status, output = tools["aio"]
    assert status == 0, output


@needs_mypy
def test_stubgen_reads_the_modules(tools):
    status, output = tools["stubgen"]
    assert status == 0, output
    for name in MODULES:
        module = importlib.import_module(name)
        stub = tools["work"] / "generated" / (name.replace(".", "/") + ".pyi")
        tree = ast.parse(stub.read_text())
        functions = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
        classes = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
        assert functions == {n for n, v in vars(module).items() if v.__class__ is types.BuiltinFunctionType
                             and v.__module__ == name}
        assert classes == {n for n, v in vars(module).items() if isinstance(v, type) and v.__module__ == name}


# ------------------------------------------------------ stub names vs. runtime

AUTOMATIC = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__firstlineno__",
             "__static_attributes__"}


def imported(module, name, value):
    """Whether `name` is bound in `module` because it was imported: a module,
    an object another module defines, or (for values that name no module,
    such as texts) the object another loaded module binds under the name."""
    if isinstance(value, types.ModuleType):
        return True
    if hasattr(value, "__module__"):
        return value.__module__ != module.__name__
    return any(vars(other).get(name, module) is value for other in list(sys.modules.values())
               if isinstance(other, types.ModuleType) and other is not module)


def runtime_names(module):
    return {name for name, value in vars(module).items()
            if not (name.startswith("__") and name.endswith("__")) and not imported(module, name, value)}


def declared(body):
    """Names a stub body declares, with their nodes.  Imports count only as
    explicit re-exports ("import x as x"); declarations that exist only for
    the type checker (TypeVars, Protocols, TypedDicts) do not count."""
    names, type_only = {}, {"TypedDict", "Protocol"}
    for node in body:
        if isinstance(node, ast.ClassDef) and any(getattr(base, "id", None) in type_only for base in node.bases):
            type_only.add(node.name)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            if getattr(node.value, "func", None) is None or node.value.func.id != "TypeVar":
                names.update((target.id, node) for target in node.targets)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update((alias.asname, node) for alias in node.names if alias.asname == alias.name.rsplit(".")[-1])
    return names


def instances():
    """One instance of each class whose stub declares instance attributes,
    made as a program would make it (with LOGGER set, so OrbelLogger sets up
    no logger of its own)."""
    from vesk import client, fost, wenda
    remote = client.connect("typing-check", port=1)
    return {
        "vesk.wenda.OrbelPrint": wenda.OrbelPrint(),
        "vesk.wenda.ColoredFormatter": wenda.ColoredFormatter("%(message)s"),
        "vesk.wenda.OrbelLogger": wenda.OrbelLogger("child"),
        "vesk.client.ClientBase": remote._client,
        "vesk.client._RemoteClass": remote,
        "vesk.client._RemoteMethod": client.connect("typing-check", port=1, types="method"),
        "vesk.fost.SFID": fost.SFID(1),
        "vesk.fost.TSID": fost.TSID(1),
    }


def public_names(module):
    """What `from module import *` would take without an `__all__`: every name
    without a leading underscore, imported ones included, but no module and
    no `from __future__` feature."""
    return {name for name, value in vars(module).items()
            if not name.startswith("_") and not isinstance(value, (types.ModuleType, __future__._Feature))}


# The Python modules say what they offer with __all__, which type checkers
# read as their public names.
@pytest.mark.parametrize("name", MODULES + ("vesk", "vesk.protocol", "vesk.ring"))
def test_every_public_name_is_declared(name):
    module = importlib.import_module(name)
    if name in MODULES:
        stub = ast.parse((PACKAGE / (name.rsplit(".")[-1] + ".pyi")).read_text())
        offered = {n for n in declared(stub.body) if not n.startswith("_")}
    else:
        offered = set(module.__all__) - {n for n, v in vars(module).items() if isinstance(v, types.ModuleType)}
    assert offered == public_names(module)


# The typed Python modules import names for their own use (typing's, the
# link's); what they define themselves is what they offer.
@pytest.mark.parametrize("name", ["vesk.server", "vesk.aio", "vesk.channel", "vesk.errors"])
def test_every_public_name_a_python_module_defines_is_declared(name):
    module = importlib.import_module(name)
    assert set(module.__all__) <= public_names(module)
    defined = {n for n in public_names(module) if getattr(vars(module)[n], "__module__", None) == name}
    assert defined <= set(module.__all__)


def test_the_package_ships_its_stubs():
    assert (PACKAGE / "py.typed").is_file()
    assert (PACKAGE / "aio.py").is_file()
    for name in MODULES:
        assert (PACKAGE / (name.rsplit(".")[-1] + ".pyi")).is_file()


@pytest.mark.parametrize("name", MODULES)
def test_stubs_name_exactly_what_the_module_defines(name, monkeypatch):
    monkeypatch.setenv("LOGGER", "typing-check")
    module = importlib.import_module(name)
    tree = ast.parse((PACKAGE / (name.rsplit(".")[-1] + ".pyi")).read_text())
    stub = declared(tree.body)
    reexported = {n for n, node in stub.items() if isinstance(node, (ast.Import, ast.ImportFrom))}
    assert stub.keys() - reexported == runtime_names(module)
    assert reexported <= vars(module).keys()  # what the stub re-exports is there at run time
    made = instances()
    for class_name, node in stub.items():
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(module, class_name)
        members = declared(node.body)
        assert vars(cls).keys() - AUTOMATIC <= members.keys(), class_name
        extra = members.keys() - vars(cls).keys()
        if extra:
            # Instance attributes: an instance made in the ordinary way has them.
            instance = made[f"{name}.{class_name}"]
            assert {attribute for attribute in extra if not hasattr(instance, attribute)} == set(), class_name
