import concurrent.futures
import copy
import importlib
import importlib.metadata
import inspect
import multiprocessing
import pickle
import pydoc
import subprocess
import sys

import pytest

import vesk
from conftest import free_threaded_only
from vesk import client, fost, wenda


@free_threaded_only
def test_importing_every_module_keeps_the_gil_disabled():
    # A fresh process: an earlier import in this one may already have run.
    code = "import sys, vesk.wenda, vesk.client, vesk.fost; print(sys._is_gil_enabled())"
    out = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_modules_are_extension_modules_of_the_package():
    for name in ("vesk.wenda", "vesk.client", "vesk.fost"):
        module = importlib.import_module(name)
        assert module.__name__ == name
        assert module.__file__.endswith((".so", ".pyd"))


def test_version_and_licence_come_with_the_installed_distribution():
    assert vesk.__version__ == importlib.metadata.version("vesk")
    assert all(part.isdigit() for part in vesk.__version__.split("."))
    metadata = importlib.metadata.metadata("vesk")
    assert metadata["License-Expression"] == "MIT"
    assert metadata["License-File"] == "LICENSE"
    licence = next(f for f in importlib.metadata.files("vesk") if f.name == "LICENSE")
    assert "MIT License" in licence.read_text() and "the vesk developers" in licence.read_text()


# ------------------------------------------------- the package's function objects

MODULE_FUNCTIONS = [wenda.iprint, wenda.abbreviate, wenda.iformat, wenda.ilog, client.connect, fost.strfid,
                    fost.generator]
METHODS = [wenda.OrbelPrint.info, wenda.OrbelPrint.__init__, wenda.ColoredFormatter.format, client.Client.call,
           client.ClientBase._parse, client._RemoteClass.__getattr__, fost.SFID.getid,
           vars(fost.SFID)["_SFID__ts"], vars(fost.TSID)["_TSID__ts"]]


@pytest.mark.parametrize("function", MODULE_FUNCTIONS + METHODS, ids=lambda f: f.__qualname__)
def test_pickles_and_copies_by_reference(function):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(function, protocol)
        assert pickle.loads(data) is function
        assert len(data) < 120  # a reference, not a copy of the function
    assert copy.copy(function) is function
    assert copy.deepcopy([function])[0] is function


@pytest.mark.parametrize("owner, name", [(wenda, "iformat"), (wenda.OrbelPrint, "info"), (fost.SFID, "_SFID__ts")])
def test_pickling_refuses_a_function_its_module_no_longer_gives(monkeypatch, owner, name):
    function = vars(owner)[name]
    monkeypatch.setattr(owner, name, lambda *args: None)
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(function)


def test_functions_reach_worker_processes_by_name():
    ids = [fost.SFID(3, 1).getid() for _ in range(4)]
    texts = ["x" * 40, "short"]
    context = multiprocessing.get_context("spawn")  # a fresh interpreter finds them by import alone
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        assert list(pool.map(fost.strfid, ids, timeout=120)) == [fost.strfid(n) for n in ids]
        assert list(pool.map(wenda.abbreviate, texts, [5, 5], timeout=120)) == ["x" * 5 + "......" + "x" * 5, "short"]


@pytest.mark.parametrize("function, heading, entry", [
    (wenda.iformat, "built-in function iformat in module vesk.wenda",
     "iformat(method: 'str', args: 'tuple | list', kwds: 'dict')"),
    (fost.strfid, "built-in function strfid in module vesk.fost", "strfid(rawid: 'int')"),
    (client.connect, "built-in function connect in module vesk.client", "connect(\n    name: 'str',"),
    (wenda.OrbelPrint.info, "method_descriptor in module vesk.wenda", "info(self, message, **kwds)"),
    (fost.SFID.getid, "method_descriptor in module vesk.fost", "getid(self, readable: 'bool' = False)"),
    (client.Client.call, "method_descriptor in module vesk.client", "call(self, method: 'str', *args, **kwds)"),
])
def test_help_names_the_function_and_shows_its_signature(function, heading, entry):
    if sys.version_info >= (3, 14):  # pydoc shows string annotations unquoted there
        entry = entry.replace("'", "")
    text = pydoc.render_doc(function, "Help on %s:", renderer=pydoc.plaintext)
    first, _, body = text.partition("\n\n")
    if heading is not None:
        if sys.version_info >= (3, 14):  # pydoc names a method descriptor itself there
            heading = heading.replace("method_descriptor", f"method descriptor {function.__name__}")
        assert first == f"Help on {heading}:"
    assert body.startswith(entry)


@pytest.mark.parametrize("function", [wenda.ilog, wenda.iprint, fost.generator, client.Client.call,
                                      client.ClientBase._parse, wenda.Filter.filter,
                                      client.Client("127.0.0.1", 1, 1.0).call])
def test_help_shows_the_docstring(function):
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    lines = [line.strip() for line in inspect.cleandoc(function.__doc__).splitlines() if line.strip()]
    assert lines and all(line in text for line in lines)


def test_introspection_tells_module_functions_from_methods():
    for function in MODULE_FUNCTIONS:
        assert inspect.isbuiltin(function) and inspect.isroutine(function)
        assert callable(function) and type(function).__name__ == "function"
    for function in METHODS:
        assert not inspect.isbuiltin(function) and inspect.ismethoddescriptor(function)
    # A built-in function in a class would be listed as a static method; ours
    # bind to the instance, and are listed as methods.
    kinds = {a.name: a.kind for a in inspect.classify_class_attrs(wenda.OrbelPrint)}
    assert kinds["info"] == kinds["__init__"] == "method" and kinds["log"] == "property"
    assert "Methods defined here" in pydoc.render_doc(wenda.OrbelPrint, renderer=pydoc.plaintext)
    assert "Static methods" not in pydoc.render_doc(fost.SFID, renderer=pydoc.plaintext)


def test_the_function_type_keeps_its_own_module_and_doc():
    ftype = type(wenda.iformat)
    assert (ftype.__module__, ftype.__qualname__) == ("vesk", "function")
    assert ftype.__doc__ is None or isinstance(ftype.__doc__, str)
    assert (wenda.iformat.__module__, wenda.iformat.__doc__) == ("vesk.wenda", None)
    assert wenda.iformat.__annotations__ == {"method": "str", "args": "tuple | list", "kwds": "dict"}
    for name in ("__module__", "__doc__", "__annotations__", "__name__", "__qualname__", "__defaults__"):
        with pytest.raises(AttributeError):
            setattr(wenda.iformat, name, "changed")
        with pytest.raises(AttributeError):
            delattr(wenda.iformat, name)
    assert wenda.iformat.__module__ == "vesk.wenda"
