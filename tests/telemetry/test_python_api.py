"""The Python observability API as Python sees it without a telemetry
pipeline: registration, signatures and docstrings, the class properties,
argument conversion, context-manager behaviour and the reading of the Python
layer's runtime context. What the spans record is checked end to end against
a collector in test_python_export.py."""

import inspect
import os
import subprocess
import sys
import types

import pytest

core = pytest.importorskip("kavro._core")

FUNCTIONS = [
    ("init_telemetry", "(service_name, service_version)", "Initialize SDK telemetry early from Python."),
    ("shutdown_telemetry", "()", "Flush and shut down SDK telemetry from Python."),
    (
        "log_from_python",
        "(level, message, target=None, module_path=None, filename=None, line=None, trace_id=None, "
        "span_id=None, run_id=None, is_streaming=None, tenant_id=None, deployment_id=None, attributes=None)",
        "Forward a Python log record into the structured logging facility for OpenTelemetry export.",
    ),
    (
        "record_worker_memory_metrics",
        "(language, phase, component_name, component_type, snapshot)",
        "Record opt-in worker memory snapshots as OTEL gauge samples.",
    ),
    (
        "create_span",
        "(name, component_type, runtime_context=None, attributes=None, parent_trace_id=None, parent_span_id=None)",
        "Create a generic span for any component type (task, workflow, agent, etc.)",
    ),
    (
        "create_tool_span",
        "(tool_name, tool_call_id, tool_description, arguments)",
        "Create a span for tool execution following OpenTelemetry Gen AI semantic conventions",
    ),
]

OBSERVABILITY_NAMES = ["PySpan", "PyToolSpan", "PyRuntimeContext"] + [f[0] for f in FUNCTIONS]


@pytest.fixture
def context_module(monkeypatch):
    """Installs a fake kavro.context whose get_current_context returns `.current`."""
    module = types.ModuleType("kavro.context")
    module.current = None
    module.get_current_context = lambda: module.current
    monkeypatch.setitem(sys.modules, "kavro.context", module)
    return module


@pytest.fixture
def no_context_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "kavro.context", None)  # import raises ImportError


def test_registered_last_in_order():
    names = list(core.__all__)
    assert names[-len(OBSERVABILITY_NAMES):] == OBSERVABILITY_NAMES
    assert "get_runtime_context_from_contextvar" not in names
    for name in OBSERVABILITY_NAMES:
        assert hasattr(core, name)


@pytest.mark.parametrize("name,signature,first_line", FUNCTIONS)
def test_function_signatures_and_docstrings(name, signature, first_line):
    fn = getattr(core, name)
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__.splitlines()[0] == first_line


def test_log_from_python_docstring_mentions_streaming():
    paragraphs = core.log_from_python.__doc__.split("\n\n")
    assert len(paragraphs) == 2 and "SSE" in paragraphs[1] and "journal" in paragraphs[1]


def test_shutdown_telemetry_takes_no_arguments():
    with pytest.raises(TypeError):
        core.shutdown_telemetry(1)


CLASS_DOCS = {
    "PySpan": "Generic wrapper for OpenTelemetry spans that can be passed to Python\n"
    "Used for all component types (tasks, workflows, agents, tools, etc.)",
    "PyToolSpan": "Wrapper for OpenTelemetry span that can be passed to Python\n"
    "Kept for backwards compatibility with existing tool span API",
}


@pytest.mark.parametrize("name", ["PySpan", "PyToolSpan", "PyRuntimeContext"])
def test_class_properties(name):
    cls = getattr(core, name)
    assert cls.__name__ == name
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name in CLASS_DOCS:
        assert cls.__doc__ == CLASS_DOCS[name]


def test_runtime_context_docstrings():
    cls = core.PyRuntimeContext
    doc = cls.__doc__
    assert all(word in doc for word in ("run_id", "trace_id", "span_id"))
    assert len(doc.split("\n\n")) == 2
    expected = {
        "run_id": "Get the run_id (unique identifier for this execution)",
        "trace_id": "Get the OpenTelemetry trace_id for distributed tracing correlation",
        "span_id": "Get the OpenTelemetry span_id for logging correlation",
        "service_name": "Get the service name",
        "component_name": "Get the component name",
        "is_streaming": "Get the is_streaming flag (whether this is a streaming SSE request)",
        "tenant_id": "Get the tenant_id",
    }
    for attr, text in expected.items():
        assert getattr(cls, attr).__doc__ == text


def test_method_signatures():
    def params(method):
        return list(inspect.signature(method).parameters)[1:]  # after self

    assert params(core.PySpan.__enter__) == []
    assert params(core.PySpan.__exit__) == ["exc_type", "exc_value", "_traceback"]
    assert params(core.PySpan.end) == ["status"]
    assert params(core.PySpan.set_attribute) == ["key", "value"]
    assert params(core.PySpan.record_exception) == ["exception"]
    assert params(core.PyToolSpan.__exit__) == ["exc_type", "exc_value", "_traceback"]
    assert params(core.PyToolSpan.record_success) == ["result"]
    assert params(core.PyToolSpan.record_error) == ["error_msg"]


def test_span_is_a_context_manager_that_lets_exceptions_through(context_module):
    span = core.create_span("job", "task")
    with span as entered:
        assert entered is span
    assert span.__exit__(None, None, None) is False  # ended already: no effect

    class WaitingForUserInputException(Exception):
        pass

    for exc in (ValueError("boom"), WaitingForUserInputException("continue?")):
        for make in (lambda: core.create_span("job", "task"), lambda: core.create_tool_span("t", None, None, None)):
            with pytest.raises(type(exc)):
                with make():
                    raise exc


def test_methods_after_end_are_no_ops(context_module):
    span = core.create_span("job", "task")
    assert span.end(None) is None
    assert span.end("error") is None
    assert span.set_attribute("k", "v") is None
    assert span.record_exception("late") is None
    tool = core.create_tool_span("t", "id", None, None)
    assert tool.__exit__(None, None, None) is False
    assert tool.record_success("r") is None and tool.record_error("e") is None


def test_reprs_are_pythons_defaults(context_module):
    span = core.create_span("job", "task")
    assert repr(span).startswith("<kavro._core.PySpan object at 0x")
    tool = core.create_tool_span("t", None, None, None)
    assert repr(tool).startswith("<kavro._core.PyToolSpan object at 0x")


def test_span_ids_without_a_pipeline(context_module):
    # Without set-up the spans are no-ops: no valid ids, so both are empty.
    # The pipeline is process-wide and anything that runs a worker in this
    # process starts it, so the ids are read in an interpreter of their own.
    script = (
        "import sys, types\n"
        "ctx = types.ModuleType('kavro.context')\n"
        "ctx.get_current_context = lambda: None\n"
        "sys.modules['kavro.context'] = ctx\n"
        "from kavro import _core as core\n"
        "span = core.create_span('job', 'task')\n"
        "print(repr((span.trace_id, span.span_id, span.parent_span_id)))\n"
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "KAVRO_"))}
    build = os.environ.get("KAVRO_BUILD_DIR")
    env["PYTHONPATH"] = os.pathsep.join(([os.path.join(build, "python")] if build else []) + [p for p in sys.path if p])
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == repr(("", "", None))
    span = core.create_span("job", "task")
    with pytest.raises(AttributeError):
        span.trace_id = "x"


@pytest.mark.parametrize(
    "call,exc,fragment",
    [
        (lambda s: s.set_attribute("k", 1), TypeError, "value"),
        (lambda s: s.set_attribute("k", None), TypeError, "value"),
        (lambda s: s.set_attribute("k", True), TypeError, "value"),
        (lambda s: s.end(), TypeError, "status"),
        (lambda s: s.__exit__(None, None), TypeError, "_traceback"),
        (lambda s: s.record_exception(ValueError("x")), TypeError, "exception"),
    ],
)
def test_span_argument_errors(context_module, call, exc, fragment):
    span = core.create_span("job", "task")
    with pytest.raises(exc, match=fragment):
        call(span)


@pytest.mark.parametrize(
    "kwargs,exc,fragment",
    [
        (dict(name="n", component_type="t", attributes={"k": 1}), TypeError, "attributes"),
        (dict(name="n", component_type="t", attributes={1: "v"}), TypeError, "attributes"),
        (dict(name="n", component_type="t", runtime_context=object()), TypeError, "runtime_context"),
        (dict(name="n", component_type="t", parent_trace_id=5), TypeError, "parent_trace_id"),
        (dict(name="n"), TypeError, "component_type"),
    ],
)
def test_create_span_argument_errors(context_module, kwargs, exc, fragment):
    with pytest.raises(exc, match=fragment):
        core.create_span(**kwargs)


def test_create_tool_span_requires_all_arguments():
    with pytest.raises(TypeError, match="arguments"):
        core.create_tool_span("t", None, None)
    with pytest.raises(TypeError, match="tool_name"):
        core.create_tool_span(None, None, None, None)


@pytest.mark.parametrize(
    "kwargs,exc",
    [
        (dict(line=-1), OverflowError),
        (dict(line=2**32), OverflowError),
        (dict(line="12"), TypeError),
        (dict(is_streaming=1), TypeError),
        (dict(attributes={"k": 1}), TypeError),
        (dict(trace_id=b"00"), TypeError),
    ],
)
def test_log_from_python_argument_errors(kwargs, exc):
    with pytest.raises(exc):
        core.log_from_python("info", "m", **kwargs)


def test_log_from_python_accepts_the_full_range():
    assert core.log_from_python("info", "m", line=0) is None
    assert core.log_from_python("info", "m", line=2**32 - 1) is None
    # Undecodable ids are ignored, never an error.
    assert core.log_from_python("warning", "m", trace_id="zz", span_id="0" * 15) is None
    # Streaming without a worker's journal queue only skips.
    assert core.log_from_python("info", "m", run_id="r", is_streaming=True) is None


@pytest.mark.parametrize(
    "snapshot,exc",
    [
        ({"rss_bytes": -1}, OverflowError),
        ({"rss_bytes": 2**64}, OverflowError),
        ({"rss_bytes": 1.5}, TypeError),
        ({1: 5}, TypeError),
        ([("rss", 1)], TypeError),
    ],
)
def test_memory_snapshot_errors(snapshot, exc):
    with pytest.raises(exc):
        core.record_worker_memory_metrics("python", "p", "c", "t", snapshot)


def test_memory_snapshot_edges():
    assert core.record_worker_memory_metrics("python", "p", "c", "t", {}) is None
    assert core.record_worker_memory_metrics("python", "p", "c", "t", {"rss_bytes": 2**64 - 1}) is None


# --- reading the Python layer's runtime context ------------------------------------


def test_missing_context_module_warns_and_still_creates(no_context_module, capfd):
    span = core.create_span("job", "task")
    assert isinstance(span, core.PySpan)
    err = capfd.readouterr().err
    assert err.startswith("Warning: Failed to get runtime_context from contextvar: ")
    assert "ModuleNotFoundError" in err or "ImportError" in err
    assert err.endswith("\n") and err.count("\n") == 1


def test_context_read_happens_even_with_explicit_ids(no_context_module, capfd):
    core.create_span("job", "task", parent_trace_id="1" * 32, parent_span_id="2" * 16)
    assert "Warning: Failed to get runtime_context" in capfd.readouterr().err


def test_runtime_context_none_reads_the_context_variable(no_context_module, capfd):
    core.create_span("job", "task", runtime_context=None)
    assert "Warning" in capfd.readouterr().err  # None means "not given"


class Current:
    pass


class LookAlike:
    def __init__(self, **kw):
        self.__dict__.update(kw)


@pytest.mark.parametrize(
    "current",
    [
        None,
        Current(),
        LookAlike(_runtime_context=None),
        LookAlike(_runtime_context=LookAlike(service_name="svc", run_id="run-1")),
    ],
    ids=["no-context", "no-attribute", "none-attribute", "look-alike"],
)
def test_context_variable_without_failure_prints_nothing(context_module, capfd, current):
    context_module.current = current
    span = core.create_span("job", "task")
    assert span.parent_span_id is None
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "runtime_context,fragment",
    [
        (LookAlike(service_name="svc"), "run_id"),
        (LookAlike(service_name=3, run_id="r"), "service_name"),
    ],
)
def test_incomplete_look_alike_is_a_reported_failure(context_module, capfd, runtime_context, fragment):
    context_module.current = LookAlike(_runtime_context=runtime_context)
    assert isinstance(core.create_span("job", "task"), core.PySpan)
    err = capfd.readouterr().err
    assert err.startswith("Warning: Failed to get runtime_context from contextvar: ")
    assert fragment in err


def test_failing_get_current_context_is_reported(context_module, capfd):
    def broken():
        raise LookupError("no context here")

    context_module.get_current_context = broken
    core.create_span("job", "task")
    assert "LookupError: no context here" in capfd.readouterr().err


def test_explicit_parent_ids_are_reported_as_passed(context_module):
    cases = [
        (dict(parent_trace_id="1" * 32, parent_span_id="ABCDEF0123456789"), "ABCDEF0123456789"),
        (dict(parent_trace_id="0", parent_span_id="0"), "0"),
        (dict(parent_trace_id="not hex", parent_span_id="also not"), "also not"),
        (dict(parent_span_id="00f067aa0ba902b7"), "00f067aa0ba902b7"),
        (dict(parent_trace_id="1" * 32), None),
    ]
    for kwargs, expected in cases:
        assert core.create_span("job", "task", **kwargs).parent_span_id == expected, kwargs
