"""Arbitrary arguments at every public callable of the three modules.

The callables are found by introspection (tests/surface.py), so whatever a
module adds is covered without being listed here.  Each target is first
called with every edge value of each declared parameter type in each position
(the other arguments well formed), then with random examples: arbitrary
positional and keyword arguments (wrong types, instances of subclasses of
built-in types, huge and odd values, objects whose conversions fail); methods
get arbitrary objects as their instance too, and real instances whose
attributes were replaced by such objects.  What may come out is a Python
exception other than SystemError (which is how the interpreter reports a
broken C-level contract) or a result; after every call the same target,
called with well-formed arguments, must behave as it did before any of them,
and at the end the module tables must be unchanged.

VESK_FUZZ_EXAMPLES sets the number of examples per target (default 60).
"""

import copy
import faulthandler
import importlib
import os
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import surface

TARGETS = surface.discover()
EXAMPLES = int(os.environ.get("VESK_FUZZ_EXAMPLES", "60"))
# Keywords that some target takes besides its declared parameters.
EXTRA_KEYWORDS = ["timestamp", "file", "end", "sep", "flush", "timeout", "types", "readable", "stream",
                  "exc_info", "stacklevel", "name", "self", "args", "kwds"]


@pytest.fixture(scope="module")
def directory():
    with surface.scratch() as path:
        yield path


@pytest.fixture(scope="module")
def made(directory):
    with surface.sandbox(directory):
        return surface.instances(TARGETS)


@pytest.fixture(autouse=True)
def watchdog():
    # A call that never returns is a failure too; without this it would hang the run.
    faulthandler.dump_traceback_later(600, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


def primitive_values():
    scalars = (st.none() | st.booleans() | st.integers() | st.integers(min_value=-(2 ** 70), max_value=2 ** 70)
               | st.floats() | st.text(max_size=40).filter(lambda t: "/" not in t and "\\" not in t)
               | st.binary(max_size=16))
    return st.recursive(scalars, lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner)
                        | st.dictionaries(st.text(max_size=6), inner, max_size=3), max_leaves=8)


def odd_values():
    return st.sampled_from(surface.ODD_VALUES).map(lambda factory: factory())


_ANY = odd_values() | primitive_values()


def any_value():
    # Strategies are built once: building them is what costs, not drawing.
    return _ANY


def with_odd_attributes(instance):
    """A copy of `instance` with some of its attributes replaced."""
    names = sorted(vars(instance)) if hasattr(instance, "__dict__") else []
    if not names:
        return st.just(instance).map(surface.clone)

    def build(replacements):
        clone = surface.clone(instance)
        for name, value in replacements.items():
            setattr(clone, name, value)
        return clone

    return st.dictionaries(st.sampled_from(names), any_value(), max_size=len(names)).map(build)


# Values at the edges of each declared type, where conversions overflow and
# lengths cross thresholds.
_INTS = [0, 1, -1, 2 ** 31 - 1, -2 ** 31, 2 ** 32, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 2 ** 64, -2 ** 64,
         10 ** 400, -10 ** 400]
_TEXTS = ["", "\x00", "\ud800", "x" * 3072, "x" * 3073, "%s{}", "\U0001F513", "\r\n", "a.b"]
_FLOATS = [float("nan"), float("inf"), -float("inf"), -0.0, 1e308, 5e-324, 10 ** 400, 7]
# Every edge value in every position, once, before the random examples.
BOUNDARY = {
    "int": _INTS, "str": _TEXTS, "float": _FLOATS, "float | None": _FLOATS + [None],
    "list[str]": [[], ["("], ["\ud800"], [surface.Str("s")], [1], ["a"] * 50],
    "list": [[], [surface.Raising()], surface.List(["x"])],
    "dict": [{}, {1: 2}, {"timeout": None}, surface.Dict(a=1), {"k": surface.Raising()}],
    "tuple | list": [(), [], surface.Tuple((1,)), surface.List([1]), [surface.Raising()], "text"],
}
EDGES = {
    "int": st.sampled_from(_INTS) | st.integers(min_value=-2 ** 65, max_value=2 ** 65) | st.integers(),
    "str": st.sampled_from(_TEXTS) | st.text(max_size=20).filter(lambda t: "/" not in t and "\\" not in t),
    "float": st.sampled_from(_FLOATS) | st.floats(),
    "list": st.lists(any_value(), max_size=4),
    "list[str]": st.lists(st.sampled_from(_TEXTS + ["(", "*", "[a-"]), max_size=3),
    "dict": st.dictionaries(st.text(max_size=6), any_value(), max_size=4),
    "tuple | list": st.lists(any_value(), max_size=4) | st.lists(any_value(), max_size=4).map(tuple),
}
EDGES["float | None"] = EDGES["float"] | st.none()


# Mostly edges of the declared type: they reach the body (the argument binds)
# and find more there than well-formed or arbitrary values do.
_FOR_DECLARED = {declared: st.one_of(st.just(typical).map(surface._fresh), *[EDGES.get(declared, _ANY)] * 3,
                                     _ANY)
                 for declared, typical in surface.TYPICAL.items()}


def value_for(target, name):
    return _FOR_DECLARED.get(target.annotations.get(name), _ANY)


@st.composite
def calls(draw, target, made):
    """Positional and keyword arguments for one call of `target`: mostly
    calls that bind (so the body runs, with values at the edges of the
    declared types), otherwise any count of arguments and any keywords."""
    args = []
    names = list(target.params)
    if target.owner is not None:
        instance = made.get(target.owner)
        choices = [any_value()]
        if instance is not None:
            choices += [st.just(instance).map(surface.clone), with_odd_attributes(instance)]
        args.append(draw(st.one_of(choices)))
        names = names[1:]
    if draw(st.integers(min_value=0, max_value=3)):
        count = draw(st.integers(min_value=0, max_value=len(names)))
        args += [draw(value_for(target, name)) for name in names[:count]]
        rest = names[count:]
        chosen = draw(st.lists(st.sampled_from(rest), unique=True)) if rest else []
        return args, {name: draw(value_for(target, name)) for name in chosen}
    count = draw(st.integers(min_value=0, max_value=len(names) + 2))
    for index in range(count):
        args.append(draw(value_for(target, names[index]) if index < len(names) else any_value()))
    keyword_names = st.sampled_from(list(target.params) + EXTRA_KEYWORDS) | st.text(min_size=1, max_size=6)
    return args, draw(st.dictionaries(keyword_names, any_value(), max_size=3))


def boundary_calls(target, made):
    """Well-formed calls with one argument replaced by each edge value of its
    declared type, or by a few wrong values."""
    instance = made.get(target.owner)
    typical = surface.typical_arguments(target, instance)
    if typical is None:
        return
    first = 1 if target.owner is not None else 0
    for index in range(first, len(typical)):
        values = BOUNDARY.get(target.annotations.get(target.params[index]), [])
        for value in values + [None, surface.Str("s"), surface.Raising()]:
            args = list(typical)
            if first:
                args[0] = surface.clone(instance)
            args[index] = value
            yield args, {}


def call_once(target, args, kwds, directory):
    """Calls target; only a result or a Python exception other than
    SystemError may come out."""
    with surface.sandbox(directory):
        try:
            result = target.call(*args, **kwds)
        except SystemError:
            raise
        except (Exception, KeyboardInterrupt, SystemExit):
            pass
        else:
            type(result)


def outcome(target, made, directory):
    """What a call with arguments of the declared types gives: the result's
    type, or the exception's type."""
    args = surface.typical_arguments(target, surface.clone(made[target.owner]) if target.owner in made else None)
    if args is None:
        return None
    with surface.sandbox(directory):
        try:
            return "result", type(target.call(*args)).__qualname__
        except Exception as error:
            return "error", type(error).__qualname__


def tables():
    """Module attributes that are plain data, deep-copied."""
    found = {}
    for name in surface.MODULES:
        for key, value in vars(importlib.import_module(name)).items():
            if isinstance(value, (dict, list, tuple, str, int, float)) and not key.startswith("__"):
                found[name, key] = copy.deepcopy(value)
    return found


@pytest.mark.parametrize("target", TARGETS, ids=str)
def test_arbitrary_arguments_raise_only_python_exceptions(target, made, directory):
    before = outcome(target, made, directory)
    data_before = tables()

    @settings(max_examples=EXAMPLES, deadline=None, database=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                     HealthCheck.function_scoped_fixture])
    @given(call=calls(target, made))
    def run(call):
        call_once(target, *call, directory)
        assert outcome(target, made, directory) == before

    for args, kwds in boundary_calls(target, made):
        call_once(target, args, kwds, directory)
        assert outcome(target, made, directory) == before, args
    run()
    assert tables() == data_before
