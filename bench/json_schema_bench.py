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
                 makes: the output converted into a ScorerInput, and the
                 schema dict checked item by item against the one compiled
                 before, on every call, as the user's call does;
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

Beside the order model, four schemas of the shapes scorers meet most, each
with an output that fills every field: a model library's schema ("pydantic":
$defs, $ref, optional fields as anyOf with null, titles, constraints) and a
model provider's strict structured-output schema ("strict": 2020-12, every
object closed with additionalProperties false and every field required,
nullable fields as a type list), each of about 1 KB and 20 KB of schema
text. The closing table gives every row as kavro's speed relative to
jsonschema-rs's (their median time over ours; above 1 is faster), with the
spread over the rounds.

With --baseline BUILD_DIR, another build of the extension (the commit before
a change, say) runs the same kavro calls beside them, in a child process of
its own (two builds cannot share one process); its CPU time is read from the
child.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/json_schema_bench.py \
          [--rounds 5] [--baseline build/<other dir>]
jsonschema-rs comes from requirements-dev.txt (pip install jsonschema-rs==0.66.0).
"""

import argparse
import asyncio
import json
import os
import statistics
import sys
import time

import build_dir  # noqa: F401  (before kavro: picks the module under test)

import jsonschema  # noqa: E402
import jsonschema_rs  # noqa: E402
from kavro._core import eval as ev  # noqa: E402

from interleave import CommandedProcess, interleave, report  # noqa: E402

ARGS = argparse.ArgumentParser()
ARGS.add_argument("--rounds", type=int, default=5)
ARGS.add_argument("--baseline", help="build dir of another build of the extension, run beside this one")
ARGS.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
OPTIONS = ARGS.parse_args()
ROUNDS = OPTIONS.rounds
# (label, output size, calls per block cached, calls per block per call)
CASES = (("1 KB", 1_000, 2_000, 300), ("100 KB", 100_000, 40, 20))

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


# --- generated schemas of two common shapes -------------------------------------------
FIELD_KINDS = ("string", "integer", "number", "boolean", "enum", "list", "optional", "pattern")


def field(kind, i, strict):
    """(property schema, a value it accepts)."""
    title = {} if strict else {"title": f"Field {i}"}
    if kind == "string":
        return {"type": "string", "maxLength": 200, **title}, f"text {i}"
    if kind == "integer":
        return {"type": "integer", "minimum": 0, **title}, i
    if kind == "number":
        return {"type": "number", "exclusiveMinimum": 0, **title}, i + 0.5
    if kind == "boolean":
        return {"type": "boolean", **title}, i % 2 == 0
    if kind == "enum":
        return {"type": "string", "enum": ["low", "medium", "high"], **title}, "medium"
    if kind == "list":
        return {"type": "array", "items": {"type": "string"}, "maxItems": 8, **title}, ["a", "b"]
    if kind == "pattern":
        return {"type": "string", "pattern": "^[A-Z]{2}-[0-9]{3}$", **title}, "AB-123"
    if strict:  # optional
        return {"type": ["string", "null"]}, None
    return {"anyOf": [{"type": "string"}, {"type": "null"}], "default": None, **title}, None


def model(name, fields, start, strict, nested=None):
    """An object schema of `fields` fields and an instance of it; `nested`
    (schema, value) becomes one more field."""
    props, value = {}, {}
    for j in range(fields):
        k = start + j
        props[f"f{k}"], value[f"f{k}"] = field(FIELD_KINDS[k % len(FIELD_KINDS)], k, strict)
    if nested is not None:
        props["child"], value["child"] = nested
    schema = {"type": "object", "properties": props}
    if strict:
        schema.update(required=list(props), additionalProperties=False)
    else:
        schema.update(title=name, required=[p for p in props if not props[p].get("anyOf")])
    return schema, value


def pydantic_schema(models, fields):
    """Models chained through $defs/$ref, the root holding a list of the last."""
    defs, values = {}, {}
    for m in range(models):
        nested = None
        if m > 0:
            nested = ({"$ref": f"#/$defs/M{m - 1}"}, values[m - 1])
        defs[f"M{m}"], values[m] = model(f"M{m}", fields, m * fields, False, nested)
    root = {"$defs": defs, "title": "Root", "type": "object",
            "properties": {"items": {"type": "array", "items": {"$ref": f"#/$defs/M{models - 1}"}, "title": "Items"},
                           "note": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": None}},
            "required": ["items"]}
    return root, {"items": [values[models - 1]] * 3, "note": None}


def strict_schema(models, fields):
    """Closed objects nested inline, as strict structured outputs are written."""
    nested = None
    for m in range(models):
        nested = model(f"M{m}", fields, m * fields, True, nested)
    item_schema, item = nested
    root = {"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object",
            "properties": {"items": {"type": "array", "items": item_schema}, "note": {"type": ["string", "null"]}},
            "required": ["items", "note"], "additionalProperties": False}
    return root, {"items": [item] * 3, "note": None}


def shaped(make, target_bytes):
    """The schema of `make` grown to about target_bytes of text."""
    models, fields = 1, 2
    while len(json.dumps(make(models, fields)[0])) < target_bytes:
        if fields < 8:
            fields += 1
        else:
            models += 1
    return make(models, fields)


# (label, schema, output, calls per block cached, calls per block per call)
SHAPES = tuple((f"{name} {size // 1000} KB schema", *shaped(make, size), n_cached, n_fresh)
               for name, make in (("pydantic", pydantic_schema), ("strict", strict_schema))
               for size, n_cached, n_fresh in ((1_000, 2_000, 300), (20_000, 200, 20)))


def sized(target_bytes):
    n = 1
    while len(json.dumps(order(n))) < target_bytes:
        n += 1
    return order(n)


def checker():
    c = jsonschema.FormatChecker(())
    c.checkers = {"date-time": jsonschema.Draft202012Validator.FORMAT_CHECKER.checkers["date-time"]}
    return c


def cached(value, as_text, schema=SCHEMA):
    text = json.dumps(value)
    py = jsonschema.Draft202012Validator(schema, format_checker=checker())
    if as_text:
        rs = jsonschema_rs.JsonTextValidator(schema, validate_formats=True)
        out = text
    else:
        rs = jsonschema_rs.validator_for(schema, validate_formats=True)
        out = value
    assert py.is_valid(value) and rs.is_valid(out)

    def theirs_py(n):
        for _ in range(n):
            assert py.is_valid(json.loads(out) if as_text else out)

    def theirs_rs(n):
        for _ in range(n):
            assert rs.is_valid(out)

    return [("kavro", ours_cached(out, schema)), ("jsonschema", theirs_py), ("jsonschema-rs", theirs_rs)]


def ours_cached(out, schema=SCHEMA):
    def ours(n):
        for _ in range(n):
            assert ev.json_schema(ev.ScorerInput(out), schema).passed
    return ours


def ours_per_call(out, pool):
    def ours(k):
        for s in pool.pop()[:k]:
            assert ev.json_schema(ev.ScorerInput(out), s).passed
    return ours


def fresh_schemas(n, blocks, schema=SCHEMA):
    """`blocks` lists of n schemas, each distinct from every other made here."""
    return [[{**schema, "title": f"Order {time.perf_counter_ns()} {i}"} for i in range(n)] for _ in range(blocks)]


def per_call(value, as_text, n, schema=SCHEMA):
    """Blocks of n calls, each on a schema of its own (made here, before the timing)."""
    out = json.dumps(value) if as_text else value
    pools = {name: fresh_schemas(n, ROUNDS, schema) for name in ("kavro", "jsonschema", "jsonschema-rs")}
    fc = checker()
    ours = ours_per_call(out, pools["kavro"])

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


def child():
    """The baseline build's side: answers "case form mode n" lines (case an
    index into CASES) by running n of the kavro calls that the same row runs
    in the parent, with this process's CPU seconds so far."""
    rows = [(label, SCHEMA, sized(size), n_fresh) for label, size, _, n_fresh in CASES]
    rows += [(label, schema, value, n_fresh) for label, schema, value, _, n_fresh in SHAPES]
    blocks = {}
    for label, schema, value, n_fresh in rows:
        for form in ("text", "object"):
            out = json.dumps(value) if form == "text" else value
            blocks[(label, form, "cached")] = ours_cached(out, schema)
            # Warm-up and every round, schemas made before any timing.
            blocks[(label, form, "per-call")] = ours_per_call(out, fresh_schemas(n_fresh, ROUNDS + 1, schema))
    for line in sys.stdin:
        label, form, mode, n = line.rsplit(" ", 3)
        blocks[(label, form, mode)](int(n))
        print(json.dumps({"cpu": time.process_time()}), flush=True)


def remote(proc, label, form, mode):
    """The baseline as an interleave candidate: its block and its CPU clock."""
    cpu = [proc.command(f"{label} {form} {mode} 0")["cpu"]]

    def block(n):
        cpu[0] = proc.command(f"{label} {form} {mode} {n}")["cpu"]
    return block, lambda: cpu[0]


def ratio_to_rs(results, name):
    """`name`'s speed relative to jsonschema-rs: median and spread over the rounds."""
    rs, ours = results["jsonschema-rs"][0], results[name][0]
    per_round = sorted(r / o for r, o in zip(rs, ours))
    return f"{statistics.median(rs) / statistics.median(ours):5.2f}x ({per_round[0]:.2f}-{per_round[-1]:.2f})"


def print_ratios(table):
    """Every row as kavro's speed relative to jsonschema-rs (above 1: faster)."""
    names = [n for n in ("kavro", "kavro baseline") if n in table[0][1]]
    print("\nspeed relative to jsonschema-rs, median (spread over rounds); above 1 is faster")
    print(f"  {'row':<42}" + "".join(f"{n:>24}" for n in names))
    for row, results in table:
        print(f"  {row:<42}" + "".join(f"{ratio_to_rs(results, n):>24}" for n in names))


async def main():
    base = None
    if OPTIONS.baseline:
        env = dict(os.environ, KAVRO_BUILD_DIR=os.path.abspath(OPTIONS.baseline))
        base = CommandedProcess([os.path.abspath(__file__), "--child", "--rounds", str(ROUNDS)], env, "baseline")
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    rows = [(label, f"{label} output", SCHEMA, sized(size), n_cached, n_fresh)
            for label, size, n_cached, n_fresh in CASES]
    rows += [(label, label, schema, value, n_cached, n_fresh) for label, schema, value, n_cached, n_fresh in SHAPES]
    table = []
    try:
        for label, title, schema, value, n_cached, n_fresh in rows:
            size = len(json.dumps(value))
            for as_text in (True, False):
                form = "text" if as_text else "object"
                for mode, make, n in (("cached", lambda: cached(value, as_text, schema), n_cached),
                                      ("per-call", lambda: per_call(value, as_text, n_fresh, schema), n_fresh)):
                    candidates = make()
                    if base is not None:
                        candidates.append(("kavro baseline", *remote(base, label, form, mode)))
                    results = await interleave(candidates, ROUNDS, n)
                    what = "schema cached" if mode == "cached" else "schema compiled per call"
                    report(f"{title} ({size:,} bytes of output, {form}), {what}", results, "kavro", unit="us",
                           scale=1e6)
                    table.append((f"{label}, {form}, {mode}", results))
        print_ratios(table)
    finally:
        if base is not None:
            base.close()
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    if OPTIONS.child:
        child()
    else:
        asyncio.run(main())
