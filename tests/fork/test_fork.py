"""fork() after the parent used the module: the child (forked the way
multiprocessing's default, gunicorn and Celery prefork do) uses every part,
with the parent's objects and with new ones, and exits the ordinary way
within a bounded time; the parent's MCP server, sandbox directory and
connections are untouched by the child. gRPC, once started in the parent,
fails in the child with a clear error instead of hanging.

Each scenario runs in a fresh interpreter (fork_scenario.py), so that the
fork happens in a process whose threads are the module's, not pytest's."""

import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "telemetry"))
sys.path.insert(0, str(HERE.parent / "support"))

pytest.importorskip("kavro._core")

from build_tools import quickjs_wasm_or_skip  # noqa: E402
from fake_provider_client import FakeProvider  # noqa: E402

REPORT_PREFIX = "fork-report: "  # what fork_scenario.py writes before its report


@pytest.fixture(scope="module")
def fake_provider():
    p = FakeProvider()
    yield p
    p.close()


@pytest.fixture(scope="module")
def sse_url():
    proc = subprocess.Popen([sys.executable, str(HERE.parent / "mcp" / "peers" / "sse_server.py")],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    try:
        assert line.strip().isdigit(), f"the event-stream server did not start: {line!r}"
        yield f"http://127.0.0.1:{int(line)}/mcp"
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="module")
def quickjs_wasm():
    return quickjs_wasm_or_skip()


def run_scenario(what, env, timeout=120):
    full = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "KAVRO_", "OTEL_"))}
    build = os.environ.get("KAVRO_BUILD_DIR")
    paths = [os.path.join(build, "python")] if build else []
    full["PYTHONPATH"] = os.pathsep.join(paths + [p for p in sys.path if p])
    full.update(env)
    proc = subprocess.run([sys.executable, str(HERE / "fork_scenario.py"), what], env=full, capture_output=True,
                          text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-4000:]
    # Log lines share stdout with the report, before and after it.
    reports = [line[len(REPORT_PREFIX):] for line in proc.stdout.splitlines() if line.startswith(REPORT_PREFIX)]
    assert len(reports) == 1, proc.stdout[-4000:]
    return json.loads(reports[0]), proc.stderr


def test_child_uses_every_part_and_leaves_the_parents_alone(fake_provider, sse_url, quickjs_wasm, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    report, _ = run_scenario("features", {
        "FORK_FAKE_PROVIDER_PORT": str(fake_provider.port),
        "FORK_SSE_URL": sse_url,
        "OPENAI_API_KEY": "sk-fork",
        "OPENAI_BASE_URL": fake_provider.base("/v1"),
        "KAVRO_LM_MAX_RETRIES": "0",
        "KAVRO_MEMORY_ENABLED": "1",
        "KAVRO_MEMORY_DB_PATH": str(tmp_path / "memory.db"),
        "KAVRO_QUICKJS_WASM_PATH": quickjs_wasm,
        "TMPDIR": str(tmp),
    })
    child = report["child"]
    assert report["child_exit"] == 0, report
    assert report["child_seconds"] < 30, report

    # The child: the parent's objects and new ones work.
    assert child["lm"] == ["gen-child", "str-child"]
    assert child["lm_new"] == ["gen-child-new", "str-child-new"]
    # The sandbox engine's WASI threads cannot be brought back: once the
    # parent ran code, a run in the child fails at once, saying why (a new
    # sandbox is still made: its module compiles on the calling thread).
    for got in (child["sandbox"], child["sandbox_new"]):
        assert got.startswith("RuntimeError: execute_code failed: Sandbox error (execute_code): "
                              "the WebAssembly sandbox cannot run code in a process forked after code ran in its "
                              "parent"), got
    assert child["memory"] == [True, ["note child", "note parent"]]
    # The parent's MCP server is not the child's: the child started its own,
    # and opened an event-stream session of its own (an answer on the
    # parent's stream would never reach it).
    assert child["mcp_pid"] not in (report["mcp_pid"], child["pid"])
    assert child["sse"] == "sse-child"

    # The parent, after the child exited: the same MCP server, the same
    # sandbox directory, and everything still answers.
    after = report["after"]
    assert after["mcp_pid"] == report["mcp_pid"]
    assert (report["sse"], after["sse"]) == ("sse-parent", "sse-after")
    assert after["lm"] == ["gen-after", "str-after"]
    assert after["sandbox"] == [0, "js-after"]
    assert after["memory"] == [True, ["note after", "note child", "note parent"]]
    assert report["sandbox_dirs_before"] and set(report["sandbox_dirs_before"]) <= set(report["sandbox_dirs_after"])
    assert report["lm"] == ["gen-parent", "str-parent"] and report["sandbox"] == [0, "js-parent"]


def test_grpc_started_in_the_parent_fails_clearly_in_the_child(quickjs_wasm):
    from collector import Collector

    with Collector() as collector:
        report, stderr = run_scenario("grpc", {
            "OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint,
            "KAVRO_QUICKJS_WASM_PATH": quickjs_wasm,
            # Any address: the call must fail before it is dialled.
            "FORK_PLATFORM_ADDRESS": "http://127.0.0.1:9",
        })
        spans = sorted(span.name for _, _, span in collector.spans())
    child = report["child"]
    assert report["child_exit"] == 0, report
    assert child["checkpoint_connect"].startswith("ConnectionError: Failed to connect to coordinator: ")
    assert "gRPC cannot be used in a process forked after gRPC started in its parent" in child["checkpoint_connect"]
    # The child's telemetry export is dropped (reported), never hung on the
    # parent's channel; the parent's export goes on.
    assert child["seconds"] < 10
    # What the parent never started works in the child.
    assert child["sandbox"] == [0, "js-child"]
    assert spans == ["task.parent-after", "task.parent-before"]


def test_a_worker_and_a_durable_context_in_a_child_of_connected_ones_fail_at_once():
    report, stderr = run_scenario("worker", {"OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:1",
                                             "KAVRO_MAX_RETRIES": "1"})
    assert report["child_exit"] == 0, (report, stderr[-3000:])
    child = report["child"]
    for what in ("new", "inherited"):
        outcome, seconds = child[what]
        assert outcome.startswith("RuntimeError: Worker run failed: "), outcome
        assert "gRPC cannot be used in a process forked after gRPC started in its parent" in outcome
        assert seconds < 5, child  # at once, not after a connection attempt or a time-out
    outcome, seconds = child["durable"]
    assert outcome.startswith("RuntimeError: gRPC transport error: gRPC cannot be used in a process forked "), outcome
    assert seconds < 5, child  # not after the quiet stream's checks (15 s)
    # The parent's worker and runtime client were left alone, each on its one stream.
    assert report["parent_answered"] == 1 and report["streams"] == 2, report
    assert report["notes"] == ["parent", "after"], report


@pytest.mark.parametrize("case", ["idle", "exporting", "grpcio"])
def test_a_childs_telemetry_works_and_its_shutdown_returns(case):
    """init_telemetry, fork, a span and shutdown_telemetry() in the child:
    the child exits 0 whatever the parent was doing at the fork (nothing, an
    export waiting for an absent collector, serving gRPC with grpcio)."""
    env = {"FORK_TELEMETRY": case}
    if case != "grpcio":
        with socket.socket() as s:  # a port with nobody behind it
            s.bind(("127.0.0.1", 0))
            env["OTEL_EXPORTER_OTLP_ENDPOINT"] = f"http://127.0.0.1:{s.getsockname()[1]}"
    if case == "exporting":
        env["OTEL_BSP_SCHEDULE_DELAY"] = "10"
    report, stderr = run_scenario("telemetry", env, timeout=90)
    assert report["child_exit"] == 0, (report, stderr[-3000:])
    assert "terminate called" not in stderr
    # Within shutdown's own bound: the child neither hung on the parent's
    # export nor waited out a collector.
    assert report["child"]["seconds"] < 10, report
    if case == "grpcio":
        # The parent's telemetry is untouched by the child's.
        assert report["spans"] == 101, report
