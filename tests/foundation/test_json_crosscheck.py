"""The core's JSON reader and writer against Python's json module.

For free values the core's compact writer must produce exactly the text of
json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False), and a
32-bit float must be written with its shortest round-trip digits (the digits
numpy's shortest formatting finds) laid out the way Python's repr lays out a
float: positional with a fraction unless the decimal exponent is below -4 or
at least 16.
"""

import json
import math
import random
import struct

import pytest

testing = pytest.importorskip("_kavro_testing")
np = pytest.importorskip("numpy")


def python_form(text):
    return json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)


TABLE = [
    "null",
    "true",
    " [ ] ",
    "{}",
    '{"b":1,"a":2,"A":3,"_":4}',
    '{"\u00e9":1,"e":2,"\U0001f600":3,"\uffff":4,"\u20ac":5}',
    '"\\u0000\\u001f\\u007f\\u2028\\ud83d\\ude00 \\" \\\\ \\/ \\b\\f\\n\\r\\t"',
    '"caf\u00e9 \u4e2d\u6587 \U0001f680"',
    "[0,-0,-0.0,1.0,1e16,1e15,1.5e-5,0.0001,1e-4,1E+2,123456789.125]",
    "[1e308,1.7976931348623157e308,5e-324,2.2250738585072014e-308,1e-400]",
    "[9223372036854775807,-9223372036854775808,18446744073709551615]",
    "[0.1,0.2,0.30000000000000004,1.1,100.0,1e22,1e21,123e-20]",
    '{"z":{"y":{"x":[{"b":null,"a":false}]}}}',
    '{"a": [1, 2, {"c": "d", "b": "e"}], "k": "\\n"}',
]


@pytest.mark.parametrize("text", TABLE)
def test_table_matches_python(text):
    assert testing.json_write_sorted(text) == python_form(text)


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"a":1,"a":2}', "duplicate field `a` at line 1 column 10"),
        ("[1,2", "EOF while parsing a list at line 1 column 4"),
        ("nul", "EOF while parsing a value at line 1 column 3"),
        ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
        ("[" * 129 + "]" * 129, "recursion limit exceeded at line 1 column 129"),
        ("NaN", "expected value at line 1 column 1"),
    ],
)
def test_strictness_beyond_python(text, message):
    # Python accepts all of these (last key wins, lone surrogates, NaN); the
    # core refuses them.
    with pytest.raises(ValueError) as err:
        testing.json_write_sorted(text)
    assert str(err.value) == message


def random_text(rng):
    pools = [
        "abcxyz",
        "\"\\/\b\f\n\r\t\x00\x01\x1f\x7f",
        "\u00e9\u00df\u0394\u4e2d\u2028\u2029\ufeff\uffff",
        "\U0001f600\U0001f680\U00010000\U0010ffff",
    ]
    return "".join(rng.choice(rng.choice(pools)) for _ in range(rng.randint(0, 6)))


def random_float(rng):
    kind = rng.randint(0, 3)
    if kind == 0:
        while True:
            x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(x):
                return x
    if kind == 1:
        return rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30)
    if kind == 2:
        return float(rng.randint(-(2**60), 2**60))
    return round(rng.uniform(-1000, 1000), rng.randint(0, 6))


def random_value(rng, depth):
    kind = rng.randint(0, 7 if depth < 5 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randint(-(2**63), 2**64 - 1)
    if kind == 3:
        return random_float(rng)
    if kind in (4, 5):
        return random_text(rng)
    if kind == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def test_random_documents_match_python():
    rng = random.Random(20261213)
    for _ in range(2000):
        doc = random_value(rng, 0)
        text = json.dumps(
            doc,
            ensure_ascii=rng.random() < 0.5,
            indent=rng.choice([None, 2]),
            sort_keys=rng.random() < 0.5,
        )
        assert testing.json_write_sorted(text) == python_form(text), text


def shortest_digits(f32):
    """numpy's shortest round-trip digits of a float32 and its decimal exponent."""
    sci = np.format_float_scientific(f32, unique=True, trim="-")
    mantissa, exponent = sci.split("e")
    negative = mantissa.startswith("-")
    digits = mantissa.lstrip("-").replace(".", "").rstrip("0") or "0"
    return negative, digits, int(exponent)


def repr_layout(negative, digits, exponent):
    """Python's float repr layout for the given digits: d.ddd x 10^exponent."""
    sign = "-" if negative else ""
    if digits == "0":
        return sign + "0.0"
    point = exponent + 1
    if point <= -4 or point > 16:
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{sign}{mantissa}e{'-' if exponent < 0 else '+'}{abs(exponent):02d}"
    if point <= 0:
        return sign + "0." + "0" * -point + digits
    if point >= len(digits):
        return sign + digits + "0" * (point - len(digits)) + ".0"
    return sign + digits[:point] + "." + digits[point:]


def random_f32(rng):
    while True:
        kind = rng.randint(0, 2)
        if kind == 0:
            x = np.frombuffer(rng.getrandbits(32).to_bytes(4, "little"), dtype=np.float32)[0]
        elif kind == 1:
            x = np.float32(rng.uniform(-1, 1) * 10 ** rng.randint(-40, 38))
        else:
            x = np.float32(round(rng.uniform(-100, 100), rng.randint(0, 4)))
        if np.isfinite(x):
            return x


@pytest.mark.parametrize("x", [0.1, 0.3, 1.0, -2.5, 16777216.0, 3.4028234663852886e38, 1e-45, 1.5e15, 1e16, 0.0, -0.0])
def test_f32_table(x):
    f = np.float32(x)
    assert testing.f32_shortest(float(f)) == repr_layout(*shortest_digits(f))


def test_f32_shortest_matches_numpy():
    rng = random.Random(32)
    with np.errstate(over="ignore"):
        for _ in range(5000):
            f = random_f32(rng)
            ours = testing.f32_shortest(float(f))
            assert ours == repr_layout(*shortest_digits(f)), (repr(f), ours)
            assert np.float32(float(ours)) == f


def test_f32_non_finite_is_null():
    for x in (math.inf, -math.inf, math.nan, 1e39):
        assert testing.f32_shortest(x) == "null"
