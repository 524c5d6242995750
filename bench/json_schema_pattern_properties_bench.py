"""patternProperties with nested quantifiers: kavro._core.eval.json_schema on
one-member objects whose name is 40 or 5,000 bytes long, for the patterns
"^(a|a)*$" and "^([a-z0-9]+_?)*$". Each name is either all `a`s (claimed by
the pattern) or `a`s ending in `-` (the worst case for a backtracking matcher,
which never finished on 41 bytes). A plain "properties" schema over the same
objects is the reference. Candidates run interleaved by bench/interleave.py;
a block is `calls` scorer calls.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/json_schema_pattern_properties_bench.py [rounds] [calls]
"""

import asyncio
import sys

import build_dir  # noqa: F401  (before kavro: picks the module under test)

from kavro._core import eval as ev  # noqa: E402

from interleave import interleave, report  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
CALLS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
PATTERNS = ["^(a|a)*$", "^([a-z0-9]+_?)*$"]


def block(schema, name, label):
    scorer_input = ev.ScorerInput(output={name: 1})

    def run(n):
        for _ in range(n):
            assert ev.json_schema(scorer_input, schema).label == label

    return run


async def main():
    for length in (40, 5_000):
        names = {"claimed": "a" * length, "unclaimed": "a" * (length - 1) + "-"}
        candidates = []
        for which, name in names.items():
            candidates.append((f"properties, {which}", block({"properties": {name: {"type": "integer"}}}, name,
                                                             "valid")))
            for pattern in PATTERNS:
                schema = {"patternProperties": {pattern: {"type": "integer"}}, "additionalProperties": False}
                label = "valid" if which == "claimed" else "invalid"
                candidates.append((f"{pattern}, {which}", block(schema, name, label)))
        report(f"{length:,}-byte name, per call", await interleave(candidates, ROUNDS, CALLS),
               "properties, claimed", unit="us", scale=1e6)


if __name__ == "__main__":
    asyncio.run(main())
