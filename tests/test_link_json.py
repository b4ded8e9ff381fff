"""The link's JSON: frames byte for byte as the interpreter's json writes them
with the link's settings, and payloads read exactly as json.loads reads them."""

import enum
import json
import os
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vesk.protocol import REQUEST
from vesk.ring import MAX_FRAME, ProtocolError, decode, encode


def reference(message) -> bytes:
    """What the link has always written: json's C encoder with compact
    separators, ASCII escapes, NaN allowed and no circularity markers."""
    return json.dumps(message, separators=(",", ":"), check_circular=False).encode("ascii")


def reference_decode(payload: bytes):
    message = json.loads(payload.decode("utf-8"))
    return tuple(message) if type(message) is list else message


def same(a, b) -> bool:
    """Equal values of equal types all the way down (NaN equal to NaN)."""
    return repr(a) == repr(b)


# ---------------------------------------------------------------- the value space

scalars = (st.none() | st.booleans() | st.integers() | st.integers(min_value=-2**200, max_value=2**200)
           | st.floats(allow_nan=True, allow_infinity=True) | st.text())
keys = st.text() | st.integers() | st.floats() | st.booleans() | st.none()
messages = st.recursive(
    scalars,
    lambda inner: (st.lists(inner, max_size=5) | st.lists(inner, max_size=5).map(tuple)
                   | st.dictionaries(keys, inner, max_size=5)),
    max_leaves=30)


@settings(max_examples=250, deadline=None)
@given(messages)
def test_frames_are_byte_identical_to_json_and_read_back(message):
    frame = encode(message)
    payload = frame[4:]
    assert payload == reference(message)
    assert int.from_bytes(frame[:4], "big") == len(payload)
    assert same(decode(payload), reference_decode(payload))


@settings(max_examples=150, deadline=None)
@given(messages, st.sampled_from([None, 0, 2]), st.booleans(), st.sampled_from([(",", ":"), (", ", ": "), (" ,", " :\t")]))
def test_every_layout_json_writes_is_read_as_json_reads_it(message, indent, ascii_only, separators):
    payload = json.dumps(message, indent=indent, ensure_ascii=ascii_only, separators=separators).encode("utf-8")
    assert same(decode(payload), reference_decode(payload))


# A soup of JSON pieces, right and wrong: whatever it makes, the link and
# json.loads agree on accepting it and on what it holds.
pieces = st.sampled_from(['[', ']', '{', '}', ',', ':', '"', '"a"', '"\\u00e9"', '"\\ud83d\\ude00"', '"\\ud800"',
                          '\\', '\\u12', '1', '-', '0', '01', '1.5', '1.', '.5', '1e5', '1E+2', '2e', 'true', 'tru',
                          'null', 'NaN', 'Infinity', '-Infinity', 'nan', ' ', '\n', '\t', '\x00', '\x1f', '\x7f',
                          '\u00e9', '\ud800', 'x'])


@settings(max_examples=1000, deadline=None)
@given(st.lists(pieces, max_size=12).map("".join))
def test_the_decoder_accepts_exactly_what_json_accepts(text):
    payload = text.encode("utf-8", "surrogatepass")
    try:
        expected = reference_decode(payload)
    except (ValueError, RecursionError):
        with pytest.raises(ProtocolError, match="undecodable frame"):
            decode(payload)
    else:
        assert same(decode(payload), expected)


# ---------------------------------------------------------------- what json decides

class Number(int):
    def __repr__(self):
        return "Number!"


class Real(float):
    def __repr__(self):
        return "Real!"


class Text(str):
    def __str__(self):
        return "Text!"


class Colour(enum.IntEnum):
    RED = 1


class Items(dict):
    def items(self):
        return [("from items", 1)]


class Backwards(list):
    def __iter__(self):
        return iter(list(reversed(self[:])))


class Pair(tuple):
    def __iter__(self):
        return iter(("from", "iter"))


@pytest.mark.parametrize("message", [
    Number(5), Real(0.5), Text("t\u00e9xt"), Colour.RED, Items(a=1), Items(), Backwards([1, 2]), Pair((1, 2)), (1,),
    {1: "int", 1.5: "float", True: "true", False: "false", None: "null", Number(7): "subclass", float("nan"): 0,
     float("-inf"): 1},
    "\x00\x1f\x7f\"\\/\b\f\n\r\t\u0080\u07ff\uffff\U00010000\U0010ffff\ud800\udfff",
    [2**64, -2**63, 2**63 - 1, 0.1, 1e16, 1e-7, -0.0, 5e-324, 1.7976931348623157e308],
])
def test_subclasses_keys_and_escapes_are_written_as_json_writes_them(message):
    assert encode(message)[4:] == reference(message)


def circular():
    loop = []
    loop.append(loop)
    return loop


class BadItems(dict):
    def items(self):
        return [("one",)]


@pytest.mark.parametrize("message", [
    object(), {(1, 2): 3}, [1, {2, 3}], circular(), BadItems(a=1), 10**5000, {"k": b"bytes"},
], ids=["object", "tuple key", "set", "circular", "bad items", "long int", "bytes"])
def test_what_json_refuses_is_refused_with_its_error(message):
    with pytest.raises(Exception) as expected:
        reference(message)
    with pytest.raises(type(expected.value)) as ours:
        encode(message)
    assert str(ours.value) == str(expected.value)


def test_limits_are_checked_before_anything_is_sent():
    with pytest.raises(ValueError, match="outgoing message of 22 bytes exceeds the frame limit of 10 bytes"):
        encode("x" * 20, max_frame=10)
    assert len(encode("x" * 8, max_frame=10)) == 14
    assert MAX_FRAME == 16 * 1024 * 1024
    # Six gigabytes once escaped: the encoder stops at the limit, not at the end.
    with pytest.raises(ValueError, match="outgoing message of more than 1000 bytes exceeds the frame limit of 1000"):
        encode(["\x7f" * 1_000_000] * 1000, max_frame=1000)


# Decimals of up to 15 digits and others, on both sides of where repr
# gives an exponent and of the digits a short reading holds.
DECIMALS = sorted({float(f"{m}e{e}") for m in (1, 15, 123, 3, 7, 9999, 999999999999999, 100000000000001,
                                              1234567890123456, 17)
                   for e in range(-25, 20)} | {i / 1000 for i in range(-3000, 3000)} | {0.1 + 0.2, 2.0**53, 1e15 - 0.5})


def test_floats_are_written_and_read_as_json_does():
    for value in DECIMALS + [-x for x in DECIMALS]:
        assert encode(value)[4:] == reference(value), value
        assert same(decode(reference(value)), value), value


@pytest.mark.parametrize("message, arrives", [
    ((REQUEST, 1, "calc.add", (1, 2.5), {"x": None}), (REQUEST, 1, "calc.add", [1, 2.5], {"x": None})),
    ([True, -2**70, "text \u00fc \U0001F513", [[]], {}], (True, -2**70, "text \u00fc \U0001F513", [[]], {})),
    ({"nested": {"list": [1, "a"]}}, {"nested": {"list": [1, "a"]}}),
    ("plain", "plain"),
    (None, None),
])
def test_lists_arrive_as_tuples_at_the_top_only(message, arrives):
    assert same(decode(encode(message)[4:]), arrives)


@pytest.mark.parametrize("payload", [
    b"[" * 300 + b"]" * 300,                       # deeper than the fast reader goes
    b'{"a": 1, "a": 2}',                          # the last duplicate wins
    b'"\xc3\xa9 \xf0\x9f\x94\x93"',                # raw UTF-8
    b" [1E400, -1e-400, 12345678901234567890] ",
    bytearray(b'["buffer"]'),
    # Strings made once a frame: keys repeated, met again as values, duplicated in one object, not ASCII.
    b'[{"id":1,"name":"item","item":"name"},{"id":2,"name":"item","item":"name","id":3},"id","name",'
    b'{"\\u00e9":"\\u00e9","\xc3\xa9":"\xc3\xa9","e\\u0301":"e"},"",{"":""},"0123456789abcdef","0123456789abcdefg"]',
    b"[" + b",".join(b'{"k%d":"v%d","k%d":"v%d"}' % (i % 700, i % 600, i % 900, i) for i in range(3000)) + b"]",
    # Numbers near the edges of the short ways of reading them.
    b"[-0, -0.0, 0e5, 0.0e-400, 1e22, 1e23, 9007199254740992.0, 9007199254740993.0, 9007199254740993e-22,"
    b" 123456789012345678, 1234567890123456789, -9223372036854775808, 0.1e1, 12.5E-2, 1.5e+3,"
    b" 1234567890123456789e-19, 0.0000000000000000000000001, 1e-22, 17e-23, 2e00000000000000000000001]",
])
def test_documents_beyond_the_compact_form_are_read_as_json_reads_them(payload):
    assert same(decode(payload), reference_decode(bytes(payload)))


@pytest.mark.parametrize("payload", [
    b"\xff\xfe garbage", b"{not json", b"[" * 100_000 + b"]" * 100_000, b"1" * 5000, b"", b"[1,]", b"01",
    b'"\xc0\x80"', b'"\xed\xa0\x80"', b"\xef\xbb\xbf1", b'"\x01"', b"[1] [2]", b'"\\x"', b"nan",
])
def test_undecodable_payloads_are_protocol_errors(payload):
    with pytest.raises(ProtocolError, match=r"undecodable frame \((JSONDecodeError|UnicodeDecodeError|ValueError"
                                            r"|RecursionError): ") as raised:
        decode(payload)
    assert isinstance(raised.value, ConnectionAbortedError)
    assert isinstance(raised.value.__cause__, (ValueError, RecursionError))


MIB = 1024 * 1024
WIDE = "\U0001F600" + "a" * MIB                 # four bytes a character once decoded


@pytest.mark.parametrize("payload, max_decoded, refused", [
    (json.dumps(WIDE).encode(), 4 * MIB, True),                      # escaped
    (json.dumps(WIDE, ensure_ascii=False).encode(), 4 * MIB, True),  # raw UTF-8
    (json.dumps(WIDE).encode(), 5 * MIB, False),
    (b"[" + b"[]," * 100_000 + b"[]]", 4 * MIB, True),               # 300 KB of empty lists
    (b"[" + b"[]," * 100_000 + b"[]]", 16 * MIB, False),
    (b'[{"key":1,"other":2}' + b',{"key":1,"other":2}' * 20_000 + b"]", 16 * MIB, False),
    # Brackets in strings, quotes escaped or not, are text: only those
    # outside count before anything is made.
    (json.dumps(["[{" * 100_000, '\\"[' * 50_000 + "\\", "[" * 1000]).encode(), MIB, False),
    (b'["\\\\"' + b",[]" * 40_000 + b"]", MIB, True),                # a string that ends in a backslash
    (b"[" * 2000 + b"]" * 2000, 4 * MIB, False),                     # as deep as a message goes
    (b"[" * 2001 + b"]" * 2001, 4 * MIB, True),
])
def test_a_payload_is_decoded_within_its_budget_and_depth(payload, max_decoded, refused):
    if refused:
        with pytest.raises(ProtocolError, match="decodes to more than|nesting deeper than 2000 levels"):
            decode(payload, max_decoded)
    elif payload.startswith(b"[[[["):
        # Walked, not compared: json and == themselves recurse, past a debug build's limit.
        value, depth = decode(payload, max_decoded), 1
        while len(value) == 1:
            value, depth = value[0], depth + 1
        assert (value, depth) == ([], payload.count(b"["))
    else:
        assert same(decode(payload, max_decoded), reference_decode(payload))


def test_the_portable_scanner_writes_and_reads_as_json_does():
    # The word-at-a-time path that machines without SSE2 take, against json,
    # over every escape class at every offset of a word and a vector.
    script = """if True:
        import json
        from vesk.ring import decode, encode
        texts = [" " * n + c + "x" * m for n in range(18) for m in range(3)
                 for c in ["\\"", "\\\\", "\\x00", "\\x1f", "\\x7f", "\\x80", "\\u00e9", "\\uffff",
                           "\\U0001f600", "\\ud800", "~"]]
        for text in texts:
            payload = json.dumps(text, separators=(",", ":")).encode()
            assert encode(text)[4:] == payload, text
            assert decode(payload) == text
            if "\\ud800" not in text:          # a lone surrogate is no UTF-8
                assert decode(json.dumps(text, ensure_ascii=False).encode()) == text
        print(len(texts))
    """
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "VESK_PORTABLE_SCAN": "1"})
    assert done.stdout.strip() == str(18 * 3 * 11), done.stderr
