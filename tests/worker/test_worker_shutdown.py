"""A connection's clean-up over real gRPC: replies of handlers still running
when the worker is told to stop reach the coordinator, then the shutdown
notice, and then the worker closes its side of the stream."""

import asyncio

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
