"""The core's OTLP export as an independent collector sees it: the demo tool
sets up telemetry against a fake collector, records spans, logs and metrics,
and shuts down; shutdown must deliver everything that was still queued (the
batch delay and metric interval are far longer than the test)."""

import os
import subprocess
from pathlib import Path

import pytest
from build_tools import find_built_tool
from tls_cert import self_signed_cert

from collector import Collector, attrs

ROOT = Path(__file__).resolve().parents[2]
TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT_SPAN = "00f067aa0ba902b7"


def find_tool():
    return str(find_built_tool("kavro_telemetry_demo_tool", "KAVRO_TELEMETRY_DEMO_TOOL"))


def run_tool(env_extra, timeout=30):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "KAVRO_"))}
    env.update(env_extra)
    return subprocess.run([find_tool()], env=env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def exported():
    with Collector() as collector:
        proc = run_tool(
            {
                "OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint,
                "OTEL_EXPORTER_OTLP_HEADERS": "x-api-key=secret%20value",
                "OTEL_EXPORTER_OTLP_COMPRESSION": "gzip",
                "KAVRO_DEMO_TRACEPARENT": f"00-{TRACE_ID}-{PARENT_SPAN}-01",
                "KAVRO_PROJECT_ID": "proj-1",
                "KAVRO_WORKSPACE_ID": "",
                "KAVRO_DEPLOYMENT_ID": "dep-1",
                "KAVRO_WORKER_ID": "worker-1",
                "KAVRO_ENV": "test",
                "OTEL_SERVICE_NAME": "not-used",
                "NO_COLOR": "1",
            }
        )
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert "timed out" not in proc.stderr
        yield collector, proc


def by_name(collector):
    return {span.name: (resource, scope, span) for resource, scope, span in collector.spans()}


def test_resource_and_scope(exported):
    collector, _ = exported
    resource, scope, _ = by_name(collector)["function.greet"]
    r = dict(attrs(resource.attributes))
    assert r["service.name"] == "kavro-worker"
    assert r["service.version"] == "1.2.3"
    assert r["kavro.app_name"] == "demo-app"  # the second init changed nothing
    assert r["service.namespace"] == "kavro"
    assert r["kavro.project.id"] == "proj-1"
    assert r["kavro.workspace.id"] == ""
    assert r["kavro.deployment.id"] == "dep-1"
    assert r["kavro.environment"] == "test"
    assert r["kavro.worker.id"] == r["service.instance.id"] == "worker-1"
    assert "kavro.user" not in r
    assert scope.name == "kavro-sdk-core" and scope.version == ""
    assert all(md.get("x-api-key") == "secret value" for md in collector.metadata)


def test_component_span_has_remote_parent_and_attributes(exported):
    collector, _ = exported
    _, _, span = by_name(collector)["function.greet"]
    assert span.trace_id.hex() == TRACE_ID
    assert span.parent_span_id.hex() == PARENT_SPAN
    assert span.kind == span.SPAN_KIND_SERVER
    assert span.status.code == span.status.STATUS_CODE_OK
    a = attrs(span.attributes)
    keys = [k for k, _ in a]
    assert keys[:8] == [
        "component.name", "component.type", "service.name", "service.namespace",
        "kavro.app_name", "kavro.worker.id", "service.instance.id", "kavro.run.id",
    ]
    assert ("kavro.project.id", "proj-1") in a and ("kavro.workspace.id", "") in a
    assert ("baggage.region", "eu") in a
    assert ("function.step_attempt", 3) in a
    assert ("tenant.id", "tenant-a") in a
    assert [v for k, v in a if k == "kavro.run.id"] == ["run-42", "run-42"]


def test_transport_spans_are_filtered(exported):
    collector, _ = exported
    names = set(by_name(collector))
    assert "poll_next" not in names and "FramedRead::decode_frame" not in names
    assert {"function.greet", "execute_tool search"} <= names


def test_tool_span_truncation(exported):
    collector, _ = exported
    _, _, tool = by_name(collector)["execute_tool search"]
    _, _, component = by_name(collector)["function.greet"]
    assert tool.parent_span_id == component.span_id
    a = dict(attrs(tool.attributes))
    assert a["gen_ai.tool.arguments"] == "a" * 2000 + "... [truncated 500 bytes]"
    assert a["gen_ai.tool.result"] == "r" * 5000 + "... [truncated 1 bytes]"
    assert a["gen_ai.tool.status"] == "success"
    assert a["gen_ai.tool.call.id"] == "call-1"
    assert tool.kind == tool.SPAN_KIND_INTERNAL


def test_logs_carry_trace_ids_and_levels(exported):
    collector, _ = exported
    records = {rec.body.string_value: rec for _, _, rec in collector.log_records()}
    _, _, component = by_name(collector)["function.greet"]
    warn = records["component running"]
    assert warn.severity_text == "WARN" and warn.severity_number == 13
    assert warn.trace_id == component.trace_id and warn.span_id == component.span_id
    assert "filtered out by the default OTLP filter" not in records

    crit = records["[CRITICAL] python says hi"]
    assert crit.severity_number == 17
    fields = dict(attrs(crit.attributes))
    assert fields["log_source"] == "application"
    assert fields["run_id"] == "run-42"
    assert fields["deployment_id"] == "dep-1"  # process-wide fallback
    assert crit.trace_id == component.trace_id

    linked = records["linked"]
    assert linked.trace_id.hex() == "0af7651916cd43dd8448eb211c80319c"
    assert linked.span_id.hex() == "b7ad6b7169203331"
    assert not any("telemetry" in r for r in records)  # the pipeline's own logs stay out


def test_metrics_histogram_buckets_counters_and_gauges(exported):
    collector, _ = exported
    metrics = {}
    for _, scope, m in collector.metric_list():
        assert scope.name == "kavro-sdk-core"
        metrics[m.name] = m  # cumulative: the last export holds the totals
    hist = metrics["kavro.worker.checkpoint.duration.seconds"]
    assert hist.unit == "s"
    assert hist.histogram.aggregation_temporality == 2  # cumulative
    dp = hist.histogram.data_points[0]
    assert list(dp.explicit_bounds) == [0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5]
    assert dp.count == 2 and list(dp.bucket_counts) == [1] + [0] * 9 + [1]
    a = dict(attrs(dp.attributes))
    assert a["checkpoint.type"] == "step" and a["success"] is True and a["experiment.id"] == "exp-1"

    total = metrics["kavro.worker.checkpoint.total"]
    assert total.sum.is_monotonic and total.sum.data_points[0].as_int == 2

    state = metrics["kavro.worker.connection.state"]
    assert [p.as_int for p in state.gauge.data_points] == [0]

    memory = metrics["kavro.worker.memory.bytes"]
    assert memory.unit == "By"
    kinds = {dict(attrs(p.attributes))["worker.memory.kind"]: p.as_int for p in memory.gauge.data_points}
    assert kinds == {"rss": 1048576, "heap": 4096}

    requests = metrics["kavro.worker.execution_requests"]
    assert requests.sum.data_points[0].as_int == 1


def test_invalid_endpoint_fails_setup_with_message():
    proc = run_tool({"OTEL_EXPORTER_OTLP_ENDPOINT": ""})
    assert proc.returncode == 1
    assert "init failed: Other error: Other error: Failed to create OTLP trace exporter: " in proc.stdout


def test_shutdown_with_unreachable_collector_is_bounded():
    # Nothing listens on this loopback port; shutdown must give up within its bound.
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    proc = run_tool({"OTEL_EXPORTER_OTLP_ENDPOINT": f"http://127.0.0.1:{port}",
                     "OTEL_EXPORTER_OTLP_TIMEOUT": "20000"}, timeout=20)
    assert proc.returncode == 0


def test_https_endpoint_uses_tls_with_configured_roots(tmp_path):
    key, cert = self_signed_cert(tmp_path)
    with Collector(tls=(key.read_bytes(), cert.read_bytes())) as collector:
        assert collector.endpoint.startswith("https://")
        proc = run_tool({"OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint,
                         "OTEL_EXPORTER_OTLP_CERTIFICATE": str(cert)})
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert "function.greet" in by_name(collector)
        assert collector.log_records() and collector.metric_list()

    # The same server without the trusted root: the TLS handshake fails, nothing arrives.
    with Collector(tls=(key.read_bytes(), cert.read_bytes())) as collector:
        proc = run_tool({"OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint})
        assert proc.returncode == 0
        assert collector.spans() == []
