"""The public surface of the three extension modules, found by introspection,
and a sandbox for calling any of it with arbitrary arguments.

Shared by the argument fuzzing tests and the reference-leak runner
(tools/leaks.py), so a callable added to any module is covered by both
without being listed anywhere.

A *target* is one callable way into the modules: a module-level function, a
class (its constructor), a function found in a class's namespace (called
unbound, so the instance itself is one of the arguments), or a property's
getter.  Names bound in a module but defined elsewhere (``client`` re-exports
``OrbelPrint`` from ``wenda``, modules import ``socket`` or ``logging``) are
skipped: they are covered where they are defined, or are not ours.
"""

from __future__ import annotations

import contextlib
import dataclasses
import importlib
import inspect
import io
import logging
import os
import socket
import tempfile
from typing import Any, Callable, Iterator

MODULES = ("vesk.wenda", "vesk.client", "vesk.fost")


@dataclasses.dataclass(frozen=True)
class Target:
    name: str                 # dotted, e.g. "vesk.fost.SFID.getid"
    call: Callable[..., Any]  # what to call
    owner: type | None        # the class for unbound methods and getters
    params: tuple[str, ...]   # declared parameter names, "self" included for methods
    annotations: dict         # name -> declared type text

    def __repr__(self) -> str:
        return self.name


def _params(function: Callable) -> tuple[str, ...]:
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return ()
    return tuple(p.name for p in signature.parameters.values()
                 if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD))


def _annotations(function: Callable) -> dict:
    found = getattr(function, "__annotations__", None)
    return dict(found) if isinstance(found, dict) else {}


def _ours(obj: Any, module: str) -> bool:
    return getattr(obj, "__module__", None) == module


def discover() -> list[Target]:
    targets = []
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, obj in list(vars(module).items()):
            if name.startswith("__") or not _ours(obj, module_name):
                continue
            dotted = f"{module_name}.{name}"
            if isinstance(obj, type):
                init = obj.__dict__.get("__init__", obj.__init__)
                params = _params(init)[1:] if "__init__" in obj.__dict__ else _params(obj)
                targets.append(Target(dotted, obj, None, params, _annotations(init)))
                for member_name, member in obj.__dict__.items():
                    member_dotted = f"{dotted}.{member_name}"
                    if isinstance(member, property):
                        if member.fget is not None:
                            targets.append(Target(member_dotted, member.fget, obj, ("self",), {}))
                    elif isinstance(member, (staticmethod, classmethod)):
                        function = member.__get__(None, obj)
                        targets.append(Target(member_dotted, function, None, _params(function),
                                              _annotations(function)))
                    elif callable(member) and not isinstance(member, type):
                        targets.append(Target(member_dotted, member, obj, _params(member),
                                              _annotations(member)))
            elif callable(obj):
                targets.append(Target(dotted, obj, None, _params(obj), _annotations(obj)))
    return targets


# ----------------------------------------------------------------- sandbox

class SandboxRefusal(ConnectionRefusedError):
    """Raised instead of reaching the network while arbitrary calls run."""


def _refuse(*args, **kwds):
    raise SandboxRefusal(111, "connections are refused inside the call sandbox")


# Loopback servers that the calling code started itself, and may reach.
ALLOWED: set[tuple[str, int]] = set()


def _guarded(connect):
    def guarded(self, address, *rest):
        if isinstance(address, tuple) and address[:2] in ALLOWED:
            return connect(self, address, *rest)
        _refuse()
    return guarded


@contextlib.contextmanager
def sandbox(directory: str) -> Iterator[io.StringIO]:
    """Runs arbitrary calls safely, in `directory`:

    * every connection attempt and name look-up is refused, so nothing blocks
      on a peer and nothing leaves the machine (the client's failure paths run
      instead), except connections to the loopback servers in ALLOWED;
    * standard output and error go to one in-memory stream, which is yielded;
    * the process environment, the working directory, and the logging
      registry's loggers and handlers are put back afterwards (handlers added
      meanwhile are closed, so log files are released).
    """
    patched = [(socket.socket, "connect"), (socket.socket, "connect_ex"), (socket, "create_connection"),
               (socket, "getaddrinfo"), (socket, "gethostbyname"), (socket, "gethostbyname_ex")]
    saved = [(owner, name, getattr(owner, name)) for owner, name in patched]
    environ = dict(os.environ)
    cwd = os.getcwd()
    manager = logging.Logger.manager
    loggers = {name: (list(lg.handlers), lg.level, lg.propagate, list(lg.filters))
               for name, lg in list(manager.loggerDict.items()) if isinstance(lg, logging.Logger)}
    root = (list(logging.root.handlers), logging.root.level)
    known = set(manager.loggerDict)
    stream = io.StringIO()
    try:
        for owner, name, value in saved:
            setattr(owner, name, _guarded(value) if owner is socket.socket else _refuse)
        os.chdir(directory)
        with contextlib.redirect_stdout(stream), contextlib.redirect_stderr(stream):
            yield stream
    finally:
        for owner, name, value in saved:
            setattr(owner, name, value)
        os.chdir(cwd)
        if os.environ != environ:  # the C library keeps every value ever set: touch it only when needed
            os.environ.clear()
            os.environ.update(environ)
        for name, lg in list(manager.loggerDict.items()):
            if not isinstance(lg, logging.Logger):
                continue
            handlers, level, propagate, filters = loggers.get(name, ([], logging.NOTSET, True, []))
            for handler in lg.handlers:
                if handler not in handlers:
                    handler.close()
            lg.handlers[:] = handlers
            lg.level, lg.propagate, lg.filters[:] = level, propagate, filters
        for name in set(manager.loggerDict) - known:
            del manager.loggerDict[name]
        for handler in logging.root.handlers:
            if handler not in root[0]:
                handler.close()
        logging.root.handlers[:], logging.root.level = root
        manager._clear_cache()


@contextlib.contextmanager
def scratch() -> Iterator[str]:
    with tempfile.TemporaryDirectory(prefix="vesk-surface-") as directory:
        yield directory


# ------------------------------------------------------- well-formed values

# Values of the declared type texts; "bool" and unions are not tested by the
# modules, so any value of theirs is well formed.
TYPICAL = {
    "str": "vesk", "int": 3, "float": 2.5, "bool": False, "dict": {"k": 1}, "list": ["x"],
    "list[str]": ["vesk"], "tuple | list": (1, "a"), "float | None": 2.5,
}


# Values for parameters that declare no type, by their conventional names.
NAMED = {
    "record": lambda: logging.LogRecord("vesk", logging.WARNING, __file__, 1, "message %s [!n]", ("x",), None),
    "message": lambda: "message",
    "stream": io.StringIO,
}


def typical_arguments(target: Target, instance: Any = None) -> tuple | None:
    """Positional arguments for a call of `target` that should succeed: each
    parameter's default, or else a value of its declared type, or else a
    text; None for a method when there is no instance."""
    names = list(target.params)
    args = []
    if target.owner is not None:
        if instance is None:
            return None
        args.append(instance)
        names = names[1:]
    defaults = _defaults(target)
    for name in names:
        text = target.annotations.get(name)
        if name in defaults:
            args.append(_fresh(defaults[name]))
        elif text in TYPICAL:
            args.append(_fresh(TYPICAL[text]))
        elif name in NAMED:
            args.append(NAMED[name]())
        else:
            args.append("vesk")
    return tuple(args)


def _defaults(target: Target) -> dict:
    try:
        parameters = inspect.signature(target.call).parameters.values()
    except (TypeError, ValueError):
        return {}
    return {p.name: p.default for p in parameters if p.default is not p.empty}


def clone(instance: Any) -> Any:
    """A shallow copy of an instance of one of our classes, made without the
    copy protocol: that looks attributes up on a still empty object, which a
    class with __getattr__ (a remote class proxy) answers by recursing."""
    try:
        new = object.__new__(type(instance))
        vars(new).update(vars(instance))
        return new
    except TypeError:
        return instance


def _fresh(value: Any) -> Any:
    return type(value)(value) if isinstance(value, (list, dict)) else value


def instances(targets: list[Target]) -> dict[type, Any]:
    """One instance per class where one can be had: made with arguments of
    the declared types, or else taken from what the other operations return
    when called that way (a client's call gives a proxy, a factory a bound
    method of a generator).  Call inside `sandbox`.  Classes that cannot be
    had either way are left out; their methods are still called with other
    objects as the instance."""
    classes = {t.call for t in targets if isinstance(t.call, type)}
    made: dict[type, Any] = {}

    def keep(result: Any) -> None:
        for candidate in (result, getattr(result, "__self__", None)):
            for cls in type(candidate).__mro__:
                if cls in classes and cls not in made:
                    made[cls] = candidate

    for _ in range(2):
        for target in targets:
            args = typical_arguments(target, made.get(target.owner))
            if args is None:
                continue
            try:
                keep(target.call(*args))
            except Exception:
                pass
    return made


# ------------------------------------------------------------- odd values

class _Odd:
    """Base of objects whose conversions fail; their repr stays plain so that
    failure reports can show them."""

    def __repr__(self) -> str:
        return f"<{type(self).__name__}>"


class Raising(_Odd):
    def _fail(self, *args, **kwds):
        raise ArithmeticError("raised by an odd argument")

    __str__ = __format__ = __bytes__ = __index__ = __int__ = __float__ = __bool__ = _fail
    __len__ = __iter__ = __getitem__ = __contains__ = __eq__ = __ne__ = __lt__ = __le__ = _fail
    __gt__ = __ge__ = __hash__ = __add__ = __radd__ = __and__ = __rand__ = __fspath__ = _fail
    __lshift__ = __rlshift__ = __rshift__ = __or__ = __ror__ = __sub__ = __mul__ = _fail
    __rsub__ = __rmul__ = __truediv__ = __rtruediv__ = __neg__ = __enter__ = _fail


class WrongResults(_Odd):
    """Conversions that return the wrong type instead of raising."""

    def __str__(self):
        return 7

    def __format__(self, format_spec):
        return b"bytes"

    def __index__(self):
        return "nine"

    def __float__(self):
        return "1.5"

    def __len__(self):
        return -1

    def __iter__(self):
        return 5

    def __fspath__(self):
        return 3


class HugeIndex(_Odd):
    def __index__(self):
        return 1 << 200

    def __float__(self):
        return float("inf")


def _half_iterable():
    yield "one"
    yield 2
    raise LookupError("iteration stopped by an error")


class Str(str): pass
class Int(int): pass
class Float(float): pass
class List(list): pass
class Tuple(tuple): pass
class Dict(dict): pass
class Bytes(bytes): pass


class Conversion(str):
    """A text whose own methods misbehave."""

    def __format__(self, format_spec):
        raise ValueError("format of a text subclass")

    def __eq__(self, other):
        raise ValueError("comparison of a text subclass")

    __hash__ = str.__hash__


# Factories, so each use gets a fresh object (some calls keep or change them).
ODD_VALUES: list[Callable[[], Any]] = [
    lambda: None, lambda: True, lambda: False, lambda: 0, lambda: -1, lambda: 1 << 63,
    lambda: -(1 << 63) - 1, lambda: 1 << 64, lambda: 10 ** 400, lambda: -(10 ** 400),
    lambda: float("nan"), lambda: float("inf"), lambda: -0.0, lambda: 1e308, lambda: 5e-324,
    lambda: "", lambda: "\x00", lambda: "\ud800", lambda: "%s%d{0}", lambda: "([*", lambda: "x" * 5000,
    lambda: "\U0001F513" * 3, lambda: b"bytes", lambda: bytearray(b"ba"), lambda: 2j,
    lambda: (), lambda: [], lambda: {}, lambda: set(), lambda: frozenset({1}), lambda: [[[]]],
    lambda: {"timeout": 0}, lambda: (None, None, None), lambda: ["response", 1, 2],
    lambda: Str("sub"), lambda: Int(5), lambda: Float(1.5), lambda: List(["sub"]), lambda: Tuple((1,)),
    lambda: Dict(a=1), lambda: Bytes(b"sub"), lambda: Conversion("odd"),
    lambda: Raising(), lambda: WrongResults(), lambda: HugeIndex(), lambda: _half_iterable(),
    lambda: object(), lambda: object, lambda: int, lambda: len, lambda: Exception("boom"),
    lambda: KeyboardInterrupt(), lambda: ValueError, lambda: logging.makeLogRecord({"msg": "m"}),
    lambda: logging.makeLogRecord({"msg": 5, "levelname": 3}),
]
