"""A connection's clean-up over real gRPC: replies of handlers still running
when the worker is told to stop reach the coordinator, then the shutdown
notice, and then the worker closes its side of the stream."""

import asyncio
import gc
import os
import time

import pytest

from workerkit import core, devplatform, response, start_worker, wait_until

co = devplatform.coordinator_pb2
rs = devplatform.runtime_service_pb2


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def health_answer(stream):
    return co.RuntimeMessage(worker_id=stream.worker_id or "",
                             health_response=co.HealthResponse(ack=True, timestamp=1, message="ok"))


@pytest.mark.parametrize("trigger", ["draining notice", "run cancelled"])
def test_reply_of_a_running_handler_precedes_the_shutdown_notice(worker_env, monkeypatch, trigger):
    p = worker_env
    monkeypatch.setenv("KAVRO_MAX_RETRIES", "5")  # a drained worker reconnects
    entered = asyncio.Event()
    release = asyncio.Event()

    async def handler(req):
        entered.set()
        await release.wait()
        return response(req, b"late")

    async def main():
        w = await start_worker(p, handler)
        stream = p.coordinator.registered_streams()[-1]
        p.coordinator.dispatch(invocation_id="slow-1", component_name="greet", lease_id="L1")
        await asyncio.wait_for(entered.wait(), 10)
        if trigger == "draining notice":
            p.coordinator.drain(stream=stream)
            stopping = None
        else:
            stopping = asyncio.ensure_future(w.stop())
        # The worker is now waiting for its pool; the coordinator keeps talking
        # (heartbeat answers) meanwhile.
        for _ in range(3):
            await asyncio.sleep(0.1)
            stream.send(health_answer(stream))
        release.set()
        await wait_until(lambda: stream.ended, what="the worker to end its stream")
        if stopping is not None:
            await stopping
        else:
            await w.stop()
        return [m.WhichOneof("message_type") for m in stream.received()]

    cases = run(main())
    assert "dispatch_component_response" in cases, cases
    assert cases.count("worker_shutdown") == 1, cases
    assert cases.index("dispatch_component_response") < cases.index("worker_shutdown"), cases
    assert cases[-1] == "worker_shutdown", cases
    (reply,) = [r for r in p.coordinator.responses() if r.invocation_id == "slow-1"]
    assert reply.output_data == b"late"


@pytest.mark.parametrize("ending", ["drain", "replaced"])
def test_a_winding_down_connection_still_delivers_answers_and_cancels(worker_env, monkeypatch, ending):
    """After a drain notice or a replacement the worker still reads its
    stream until it closes: a run that asks the runtime service for an entity
    state gets the answer at once, and a cancel sent then reaches the run."""
    p = worker_env
    monkeypatch.setenv("KAVRO_MAX_RETRIES", "5")  # a drained worker reconnects
    p.coordinator.runtime_service_handler = lambda req: rs.RuntimeServiceResponse(
        request_id=req.request_id, success=True,
        entity_state_load=rs.EntityStateLoadResult(found=True, state_json=b'{"n":3}', version=3))
    mgr = core.EntityStateManager("tenant")
    entered = asyncio.Event()
    go = asyncio.Event()
    seen = {}

    async def handler(req):
        entered.set()
        await go.wait()
        t0 = time.monotonic()
        try:
            seen["load"] = await mgr.py_load_state("counter", "c1")
        except RuntimeError as e:
            seen["load"] = str(e)
        seen["load_took"] = time.monotonic() - t0
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            seen["cancelled"] = True
            raise
        return response(req, b"ran to the end")

    async def main():
        w = await start_worker(p, handler, entity_manager=mgr)
        stream = p.coordinator.registered_streams()[-1]
        p.coordinator.dispatch(invocation_id="wind-1", component_name="greet")
        await asyncio.wait_for(entered.wait(), 10)
        if ending == "drain":
            p.coordinator.drain(stream=stream)
        else:
            p.coordinator.replace_worker(stream=stream)
        await asyncio.sleep(0.5)  # the notice has ended the worker's main loop
        go.set()
        await wait_until(lambda: "load" in seen, timeout=15, what="the entity state answer")
        p.coordinator.cancel("wind-1", stream=stream)
        await wait_until(lambda: "cancelled" in seen, timeout=5, what="the cancel to reach the run")
        await wait_until(lambda: stream.ended, what="the worker to end its stream")
        await w.stop()

    run(main())
    assert seen["load"] == (True, b'{"n":3}', 3)
    assert seen["load_took"] < 5  # not the ten-second time-out of an unread answer
    assert not [r for r in p.coordinator.responses() if r.success and r.output_data == b"ran to the end"]


def test_a_replacement_during_a_drain_stops_the_worker(worker_env, monkeypatch):
    """A run holds a draining connection open; then the coordinator says
    another instance took the worker id. The run still finishes and its reply
    goes out, and the worker stops instead of registering again under the id
    the other instance holds."""
    p = worker_env
    monkeypatch.setenv("KAVRO_MAX_RETRIES", "5")  # a drained worker reconnects
    entered = asyncio.Event()
    release = asyncio.Event()

    async def handler(req):
        entered.set()
        await release.wait()
        return response(req, b"finished")

    async def main():
        w = await start_worker(p, handler)
        stream = p.coordinator.registered_streams()[-1]
        p.coordinator.dispatch(invocation_id="drained-1", component_name="greet", lease_id="L1")
        await asyncio.wait_for(entered.wait(), 10)
        p.coordinator.drain(stream=stream)
        await asyncio.sleep(0.3)
        p.coordinator.replace_worker(stream=stream)
        await asyncio.sleep(0.3)
        release.set()
        try:
            await asyncio.wait_for(asyncio.shield(w.task), 15)
        finally:
            await w.stop()
        return [m.WhichOneof("message_type") for m in stream.received()]

    cases = run(main())
    assert len(p.coordinator.registered_streams()) == 1
    (reply,) = [r for r in p.coordinator.responses() if r.invocation_id == "drained-1"]
    assert reply.output_data == b"finished"
    assert cases.count("worker_shutdown") == 1 and cases[-1] == "worker_shutdown", cases


def test_start_stop_cycles_leave_no_descriptor_or_reader_behind(worker_env):
    """Thirty PyWorkers started and stopped one after another in one process,
    each given the loop: the open descriptors and the loop's readers stay
    flat (each worker's wake-up descriptor leaves with it)."""
    p = worker_env

    async def handler(req):
        return response(req)

    def fds():
        return len(os.listdir("/proc/self/fd"))

    async def main():
        loop = asyncio.get_running_loop()

        async def cycle():
            w = await start_worker(p, handler)
            w.worker.set_event_loop(loop)  # a second call replaces the first's queue
            await w.stop()

        def readers():
            return len(loop._selector.get_map())

        # Besides its own: one reader for the binding's awaitables on this loop.
        steady = readers() + 1
        await cycle()  # the first run also sets up what lives as long as the process
        await wait_until(lambda: readers() <= steady, what="the first worker's readers to leave")
        before = fds(), readers()
        for _ in range(30):
            await cycle()
        # A run's last references go on the runtime's threads, a moment after it ends.
        gc.collect()
        await wait_until(lambda: readers() <= steady, what="every worker's readers to leave the loop")
        await wait_until(lambda: fds() <= before[0] + 3, what="descriptors back to where they were")
        return before, (fds(), readers())

    (fds_before, readers_before), (fds_after, readers_after) = run(main())
    assert readers_after == readers_before
    assert fds_after <= fds_before + 3
