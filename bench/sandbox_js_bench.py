"""JavaScript executions per second of the embedded sandbox (Sandbox, QuickJS
compiled to WebAssembly on wasmtime, one fresh instance per run) beside the
`quickjs` PyPI package running the same snippets natively in this process,
and the cost of one cold start (build the sandbox, which compiles the module,
plus its first run).

The baseline is what a Python developer would write for isolated runs: a fresh
quickjs.Context per snippet with a console.log that collects the output, read
back as text; a second baseline reuses one Context (no isolation between
runs). The native side pays every conversion a user pays: the awaitable, the
request, the result dict.

Run:  KAVRO_BUILD_DIR=build/<dir> KAVRO_QUICKJS_WASM_PATH=$(scripts/build_quickjs_wasm.sh) \
      .venv/bin/python bench/sandbox_js_bench.py [seconds-per-case]
"""

import asyncio
import os
import sys
import time

_build = os.environ.get("KAVRO_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "python"))

import quickjs  # noqa: E402
from kavro._core import Sandbox  # noqa: E402

BUDGET = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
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


def rate_sync(fn, budget):
    calls, start = 0, time.perf_counter()
    while time.perf_counter() - start < budget:
        fn()
        calls += 1
    return calls / (time.perf_counter() - start)


async def rate_sandbox(sandbox, code, budget, parallel=1):
    calls, start = 0, time.perf_counter()
    while time.perf_counter() - start < budget:
        results = await asyncio.gather(*(sandbox.execute_code(code) for _ in range(parallel)))
        assert all(r["exit_code"] == 0 for r in results), results
        calls += parallel
    return calls / (time.perf_counter() - start)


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
    print(f"cold start: sandbox build (module compile) {(built - began) * 1000:.0f} ms, "
          f"with first run {cold_total * 1000:.0f} ms "
          f"(quickjs.Context + first eval {cold_baseline * 1000:.2f} ms)")

    print(f"{'snippet':<10} {'sandbox/s':>10} {'8-par/s':>10} {'fresh ctx/s':>12} {'reused/s':>10} "
          f"{'vs fresh':>9} {'vs reused':>10}")
    for name, code in SNIPPETS.items():
        out = (await sandbox.execute_code(code))["stdout"]
        assert out == baseline_fresh(code), (name, out, baseline_fresh(code))
        native = await rate_sandbox(sandbox, code, BUDGET)
        parallel = await rate_sandbox(sandbox, code, BUDGET, parallel=8)
        fresh = rate_sync(lambda: baseline_fresh(code), BUDGET)
        reused = rate_sync(lambda: baseline_reused(code), BUDGET)
        print(f"{name:<10} {native:>10.0f} {parallel:>10.0f} {fresh:>12.0f} {reused:>10.0f} "
              f"{native / fresh:>8.2f}x {native / reused:>9.2f}x")


asyncio.run(main())
