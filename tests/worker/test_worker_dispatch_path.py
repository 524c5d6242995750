"""The dispatch path between the coordinator and the Python handler: plain
handlers that block on the worker, the invocation's fields on what the bridge
logs after the handler's first await, the runtime context's trace ids, and
a worker without the SDK's Python layer."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap

import pytest

from workerkit import child_main, response, start_worker, wait_until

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


LAYER_CHILD = textwrap.dedent("""
    import asyncio, contextvars, json, sys, types
    sys.path[:0] = {paths!r}
    from kavro import _core as core

    lookups = []

    class Spy:
        # Counts the searches for the SDK's Python layer, which is not installed here.
        def find_spec(self, name, path=None, target=None):
            if name == "kavro.worker":
                lookups.append(name)
            return None

    sys.meta_path.insert(0, Spy())
    layer = types.ModuleType("kavro.worker")
    layer._trace_metadata = contextvars.ContextVar("_trace_metadata", default={{}})

    async def handler(req):
        seen = {{"lookups": len(lookups), "headers": dict(layer._trace_metadata.get())}}
        if req.invocation_id == "appear":
            sys.modules["kavro.worker"] = layer  # the layer is imported now
        return core.PyExecuteComponentResponse(req.invocation_id, True, json.dumps(seen).encode(), None, None,
                                               None, "run.completed", None, None, None)

    {main}
    asyncio.run(main())
""")


def test_a_missing_python_layer_is_searched_once_and_found_when_it_appears(worker_env):
    """Without kavro.worker on the path every dispatch used to search sys.path
    for it again; the miss is remembered, and the module is used from the
    dispatch after it shows up in sys.modules."""
    p = worker_env
    build = os.environ.get("KAVRO_BUILD_DIR")
    paths = [os.path.join(build, "python")] if build else []
    proc = subprocess.Popen([sys.executable, "-c", LAYER_CHILD.format(paths=paths, main=child_main(1))], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        p.coordinator.wait_for_registration(timeout=30)
        seen = {}
        ids = ["run-0", "run-1", "run-2", "appear", "after"]
        for i, run_id in enumerate(ids):
            p.coordinator.dispatch(invocation_id=run_id, component_name="greet",
                                   metadata={"traceparent": f"00-{TRACE}-{PARENT_SPAN}-01"})
            p.wait_for(lambda: len(p.coordinator.responses()) > i, timeout=20, what=f"the reply to {run_id}")
            reply = p.coordinator.responses()[i]
            seen[reply.invocation_id] = json.loads(reply.output_data)
    finally:
        proc.kill()
        proc.communicate(timeout=30)
    assert [seen[i]["lookups"] for i in ids] == [1, 1, 1, 1, 1]
    assert [bool(seen[i]["headers"]) for i in ids] == [False, False, False, False, True]
    assert seen["after"]["headers"]["traceparent"].split("-")[1] == TRACE
