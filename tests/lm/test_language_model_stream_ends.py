"""How a model stream ends, against the fake provider on loopback: only the
service's end marker completes an answer (a body cut before it, cleanly or
inside an event, raises); a failure the service reports inside the stream is
raised with its own message; and a provider's time-out bounds the wait for the
answer and each silence in a stream, never the length of a stream that keeps
arriving, nor resends a call the service may still be working on."""

import asyncio
import base64
import json
import time

import pytest
from fakeprovider import anthropic_stream, chat_stream, gemini_event, responses_stream, sse

import kavro._core as core

SSE = {"Content-Type": "text/event-stream"}
CUT = r"^Other error: stream ended before termination signal$"

FAMILIES = {
    "responses": ("openai/x", {"OPENAI_API_KEY": "sk-stream-ends", "OPENAI_BASE_URL": "{base}/v1"}),
    "gemini": ("google/gemini-x", {"GEMINI_API_KEY": "sk-stream-ends", "GOOGLE_BASE_URL": "{base}"}),
    "chat": ("deepseek/m", {"DEEPSEEK_API_KEY": "sk-stream-ends", "DEEPSEEK_BASE_URL": "{base}/v1"}),
    "anthropic": ("anthropic/claude-x", {"ANTHROPIC_API_KEY": "sk-stream-ends", "ANTHROPIC_BASE_URL": "{base}"}),
}


def use(env, server, family):
    model, values = FAMILIES[family]
    for k, v in values.items():
        env.setenv(k, v.format(base=server.base()))
    return model


GEMINI_HEL = sse([gemini_event("Hel")])
CHAT_HEL = chat_stream(["Hel"])[:1]

# family, body pieces, the chunk types handed out before the failure, the failure
STREAM_ENDS = [
    # Cut before the end marker: cleanly, or inside an event.
    ("responses-cut-cleanly", "responses", responses_stream(["Hel", "lo"])[:3],
     ["content_block_start", "delta", "delta"], CUT),
    ("responses-cut-inside-the-completion", "responses",
     responses_stream(["Hel"])[:2] + ['event: response.completed\ndata: {"response": {"id": "r1", "status"'],
     ["content_block_start", "delta"], CUT),
    ("gemini-cut-cleanly", "gemini", GEMINI_HEL, ["content_block_start", "delta"], CUT),
    ("gemini-cut-inside-the-last-event", "gemini",
     GEMINI_HEL + ['data: {"candidates": [{"content": {"parts": [{"text": "lo"}]}, "finishRea'],
     ["content_block_start", "delta"], CUT),
    ("chat-cut-cleanly", "chat", CHAT_HEL, ["content_block_start", "delta"], CUT),
    # The service gives up mid-answer: its own message, as an API error.
    ("chat-error-frame", "chat",
     CHAT_HEL + sse([(None, {"error": {"message": "The server had an error while processing your request.",
                                       "type": "server_error", "code": None}})]),
     ["content_block_start", "delta"], r"^LM API error \(500\): The server had an error while processing your request\.$"),
    ("chat-error-frame-with-choices", "chat",
     sse([(None, {"id": "x", "error": {"code": 429, "message": "Rate limit exceeded: free-models-per-day"},
                  "choices": [{"delta": {"content": ""}, "finish_reason": "error"}]})]),
     [], r"^LM API error \(429\): Rate limit exceeded: free-models-per-day$"),
]

# A service that fails before it streams may answer 200 with one JSON error
# document in place of the events: every family raises the provider's message
# (its own error shape), never a cut stream.
ERROR_DOCUMENTS = [
    ("chat", {"error": {"message": "Incorrect API key provided: sk-x.", "type": "invalid_request_error",
                        "param": None, "code": "invalid_api_key"}},
     r"^LM API error \(500\): Incorrect API key provided: sk-x\.$"),
    ("anthropic", {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}},
     r"^LM API error \(529\): Overloaded$"),
    ("gemini", {"error": {"code": 429, "message": "Resource has been exhausted (e.g. check quota).",
                          "status": "RESOURCE_EXHAUSTED"}},
     r"^LM API error \(429\): Resource has been exhausted \(e\.g\. check quota\)\.$"),
    ("responses", {"error": {"message": "The model `x` does not exist", "type": "invalid_request_error"}},
     r"^LM API error \(400\): The model `x` does not exist$"),
]


@pytest.mark.parametrize("family, document, error", ERROR_DOCUMENTS, ids=[c[0] for c in ERROR_DOCUMENTS])
def test_an_error_document_in_place_of_an_answer_names_the_providers_message(clean_env, server, family, document,
                                                                             error):
    model = use(clean_env, server, family)
    text = json.dumps(document, indent=2)
    # Cut in two: the document is read whole, wherever the network splits it.
    answer = {"status": 200, "headers": {"Content-Type": "application/json"}, "pieces": [text[:17], text[17:]]}
    server.script(answer, answer, answer)
    lm = core.LanguageModel()

    async def main():
        # generate reads the same document as the stream does, never as the
        # answer record it is not ("missing field `id`").
        with pytest.raises(ValueError, match=error):
            await lm.generate("Q", model=model)
        with pytest.raises(ValueError, match=error):
            await lm.stream("Q", model=model)
        seen = []
        with pytest.raises(ValueError, match=error):
            async for c in lm.stream_iter("Q", model=model):
                seen.append(c.chunk_type)
        return seen

    assert asyncio.run(main()) == []
    assert len(server.log()["requests"]) == 3  # a failure inside a 200 answer is not retried


HTML = "<!DOCTYPE html>\n<html><head><title>403 Forbidden</title></head><body>blocked at the edge</body></html>\n"
# What each family's generate says before the reason.
NOT_JSON_PREFIX = {
    "chat": "Other error: openai_chat API request failed: error decoding response body: ",
    "responses": "Other error: failed to parse OpenAI Responses response: ",
    "anthropic": "Other error: failed to parse Anthropic response: error decoding response body: ",
    "gemini": "Other error: failed to parse Google response: error decoding response body: ",
}


@pytest.mark.parametrize("family", sorted(NOT_JSON_PREFIX))
def test_a_page_in_place_of_an_answer_is_named(clean_env, server, family):
    # A proxy or an edge answers 200 with its own page: the error names the
    # content type and what the page begins with, not the JSON reader's
    # "expected value at line 1 column 1".
    model = use(clean_env, server, family)
    server.script({"status": 200, "headers": {"Content-Type": "text/html; charset=utf-8"}, "pieces": [HTML]})
    with pytest.raises(ValueError) as e:
        run(core.LanguageModel().generate, "Q", model=model)
    assert str(e.value) == (NOT_JSON_PREFIX[family] + "the answer is not JSON (content-type text/html; charset=utf-8): "
                            "<!DOCTYPE html> <html><head><title>403 Forbidden</title></head><body>blocked at the edge"
                            "</body></html>")


# The end marker itself completes every family.
COMPLETE = [
    ("responses", responses_stream(["Hel", "lo"])),
    ("gemini", sse([gemini_event("Hel"), gemini_event("lo", "STOP")])),
    ("chat", chat_stream(["Hel", "lo"])),
    ("anthropic", anthropic_stream(["Hel", "lo"])),
]


# After the end marker the answer is whole: a body reset there, or silent past
# the time-out, still gives it (a service may send usage or keep-alives after
# the marker, or be slow to close).
AFTER_THE_END = {"reset": {"abort": True}, "silent": {"silent_ms": 8000}}


def run(method, *args, **kwargs):
    async def main():
        return await method(*args, **kwargs)

    return asyncio.run(main())


async def consume(handle):
    seen = []
    async for c in handle:
        seen.append(c)
    return seen


@pytest.mark.parametrize("family, pieces, before, error", [c[1:] for c in STREAM_ENDS], ids=[c[0] for c in STREAM_ENDS])
def test_a_stream_ends_only_at_its_end_marker(clean_env, server, family, pieces, before, error):
    model = use(clean_env, server, family)
    answer = {"status": 200, "headers": SSE, "pieces": pieces}
    server.script(answer, answer)
    lm = core.LanguageModel()

    async def main():
        # Collected: the call fails, with no partial answer.
        with pytest.raises(ValueError, match=error):
            await lm.stream("Q", model=model)
        # Iterated: what came before arrives, then the failure; no completed
        # chunk ever carries the partial text.
        seen = []
        with pytest.raises(ValueError, match=error):
            async for c in lm.stream_iter("Q", model=model):
                seen.append(c.chunk_type)
        return seen

    assert asyncio.run(main()) == before
    assert len(server.log()["requests"]) == 2  # a failure inside a 200 answer is not retried


@pytest.mark.parametrize("family, pieces", COMPLETE, ids=[c[0] for c in COMPLETE])
def test_the_end_marker_completes_the_answer(clean_env, server, family, pieces):
    model = use(clean_env, server, family)
    server.script({"status": 200, "headers": SSE, "pieces": pieces})
    chunks = run(core.LanguageModel().stream, "Q", model=model)
    assert chunks[-1].finished and chunks[-1].text == "Hello"


# Streams whose first line matters: a text delta's, or the data of
# Anthropic's message_start (the model and the input tokens of the completed
# chunk; Anthropic reads an event by its data's "type", so its "event:" line
# is left out here).
FIRST_EVENT_MATTERS = [
    ("responses", responses_stream(["Hel", "lo"])[1:]),  # no response.created: a delta first
    ("gemini", sse([gemini_event("Hel"), gemini_event("lo", "STOP")])),
    ("chat", chat_stream(["Hel", "lo"])),
    ("anthropic", [p.removeprefix("event: message_start\n") for p in anthropic_stream(["Hel", "lo"])]),
]


@pytest.mark.parametrize("split", ["whole", "split"])
@pytest.mark.parametrize("family, pieces", FIRST_EVENT_MATTERS, ids=[c[0] for c in FIRST_EVENT_MATTERS])
def test_a_byte_order_mark_before_the_first_event_is_skipped(clean_env, server, family, pieces, split):
    # The event-stream format allows one leading U+FEFF: the first event after
    # it still counts.
    model = use(clean_env, server, family)
    body = [p.encode() for p in pieces]
    body[0] = b"\xef\xbb\xbf" + body[0]
    if split == "split":  # the mark itself cut by the network
        body = [body[0][:1], body[0][1:]] + body[1:]
    answer = {"status": 200, "headers": SSE, "pieces_b64": [base64.b64encode(p).decode() for p in body]}
    server.script(answer, answer)
    lm = core.LanguageModel()

    async def main():
        return await lm.stream("Q", model=model), await consume(lm.stream_iter("Q", model=model))

    for chunks in asyncio.run(main()):
        assert "".join(c.text for c in chunks if c.chunk_type == "delta") == "Hello"
        assert chunks[-1].finished and chunks[-1].text == "Hello"
        if family == "anthropic":
            assert (chunks[-1].model, chunks[-1].usage.input_tokens) == ("claude-x", 1)


@pytest.mark.parametrize("after", sorted(AFTER_THE_END))
@pytest.mark.parametrize("family, pieces", COMPLETE, ids=[c[0] for c in COMPLETE])
def test_a_body_broken_after_the_end_marker_keeps_the_answer(clean_env, server, family, pieces, after):
    model = use(clean_env, server, family)
    for name in ("OPENAI_REQUEST_TIMEOUT_SECS", "GOOGLE_TIMEOUT_SECS", "ANTHROPIC_TIMEOUT_SECS"):
        clean_env.setenv(name, "1")
    server.script({"status": 200, "headers": SSE, "pieces": pieces, **AFTER_THE_END[after]})
    start = time.monotonic()
    chunks = run(core.LanguageModel().stream, "Q", model=model)
    assert chunks[-1].finished and chunks[-1].text == "Hello"
    # Silent: given by the 1 s time-out, long before the body would end
    # (generous for a loaded machine).
    assert time.monotonic() - start < 6
    assert len(server.log()["requests"]) == 1


# --- time-outs ----------------------------------------------------------------------
# ANTHROPIC_TIMEOUT_SECS=3 stands for the 30 s default: the ratios are what matter.


@pytest.fixture
def anthropic(clean_env, server):
    model = use(clean_env, server, "anthropic")
    clean_env.setenv("ANTHROPIC_TIMEOUT_SECS", "3")
    return model


def test_a_stream_that_keeps_arriving_outlives_the_time_out(anthropic, server):
    # Fourteen deltas, one every half second: about seven seconds, more than
    # twice the time-out.
    texts = [f"t{i} " for i in range(14)]
    server.script({"status": 200, "headers": SSE, "pieces": anthropic_stream(texts), "delay_ms": 500})
    start = time.monotonic()
    chunks = run(core.LanguageModel().stream, "Q", model=anthropic)
    assert time.monotonic() - start > 4  # it did outlast the time-out
    assert chunks[-1].finished and chunks[-1].text == "".join(texts)


def test_a_silent_stream_is_still_stopped(anthropic, server):
    pieces = anthropic_stream(["Hel"])
    server.script({"status": 200, "headers": SSE, "pieces": pieces[:3], "silent_ms": 9000})

    async def main():
        seen = []
        with pytest.raises(ValueError, match=r"^Other error: error reading streaming chunk: Timeout was reached: "
                                             r"no data received for 3000 milliseconds$"):
            async for c in core.LanguageModel().stream_iter("Q", model=anthropic):
                seen.append(c.chunk_type)
        return seen

    assert asyncio.run(main()) == ["content_block_start", "delta"]


def test_a_consumer_holding_the_stream_back_is_no_silence(anthropic, server):
    # Far more than the transfer's queue and the socket buffers hold: the
    # transfer is paused while the consumer sleeps past the time-out, and
    # picks up again when it reads on.
    texts = ["x" * 32768] * 300
    server.script({"status": 200, "headers": SSE, "pieces": anthropic_stream(texts)})

    async def main():
        handle = core.LanguageModel().stream_iter("Q", model=anthropic)
        first = await handle.__anext__()
        await asyncio.sleep(4.5)
        return [first] + await consume(handle)

    chunks = asyncio.run(main())
    assert chunks[-1].finished and len(chunks[-1].text) == 300 * 32768


def test_a_slow_answer_is_not_sent_again(clean_env, anthropic, server):
    # Retries are allowed, but a time-out waiting for the answer is no reason
    # to send again a request the service may still be working on (and
    # billing): one bounded attempt, not three and three times the wait.
    clean_env.setenv("KAVRO_LM_MAX_RETRIES", "2")
    body = {"id": "m", "model": "claude-x", "content": [{"type": "text", "text": "late"}]}
    slow = {"status": 200, "pieces": [json.dumps(body)], "head_delay_ms": 6000}
    server.script(slow, slow, slow)
    with pytest.raises(ValueError, match=r"^Timeout error: anthropic API request timed out: "):
        run(core.LanguageModel().generate, "Q", model=anthropic)
    assert len(server.log()["requests"]) == 1


def test_a_stream_whose_answer_does_not_start_is_stopped(anthropic, server):
    server.script({"status": 200, "headers": SSE, "pieces": anthropic_stream(["a"]), "head_delay_ms": 6000})
    with pytest.raises(ValueError, match=r"^Timeout error: anthropic API request timed out: Timeout was reached"):
        run(core.LanguageModel().stream, "Q", model=anthropic)
    assert len(server.log()["requests"]) == 1
