"""The main job, end to end on loopback: the development platform (coordinator,
engine and execution engine) starts in this process, a Python worker built
on kavro._core registers three components with async handlers, the
coordinator dispatches a handful of executions, and the demo prints what came
back: the outputs, the checkpoints, the journal events and the step
memoisation calls. It ends by itself.

    python3 examples/demo.py            # the installed module
    KAVRO_BUILD_DIR=build/<dir> python3 examples/demo.py   # a build tree
"""

from __future__ import annotations

import asyncio
import json
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if os.environ.get("KAVRO_BUILD_DIR"):
    sys.path.insert(0, str(Path(os.environ["KAVRO_BUILD_DIR"]) / "python"))
# The SDK's Python layer is not part of this repository: a stand-in supplies
# kavro.worker._trace_metadata; the development platform lives with the tests.
sys.path.insert(0, str(ROOT / "tests" / "support" / "kavro_stub"))
sys.path.insert(0, str(ROOT / "tests" / "platform"))

os.environ.setdefault("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1")  # telemetry stays on loopback
os.environ.setdefault("KAVRO_LOG", "error")
os.environ.setdefault("KAVRO_OTEL_LOG_FILTER", "error")

import devplatform  # noqa: E402
import kavro.worker as sdk_worker  # noqa: E402
from kavro import _core as core  # noqa: E402

DEADLINE_S = 25.0


def now_ns() -> int:
    return time.time_ns()


def reply(req, output: dict, *, event_type: str = "run.completed", sequence: int = 0):
    return core.PyExecuteComponentResponse(req.invocation_id, True, json.dumps(output).encode(), None, None,
                                           None, event_type, None, sequence, None)


class DemoService:
    """Three components; the worker is set once it exists."""

    def __init__(self, platform_address: str) -> None:
        self.worker: core.PyWorker | None = None
        self.checkpoints = core.PyCheckpointClient(platform_address)
        self.traces: dict[str, str] = {}

    async def handle(self, req):
        self.traces[req.invocation_id] = sdk_worker._trace_metadata.get().get("traceparent", "")
        handler = getattr(self, req.component_name)
        return await handler(req)

    async def greet(self, req):
        args = json.loads(req.input_data or b"{}")
        self.worker.queue_event(req.invocation_id, "step.started", b'{"step":"greet"}', 0, 1, {}, now_ns(), False)
        text = f"Hello, {args.get('name', 'world')}!"
        await self.worker.emit_event_async(req.invocation_id, "step.completed",
                                           json.dumps({"greeting": text}).encode(), 2, {}, now_ns())
        return reply(req, {"greeting": text})

    async def count_words(self, req):
        text = json.loads(req.input_data)["text"]
        words = text.split()
        for i, word in enumerate(words):  # streamed live, one delta per word
            self.worker.queue_event(req.invocation_id, "lm.stream.delta", json.dumps({"delta": word}).encode(),
                                    0, i, {}, now_ns(), True)
            await asyncio.sleep(0.03)  # a model would take its time between tokens
        return reply(req, {"words": len(words), "longest": max(words, key=len)})

    async def summarize(self, req):
        # A memoised step: the second execution of the same run reuses the stored result.
        run = json.loads(req.input_data)["run"]
        started = await self.checkpoints.step_started("demo-tenant", run, "step:summary:0", "summary", "function",
                                                      req.input_data)
        if started.memoized:
            summary = json.loads(started.cached_output)["summary"]
            source = "memoized"
        else:
            await asyncio.sleep(0.05)  # the expensive part
            summary = "three components, one worker"
            await self.checkpoints.step_completed("demo-tenant", run, "step:summary:0", "summary", "function",
                                                  json.dumps({"summary": summary}).encode(), 50)
            source = "computed"
        progress = reply(req, {"progress": "summary ready"}, event_type="progress.update", sequence=1)
        return [progress, reply(req, {"summary": summary, "source": source}, sequence=2)]


DISPATCHES = [
    dict(invocation_id="run-greet-1", component_name="greet", component_type=1, input_data=b'{"name":"Ada"}',
         lease_id="lease-1"),
    dict(invocation_id="run-words-1", component_name="count_words", component_type=4, is_streaming=True,
         lease_id="lease-2",
         input_data=b'{"text":"the quick brown fox jumps"}'),
    dict(invocation_id="run-sum-1:a", component_name="summarize", component_type=6, input_data=b'{"run":"r-77"}'),
    dict(invocation_id="run-sum-1:b", component_name="summarize", component_type=6, input_data=b'{"run":"r-77"}'),
    dict(invocation_id="run-score-1", component_name="exact_match", component_type=10,
         input_data=b'{"output":"42","expected":"42"}'),
]


async def wait_for(predicate, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


async def run_demo(p: devplatform.DevPlatform) -> int:
    service = DemoService(p.address)
    await service.checkpoints.connect()
    w = core.PyWorker(core.PyWorkerConfig("demo-service", "1.0.0", "python", 8))
    service.worker = w
    w.set_components([
        core.PyComponentInfo("greet", "function", input_schema='{"type":"object","properties":{"name":{"type":"string"}}}'),
        core.PyComponentInfo("count_words", "task"),
        core.PyComponentInfo("summarize", "agent", config={"max_attempts": "3"}),
    ])
    w.set_service_metadata({"team": "demo"})
    w.set_message_handler(service.handle)
    w.set_cancel_handler(lambda run_id: print(f"cancel requested for {run_id}"))
    w.set_event_loop(asyncio.get_running_loop())
    w.initialize()
    run_task = asyncio.ensure_future(w.run())

    if not await wait_for(lambda: p.coordinator.registered_streams() or run_task.done(), 10):
        print("the worker did not register in time")
        return 1
    if run_task.done():
        run_task.result()
    reg = p.coordinator.registered_streams()[-1].registration
    print(f"registered {reg.service_name} {reg.service_version} with components "
          f"{[c.name for c in reg.components]} (max_concurrency={reg.max_concurrency})")

    for d in DISPATCHES[:3]:
        p.coordinator.dispatch(**d)
    # The memoised run goes second, once the first has stored its step.
    await wait_for(lambda: any(r.invocation_id == "run-sum-1:a" and r.sequence == 2
                               for r in p.coordinator.responses()), 10)
    for d in DISPATCHES[3:]:
        p.coordinator.dispatch(**d)

    expected = {d["invocation_id"] for d in DISPATCHES}
    done = await wait_for(lambda: expected <= {r.invocation_id for r in p.coordinator.responses()}
                          and len(p.coordinator.responses()) >= len(DISPATCHES) + 2, 10)
    await asyncio.get_running_loop().run_in_executor(None, w.flush_workflow_checkpoints)
    await wait_for(lambda: p.execution_engine.requests("WriteJournalEventsBatch"), 3)
    await wait_for(lambda: len(p.execution_engine.events()) >= 5, 3)

    print("\n== replies on the worker stream ==")
    for r in p.coordinator.responses():
        print(f"  {r.invocation_id:<13} success={r.success} event={r.event_type:<15} seq={r.sequence} "
              f"lease={r.lease_id or '-':<3} output={r.output_data.decode()}")
    print("\n== trace context seen inside the handlers ==")
    for run_id, tp in service.traces.items():
        print(f"  {run_id:<13} traceparent={tp or '(none)'}")
    print("\n== checkpoints written to the execution engine ==")
    for c in p.execution_engine.requests("WriteCheckpoint"):
        print(f"  {c.run_id:<13} {c.event_type:<15} seq={c.sequence_number} data={c.event_data.decode()}")
    print("\n== journal events (batched boundary events) ==")
    for batch in p.execution_engine.requests("WriteJournalEventsBatch"):
        for e in batch.events:
            print(f"  {e.run_id:<13} {e.event_type:<15} data={e.event_data.decode()}")
    print("\n== streamed events (execution engine EventStream) ==")
    for e in p.execution_engine.events():
        print(f"  {e.run_id:<13} {e.event_type:<15} data={e.event_data.decode()}")
    print("\n== step memoisation calls to the engine ==")
    for c in p.engine.requests("Checkpoint"):
        cp = c.checkpoint
        print(f"  tenant={c.tenant_id} run={cp.run_id} step={cp.step_key} type={cp.checkpoint_type}")

    run_task.cancel()
    try:
        await run_task
    except asyncio.CancelledError:
        pass
    # End the platform's open calls before it stops, so it has nothing to cancel.
    p.execution_engine.close_event_streams()
    p.coordinator.close_streams()
    await wait_for(lambda: all(s.ended for s in p.coordinator.streams()) and
                   not p.execution_engine.open_event_streams(), 2)
    print("\nall executions answered" if done else "\nsome executions did not answer in time")
    return 0 if done else 1


def main() -> int:
    t0 = time.monotonic()
    with devplatform.DevPlatform() as p:
        os.environ["KAVRO_COORDINATOR_ENDPOINT"] = p.address
        os.environ["KAVRO_EE_ENDPOINT"] = p.address
        os.environ.pop("KAVRO_ENGINE_URL", None)
        os.environ.setdefault("KAVRO_WORKER_ID", "demo-worker")
        os.environ.setdefault("KAVRO_HEALTH_DIR", str(Path(os.environ.get("TMPDIR", "/tmp")) / "kavro-demo-health"))
        print(f"development platform on {p.address}")
        rc = asyncio.run(asyncio.wait_for(run_demo(p), DEADLINE_S))
    print(f"demo finished in {time.monotonic() - t0:.1f}s")
    return rc


if __name__ == "__main__":
    sys.exit(main())
