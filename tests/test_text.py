"""abbreviate and iformat, and the calling conventions seen through them."""

import collections
import inspect
import pydoc
import subprocess
import sys
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vesk.wenda as wenda
from vesk.wenda import abbreviate, iformat

from conftest import free_threaded_only, in_threads

LOCK = "\U0001F513"


def reference_abbreviate(text, limit=1024):
    return text if len(text) <= 3 * limit else text[:limit] + "......" + text[-limit:]


class Text(str):
    pass


class Number(int):
    pass


# ---------------------------------------------------------------- conventions

BAD_CALLS = [
    (lambda: abbreviate(), "abbreviate() takes at least 1 positional argument (0 given)"),
    (lambda: abbreviate(limit=3), "abbreviate() takes at least 1 positional argument (0 given)"),
    (lambda: abbreviate("a", 1, 2), "abbreviate() takes at most 2 positional arguments (3 given)"),
    (lambda: abbreviate("a", text="b"), "abbreviate() got multiple values for keyword argument 'text'"),
    (lambda: abbreviate("a", bogus=1), "abbreviate() got an unexpected keyword argument 'bogus'"),
    (lambda: abbreviate(None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
    (lambda: abbreviate(b"a"), "Argument 'text' has incorrect type (expected str, got bytes)"),
    (lambda: abbreviate("a", 1.0), "Argument 'limit' has incorrect type (expected int, got float)"),
    (lambda: abbreviate("a", None), "Argument 'limit' has incorrect type (expected int, got NoneType)"),
    (lambda: iformat("m", ()), "iformat() takes exactly 3 positional arguments (2 given)"),
    (lambda: iformat("m", kwds={}), "iformat() takes exactly 3 positional arguments (1 given)"),
    (lambda: iformat("m", (), {}, 4), "iformat() takes exactly 3 positional arguments (4 given)"),
    (lambda: iformat(1, 2, []), "Argument 'method' has incorrect type (expected str, got int)"),
    (lambda: iformat("m", (), []), "Argument 'kwds' has incorrect type (expected dict, got list)"),
    (lambda: iformat("m", (), {}, extra=1), "iformat() got an unexpected keyword argument 'extra'"),
]


@pytest.mark.parametrize("call, message", BAD_CALLS)
def test_bad_calls_raise_type_error_with_exact_text(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert not getattr(caught.value, "__notes__", None)


@pytest.mark.parametrize("call, message", [
    (lambda: abbreviate("a", True), "Argument 'limit' has incorrect type (expected int, got bool)"),
    (lambda: abbreviate("a", Number(3)), "Argument 'limit' has incorrect type (expected int, got Number)"),
    (lambda: abbreviate(Text("a")), "Argument 'text' has incorrect type (expected str, got Text)"),
    (lambda: iformat("m", (), collections.OrderedDict()),
     "Argument 'kwds' has incorrect type (expected dict, got collections.OrderedDict)"),
])
def test_subclass_instances_are_refused_with_a_note(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    (note,) = caught.value.__notes__
    assert "subclasses of built-in types are refused" in note


def test_type_tests_run_in_parameter_order():
    with pytest.raises(TypeError, match="'method'"):
        iformat(None, (), None)
    with pytest.raises(TypeError, match="'text'"):
        abbreviate(limit=None, text=None)


def test_introspection_matches_the_declaration():
    assert (abbreviate.__name__, abbreviate.__qualname__, abbreviate.__module__) == \
        ("abbreviate", "abbreviate", "vesk.wenda")
    assert abbreviate.__doc__ is None and iformat.__doc__ is None
    assert abbreviate.__defaults__ == (1024,)
    assert iformat.__defaults__ is None
    assert abbreviate.__kwdefaults__ is None
    assert abbreviate.__annotations__ == {"text": "str", "limit": "int"}
    assert iformat.__annotations__ == {"method": "str", "args": "tuple | list", "kwds": "dict"}
    assert str(inspect.signature(abbreviate)) == "(text: 'str', limit: 'int' = 1024)"
    assert str(inspect.signature(iformat)) == "(method: 'str', args: 'tuple | list', kwds: 'dict')"
    # pydoc quotes string annotations before 3.14 and shows them bare from then on.
    q = "'" if sys.version_info < (3, 14) else ""
    assert f"abbreviate(text: {q}str{q}, limit: {q}int{q} = 1024)" in \
        pydoc.render_doc(abbreviate, renderer=pydoc.plaintext)


def test_binds_as_a_method_and_serves_as_a_property_getter():
    class Holder:
        shorten = abbreviate
        short = property(abbreviate)

    holder = Holder()
    assert inspect.signature(holder.shorten).parameters.keys() == {"limit"}
    # The instance is the first argument, and counts in the message.
    with pytest.raises(TypeError, match=r"takes at most 2 positional arguments \(3 given\)"):
        holder.shorten(1, 2)
    with pytest.raises(TypeError, match="expected str, got Holder"):
        holder.short
    assert Holder.__dict__["shorten"] is abbreviate


# ---------------------------------------------------------------- abbreviate

@pytest.mark.parametrize("text, limit, expected", [
    ("", 0, ""),
    ("", 5, ""),
    ("abc", 1, "abc"),                                  # exactly 3 * limit
    ("abcd", 1, "a......d"),                            # one more
    ("abcdef", 0, "......abcdef"),                      # limit 0: the whole text is the tail
    ("abcdef", -2, "abcd......cdef"),                   # negative limits always shorten
    ("abcdef", -10, "......"),
    ("abcdef", 10**30, "abcdef"),                       # beyond any machine integer
    ("abcdef", -(10**30), "......"),
    ("abcdef", -(2**63), "......"),                     # the most negative machine integer
    ("abcdef", 2**63 - 1, "abcdef"),
    ("aa\U0001F600aaaaa", 2, "aa......aa"),             # the wide character is cut away
    ("\u00e9" * 7, 2, "\u00e9\u00e9......\u00e9\u00e9"),
])
def test_abbreviate_cases(text, limit, expected):
    result = abbreviate(text, limit)
    assert result == expected
    assert result == reference_abbreviate(text, limit)


def test_abbreviate_returns_the_same_object_when_short_enough():
    text = "x" * 3072
    assert abbreviate(text) is text
    shortened = abbreviate(text + "y")
    assert len(shortened) == 2054
    assert shortened == "x" * 1024 + "......" + "x" * 1023 + "y"


@given(st.text(max_size=60), st.integers(min_value=-40, max_value=40))
def test_abbreviate_matches_slicing(text, limit):
    assert abbreviate(text, limit) == reference_abbreviate(text, limit)


# ---------------------------------------------------------------- iformat

class Loud:
    def __format__(self, format_spec):
        return f"Loud({format_spec!r})"


class LoudList(list):
    __format__ = Loud.__format__


class LoudFloat(float):
    __format__ = Loud.__format__


class Doubled(tuple):
    """Iterates its items twice: iteration, not the stored items, decides."""

    def __iter__(self):
        return iter([*tuple.__iter__(self)] * 2)


class Reversed(list):
    def __iter__(self):
        return reversed(self)


@pytest.mark.parametrize("method, args, kwds, inner", [
    ("add", (1, "x"), {"y": [1, 2]}, "add(1, x, y=[1, 2])"),
    ("ping", (), {}, "ping()"),
    ("kw", [], {"a": None, "b": "t"}, "kw(a=None, b=t)"),
    ("nested", [[1, [2]], None, 2.5], {}, "nested([1, [2]], None, 2.5)"),
    ("gen", (i for i in range(3)), {}, "gen(0, 1, 2)"),
    # Subclasses of tuple and list are iterated, as any other iterable.
    ("tuple_sub", Doubled((1, 2)), {}, "tuple_sub(1, 2, 1, 2)"),
    ("list_sub", Reversed([1, 2, 3]), {}, "list_sub(3, 2, 1)"),
    ("hook", (Loud(),), {1: Loud()}, "hook(Loud(''), 1=Loud(''))"),
    # Built-in types are formatted without asking __format__; their subclasses still ask.
    ("sub", (LoudList([1]), LoudFloat(1.5), [1.5], float("inf"), (True,)), {None: {2: -0.0}},
     "sub(Loud(''), Loud(''), [1.5], inf, (True,), None={2: -0.0})"),
])
def test_iformat_renders_one_line(method, args, kwds, inner):
    assert iformat(method, args, kwds) == f"@{inner} {LOCK} "


def test_iformat_abbreviates_each_value_but_not_keys():
    long = "k" * 4000
    result = iformat("m", (long,), {long: long})
    short = "k" * 1024 + "......" + "k" * 1024
    assert result == f"@m({short}, {long}={short}) {LOCK} "


def test_iformat_reads_abbreviate_from_the_module_at_each_call(monkeypatch):
    monkeypatch.setattr(wenda, "abbreviate", lambda text: text.upper())
    assert iformat("m", ("a",), {"k": "v"}) == f"@m(A, k=V) {LOCK} "


class Shout(str):
    def __format__(self, format_spec):
        return "!" + str.__format__(self, format_spec)


@pytest.mark.parametrize("answer, args, kwds, expected", [
    # Positional pieces are joined as texts: the first that is not one fails the join.
    (lambda text: 42, ("a",), {}, "sequence item 0: expected str instance, int found"),
    (lambda text: 42 if text == "b" else text, ("a", "b", "c"), {"k": "v"},
     "sequence item 1: expected str instance, int found"),
    (lambda text: None if text == "b" else text, ["a", "b"], {}, "sequence item 1: expected str instance, NoneType found"),
    # A keyword's value is formatted into its text; a str subclass joins as it is.
    (lambda text: 42, (), {"k": "v"}, f"@m(k=42) {LOCK} "),
    (lambda text: Shout(text), ("a",), {"k": "v"}, f"@m(a, k=!v) {LOCK} "),
])
def test_iformat_with_abbreviate_answering_other_than_str(monkeypatch, answer, args, kwds, expected):
    monkeypatch.setattr(wenda, "abbreviate", answer)
    if expected.startswith("sequence item"):
        with pytest.raises(TypeError, match=f"^{expected}$"):
            iformat("m", args, kwds)
    else:
        assert iformat("m", args, kwds) == expected


def test_iformat_without_abbreviate_in_the_module_raises_name_error():
    # Deleting a module name changes the namespace's order for the whole
    # process, so this runs in its own.
    code = ("import vesk.wenda as w\ndel w.abbreviate\n"
            "try:\n    w.iformat('m', ('a',), {})\nexcept NameError as e:\n    print(e)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "name 'abbreviate' is not defined"


def test_iformat_propagates_errors_of_arguments():
    class Broken:
        def __format__(self, format_spec):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        iformat("m", (1, Broken()), {})
    with pytest.raises(TypeError, match="not iterable"):
        iformat("m", 5, {})


def test_iformat_notices_kwds_changing_size():
    kwds = {}

    class Grower:
        def __format__(self, format_spec):
            kwds["more"] = 1
            return "g"

    kwds["g"] = Grower()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        iformat("m", (), kwds)


# ---------------------------------------------------------------- robustness

anything = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), st.text(max_size=20),
    st.binary(max_size=8), st.lists(st.integers(), max_size=3), st.dictionaries(st.text(max_size=3), st.integers()),
    st.builds(Text, st.text(max_size=5)), st.builds(Number, st.integers()), st.builds(object),
)


@settings(max_examples=300)
@given(function=st.sampled_from([abbreviate, iformat]), args=st.lists(anything, max_size=5),
       kwargs=st.dictionaries(st.sampled_from(["text", "limit", "method", "args", "kwds", "x"]), anything,
                              max_size=3))
def test_random_arguments_raise_only_python_exceptions(function, args, kwargs):
    try:
        result = function(*args, **kwargs)
    except (TypeError, ValueError, OverflowError):
        return
    assert type(result) is str


@free_threaded_only
def test_threads_share_arguments_and_get_correct_results():
    args = [1, "two", [3]]
    kwds = {"k": "v" * 5000, "n": None}
    expected = iformat("m", args, kwds)
    failures = []

    def work(index):
        for _ in range(2000):
            if iformat("m", args, kwds) != expected:
                failures.append("wrong")

    in_threads(work)
    assert not failures


@free_threaded_only
def test_concurrent_writers_give_whole_results_or_the_size_error():
    kwds = {"a": 1}
    args = [0]
    stop = threading.Event()

    def mutate():
        i = 0
        while not stop.is_set():
            kwds[f"k{i % 50}"] = i
            if i % 3 == 0:
                kwds.pop(f"k{(i - 25) % 50}", None)
            args.append(i)
            if len(args) > 20:
                del args[:10]
            i += 1

    writer = threading.Thread(target=mutate)
    writer.start()
    try:
        for _ in range(5000):
            try:
                text = iformat("m", args, kwds)
            except RuntimeError as error:
                assert str(error) == "dictionary changed size during iteration"
                continue
            assert text.startswith("@m(") and text.endswith(f") {LOCK} ")
    finally:
        stop.set()
        writer.join()
