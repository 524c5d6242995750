"""A connection's clean-up over real gRPC: replies of handlers still running
when the worker is told to stop reach the coordinator, then the shutdown
notice, and then the worker closes its side of the stream."""

import asyncio
import gc
import os

import pytest

from workerkit import devplatform, response, start_worker, wait_until

co = devplatform.coordinator_pb2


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
