"""The parent of a model call's GenAI span, as an independent OTLP collector
sees it: the Python layer's current span first, then the execution's runtime
context (which decides alone), then the worker's trace headers. A child
process sets up telemetry, plays the Python layer with stand-in modules and
makes one call per case against the fake provider."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from fakeprovider import responses_body

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "telemetry"))

from collector import Collector  # noqa: E402

T1, S1 = "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7"
T2, S2 = "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331"

CHILD = textwrap.dedent(
    f"""
    import asyncio, contextvars, sys, types
    from kavro import _core as core

    tracing = types.ModuleType("kavro.tracing")
    context = types.ModuleType("kavro.context")
    worker = types.ModuleType("kavro.worker")
    sys.modules.update({{"kavro.tracing": tracing, "kavro.context": context, "kavro.worker": worker}})

    class Obj:
        def __init__(self, **kw):
            self.__dict__.update(kw)

    def boom():
        raise RuntimeError("tracing broke")

    span = Obj(trace_id="{T1}", span_id="{S1}")
    headers = {{"traceparent": "00-{T2}-{S2}-01"}}
    cases = {{
        # name: (current span info, runtime context holder, trace metadata)
        "case-span-wins": (lambda: span, Obj(_runtime_context=Obj(service_name="s", run_id="r")), headers),
        "case-metadata": (boom, None, headers),
        "case-lookalike-runtime": (lambda: Obj(trace_id="", span_id="x"), Obj(_runtime_context=Obj(service_name="s", run_id="r")), headers),
        "case-none": (lambda: None, None, None),
        "case-bad-metadata": (lambda: None, Obj(_runtime_context=None), {{"traceparent": 5}}),
    }}
    core.init_telemetry("lm-trace", "1.0")
    lm = core.LanguageModel()

    async def main():
        for model, (info, holder, metadata) in cases.items():
            tracing.get_current_span_info = info
            context.get_current_context = lambda holder=holder: holder
            worker._trace_metadata = contextvars.ContextVar("_trace_metadata")
            worker._trace_metadata.set(metadata)
            await lm.generate("hi", model="openai/" + model)

    asyncio.run(main())
    core.shutdown_telemetry()
    """
)


def run_child(server, script, calls):
    """Runs `script` in a child process against the fake provider; returns its
    stdout and its model spans by the model's name."""
    server.script(*[{"status": 200, "pieces": [json.dumps(responses_body())]}] * calls)
    with Collector() as collector:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "KAVRO_", "OPENAI_"))}
        env.update(
            {
                "OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint,
                "OPENAI_API_KEY": "k",
                "OPENAI_BASE_URL": server.base("/v1"),
                "KAVRO_LM_MAX_RETRIES": "0",
                "NO_COLOR": "1",
                "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
            }
        )
        proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        spans = {}
        for _, _, span in collector.spans():
            for kv in span.attributes:
                if kv.key == "gen_ai.request.model":
                    spans[kv.value.string_value.split("/")[-1]] = span
    return proc.stdout, spans


def test_parent_context_choice(server):
    _, spans = run_child(server, CHILD, 5)
    assert set(spans) == {"case-span-wins", "case-metadata", "case-lookalike-runtime", "case-none", "case-bad-metadata"}

    def parent(name):
        s = spans[name]
        return s.trace_id.hex(), s.parent_span_id.hex()

    assert parent("case-span-wins") == (T1, S1)
    assert parent("case-metadata") == (T2, S2)
    for root in ("case-lookalike-runtime", "case-none", "case-bad-metadata"):
        trace, parent_span = parent(root)
        assert parent_span == "" and trace not in (T1, T2), root


ABSENT_CHILD = textwrap.dedent(
    f"""
    import asyncio, sys, types
    from kavro import _core as core

    lookups = []

    class Spy:
        # Counts the searches for the SDK's Python layer, which is not installed here.
        def find_spec(self, name, path=None, target=None):
            if name.startswith("kavro.") and name != "kavro._core":
                lookups.append(name)
            return None

    sys.meta_path.insert(0, Spy())
    core.init_telemetry("lm-trace", "1.0")
    lm = core.LanguageModel()

    class Span:
        trace_id, span_id = "{T1}", "{S1}"

    async def main():
        for i in range(3):
            await lm.generate("hi", model=f"openai/absent-{{i}}")
        print(sorted(lookups))
        tracing = types.ModuleType("kavro.tracing")
        tracing.get_current_span_info = lambda: Span()
        sys.modules["kavro.tracing"] = tracing  # the layer is imported now
        await lm.generate("hi", model="openai/appeared")

    asyncio.run(main())
    core.shutdown_telemetry()
    """
)


def test_a_missing_python_layer_is_searched_once_and_found_when_it_appears(server):
    """Without the Python layer every call used to search sys.path for the
    modules it reads (kavro.context missing ends the choice) again; each miss
    is remembered, and a module is used from the call after it shows up in
    sys.modules."""
    out, spans = run_child(server, ABSENT_CHILD, 4)
    assert out.strip() == str(["kavro.context", "kavro.tracing"])
    assert set(spans) == {"absent-0", "absent-1", "absent-2", "appeared"}
    for i in range(3):
        assert spans[f"absent-{i}"].parent_span_id.hex() == ""
    assert (spans["appeared"].trace_id.hex(), spans["appeared"].parent_span_id.hex()) == (T1, S1)
