"""What json_schema on a Python object cannot do without, beside
jsonschema-rs's whole call, on the rows of bench/json_schema_bench.py.

jsonschema-rs (`validator.is_valid(obj)`, the validator built once) reads the
output's Python objects once while it validates them. Our call,
`ev.json_schema(ev.ScorerInput(obj), schema)`, has two reads of Python values
more to make before its walk can start:
  - ScorerInput takes a snapshot of the output when it is made (a later
    change to the dict must not change the input);
  - json_schema takes the schema as a Python value on every call, and the
    compiled schema kept from an earlier call is used only once the dict has
    been found unchanged, at any depth (the limited API has no dict version
    or watcher, so every key and value is looked at).
The least each can cost is timed in C++ loops by the test-only extension
(tests/ext/json_schema_floor.cc), beside what ours costs for each part:
  read       every value of the output read once, building nothing;
  snapshot   ours: the output read into the Document a ScorerInput holds;
  identity   every key and value of the schema compared with a record by
             address, containers entered;
  recognise  ours: the compiled schema's record of the dict checked;
  walk       ours: the compiled schema applied to the snapshot.
`fixed` is the two Python calls on an empty output and schema
(`ev.json_schema(ev.ScorerInput(None), {})`).

floor = read + identity + fixed: the least our call costs with a walk that
costs nothing. "room" is what jsonschema-rs's whole call leaves for the walk
beyond that floor; a negative room means the call cannot be as fast on that
row however cheap its walk. Every round times each row's candidates in turn,
rows and candidates in alternating order, each figure the fastest of three
blocks (the blocks are a few milliseconds, and this machine's pauses would
otherwise decide them); printed are the medians over the rounds with their
spread, and CPU time per call beside the whole calls.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/json_schema_floor.py [--rounds 7]
(a build with tests: the extension _kavro_testing is not installed with the
wheel).
"""

import argparse
import json
import os
import statistics
import sys
import time

import build_dir  # noqa: F401  (before kavro: picks the module under test)

ARGS = argparse.ArgumentParser()
ARGS.add_argument("--rounds", type=int, default=7)
OPTIONS = ARGS.parse_args()

# The rows' schemas and outputs; that module reads its own arguments on import.
_argv, sys.argv = sys.argv, sys.argv[:1]
import json_schema_bench as rows_of  # noqa: E402
sys.argv = _argv

import jsonschema_rs  # noqa: E402
from kavro._core import eval as ev  # noqa: E402

try:
    from _kavro_testing import json_schema_floor  # noqa: E402
except ImportError:
    sys.exit("json_schema_floor.py needs a build with tests (KAVRO_BUILD_DIR=build/<dir>, _kavro_testing)")

REPEATS = 3  # each figure of a round: the best of this many blocks


def block(f, n):
    """Seconds of wall and CPU time per call of the fastest of REPEATS blocks of n calls."""
    best = None
    for _ in range(REPEATS):
        wall, cpu = time.perf_counter(), time.process_time()
        f(n)
        took = ((time.perf_counter() - wall) / n, (time.process_time() - cpu) / n)
        best = took if best is None or took[0] < best[0] else best
    return best


def spread(values):
    return f"{statistics.median(values):6.2f} ({min(values):.2f}-{max(values):.2f})"


def main():
    print(f"load: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    rows = [("order 1 KB", rows_of.SCHEMA, rows_of.sized(1_000), 2_000)]
    rows += [(label.replace(" schema", ""), schema, value, n) for label, schema, value, n, _ in rows_of.SHAPES]
    empty = {}
    figures = {label: {} for label, *_ in rows}  # label -> name -> [us per round]
    cpu = {label: {} for label, *_ in rows}

    def add(label, name, value, table=figures):
        table[label].setdefault(name, []).append(value * 1e6)

    candidates = {}
    for label, schema, value, n in rows:
        validator = jsonschema_rs.validator_for(schema, validate_formats=True)
        assert validator.is_valid(value) and ev.json_schema(ev.ScorerInput(value), schema).score == 1.0
        schema_text = json.dumps(schema)

        def ours(k, value=value, schema=schema):
            for _ in range(k):
                ev.json_schema(ev.ScorerInput(value), schema)

        def theirs(k, validator=validator, value=value):
            for _ in range(k):
                validator.is_valid(value)

        def fixed(k):
            for _ in range(k):
                ev.json_schema(ev.ScorerInput(None), empty)

        def parts(k, label=label, schema=schema, schema_text=schema_text, value=value):
            for name, ns in json_schema_floor(schema, schema_text, value, k, REPEATS).items():
                figures[label].setdefault(name, []).append(ns / 1e3)

        candidates[label] = (n, [("kavro", ours), ("jsonschema-rs", theirs), ("fixed", fixed), ("parts", parts)])

    for r in range(OPTIONS.rounds):
        for label, _, _, _ in rows if r % 2 == 0 else rows[::-1]:
            n, row = candidates[label]
            for name, f in row if r % 2 == 0 else row[::-1]:
                time.sleep(0.05)
                if name == "parts":
                    f(n)
                    continue
                wall, used = block(f, n)
                add(label, name, wall)
                add(label, name, used, cpu)

    print(f"\nmicroseconds per call, median (spread) over {OPTIONS.rounds} rounds")
    for label, *_ in rows:
        f, c = figures[label], cpu[label]
        floor = [r + i + x for r, i, x in zip(f["read"], f["identity"], f["fixed"])]
        f["floor"], f["room"] = floor, [t - x for t, x in zip(f["jsonschema-rs"], floor)]
        print(f"\n{label}")
        print(f"  jsonschema-rs whole call   {spread(f['jsonschema-rs'])}  cpu {spread(c['jsonschema-rs'])}")
        print(f"  kavro whole call           {spread(f['kavro'])}  cpu {spread(c['kavro'])}")
        print(f"  fixed (two empty calls)    {spread(f['fixed'])}")
        print(f"  output: read {spread(f['read'])}   snapshot (ours) {spread(f['snapshot'])}")
        print(f"  schema: identity {spread(f['identity'])}   recognise (ours) {spread(f['recognise'])}")
        print(f"  walk (ours)                {spread(f['walk'])}")
        print(f"  floor = read + identity + fixed   {spread(f['floor'])}")
        print(f"  room for a walk = jsonschema-rs - floor   {spread(f['room'])}")
    print("\nmedians: microseconds per call (floor/rs above 1: slower than jsonschema-rs with no walk at all)")
    print(f"  {'row':16} {'rs':>7} {'floor':>7} {'floor/rs':>8} {'room':>7} {'our walk':>8}"
          f" {'snapshot':>8} {'recognise':>9} {'kavro':>7}")
    m = statistics.median
    for label, *_ in rows:
        f = figures[label]
        print(f"  {label:16} {m(f['jsonschema-rs']):7.2f} {m(f['floor']):7.2f}"
              f" {m(f['floor']) / m(f['jsonschema-rs']):8.2f} {m(f['room']):7.2f} {m(f['walk']):8.2f}"
              f" {m(f['snapshot']):8.2f} {m(f['recognise']):9.2f} {m(f['kavro']):7.2f}")
    print(f"load: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
