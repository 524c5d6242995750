"""The public entry points of kavro._core, found in its type stubs, and the one
registry that says how each is built and called against loopback peers.

`enumerate_entry_points()` reads the stubs: every method or function typed to
return an Awaitable, every class (and function) with close, disconnect or
shutdown, and every parameter that carries a credential or a URL; together
with the documented environment variables that do. The suite fails when
that set and the registry's keys differ, so a new entry point is run
against the table the day it is added.

Every awaitable entry is an `Entry`: `setup(env)` builds the object on the
running loop, `call(obj)` starts one call and returns its awaitable, `slow`
(when given) starts one that stays pending for a while (for the rows that
cancel or close mid-call), `close(obj)` releases the object. Entries whose
call fails at once (no connection yet) still run every row: the rows check
how the outcome travels, whatever it is.
"""

from __future__ import annotations

import ast
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Awaitable, Callable

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "sdk" / "sdk-python" / "stubs" / "_core" / "__init__.pyi"
# The stubs of the module's attributes chat and eval (private module names).
SUBMODULES = {"chat": STUBS.with_name("_chat.pyi"), "eval": STUBS.with_name("_eval.pyi")}
ENV_DOC = ROOT / "docs" / "environment.md"

CLOSERS = ("close", "disconnect", "shutdown")
CREDENTIAL_PARAM = re.compile(r"^(api_key|bearer_token|token|secret|password|endpoint|url|headers)$")
CREDENTIAL_VAR = re.compile(r"^[A-Z][A-Z0-9]*_[A-Z0-9_]*(API_KEY|KEY_ID|ACCESS_KEY|TOKEN|BASE_URL|URL|ENDPOINT|"
                            r"HEADERS|HOST|API_BASE)$")


def enumerate_entry_points() -> dict[str, set[str]]:
    """{"awaitable": {...}, "closer": {...}, "setting": {...}} from the stubs and the environment docs."""
    found = {"awaitable": set(), "closer": set(), "setting": set()}

    def visit(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                if node.name.startswith("_"):
                    continue
                name = node.name
                if any(isinstance(n, ast.FunctionDef) and n.name in CLOSERS for n in node.body):
                    found["closer"].add(prefix + name)
                visit(node.body, prefix + name + ".")
            elif isinstance(node, ast.FunctionDef):
                qual = prefix + node.name
                if node.returns is not None and ast.unparse(node.returns).startswith("Awaitable["):
                    found["awaitable"].add(qual)
                if not prefix and node.name.split("_")[0] in CLOSERS:
                    found["closer"].add(qual)
                for arg in node.args.args + node.args.kwonlyargs:
                    if CREDENTIAL_PARAM.search(arg.arg):
                        found["setting"].add(f"{qual}({arg.arg})")

    visit(ast.parse(STUBS.read_text()).body, "")
    for name, path in SUBMODULES.items():
        visit(ast.parse(path.read_text()).body, name + ".")
    for var in set(re.findall(r"`([A-Z][A-Z0-9_]+)`", ENV_DOC.read_text())):
        if CREDENTIAL_VAR.match(var) and not var.startswith("KAVRO_BASE"):
            found["setting"].add("$" + var)
    return found


def resolve(core, qual: str):
    """The runtime object a stub name stands for (kavro._core.chat.Platform, ...)."""
    obj = core
    for part in qual.split("."):
        obj = getattr(obj, part)
    return obj


# --- awaitable entries ------------------------------------------------------------


@dataclass
class Entry:
    setup: Callable[[Any], Awaitable[Any]]
    call: Callable[[Any], Awaitable[Any]]
    slow: Callable[[Any], Awaitable[Any]] | None = None
    close: Callable[[Any], Awaitable[None]] | None = None
    # A call that succeeds after a few seconds (else `slow`, when that
    # succeeds): long enough for a pending future nobody holds to be collected.
    lasting: Callable[[Any], Awaitable[Any]] | None = None
    # Rows this entry cannot take, each with the reason (printed in the summary).
    not_applicable: dict[str, str] = field(default_factory=dict)


async def _none(env):
    return None


def _core():
    import kavro._core as core

    return core


# Language models: the peer's /ok answers through OpenAI Responses, the slow
# calls through Groq (Chat Completions) at the peer's /slow.
async def _lm(env):
    return _core().LanguageModel()


def _generate(lm, model="openai/gpt-x"):
    return lm.generate("hi", model=model)


def _stream(lm, model="openai/gpt-x"):
    return lm.stream("hi", model=model)


def _anext(lm, model="openai/gpt-x"):
    return lm.stream_iter("hi", model=model).__anext__()


SLOW_MODEL = "groq/llama"


# Memory: a database in the test's directory, embeddings from the peer.
async def _memory(env):
    return await _core().KavroMemoryRuntime.from_env()


async def _memory_slow(env):
    return await env.with_env({"OPENAI_BASE_URL": env.peer.base("slow", "/v1")}, _memory)


MEM = ("tenant", "deployment")


# Sandbox: the embedded engine; its slow call is a script that spins until stopped.
async def _sandbox(env):
    return _core().Sandbox(backend="wasm")


SPIN = "for(;;){}"
SPIN_3S = "const t = Date.now(); while (Date.now() - t < 3000) {} 'done'"


# MCP: a real server over streamable HTTP; its slow call is a tool that sleeps.
async def _mcp(env, connect=True):
    c = _core().MCPClientCore("conventions", 20.0)
    c.add_streamable_http_server("tools", env.mcp_url)
    if connect:
        await c.connect()
    return c


async def _mcp_disconnect(c):
    await c.disconnect()


# The engine's checkpoint service on the development platform.
async def _checkpoints(env, connect=True):
    c = _core().PyCheckpointClient(env.platform.address)
    if connect:
        await c.connect()
    return c


async def _entities(env):
    return _core().EntityStateManager("tenant")


async def _worker(env):
    core = _core()
    w = core.PyWorker(core.PyWorkerConfig("conventions", "1.0.0", "python"))
    w.set_components([core.PyComponentInfo("greet", "function")])
    w.set_message_handler(lambda req: None)
    # Emitting needs the worker's journal, which initialize() sets up (no connection).
    w.initialize()
    return w


NOT_PENDING = "answers from local state at once: nothing stays pending to cancel or strand"
WORKER_RUN = "runs until stopped: its rows are the worker tests of test_lifecycle.py"

AWAITABLES: dict[str, Entry] = {
    "LanguageModel.generate": Entry(_lm, _generate, lambda lm: _generate(lm, SLOW_MODEL)),
    "LanguageModel.stream": Entry(_lm, _stream, lambda lm: _stream(lm, SLOW_MODEL)),
    "AsyncStreamHandle.__anext__": Entry(_lm, _anext, lambda lm: _anext(lm, SLOW_MODEL)),
    "KavroMemoryRuntime.from_env": Entry(_none, lambda _: _core().KavroMemoryRuntime.from_env()),
    "KavroMemoryRuntime.save": Entry(_memory, lambda m: m.save(*MEM, "user", "u", "a fact")),
    "KavroMemoryRuntime.search": Entry(_memory, lambda m: m.search(*MEM, "a fact", [("user", "u")])),
    "KavroMemoryRuntime.forget": Entry(_memory, lambda m: m.forget(*MEM, scope="user", scope_id="u")),
    "Sandbox.execute_code": Entry(_sandbox, lambda s: s.execute_code("1+1"),
                                  lambda s: s.execute_code(SPIN, timeout_ms=20000),
                                  lasting=lambda s: s.execute_code(SPIN_3S, timeout_ms=20000)),
    "Sandbox.write_file": Entry(_sandbox, lambda s: s.write_file("a.txt", b"x")),
    "Sandbox.read_file": Entry(_sandbox, lambda s: s.read_file("missing.txt")),
    "Sandbox.delete_file": Entry(_sandbox, lambda s: s.delete_file("missing.txt")),
    "Sandbox.list_files": Entry(_sandbox, lambda s: s.list_files(".")),
    "Sandbox.health": Entry(_sandbox, lambda s: s.health()),
    "MCPClientCore.connect": Entry(lambda env: _mcp(env, connect=False), lambda c: c.connect(),
                                   close=_mcp_disconnect),
    "MCPClientCore.disconnect": Entry(_mcp, lambda c: c.disconnect(), close=_mcp_disconnect),
    "MCPClientCore.list_tools": Entry(_mcp, lambda c: c.list_tools(), close=_mcp_disconnect),
    "MCPClientCore.list_server_tools": Entry(_mcp, lambda c: c.list_server_tools("tools"), close=_mcp_disconnect),
    "MCPClientCore.call_tool": Entry(_mcp, lambda c: c.call_tool("tools", "add", {"a": 1, "b": 2}),
                                     lambda c: c.call_tool("tools", "sleep", {"seconds": 1.5}), close=_mcp_disconnect),
    "MCPClientCore.call_tool_auto": Entry(_mcp, lambda c: c.call_tool_auto("add", {"a": 1, "b": 2}),
                                          lambda c: c.call_tool_auto("sleep", {"seconds": 1.5}),
                                          close=_mcp_disconnect),
    "PyCheckpointClient.connect": Entry(lambda env: _checkpoints(env, connect=False), lambda c: c.connect()),
    "PyCheckpointClient.step_started": Entry(
        _checkpoints, lambda c: c.step_started("t", "run-c", "step:a:0", "a", "function", None)),
    "PyCheckpointClient.step_completed": Entry(
        _checkpoints, lambda c: c.step_completed("t", "run-c", "step:a:0", "a", "function", b"{}", None)),
    "PyCheckpointClient.step_failed": Entry(
        _checkpoints, lambda c: c.step_failed("t", "run-c", "step:b:0", "b", "function", "boom", "ValueError")),
    "PyCheckpointClient.get_memoized_step": Entry(_checkpoints, lambda c: c.get_memoized_step("t", "run-c", "step:a:0")),
    "EntityStateManager.py_load_state": Entry(_entities, lambda m: m.py_load_state("T", "k")),
    "EntityStateManager.py_save_state": Entry(_entities, lambda m: m.py_save_state("T", "k", b"{}", 0)),
    "EntityStateManager.py_get_cached_or_load": Entry(_entities, lambda m: m.py_get_cached_or_load("T", "k")),
    "EntityStateManager.py_invalidate_cache": Entry(_entities, lambda m: m.py_invalidate_cache("T", "k", "", "")),
    "EntityStateManager.py_clear_cache": Entry(_entities, lambda m: m.py_clear_cache()),
    "EntityStateManager.py_send_message": Entry(_entities, lambda m: m.py_send_message("c", "t", b"x")),
    "EntityStateManager.py_list_messages": Entry(_entities, lambda m: m.py_list_messages("c", 5)),
    "EntityStateManager.py_create_session": Entry(_entities, lambda m: m.py_create_session("s", "comp", "chat")),
    "EntityStateManager.py_cache_stats": Entry(_entities, lambda m: m.py_cache_stats()),
    "PyWorker.emit_event_async": Entry(_worker, lambda w: w.emit_event_async("run", "e", b"x", 1, {}, 0)),
    "PyWorker.emit_event_batch_async": Entry(_worker, lambda w: w.emit_event_batch_async([("run", "e", b"x", 1, {}, 0)])),
    "PyWorker.run": Entry(_worker, lambda w: w.run(), not_applicable={"*": WORKER_RUN}),
}

for _name, _entry in AWAITABLES.items():
    if _entry.slow is None and "*" not in _entry.not_applicable:
        _entry.not_applicable.update({"cancel_during": NOT_PENDING, "loop_closed_pending": NOT_PENDING})


# --- closers: each is created, used and closed in the cycles row --------------------

CLOSER_REASONS = {
    "MCPClientCore": "cycles row (create, connect, call, disconnect)",
    "shutdown_telemetry": "exit scenario (telemetry started, spans pending, shut down, interpreter exits)",
}

# --- settings that carry a credential or a URL ---------------------------------------
# Each names the echo case of test_secrets that covers it (or why none can).
BEDROCK = "Bedrock's endpoint is fixed by its region, so no loopback peer can answer it; its signed headers " \
          "go through the same masking as every provider (C++ wire tests)"
PROVIDER_VARS = {
    # provider: (key variables, base URL variables, URL path the client appends to)
    "openai": (["OPENAI_API_KEY"], ["OPENAI_BASE_URL"], "/v1"),
    "azure": (["AZURE_OPENAI_API_KEY"], ["AZURE_OPENAI_ENDPOINT"], ""),
    "anthropic": (["ANTHROPIC_API_KEY"], ["ANTHROPIC_BASE_URL"], ""),
    "google": (["GEMINI_API_KEY", "GOOGLE_API_KEY"], ["GOOGLE_BASE_URL"], ""),
    "groq": (["GROQ_API_KEY"], ["GROQ_BASE_URL"], "/openai/v1"),
    "mistral": (["MISTRAL_API_KEY"], ["MISTRAL_BASE_URL"], "/v1"),
    "deepseek": (["DEEPSEEK_API_KEY"], ["DEEPSEEK_BASE_URL"], "/v1"),
    "fireworks": (["FIREWORKS_API_KEY"], ["FIREWORKS_BASE_URL"], "/v1"),
    "together": (["TOGETHER_API_KEY"], ["TOGETHER_BASE_URL"], "/v1"),
    "xai": (["XAI_API_KEY"], ["XAI_BASE_URL"], "/v1"),
    "openrouter": (["OPENROUTER_API_KEY"], ["OPENROUTER_BASE_URL"], "/v1"),
    "huggingface": (["HUGGINGFACE_API_KEY", "HF_TOKEN"], ["HUGGINGFACE_BASE_URL"], "/v1"),
    "baseten": (["BASETEN_API_KEY"], ["BASETEN_BASE_URL"], "/v1"),
    "lepton": (["LEPTON_API_KEY", "LEPTON_API_TOKEN"], ["LEPTON_BASE_URL", "LEPTON_API_BASE"], "/v1"),
    "ollama": (["OLLAMA_API_KEY"], ["OLLAMA_BASE_URL"], "/v1"),
}


def settings_registry() -> dict[str, str]:
    """Setting -> the echo case (or reason) that covers it."""
    out = {}
    for provider, (keys, bases, _) in PROVIDER_VARS.items():
        for var in keys + bases:
            out["$" + var] = f"lm:{provider}"
    for var in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"):
        out["$" + var] = BEDROCK
    out.update({
        "$OLLAMA_HOST": "none needed: only list_providers() reads it; no request goes there",
        "$KAVRO_COORDINATOR_ENDPOINT": "worker:coordinator",
        "$KAVRO_EE_ENDPOINT": "worker:coordinator (the same endpoint serves both in these tests)",
        "$KAVRO_ENGINE_URL": "checkpoint:endpoint (the engine client masks as the checkpoint client does)",
        "$OTEL_EXPORTER_OTLP_ENDPOINT": "telemetry: the OTLP settings tests (tests/telemetry/test_otlp_settings.py)",
        "$OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "telemetry: the OTLP settings tests",
        "$OTEL_EXPORTER_OTLP_HEADERS": "telemetry: the OTLP settings tests",
        "$OTEL_EXPORTER_OTLP_TRACES_HEADERS": "telemetry: the OTLP settings tests",
        "$OTEL_EXPORTER_OTLP_LOGS_HEADERS": "telemetry: the OTLP settings tests",
        "$OTEL_EXPORTER_OTLP_METRICS_HEADERS": "telemetry: the OTLP settings tests",
        "Sandbox.__new__(endpoint)": "sandbox:remote",
        "Sandbox.__new__(api_key)": "sandbox:remote",
        "Sandbox.__new__(bearer_token)": "sandbox:remote",
        "MCPClientCore.add_sse_server(url)": "mcp:http (its errors quote statuses only; the echo case checks it)",
        "MCPClientCore.add_sse_server(headers)": "mcp:http",
        "MCPClientCore.add_sse_server(api_key)": "mcp:http",
        "MCPClientCore.add_streamable_http_server(url)": "mcp:http",
        "MCPClientCore.add_streamable_http_server(headers)": "mcp:http",
        "MCPClientCore.add_streamable_http_server(api_key)": "mcp:http",
        "PyCheckpointClient.__new__(endpoint)": "checkpoint:endpoint",
        "$OPENAI_API_KEY (memory)": "memory:embeddings",
        "chat.verify_webhook(secret)": "chat: compared locally, never sent or quoted (tests/chat)",
        "chat.verify_webhook(headers)": "chat: checked locally; a malformed one is quoted short and escaped "
                                        "(webhook C++ tests)",
        "chat.StreamingMessageBuffer.push(token)": "none needed: a model's text token, not a credential",
        "chat.slack_post_message(token)": "chat: builds a request for the caller to send; no peer is reached",
        "chat.slack_update_message(token)": "chat: builds a request for the caller to send; no peer is reached",
        "chat.slack_post_ephemeral(token)": "chat: builds a request for the caller to send; no peer is reached",
        "chat.slack_add_reaction(token)": "chat: builds a request for the caller to send; no peer is reached",
    })
    out.pop("$OPENAI_API_KEY (memory)")
    return out
