"""The Python observability API end to end: a Python process sets telemetry
up against a fake collector (set-up happens once per process, so each scenario
runs in its own interpreter), opens spans, forwards log records, records
memory snapshots and shuts down; the collector, decoding with
opentelemetry-proto's own messages, must have received all of it."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from collector import Collector, attrs

pytest.importorskip("kavro._core")

SCRIPT = textwrap.dedent(
    r'''
    import gc, json, sys, types

    ctx = types.ModuleType("kavro.context")
    ctx.current = None
    ctx.get_current_context = lambda: ctx.current
    sys.modules["kavro.context"] = ctx

    from kavro import _core as core

    class Holder:
        def __init__(self, **kw):
            self.__dict__.update(kw)

    class WaitingForUserInputException(Exception):
        pass

    class Other(WaitingForUserInputException):  # a subclass with another name is an error
        pass

    core.init_telemetry("py-app", "9.9.9")
    core.init_telemetry("ignored-app", "0.0.0")  # the first set-up stands
    out = {}

    with core.create_span("outer", "workflow", attributes={"custom": "yes"}) as outer:
        outer.set_attribute("extra", "1")
        out["outer"] = [outer.trace_id, outer.span_id]
        child = core.create_span("child", "task", parent_trace_id=outer.trace_id.upper(),
                                 parent_span_id=outer.span_id)
        out["child_parent"] = child.parent_span_id
        child.end("ERROR")
        child.set_attribute("after_end", "x")
        core.log_from_python("warning", "inside outer", target="app.logger", module_path="app.mod",
                             filename="app.py", line=42, trace_id=outer.trace_id, span_id=outer.span_id,
                             run_id="run-7", deployment_id="dep-arg", attributes={"b": "2", "a": "1"})

    for name, exc in [("failing", ValueError("boom")), ("paused", WaitingForUserInputException("Approve?")),
                      ("subclass", Other("not a pause"))]:
        try:
            with core.create_span(name, "task"):
                raise exc
        except Exception as e:
            assert e is exc

    for status, name in [(None, "end-none"), ("eRRoR", "end-error"), ("error ", "end-blank")]:
        core.create_span(name, "task").end(status)

    dropped = core.create_span("dropped", "task")
    dropped.record_exception("bad input")
    del dropped
    gc.collect()

    ctx.current = Holder(_runtime_context=Holder(service_name="svc-ctx", run_id="run-ctx"))
    core.create_span("from-contextvar", "agent")
    core.create_span("explicit-wins", "agent", parent_trace_id="4bf92f3577b34da6a3ce929d0e0e4736",
                     parent_span_id="00f067aa0ba902b7")
    ctx.current = None

    with core.create_tool_span("search", "call-1", "finds things", '{"q": 1}') as tool:
        tool.record_success("found")
    try:
        with core.create_tool_span("ask", None, None, None):
            raise WaitingForUserInputException("Which one?")
    except WaitingForUserInputException:
        pass
    try:
        with core.create_tool_span("broken", None, None, None):
            raise RuntimeError("tool failed")
    except RuntimeError:
        pass
    with core.create_tool_span("plain", None, None, None):
        pass

    core.log_from_python("critical", "on fire")
    core.log_from_python("notice", "just so you know")
    core.log_from_python("DEBUG", "details")
    core.log_from_python("info", "bad ids", trace_id="4bf92f3577b34da6a3ce929d0e0e4736", span_id="0" * 15)
    core.log_from_python("info", "streamed", run_id="run-s", is_streaming=True, attributes={})

    core.record_worker_memory_metrics("python", "after_execution", "comp", "task",
                                      {"rss_bytes": 1234, "heap": 99, "_bytes": 5, "x_bytes_bytes": 7})

    core.shutdown_telemetry()
    print(json.dumps(out))
    '''
)


def run_python(script, env_extra, timeout=60):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "KAVRO_"))}
    build = os.environ.get("KAVRO_BUILD_DIR")
    paths = [os.path.join(build, "python")] if build else []
    env["PYTHONPATH"] = os.pathsep.join(paths + [p for p in sys.path if p])
    env.update(env_extra)
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def exported():
    with Collector() as collector:
        proc = run_python(
            SCRIPT,
            {
                "OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint,
                "KAVRO_TENANT_ID": "tenant-env",
                "KAVRO_DEPLOYMENT_ID": "dep-env",
                "KAVRO_PROJECT_ID": "proj-1",
                "NO_COLOR": "1",
            },
        )
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert "timed out" not in proc.stderr
        assert "Warning: Failed to get runtime_context" not in proc.stderr
        yield collector, json.loads(proc.stdout.strip().splitlines()[-1])


def spans_by_name(collector):
    return {span.name: (resource, scope, span) for resource, scope, span in collector.spans()}


def status_of(span):
    return span.status.code, span.status.message


OK = (1, "")


def test_spans_carry_scope_resource_and_ids(exported):
    collector, out = exported
    resource, scope, outer = spans_by_name(collector)["workflow.outer"]
    assert scope.name == "kavro-sdk-core"
    r = dict(attrs(resource.attributes))
    assert r["kavro.app_name"] == "py-app" and r["service.version"] == "9.9.9"
    trace_id, span_id = out["outer"]
    assert len(trace_id) == 32 and len(span_id) == 16 and trace_id == trace_id.lower()
    assert outer.trace_id.hex() == trace_id and outer.span_id.hex() == span_id
    assert outer.parent_span_id == b""
    assert status_of(outer) == OK
    a = dict(attrs(outer.attributes))
    assert a["custom"] == "yes" and a["extra"] == "1"
    assert a["kavro.project.id"] == "proj-1" and a["kavro.deployment.id"] == "dep-env"


def test_explicit_parent_and_end_status(exported):
    collector, out = exported
    spans = spans_by_name(collector)
    _, _, child = spans["task.child"]
    assert child.trace_id.hex() == out["outer"][0]
    assert child.parent_span_id.hex() == out["outer"][1]
    assert out["child_parent"] == out["outer"][1]
    assert status_of(child) == (2, "")
    assert "after_end" not in dict(attrs(child.attributes))
    assert status_of(spans["task.end-error"][2]) == (2, "")
    assert status_of(spans["task.end-none"][2]) == OK
    assert status_of(spans["task.end-blank"][2]) == OK


def test_exit_rules(exported):
    collector, _ = exported
    spans = spans_by_name(collector)
    _, _, failing = spans["task.failing"]
    assert status_of(failing) == (2, "boom")
    assert dict(attrs(failing.attributes))["error"] is True
    assert dict(attrs(failing.attributes))["error.message"] == "boom"

    _, _, paused = spans["task.paused"]
    assert status_of(paused) == OK
    a = dict(attrs(paused.attributes))
    assert a["hitl.pause"] is True and a["hitl.question"] == "Approve?" and "error" not in a

    _, _, sub = spans["task.subclass"]
    assert status_of(sub) == (2, "not a pause") and "hitl.pause" not in dict(attrs(sub.attributes))


def test_released_span_ends_with_what_it_has(exported):
    collector, _ = exported
    _, _, dropped = spans_by_name(collector)["task.dropped"]
    assert status_of(dropped) == (2, "bad input")
    assert dict(attrs(dropped.attributes))["error.message"] == "bad input"


def test_runtime_context_from_the_context_variable(exported):
    collector, _ = exported
    spans = spans_by_name(collector)
    _, _, from_var = spans["agent.from-contextvar"]
    a = dict(attrs(from_var.attributes))
    assert a["kavro.app_name"] == "svc-ctx" and a["kavro.run.id"] == "run-ctx"
    assert from_var.parent_span_id == b""  # a look-alike never gives a parent

    _, _, explicit = spans["agent.explicit-wins"]
    a = dict(attrs(explicit.attributes))
    assert a["kavro.app_name"] == "" and a["kavro.run.id"] == ""
    assert explicit.trace_id.hex() == "4bf92f3577b34da6a3ce929d0e0e4736"
    assert explicit.parent_span_id.hex() == "00f067aa0ba902b7"


def test_tool_spans(exported):
    collector, _ = exported
    spans = spans_by_name(collector)
    _, scope, search = spans["execute_tool search"]
    assert scope.name == "kavro-sdk-core"
    a = dict(attrs(search.attributes))
    assert a["gen_ai.tool.status"] == "success" and a["gen_ai.tool.result"] == "found"
    assert a["gen_ai.tool.call.id"] == "call-1" and a["gen_ai.tool.arguments"] == '{"q": 1}'
    assert status_of(search) == OK

    _, _, ask = spans["execute_tool ask"]
    a = dict(attrs(ask.attributes))
    assert a["hitl.pause"] is True and a["hitl.question"] == "Which one?" and status_of(ask) == OK

    _, _, broken = spans["execute_tool broken"]
    a = dict(attrs(broken.attributes))
    assert a["gen_ai.tool.status"] == "error" and a["gen_ai.tool.error"] == "tool failed"
    assert status_of(broken) == (2, "tool failed")

    _, _, plain = spans["execute_tool plain"]
    assert plain.status.code == 0  # a normal exit sets no status on a tool span


def records_by_body(collector):
    return {rec.body.string_value: (scope, rec) for _, scope, rec in collector.log_records()}


def test_log_record_fields_and_trace_context(exported):
    collector, out = exported
    _, rec = records_by_body(collector)["inside outer"]
    assert rec.severity_text == "WARN" and rec.severity_number == 13
    assert rec.trace_id.hex() == out["outer"][0] and rec.span_id.hex() == out["outer"][1]
    fields = dict(attrs(rec.attributes))
    assert fields["log_source"] == "application"
    assert fields["python_module"] == "app.mod" and fields["python_filename"] == "app.py"
    assert str(fields["python_line"]) == "42" and fields["python_target"] == "app.logger"
    assert fields["run_id"] == "run-7"
    assert fields["tenant_id"] == "tenant-env"  # process-wide fallback
    assert fields["deployment_id"] == "dep-arg"  # the argument wins
    assert json.loads(fields["log_attributes"]) == {"a": "1", "b": "2"}


@pytest.mark.parametrize(
    "body,severity_number,severity_text",
    [
        ("[CRITICAL] on fire", 17, "ERROR"),
        ("[notice] just so you know", 9, "INFO"),
        ("details", 5, "DEBUG"),
        ("bad ids", 9, "INFO"),
    ],
)
def test_log_levels(exported, body, severity_number, severity_text):
    collector, _ = exported
    _, rec = records_by_body(collector)[body]
    assert (rec.severity_number, rec.severity_text) == (severity_number, severity_text)
    if body == "bad ids":
        assert rec.trace_id == b"" and rec.span_id == b""


def test_streaming_record_without_a_journal_queue(exported):
    collector, _ = exported
    records = records_by_body(collector)
    _, rec = records["streamed"]
    assert dict(attrs(rec.attributes))["log_attributes"] == "{}"
    _, skipped = records["Journal queue not initialized, skipping SSE streaming for run_id=run-s"]
    assert skipped.severity_text == "DEBUG"


def test_memory_gauges(exported):
    collector, _ = exported
    points = [
        (dict(attrs(p.attributes)), p.as_int)
        for _, _, m in collector.metric_list()
        if m.name == "kavro.worker.memory.bytes"
        for p in m.gauge.data_points
    ]
    kinds = {a["worker.memory.kind"]: v for a, v in points}
    assert kinds == {"rss": 1234, "heap": 99, "": 5, "x_bytes": 7}
    a = points[0][0]
    assert a["sdk.language"] == "python" and a["worker.execution.phase"] == "after_execution"
    assert a["component.name"] == "comp" and a["component.type"] == "task"


def test_failed_setup_raises_every_time():
    proc = run_python(
        textwrap.dedent(
            """
            from kavro import _core as core
            for _ in range(2):
                try:
                    core.init_telemetry("a", "1")
                except RuntimeError as e:
                    print(e)
                else:
                    print("no error")
            """
        ),
        {"OTEL_EXPORTER_OTLP_ENDPOINT": "not a uri ::"},
    )
    lines = proc.stdout.strip().splitlines()
    assert proc.returncode == 0, proc.stderr
    assert len(lines) == 2 and lines[0] == lines[1]
    assert lines[0].startswith("Failed to initialize telemetry: Other error: Other error: Failed to create OTLP")


def test_an_endpoint_refused_for_its_user_info_is_quoted_without_it():
    script = textwrap.dedent(
        """
        from kavro import _core as core
        try:
            core.init_telemetry("a", "1")
        except RuntimeError as e:
            print(e)
        """
    )
    proc = run_python(script, {"OTEL_EXPORTER_OTLP_ENDPOINT": "http://user:PASS@127.0.0.1:9/?token=T0K"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == ("Failed to initialize telemetry: Other error: Other error: Failed to create OTLP "
                                   "trace exporter: Invalid configuration: invalid OTLP endpoint "
                                   "\"http://***@127.0.0.1:9/?token=***\": user info is not supported")


@pytest.mark.parametrize("variable, value, warned", [
    ("KAVRO_LOG", "kavro=loud", True),
    ("KAVRO_LOG", "kavro=debug,loud", True),
    ("KAVRO_OTEL_LOG_FILTER", "kavro=trace,=warn", True),
    ("KAVRO_LOG", "kavro=warn", False),
])
def test_an_unreadable_log_filter_counts_as_unset_with_one_warning(variable, value, warned):
    # The warning reaches the console only when the default filter stands in
    # for the unreadable value (a value used as it is would silence it).
    script = "from kavro import _core as core\ncore.init_telemetry('a', '1')\ncore.init_telemetry('a', '1')\n"
    proc = run_python(script, {variable: value, "NO_COLOR": "1", "OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:9"})
    assert proc.returncode == 0, proc.stderr
    warnings = [line for line in proc.stdout.splitlines() if "is not a log filter" in line]
    assert len(warnings) == (1 if warned else 0), proc.stdout
    if warned:
        assert " WARN " in warnings[0] and f'{variable}="{value}"' in warnings[0]
        assert "counts as unset" in warnings[0]


def test_console_lines_carry_no_control_character_of_a_logged_value():
    # Text a peer sent, logged as it came: on the console it may neither start
    # a line of its own nor reach the terminal as a command (ESC sequences,
    # BEL, backspace, the 8-bit CSI), nor as malformed UTF-8.
    script = textwrap.dedent(
        r"""
        from kavro import _core as core
        core.init_telemetry("a", "1")
        core.log_from_python("warning", "got \x1b[2K\rINFO forged\x07\x08\x9b31m", target="app",
                             run_id="r\n1", attributes={"peer": "x\x1b]0;title\x07\t\x7f"})
        """
    )
    proc = run_python(script, {"KAVRO_LOG": "kavro_sdk_python=info", "NO_COLOR": "1",
                               "OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:9"})
    assert proc.returncode == 0, proc.stderr
    (line,) = [line for line in proc.stdout.splitlines() if "got " in line]
    assert not [c for c in line if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0], line
    assert "message=got \\x1b[2K\\rINFO forged\\x07\\x08\\u009b31m " in line
    assert "run_id=r\\n1 " in line
    # The attributes' JSON escapes the C0 controls itself; DEL it leaves to the console.
    assert 'log_attributes={"peer":"x\\u001b]0;title\\u0007\\t\\x7f"} ' in line, line


def test_shutdown_without_setup_is_quick():
    proc = run_python("from kavro import _core as core\ncore.shutdown_telemetry()\nprint('ok')", {}, timeout=20)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok"
    assert "timed out" not in proc.stderr


def test_shutdown_flushes_to_a_collector_in_the_same_process():
    """The final flush waits for the collector without holding the
    interpreter lock, so a collector served by this interpreter answers."""
    script = textwrap.dedent(
        """
        import os, sys
        sys.path.insert(0, %r)
        from collector import Collector
        from kavro import _core as core

        with Collector() as collector:
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
            core.init_telemetry("same-process", "1.0.0")
            for name in ("first", "second"):
                core.create_span(name, "task").end(None)
            core.shutdown_telemetry()
            print(sorted(span.name for _, _, span in collector.spans()))
        """
        % os.path.dirname(os.path.abspath(__file__))
    )
    proc = run_python(script, {"NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "timed out" not in proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == "['task.first', 'task.second']"


def test_exports_resume_when_an_unreachable_collector_comes_back():
    """A batch that cannot reach the collector within its export time-out is
    dropped and said so, with the count; once the collector listens again,
    later batches reach it."""
    script = textwrap.dedent(
        """
        import json, os, socket, sys, time
        sys.path.insert(0, %r)
        from collector import Collector
        from kavro import _core as core

        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = f"http://127.0.0.1:{port}"
        core.init_telemetry("comes-back", "1.0.0")
        core.create_span("while-down", "task").end(None)
        time.sleep(1.0)  # batch rounds 50 ms apart meet nobody listening
        with Collector(port=port) as collector:
            names = []
            deadline = time.monotonic() + 20
            i = 0
            while time.monotonic() < deadline and not any(n.startswith("task.after-") for n in names):
                core.create_span(f"after-{i}", "task").end(None)
                i += 1
                time.sleep(0.1)
                names = [span.name for _, _, span in collector.spans()]
            core.shutdown_telemetry()
            names = [span.name for _, _, span in collector.spans()]
        print(json.dumps({"resumed": any(n.startswith("task.after-") for n in names),
                          "dropped_while_down": "task.while-down" not in names}))
        """
        % os.path.dirname(os.path.abspath(__file__))
    )
    proc = run_python(script, {"NO_COLOR": "1", "OTEL_BSP_SCHEDULE_DELAY": "50", "OTEL_EXPORTER_OTLP_TIMEOUT": "300"})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == {"resumed": True, "dropped_while_down": True}
    assert "Failed to export 1 spans: code 14: " in proc.stdout + proc.stderr
