"""This build's C++ protocol code and Python's protobuf agree on the wire.

Each message is encoded by Python and decoded by the C++ codec tool (which runs
the worker's strict decoder for RuntimeMessage), and encoded by C++ from JSON
and decoded by Python; both encodings must be the same bytes.
"""

import subprocess

import pytest
from google.protobuf import json_format
from google.protobuf.timestamp_pb2 import Timestamp

from devplatform import component_pb2 as cm
from devplatform import coordinator_pb2 as co
from devplatform import engine_pb2 as en
from devplatform import execution_engine_pb2 as ee
from devplatform import runtime_registry_pb2 as rr
from devplatform import runtime_service_pb2 as rs


def run_tool(tool, mode, type_name, data: bytes):
    return subprocess.run([str(tool), mode, type_name], input=data, capture_output=True, timeout=30)


def component():
    schema = cm.ComponentSchema(type="object", required=["a", "b"], description="")
    schema.properties["a"].CopyFrom(cm.ComponentSchema(type="string", format="uri", enum_values=["x", "y"]))
    schema.items.type = "number"
    return cm.ComponentInfo(
        name="greet", component_type=10, input_schema=schema, output_schema=cm.ComponentSchema(),
        config={"max_attempts": "0"}, definition="", max_attempts=0, backoff_type="exponential",
        backoff_multiplier=1.5,
        triggers=[cm.TriggerSpec(trigger_id="t", event_name="e", batch_window_ms=250)])


CASES = [
    ("registration", "ServiceMessage", co.ServiceMessage(
        worker_id="worker-1",
        register_service=co.RegisterService(
            service_name="svc", service_version="1.0", service_type="python", components=[component()],
            metadata={"KAVRO_PROJECT_ID": "p"}, worker_mode=2, deployment_id="", max_concurrency=100))),
    ("idle heartbeat", "ServiceMessage", co.ServiceMessage(
        worker_id="w", health_check=co.HealthCheck(timestamp=1700000000, status=1, message="Worker healthy",
                                                    active_invocations=0))),
    ("empty payload case", "ServiceMessage", co.ServiceMessage(worker_shutdown=co.WorkerShutdown())),
    ("state update with a negative index", "ServiceMessage", co.ServiceMessage(
        dispatch_component_response=co.DispatchComponentResponse(
            invocation_id="run-1:0", success=True, content_index=-1, sequence=-7, attempt=2,
            state_update=co.StateUpdate(new_state=b"\x00\xff", output_data=b"{}", transitions=[
                co.StateTransition(operation="set", key="k", old_value=b"", new_value=b"1", timestamp=-1)]),
            metadata={"error_code": "E1"}, event_type="run.completed", lease_id="lease"))),
    ("signal wait", "ServiceMessage", co.ServiceMessage(runtime_service_request=rs.RuntimeServiceRequest(
        request_id="5a0c2c51-64d6-4c3e-a5bb-1d0c8c7b1f9e", session_id="s",
        signal_wait=rs.SignalWaitRequest(run_id="r", step_id="st", signal_name="go", signal_key="st:go",
                                         dedupe_id="r:st:go", spare_8=True, metadata={"invocation_id": "i"})))),
    ("timer sleep with a timestamp", "ServiceMessage", co.ServiceMessage(
        runtime_service_request=rs.RuntimeServiceRequest(request_id="r", timer_sleep=rs.TimerSleepRequest(
            run_id="r", duration_ms=1500, scheduled_for=Timestamp(seconds=0, nanos=0))))),
    ("dispatch", "RuntimeMessage", co.RuntimeMessage(
        worker_id="worker-1", message_type=3, metadata={"k": "v"},
        dispatch_component=co.DispatchComponentRequest(
            invocation_id="run-1:step", service_name="svc", component_type=42, component_name="greet",
            input_data=b"\xff\x00", flow_step=-3, journal_position=2**40, metadata={"traceparent": "00-ab"},
            step_checkpoints=[cm.StepCheckpoint(name="a", key="k", status="done", attempt=1, result=b"r")],
            is_streaming=True, priority=-1, lease_id="l", retry_policy=co.RetryPolicy(max_attempts=3)))),
    ("cancel", "RuntimeMessage", co.RuntimeMessage(
        message_type=co.RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION,
        cancel_execution=co.CancelExecutionRequest(invocation_id="run-1", reason="user"))),
    ("unknown message type", "RuntimeMessage", co.RuntimeMessage(message_type=-1)),
    ("registry result with timestamps", "RuntimeMessage", co.RuntimeMessage(
        runtime_service_response=rs.RuntimeServiceResponse(
            request_id="r", success=True,
            tool_get=rr.ToolGetResult(definition=rr.ToolDefinitionData(
                tool_id="t", name="n", metadata={"a": "b"},
                created_at=Timestamp(seconds=1700000000, nanos=5)))))),
    ("message list with raw bytes", "RuntimeMessage", co.RuntimeMessage(
        runtime_service_response=rs.RuntimeServiceResponse(
            request_id="r", success=True,
            message_list=rs.MessageListResult(messages=[b"\xff", b"", b"x"], has_more=True)))),
    ("empty result case", "RuntimeMessage", co.RuntimeMessage(
        runtime_service_response=rs.RuntimeServiceResponse(request_id="r", success=True,
                                                           run_fail=rs.RunFailResult()))),
    ("tool lookup by empty id", "ToolGetRequest", rr.ToolGetRequest(tool_id="")),
    ("record batch", "AppendBatchRequest", en.AppendBatchRequest(records=[
        en.Record(project_id="p", run_id="r", event_type="step.started", data=b"{}", timestamp_ns=2**62,
                  correlation_id="c", parent_event_id="pc", metadata={"m": "1"}, data_type="json"),
        en.Record(run_id="r2", data_type="json")])),
    ("checkpoint", "CheckpointRequest", en.CheckpointRequest(tenant_id="t", checkpoint=en.DurableStepCheckpoint(
        run_id="r", step_key="step:greet:0", step_name="greet", step_type="function",
        checkpoint_type=en.CHECKPOINT_TYPE_STEP_FAILED, error_message="boom", error_type="ValueError",
        latency_ms=12))),
    ("poll with empty deployment", "PollJobsRequest", en.PollJobsRequest(
        worker_id="w", component_names=["a", "b"], max_jobs=10, tenant_id="t", deployment_id="",
        lease_duration_ms=300000)),
    ("jobs", "PollJobsResponse", en.PollJobsResponse(jobs=[en.JobAssignment(
        job_id="j", run_id="r", component_type=1, component_name="c", input_data=b"i", metadata={"a": "b"},
        attempt=1, timeout_ms=1000, trace_id="t")])),
    ("offsets", "AppendBatchResponse", en.AppendBatchResponse(offsets=[1, 2, 300], written_count=3)),
    ("stream event with a large timestamp", "EventStreamMessage", ee.EventStreamMessage(
        run_id="r", event_type="text.delta", event_data=b"x", project_id="p",
        source_timestamp_ns=2**64 - 1, worker_id="w")),
    ("write checkpoint", "WriteCheckpointRequest", ee.WriteCheckpointRequest(
        run_id="r", event_type="run.completed", event_data=b"{}", sequence_number=-2, project_id="p",
        source_timestamp_ns=1, correlation_id="c", parent_correlation_id="pc", metadata={"x": "y"})),
    ("batch answer", "WriteJournalEventsBatchResponse", ee.WriteJournalEventsBatchResponse(
        written_count=1, last_sequence_num=9, errors=[ee.WriteJournalEventError(index=1, error_message="e")])),
]


@pytest.mark.parametrize("name,type_name,msg", CASES, ids=[c[0] for c in CASES])
def test_cross_decode(codec_tool, name, type_name, msg):
    py_bytes = msg.SerializeToString(deterministic=True)

    decoded = run_tool(codec_tool, "decode", type_name, py_bytes)
    assert decoded.returncode == 0, decoded.stderr.decode()
    assert json_format.Parse(decoded.stdout, type(msg)()) == msg

    as_json = json_format.MessageToJson(msg, preserving_proto_field_name=True)
    encoded = run_tool(codec_tool, "encode", type_name, as_json.encode())
    assert encoded.returncode == 0, encoded.stderr.decode()
    assert type(msg).FromString(encoded.stdout) == msg
    # Every map above has at most one entry, so the encodings are unique.
    assert encoded.stdout.hex(" ") == py_bytes.hex(" ")


def test_presence_survives_both_ways(codec_tool):
    msg = en.PollJobsRequest(deployment_id="")
    out = run_tool(codec_tool, "encode", "PollJobsRequest",
                   json_format.MessageToJson(msg, preserving_proto_field_name=True).encode())
    assert out.stdout == b"\x2a\x00"
    assert en.PollJobsRequest.FromString(out.stdout).HasField("deployment_id")
    assert not en.PollJobsRequest.FromString(b"").HasField("deployment_id")


@pytest.mark.parametrize("data,reason", [
    (bytes.fromhex("1200"), "wrong wire type 2 for field 2 (RuntimeMessage.message_type)"),
    (bytes.fromhex("0a01ff"), "invalid UTF-8"),
    (bytes.fromhex("0a0561"), "truncated record"),
    (bytes.fromhex("0000"), "field number 0"),
], ids=["wire type", "utf8", "truncated", "field zero"])
def test_strict_decoder_refuses_what_python_would_misread(codec_tool, data, reason):
    out = run_tool(codec_tool, "decode", "RuntimeMessage", data)
    assert out.returncode == 1
    assert reason in out.stderr.decode()
