#!/usr/bin/env python3
"""The delivery simulation's long run: many seeds of the swarm that the worker's
C++ tests run a few thousand of (sdk/sdk-core/tests/worker/delivery_sim_test.cc).

    scripts/delivery_sim.py                     # a million seeds, three at a time
    scripts/delivery_sim.py --seeds 100000 --first 5000000 --jobs 2

Seeds are run in chunks by the test binary of a built tree (build/ci, or
KAVRO_BUILD_DIR), each chunk in a process of its own. It stops at the first
failing seed (the lowest among the chunks run), prints what failed and the
command that replays that seed event by event, and exits 1; otherwise it
prints what the seeds did and exits 0. The verdict of a seed never depends on
the machine or its load: the simulation runs on a virtual clock.
"""

import argparse
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SUMMARY = re.compile(r"^delivery simulation: seeds (\d+)\.\.(\d+) .*?, (\d+) failing; (\d+) deltas")
FAILED_SEED = re.compile(r"^seed (\d+) \[")
BY_INVARIANT = re.compile(r"^  ([a-z-]+): \d+ seeds \(([\d ]+)\)", re.M)


def binary() -> Path:
    build = Path(os.environ.get("KAVRO_BUILD_DIR", ROOT / "build" / "ci"))
    path = build / "sdk" / "sdk-core" / "kavro_worker_tests"
    if not path.exists():
        sys.exit(f"{path} is missing: build it first (ninja -C {build} kavro_worker_tests)")
    return path


def run_chunk(test: Path, first: int, count: int, scale: float) -> tuple[int, int, str]:
    """(failing seeds, deltas, output) of seeds first .. first + count - 1."""
    env = dict(os.environ, KAVRO_SIM_FIRST_SEED=str(first), KAVRO_SIM_SEEDS=str(count),
               KAVRO_SIM_SCALE=str(scale), KAVRO_SIM_SHOW="1")
    out = subprocess.run([str(test), "--gtest_filter=DeliverySim.SwarmOfSeeds", "--gtest_brief=1"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace").stdout
    for line in out.splitlines():
        m = SUMMARY.match(line)
        if m:
            return int(m.group(3)), int(m.group(4)), out
    return -1, 0, out  # the binary itself failed (crash, sanitizer): the output tells


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=1_000_000, help="how many seeds (default a million)")
    ap.add_argument("--first", type=int, default=1_000_000, help="the first seed (default 1,000,000: past the CI seeds)")
    ap.add_argument("--jobs", type=int, default=3, help="processes at once (default 3)")
    ap.add_argument("--chunk", type=int, default=1000, help="seeds per process (default 1000)")
    ap.add_argument("--scale", type=float, default=1.0, help="the size of each seed's work (CI: 0.25; default 1)")
    ap.add_argument("--keep-going", action="store_true",
                    help="run every seed and list the failing ones by invariant, instead of stopping at the first")
    args = ap.parse_args()

    test = binary()
    starts = list(range(args.first, args.first + args.seeds, args.chunk))
    started = time.monotonic()
    done = deltas = 0
    failure: tuple[int, str] | None = None
    failing: dict[str, list[int]] = {}
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = {pool.submit(run_chunk, test, s, min(args.chunk, args.first + args.seeds - s), args.scale): s
                   for s in starts}
        # In seed order, so that the first failure reported is the lowest seed.
        for future, start in sorted(futures.items(), key=lambda kv: kv[1]):
            failed, chunk_deltas, out = future.result()
            if failed != 0:
                seed = next((int(m.group(1)) for m in map(FAILED_SEED.match, out.splitlines()) if m), start)
                failure = failure or (seed, out)
                if not args.keep_going or failed < 0:
                    for f in futures:
                        f.cancel()
                    break
                for m in BY_INVARIANT.finditer(out):
                    failing.setdefault(m.group(1), []).extend(int(x) for x in m.group(2).split())
            done += min(args.chunk, args.first + args.seeds - start)
            deltas += chunk_deltas
            if done % (args.chunk * 20) == 0:
                rate = done / (time.monotonic() - started)
                print(f"{done} seeds, {deltas} deltas, {len({s for v in failing.values() for s in v})} failing "
                      f"({rate:.0f} seeds/s)", flush=True)
    if failure and args.keep_going:
        print(f"{done} seeds ({args.first}..{args.first + args.seeds - 1}, scale {args.scale}), {deltas} deltas; "
              f"failing seeds by invariant (at most 12 shown per chunk):")
        for invariant, seeds in sorted(failing.items()):
            print(f"  {invariant}: {len(seeds)} ({' '.join(map(str, sorted(seeds)[:20]))})")
    if failure:
        seed, out = failure
        print(f"first failing seed: {seed}")
        print("\n".join(line for line in out.splitlines() if not line.startswith("[")))
        print(f"replay: KAVRO_SIM_SEED={seed} KAVRO_SIM_SCALE={args.scale} {test} --gtest_filter=DeliverySim.Replay")
        return 1
    print(f"{done} seeds ({args.first}..{args.first + args.seeds - 1}, scale {args.scale}): no failure; "
          f"{deltas} deltas in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
