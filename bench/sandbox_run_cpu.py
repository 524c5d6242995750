"""CPU per sandbox run across builds: each candidate is a child process that
imports kavro from its own build directory and runs a short script in its
own sandbox, block after block, when told; the parent runs the candidates'
blocks interleaved, the order alternating, and prints per candidate the
median (spread min-max) of the CPU time per run (user + system, every thread
of the child, from its rusage), the minor page faults per run and the wall
time per run.

Run:  taskset -c 2-3 .venv/bin/python bench/sandbox_run_cpu.py \\
        [--rounds 7] [--runs 2000] [--code "console.log('hi')"] \\
        NAME=BUILD_DIR:QJS_WASM [NAME=BUILD_DIR:QJS_WASM ...]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

CHILD = r"""
import asyncio, json, os, resource, sys, time
sys.path.insert(0, os.path.join(sys.argv[1], "python"))
from kavro._core import Sandbox

async def main():
    box = Sandbox(backend="wasm", quickjs_wasm_path=sys.argv[2])
    code = sys.argv[3]
    first = await box.execute_code(code)
    assert first["exit_code"] == 0, first
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        n = int(line)
        r0, w0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
        for _ in range(n):
            result = await box.execute_code(code)
            assert result["exit_code"] == 0, result
        r1, w1 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
        cpu = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
        print(json.dumps({"cpu": cpu / n, "minflt": (r1.ru_minflt - r0.ru_minflt) / n,
                          "wall": (w1 - w0) / n}), flush=True)

asyncio.run(main())
"""


def spread(values, scale, digits=1):
    v = [x * scale for x in values]
    return f"{statistics.median(v):.{digits}f} ({min(v):.{digits}f}-{max(v):.{digits}f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--runs", type=int, default=2000)
    ap.add_argument("--code", default="console.log('hi')")
    ap.add_argument("candidates", nargs="+", help="NAME=BUILD_DIR:QJS_WASM")
    args = ap.parse_args()

    children = []
    for spec in args.candidates:
        name, rest = spec.split("=", 1)
        build, wasm = rest.rsplit(":", 1)
        p = subprocess.Popen([sys.executable, "-c", CHILD, build, wasm, args.code], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        children.append((name, p))
    try:
        for name, p in children:
            assert json.loads(p.stdout.readline())["ready"], name
        results = {name: [] for name, _ in children}
        for r in range(args.rounds):
            order = children if r % 2 == 0 else children[::-1]
            for name, p in order:
                time.sleep(0.3)
                p.stdin.write(f"{args.runs}\n")
                p.stdin.flush()
                results[name].append(json.loads(p.stdout.readline()))
        print(f"{args.rounds} rounds of {args.runs} runs of {args.code!r}, interleaved, order alternating; "
              "median (spread min-max) per run")
        first = next(iter(results))
        base = statistics.median(x["cpu"] for x in results[first])
        for name, rows in results.items():
            cpu = [x["cpu"] for x in rows]
            # Each round's pair of blocks ran side by side: their ratio's spread says more than the medians'.
            ratios = [c / b["cpu"] for c, b in zip(cpu, results[first])]
            rel = "" if name == first else (f"  {100 * (statistics.median(cpu) / base - 1):+.1f}% vs {first} "
                                            f"(per round {spread([r - 1 for r in ratios], 100)}%)")
            print(f"{name:>14}: cpu {spread(cpu, 1e6)} us  minflt {spread([x['minflt'] for x in rows], 1, 1)}"
                  f"  wall {spread([x['wall'] for x in rows], 1e6)} us{rel}")
    finally:
        for _, p in children:
            p.stdin.close()
        for _, p in children:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
