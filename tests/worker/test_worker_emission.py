"""PyWorker's event emission: argument rules, the uninitialised worker, and
events and checkpoints reaching the execution engine or, with an engine URL,
the engine of the development platform."""

import asyncio

import pytest

from workerkit import core, response, start_worker, wait_until


def new_worker():
    return core.PyWorker(core.PyWorkerConfig("svc", "1.0.0", "python"))


EVENT = ("run-1", "step.completed", b"{}", 0, 1, {}, 123, False)


def test_every_method_needs_an_initialized_worker():
    w = new_worker()
    with pytest.raises(RuntimeError, match="^Worker not initialized$"):
        w.queue_event(*EVENT)
    with pytest.raises(RuntimeError, match="^Worker not initialized$"):
        w.emit_event_sync("run-1", "x", b"", 0, {}, 0)
    with pytest.raises(RuntimeError, match="^Worker not initialized$"):
        w.flush_workflow_checkpoints()

    async def in_loop():
        with pytest.raises(RuntimeError, match="^Worker not initialized$"):
            w.emit_event_async("run-1", "x", b"", 0, {}, 0)
        with pytest.raises(RuntimeError, match="^Worker not initialized$"):
            w.emit_event_batch_async([])

    asyncio.run(in_loop())


def test_argument_rules(worker_env):
    w = new_worker()
    w.initialize()
    with pytest.raises(TypeError, match="is_streaming"):
        w.queue_event("run-1", "x", b"", 0, 0, {}, 0, 1)
    with pytest.raises(TypeError, match="event_data"):
        w.queue_event("run-1", "x", "text", 0, 0, {}, 0, False)
    w.queue_event("run-1", "x", bytearray(b"ok"), 0, -1, {}, 0, False, correlation_id=None)
    np = pytest.importorskip("numpy")
    w.queue_event("run-1", "lm.stream.delta", b"{}", 1, 0, {}, 0, np.bool_(True))
    with pytest.raises(TypeError, match="is_streaming"):
        w.queue_event("run-1", "x", b"", 0, 0, {}, 0, np.int64(1))
    with pytest.raises(OverflowError):
        w.queue_event("run-1", "x", b"", 2**31, 0, {}, 0, False)
    with pytest.raises(TypeError, match="timeout_ms"):
        w.emit_event_sync("run-1", "x", b"", 0, {}, 0, None)
    with pytest.raises(TypeError, match="events"):
        w.emit_event_batch_async([("run-1", "x", b"", 0, {})])  # five items, before any awaitable
    with pytest.raises(TypeError, match="events"):
        w.emit_event_batch_async("not a list")


def test_emit_sync_before_any_run(worker_env):
    w = new_worker()
    w.initialize()
    with pytest.raises(RuntimeError) as e:
        w.emit_event_sync("run-1", "step.completed", b"{}", 1, {}, 0)
    assert str(e.value) == ("Failed to emit checkpoint sync: Connection error: "
                            "Worker not running, cannot emit checkpoint")


def test_flush_waits_only_once_something_was_queued(worker_env):
    import time
    w = new_worker()
    w.initialize()
    t0 = time.monotonic()
    assert w.flush_workflow_checkpoints() == 0
    assert time.monotonic() - t0 < 0.1
    for i in range(3):
        w.queue_event("run-1", "step.completed", b"{}", 0, i, {}, 0, False)
    t0 = time.monotonic()
    assert w.flush_workflow_checkpoints() == 3
    assert time.monotonic() - t0 >= 0.19
    w.queue_event("run-1", "lm.stream.delta", b"{}", 2, 3, {}, 0, True)
    w.queue_event("run-1", "lm.stream.delta", b"{}", 2, 4, {}, 0, True)
    assert w.flush_workflow_checkpoints() == 5


def test_events_and_checkpoints_reach_the_execution_engine(worker_env):
    p = worker_env
    ee = p.execution_engine

    async def handler(req):
        worker = holder["w"].worker
        worker.queue_event(req.invocation_id, "step.started", b'{"s":1}', 0, 1, {"k": "v"}, 10, False,
                           correlation_id="c-1")
        await worker.emit_event_async(req.invocation_id, "step.completed", b'{"ok":true}', 2, {}, 20)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, lambda: worker.emit_event_sync(
            req.invocation_id, "checkpoint.sync", b"{}", 3, {}, 30, timeout_ms=5000))
        return response(req, b"done")

    holder = {}

    async def main():
        holder["w"] = await start_worker(p, handler)
        p.coordinator.dispatch(invocation_id="run-ee", component_name="greet")
        await wait_until(p.coordinator.responses, what="reply")
        await wait_until(lambda: ee.requests("WriteJournalEventsBatch"), what="journal batch")
        await holder["w"].stop()

    asyncio.run(main())
    checkpoints = {r.event_type: r for r in ee.requests("WriteCheckpoint")}
    assert checkpoints["step.completed"].run_id == "run-ee"
    assert checkpoints["step.completed"].event_data == b'{"ok":true}'
    assert checkpoints["step.completed"].sequence_number == 2
    assert checkpoints["checkpoint.sync"].sequence_number == 3
    events = [e for batch in ee.requests("WriteJournalEventsBatch") for e in batch.events]
    started = [e for e in events if e.event_type == "step.started"]
    assert started and started[0].run_id == "run-ee" and started[0].correlation_id == "c-1"


def test_engine_mode_checkpoints_and_batches(worker_env, monkeypatch):
    p = worker_env
    monkeypatch.setenv("KAVRO_ENGINE_URL", p.address)

    async def handler(req):
        worker = holder["w"].worker
        await worker.emit_event_async(req.invocation_id, "step.completed", b'{"n":1}', 1, {}, 5)
        await worker.emit_event_batch_async([
            (req.invocation_id, "progress.a", b"1", 2, {}, 6),
            (req.invocation_id, "progress.b", bytearray(b"2"), 3, {"k": "v"}, 7),
        ])
        return response(req)

    holder = {}

    async def main():
        holder["w"] = await start_worker(p, handler)
        p.coordinator.dispatch(invocation_id="run-en", component_name="greet")
        await wait_until(p.coordinator.responses, what="reply")
        await holder["w"].stop()

    asyncio.run(main())
    appended = p.engine.requests("Append")
    assert [(a.record.run_id, a.record.event_type, a.record.data) for a in appended] == [
        ("run-en", "step.completed", b'{"n":1}')]
    (batch,) = p.engine.requests("AppendBatch")[:1]
    assert [(r.event_type, r.data) for r in batch.records] == [("progress.a", b"1"), ("progress.b", b"2")]
