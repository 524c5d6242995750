"""The json_schema scorer's numbers and bounds: every number is compared
exactly or refused with a clear error, Python ints of any size arrive exact,
the nesting bound measures the schema rather than the output, memos keep the
real errors, and the pattern cache stays within its byte bound."""

import collections
import ctypes
import gc
import json
import math
import random
import struct

import pytest

jsonschema = pytest.importorskip("jsonschema")
pytest.importorskip("kavro._core")
from kavro._core import eval as ev  # noqa: E402

D2020 = "https://json-schema.org/draft/2020-12/schema"
DRAFT4 = "http://json-schema.org/draft-04/schema#"


def score(output, schema):
    r = ev.json_schema(ev.ScorerInput(output), schema)
    return r.label, r.explanation


# A 19-digit exponent wrapped around int64 (1e-9999999999999999999 was read
# as a huge number): such a number is refused by the check that reads it.
@pytest.mark.parametrize("text", ["1e-9999999999999999999", "1e9999999999999999999", "-2.5e99999999999999999999"])
@pytest.mark.parametrize("schema", [{"type": "integer"}, {"minimum": 1e-300}, {"multipleOf": 0.5},
                                    {"maximum": 0.5}, {"enum": [1, 2]}, {"const": 0}])
def test_exponent_beyond_the_exact_range_is_refused_clearly(text, schema):
    label, explanation = score(text, schema)
    assert label == "invalid"
    assert "cannot be compared exactly" in explanation and "exponent" in explanation


def test_exponents_of_sixteen_digits_stay_apart():
    assert score("[1e1000000000000000, 1e1000000000000001]", {"uniqueItems": True})[0] == "valid"
    assert score("[1e1000000000000001, 10e1000000000000000]", {"uniqueItems": True})[0] == "invalid"
    assert score("1e1000000000000001", {"enum": [1, "1e1000000000000000"]})[0] == "invalid"
    assert score("1e-1000000000000001", {"exclusiveMaximum": 1e-300})[0] == "valid"


# Python ints from 2^63 up used to become floats on the way in.
@pytest.mark.parametrize("output,schema", [
    ("9223372036854775808", {"const": 2**63}),
    (2**63, {"const": 2**63}),
    ("18446744073709551617", {"maximum": 2**64}),
    (2**64 + 1, {"maximum": 2**64}),
    (2**63, {"$schema": DRAFT4, "type": "integer"}),
    (2**200 + 1, {"maximum": 2**200}),
    (2**200, {"maximum": 2**200}),
    (-(2**100) - 1, {"minimum": -(2**100)}),
    ({"n": 10**40 + 1}, {"properties": {"n": {"multipleOf": 10**40}}}),
    ([2**64, 2**64 + 1], {"uniqueItems": True}),
    ([2**64, 2**64], {"uniqueItems": True}),
    (12345678901234567890124, {"enum": [12345678901234567890123]}),
])
def test_python_ints_of_any_size_are_exact(output, schema):
    instance = json.loads(output) if isinstance(output, str) else output
    expected = "valid" if jsonschema.validators.validator_for(schema)(schema).is_valid(instance) else "invalid"
    assert score(output, schema)[0] == expected


# A Python float is read as json.dumps writes it: an integral float stays a
# float ("1.0", never "1"), which draft 4 does not count as an integer.
@pytest.mark.parametrize("value", [1.0, -0.0, 100.0, 1e15, 1e16, 2.5, 1, [3.0, 4]])
@pytest.mark.parametrize("schema", [
    {"$schema": DRAFT4, "type": "integer"},
    {"$schema": DRAFT4, "items": {"type": "integer"}},
    {"$schema": D2020, "type": "integer"},
    {"$schema": D2020, "items": {"type": "integer"}},
])
def test_python_floats_read_as_their_json_text(value, schema):
    expected = "valid" if jsonschema.validators.validator_for(schema)(schema).is_valid(value) else "invalid"
    assert score(value, schema)[0] == expected
    assert score(json.dumps(value), schema)[0] == expected


def test_float_texts_are_python_repr():
    # A float's text is written by a quick path for short decimals and by the
    # shortest-digits search for the rest: both must be repr() to the digit,
    # at the paths' edges (scales, 1e-4, 2**50, one ulp off a short decimal).
    rng = random.Random(71)
    values = [1e-4, 9.999e-5, 1e15, 2.0**50, 2.0**50 - 0.5, 1125899906842623.5, 0.1 + 0.2, 1e16 - 2, 0.0, 10.99]
    for _ in range(4000):
        short = rng.randrange(10 ** rng.randrange(1, 17)) / 10 ** rng.randrange(0, 9)
        values += [short, math.nextafter(short, math.inf), round(rng.uniform(-1e6, 1e6), rng.randrange(8)),
                   struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0]]
    for x in (v * sign for v in values for sign in (1, -1)):
        if math.isfinite(x):
            assert repr(ev.ScorerInput(x)) == f"ScorerInput(output=Number({x!r}))"


def test_scorer_input_keeps_what_the_other_scorers_read():
    out = {"a": [1, 2.5, "x", None, True, -7], "b": {"c": 2**70}}
    inp = ev.ScorerInput(out)
    assert inp.output == {"a": [1, 2.5, "x", None, True, -7], "b": {"c": float(2**70)}}
    assert ev.exact_match(ev.ScorerInput({"k": 1}, expected={"k": 1})).passed
    # Changing the object after the input was made changes nothing.
    src = {"n": 1}
    held = ev.ScorerInput(src)
    src["n"] = "x"
    assert ev.json_schema(held, {"properties": {"n": {"type": "integer"}}}).passed
    assert held.output == {"n": 1}
    # Values the one-pass reading leaves to the converter still convert or raise as before.
    assert ev.ScorerInput((1, 2)).output == [1, 2]
    with pytest.raises(ValueError):
        ev.ScorerInput({"a": "\ud800"})
    with pytest.raises(TypeError):
        ev.ScorerInput({1: "a"})


def test_inputs_built_and_dropped_leave_kept_inputs_intact():
    # Inputs made and let go in a loop hand their buffers on to the next
    # ones: inputs kept meanwhile, small and large, refused ones between
    # them, still hold exactly what they were made from.
    schema = {"type": "object", "required": ["n", "s"],
              "properties": {"n": {"const": 1}, "s": {"const": "keep"}, "pad": {"type": "array"}}}
    kept = []
    for i in range(40):
        pad = [i] * (i * 40)
        kept.append((ev.ScorerInput({"n": 1, "s": "keep", "pad": pad}), pad))
        assert not ev.json_schema(ev.ScorerInput({"n": 2, "s": "x" * (i * 500)}), schema).passed
        with pytest.raises(TypeError):
            ev.ScorerInput({"n": 1, 2: "x"})
        assert ev.json_schema(ev.ScorerInput(json.dumps({"n": 1, "s": "keep"})), schema).passed
    for inp, pad in kept:
        assert ev.json_schema(inp, schema).passed
        assert inp.output == {"n": 1, "s": "keep", "pad": pad}


# A recursive expression tree written the way model libraries write fields
# (allOf around a $ref): legal outputs as deep as the reader takes are valid.
EXPR = {"$schema": D2020, "$ref": "#/$defs/Expr", "$defs": {
    "Expr": {"anyOf": [{"$ref": "#/$defs/Num"}, {"$ref": "#/$defs/Bin"}]},
    "Num": {"type": "object", "properties": {"value": {"type": "number"}}, "required": ["value"],
            "additionalProperties": False},
    "Bin": {"type": "object", "properties": {"op": {"enum": ["+", "-"]},
                                             "left": {"allOf": [{"$ref": "#/$defs/Expr"}]},
                                             "right": {"allOf": [{"$ref": "#/$defs/Expr"}]}},
            "required": ["op", "left", "right"], "additionalProperties": False}}}


def tree(depth, leaf=1):
    t = {"value": leaf}
    for _ in range(depth):
        t = {"op": "+", "left": t, "right": {"value": 2}}
    return t


@pytest.mark.parametrize("depth", [103, 115, 127])
def test_nesting_bound_measures_the_schema_not_the_output(depth):
    assert score(json.dumps(tree(depth)), EXPR) == ("valid", None)
    assert score(tree(depth), EXPR) == ("valid", None)
    assert score(json.dumps(tree(depth, leaf="x")), EXPR)[0] == "invalid"


def test_schema_recursing_in_place_is_still_refused():
    chain = {f"a{i}": {"allOf": [{"$ref": f"#/$defs/a{i + 1}"}]} for i in range(600)}
    chain["a600"] = {"type": "integer"}
    label, explanation = score("1", {"$ref": "#/$defs/a0", "$defs": chain})
    assert label == "config_error" and "nests more than 512 subschemas at one place" in explanation


def test_numbers_beyond_a_double_are_valid_json_and_exact():
    big = "1" + "0" * 400
    assert score(big, {"type": "integer", "minimum": 1e308})[0] == "valid"
    assert score("1e400", {"maximum": 1e308})[0] == "invalid"
    assert score("-1e400", {"maximum": 1e308})[0] == "valid"
    assert score(f"[{big}, 1e400]", {"uniqueItems": True})[0] == "invalid"  # one value, two spellings
    assert score(f"[{big}1, 1e400]", {"uniqueItems": True})[0] == "valid"
    assert score(f"[{big}, 1e400]", {"items": {"const": json.loads("1" + "0" * 400)}})[0] == "valid"


def test_shared_subschema_reports_its_real_error():
    # Sharing that multiplies the work (each level applies the next twice)
    # makes the walk keep verdicts; the one reached first under "not" (no
    # errors collected) must not stand in for the errors "allOf" reports.
    defs = {f"d{i}": {"allOf": [{"$ref": f"#/$defs/d{i + 1}"}] * 2} for i in range(14)}
    defs["d14"] = {"type": "object", "required": ["x"]}
    schema = {"$defs": defs, "properties": {"a": {"not": {"$ref": "#/$defs/d0"}}},
              "allOf": [{"properties": {"a": {"$ref": "#/$defs/d0"}}}]}
    r = ev.json_schema(ev.ScorerInput('{"a": {}}'), schema)
    assert r.label == "invalid"
    assert r.metadata["errors"] == ["/a: Missing required property 'x'."]


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / (1 << 20)


def trimmed_rss_mib():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)  # what the heap keeps for reuse is not held by the caches
    return rss_mib()


def test_large_patterns_stay_within_the_caches_byte_bounds():
    # Schema cache 64 MiB plus pattern cache 32 MiB; each of these patterns
    # compiles into megabytes. Dropped schemas leave no more than the bounds.
    before = trimmed_rss_mib()
    for i in range(70):
        assert score('"abc"', {"type": "string", "pattern": "\\p{L}{400}x%d" % i})[0] == "invalid"
    assert trimmed_rss_mib() - before < 96


def test_schema_cache_charges_what_large_schemas_hold():
    # 20,000 properties, each with a bound and a title, half of them
    # required: the cache's charge for such a schema ran at half of what it
    # holds, so 64 MiB of charges kept 126 MiB.
    before = trimmed_rss_mib()
    for s in range(40):
        schema = {"properties": {f"p{s}_{i}": {"type": "integer", "minimum": 0, "title": "T"} for i in range(20000)},
                  "required": [f"p{s}_{i}" for i in range(0, 20000, 2)]}
        assert score("1", schema)[0] == "valid"
        del schema
    assert trimmed_rss_mib() - before < 80


# NaN and the infinities are no JSON. Text holding them (json.dumps writes
# them by default) is not parsed; a Python float NaN or infinity is read as
# its text ("nan", "inf"), as the other scorers read it, so it never passes
# as a number.
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("output", [
    "NaN", "Infinity", "-Infinity", "[NaN]", '{"a": Infinity}', "[1, -Infinity]",
    json.dumps([NAN]), json.dumps({"a": INF}), '"x" NaN',
])
@pytest.mark.parametrize("schema", [{"const": 0}, {"type": "integer"}, {"items": {"maximum": 5}},
                                    {"properties": {"a": {"minimum": 0}}}, {}])
def test_nan_and_infinity_text_is_not_json(output, schema):
    r = ev.json_schema(ev.ScorerInput(output), schema)
    assert (r.label, r.passed) == ("parse_error", False), r.explanation
    assert r.explanation.startswith("output is not valid JSON: ") and " at line 1 column " in r.explanation
    assert ev.json_valid(ev.ScorerInput(output)).label == "invalid"


@pytest.mark.parametrize("output,schema,label", [
    (NAN, {"type": "number"}, "parse_error"),
    (INF, {"const": 0}, "parse_error"),
    (-INF, {}, "parse_error"),
    ([NAN], {"items": {"type": "number"}}, "invalid"),
    ([NAN], {"items": {"maximum": 5}}, "valid"),  # a text, which maximum ignores
    ({"a": INF}, {"properties": {"a": {"type": "number"}}}, "invalid"),
    ({"a": INF}, {"properties": {"a": {"const": "inf"}}}, "valid"),
    # The same through the converter that subclasses and tuples take.
    ({"t": (NAN,)}, {"properties": {"t": {"const": ["nan"]}}}, "valid"),
    ([NAN, (1,)], {"items": {"type": ["string", "array"]}}, "valid"),
    # A schema's non-finite float is a text too, which no bound takes.
    (1, {"maximum": INF}, "config_error"),
])
def test_nan_and_infinity_objects_are_never_numbers(output, schema, label):
    r = ev.json_schema(ev.ScorerInput(output), schema)
    assert r.label == label, r.explanation
    if isinstance(output, float):
        assert ev.json_valid(ev.ScorerInput(output)).label == "invalid"
        assert ev.numeric_range(ev.ScorerInput(output), min=-1e308, max=1e308).label == "out_of_range"


# A Python int keeps its value whatever holds it: subclasses of dict, list,
# str and int, and containers that also hold a tuple, take another reading
# than plain values, on the output side and on the schema side.
class Dict(dict):
    pass


class List(list):
    pass


class Str(str):
    pass


class Int(int):
    pass


BIG = 2**64


@pytest.mark.parametrize("output,schema,valid", [
    (collections.OrderedDict(a=BIG), {"properties": {"a": {"const": BIG}}}, True),
    (Dict(a=BIG), {"properties": {"a": {"const": BIG}}}, True),
    (List([BIG, BIG + 1]), {"uniqueItems": True}, True),
    (List([BIG, BIG]), {"uniqueItems": True}, False),
    ({"a": BIG, "note": (1,)}, {"properties": {"a": {"const": BIG}}}, True),
    ({"a": BIG + 1, "note": (1,)}, {"properties": {"a": {"maximum": BIG}}}, False),
    ({"a": BIG, "s": Str("x")}, {"properties": {"a": {"enum": [BIG]}}}, True),
    ({"a": Int(BIG)}, {"properties": {"a": {"const": BIG}}}, True),
    (Int(2**200 + 1), {"maximum": 2**200}, False),
    ([10**40 + 5, (1,)], {"items": {"multipleOf": 10**40}}, False),
    ([10**40, (1,)], {"items": {"multipleOf": 10**40}}, True),
    ({"a": -(2**100), "t": ()}, {"properties": {"a": {"minimum": -(2**100)}}}, True),
    (collections.OrderedDict(a=2**63), {"$schema": DRAFT4, "properties": {"a": {"type": "integer"}}}, True),
    (10**400, {"const": 10**400}, True),
    # The schema side.
    (BIG, collections.OrderedDict(const=BIG), True),
    (BIG, {"const": BIG, "title": ("a", "tuple")}, True),
    (BIG + 1, Dict(maximum=BIG), False),
    (BIG, {"enum": List([BIG])}, True),
    (BIG, {"const": Int(BIG)}, True),
])
def test_ints_keep_their_value_in_every_container(output, schema, valid):
    r = ev.json_schema(ev.ScorerInput(output), schema)
    assert r.label == ("valid" if valid else "invalid"), r.explanation
    # The same value in plain containers gets the same verdict.
    plain = json.loads(json.dumps(output, default=str))
    plain_schema = json.loads(json.dumps(schema, default=str))
    assert ev.json_schema(ev.ScorerInput(plain), plain_schema).label == r.label


def test_other_readings_convert_and_raise_as_before():
    # What a value outside the plain reading gives the other scorers and
    # its errors stay those of the converter.
    inp = ev.ScorerInput(collections.OrderedDict(a=BIG, t=(1, 2), s=Str("x"), i=Int(3)))
    assert inp.output == {"a": float(BIG), "t": [1, 2], "s": "x", "i": 3}
    assert ev.json_schema(inp, {"properties": {"i": {"const": 3}, "t": {"const": [1, 2]}}}).passed
    with pytest.raises(ValueError, match=r"argument 'output' at \['k'\]\[1\]"):
        ev.ScorerInput(Dict(k=[1, "\ud800"]))
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'str'"):
        ev.ScorerInput(Dict({1: "a"}))
    with pytest.raises(ValueError, match=r"argument 'schema'"):
        ev.json_schema(ev.ScorerInput(1), Dict(title="\ud800"))


# Draft 4's metaschema makes the count keywords integers, and draft 4 counts
# no float as an integer: 1.0 is refused there, taken by the later drafts.
COUNTS = ["minItems", "maxItems", "minLength", "maxLength", "minProperties", "maxProperties"]


@pytest.mark.parametrize("keyword", COUNTS)
def test_draft4_counts_refuse_integral_floats(keyword):
    with pytest.raises(jsonschema.SchemaError):
        jsonschema.Draft4Validator.check_schema({keyword: 1.0})
    for schema in ({"$schema": DRAFT4, keyword: 1.0}, json.loads(f'{{"$schema": "{DRAFT4}", "{keyword}": 1e0}}'),
                   collections.OrderedDict([("$schema", DRAFT4), (keyword, 1.0)]),
                   {"$schema": DRAFT4, "items": {keyword: 2.0}}):
        for output in ("[]", []):
            r = ev.json_schema(ev.ScorerInput(output), schema)
            assert r.label == "config_error", r.explanation
            assert f'"{keyword}" must be a non-negative integer' in r.explanation
    assert ev.json_schema(ev.ScorerInput([]), {"$schema": DRAFT4, keyword: 1}).label != "config_error"
    # The later drafts count an integral float as an integer.
    assert ev.json_schema(ev.ScorerInput([]), {"$schema": D2020, keyword: 1.0}).label != "config_error"
