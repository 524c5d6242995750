"""EntityStateManager through a running worker: requests leave as runtime-service
requests on the coordinator stream, answers come back through the worker's
pool, and an unanswered request times out after 10 seconds."""

import asyncio
import time

import pytest

from workerkit import core, devplatform, response, start_worker, wait_until

rs = devplatform.runtime_service_pb2


class EntityStore:
    """The platform side: versioned states, refusing stale saves."""

    def __init__(self):
        self.states = {}
        self.requests = []

    def __call__(self, req):
        self.requests.append(req)
        reply = self.answer(req)
        if reply is not None:
            reply.request_id = req.request_id
        return reply

    def answer(self, req):
        case = req.WhichOneof("operation")
        if case == "entity_state_load":
            op = req.entity_state_load
            key = (op.entity_type, op.entity_key, op.scope, op.scope_id)
            state, version = self.states.get(key, (b"", 0))
            return rs.RuntimeServiceResponse(success=True, entity_state_load=rs.EntityStateLoadResult(
                found=key in self.states, state_json=state, version=version))
        if case == "entity_state_save":
            op = req.entity_state_save
            key = (op.entity_type, op.entity_key, op.scope, op.scope_id)
            _, version = self.states.get(key, (b"", 0))
            if op.expected_version != version:
                return rs.RuntimeServiceResponse(success=False, error_message=f"version conflict: at {version}")
            self.states[key] = (op.state_json, version + 1)
            return rs.RuntimeServiceResponse(success=True,
                                             entity_state_save=rs.EntityStateSaveResult(new_version=version + 1))
        if case == "message_list":
            return rs.RuntimeServiceResponse(success=True, message_list=rs.MessageListResult(
                messages=[b"m1", b"m2"], has_more=True))
        if case == "session_create":
            return rs.RuntimeServiceResponse(success=True,
                                             session_create=rs.SessionCreateResult(session_id="srv-session"))
        if case == "message_send":
            return rs.RuntimeServiceResponse(success=True, message_send=rs.MessageSendResult(message_id="msg-1"))
        return None


def test_not_connected_before_any_runtime_message():
    mgr = core.EntityStateManager("tenant")

    async def main():
        with pytest.raises(RuntimeError, match="^Not connected to platform$"):
            await mgr.py_load_state("counter", "k")
        with pytest.raises(RuntimeError, match="^Not connected to platform$"):
            await mgr.py_create_session("s", "c", "chat")
        assert await mgr.py_cache_stats() == (0, 0)

    asyncio.run(main())


def test_argument_errors_come_before_any_awaitable():
    mgr = core.EntityStateManager("tenant")
    with pytest.raises(TypeError, match="scope"):
        mgr.py_load_state("t", "k", None)
    with pytest.raises(TypeError, match="state_json"):
        mgr.py_save_state("t", "k", "text", 0)
    with pytest.raises(OverflowError):
        mgr.py_list_messages("c", 2**31)


def test_round_trips_through_the_worker(worker_env):
    p = worker_env
    store = EntityStore()
    p.coordinator.runtime_service_handler = store
    mgr = core.EntityStateManager("tenant-7")
    results = {}

    async def handler(req):
        v1 = await mgr.py_save_state("counter", "c1", b'{"n":1}', 0, "run", "r1")
        with pytest.raises(RuntimeError, match="^Platform error: version conflict: at 1$"):
            await mgr.py_save_state("counter", "c1", b'{"n":9}', 0, "run", "r1")
        results["load"] = await mgr.py_load_state("counter", "c1", scope="run", scope_id="r1")
        results["missing"] = await mgr.py_load_state("counter", "nope")
        before = len(store.requests)
        results["cached"] = await mgr.py_get_cached_or_load("counter", "c1", "run", "r1")
        results["cache_requests"] = len(store.requests) - before
        await mgr.py_invalidate_cache("counter", "c1", "run", "r1")
        results["reloaded"] = await mgr.py_get_cached_or_load("counter", "c1", "run", "r1")
        results["stats"] = await mgr.py_cache_stats()
        results["messages"] = await mgr.py_list_messages("conv", 0)
        results["session"] = await mgr.py_create_session("mine", "chat", "chat")
        results["sent"] = await mgr.py_send_message("conv", "text", [104, 105])
        await mgr.py_clear_cache()
        results["cleared"] = await mgr.py_cache_stats()
        return response(req, str(v1).encode())

    async def main():
        w = await start_worker(p, handler, entity_manager=mgr)
        p.coordinator.dispatch(invocation_id="run-e", component_name="greet")
        await wait_until(p.coordinator.responses, timeout=20, what="reply")
        await w.stop()

    asyncio.run(main())
    (reply,) = p.coordinator.responses()
    assert reply.output_data == b"1"
    assert results["load"] == (True, b'{"n":1}', 1)
    assert results["missing"] == (False, b"", 0)
    assert results["cached"] == (b'{"n":1}', 1) and results["cache_requests"] == 0
    assert results["reloaded"] == (b'{"n":1}', 1)
    assert results["stats"] == (1, 0)
    assert results["messages"] == [b"m1", b"m2"]
    assert results["session"] == "srv-session"
    assert results["sent"] == "msg-1"
    assert results["cleared"] == (0, 0)
    sent = p.coordinator.payloads("runtime_service_request")
    msgs = [m for m in p.coordinator.received() if m.WhichOneof("message_type") == "runtime_service_request"]
    assert all(m.metadata["project_id"] == "tenant-7" and m.worker_id == "" for m in msgs)
    assert len({r.request_id for r in sent}) == len(sent) and all(len(r.request_id) == 36 for r in sent)
    assert sent[0].entity_state_save.scope == "run" and sent[0].entity_state_save.state_json == b'{"n":1}'
    assert sent[-1].message_send.payload == b"hi"


def test_unanswered_request_times_out_after_ten_seconds(worker_env):
    p = worker_env
    p.coordinator.runtime_service_handler = lambda req: None
    mgr = core.EntityStateManager("")
    outcome = {}

    async def handler(req):
        t0 = time.monotonic()
        try:
            await mgr.py_load_state("counter", "k")
        except RuntimeError as e:
            outcome["error"] = str(e)
        outcome["elapsed"] = time.monotonic() - t0
        return response(req)

    async def main():
        w = await start_worker(p, handler, entity_manager=mgr)
        p.coordinator.dispatch(invocation_id="run-to", component_name="greet")
        await wait_until(p.coordinator.responses, timeout=30, what="reply")
        await w.stop()

    asyncio.run(main())
    assert outcome["error"] == "Operation timed out"
    assert 9.5 <= outcome["elapsed"] < 15
    (msg,) = [m for m in p.coordinator.received() if m.WhichOneof("message_type") == "runtime_service_request"]
    assert dict(msg.metadata) == {}  # no tenant, no project id


def test_set_entity_state_manager_type_check():
    w = core.PyWorker(core.PyWorkerConfig("svc", "1", "python"))
    with pytest.raises(TypeError, match="manager"):
        w.set_entity_state_manager(object())
    w.set_entity_state_manager(core.EntityStateManager("t"))
