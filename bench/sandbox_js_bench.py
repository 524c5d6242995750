"""JavaScript runs of the embedded sandbox (Sandbox, QuickJS compiled to
WebAssembly on wasmtime, a fresh isolated interpreter per run) beside the
`quickjs` PyPI package running the same snippets natively in this process,
and the cost of one cold start (build the sandbox, which compiles the module
and prepares the interpreter's start-up image, plus its first run).

Baselines, as a Python developer would write them:
- "fresh Context": a new quickjs.Context per snippet (isolated runs) with a
  console.log that collects the output, read back as text;
- "reused Context": one Context for every snippet (no isolation between runs).
The native side pays every conversion a user pays: the awaitable, the
request, the result dict. "Sandbox, 8 at once" awaits eight runs together
(asyncio.gather); its figure is per run.

Candidates run interleaved (bench/interleave.py): each round runs a block of
each, the order alternating; printed are the median and spread of the wall
time per run over the rounds and the process CPU time per run (all threads).

Run:  KAVRO_BUILD_DIR=build/<dir> KAVRO_QUICKJS_WASM_PATH=$(scripts/build_quickjs_wasm.sh) \\
      .venv/bin/python bench/sandbox_js_bench.py [rounds] [runs-per-block]
"""

import asyncio
import os
import sys
import time

import build_dir  # noqa: F401  (before kavro: picks the module under test)

import quickjs  # noqa: E402
from interleave import interleave, report  # noqa: E402
from kavro._core import Sandbox  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 400
WASM = os.environ.get("KAVRO_QUICKJS_WASM_PATH")
if not WASM:
    sys.exit("set KAVRO_QUICKJS_WASM_PATH (scripts/build_quickjs_wasm.sh prints it)")

SNIPPETS = {
    "print": "console.log('hello', 1 + 2)",
    "json": "console.log(JSON.stringify({a: [1, 2, 3], b: {c: 'd'}}.a.map(x => x * 2)))",
    "fib(18)": "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } console.log(fib(18))",
    "strings": "let s = ''; for (let i = 0; i < 2000; i++) s += i.toString(36); console.log(s.length)",
}

CONSOLE = "var __out = []; var console = {log: (...a) => { __out.push(a.join(' ')); }};"


def baseline_fresh(code):
    ctx = quickjs.Context()
    ctx.eval(CONSOLE)
    ctx.eval(code)
    return ctx.eval("__out.join('\\n')") + "\n"


_shared = quickjs.Context()


def baseline_reused(code):
    _shared.eval(CONSOLE)
    _shared.eval("{" + code + "}")  # a block: the snippets declare globals with let
    return _shared.eval("__out.join('\\n')") + "\n"


async def main():
    began = time.perf_counter()
    sandbox = Sandbox(backend="wasm", quickjs_wasm_path=WASM)
    built = time.perf_counter()
    first = await sandbox.execute_code("console.log(1)")
    cold_total = time.perf_counter() - began
    assert first["stdout"] == "1\n"
    start = time.perf_counter()
    baseline_fresh("console.log(1)")
    cold_baseline = time.perf_counter() - start
    print(f"cold start: sandbox build (module compile, start-up image) {(built - began) * 1000:.0f} ms, "
          f"with first run {cold_total * 1000:.0f} ms "
          f"(quickjs.Context + first eval {cold_baseline * 1000:.2f} ms)")
    print(f"{ROUNDS} rounds of {RUNS} runs per candidate, interleaved, order alternating; "
          "median (spread min-max) per run")

    for name, code in SNIPPETS.items():
        out = (await sandbox.execute_code(code))["stdout"]
        assert out == baseline_fresh(code) == baseline_reused(code), (name, out, baseline_fresh(code))

        async def native(n, code=code):
            for _ in range(n):
                result = await sandbox.execute_code(code)
                assert result["exit_code"] == 0, result

        async def parallel(n, code=code):
            for _ in range(n // 8):
                results = await asyncio.gather(*(sandbox.execute_code(code) for _ in range(8)))
                assert all(r["exit_code"] == 0 for r in results), results

        def fresh(n, code=code):
            for _ in range(n):
                baseline_fresh(code)

        def reused(n, code=code):
            for _ in range(n):
                baseline_reused(code)

        results = await interleave([("Sandbox", native), ("Sandbox, 8 at once", parallel),
                                    ("fresh Context", fresh), ("reused Context", reused)], ROUNDS, RUNS)
        report(f"{name}: {code}", results, "Sandbox", unit="us", scale=1e6)


asyncio.run(main())
