"""The json_schema scorer against the `jsonschema` package on generated
schemas and instances of all five drafts (4, 6, 7, 2019-09, 2020-12):
seeded, so every run checks the same few thousand pairs.

The reference is `jsonschema` with its format checker for date, time and
date-time (which the scorer asserts in every draft), given two adjustments
where the scorer follows a rule of its own on purpose:
  - patterns mean what ECMA-262 says, not what Python's `re` says: each
    pattern of the pool is handed to the reference in its Python spelling
    ($ -> \\Z, \\d -> [0-9], \\w and \\b ASCII, \\s and . as ECMA-262 lists
    them); the pairs where the untranslated pattern would have decided
    otherwise are counted and must be only those patterns' cases;
  - multipleOf is exact on decimal values (0.07 is a multiple of 0.01),
    where `jsonschema` divides floats.
Any other disagreement fails the test with the schema and instance."""

import json
import random
from fractions import Fraction

import jsonschema
import pytest

pytest.importorskip("kavro._core")
from kavro._core import eval as ev  # noqa: E402

DRAFTS = {
    "4": ("http://json-schema.org/draft-04/schema#", jsonschema.Draft4Validator),
    "6": ("http://json-schema.org/draft-06/schema#", jsonschema.Draft6Validator),
    "7": ("http://json-schema.org/draft-07/schema#", jsonschema.Draft7Validator),
    "2019-09": ("https://json-schema.org/draft/2019-09/schema", jsonschema.Draft201909Validator),
    "2020-12": ("https://json-schema.org/draft/2020-12/schema", jsonschema.Draft202012Validator),
}

ECMA_WS = "\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff"
# ECMA-262 pattern -> the same language in Python's `re`.
PATTERNS = {
    "^[a-z]+$": r"^[a-z]+\Z",
    r"^\d+$": r"^[0-9]+\Z",
    r"\w": r"[A-Za-z0-9_]",
    r"^\s*$": f"^[{ECMA_WS}]*\\Z",
    r"^\S+$": f"^[^{ECMA_WS}]+\\Z",
    "^.$": "^[^\\n\\r\\u2028\\u2029]\\Z",
    "^a": "^a",
    "b": "b",
    "^x_": "^x_",
    "1$": r"1\Z",
    "é": "é",
    r"^(?:[a-z]|\d){2,3}$": r"^(?:[a-z]|[0-9]){2,3}\Z",
    r"\bfoo\b": r"(?a)\bfoo\b",
    "^[^a]*$": r"^[^a]*\Z",
}

STRINGS = ["", "a", "abc", "abc\n", "ABC", "123", "1", "\u0661\u0662", "é", "\u00a0", "\u2028", " ", "\t", "\r",
           "foo bar", "éfoo", "x_1", "a1", "b", "foo", "2024-02-29", "2023-02-29", "2024-1-01",
           "2024-01-01T12:00:00Z", "2024-01-01t12:00:00z", "2024-01-01T12:00:00+05:30", "2024-01-01T24:00:00Z",
           "2024-01-01 12:00:00Z", "2024-01-01T12:00:00.25-01:00", "12:00:00Z", "12:00:00",
           "12:00:00.5+01:00", "25:00:00Z", "2023-13-01", "0024-02-29", "1900-02-29"]
# No leap seconds: rfc3339-validator refuses 23:59:60Z, which RFC 3339 allows
# (the suite's format files check them).
KEYS = ["a", "b", "c", "foo", "x_1", "é", "1", "abc\n"]
NUMBERS = [0, 1, 2, 3, -1, 5, 10, 12, 20, -5, 0.5, 2.5, 1.0, -0.0, 0.07, 0.1, 0.3, 3.14, 1e308, 1.5, 100]
FORMATS = ["date", "time", "date-time"]


class Gen:
    def __init__(self, rng, draft):
        self.r = rng
        self.draft = draft
        self.later = draft in ("2019-09", "2020-12")
        self.defs_key = "$defs" if self.later else "definitions"
        self.defs = []

    def num(self):
        return self.r.choice(NUMBERS)

    def schema(self, depth=0):
        r = self.r
        if self.draft != "4" and r.random() < 0.08:
            return r.random() < 0.6
        s = {}
        for _ in range(r.randint(1, 3 if depth < 2 else 1)):
            self.keyword(s, depth)
        return s

    def sub(self, depth):
        return self.schema(depth + 1) if depth < 2 else {"type": self.r.choice(["integer", "string"])}

    def keyword(self, s, depth):
        r = self.r
        later, d4 = self.later, self.draft == "4"
        k = r.choice(["type", "type", "enum", "num", "num", "multipleOf", "str", "pattern", "format", "items",
                      "arr", "uniqueItems", "properties", "properties", "patternProperties",
                      "additionalProperties", "required", "objsize", "dependencies", "allOf", "anyOf", "oneOf",
                      "not", "const", "contains", "propertyNames", "if", "ref", "unevaluated", "prefixItems"])
        types = ["null", "boolean", "integer", "number", "string", "array", "object"]
        if k == "type":
            s["type"] = r.choice(types) if r.random() < 0.7 else r.sample(types, 2)
        elif k == "enum":
            s["enum"] = [self.instance(1) for _ in range(r.randint(1, 3))]
        elif k == "num":
            name = r.choice(["minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"])
            if d4 and name.startswith("exclusive"):
                bound = "minimum" if name == "exclusiveMinimum" else "maximum"
                s[bound] = self.num()
                s[name] = r.random() < 0.5
            else:
                s[name] = self.num()
        elif k == "multipleOf":
            s["multipleOf"] = r.choice([1, 2, 3, 0.5, 0.01, 0.1, 1.5, 0.0001])
        elif k == "str":
            s[r.choice(["minLength", "maxLength"])] = r.randint(0, 4)
        elif k == "pattern":
            s["pattern"] = r.choice(list(PATTERNS))
        elif k == "format":
            s["format"] = r.choice(FORMATS)
        elif k == "items":
            if self.draft == "2020-12" or r.random() < 0.6:
                s["items"] = self.sub(depth)
            else:
                s["items"] = [self.sub(depth) for _ in range(r.randint(1, 2))]
                if r.random() < 0.5:
                    s["additionalItems"] = self.sub(depth)
        elif k == "prefixItems" and self.draft == "2020-12":
            s["prefixItems"] = [self.sub(depth) for _ in range(r.randint(1, 2))]
            if r.random() < 0.5:
                s["items"] = self.sub(depth)
        elif k == "arr":
            s[r.choice(["minItems", "maxItems"])] = r.randint(0, 3)
        elif k == "uniqueItems":
            s["uniqueItems"] = r.random() < 0.8
        elif k == "properties":
            s["properties"] = {key: self.sub(depth) for key in r.sample(KEYS, r.randint(1, 2))}
        elif k == "patternProperties":
            s["patternProperties"] = {p: self.sub(depth) for p in r.sample(list(PATTERNS), r.randint(1, 2))}
        elif k == "additionalProperties":
            s["additionalProperties"] = self.sub(depth) if r.random() < 0.5 else False
        elif k == "required":
            s["required"] = r.sample(KEYS, r.randint(1, 2))
        elif k == "objsize":
            s[r.choice(["minProperties", "maxProperties"])] = r.randint(0, 3)
        elif k == "dependencies":
            key = r.choice(KEYS)
            if later:
                if r.random() < 0.5:
                    s["dependentRequired"] = {key: r.sample(KEYS, r.randint(0, 2))}
                else:
                    s["dependentSchemas"] = {key: self.sub(depth)}
            else:
                s["dependencies"] = {key: r.sample(KEYS, r.randint(1, 2)) if r.random() < 0.5 else self.sub(depth)}
        elif k in ("allOf", "anyOf", "oneOf"):
            s[k] = [self.sub(depth) for _ in range(r.randint(1, 3))]
        elif k == "not":
            s["not"] = self.sub(depth)
        elif k == "const" and not d4:
            s["const"] = self.instance(1)
        elif k == "contains" and not d4:
            s["contains"] = self.sub(depth)
            if later and r.random() < 0.5:
                s[r.choice(["minContains", "maxContains"])] = r.randint(0, 2)
        elif k == "propertyNames" and not d4:
            s["propertyNames"] = r.choice([{"pattern": r.choice(list(PATTERNS))}, {"maxLength": 1}, False])
        elif k == "if" and self.draft not in ("4", "6"):
            s["if"] = self.sub(depth)
            s[r.choice(["then", "else"])] = self.sub(depth)
        elif k == "ref":
            name = f"d{len(self.defs)}"
            slot = [name, None]
            self.defs.append(slot)  # taken first: a definition refers only to later ones
            slot[1] = self.sub(depth)
            ref = {"$ref": f"#/{self.defs_key}/{name}"}
            if later:
                s.update(ref)  # a $ref beside other keywords applies with them
            else:
                s.setdefault("allOf", []).append(ref)
        elif k == "unevaluated" and later:
            if r.random() < 0.5:
                s["unevaluatedProperties"] = self.sub(depth) if r.random() < 0.3 else False
            else:
                s["unevaluatedItems"] = self.sub(depth) if r.random() < 0.3 else False
        else:
            s["type"] = r.choice(types)

    def root(self):
        s = self.schema()
        if not isinstance(s, dict):
            return s
        if self.defs:
            s[self.defs_key] = dict(self.defs)
        return {"$schema": DRAFTS[self.draft][0], **s}

    def instance(self, depth=0):
        r = self.r
        kind = r.choice(["null", "bool", "num", "num", "str", "str", "arr", "obj", "obj"] if depth < 2 else
                        ["null", "bool", "num", "str"])
        if kind == "null":
            return None
        if kind == "bool":
            return r.random() < 0.5
        if kind == "num":
            return self.num()
        if kind == "str":
            return r.choice(STRINGS)
        if kind == "arr":
            return [self.instance(depth + 1) for _ in range(r.randint(0, 4))]
        return {key: self.instance(depth + 1) for key in r.sample(KEYS, r.randint(0, 4))}


def python_patterns(value):
    """The schema as the reference reads it: every pool pattern in Python's spelling."""
    if isinstance(value, list):
        return [python_patterns(v) for v in value]
    if not isinstance(value, dict):
        return value
    out = {}
    for k, v in value.items():
        if k == "pattern" and isinstance(v, str):
            out[k] = PATTERNS[v]
        elif k == "patternProperties" and isinstance(v, dict):
            out[k] = {PATTERNS[p]: python_patterns(sub) for p, sub in v.items()}
        else:
            out[k] = python_patterns(v)
    return out


def exact_multiple_of(validator, divisor, instance, schema):
    if validator.is_type(instance, "number"):
        q = Fraction(repr(instance)) / Fraction(repr(divisor))
        if q.denominator != 1:
            yield jsonschema.ValidationError(f"{instance!r} is not a multiple of {divisor}")


def format_checker():
    checker = jsonschema.FormatChecker(())
    checker.checkers = {k: v for k, v in jsonschema.Draft202012Validator.FORMAT_CHECKER.checkers.items()
                        if k in FORMATS}
    return checker


PAIRS_PER_DRAFT = 1000
INSTANCES_PER_SCHEMA = 5


def test_agrees_with_jsonschema_on_generated_pairs():
    rng = random.Random(20260062)
    checker = format_checker()
    wrong, ecma_only, pairs = [], 0, 0
    for draft, (_uri, plain_cls) in DRAFTS.items():
        exact_cls = jsonschema.validators.extend(plain_cls, {"multipleOf": exact_multiple_of})
        for _ in range(PAIRS_PER_DRAFT // INSTANCES_PER_SCHEMA):
            gen = Gen(rng, draft)
            schema = gen.root()
            reference = exact_cls(python_patterns(schema), format_checker=checker)
            untranslated = exact_cls(schema, format_checker=checker)
            for _ in range(INSTANCES_PER_SCHEMA):
                instance = gen.instance()
                pairs += 1
                expected = reference.is_valid(instance)
                r = ev.json_schema(ev.ScorerInput(json.dumps(instance)), schema)
                if r.label not in ("valid", "invalid") or (r.label == "valid") != expected:
                    wrong.append(f"draft {draft}: schema {json.dumps(schema)} instance {json.dumps(instance)}: "
                                 f"expected {'valid' if expected else 'invalid'}, got {r.label}: {r.explanation}")
                elif untranslated.is_valid(instance) != expected:
                    ecma_only += 1
    assert pairs >= 5000
    assert not wrong, f"{len(wrong)} of {pairs} pairs disagree:\n" + "\n".join(wrong[:40])
    # Python's `re` would have decided some of these pairs otherwise; the ECMA
    # meaning is what the generated pool exercises, so there must be some.
    assert ecma_only > 0
