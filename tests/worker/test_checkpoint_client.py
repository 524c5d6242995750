"""PyCheckpointClient against the development platform's engine, reached at the
coordinator address: the four calls, memoisation, and the failure texts."""

import asyncio

import grpc
import pytest

from workerkit import core, devplatform

en = devplatform.engine_pb2


def test_four_calls_and_memoisation(platform):
    async def main():
        c = core.PyCheckpointClient(platform.address)
        await c.connect()
        first = await c.step_started("t1", "run-1", "step:greet:0", "greet", "function", None)
        done = await c.step_completed("t1", "run-1", "step:greet:0", "greet", "function", b'{"out":1}', None)
        again = await c.step_started("t1", "run-1", "step:greet:0", "greet", "function", b"in")
        failed = await c.step_failed("t1", "run-1", "step:x:0", "x", "activity", "boom", "ValueError")
        memo = await c.get_memoized_step("t1", "run-1", "step:greet:0")
        missing = await c.get_memoized_step("t1", "run-1", "step:none:0")
        return first, done, again, failed, memo, missing

    first, done, again, failed, memo, missing = asyncio.run(main())
    assert (first.success, first.memoized, first.error_message, first.cached_output) == (True, False, "", b"")
    assert done.success and not done.memoized
    assert (again.memoized, again.cached_output) == (True, b'{"out":1}')
    assert failed.success
    assert memo == b'{"out":1}' and missing is None
    with pytest.raises(AttributeError):
        first.success = False

    sent = [r.checkpoint for r in platform.engine.requests("Checkpoint")]
    assert [s.checkpoint_type for s in sent] == [
        en.CHECKPOINT_TYPE_STEP_STARTED, en.CHECKPOINT_TYPE_STEP_COMPLETED, en.CHECKPOINT_TYPE_STEP_STARTED,
        en.CHECKPOINT_TYPE_STEP_FAILED]
    assert sent[0].payload == b"" and sent[1].latency_ms == 0
    assert (sent[3].error_message, sent[3].error_type, sent[3].payload) == ("boom", "ValueError", b"")
    assert all(r.tenant_id == "t1" for r in platform.engine.requests("Checkpoint"))


def test_refused_checkpoint_is_a_result_and_failures_raise(platform):
    platform.engine.faults.fail(grpc.StatusCode.INVALID_ARGUMENT, "bad step", method="Checkpoint")
    platform.engine.faults.fail(grpc.StatusCode.NOT_FOUND, "gone", method="FindByStepKey")

    async def main():
        c = core.PyCheckpointClient(platform.address)
        with pytest.raises(RuntimeError, match=r"^Checkpoint client not connected\. Call connect\(\) first\.$"):
            await c.step_started("t", "r", "k", "n", "function", None)
        assert platform.engine.requests("Checkpoint") == []
        await c.connect()
        await c.connect()  # the second client replaces the first
        with pytest.raises(RuntimeError, match="^Checkpoint call failed: Connection error: Checkpoint failed: "):
            await c.step_completed("t", "r", "k", "n", "function", b"x", 12)
        with pytest.raises(RuntimeError, match="^FindByStepKey call failed: "):
            await c.get_memoized_step("t", "r", "k")
        ok = await c.step_completed("t", "r", "k", "n", "function", b"x", 12)
        assert ok.success

    asyncio.run(main())
    assert platform.engine.requests("Checkpoint")[-1].checkpoint.latency_ms == 12


def test_endpoint_defaults_and_connect_failures(monkeypatch):
    monkeypatch.setenv("KAVRO_COORDINATOR_ENDPOINT", "")
    with pytest.raises(TypeError, match="endpoint"):
        core.PyCheckpointClient(5)

    async def main():
        with pytest.raises(ConnectionError, match="^Failed to connect to coordinator: "):
            await core.PyCheckpointClient().connect()
        with pytest.raises(ConnectionError, match="^Failed to connect to coordinator: "):
            await core.PyCheckpointClient("not a uri").connect()

    asyncio.run(main())
    c = core.PyCheckpointClient()
    with pytest.raises(TypeError, match="output_payload"):
        c.step_completed("t", "r", "k", "n", "function", None, None)
    with pytest.raises(TypeError, match="input_payload"):
        c.step_started("t", "r", "k", "n", "function", "text")
