"""Streamed deltas per second and worker CPU per delta through the native
worker (kavro._core.PyWorker), this build against another one (an A/B of a
change to the delivery of streamed events).

    KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/stream_deltas.py --baseline-build DIR
        [--runs 50] [--deltas 1000] [--rounds 5] [--payload 64] [--engine-answer-ms 0]
        [--engine-reads-per-second 0]

Each build's worker runs in a process of its own against a development
platform of its own (tests/platform/run_devplatform.py) whose execution
engine reads its EventStreams at --engine-reads-per-second messages a second,
all streams together (0: at full speed), and answers each half-close after
--engine-answer-ms (an engine that far away; 0: at once). A block dispatches `runs`
streaming runs at once; each run's handler queues `deltas` deltas
(queue_event, streaming) and returns; the block ends when that platform has
every reply and every delta, at the engine or (while the worker takes the
engine as away) by the coordinator stream, which is counted too (the
journal queue is given room for every delta of a block, on both sides). The two
sides take turns (bench/interleave.py: the order alternates, a pause between
blocks; the first round is an uncounted warm-up). Printed per build, as
median (min-max) over the rounds: deltas/s and the worker's CPU (user +
system, every thread) per delta, from its own rusage.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import worker_throughput as wt  # noqa: E402


async def _child(address: str, deltas: int, payload: int) -> None:
    from kavro import _core as core

    os.environ["KAVRO_WORKER_ID"] = "bench-deltas"
    w = core.PyWorker(core.PyWorkerConfig("bench", "1.0.0", "python", 100))
    w.set_components([core.PyComponentInfo("noop", "function")])
    pad = b" " * payload

    async def handler(req):
        for i in range(deltas):
            w.queue_event(req.invocation_id, "lm.stream.delta", str(i).encode() + pad, 0, i, {}, i + 1, True)
        return core.PyExecuteComponentResponse(req.invocation_id, True, b"{}", None, None, None, "run.completed",
                                               None, None, None)

    w.set_message_handler(handler)
    await wt.run_until_told(w)


class Side:
    def __init__(self, name: str, build: str, env: dict, deltas: int, payload: int, answer_ms: int = 0,
                 reads_per_second: float = 0) -> None:
        from devplatform.process import DevPlatformProcess
        from interleave import CommandedProcess
        self.name = name
        self.deltas = deltas
        self.platform = DevPlatformProcess()
        self.child = None
        try:
            reading = {}
            if answer_ms:
                reading["answer_after"] = answer_ms / 1000
            if reads_per_second:
                reading["total_per_second"] = reads_per_second
            if reading:
                self.platform.command("read_event_streams", **reading)
            env = dict(env, KAVRO_BUILD_DIR=build, KAVRO_COORDINATOR_ENDPOINT=self.platform.address,
                       KAVRO_EE_ENDPOINT=self.platform.address)
            self.child = CommandedProcess([__file__, "--child", self.platform.address, str(deltas), str(payload)],
                                          env, "worker")
            self.platform.wait_streams(1, timeout=30, registered=True)
            self.platform.command("wait_calls", service="execution_engine", method="EventStream", count=1,
                                  timeout=30)
            self.runs = 0
            self.rounds = 0
            self.by_coordinator = 0
        except BaseException:
            self.close()
            raise

    def cpu(self) -> float:
        return self.child.command("mark")["cpu"]

    def block(self, n_deltas: int) -> None:
        runs = n_deltas // self.deltas
        self.platform.command("dispatch_many", count=runs, prefix=f"r{self.rounds}-", is_streaming=True)
        self.rounds += 1
        self.runs += runs
        # Every reply and delta, the deltas at the engine or (while it is
        # taken as away) by the coordinator stream.
        want = self.runs * (self.deltas + 1)
        got = self.platform.command("wait_delivered", count=want, timeout=120)
        if got["events"] + got["responses"] < want:
            raise TimeoutError(f"{self.name}: {got['events']} deltas reached the execution engine and "
                               f"{got['responses']} messages the coordinator, of {want}")
        self.by_coordinator = got["responses"] - self.runs

    def close(self) -> None:
        if self.child is not None:
            self.child.close()
        self.platform.close()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=50)
    ap.add_argument("--deltas", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--payload", type=int, default=64)
    ap.add_argument("--baseline-build", required=True)
    ap.add_argument("--engine-answer-ms", type=int, default=0)
    ap.add_argument("--engine-reads-per-second", type=float, default=0)
    a = ap.parse_args()
    wt._paths()
    from interleave import interleave, spread

    env = dict(os.environ)
    env.setdefault("KAVRO_LOG", "error")
    env["OTEL_EXPORTER_OTLP_ENDPOINT"] = "not a url"
    env["KAVRO_HEALTH_DIR"] = tempfile.gettempdir()
    env.pop("KAVRO_ENGINE_URL", None)
    # Room for every delta of a block: what is measured is delivery, not the queue's drops.
    env["KAVRO_JOURNAL_QUEUE_SIZE"] = str(2 * a.runs * a.deltas)
    env.pop("PYTHONPATH", None)
    this = str(Path(os.environ.get("KAVRO_BUILD_DIR", "build/ci")).resolve())
    sides = {}
    try:
        sides["this build"] = Side("this build", this, env, a.deltas, a.payload, a.engine_answer_ms,
                                   a.engine_reads_per_second)
        sides["baseline"] = Side("baseline", str(Path(a.baseline_build).resolve()), env, a.deltas, a.payload,
                                 a.engine_answer_ms, a.engine_reads_per_second)
        n = a.runs * a.deltas
        results = asyncio.run(interleave([(k, s.block, s.cpu) for k, s in sides.items()], a.rounds + 1, n))
    finally:
        for s in sides.values():
            s.close()
    print(f"{a.rounds} rounds of {a.runs} streaming runs x {a.deltas} deltas ({a.payload}-byte pad) per build, "
          f"engine answering after {a.engine_answer_ms} ms, reading "
          f"{f'{a.engine_reads_per_second:g}/s' if a.engine_reads_per_second else 'at full speed'}, "
          f"interleaved, order alternating; median (min-max)")
    for name, (wall, cpu) in results.items():
        rate = [1 / w for w in wall[1:]]
        print(f"  {name:<12} {spread(rate, digits=0):>24} deltas/s   worker CPU {spread(cpu[1:], 1e6, 2):>20} us/delta")
    import statistics
    r = statistics.median([1 / w for w in results["this build"][0][1:]]) / statistics.median(
        [1 / w for w in results["baseline"][0][1:]])
    c = statistics.median(results["this build"][1][1:]) / statistics.median(results["baseline"][1][1:])
    print(f"  this build / baseline: rate {r:.2f}x, CPU per delta {c:.2f}x")
    for name, s in sides.items():
        print(f"  {name}: {s.by_coordinator} of {s.runs * s.deltas} deltas by the coordinator stream")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        wt._paths()
        asyncio.run(_child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    else:
        main()
