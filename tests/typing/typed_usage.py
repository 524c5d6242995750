"""A small program written against kavro._core's stubs; never run, only type-checked.

tests/typing/test_stubs.py runs `mypy --strict` on it as it is (it must pass)
and with one mistake at a time (each must fail). It touches the language model,
MCP, sandbox, memory, worker, chat and eval APIs the way an application would.
"""

import asyncio

import kavro._core
from kavro._core import (
    KavroMemoryRuntime,
    LanguageModel,
    LanguageModelConfig,
    MCPClientCore,
    PyComponentInfo,
    PyExecuteComponentRequest,
    PyExecuteComponentResponse,
    PyWorker,
    PyWorkerConfig,
    Sandbox,
    StreamChunk,
    __version__,
    chat,
    eval,
)


async def ask(model: LanguageModel, question: str) -> str:
    response = await model.generate(question, temperature=0.2, max_tokens=100)
    tokens = response.usage.total_tokens if response.usage is not None else None
    calls = [call["name"] for call in response.tool_calls or []]
    return f"{response.text} ({tokens} tokens, tools {calls})"


async def stream(model: LanguageModel) -> list[str]:
    parts: list[str] = []
    async for chunk in model.stream_iter([{"role": "user", "content": "hi"}], system_prompt="be brief"):
        if chunk.is_text():
            parts.append(chunk.text)
    collected: list[StreamChunk] = await model.stream("again")
    # A prompt list mixing texts and message dicts, written inline.
    collected += await model.stream(["context", {"role": "user", "content": "and a question"}])
    calls = [call["arguments"] for c in collected if c.finished for call in c.tool_calls or []]
    return parts + [c.chunk_type for c in collected if c.finished] + calls


async def tools(client: MCPClientCore) -> int:
    client.add_stdio_server("local", "python3", args=["server.py"], env={"MODE": "test"})
    client.add_server("remote", {"url": "http://127.0.0.1:9/mcp", "transport": "streamable_http"})
    await client.connect()
    try:
        names = [entry["tool"]["name"] for entry in await client.list_tools()]
        result = await client.call_tool("local", names[0], {"x": 1})
        texts = [c["text"] for c in result["content"] if c["type"] == "text"]
        return len(texts) if not result["is_error"] else -1
    finally:
        await client.disconnect()


async def run_code(sandbox: Sandbox) -> str:
    done = await sandbox.execute_code("console.log(1 + 1)", timeout_ms=1000)
    if done["error"] is not None:
        raise RuntimeError(done["error"])
    listing = await sandbox.list_files(".", recursive=True)
    return done["stdout"] + ",".join(f["name"] for f in listing["files"]) + sandbox.backend


async def remember() -> list[float]:
    memory = await KavroMemoryRuntime.from_env()
    if not memory.is_available:
        return []
    saved = await memory.save("tenant", "deployment", "user", "u1", "likes tea", kind="preference")
    found = await memory.search("tenant", "deployment", "tea", [("user", "u1")], limit=3)
    forgotten: int = await memory.forget("tenant", "deployment", memory_id=saved.id if saved else None)
    return [r.score for r in found if r.record.kind == "preference"] + [float(forgotten)]


async def handle(request: PyExecuteComponentRequest) -> PyExecuteComponentResponse:
    context = request.runtime_context
    run_id = context.run_id if context is not None else request.invocation_id
    return PyExecuteComponentResponse(run_id, True, request.input_data, None, None, {}, None, None, None, None)


async def serve() -> None:
    worker = PyWorker(PyWorkerConfig("svc", "1.0.0", "python", max_concurrency=4))
    worker.set_components([PyComponentInfo("greet", "function", input_schema="{}")])
    worker.set_message_handler(handle)
    worker.set_event_loop(asyncio.get_running_loop())
    await worker.emit_event_async("run", "step.started", b"{}", 1, {}, 0)
    await worker.run()


def score(output: str) -> bool:
    result: eval.ScorerResult = eval.exact_match(eval.ScorerInput(output, expected="yes"), case_sensitive=False)
    request = chat.slack_post_message("token", "C1", output)
    return bool(result.passed) and request.method == "POST" and __version__ != ""


# The submodules' classes as annotations, as the documentation writes them.
def content_of(event: chat.ChatEvent) -> str:
    return event.message.content if event.message is not None else ""


def passed(result: kavro._core.eval.ScorerResult) -> bool:
    return result.passed is True


def verify(body: bytes, headers: dict[str, str]) -> bool:
    # The submodules reached as attributes of the module.
    platform = kavro._core.chat.Platform.from_str("slack")
    if not kavro._core.chat.verify_webhook(platform, "secret", headers, body):
        return False
    event = kavro._core.chat.parse_event(platform, body)
    text = content_of(event)
    scored = kavro._core.eval.contains(kavro._core.eval.ScorerInput(text), "refund", case_sensitive=False)
    return scored.score > 0.5 and passed(scored)


async def main() -> None:
    model = LanguageModel(LanguageModelConfig(default_model="openai/gpt-4o-mini"))
    print(await ask(model, "hello"), await stream(model), model.list_providers())
    print(await tools(MCPClientCore("app")), await run_code(Sandbox(backend="wasm")), await remember())
    print(score("yes"), verify(b"{}", {}))
    await serve()


if __name__ == "__main__":
    asyncio.run(main())
