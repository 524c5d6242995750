"""The development platform answers a plain grpcio client the way the worker
will see it: registration modes, pushes on the worker stream, recording of
calls with their peers, and injected faults."""

import queue
import threading

import grpc
import pytest

import devplatform
from devplatform import coordinator_pb2 as co
from devplatform import coordinator_pb2_grpc as co_grpc
from devplatform import engine_pb2 as en
from devplatform import engine_pb2_grpc as en_grpc
from devplatform import execution_engine_pb2 as ee
from devplatform import execution_engine_pb2_grpc as ee_grpc
from devplatform.server import ACK, CLOSE, ERROR, REFUSE, SILENT, WRONG_FIRST


class Worker:
    """A minimal worker side of WorkerStream over grpcio's blocking API."""

    def __init__(self, platform, worker_id="worker-1", first=None, timeout=5.0):
        self.channel = grpc.insecure_channel(f"{platform.host}:{platform.port}")
        self._out = queue.Queue()
        self._out.put(first or co.ServiceMessage(
            worker_id=worker_id,
            register_service=co.RegisterService(service_name="svc", service_version="1",
                                                max_concurrency=100, worker_mode=1)))
        stub = co_grpc.WorkerCoordinatorServiceStub(self.channel)
        self.call = stub.WorkerStream(self._requests(), metadata=[("x-kavro-worker-id", worker_id)],
                                      timeout=timeout)

    def _requests(self):
        while True:
            msg = self._out.get()
            if msg is None:
                return
            yield msg

    def send(self, msg):
        self._out.put(msg)

    def recv(self):
        return next(self.call)

    def close(self):
        self._out.put(None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        self.call.cancel()
        self.channel.close()


def test_registration_and_dispatch_round_trip(dev_platform):
    p = dev_platform
    with Worker(p) as w:
        ack = w.recv()
        assert ack.WhichOneof("message_data") == "register_service_response"
        assert ack.register_service_response.ack
        stream = p.coordinator.wait_for_registration()
        assert stream.worker_id == "worker-1"
        assert stream.peer.startswith("ipv4:127.0.0.1:") or stream.peer.startswith("ipv6:")
        assert stream.registration.service_name == "svc"
        assert stream.registration.max_concurrency == 100

        sent = p.coordinator.dispatch(invocation_id="run-1:0", component_name="greet", component_type=1,
                                      input_data=b'{"name":"x"}', metadata={"project_id": "p"})
        got = w.recv()
        assert got.dispatch_component == sent
        assert got.worker_id == "worker-1"

        w.send(co.ServiceMessage(worker_id="worker-1", dispatch_component_response=co.DispatchComponentResponse(
            invocation_id="run-1:0", success=True, output_data=b'"hi"', event_type="run.completed")))
        w.send(co.ServiceMessage(worker_id="worker-1", health_check=co.HealthCheck(
            status=1, message="Worker healthy", active_invocations=0)))
        responses = p.wait_for(lambda: p.coordinator.responses(), what="the response")
        assert responses[0].output_data == b'"hi"'
        health = w.recv()
        assert health.WhichOneof("message_data") == "health_response"
        beats = p.wait_for(lambda: p.coordinator.payloads("health_check"), what="the heartbeat")
        assert beats[0].HasField("active_invocations")

        p.coordinator.cancel("run-1:0", "stop")
        p.coordinator.drain()
        p.coordinator.replace_worker()
        cancel, drain, replaced = w.recv(), w.recv(), w.recv()
        assert cancel.message_type == co.RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION
        assert cancel.cancel_execution.invocation_id == "run-1:0"
        assert drain.message_type == co.RUNTIME_MESSAGE_TYPE_COORDINATOR_DRAINING
        assert drain.WhichOneof("message_data") == "coordinator_draining"
        assert replaced.message_type == co.RUNTIME_MESSAGE_TYPE_WORKER_REPLACED

        # The worker ending its side ends the call cleanly.
        w.close()
        assert list(w.call) == []
        assert w.call.code() == grpc.StatusCode.OK
    assert p.coordinator.violations() == []


def test_runtime_service_requests_are_answered_by_the_handler(dev_platform):
    from devplatform import runtime_service_pb2 as rs

    p = dev_platform
    p.coordinator.runtime_service_handler = lambda req: rs.RuntimeServiceResponse(
        request_id=req.request_id, success=True,
        session_create=rs.SessionCreateResult(session_id=req.session_create.session_id))
    with Worker(p) as w:
        w.recv()
        w.send(co.ServiceMessage(runtime_service_request=rs.RuntimeServiceRequest(
            request_id="r-1", session_create=rs.SessionCreateRequest(session_id="s-1"))))
        reply = w.recv().runtime_service_response
        assert (reply.request_id, reply.session_create.session_id) == ("r-1", "s-1")
        # A pushed reply needs no handler.
        p.coordinator.reply_runtime_service(rs.RuntimeServiceResponse(request_id="r-2", success=False,
                                                                      error_message="nope"))
        assert w.recv().runtime_service_response.error_message == "nope"


def test_runtime_service_script(dev_platform):
    from devplatform import runtime_service_pb2 as rs

    p = dev_platform
    svc = p.coordinator.runtime_service
    svc.auto_reply = True
    svc.script(operation="signal_wait", times=2, reply={"success": False, "error_message": "later"})
    svc.script(operation="timer_sleep", silent=True)
    svc.script(operation="run_fail", delay=0.2, close="UNAVAILABLE", details="bye")

    def ask(request_id, **operation):
        w.send(co.ServiceMessage(runtime_service_request=rs.RuntimeServiceRequest(request_id=request_id,
                                                                                  **operation)))

    with Worker(p) as w:
        w.recv()
        ask("a", signal_wait=rs.SignalWaitRequest(dedupe_id="d"))
        ask("b", signal_wait=rs.SignalWaitRequest())
        ask("c", signal_wait=rs.SignalWaitRequest(dedupe_id="d"))  # the script is used up: the default
        ask("d", timer_sleep=rs.TimerSleepRequest(timer_key="k"))  # silent
        ask("e", task_spawn=rs.TaskSpawnRequest())
        replies = [w.recv().runtime_service_response for _ in range(4)]
        assert [(r.request_id, r.success, r.error_message) for r in replies] == [
            ("a", False, "later"), ("b", False, "later"), ("c", True, ""), ("e", True, "")]
        assert replies[2].signal_wait.delivered and replies[2].signal_wait.dedupe_id == "d"
        assert replies[3].task_spawn.status == "ENQUEUED"
        ask("f", run_fail=rs.RunFailRequest())
        with pytest.raises(grpc.RpcError) as e:
            w.recv()
        assert (e.value.code(), e.value.details()) == (grpc.StatusCode.UNAVAILABLE, "bye")
    ops = [(r.request_id, r.WhichOneof("operation")) for _, r in svc.requests()]
    assert ops == [("a", "signal_wait"), ("b", "signal_wait"), ("c", "signal_wait"), ("d", "timer_sleep"),
                   ("e", "task_spawn"), ("f", "run_fail")]


@pytest.mark.parametrize("mode", [REFUSE, WRONG_FIRST, SILENT, CLOSE, ERROR])
def test_registration_modes(dev_platform, mode):
    p = dev_platform
    p.coordinator.registration = mode
    with Worker(p, timeout=1.0) as w:
        if mode == REFUSE:
            first = w.recv().register_service_response
            assert (first.ack, first.error) == (False, "registration refused")
        elif mode == WRONG_FIRST:
            assert w.recv().WhichOneof("message_data") == "dispatch_component"
            assert w.recv().register_service_response.ack
        elif mode == SILENT:
            with pytest.raises(grpc.RpcError) as err:
                w.recv()
            assert err.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
            # The registration was still recorded.
            assert p.coordinator.streams()[0].registration.service_name == "svc"
        elif mode == CLOSE:
            with pytest.raises(StopIteration):
                w.recv()
        elif mode == ERROR:
            with pytest.raises(grpc.RpcError) as err:
                w.recv()
            assert err.value.code() == grpc.StatusCode.UNAVAILABLE


def test_a_first_message_that_is_not_a_registration_is_a_violation(dev_platform):
    p = dev_platform
    first = co.ServiceMessage(worker_id="w", health_check=co.HealthCheck(status=1))
    with Worker(p, first=first) as w:
        w.recv()
        assert p.coordinator.violations() == ["first message is health_check, not register_service"]


def test_engine_records_calls_and_injects_faults(dev_platform):
    p = dev_platform
    with grpc.insecure_channel(f"{p.host}:{p.port}") as ch:
        stub = en_grpc.EngineServiceStub(ch)
        p.engine.faults.fail(grpc.StatusCode.UNAVAILABLE, "no sequencer available", method="AppendBatch",
                             times=2)
        batch = en.AppendBatchRequest(records=[en.Record(run_id="r", event_type="e", data_type="json")] * 2)
        for _ in range(2):
            with pytest.raises(grpc.RpcError) as err:
                stub.AppendBatch(batch, timeout=5)
            assert err.value.code() == grpc.StatusCode.UNAVAILABLE
            assert err.value.details() == "no sequencer available"
        assert stub.AppendBatch(batch, timeout=5).written_count == 2
        assert stub.Append(en.AppendRequest(record=en.Record(run_id="r")), timeout=5).offset == 2
        assert [r.offset for r in p.engine.journal()] == [0, 1, 2]
        calls = p.engine.calls("AppendBatch")
        assert len(calls) == 3 and all(c.peer for c in calls)

        # Memoisation through Checkpoint and FindByStepKey.
        done = en.DurableStepCheckpoint(run_id="r", step_key="step:a:0",
                                        checkpoint_type=en.CHECKPOINT_TYPE_STEP_COMPLETED, payload=b"42")
        assert stub.Checkpoint(en.CheckpointRequest(checkpoint=done, tenant_id="t"), timeout=5).success
        found = stub.FindByStepKey(en.FindByStepKeyRequest(tenant_id="t", run_id="r", step_key="step:a:0"))
        assert found.found and found.record.data == b"42"
        started = en.DurableStepCheckpoint(run_id="r", step_key="step:a:0",
                                           checkpoint_type=en.CHECKPOINT_TYPE_STEP_STARTED)
        memo = stub.Checkpoint(en.CheckpointRequest(checkpoint=started, tenant_id="t"), timeout=5)
        assert memo.memoized and memo.cached_output == b"42"

        # Job queue.
        p.engine.add_job(job_id="j1", run_id="run-1", component_name="greet")
        p.engine.add_job(job_id="j2", run_id="run-2", component_name="greet")
        jobs = stub.PollJobs(en.PollJobsRequest(worker_id="w", max_jobs=1, lease_duration_ms=300000)).jobs
        assert [j.run_id for j in jobs] == ["run-1"]
        assert stub.CompleteJob(en.CompleteJobRequest(job_id="run-1", success=True)).acknowledged
        assert [j.job_id for j in p.engine.jobs()] == ["j2"]

        # Silence: the call runs into the client's deadline.
        p.engine.faults.silence = True
        with pytest.raises(grpc.RpcError) as err:
            stub.PollJobs(en.PollJobsRequest(max_jobs=1), timeout=0.3)
        assert err.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED


def test_execution_engine_stream_and_writes(dev_platform):
    p = dev_platform
    with grpc.insecure_channel(f"{p.host}:{p.port}") as ch:
        stub = ee_grpc.ExecutionEngineServiceStub(ch)
        events = [ee.EventStreamMessage(run_id="r", event_type="text.delta", event_data=b"%d" % i,
                                        worker_id="w") for i in range(3)]
        ack = stub.EventStream(iter(events), timeout=5)
        assert (ack.success, ack.events_received) == (True, 3)
        assert [e.event_data for e in p.execution_engine.events()] == [b"0", b"1", b"2"]

        resp = stub.WriteCheckpoint(ee.WriteCheckpointRequest(run_id="r", event_type="run.completed"), timeout=5)
        assert resp.success and resp.sequence_number > 0
        batch = stub.WriteJournalEventsBatch(ee.WriteJournalEventsBatchRequest(
            events=[ee.WriteJournalEventRequest(run_id="r", event_type="step.started")] * 4), timeout=5)
        assert batch.written_count == 4

        p.execution_engine.faults.fail(grpc.StatusCode.INTERNAL, "broken", method="WriteCheckpoint")
        with pytest.raises(grpc.RpcError) as err:
            stub.WriteCheckpoint(ee.WriteCheckpointRequest(run_id="r"), timeout=5)
        assert err.value.code() == grpc.StatusCode.INTERNAL

        # Closing an open stream answers it early with what it has received.
        gate = threading.Event()

        def slow():
            yield events[0]
            gate.wait(5)

        future = stub.EventStream.future(slow(), timeout=5)
        p.wait_for(lambda: p.execution_engine.open_event_streams() == 1, what="an open event stream")
        p.wait_for(lambda: len(p.execution_engine.events()) == 4, what="the first streamed event")
        p.execution_engine.close_event_streams()
        assert future.result(timeout=5).events_received == 1
        gate.set()


def test_platform_shuts_down_with_open_streams():
    p = devplatform.DevPlatform().start()
    p.coordinator.registration = SILENT
    w = Worker(p, timeout=30.0)
    p.wait_for(lambda: p.coordinator.streams(), what="the stream")
    p.stop()
    with pytest.raises(grpc.RpcError):
        w.recv()
    w.__exit__()


def test_stopping_with_calls_in_flight_prints_nothing(capfd):
    # Streams the stop cuts off, some answered and some not yet: the stop ends
    # gRPC's own tasks without a CancelledError traceback on stderr.
    for _ in range(6):
        p = devplatform.DevPlatform().start()
        workers = [Worker(p, worker_id=f"w{i}", timeout=30.0) for i in range(4)]
        for w in workers[:2]:
            w.recv()  # registered: the platform answered
        p.wait_for(lambda: len(p.coordinator.streams()) == len(workers), what="the streams")
        p.stop()
        for w in workers:
            w.__exit__()
    assert "Traceback" not in capfd.readouterr().err
