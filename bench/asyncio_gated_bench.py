"""The cost of a gated awaitable (the asyncio bridge's own future, whose
cancel() reaches the work's gate in the same call) beside a plain one: the
same core task (a timer of 0 ms handing back a value) awaited one after the
other, through `_kavro_testing.sleep_value` and `gated_sleep_value`.
Candidates interleaved (bench/interleave.py); printed per candidate: wall time
and process CPU time per awaited call, median over the rounds and spread.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/asyncio_gated_bench.py [rounds] [calls-per-block]
"""

import asyncio
import sys

import build_dir  # noqa: F401  (before kavro: picks the module under test)

import _kavro_testing as t  # noqa: E402
from interleave import interleave, spread  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
CALLS = int(sys.argv[2]) if len(sys.argv) > 2 else 20000


def block(call):
    async def run(n):
        value = object()
        for _ in range(n):
            await call(0, value)
    return run


async def main():
    results = await interleave([("plain", block(t.sleep_value)), ("gated", block(t.gated_sleep_value))],
                               ROUNDS, CALLS)
    for name, (wall, cpu) in results.items():
        print(f"{name:6} wall us/call {spread(wall, 1e6, 2)}   cpu us/call {spread(cpu, 1e6, 2)}")


asyncio.run(main())
