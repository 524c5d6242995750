"""A model call's GenAI span as an independent OTLP collector sees it: the
span tool sets up telemetry against a fake collector, makes one OpenAI
Responses generate call against the fake provider, and shuts telemetry down;
the collector decodes the export with opentelemetry-proto's own messages."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from build_tools import find_built_tool

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "telemetry"))

from collector import Collector  # noqa: E402
from opentelemetry.proto.trace.v1 import trace_pb2  # noqa: E402

TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT_SPAN = "00f067aa0ba902b7"


def find_tool():
    return str(find_built_tool("kavro_lm_span_tool", "KAVRO_LM_SPAN_TOOL"))


@pytest.fixture(scope="module")
def provider(server):
    return server


def run_call(provider, answer, extra_env=None, exported=None):
    """Scripts one answer, runs the tool against a fresh collector, returns
    (completed process, [(resource, scope, span)], provider log). Every
    export request's bytes are appended to `exported` when given."""
    provider.script(answer)
    with Collector() as collector:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "KAVRO_", "OPENAI_"))}
        env.update(
            {
                "OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint,
                "OPENAI_API_KEY": "sk-test",
                "OPENAI_BASE_URL": provider.base("/v1"),
                "KAVRO_LM_MAX_RETRIES": "0",
                "KAVRO_LMSPAN_TRACEPARENT": f"00-{TRACE_ID}-{PARENT_SPAN}-01",
                "NO_COLOR": "1",
            }
        )
        env.update(extra_env or {})
        proc = subprocess.run([find_tool()], env=env, capture_output=True, text=True, timeout=60)
        assert "timed out" not in proc.stderr
        spans = [s for s in collector.spans() if s[2].name.startswith("chat ")]
        if exported is not None:
            exported.extend(r.SerializeToString() for r in collector.traces + collector.logs + collector.metrics)
    return proc, spans, provider.log()


def typed_attrs(items):
    """(key, (value kind, value)) pairs in wire order."""
    out = []
    for kv in items:
        kind = kv.value.WhichOneof("value")
        out.append((kv.key, (kind, getattr(kv.value, kind) if kind else None)))
    return out


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


RESPONSE = {
    "id": "resp_1",
    "created_at": 7,
    "model": "gpt-4o-2024-08-06",
    "status": "completed",
    "output": [
        {"type": "message", "content": [{"type": "output_text", "text": "Hello there"}]},
        {"type": "function_call", "call_id": "call_1", "name": "lookup", "arguments": '{"q":"x"}'},
    ],
    "usage": {"input_tokens": 1000, "output_tokens": 500, "input_tokens_details": {"cached_tokens": 200}},
}


@pytest.fixture(scope="module")
def success(provider):
    proc, spans, log = run_call(
        provider,
        {"status": 200, "headers": {"x-request-id": "req-1"}, "pieces": [json.dumps(RESPONSE)]},
        {"KAVRO_PROJECT_ID": "proj-7", "KAVRO_WORKSPACE_ID": ""},
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == "Hello there"
    assert len(log["requests"]) == 1 and log["requests"][0]["path"] == "/v1/responses"
    assert len(spans) == 1, [s[2].name for s in spans]
    return spans[0]


def test_span_identity_kind_scope_and_parent(success):
    resource, scope, span = success
    assert span.name == "chat openai/gpt-4o"
    assert span.kind == trace_pb2.Span.SpanKind.SPAN_KIND_CLIENT
    assert scope.name == "kavro-sdk-core"
    assert scope.version == "" and len(scope.attributes) == 0
    assert span.trace_id.hex() == TRACE_ID
    assert span.parent_span_id.hex() == PARENT_SPAN
    assert span.status.code == trace_pb2.Status.StatusCode.STATUS_CODE_OK
    assert span.end_time_unix_nano >= span.start_time_unix_nano > 0
    assert dict((kv.key, kv.value.string_value) for kv in resource.attributes)["kavro.app_name"] == "lmspan-app"


def test_request_and_response_attributes_in_order(success):
    _, _, span = success
    got = typed_attrs(span.attributes)
    keys = [k for k, _ in got]
    values = dict(got)

    tools = [
        {
            "description": "Looks a word up",
            "name": "lookup",
            "parameters": {"properties": {"q": {"type": "string"}}, "type": "object"},
        }
    ]
    output = [
        {
            "parts": [
                {"content": "Hello there", "type": "text"},
                {"arguments": '{"q":"x"}', "id": "call_1", "name": "lookup", "type": "tool_call"},
            ],
            "role": "assistant",
        }
    ]
    expected = [
        ("gen_ai.operation.name", ("string_value", "chat")),
        ("gen_ai.provider.name", ("string_value", "openai")),
        ("gen_ai.request.model", ("string_value", "openai/gpt-4o")),
        ("kavro.project.id", ("string_value", "proj-7")),
        # Set but empty: still stamped; the unset deployment id is not.
        ("kavro.workspace.id", ("string_value", "")),
        ("gen_ai.request.temperature", ("double_value", 0.25)),
        ("gen_ai.request.top_p", ("double_value", 0.5)),
        ("gen_ai.request.max_tokens", ("int_value", 128)),
        ("gen_ai.request.tools_count", ("int_value", 1)),
        ("gen_ai.request.tools", ("string_value", compact(tools))),
        ("gen_ai.request.tool_choice", ("string_value", 'Tool { name: "lookup" }')),
        ("gen_ai.system_instructions", ("string_value", compact([{"content": "Be brief.", "type": "text"}]))),
        (
            "gen_ai.input.messages",
            ("string_value", compact([{"parts": [{"content": "Say hello", "type": "text"}], "role": "user"}])),
        ),
        ("gen_ai.request.duration_ms", None),  # checked below
        ("gen_ai.response.model", ("string_value", "gpt-4o-2024-08-06")),
        ("gen_ai.usage.input_tokens", ("int_value", 1000)),
        ("gen_ai.usage.output_tokens", ("int_value", 500)),
        ("gen_ai.usage.cache_read_input_tokens", ("int_value", 200)),
        ("gen_ai.response.finish_reasons", ("string_value", '["completed"]')),
        ("gen_ai.output.messages", ("string_value", compact(output))),
        ("gen_ai.usage.cost", None),  # checked below
        ("gen_ai.usage.cost.currency", ("string_value", "USD")),
    ]
    assert keys == [k for k, _ in expected]
    for key, want in expected:
        if want is not None:
            assert values[key] == want, key

    kind, duration = values["gen_ai.request.duration_ms"]
    assert kind == "int_value" and duration >= 0
    # gpt-4o list price 2.5 / 10 per million; cached input at a tenth.
    m = 1000000.0
    cost = (500 / m * 10.0) + ((800 / m * 2.5) + (200 / m * 2.5 * 0.1))
    kind, got_cost = values["gen_ai.usage.cost"]
    assert kind == "double_value"
    assert got_cost == pytest.approx(cost, rel=1e-12)
    assert "gen_ai.usage.total_tokens" not in values


def test_failed_call_span(provider):
    proc, spans, _ = run_call(
        provider,
        {"status": 400, "pieces": [json.dumps({"error": {"message": "bad request", "type": "invalid"}})]},
        {"KAVRO_LLM_CAPTURE_CONTENT": "FALSE", "KAVRO_DEPLOYMENT_ID": "dep-3"},
    )
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert len(spans) == 1
    _, scope, span = spans[0]
    assert scope.name == "kavro-sdk-core"
    assert span.kind == trace_pb2.Span.SpanKind.SPAN_KIND_CLIENT
    assert span.status.code == trace_pb2.Status.StatusCode.STATUS_CODE_ERROR
    # The description is the error's display text, as the caller sees it.
    assert span.status.message == proc.stdout.strip().removeprefix("call failed: ")
    assert span.status.message.startswith("LM API error (400): ")
    values = dict(typed_attrs(span.attributes))
    assert values["kavro.deployment.id"] == ("string_value", "dep-3")
    assert "kavro.project.id" not in values
    assert values["gen_ai.request.duration_ms"][0] == "int_value"
    # Capture off: counts and choice stay, contents go; no response attributes.
    assert values["gen_ai.request.tools_count"] == ("int_value", 1)
    assert "gen_ai.request.tool_choice" in values
    for key in (
        "gen_ai.request.tools",
        "gen_ai.system_instructions",
        "gen_ai.input.messages",
        "gen_ai.response.model",
        "gen_ai.output.messages",
        "gen_ai.usage.cost",
    ):
        assert key not in values, key


MARKER = "MARKER-5e1d-completion-text"


@pytest.mark.parametrize("capture, arrives", [("0", False), ("1", True)], ids=["capture-off", "capture-on"])
def test_an_unrecognised_answer_reaches_the_collector_only_with_capture_on(provider, capture, arrives):
    """A gateway speaking another dialect answers 200 with a body Gemini's
    reader does not know: the failure names it, and with capture off says
    only its kind and size, so the completion in it never leaves the process."""
    body = json.dumps({"choices": [{"message": {"content": MARKER}}], "model": "gateway-x"})
    exported = []
    proc, spans, _ = run_call(
        provider,
        {"status": 200, "pieces": [body]},
        {"KAVRO_LMSPAN_FAMILY": "google", "GEMINI_API_KEY": "sk-test-0123456789", "GOOGLE_BASE_URL": provider.base(),
         "KAVRO_LLM_CAPTURE_CONTENT": capture},
        exported,
    )
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert len(spans) == 1
    status = spans[0][2].status
    assert status.code == trace_pb2.Status.StatusCode.STATUS_CODE_ERROR
    assert "it holds no candidates, no error and no block reason" in status.message
    assert (MARKER in status.message) == arrives
    assert any(MARKER.encode() in e for e in exported) == arrives
    assert (MARKER in proc.stdout) == arrives
    if not arrives:
        assert f"<a JSON object of {len(body)} bytes, not shown: KAVRO_LLM_CAPTURE_CONTENT is off>" in status.message
