"""Anthropic and Gemini through the Python API, against the fake provider.
Their providers are linked in by their own library; while a build resolves
these names to "unsupported", the tests skip (the resolution itself is
covered in test_language_model_calls.py)."""

import asyncio
import json

import pytest
from fakeprovider import sse

import kavro._core as core

SSE = {"Content-Type": "text/event-stream"}


def lm_or_skip(model, provider=None):
    lm = core.LanguageModel()
    # Outside a loop, a call that gets past provider construction stops at
    # asyncio's RuntimeError and sends nothing.
    try:
        lm.generate("probe", model=model, provider=provider)
    except ValueError as e:
        if "Unsupported provider" in str(e):
            pytest.skip(f"{model}: provider family not in this build")
        raise
    except RuntimeError:
        pass
    return lm


def run(method, *args, **kwargs):
    async def main():
        return await method(*args, **kwargs)

    return asyncio.run(main())


def request(server):
    req = server.log()["requests"][-1]
    return req["path"], req["query"], {k.lower(): v for k, v in req["headers"]}, json.loads(req["body"])


@pytest.fixture
def anthropic(clean_env, server):
    clean_env.setenv("ANTHROPIC_API_KEY", "ak")
    clean_env.setenv("ANTHROPIC_BASE_URL", server.base() + "/")
    return lm_or_skip("anthropic/claude-x")


@pytest.fixture
def gemini(clean_env, server):
    clean_env.setenv("GEMINI_API_KEY", "gk")
    clean_env.setenv("GOOGLE_BASE_URL", server.base())
    return lm_or_skip("google/gemini-x")


def test_anthropic_generate_and_stream(anthropic, server):
    body = {"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-x",
            "content": [{"type": "text", "text": "Hi"}], "stop_reason": "end_turn",
            "usage": {"input_tokens": 5, "output_tokens": 2}}
    events = sse([
        ("message_start", {"type": "message_start", "message": {"id": "msg_2", "model": "claude-x", "content": [],
                                                                "usage": {"input_tokens": 5, "output_tokens": 0}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "He"}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "y"}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}}),
        ("message_stop", {"type": "message_stop"}),
    ])
    server.script({"status": 200, "pieces": [json.dumps(body)]}, {"status": 200, "headers": SSE, "pieces": events})
    resp = run(anthropic.generate, [{"role": "system", "content": "S"}, "Q"], model="anthropic/claude-x", max_tokens=10)
    path, _, headers, sent = request(server)
    assert (path, headers["x-api-key"], sent["model"], sent["system"]) == ("/v1/messages", "ak", "claude-x", "S")
    assert (resp.text, resp.finish_reason, resp.usage.input_tokens) == ("Hi", "end_turn", 5)

    async def consume():
        return [c async for c in anthropic.stream_iter("Q", model="anthropic/claude-x")]

    chunks = asyncio.run(consume())
    assert [c.chunk_type for c in chunks] == ["content_block_start", "delta", "delta", "content_block_stop", "completed"]
    assert chunks[-1].text == "Hey" and request(server)[3]["stream"] is True


def test_gemini_generate_and_stream(gemini, server):
    answer = {"candidates": [{"content": {"role": "model", "parts": [{"text": "Hi"}]}, "finishReason": "STOP"}],
              "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 2, "totalTokenCount": 5}}
    parts = [{"candidates": [{"content": {"role": "model", "parts": [{"text": t}]}}]} for t in ("He", "y")]
    parts[-1]["candidates"][0]["finishReason"] = "STOP"
    server.script({"status": 200, "pieces": [json.dumps(answer)]},
                  {"status": 200, "headers": SSE, "pieces": sse([(None, p) for p in parts])})
    resp = run(gemini.generate, "Q", model="gemini-x", provider="gemini")
    path, query, headers, _ = request(server)
    # The key travels in a header only, so it never reaches a URL in a log.
    assert path == "/v1beta/models/gemini-x:generateContent" and "gk" not in query
    assert headers["x-goog-api-key"] == "gk"
    assert (resp.text, resp.usage.total_tokens) == ("Hi", 5)
    chunks = run(gemini.stream, "Q", model="google/gemini-x")
    path, query, _, _ = request(server)
    assert path == "/v1beta/models/gemini-x:streamGenerateContent" and "alt=sse" in query
    assert "".join(c.text for c in chunks if c.chunk_type == "delta") == "Hey" and chunks[-1].finished
