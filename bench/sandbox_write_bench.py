"""Workspace file writes per second in the embedded sandbox: one small file
rewritten again and again, as a file with one link (the new content goes to a
new file renamed into place) and as a file with two links (written in place,
under the file's lock), awaited one after the other; and one 16 MiB write
given as bytes, as a memoryview and as a NumPy uint8 array, the three taking
turns in the same process (a buffer is taken whole, as bytes are).

With --baseline, each round runs this build and the baseline build in child
processes of their own (a module can be loaded once per process), the order
alternating from round to round. Printed per build and path: the wall time
and the child's CPU time per write, median over the rounds and spread.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/sandbox_write_bench.py \
          [--baseline build/<other>] [--rounds 5] [--writes 2000]
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

from interleave import spread

CONTENT = b"x" * 4096
BIG = 16 << 20
BIG_WRITES = 5


def child(writes):
    import build_dir  # noqa: F401  (before kavro: picks the module under test)
    from kavro._core import Sandbox

    out = {}
    with tempfile.TemporaryDirectory() as base:
        os.environ["TMPDIR"] = base
        box = Sandbox(backend="wasm")
        (ws,) = [os.path.join(base, d) for d in os.listdir(base) if d.startswith("kavro-sandbox-")]

        async def run(path):
            for _ in range(50):
                await box.write_file(path, CONTENT)
            wall, cpu = time.perf_counter(), time.process_time()
            for _ in range(writes):
                await box.write_file(path, CONTENT)
            return (time.perf_counter() - wall) / writes, (time.process_time() - cpu) / writes

        with open(os.path.join(ws, "linked"), "wb") as f:
            f.write(b"old")
        os.link(os.path.join(ws, "linked"), os.path.join(ws, "second-name"))
        for path in ("single", "linked"):
            out[path] = asyncio.run(run(path))

        import numpy as np
        data = bytes(range(256)) * (BIG // 256)
        forms = {"16MiB-bytes": data, "16MiB-memoryview": memoryview(data),
                 "16MiB-numpy": np.frombuffer(data, dtype=np.uint8)}

        async def big(form):
            wall, cpu = time.perf_counter(), time.process_time()
            await box.write_file("big", forms[form])
            return time.perf_counter() - wall, time.process_time() - cpu

        async def turns():
            taken = {form: ([], []) for form in forms}
            for _ in range(BIG_WRITES):
                for form in forms:
                    w, c = await big(form)
                    taken[form][0].append(w)
                    taken[form][1].append(c)
            return {form: (sorted(w)[len(w) // 2], sorted(c)[len(c) // 2]) for form, (w, c) in taken.items()}

        out.update(asyncio.run(turns()))
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--writes", type=int, default=2000)
    ap.add_argument("--child", action="store_true")
    args = ap.parse_args()
    if args.child:
        return child(args.writes)
    builds = [("this", os.environ.get("KAVRO_BUILD_DIR", ""))]
    if args.baseline:
        builds.append(("baseline", args.baseline))
    results = {}
    for r in range(args.rounds):
        for name, build in builds if r % 2 == 0 else builds[::-1]:
            env = dict(os.environ, KAVRO_BUILD_DIR=build)
            done = subprocess.run([sys.executable, __file__, "--child", "--writes", str(args.writes)], env=env,
                                  capture_output=True, text=True, check=True, timeout=600)
            for path, (wall, cpu) in json.loads(done.stdout.splitlines()[-1]).items():
                entry = results.setdefault((name, path), ([], []))
                entry[0].append(wall)
                entry[1].append(cpu)
    for (name, path), (wall, cpu) in sorted(results.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        if path.startswith("16MiB"):
            print(f"{path:16} {name:9} wall ms/write {spread(wall, 1e3)}   cpu ms/write {spread(cpu, 1e3)}")
        else:
            print(f"{path:16} {name:9} wall us/write {spread(wall, 1e6)}   cpu us/write {spread(cpu, 1e6)}")


if __name__ == "__main__":
    main()
