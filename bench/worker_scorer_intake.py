"""Built-in scorer dispatches answered per second by the native worker, with
the execution engine up or mute (a loopback port that accepts connections
and never answers, so every scorer's run.started and run.completed
checkpoints wait out their time-outs), and the worker's CPU per scorer.

    KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/worker_scorer_intake.py [--scorers N] [--rounds R]
        [--engine up,mute] [--baseline-build DIR]

The worker (bench/worker_throughput.py's child, limit 4, a no-op handler it
never calls) runs in a process of its own against a development platform
(tests/platform/run_devplatform.py) of its own. A block pushes N exact_match
scorer dispatches in one go and ends when that platform has counted N
replies. With `--baseline-build` the native worker of another build runs
beside it, the two taking turns (bench/interleave.py: order alternating,
the first round a warm-up). Printed per build, as median (min-max) over the
rounds: scorers answered per second and worker CPU per scorer.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import tempfile
from pathlib import Path

import worker_throughput as wt

SCORER_INPUT = '{"output":"a","expected":"a","input":null,"config":{}}'


class Side:
    """One worker process of one build and its own platform."""

    def __init__(self, build: str, engine: str, mute: str, env: dict) -> None:
        from devplatform.process import DevPlatformProcess
        self.platform = DevPlatformProcess()
        self.child = None
        try:
            env = dict(env, KAVRO_BUILD_DIR=build, KAVRO_COORDINATOR_ENDPOINT=self.platform.address,
                       KAVRO_EE_ENDPOINT=mute if engine == "mute" else self.platform.address)
            self.child = wt.Child("native", self.platform.address, "async", 4, env)
            self.platform.wait_streams(1, timeout=30, registered=True)
            self.sent = 0
            self.rounds = 0
        except BaseException:
            self.close()
            raise

    def cpu(self) -> float:
        return self.child.usage()["cpu"]

    def block(self, count: int) -> None:
        self.platform.command("dispatch_many", count=count, prefix=f"r{self.rounds}-", component="exact_match",
                              component_type=10, input_data=SCORER_INPUT)
        self.rounds += 1
        self.sent += count
        got = self.platform.command("wait_responses", timeout=610, count=self.sent, within=600)["responses"]
        if got < self.sent:
            raise TimeoutError(f"{got} of {self.sent} replies arrived")

    def close(self) -> None:
        if self.child is not None:
            self.child.close()
        self.platform.close()


def main() -> None:
    wt._paths()
    from interleave import interleave, spread
    ap = argparse.ArgumentParser()
    ap.add_argument("--scorers", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--engine", default="up,mute")
    ap.add_argument("--baseline-build", default=None)
    a = ap.parse_args()
    builds = {"this build": str(Path(os.environ.get("KAVRO_BUILD_DIR", "build/dev")).resolve())}
    if a.baseline_build:
        builds["baseline build"] = str(Path(a.baseline_build).resolve())
    env = dict(os.environ, KAVRO_LOG="error", OTEL_EXPORTER_OTLP_ENDPOINT="not a url",
               KAVRO_HEALTH_DIR=tempfile.gettempdir())
    env.pop("KAVRO_ENGINE_URL", None)
    env.pop("PYTHONPATH", None)
    mute = socket.create_server(("127.0.0.1", 0), backlog=4096)  # completes handshakes, never answers
    mute_address = f"http://127.0.0.1:{mute.getsockname()[1]}"
    print(f"{a.rounds} rounds of {a.scorers} scorer dispatches per build, interleaved, order alternating; "
          "median (min-max) over the rounds")
    for engine in a.engine.split(","):
        sides = {}
        try:
            for name, build in builds.items():
                sides[name] = Side(build, engine, mute_address, env)
            results = asyncio.run(interleave([(k, s.block, s.cpu) for k, s in sides.items()], a.rounds + 1,
                                             a.scorers))
        finally:
            for side in sides.values():
                side.close()
        print(f"execution engine {engine}:")
        for name, (wall, cpu) in results.items():
            print(f"  {name:<15} {spread([1 / w for w in wall[1:]], digits=0):>22} scorers/s  "
                  f"CPU {spread(cpu[1:], 1e6):>22} us/scorer", flush=True)
    mute.close()


if __name__ == "__main__":
    main()
