"""The dispatch path between the coordinator and the Python handler: plain
handlers that block on the worker, the invocation's fields on what the bridge
logs after the handler's first await, and the runtime context's trace ids."""

import asyncio

import pytest

from workerkit import response, start_worker, wait_until

TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT_SPAN = "00f067aa0ba902b7"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


def test_100_concurrent_plain_handlers_emitting_synchronously_all_complete(worker_env):
    """More concurrent blocking emissions than the runtime has threads: each
    waits for the runtime to send its checkpoint, which must never need the
    threads those handlers hold."""
    p = worker_env
    holder = {}

    def handler(req):
        holder["w"].worker.emit_event_sync(req.invocation_id, "checkpoint.sync", b"{}", 1, {}, 0, timeout_ms=30000)
        return response(req, b"done")

    async def main():
        holder["w"] = await start_worker(p, handler, max_concurrency=100)
        for i in range(100):
            p.coordinator.dispatch(invocation_id=f"sync-{i}", component_name="greet")
        await wait_until(lambda: len(p.coordinator.responses()) >= 100, timeout=60, what="100 replies")
        await holder["w"].stop()

    run(main())
    assert sorted(r.invocation_id for r in p.coordinator.responses()) == sorted(f"sync-{i}" for i in range(100))
    emitted = {r.run_id for r in p.execution_engine.requests("WriteCheckpoint")}
    assert emitted == {f"sync-{i}" for i in range(100)}


@pytest.mark.parametrize("failure, text", [
    ("raise", "Python async execution failed: ValueError: after the await"),
    ("wrong type", "Failed to extract Python response: 'str' object cannot be converted to "
                   "'PyExecuteComponentResponse'"),
])
def test_errors_after_the_first_await_carry_the_invocation(worker_env, capfd, failure, text):
    p = worker_env

    async def handler(req):
        await asyncio.sleep(0.01)  # resumed later, by whichever runtime thread is free
        if req.invocation_id == "after":
            return response(req, b"ok")
        if failure == "raise":
            raise ValueError("after the await")
        return "not a response"

    async def main():
        # One at a time: the second reply arrives only once the first
        # dispatch has ended and logged its error.
        w = await start_worker(p, handler, max_concurrency=1)
        p.coordinator.dispatch(invocation_id="inv-logged", component_name="greet")
        p.coordinator.dispatch(invocation_id="after", component_name="greet")
        await wait_until(p.coordinator.responses, what="the second reply")
        await w.stop()

    run(main())
    (line,) = [line for line in capfd.readouterr().out.splitlines() if f"message={text}" in line]  # console log
    assert "invocation.id=inv-logged" in line, line
    assert "component.name=greet" in line, line


@pytest.mark.parametrize("metadata, trace_id, span_id", [
    ({"traceparent": f"00-{TRACE}-{PARENT_SPAN}-01"}, TRACE, PARENT_SPAN),
    ({}, None, None),
    ({"traceparent": "not a traceparent"}, None, None),
])
def test_runtime_context_trace_ids_come_from_the_metadata_only(worker_env, metadata, trace_id, span_id):
    p = worker_env
    seen = {}

    async def handler(req):
        ctx = req.runtime_context
        seen.update(trace_id=ctx.trace_id, span_id=ctx.span_id)
        return response(req, b"ok")

    async def main():
        w = await start_worker(p, handler)
        p.coordinator.dispatch(invocation_id="inv-ctx", component_name="greet", metadata=metadata)
        await wait_until(p.coordinator.responses, what="reply")
        await w.stop()

    run(main())
    assert seen == {"trace_id": trace_id, "span_id": span_id}
