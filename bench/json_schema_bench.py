"""kavro._core.eval.json_schema beside the `jsonschema` package and
`jsonschema-rs` (a compiled validator) on a model-library-style schema: the
JSON Schema a Python model library writes for an order model ($defs, $ref,
nested objects, arrays, enums, patterns, a date-time format), against model
outputs of about 1 KB and 100 KB. All three run in this process, interleaved
by bench/interleave.py (order alternating, a pause between blocks).

Each candidate takes its own best path from what a scorer holds, the model's
output as JSON text (the "text" rows) or an already parsed Python value (the
"object" rows):
  kavro          ev.json_schema(ScorerInput(output), schema): the call a user
                 makes, converting the schema dict and reading the output on
                 every call, as the user's call does;
  jsonschema     Draft202012Validator with its date-time format checker;
                 json.loads(text) first for text;
  jsonschema-rs  validate_formats=True; JsonTextValidator (no Python objects)
                 for text, validator_for(...).is_valid for objects.
"cached": one schema object for every call; the package validators are built
once outside the timing, ours compiles on the first call and finds the
compiled schema in its cache afterwards. "per call": every call gets a schema
of its own (the same schema with a distinct "title", made before the timing),
and every candidate builds its validator from it inside the timing, so our
cache never hits.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/json_schema_bench.py [rounds]
jsonschema-rs comes from requirements-dev.txt (pip install jsonschema-rs==0.66.0).
"""

import asyncio
import json
import os
import sys

import build_dir  # noqa: F401  (before kavro: picks the module under test)

import jsonschema  # noqa: E402
import jsonschema_rs  # noqa: E402
from kavro._core import eval as ev  # noqa: E402

from interleave import interleave, report  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5

SCHEMA = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$defs": {
        "Country": {"enum": ["US", "CA", "MX", "FR", "DE", "JP"], "title": "Country", "type": "string"},
        "Address": {
            "properties": {
                "street": {"title": "Street", "type": "string", "minLength": 1},
                "city": {"title": "City", "type": "string"},
                "zip": {"pattern": "^[0-9]{5}(?:-[0-9]{4})?$", "title": "Zip", "type": "string"},
                "country": {"$ref": "#/$defs/Country"},
            },
            "required": ["street", "city", "zip", "country"],
            "title": "Address",
            "type": "object",
            "additionalProperties": False,
        },
        "Customer": {
            "properties": {
                "name": {"title": "Name", "type": "string", "maxLength": 100},
                "email": {"pattern": "^[^@\\s]+@[^@\\s]+\\.[a-z]{2,}$", "title": "Email", "type": "string"},
                "phone": {"anyOf": [{"pattern": "^\\+?[0-9 ]{7,15}$", "type": "string"}, {"type": "null"}],
                          "default": None, "title": "Phone"},
                "address": {"$ref": "#/$defs/Address"},
            },
            "required": ["name", "email", "address"],
            "title": "Customer",
            "type": "object",
        },
        "LineItem": {
            "properties": {
                "sku": {"pattern": "^[A-Z]{3}-[0-9]{4}$", "title": "Sku", "type": "string"},
                "description": {"title": "Description", "type": "string"},
                "quantity": {"minimum": 1, "title": "Quantity", "type": "integer"},
                "unit_price": {"exclusiveMinimum": 0, "title": "Unit Price", "type": "number"},
                "tags": {"items": {"type": "string"}, "maxItems": 10, "title": "Tags", "type": "array"},
            },
            "required": ["sku", "quantity", "unit_price"],
            "title": "LineItem",
            "type": "object",
        },
    },
    "properties": {
        "order_id": {"pattern": "^ORD-[0-9]{8}$", "title": "Order Id", "type": "string"},
        "created_at": {"format": "date-time", "title": "Created At", "type": "string"},
        "status": {"enum": ["pending", "paid", "shipped", "cancelled"], "title": "Status", "type": "string"},
        "customer": {"$ref": "#/$defs/Customer"},
        "items": {"items": {"$ref": "#/$defs/LineItem"}, "minItems": 1, "title": "Items", "type": "array"},
        "notes": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": None, "title": "Notes"},
    },
    "required": ["order_id", "created_at", "status", "customer", "items"],
    "title": "Order",
    "type": "object",
}


def order(items):
    return {
        "order_id": "ORD-00012345",
        "created_at": "2026-12-15T10:30:00Z",
        "status": "paid",
        "customer": {"name": "Ada Lovelace", "email": "ada@example.org", "phone": "+44 20 7946 0958",
                     "address": {"street": "12 St James's Square", "city": "London", "zip": "10001",
                                 "country": "FR"}},
        "items": [{"sku": f"ABC-{i % 10000:04d}", "description": f"Widget number {i}, blue", "quantity": 1 + i % 5,
                   "unit_price": 9.99 + i, "tags": ["blue", "small"]} for i in range(items)],
        "notes": None,
    }


def sized(target_bytes):
    n = 1
    while len(json.dumps(order(n))) < target_bytes:
        n += 1
    return order(n)


def checker():
    c = jsonschema.FormatChecker(())
    c.checkers = {"date-time": jsonschema.Draft202012Validator.FORMAT_CHECKER.checkers["date-time"]}
    return c


def cached(value, as_text):
    text = json.dumps(value)
    py = jsonschema.Draft202012Validator(SCHEMA, format_checker=checker())
    if as_text:
        rs = jsonschema_rs.JsonTextValidator(SCHEMA, validate_formats=True)
        out = text
    else:
        rs = jsonschema_rs.validator_for(SCHEMA, validate_formats=True)
        out = value
    assert py.is_valid(value) and rs.is_valid(out)

    def ours(n):
        for _ in range(n):
            assert ev.json_schema(ev.ScorerInput(out), SCHEMA).passed

    def theirs_py(n):
        for _ in range(n):
            assert py.is_valid(json.loads(out) if as_text else out)

    def theirs_rs(n):
        for _ in range(n):
            assert rs.is_valid(out)

    return [("kavro", ours), ("jsonschema", theirs_py), ("jsonschema-rs", theirs_rs)]


def per_call(value, as_text, n):
    """Blocks of n calls, each on a schema of its own (made here, before the timing)."""
    out = json.dumps(value) if as_text else value
    fresh = iter(range(10**9))

    def schemas():
        return [{**SCHEMA, "title": f"Order {next(fresh)}"} for _ in range(n)]

    pools = {name: [schemas() for _ in range(ROUNDS)] for name in ("kavro", "jsonschema", "jsonschema-rs")}
    fc = checker()

    def ours(k):
        for s in pools["kavro"].pop()[:k]:
            assert ev.json_schema(ev.ScorerInput(out), s).passed

    def theirs_py(k):
        for s in pools["jsonschema"].pop()[:k]:
            assert jsonschema.Draft202012Validator(s, format_checker=fc).is_valid(json.loads(out) if as_text else out)

    def theirs_rs(k):
        for s in pools["jsonschema-rs"].pop()[:k]:
            if as_text:
                assert jsonschema_rs.JsonTextValidator(s, validate_formats=True).is_valid(out)
            else:
                assert jsonschema_rs.validator_for(s, validate_formats=True).is_valid(out)

    return [("kavro", ours), ("jsonschema", theirs_py), ("jsonschema-rs", theirs_rs)]


async def main():
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    for label, value, n_cached, n_fresh in (("1 KB", sized(1_000), 2_000, 300), ("100 KB", sized(100_000), 40, 20)):
        size = len(json.dumps(value))
        for as_text in (True, False):
            form = "text" if as_text else "object"
            results = await interleave(cached(value, as_text), ROUNDS, n_cached)
            report(f"{label} output ({size:,} bytes, {form}), schema cached", results, "kavro", unit="us", scale=1e6)
            results = await interleave(per_call(value, as_text, n_fresh), ROUNDS, n_fresh)
            report(f"{label} output ({size:,} bytes, {form}), schema compiled per call", results, "kavro", unit="us",
                   scale=1e6)
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    asyncio.run(main())
