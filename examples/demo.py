"""The main job: one agent at work, on this machine alone.

The development platform (coordinator, engine, execution engine) runs as a
child process; a Python worker built on kavro._core registers one agent
component, and the platform dispatches three executions to it. For each
execution the agent

  1. searches what earlier executions learned (KavroMemoryRuntime: a local
     database file, embeddings from a fake OpenAI-style server);
  2. asks a language model (LanguageModel; a fake server on loopback speaking
     the Anthropic Messages wire format) which answers with a tool call;
  3. runs that tool on a real MCP server (examples/shop_server.py over stdio);
  4. asks the model again, streamed, and prints the answer chunk by chunk;
  5. runs the JavaScript of the answer in the embedded sandbox (QuickJS
     compiled to WebAssembly) under a time budget (wall-clock milliseconds);
  6. saves what it learned to the memory store;
  7. sleeps on a durable timer through the runtime context (the platform
     answers the timer).

Every step is a span; the spans go to a local OTLP collector and the demo
ends with the span tree of one execution. It ends by itself.

The platform and the collector run as child processes: the durable timer and
the telemetry shutdown keep this interpreter's lock while they wait, so peers
served from threads of this process could not answer them. The peers are
the tests' own (tests/platform, tests/support, tests/lm, tests/telemetry).

    .venv/bin/python examples/demo.py                                  # the installed module
    KAVRO_BUILD_DIR=build/<dir> .venv/bin/python examples/demo.py      # a build tree
"""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if os.environ.get("KAVRO_BUILD_DIR"):
    sys.path.insert(0, str(Path(os.environ["KAVRO_BUILD_DIR"]) / "python"))
# The peers live with the tests: the development platform, the fake model
# provider and the fake OTLP collector.
for peer_dir in ("tests/support/kavro_stub", "tests/support", "tests/platform", "tests/lm", "tests/telemetry"):
    sys.path.insert(0, str(ROOT / peer_dir))

os.environ.setdefault("KAVRO_LOG", "error")
os.environ.setdefault("KAVRO_OTEL_LOG_FILTER", "error")

import devplatform  # noqa: E402
from collector import CollectorProcess, attrs  # noqa: E402
from devplatform import coordinator_pb2 as co  # noqa: E402
from fake_provider_client import FakeProvider  # noqa: E402
from fakeprovider import sse  # noqa: E402

import kavro.worker as sdk_worker  # noqa: E402  (the stand-in in tests/support/kavro_stub)
from kavro import _core as core  # noqa: E402

# --- the two hooks of the SDK's Python layer the core reads ----------------------------------
# That layer is not part of this repository. kavro.context: no runtime context
# object here. kavro.tracing: the span the agent has open, so that the core's
# model-call spans nest under the agent's step.
_open_span: contextvars.ContextVar = contextvars.ContextVar("open_span", default=None)
_context_module = types.ModuleType("kavro.context")
_context_module.get_current_context = lambda: None
_tracing_module = types.ModuleType("kavro.tracing")
_tracing_module.get_current_span_info = lambda: _open_span.get()
sys.modules.setdefault("kavro.context", _context_module)
sys.modules.setdefault("kavro.tracing", _tracing_module)

TENANT, DEPLOYMENT = "demo-tenant", "demo-deployment"
MODEL = "anthropic/claude-sonnet-4-20250514"
SLEEP_S = 0.3  # each execution's durable timer; the platform answers it after as long
JS_BUDGET_MS = 250
DEADLINE_S = 45.0

# What each execution is asked: (run id, item, quantity).
QUESTIONS = [("run-1", "notebook", 3), ("run-2", "pen", 12), ("run-3", "notebook", 5)]
PRICES = {"notebook": 4.20, "pen": 0.90}  # what the shop server answers; the scripted model knows it


def fact_of(item: str) -> str:
    return f"a {item} costs {PRICES[item]:.2f} USD at the shop"


def query_of(item: str) -> str:
    return f"price of a {item}"


# Embeddings the fake server gives (padded with zeros): each fact has its own
# direction, a query leans toward its item's fact.
EMBEDDINGS = {
    "dimension": 1536,
    "vectors": {fact_of("notebook"): [1.0, 0.0], fact_of("pen"): [0.0, 1.0],
                query_of("notebook"): [0.95, 0.31], query_of("pen"): [0.31, 0.95]},
}


# --- the model's side: answers in the Anthropic Messages wire format -------------------------

def tool_call_answer(n: int, item: str) -> dict:
    """A non-streamed message asking for the shop's price tool."""
    body = {"id": f"msg_tool_{n}", "type": "message", "role": "assistant", "model": MODEL.split("/")[1],
            "content": [{"type": "text", "text": "Let me look up the price."},
                        {"type": "tool_use", "id": f"toolu_{n}", "name": "price", "input": {"item": item}}],
            "stop_reason": "tool_use", "stop_sequence": None, "usage": {"input_tokens": 212, "output_tokens": 31}}
    return {"status": 200, "headers": {"content-type": "application/json"}, "pieces": [json.dumps(body)]}


def streamed_answer(n: int, pieces: list[str]) -> dict:
    """A streamed message: one text block, one delta per piece."""
    model = MODEL.split("/")[1]
    events = [("message_start", {"type": "message_start", "message": {
        "id": f"msg_{n}", "type": "message", "role": "assistant", "content": [], "model": model,
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 264, "output_tokens": 1}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}})]
    events += [("content_block_delta", {"type": "content_block_delta", "index": 0,
                                        "delta": {"type": "text_delta", "text": p}}) for p in pieces]
    events += [("content_block_stop", {"type": "content_block_stop", "index": 0}),
               ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                  "usage": {"output_tokens": 12 * len(pieces)}}),
               ("message_stop", {"type": "message_stop"})]
    return {"status": 200, "headers": {"content-type": "text/event-stream"}, "pieces": sse(events), "delay_ms": 60}


def model_script() -> list[dict]:
    answers = []
    for n, (_, item, qty) in enumerate(QUESTIONS, 1):
        unit = PRICES[item]
        if n < len(QUESTIONS):
            code = f"const unit = {unit}, qty = {qty};\nconsole.log(`${{qty}} x {item} = ${{(unit * qty).toFixed(2)}} USD`);"
        else:  # the last answer's code never ends: the sandbox's computation budget stops it
            code = f"let total = 0;\nfor (let i = 0; i < {qty}; i--) total += {unit};\nconsole.log(total);"
        answers.append(tool_call_answer(n, item))
        first_line, rest = code.split("\n", 1)
        answers.append(streamed_answer(n, [f"One {item} costs {unit:.2f} USD", f", so {qty} of them cost",
                                           " this much:", f"\n```js\n{first_line}", f"\n{rest}\n```"]))
    return answers


# --- small helpers ----------------------------------------------------------------------------

@contextlib.contextmanager
def step(name: str, parent=None, **attributes):
    """One span of the agent, child of `parent` (trace id, span id) or of the open step."""
    if parent is None:
        parent = _open_span.get()
        parent = (parent.trace_id, parent.span_id) if parent else (None, None)
    span = core.create_span(name, "agent", attributes={k: str(v) for k, v in attributes.items()},
                            parent_trace_id=parent[0], parent_span_id=parent[1])
    token = _open_span.set(span)
    try:
        with span:
            yield span
    finally:
        _open_span.reset(token)


def say(text: str = "", end: str = "\n") -> None:
    print(text, end=end, flush=True)


def short(text: str, width: int = 60) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 1] + "…"


async def wait_for(predicate, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


# --- the agent component ----------------------------------------------------------------------

class Agent:
    def __init__(self, lm, mcp, sandbox, memory) -> None:
        self.lm, self.mcp, self.sandbox, self.memory = lm, mcp, sandbox, memory
        self.tools = "[]"
        self.traces: dict[str, str] = {}  # run id -> trace id
        self.done: list[str] = []
        self.failed: list[str] = []

    async def start(self) -> None:
        await self.mcp.connect()
        # The MCP server's tools, offered to the model as they are listed.
        listed = await self.mcp.list_server_tools("shop")
        self.tools = json.dumps([{"name": t["name"], "description": t["description"],
                                  "parameters": t["input_schema"]} for t in listed])
        say(f"  MCP server 'shop' (stdio) lists: {', '.join(t['name'] for t in listed)}")

    async def handle(self, req):
        run_id = req.invocation_id
        q = json.loads(req.input_data)
        item, qty = q["item"], q["quantity"]
        # The worker's span of this execution, from the trace headers it sets for the handler.
        tp = sdk_worker._trace_metadata.get().get("traceparent", "")
        _, trace_id, span_id, _ = tp.split("-") if tp else ("", None, None, "")
        self.traces[run_id] = trace_id or ""
        n = len(self.done) + 1
        t0 = time.monotonic()
        say(("\n" if n > 1 else "") + f"[{n}/{len(QUESTIONS)}] {run_id}: what do {qty} {item}s cost?")
        try:
            with step("answer", (trace_id, span_id), **{"demo.run": run_id, "demo.item": item}) as root:
                out = await self.answer(run_id, item, qty)
                root.set_attribute("demo.answer", out["answer"])
        except BaseException as e:
            self.failed.append(f"{run_id}: {type(e).__name__}: {e}")
            raise
        out["elapsed_s"] = round(time.monotonic() - t0, 2)
        self.done.append(run_id)
        say(f"[{n}/{len(QUESTIONS)}] {run_id} answered in {out['elapsed_s']:.1f} s  "
            f"({len(self.done)}/{len(QUESTIONS)} executions done)")
        return core.PyExecuteComponentResponse(run_id, True, json.dumps(out).encode(), None, None, None,
                                               "run.completed", None, 0, None)

    async def answer(self, run_id: str, item: str, qty: int) -> dict:
        question = f"What do {qty} {item}s cost at the shop? Answer with JavaScript that prints the total."

        with step("memory.search", **{"demo.query": query_of(item)}):
            hits = await self.memory.search(TENANT, DEPLOYMENT, query_of(item), [("app", "shop")], limit=3,
                                            min_score=0.2)
        if hits:
            for h in hits:
                say(f"  memory   ▸ remembered \"{h.record.content}\" (score {h.score:.2f}, from {h.record.source_run_id})")
        else:
            say("  memory   ▸ nothing learned yet")
        remembered = "; ".join(h.record.content for h in hits)
        messages = [{"role": "system", "content": "You are a shop assistant. " + (f"You know: {remembered}." if remembered else "")},
                    {"role": "user", "content": question}]

        with step("model.tool_call"):
            first = await self.lm.generate(messages, model=MODEL, tools=self.tools, max_tokens=300)
        call = first.tool_calls[0]
        args = call["arguments"] if isinstance(call["arguments"], dict) else json.loads(call["arguments"])
        say(f"  model    ▸ \"{first.text}\" → tool call {call['name']}({json.dumps(args)})")

        with step("mcp.call_tool", **{"demo.tool": call["name"], "demo.server": "shop"}) as span:
            result = await self.mcp.call_tool("shop", call["name"], args)
            tool_text = result["content"][0]["text"]
            span.set_attribute("demo.result", tool_text)
        say(f"  mcp      ▸ shop.{call['name']} → {tool_text}")

        messages += [{"role": "assistant", "content": first.text,
                      "tool_calls": [{"id": call["id"], "name": call["name"], "arguments": args}]},
                     {"role": "user", "tool_call_id": call["id"], "content": tool_text}]
        say("  model    ▸ (streamed) ", end="")
        chunks, text = 0, ""
        with step("model.stream"):
            async for chunk in self.lm.stream_iter(messages, model=MODEL, max_tokens=300):
                if chunk.chunk_type == "delta":
                    chunks += 1
                    text += chunk.text
                    say(chunk.text.replace("\n", "\n             ") + "▕", end="")
        say(f"  ({chunks} chunks)")

        code = re.search(r"```js\n(.*?)```", text, re.S).group(1)
        await self.sandbox.write_file(f"answers/{run_id}.js", code.encode())  # kept in the sandbox's workspace
        with step("sandbox.execute", **{"demo.budget_ms": JS_BUDGET_MS}) as span:
            t = time.monotonic()
            run = await self.sandbox.execute_code(code, timeout_ms=JS_BUDGET_MS)
            ms = (time.monotonic() - t) * 1000
            span.set_attribute("demo.exit_code", str(run["exit_code"]))
        if run["error"]:
            answer = f"the model's code was stopped: {run['error']}"
            # timeout_ms is wall-clock time: the guest's loop runs until it has passed.
            say(f"  sandbox  ▸ stopped when its time budget of {JS_BUDGET_MS} ms had passed: "
                f"{run['error']} (exit {run['exit_code']}, after {ms:.0f} ms)")
        else:
            answer = run["stdout"].strip()
            say(f"  sandbox  ▸ {answer} (exit {run['exit_code']}, {ms:.0f} ms)")

        fact = fact_of(item)
        with step("memory.save", **{"demo.fact": fact}):
            await self.memory.save(TENANT, DEPLOYMENT, "app", "shop", fact, kind="fact", memory_id=f"price:{item}",
                                   source_run_id=run_id)
        say(f"  memory   ▸ saved \"{fact}\"")

        with step("durable.sleep", **{"demo.seconds": SLEEP_S}):
            t = time.monotonic()
            # Blocks this thread (and its event loop) until the platform answers the timer.
            ctx = core.Context.with_runtime(TENANT, f"session-{run_id}", run_id, "follow-up", 1, run_id)
            ctx.timers().sleep(SLEEP_S)
        say(f"  timer    ▸ slept {SLEEP_S} s durably (answered by the platform after {time.monotonic() - t:.2f} s)")
        return {"answer": answer, "tool_result": tool_text, "learned": fact}


# --- printing what happened -------------------------------------------------------------------

KEY_ATTRIBUTES = ("component.name", "invocation.id", "gen_ai.request.model", "gen_ai.usage.input_tokens",
                  "gen_ai.usage.output_tokens", "gen_ai.response.finish_reasons")


def print_span_tree(spans) -> None:
    """One line per span, indented under its parent: name, duration, key attributes."""
    by_id = {s.span_id: s for s in spans}
    children: dict[bytes, list] = {}
    for s in spans:
        children.setdefault(s.parent_span_id if s.parent_span_id in by_id else b"", []).append(s)
    lines = []

    def walk(s, depth: int) -> None:
        a = dict(attrs(s.attributes))
        keys = [f"{k}={a[k]}" for k in KEY_ATTRIBUTES if k in a and not s.name.endswith(str(a[k]))]
        keys += [f"{k[5:]}={short(str(v), 40)}" for k, v in a.items() if k.startswith("demo.") and k != "demo.run"]
        if s.status.code == 2:
            keys.insert(0, "ERROR")
        ms = (s.end_time_unix_nano - s.start_time_unix_nano) / 1e6
        lines.append(("  " * depth + s.name, ms, " ".join(keys)))
        for c in sorted(children.get(s.span_id, []), key=lambda c: c.start_time_unix_nano):
            walk(c, depth + 1)

    for root in sorted(children.get(b"", []), key=lambda c: c.start_time_unix_nano):
        walk(root, 0)
    width = max((len(name) for name, _, _ in lines), default=0)
    for name, ms, keys in lines:
        say(f"  {name:<{width}} {ms:8.1f} ms  {keys}")


def quickjs_module() -> str:
    path = os.environ.get("KAVRO_QUICKJS_WASM_PATH") or subprocess.run(
        [str(ROOT / "scripts" / "build_quickjs_wasm.sh"), "--path"], capture_output=True, text=True, check=True
    ).stdout.strip()
    if not Path(path).is_file():
        raise SystemExit(f"the QuickJS module is missing ({path}); scripts/setup.sh builds it")
    os.environ["KAVRO_QUICKJS_WASM_PATH"] = path
    return path


# --- the demo ---------------------------------------------------------------------------------

async def run_demo(p: devplatform.DevPlatformProcess, model_server: FakeProvider) -> tuple[int, dict]:
    say("\n== the agent's tools ==")
    lm = core.LanguageModel()
    memory = await core.KavroMemoryRuntime.from_env()
    say(f"  memory store: {os.environ['KAVRO_MEMORY_DB_PATH']} ({memory.provider_name})")
    sandbox = core.Sandbox(backend="wasm")
    say(f"  sandbox: {sandbox!r}, JavaScript budget {JS_BUDGET_MS} ms of wall-clock time per run")
    mcp = core.MCPClientCore("demo-agent")
    mcp.add_stdio_server("shop", sys.executable, [str(ROOT / "examples" / "shop_server.py")])
    agent = Agent(lm, mcp, sandbox, memory)
    await agent.start()
    # The durable runtime context keeps a worker stream of its own to the
    # coordinator; connected now, before the worker, so that the worker's
    # stream is the latest one, the one the platform dispatches to.
    core.Context.with_runtime(TENANT, "session-0", "run-0", "connect", 1)
    say(f"  model: {MODEL} (fake Anthropic Messages server on {model_server.base()})")

    w = core.PyWorker(core.PyWorkerConfig("demo-service", "1.0.0", "python", 1))
    w.set_components([core.PyComponentInfo("shop_agent", "agent", config={"max_attempts": "1"})])
    w.set_message_handler(agent.handle)
    w.set_event_loop(asyncio.get_running_loop())
    w.initialize()
    run_task = asyncio.ensure_future(w.run())
    streams = await asyncio.get_running_loop().run_in_executor(None, lambda: p.wait_streams(2, 10))
    reg = devplatform.DevPlatformProcess.service_messages(streams[-1])[0].register_service
    say(f"\n== worker registered: {reg.service_name} {reg.service_version}, components "
        f"{[c.name for c in reg.components]} ==")
    say(f"\n== {len(QUESTIONS)} executions, dispatched by the platform one after another ==")

    for run_id, item, qty in QUESTIONS:
        before = len(agent.done)
        p.send(co.RuntimeMessage(worker_id=streams[-1]["worker_id"] or "", dispatch_component=co.DispatchComponentRequest(
            invocation_id=run_id, component_name="shop_agent", component_type=6, service_name="demo-service",
            input_data=json.dumps({"item": item, "quantity": qty}).encode())))
        if not await wait_for(lambda: len(agent.done) > before or agent.failed or run_task.done(), 15):
            say(f"\n{run_id} was not answered in time")
            return 1, agent.traces
        if agent.failed:
            say(f"\nthe agent failed: {agent.failed[0]}")
            return 1, agent.traces
        if run_task.done():
            run_task.result()

    await wait_for(lambda: len(replies(p)) >= len(QUESTIONS), 5)
    say("\n== replies on the worker stream ==")
    for r in replies(p):
        out = json.loads(r.output_data)
        say(f"  {r.invocation_id}  success={r.success}  answer={out['answer']!r}")
    say("\n== durable timers the platform answered ==")
    for _, r in p.runtime_requests("timer_sleep"):
        t = r.timer_sleep
        say(f"  run={t.run_id:<6} step={t.step_id} key={t.timer_key} duration_ms={t.duration_ms}")
    say("\n== the sandbox's workspace ==")
    listing = await agent.sandbox.list_files(".", recursive=True)
    say(f"  files: {sorted(f['path'] for f in listing['files'] if f['path'].endswith('.js'))}")
    try:
        await agent.sandbox.read_file("../../etc/passwd")
    except RuntimeError as e:
        say(f"  a path outside it is refused: {e}")
    say("\n== the model server's log ==")
    for r in model_server.log()["requests"]:
        body = json.loads(r["body"])
        say(f"  POST {r['path']}  stream={body.get('stream', False)!s:<5} messages={len(body['messages'])} "
            f"tools={[t['name'] for t in body.get('tools', [])]}")

    run_task.cancel()
    try:
        await run_task
    except asyncio.CancelledError:
        pass
    await mcp.disconnect()
    return (0 if len(agent.done) == len(QUESTIONS) else 1), agent.traces


def replies(p) -> list:
    out = []
    for s in p.streams():
        for m in devplatform.DevPlatformProcess.service_messages(s):
            if m.WhichOneof("message_type") == "dispatch_component_response":
                out.append(m.dispatch_component_response)
    return out


def main() -> int:
    t0 = time.monotonic()
    quickjs_module()
    with contextlib.ExitStack() as stack:
        workdir = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="kavro-demo-")))
        collector = stack.enter_context(CollectorProcess())
        model_server = FakeProvider()  # the model, Anthropic Messages
        stack.callback(model_server.close)
        embeddings = FakeProvider()  # embeddings for the memory store, OpenAI style
        stack.callback(embeddings.close)
        model_server.script(*model_script())
        embeddings.script(embeddings=EMBEDDINGS)
        os.environ.update({
            "ANTHROPIC_API_KEY": "demo-key", "ANTHROPIC_BASE_URL": model_server.base() + "/",
            "OPENAI_API_KEY": "demo-key", "OPENAI_BASE_URL": embeddings.base("/v1"),
            "KAVRO_LM_MAX_RETRIES": "0",
            "KAVRO_MEMORY_ENABLED": "1", "KAVRO_MEMORY_DB_PATH": str(workdir / "memory.db"),
            "OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint,
        })
        # The platform answers every durable timer after as long as it asked for.
        p = stack.enter_context(devplatform.DevPlatformProcess(
            {"coordinator": {"runtime_service": {"auto_reply": True, "delay": SLEEP_S}}}))
        os.environ.update({"KAVRO_COORDINATOR_ENDPOINT": p.address, "KAVRO_EE_ENDPOINT": p.address,
                           "KAVRO_WORKER_ID": "demo-worker", "KAVRO_HEALTH_DIR": str(workdir / "health")})
        os.environ.pop("KAVRO_ENGINE_URL", None)
        # The sandbox makes its workspace under TMPDIR: here, so that it goes with the demo's directory.
        os.environ["TMPDIR"] = str(workdir)
        say(f"development platform on {p.address} (child process), OTLP collector on {collector.endpoint}")
        core.init_telemetry("kavro-demo", "1.0.0")
        rc, traces = asyncio.run(asyncio.wait_for(run_demo(p, model_server), DEADLINE_S))
        core.shutdown_telemetry()  # flushes every span to the collector

        shown = QUESTIONS[1][0]
        trace = traces.get(shown, "")
        spans = [s for _, _, s in collector.spans() if s.trace_id.hex() == trace]
        say(f"\n== span tree of {shown} (trace {trace}, {len(spans)} spans at the collector) ==")
        print_span_tree(spans)
        if not spans:
            rc = 1
    say(f"\ndemo finished in {time.monotonic() - t0:.1f}s")
    return rc


if __name__ == "__main__":
    sys.exit(main())
