"""The Python face of the scorers: kavro._core.eval.

What the Python layer adds on top of the core scorers: the Python <-> JSON
conversion, the trace-event reading, argument checking (TypeError and
OverflowError only), the reprs and the shapes. Levenshtein is checked against
a plain Python edit distance on random Unicode, and json_schema against the
`jsonschema` package."""

import collections
import importlib
import inspect
import json
import math
import random
import re
import sys
import threading

import jsonschema
import pytest

core = pytest.importorskip("kavro._core")
from kavro._core import eval as ev  # noqa: E402

SI = ev.ScorerInput
TA = ev.TraceAssertion


# --- the submodule itself ------------------------------------------------------------


def test_submodule_is_an_attribute_only():
    assert ev.__name__ == "eval"
    assert core.eval is ev
    assert core.__all__.index("eval") == core.__all__.index("chat") + 1
    assert "kavro._core.eval" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("kavro._core.eval")
    assert ev.__all__ == ["ScorerResult", "ScorerInput", "TraceAssertion", "exact_match", "contains",
                          "json_valid", "regex_match", "levenshtein", "json_schema", "numeric_range",
                          "trace_scorer"]


def test_class_shapes():
    # The trace's event shape, and what no_errors() counts, are told in help().
    doc = ev.ScorerInput.__doc__
    assert doc.startswith("Python wrapper for ScorerInput\n\n")
    for key in ("event_type", "event_id", "correlation_id", "parent_correlation_id", "timestamp_ns", "data", "name",
                "lm.call.completed", "workflow.step.completed", "run.failed", "function.failed", "no_errors()"):
        assert f'"{key}"' in doc or key in doc, key
    assert "function.failed" in TA.no_errors.__doc__
    assert str(inspect.signature(ev.ScorerInput)) == "(output, expected=None, input=None, trace=None)"
    assert ev.ScorerResult.__doc__ == "Python wrapper for ScorerResult"
    assert str(inspect.signature(ev.ScorerResult)) == "(score, passed=None, label=None, explanation=None, metadata=None)"
    assert ev.TraceAssertion.__doc__ == "Python wrapper for TraceAssertion"
    with pytest.raises(TypeError):
        ev.TraceAssertion()
    assert ev.ScorerInput.output.__doc__ == "Get the output value"
    assert ev.ScorerInput.expected.__doc__ == "Get the expected value"
    assert ev.ScorerInput.input_value.__doc__ == "Get the input value"
    assert ev.ScorerResult.metadata.__doc__ == "Get metadata as a Python dict"
    with pytest.raises(AttributeError):
        SI("x").output = "y"
    assert not hasattr(SI("x", trace=[]), "trace")


@pytest.mark.parametrize("name, sig, doc", [
    ("max_tokens", "(max)", "Assert total tokens used is at most `max`"),
    ("max_lm_calls", "(max)", "Assert number of LLM calls is at most `max`"),
    ("event_sequence", "(events)", "Assert events occur in the specified order"),
    ("step_memoized", "(step_name)", "Assert a specific step was memoized"),
    ("no_errors", "()", "Assert no error events occurred"),
    ("duration_under", "(max_ms)", "Assert total duration is under `max_ms` milliseconds"),
    ("event_count", "(event_type, min)", "Assert a specific event type occurred at least `min` times"),
])
def test_assertion_constructors(name, sig, doc):
    method = getattr(TA, name)
    assert str(inspect.signature(method)) == sig
    assert method.__doc__.split("\n\n")[0] == doc


@pytest.mark.parametrize("name, sig, summary", [
    ("exact_match", "(input, case_sensitive=None)", "Check if output exactly matches expected value."),
    ("contains", "(input, pattern, case_sensitive=None)", "Check if output contains a specific pattern."),
    ("json_valid", "(input)", "Check if output is valid JSON."),
    ("regex_match", "(input, pattern)", "Check if output matches a regex pattern."),
    ("levenshtein", "(input, threshold=None)", "Calculate Levenshtein similarity between output and expected."),
    ("json_schema", "(input, schema)", "Validate output against a JSON Schema."),
    ("numeric_range", "(input, min=None, max=None, inclusive=None)",
     "Check whether output's numeric value falls within `[min, max]`."),
    ("trace_scorer", "(input, assertions)", "Score a trace against multiple assertions."),
])
def test_function_shapes(name, sig, summary):
    fn = getattr(ev, name)
    assert str(inspect.signature(fn)) == sig
    doc = fn.__doc__
    assert doc.splitlines()[0] == summary
    assert "Args:" in doc and "Returns:" in doc and "ScorerResult" in doc
    for param in inspect.signature(fn).parameters:
        assert f"{param}:" in doc


# --- Python <-> JSON --------------------------------------------------------------------------


class Unprintable:
    def __str__(self):
        raise RuntimeError("no")


@pytest.mark.parametrize("value, expected", [
    (None, None),
    ("héllo", "héllo"),
    (True, True),
    (False, False),
    (5, 5),
    (-(2**63), -(2**63)),
    (2**63, float(2**63)),           # beyond i64: a float
    (2**64 + 1, float(2**64 + 1)),
    (1.5, 1.5),
    (float("inf"), "inf"),           # non-finite: its printed form
    (float("nan"), "nan"),
    ((1, 2), [1, 2]),                # a tuple is the array json.dumps makes of it
    ({3}, "{3}"),                    # other objects: their printed form
    (b"ab", "b'ab'"),
    ([1, [None, "x"], {"k": 2.5}], [1, [None, "x"], {"k": 2.5}]),
    ({"b": 1, "a": (1, 2)}, {"a": [1, 2], "b": 1}),
])
def test_value_round_trip(value, expected):
    out = SI(value).output
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(out)
    else:
        assert out == expected and type(out) is type(expected)


def test_object_keys_sorted_and_copies_fresh():
    inp = SI({"b": 1, "a": (1, 2), "é": 0, "Z": 0})
    assert list(inp.output) == ["Z", "a", "b", "é"]
    first = inp.output
    first["a"] = "changed"
    assert inp.output["a"] == [1, 2]
    assert inp.output is not inp.output


def test_conversion_failures_are_type_errors():
    with pytest.raises(TypeError) as info:
        SI({1: "x"})
    assert not str(info.value).startswith("argument")
    with pytest.raises(TypeError, match="^Cannot convert object to JSON value$"):
        SI(Unprintable())
    with pytest.raises(TypeError):
        SI([1, {"ok": [{2: 3}]}])
    with pytest.raises(TypeError):
        ev.json_schema(SI("x"), {"properties": {1: {}}})
    with pytest.raises(TypeError):
        ev.ScorerResult(1.0, metadata={(): 1})


def test_objects_met_again_build_as_where_first_met():
    # Texts and numbers repeat as the same objects (keys across dicts, small
    # ints, shared constants); each meeting must read as the first did, and a
    # key met earlier as a value must still be a str.
    key, big, num = "k", 10**30, 2.5
    texts = [f"s{i}" for i in range(3000)]
    rng = random.Random(7)
    for value in ([key, {key: key}, {key: [key, num, num, 7, 7, -7, -7]}, num],
                  [{t: t for t in rng.sample(texts, 50)} for _ in range(40)],
                  rng.choices(texts + [1.0, 1, 0.1, -1, 2**62], k=20000)):
        assert json.dumps(SI(value).output) == json.dumps(value, sort_keys=True)
        assert ev.json_schema(SI(value), {"const": value}).passed
    exact = [big, {key: big}, big]
    assert ev.json_schema(SI(exact), {"const": exact}).passed
    assert not ev.json_schema(SI(exact), {"const": [big, {key: big}, big + 1]}).passed
    for leaf in (1, 1.5, 2**62, -3):
        with pytest.raises(TypeError, match="cannot be converted to 'str'"):
            SI([leaf, {"ok": leaf}, {leaf: 0}])


def test_self_containing_values_are_refused_not_crashing():
    loop = []
    loop.append(loop)
    with pytest.raises(TypeError):
        SI(loop)
    d = {}
    d["d"] = d
    with pytest.raises(TypeError):
        SI("x", expected=d)
    deep = "leaf"
    for _ in range(100):
        deep = [deep]
    assert SI(deep).output == deep


def test_input_fields():
    inp = SI(None)
    assert inp.output is None and inp.expected is None and inp.input_value is None
    assert ev.exact_match(inp).label == "match"
    inp = SI("out", expected={"x": [1]}, input="question")
    assert inp.expected == {"x": [1]} and inp.input_value == "question"
    assert SI(output=1, input=None).input_value is None


# --- reprs ------------------------------------------------------------------------------------


@pytest.mark.parametrize("value, text", [
    ("hi", 'ScorerInput(output=String("hi"))'),
    (None, "ScorerInput(output=Null)"),
    (True, "ScorerInput(output=Bool(true))"),
    (5, "ScorerInput(output=Number(5))"),
    (-5, "ScorerInput(output=Number(-5))"),
    (5.0, "ScorerInput(output=Number(5.0))"),
    ('a"b\\c\n\t\x01', 'ScorerInput(output=String("a\\"b\\\\c\\n\\t\\u{1}"))'),
    ([1, "x"], 'ScorerInput(output=Array [Number(1), String("x")])'),
    ({"b": [], "a": {}}, 'ScorerInput(output=Object {"a": Object {}, "b": Array []})'),
])
def test_input_repr(value, text):
    assert repr(SI(value)) == text


@pytest.mark.parametrize("args, text", [
    ((1.0, True, "match"), 'ScorerResult(score=1, passed=Some(true), label=Some("match"))'),
    ((0.5,), "ScorerResult(score=0.5, passed=None, label=None)"),
    ((1e-7, False), "ScorerResult(score=0.0000001, passed=Some(false), label=None)"),
    ((1e21, None, 'q"'), 'ScorerResult(score=1000000000000000000000, passed=None, label=Some("q\\""))'),
    ((1 / 3,), "ScorerResult(score=0.3333333333333333, passed=None, label=None)"),
])
def test_result_repr(args, text):
    assert repr(ev.ScorerResult(*args)) == text


@pytest.mark.parametrize("assertion, text", [
    (TA.max_tokens(2**64 - 1), "TraceAssertion.max_tokens(18446744073709551615)"),
    (TA.max_lm_calls(3), "TraceAssertion.max_lm_calls(3)"),
    (TA.event_sequence(["a", 'b"']), 'TraceAssertion.event_sequence(["a", "b\\""])'),
    (TA.event_sequence(()), "TraceAssertion.event_sequence([])"),
    (TA.step_memoized("s\\1"), 'TraceAssertion.step_memoized("s\\\\1")'),
    (TA.no_errors(), "TraceAssertion.no_errors()"),
    (TA.duration_under(max_ms=10), "TraceAssertion.duration_under(10)"),
    (TA.event_count("x", 2), 'TraceAssertion.event_count("x", 2)'),
])
def test_assertion_repr(assertion, text):
    assert repr(assertion) == text


# --- ScorerResult -----------------------------------------------------------------------------


def test_result_fields():
    r = ev.ScorerResult(1, label="ok")
    assert r.score == 1.0 and type(r.score) is float
    assert r.passed is None and r.label == "ok" and r.explanation is None and r.metadata is None
    r = ev.ScorerResult(0.25, False, None, "why", [1, {"k": None}])
    assert r.explanation == "why" and r.metadata == [1, {"k": None}]


@pytest.mark.parametrize("kwargs, arg", [
    ({"score": "1"}, "score"),
    ({"score": None}, "score"),
    ({"score": 1, "passed": 1}, "passed"),
    ({"score": 1, "label": 5}, "label"),
    ({"score": 1, "explanation": b"x"}, "explanation"),
])
def test_result_argument_types(kwargs, arg):
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        ev.ScorerResult(**kwargs)


# --- argument errors of the functions -----------------------------------------------------------


@pytest.mark.parametrize("call, exc, arg", [
    (lambda: TA.max_tokens(-1), OverflowError, None),
    (lambda: TA.max_tokens(2**64), OverflowError, None),
    (lambda: TA.max_lm_calls(2**32), OverflowError, None),
    (lambda: TA.event_count("x", -1), OverflowError, None),
    (lambda: TA.duration_under(1.5), TypeError, "max_ms"),
    (lambda: TA.event_sequence("abc"), TypeError, "events"),
    (lambda: TA.event_sequence(["a", 1]), TypeError, "events"),
    (lambda: TA.event_sequence({"a": 1}), TypeError, "events"),
    (lambda: TA.step_memoized(None), TypeError, "step_name"),
    (lambda: SI("x", trace=({"event_type": "a"},)), TypeError, "trace"),
    (lambda: SI("x", trace={"event_type": "a"}), TypeError, "trace"),
    (lambda: ev.contains("not an input", "x"), TypeError, "input"),
    (lambda: ev.contains(SI("x"), 5), TypeError, "pattern"),
    (lambda: ev.contains(SI("x"), "x", case_sensitive=1), TypeError, "case_sensitive"),
    (lambda: ev.levenshtein(SI("x"), "0.5"), TypeError, "threshold"),
    (lambda: ev.numeric_range(SI("1"), min="0"), TypeError, "min"),
    (lambda: ev.trace_scorer(SI("x", trace=[]), "abc"), TypeError, "assertions"),
    (lambda: ev.trace_scorer(SI("x", trace=[]), [TA.no_errors(), "no_errors"]), TypeError, "assertions"),
])
def test_argument_errors(call, exc, arg):
    with pytest.raises(exc) as info:
        call()
    if arg is not None:
        assert str(info.value).startswith(f"argument '{arg}': ")


# --- trace events -------------------------------------------------------------------------------


def score(trace, *assertions):
    return ev.trace_scorer(SI("x", trace=trace), list(assertions))


def test_bad_trace_elements_are_skipped():
    trace = [{"event_type": "lm.call.completed"}, 5, {"event_type": 7}]
    assert score(trace, TA.event_count("lm.call.completed", 1)).passed is True
    assert score(trace, TA.event_count("lm.call.completed", 2)).passed is False
    assert score(trace, TA.max_lm_calls(1)).passed is True
    # The kept event's timestamp defaults to 0: with one at 5 ms the span is 5 ms.
    trace.append({"event_type": "x", "timestamp_ns": 5_000_000})
    assert score(trace, TA.duration_under(5)).passed is True
    assert score(trace, TA.duration_under(4)).passed is False


@pytest.mark.parametrize("event, kept", [
    ({"event_type": "e", "event_id": 1}, False),
    ({"event_type": "e", "correlation_id": None}, False),
    ({"event_type": "e", "timestamp_ns": None}, False),
    ({"event_type": "e", "timestamp_ns": 1.0}, False),
    ({"event_type": "e", "timestamp_ns": 2**63}, False),
    ({"event_type": "e", "timestamp_ns": True}, True),
    ({"event_type": "e", "data": {1: 2}}, False),
    ({"event_type": "e", "data": None}, True),
    ({"event_type": "e", "parent_correlation_id": 5, "name": 7, "other": object()}, True),
])
def test_trace_event_rules(event, kept):
    assert score([event], TA.event_count("e", 1)).passed is kept


def test_trace_data_reaches_the_assertions():
    calls = [{"event_type": "lm.call.completed", "data": {"total_tokens": n}} for n in (40, 70)]
    assert score(calls, TA.max_tokens(110)).passed is True
    assert score(calls, TA.max_tokens(109)).passed is False
    step = {"event_type": "workflow.step.completed", "name": "fetch", "data": {"is_memoized": True}}
    assert score([step], TA.step_memoized("fetch")).passed is True
    assert score([dict(step, name=None)], TA.step_memoized("fetch")).passed is False
    failed = [{"event_type": "run.failed"}]
    assert score(failed, TA.no_errors()).passed is False


def test_trace_scorer_edges():
    assert ev.trace_scorer(SI("x"), []).label == "error"
    empty = ev.trace_scorer(SI("x", trace=[]), [])
    assert (empty.label, empty.explanation, empty.passed) == ("pass", "No assertions to check", True)
    trace = [{"event_type": "a"}, {"event_type": "b"}]
    assertions = (TA.event_sequence(["a", "b"]), TA.event_sequence(["b", "a"]))
    r = ev.trace_scorer(SI("x", trace=trace), assertions)  # any sequence of assertions
    assert r.score == 0.5 and r.passed is False
    assert repr(assertions[0]) == 'TraceAssertion.event_sequence(["a", "b"])'


# --- scorers through the binding -----------------------------------------------------------------


def test_scorer_passthrough():
    assert ev.contains(SI("abc"), "").label == "found"
    assert ev.contains(SI("ABC"), "b", case_sensitive=False).passed is True
    assert ev.contains(SI("ABC"), "b").passed is False
    assert ev.exact_match(SI("A", expected="a"), case_sensitive=False).passed is True
    assert ev.json_valid(SI('{"a": 1}')).passed is True
    assert ev.regex_match(SI("order 42"), r"\d+").passed is True
    assert ev.regex_match(SI("x"), "(").label == "error"
    assert ev.numeric_range(SI(" 3.5 "), min=3, max=4).label == "in_range"
    assert ev.numeric_range(SI(4), max=4, inclusive=False).passed is False
    assert ev.numeric_range(SI("n/a"), min=0).label == "parse_error"
    assert ev.numeric_range(SI(1)).label == "config_error"


def dp_levenshtein(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def random_unicode(rng, n):
    pools = ["abc", "αβγ", "漢字仮名", "🙂🚀", "e\u0301"]
    out = []
    for _ in range(n):
        if rng.random() < 0.1:
            cp = rng.randint(0x20, 0x10FFFF)
            if 0xD800 <= cp <= 0xDFFF:
                cp = 0x41
            out.append(chr(cp))
        else:
            out.append(rng.choice(rng.choice(pools)))
    return "".join(out)


def test_levenshtein_matches_reference():
    rng = random.Random(1213)
    for _ in range(300):
        a = random_unicode(rng, rng.randint(0, 25))
        b = random_unicode(rng, rng.randint(0, 25)) if rng.random() < 0.7 else a[: rng.randint(0, len(a))]
        d = dp_levenshtein(a, b)
        longest = max(len(a), len(b))
        expected = 1.0 if longest == 0 else 1.0 - d / longest
        threshold = rng.random()
        r = ev.levenshtein(SI(a, expected=b), threshold)
        assert r.score == pytest.approx(expected, abs=1e-12), (a, b)
        assert r.passed is (expected >= threshold)
        assert r.explanation.endswith(f"Distance: {d}")


SCHEMAS = [
    {"type": "object", "required": ["name"], "properties": {"name": {"type": "string", "minLength": 2},
                                                         "age": {"type": "integer", "minimum": 0}}},
    {"type": "array", "items": {"type": "number", "exclusiveMaximum": 10}, "minItems": 1, "uniqueItems": True},
    {"type": "string", "pattern": "^[a-z]+-\\d+$", "maxLength": 8},
    {"enum": ["red", "green", 3, None]},
    {"anyOf": [{"type": "string"}, {"type": "integer", "multipleOf": 3}]},
    {"oneOf": [{"type": "integer"}, {"type": "number", "minimum": 2}]},
    {"not": {"type": "null"}},
    {"type": "object", "additionalProperties": False, "properties": {"a": {"const": 1}}},
    {"type": "object", "patternProperties": {"^x_": {"type": "boolean"}}, "minProperties": 1},
    {"properties": {"a": {"type": "integer"}}, "patternProperties": {"^a": {"maximum": 1}, "1$": {"const": True}},
     "additionalProperties": {"type": "string"}},
    {"if": {"patternProperties": {"^a": {"type": "integer"}}, "additionalProperties": False},
     "then": {"minProperties": 1}, "else": {"required": ["x_1"]}},
    {"allOf": [{"type": "integer"}, {"minimum": 5}, {"maximum": 7}]},
    {"type": "object", "dependencies": {"card": ["billing"]}},
    {"if": {"type": "integer"}, "then": {"minimum": 10}, "else": {"type": "string"}},
    False,
    True,
    {"properties": {"a": False, "name": True}},
    {"definitions": {"no": False}, "properties": {"card": {"$ref": "#/definitions/no"}}},
    {"propertyNames": {"maxLength": 2}},
    {"propertyNames": {"pattern": "^[a-z]+$"}, "type": "object"},
    {"$schema": "http://json-schema.org/draft-07/schema#", "propertyNames": False},
    {"type": "integer"},
    {"type": "array", "uniqueItems": True},
]

INSTANCES = [None, True, 0, 3, 6, 9, 10, 12, 2.5, -1, "", "ab", "abc-12", "abcdefgh-1", "red",
             [], [1, 2], [1, 1], [3, 11], {}, {"name": "Al"}, {"name": "A"}, {"name": "Al", "age": -1},
             {"a": 1}, {"a": 2}, {"a": 1, "b": 0}, {"x_1": True}, {"x_1": "yes"}, {"card": 1},
             {"card": 1, "billing": 2}, 5.0, -0.0, [1, 1.0], [0, False], [[1], [True]],
             [{"a": 1, "b": [2]}, {"b": [2.0], "a": 1}], {"abc": 1}, {"A": 1}]


def test_json_schema_agrees_with_jsonschema():
    disagreements = []
    for schema in SCHEMAS:
        validator = jsonschema.Draft7Validator(schema)
        for instance in INSTANCES:
            theirs = validator.is_valid(instance)
            # A str output is read as JSON text, so strings go in as their
            # JSON text; other values both as values and as text.
            outputs = [json.dumps(instance)] + ([] if isinstance(instance, str) else [instance])
            for output in outputs:
                ours = ev.json_schema(SI(output), schema)
                if ours.passed is not theirs:
                    disagreements.append((schema, output, ours.label, ours.explanation))
                if not theirs:
                    assert ours.score == 0.0 and len(ours.metadata["errors"]) >= 1
    assert disagreements == []


# Texts that are JSON by its grammar but that a stricter reader refuses: a
# name repeated in an object (json.loads keeps the last), numbers beyond a
# double's range, nesting past 128. Both scorers that read JSON read them,
# and json_schema validates what json.loads gives, as jsonschema does.
def nested(depth, leaf="1"):
    return '{"a":' * depth + leaf + "}" * depth


@pytest.mark.parametrize("text, valid", [
    ('{"a": 1, "a": 2}', True),
    ('[{"k": {"x": 1, "x": [2]}, "k": {"y": 0}}]', True),
    ("1E400", True),
    ("[-1E400, 1e-400]", True),
    pytest.param(nested(129), True, id="nested 129"),
    pytest.param(nested(1024), True, id="nested 1024"),
    pytest.param(nested(1025), False, id="nested 1025"),
    ("NaN", False),
    ('{"a": 1,}', False),
    ("[1] x", False),
    # An unpaired surrogate escape is grammatical (json.loads reads it).
    ('"\\ud800"', True),
    ('["\\udc00x", {"\\ud83d": "\\ude00\\ud800"}]', True),
    ('"\\ud800\\u00"', False),
])
def test_json_valid_reads_the_grammar_and_agrees_with_json_schema(text, valid):
    assert ev.json_valid(SI(text)).label == ("valid" if valid else "invalid")
    assert ev.json_schema(SI(text), {}).label == ("valid" if valid else "parse_error")


@pytest.mark.parametrize("text", [
    '{"a": "x", "b": 1, "a": 2}',
    '{"a": 2, "b": 1, "a": "x"}',
    '{"a": "x", "a": "y", "c": [1, {"d": 1, "d": "z"}]}',
])
def test_json_schema_validates_repeated_names_as_json_loads_reads_them(text):
    schema = {"properties": {"a": {"type": "string"}, "c": {"items": {"properties": {"d": {"type": "integer"}}}}},
              "maxProperties": 2}
    theirs = jsonschema.Draft202012Validator(schema).is_valid(json.loads(text))
    assert ev.json_schema(SI(text), schema).passed is theirs


def test_an_unpaired_surrogate_is_one_character_to_the_schema():
    # json.loads gives a one-character string; the scorer counts it the same.
    for schema in ({"maxLength": 1, "minLength": 1}, {"type": "string"}):
        assert jsonschema.Draft202012Validator(schema).is_valid(json.loads('"\\ud800"'))
        assert ev.json_schema(SI('"\\ud800"'), schema).passed


BIG = 2**64


def exact_text(value):
    """The text the text scorers compare, by Python's own json module."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


# Integers past 64 bits (and past 2^63) in every container, on both sides.
INTEGER_PAIRS = [
    (BIG, BIG + 1),
    (BIG, str(BIG)),
    (2**63, str(2**63)),
    (-(2**63) - 1, str(-(2**63) - 1)),
    ([10**30], [10**30]),
    ([10**30], [10**30 + 1]),
    ({"k": -(2**65), "a": [1, 2**70]}, {"a": [1, 2**70], "k": -(2**65)}),
    ({"k": [2**64 + 2]}, {"k": [2**64 + 3]}),
    ((BIG, 1), [BIG, 1]),
]


@pytest.mark.parametrize("output, expected", INTEGER_PAIRS)
def test_text_scorers_read_integers_as_the_integers_they_are(output, expected):
    out_text, exp_text = exact_text(output), exact_text(expected)
    si = SI(output, expected=expected)
    assert ev.exact_match(si).passed is (out_text == exp_text)
    assert ev.contains(si, exp_text).passed is (exp_text in out_text)
    assert ev.regex_match(si, "^" + re.escape(exp_text) + "$").passed is (out_text == exp_text)
    same = ev.levenshtein(si)
    assert same.score == pytest.approx(1.0 - dp_levenshtein(out_text, exp_text) / max(len(out_text), len(exp_text)))


def test_tuples_are_the_arrays_json_dumps_makes():
    # A tuple is what json.dumps writes for it, wherever a ScorerInput holds one.
    tags = SI({"tags": ("a", "b")})
    assert ev.json_schema(tags, {"properties": {"tags": {"type": "array", "items": {"type": "string"}}}}).passed
    assert not ev.json_schema(tags, {"properties": {"tags": {"type": "string"}}}).passed
    assert ev.exact_match(SI((1, 2), expected=[1, 2])).passed
    assert ev.exact_match(SI([1, (2, ("x",))], expected=json.loads(json.dumps([1, (2, ("x",))])))).passed
    point = collections.namedtuple("Point", "x y")(1, 2)
    assert SI(point, expected=point, input=(point,)).output == [1, 2]
    assert SI(None, expected=point, input=(point,)).input_value == [[1, 2]]
    assert ev.contains(SI({"t": ((1,),)}), "[[1]]").passed
    data = {"event_type": "lm.call.completed", "data": {"total_tokens": 5, "parts": (1, 2)}}
    assert ev.trace_scorer(SI("x", trace=[data]), [TA.max_tokens(5)]).passed
    # Other objects keep their printed form.
    assert SI({"s": {3}, "f": frozenset()}).output == {"s": "{3}", "f": "frozenset()"}
    # Schemas and metadata keep the rule of every other JSON argument.
    assert ev.json_schema(SI('"x"'), {"const": "x", "title": ("a",)}).passed
    assert ev.ScorerResult(1.0, metadata={"t": (1,)}).metadata == {"t": "(1,)"}


@pytest.mark.parametrize("schema, output", [
    ({"prefixItems": [{"type": "integer"}]}, ["x"]),
    ({"type": "object", "unevaluatedProperties": False, "properties": {"a": {}}}, {"a": 1, "b": 2}),
    ({"dependentRequired": {"a": ["b"]}}, {"a": 1}),
    ({"contains": {"type": "integer"}, "maxContains": 1}, [1, 2]),
])
def test_json_schema_reads_later_draft_keywords_as_2020_12(schema, output):
    # The 2020-12 reading forbids the output; a draft 7 reading would pass it.
    # Without "$schema", such keywords make the schema a 2020-12 one.
    assert not jsonschema.Draft202012Validator(schema).is_valid(output)
    assert jsonschema.Draft7Validator(schema).is_valid(output)
    r = ev.json_schema(SI(output), schema)
    assert (r.label, r.passed) == ("invalid", False)
    assert r.metadata["errors"]


def test_json_schema_string_outputs_and_errors():
    schema = {"type": "object", "required": ["a"]}
    assert ev.json_schema(SI('{"a": 1}'), schema).passed is True
    assert ev.json_schema(SI("{not json"), schema).label == "parse_error"
    assert ev.json_schema(SI("{}"), {"type": 5}).label == "config_error"
    bad = ev.json_schema(SI({"b": 1}), {"type": "object", "required": ["a", "c"]})
    assert bad.label == "invalid" and len(bad.metadata["errors"]) >= 1


@pytest.mark.parametrize("pattern", ["^(a|a)*$", "^([a-z0-9]+_?)*$"])
@pytest.mark.parametrize("length", [40, 5_000])
def test_json_schema_pattern_properties_with_nested_quantifiers(pattern, length):
    # A backtracking matcher never finished these names (41 bytes ending in
    # '-'); they are matched, the long ones too, and the verdict says which
    # member the pattern claimed.
    schema = {"patternProperties": {pattern: {"type": "integer"}}, "additionalProperties": False}
    claimed, unclaimed = "a" * length, "a" * (length - 1) + "-"
    assert ev.json_schema(SI({claimed: 1}), schema).label == "valid"
    assert ev.json_schema(SI({claimed: "x"}), schema).label == "invalid"
    r = ev.json_schema(SI({unclaimed: 1}), schema)
    assert r.label == "invalid" and unclaimed in r.explanation
    assert ev.json_schema(SI({}), {"patternProperties": {"a(?=b)": {}}}).label == "config_error"


def test_json_schema_sees_a_schema_changed_in_place():
    # The same dict object, changed between calls (deep leaves, types that
    # compare equal in Python, keys added and removed): every verdict is the
    # one the current content gives, never that of an earlier version.
    schema = {"type": "object", "properties": {"n": {"type": "integer", "minimum": 1}}}
    out = SI({"n": 1})
    n = schema["properties"]["n"]
    steps = [
        (lambda: None, "valid"),
        (lambda: n.update(minimum=2), "invalid"),
        (lambda: n.update(minimum=1.0), "valid"),
        (lambda: n.update(minimum=1.5), "invalid"),
        (lambda: n.update(type="string", minimum=1), "invalid"),
        (lambda: schema["properties"].pop("n"), "valid"),
        (lambda: schema.update(required=["m"]), "invalid"),
        (lambda: schema["required"].clear(), "valid"),
        (lambda: schema.update(properties={"n": {"const": 1}}), "valid"),
        (lambda: schema["properties"]["n"].update(const=True), "invalid"),
        (lambda: schema["properties"]["n"].update(const=1), "valid"),
        (lambda: schema["properties"]["n"].update(const=[1]), "invalid"),
        (lambda: schema["properties"]["n"]["const"].__setitem__(0, 2), "invalid"),
        (lambda: schema["properties"].update(n={"const": 1}), "valid"),
    ]
    for change, label in steps:
        change()
        text = json.dumps(schema)
        assert ev.json_schema(out, schema).label == label, text
        # Equal content in a new object, and through the text form, agrees.
        assert ev.json_schema(out, json.loads(text)).label == label, text
        assert ev.json_schema(SI(json.dumps({"n": 1})), schema).label == label, text


def test_json_schema_schemas_that_convert_through_python_code():
    class Schema(dict):
        pass

    class Text(str):
        pass

    s = Schema(type="object", required=[Text("a")])
    for _ in range(2):
        assert ev.json_schema(SI({"a": 1}), s).label == "valid"
        assert ev.json_schema(SI({"b": 1}), s).label == "invalid"
    s["required"] = ["b"]
    assert ev.json_schema(SI({"b": 1}), s).label == "valid"
    for _ in range(2):  # refused every time, never served from an earlier call
        with pytest.raises(TypeError):
            ev.json_schema(SI("x"), {"properties": {1: {}}})


def test_json_schema_schema_changed_while_it_is_converted():
    # Converting the schema runs the bound's __index__, which rewrites the
    # schema into an all built-in one: the call uses what was converted, and
    # a later call with the rewritten schema gets its own verdict, not the
    # compiled form of the earlier content.
    class Bound:
        def __index__(self):
            schema["minimum"] = 5
            return 1

    schema = {"type": "integer", "minimum": Bound()}
    assert ev.json_schema(SI(2), schema).label == "valid"
    assert schema == {"type": "integer", "minimum": 5}
    for _ in range(2):
        assert ev.json_schema(SI(2), schema).label == "invalid"
        assert ev.json_schema(SI(5), schema).label == "valid"


def test_json_schema_threads_sharing_and_changing_schemas():
    # Threads validate against one shared schema and against schemas of their
    # own that they change between calls; every verdict is the current one.
    shared = {"type": "object", "required": ["a"]}
    wrong = []

    def run(t):
        own = {"type": "integer", "maximum": t}
        for i in range(300):
            own["maximum"] = t + i % 3
            if ev.json_schema(SI(t + 1), own).passed != (i % 3 != 0):
                wrong.append((t, i))
            if ev.json_schema(SI({"a": i} if i % 2 else {"b": i}), shared).passed != (i % 2 == 1):
                wrong.append((t, i, "shared"))

    threads = [threading.Thread(target=run, args=(t,)) for t in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert wrong == []


@pytest.mark.parametrize("draft, schema, output", [
    ("2020-12", {"prefixItems": [{"type": "integer"}]}, ["not an integer"]),
    ("2020-12", {"type": "array", "items": False, "prefixItems": [{}]}, [1, 2]),
    ("2019-09", {"dependentRequired": {"a": ["b"]}}, {"a": 1}),
    ("2019-09", {"unevaluatedProperties": False, "properties": {"a": {}}}, {"a": 1, "z": 2}),
])
def test_json_schema_newer_drafts_apply_their_keywords(draft, schema, output):
    schema = {"$schema": f"https://json-schema.org/draft/{draft}/schema", **schema}
    validator = {"2020-12": jsonschema.Draft202012Validator, "2019-09": jsonschema.Draft201909Validator}[draft]
    assert not validator(schema).is_valid(output)  # output the draft forbids
    for out in (output, json.dumps(output)):
        r = ev.json_schema(SI(out), schema)
        assert (r.passed, r.label) == (False, "invalid")
