"""Anthropic and Gemini through the Python API, against the fake provider.
Both families are part of every build: a build that resolves either name to
"unsupported" fails here (the resolution itself is covered in
test_language_model_calls.py)."""

import asyncio
import json

import pytest
from fakeprovider import sse

import kavro._core as core

SSE = {"Content-Type": "text/event-stream"}


def wired_lm(model, provider=None):
    lm = core.LanguageModel()
    # Outside a loop, a call that gets past provider construction stops at
    # asyncio's RuntimeError and sends nothing; a family missing from the
    # build raises ValueError "Unsupported provider" instead, and fails here.
    with pytest.raises(RuntimeError):
        lm.generate("probe", model=model, provider=provider)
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
    return wired_lm("anthropic/claude-x")


@pytest.fixture
def gemini(clean_env, server):
    clean_env.setenv("GEMINI_API_KEY", "gk")
    clean_env.setenv("GOOGLE_BASE_URL", server.base())
    return wired_lm("google/gemini-x")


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


GEMINI_CHUNK = {"candidates": [{"content": {"role": "model", "parts": [{"text": "He"}]}}]}
GEMINI_ERROR = {"error": {"code": 500, "message": "An internal error has occurred.", "status": "INTERNAL"}}
HTML = "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head><body>upstream down</body></html>\n"

# A 200 answer to a stream call that is not an answer: what streams before the
# failure, and the ValueError the failure raises.
GEMINI_STREAM_FAILURES = [
    ("error-event-after-a-chunk", {"headers": SSE, "pieces": sse([(None, GEMINI_CHUNK), (None, GEMINI_ERROR)])},
     ["content_block_start", "delta"], r"^LM API error \(500\): An internal error has occurred\.$"),
    ("error-event-first", {"headers": SSE, "pieces": sse([(None, {"error": {"code": 429, "message": "quota"}})])},
     [], r"^LM API error \(429\): quota$"),
    ("html-page", {"headers": {"Content-Type": "text/html"}, "pieces": [HTML[:40], HTML[40:]]}, [],
     r"^Other error: failed to parse Google stream event: the answer is not an event stream "
     r"\(content-type text/html\): <!DOCTYPE html> <html><head><title>502 Bad Gateway"),
]


@pytest.mark.parametrize("answer, before, error", [c[1:] for c in GEMINI_STREAM_FAILURES],
                         ids=[c[0] for c in GEMINI_STREAM_FAILURES])
def test_gemini_stream_failures_raise(gemini, server, answer, before, error):
    server.script({"status": 200, **answer}, {"status": 200, **answer})
    # Collected: the call itself fails, with no partial answer.
    with pytest.raises(ValueError, match=error):
        run(gemini.stream, "Q", model="google/gemini-x")

    # Iterated: what came before the failure arrives, then the failure; no
    # completed chunk ever carries the partial text.
    async def consume():
        seen = []
        with pytest.raises(ValueError, match=error):
            async for c in gemini.stream_iter("Q", model="google/gemini-x"):
                seen.append(c.chunk_type)
        return seen

    assert asyncio.run(consume()) == before
    assert len(server.log()["requests"]) == 2  # a failure inside a 200 answer is not retried


def test_gemini_generate_html_body_raises(gemini, server):
    server.script({"status": 200, "headers": {"Content-Type": "text/html"}, "pieces": [HTML]})
    with pytest.raises(ValueError, match=r"^Other error: failed to parse Google response: "):
        run(gemini.generate, "Q", model="google/gemini-x")


GEMINI_QUOTA = {"error": {"code": 429, "message": "Resource has been exhausted (e.g. check quota).",
                          "status": "RESOURCE_EXHAUSTED"}}


def test_gemini_error_body_fails_every_call_with_its_message(gemini, server):
    # A failure the service reports with a success status is the error its
    # status would have been, on generate as on both stream forms.
    answer = {"status": 200, "headers": {"Content-Type": "application/json", "x-request-id": "req-7"},
              "pieces": [json.dumps(GEMINI_QUOTA)]}
    server.script(answer, answer, answer)
    error = r"^LM API error \(429\): Resource has been exhausted \(e\.g\. check quota\)\.$"

    async def main():
        with pytest.raises(ValueError, match=error):
            await gemini.generate("Q", model="google/gemini-x")
        with pytest.raises(ValueError, match=error):
            await gemini.stream("Q", model="google/gemini-x")
        with pytest.raises(ValueError, match=error):
            async for _ in gemini.stream_iter("Q", model="google/gemini-x"):
                pass

    asyncio.run(main())
    assert len(server.log()["requests"]) == 3  # a failure inside a 200 answer is not retried


@pytest.mark.parametrize("body", [{}, {"candidates": [], "modelVersion": "gemini-x"}], ids=["empty", "no-candidates"])
def test_gemini_generate_without_an_answer_names_what_came(gemini, server, body):
    server.script({"status": 200, "pieces": [json.dumps(body)]})
    expected = ("Other error: failed to parse Google response: it holds no candidates, no error and no block reason: "
                + json.dumps(body))
    with pytest.raises(ValueError) as e:
        run(gemini.generate, "Q", model="google/gemini-x")
    assert str(e.value) == expected


def test_gemini_refused_prompt_says_why_on_every_call(gemini, server):
    refused = {"promptFeedback": {"blockReason": "PROHIBITED_CONTENT",
                                  "safetyRatings": [{"category": "HARM_CATEGORY_HARASSMENT", "probability": "HIGH"}]},
               "usageMetadata": {"promptTokenCount": 9, "totalTokenCount": 9}}
    server.script({"status": 200, "pieces": [json.dumps(refused)]},
                  *[{"status": 200, "headers": SSE, "pieces": sse([(None, refused)])}] * 2)

    async def main():
        generated = await gemini.generate("Q", model="google/gemini-x", response_format="json")
        collected = await gemini.stream("Q", model="google/gemini-x")
        iterated = [c async for c in gemini.stream_iter("Q", model="google/gemini-x")]
        return generated, collected, iterated

    generated, collected, iterated = asyncio.run(main())
    # An empty answer, but never a silent one: the reason is its finish
    # reason, and the whole feedback is in raw.
    assert (generated.text, generated.finish_reason, generated.object) == ("", "PROHIBITED_CONTENT", None)
    assert generated.raw["promptFeedback"] == refused["promptFeedback"]
    assert generated.usage.input_tokens == 9
    for chunks in (collected, iterated):
        assert [c.chunk_type for c in chunks] == ["completed"]
        assert (chunks[0].text, chunks[0].finish_reason) == ("", "PROHIBITED_CONTENT")
