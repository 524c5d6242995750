"""uniqueItems over large arrays: kavro._core.eval.json_schema beside the
`jsonschema` package's Draft7Validator on the same 50,000-item arrays (whole
numbers, and small objects that Python can neither hash nor sort, so the
package compares them pairwise). Both run in this process, interleaved by
bench/interleave.py; each candidate's block is one validation.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/json_schema_unique_bench.py [rounds] [object-items]
The package's pairwise path is quadratic: its object case uses `object-items`
items (default 2,000), ours uses both sizes, so the figures line up.
"""

import asyncio
import sys

import build_dir  # noqa: F401  (before kavro: picks the module under test)

import jsonschema  # noqa: E402
from kavro._core import eval as ev  # noqa: E402

from interleave import interleave, report  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
OBJECT_ITEMS = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000
SCHEMA = {"type": "array", "uniqueItems": True}


def objects(n):
    return [{"id": i, "tags": ["x", i % 7]} for i in range(n)]


def candidates(items):
    validator = jsonschema.Draft7Validator(SCHEMA)
    scorer_input = ev.ScorerInput(output=items)

    def ours(n):
        for _ in range(n):
            assert ev.json_schema(scorer_input, SCHEMA).passed

    def theirs(n):
        for _ in range(n):
            assert validator.is_valid(items)

    return ours, theirs


async def main():
    numbers = list(range(50_000))
    ours, theirs = candidates(numbers)
    report("50,000 whole numbers", await interleave([("kavro", ours), ("jsonschema", theirs)], ROUNDS, 1), "kavro")

    ours_small, theirs_small = candidates(objects(OBJECT_ITEMS))
    ours_large, _ = candidates(objects(50_000))
    results = await interleave([("kavro", ours_small), ("jsonschema", theirs_small)], ROUNDS, 1)
    report(f"{OBJECT_ITEMS:,} objects", results, "kavro")
    report("50,000 objects", await interleave([("kavro", ours_large)], ROUNDS, 1), "kavro")


if __name__ == "__main__":
    asyncio.run(main())
