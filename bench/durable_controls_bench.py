"""Durable controls of two builds side by side: each build's module runs in a
process of its own (two builds cannot share one interpreter), both against one
development platform that answers every runtime service request at once, and
the blocks of calls are interleaved round by round (bench/interleave.py).

Per call: the wall time and the CPU time of the calling process (all its
threads: the control's thread and the runtime's). The platform's CPU is not
counted; it does the same work for both builds.

Run:  .venv/bin/python bench/durable_controls_bench.py BUILD_A BUILD_B [rounds] [calls-per-block]
      (BUILD_* are build directories, e.g. build/dev of two worktrees; each
      line after the first says how the last one compares with it)
"""

import asyncio
import json
import os
import resource
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "platform"))

CASES = {
    # name: (control, argument)
    "checkpoint, 20-byte note": ("checkpoint", "n" * 20),
    "checkpoint, 100 KB note": ("checkpoint", "n" * 100_000),
    "signal wait": ("wait", "approve"),
}


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def child():
    """Runs in a candidate's process: one Context.with_runtime, then each
    stdin line "CASE\\tN" runs N calls of that case; "cpu" answers the
    process's CPU seconds."""
    from kavro import _core as core

    ctx = core.Context.with_runtime("tenant", "sess", "run-1", "step-1", 1, "inv-1")
    calls = {
        "checkpoint": ctx.runtime().checkpoint,
        "wait": ctx.signals().wait,
    }
    for control, argument in CASES.values():  # warm: connection, caches
        for _ in range(20):
            calls[control](argument)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line == "cpu":
            print(json.dumps({"cpu": cpu_seconds()}), flush=True)
            continue
        case, n = line.split("\t")
        control, argument = CASES[case]
        call = calls[control]
        for _ in range(int(n)):
            call(argument)
        print(json.dumps({"done": True}), flush=True)


def main():
    from interleave import CommandedProcess, interleave, report
    import devplatform

    builds = [a for a in sys.argv[1:] if not a.isdigit()]
    numbers = [int(a) for a in sys.argv[1:] if a.isdigit()]
    rounds = numbers[0] if numbers else 7
    n = numbers[1] if len(numbers) > 1 else 300
    if len(builds) < 2:
        sys.exit(__doc__)
    with devplatform.DevPlatformProcess({"coordinator": {"runtime_service": {"auto_reply": True}}}) as platform:
        procs = []
        for build in builds:
            env = {k: v for k, v in os.environ.items() if not k.startswith(("KAVRO_", "OTEL_"))}
            env["PYTHONPATH"] = os.pathsep.join([os.path.join(os.path.abspath(build), "python")] + sys.path)
            env["KAVRO_COORDINATOR_ENDPOINT"] = platform.address
            p = CommandedProcess([__file__, "--child"], env, build)
            line = p.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the process of {build} did not start")
            procs.append((build, p))
        try:
            print(f"load before: {os.getloadavg()}")
            for case in CASES:
                candidates = [(build, (lambda k, p=p, case=case: p.command(f"{case}\t{k}")),
                               (lambda p=p: p.command("cpu")["cpu"])) for build, p in procs]
                results = asyncio.run(interleave(candidates, rounds, n))
                report(f"{case} ({rounds} rounds x {n} calls)", results, builds[-1], unit="us", scale=1e6)
            print(f"load after: {os.getloadavg()}")
        finally:
            for _, p in procs:
                p.close()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child()
    else:
        main()
