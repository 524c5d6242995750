"""Answer and request shapes as the services write and check them, against the
fake provider on loopback (which applies a service's own rule where one is
named): Gemini's tool loop with parallel calls, JSON answers and error
documents opening with a byte-order mark, 200 bodies that are no event
stream, streams asking for usage where the service takes it, lines ending in
a lone CR, and Chat Completions answers in the shapes compatible servers
write."""

import asyncio
import json
import re

import pytest
from fakeprovider import (
    anthropic_body,
    anthropic_stream,
    chat_body,
    chat_stream,
    gemini_body,
    gemini_event,
    responses_body,
    responses_stream,
    sse,
)

import kavro._core as core

SSE = {"Content-Type": "text/event-stream"}
TOOLS = json.dumps([{"name": "get_weather", "description": "Weather of a city",
                     "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}])

FAMILIES = {
    "responses": ("openai/gpt-x", {"OPENAI_API_KEY": "sk-test-0123456789", "OPENAI_BASE_URL": "{base}/v1"}),
    "chat": ("deepseek/m", {"DEEPSEEK_API_KEY": "sk-test-0123456789", "DEEPSEEK_BASE_URL": "{base}/v1"}),
    "anthropic": ("anthropic/claude-x", {"ANTHROPIC_API_KEY": "sk-test-0123456789", "ANTHROPIC_BASE_URL": "{base}"}),
    "gemini": ("google/gemini-x", {"GEMINI_API_KEY": "sk-test-0123456789", "GOOGLE_BASE_URL": "{base}"}),
}
BODIES = {"responses": responses_body("Hi"), "chat": chat_body("Hi"), "anthropic": anthropic_body("Hi"),
          "gemini": gemini_body("Hi")}
STREAMS = {"responses": responses_stream(["H", "i"]), "chat": chat_stream(["H", "i"]),
           "anthropic": anthropic_stream(["H", "i"]), "gemini": sse([gemini_event("H"), gemini_event("i", "STOP")])}


def use(env, server, family):
    model, values = FAMILIES[family]
    for k, v in values.items():
        env.setenv(k, v.format(base=server.base()))
    return model


def run(coro):
    return asyncio.run(coro)


def gen(lm, prompt, **kw):
    async def main():
        return await lm.generate(prompt, **kw)

    return asyncio.run(main())


async def collect(lm, prompt, **kw):
    return [c async for c in lm.stream_iter(prompt, **kw)]


def bodies(server):
    return [json.loads(r["body"]) for r in server.log()["requests"]]


# --- Gemini's tool loop ------------------------------------------------------------------------

def gemini_calls(*cities):
    return {"candidates": [{"content": {"role": "model", "parts": [
        {"functionCall": {"name": "get_weather", "args": {"city": c}}} for c in cities]}, "finishReason": "STOP"}]}


def test_gemini_tool_loop_with_parallel_calls_is_accepted(clean_env, server):
    """Two calls of one function: each has its own id, and the results go
    back as one content with one functionResponse per call, which Gemini's
    count rule accepts."""
    model = use(clean_env, server, "gemini")
    calls = gemini_calls("Paris", "Rome")
    server.script({"status": 200, "pieces": [json.dumps(calls)]},
                  {"status": 200, "headers": SSE, "pieces": sse([(None, calls)])},
                  {"status": 200, "pieces": [json.dumps(gemini_body("Sunny in both."))], "rule": "gemini_function_turns"})
    lm = core.LanguageModel()

    async def main():
        first = await lm.generate("Weather in Paris and Rome?", model=model, tools=TOOLS)
        streamed = (await collect(lm, "Weather in Paris and Rome?", model=model, tools=TOOLS))[-1]
        turn = ["Weather in Paris and Rome?",
                {"role": "assistant", "content": first.text, "tool_calls": first.tool_calls}]
        turn += [{"role": "user", "content": json.dumps({"temp": t}), "tool_call_id": c["id"]}
                 for c, t in zip(first.tool_calls, (21, 25))]
        return first, streamed, await lm.generate(turn, model=model, tools=TOOLS)

    first, streamed, answer = run(main())
    ids = [c["id"] for c in first.tool_calls]
    assert len(set(ids)) == 2 and [c["name"] for c in first.tool_calls] == ["get_weather"] * 2
    assert streamed.tool_calls == first.tool_calls
    assert answer.text == "Sunny in both."
    contents = bodies(server)[-1]["contents"]
    assert contents[-1] == {"role": "user", "parts": [
        {"functionResponse": {"name": "get_weather", "response": {"temp": 21}}},
        {"functionResponse": {"name": "get_weather", "response": {"temp": 25}}}]}


def test_gemini_rule_refuses_results_split_over_contents(clean_env, server):
    # The fake's rule is Gemini's: one result short of the turn's calls fails
    # with the service's message (what a split body got before).
    model = use(clean_env, server, "gemini")
    server.script({"status": 200, "pieces": [json.dumps(gemini_body())], "rule": "gemini_function_turns"})
    turn = ["Weather?", {"role": "assistant", "content": "", "tool_calls": [
        {"id": "a", "name": "get_weather", "arguments": "{}"}, {"id": "b", "name": "get_weather", "arguments": "{}"}]},
        {"role": "user", "content": "1", "tool_call_id": "a"}, "and?"]
    with pytest.raises(ValueError, match="number of function response parts is equal"):
        gen(core.LanguageModel(), turn, model=model, tools=TOOLS)


# --- byte-order marks --------------------------------------------------------------------------

@pytest.mark.parametrize("family", list(FAMILIES))
def test_a_json_answer_opening_with_a_byte_order_mark_reads(clean_env, server, family):
    model = use(clean_env, server, family)
    ctype = {"Content-Type": "application/json; charset=utf-8"}
    server.script({"status": 200, "headers": ctype, "pieces": ["\ufeff" + json.dumps(BODIES[family])]},
                  {"status": 429, "headers": ctype,
                   "pieces": ["\ufeff" + json.dumps({"error": {"message": "Slow down, please."}})]})
    lm = core.LanguageModel()
    assert gen(lm, "hi", model=model).text == "Hi"
    with pytest.raises(ValueError, match=r"\(429\): Slow down, please\.$"):
        gen(lm, "hi", model=model)


# --- 200 bodies that are no event stream -------------------------------------------------------

NOT_STREAMS = [
    ("an HTML page", "text/html; charset=utf-8", "<!DOCTYPE html><html><body>Bad gateway</body></html>",
     r"the answer is not an event stream \(content-type text/html; charset=utf-8\): <!DOCTYPE html><html>"),
    ("a whole JSON answer", "application/json", None,
     r"the answer is not an event stream \(content-type application/json\): \{"),
]


@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("what, ctype, body, message", NOT_STREAMS, ids=[n[0] for n in NOT_STREAMS])
def test_a_body_that_is_no_event_stream_is_named(clean_env, server, family, what, ctype, body, message):
    model = use(clean_env, server, family)
    body = body or json.dumps(BODIES[family])
    server.script({"status": 200, "headers": {"Content-Type": ctype}, "pieces": [body]})
    with pytest.raises(ValueError, match=message):
        run(collect(core.LanguageModel(), "hi", model=model))


@pytest.mark.parametrize("family", list(FAMILIES))
def test_with_capture_off_no_error_text_carries_the_body(clean_env, server, family):
    # Error texts reach span statuses, logs and exceptions: with capture off
    # they name the body's kind and size, never its text.
    model = use(clean_env, server, family)
    clean_env.setenv("KAVRO_LLM_CAPTURE_CONTENT", "0")
    page = "<html><body>MARKER-2b9c answer text</body></html>"
    html = {"status": 200, "headers": {"Content-Type": "text/html"}, "pieces": [page]}
    server.script(html, html)
    lm = core.LanguageModel()
    for attempt in (lambda: gen(lm, "hi", model=model), lambda: run(collect(lm, "hi", model=model))):
        with pytest.raises(ValueError) as failure:
            attempt()
        assert "MARKER" not in str(failure.value)
        assert f"(content-type text/html): <markup of {len(page)} bytes, not shown" in str(failure.value)


# --- usage on streams --------------------------------------------------------------------------

USAGE_CASES = [
    # preset or provider, environment, its rule, asked
    ("deepseek/m", {"DEEPSEEK_API_KEY": "sk-test-0123456789", "DEEPSEEK_BASE_URL": "{base}/v1"}, None, True),
    ("mistral/m", {"MISTRAL_API_KEY": "sk-test-0123456789", "MISTRAL_BASE_URL": "{base}/v1"}, "mistral_extra_forbidden", False),
    ("azure/dep", {"AZURE_OPENAI_API_KEY": "sk-test-0123456789", "AZURE_OPENAI_ENDPOINT": "{base}",
                   "AZURE_OPENAI_API_VERSION": "2024-10-21"}, "azure_stream_options", True),
    ("azure/dep", {"AZURE_OPENAI_API_KEY": "sk-test-0123456789", "AZURE_OPENAI_ENDPOINT": "{base}"}, "azure_stream_options", False),
]


@pytest.mark.parametrize("model, values, rule, asked", USAGE_CASES,
                         ids=["deepseek", "mistral-strict", "azure-2024-10-21", "azure-default-version"])
def test_streams_ask_for_usage_where_the_service_takes_it(clean_env, server, model, values, rule, asked):
    for k, v in values.items():
        clean_env.setenv(k, v.format(base=server.base()))
    answer = {"status": 200, "headers": SSE, "pieces": chat_stream(["H", "i"])}
    if rule:
        answer["rule"] = rule
    server.script(answer)
    done = run(collect(core.LanguageModel(), "hi", model=model))[-1]
    sent = bodies(server)[-1]
    assert sent["stream"] is True
    assert ("stream_options" in sent) == asked
    if asked:
        assert sent["stream_options"] == {"include_usage": True}
    assert (done.text, done.usage.input_tokens, done.usage.output_tokens) == ("Hi", 2, 1)


# --- lone carriage returns ---------------------------------------------------------------------

@pytest.mark.parametrize("eol", ["\r", "\r\n"], ids=["cr", "crlf"])
@pytest.mark.parametrize("family", list(FAMILIES))
def test_streams_read_every_line_end(clean_env, server, family, eol):
    model = use(clean_env, server, family)
    # Cut into three-byte pieces, so a CRLF is split between two of them too.
    text = "".join(STREAMS[family]).replace("\n", eol)
    pieces = [text[i:i + 3] for i in range(0, len(text), 3)]
    server.script({"status": 200, "headers": SSE, "pieces": pieces})
    chunks = run(collect(core.LanguageModel(), "hi", model=model))
    assert "".join(c.text for c in chunks if c.chunk_type == "delta") == "Hi"
    assert chunks[-1].chunk_type == "completed" and chunks[-1].text == "Hi"


# --- Chat Completions shapes and options -------------------------------------------------------

def test_chat_content_as_typed_parts_reads_on_both_paths(clean_env, server):
    """A reasoning model's answer as a list of typed parts: the text parts are
    the text, the thinking stays out of it."""
    model = use(clean_env, server, "chat")
    parts = [{"type": "thinking", "thinking": [{"type": "text", "text": "Let me think."}]},
             {"type": "text", "text": "Forty"}, {"type": "text", "text": "-two"}]
    body = chat_body()
    body["choices"][0]["message"]["content"] = parts
    frames = [(None, {"id": "c1", "model": "m", "choices": [{"index": 0, "delta": {"content": [p]}}]}) for p in parts]
    frames += [(None, {"id": "c1", "model": "m", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}),
               (None, "[DONE]")]
    server.script({"status": 200, "pieces": [json.dumps(body)]}, {"status": 200, "headers": SSE, "pieces": sse(frames)})
    lm = core.LanguageModel()
    assert gen(lm, "hi", model=model).text == "Forty-two"
    assert run(collect(lm, "hi", model=model))[-1].text == "Forty-two"


def test_chat_streamed_tool_calls_without_index_equal_generate(clean_env, server):
    model = use(clean_env, server, "chat")
    calls = [{"id": "call_a", "type": "function", "function": {"name": "get_weather", "arguments": '{"city":"Paris"}'}},
             {"id": "call_b", "type": "function", "function": {"name": "get_weather", "arguments": '{"city":"Rome"}'}}]
    body = chat_body("")
    body["choices"][0]["message"] = {"role": "assistant", "content": None, "tool_calls": calls}
    # Each call whole in one frame and without "index", then arguments that
    # go on with the last call.
    first = {"id": "call_a", "type": "function", "function": {"name": "get_weather", "arguments": '{"city":'}}
    frames = [(None, {"id": "c1", "model": "m", "choices": [{"index": 0, "delta": {"tool_calls": [d]}}]})
              for d in (first, {"function": {"arguments": '"Paris"}'}}, calls[1])]
    frames += [(None, {"id": "c1", "model": "m", "choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]}),
               (None, "[DONE]")]
    server.script({"status": 200, "pieces": [json.dumps(body)]}, {"status": 200, "headers": SSE, "pieces": sse(frames)})
    lm = core.LanguageModel()
    generated = gen(lm, "hi", model=model, tools=TOOLS)
    done = run(collect(lm, "hi", model=model, tools=TOOLS))[-1]
    assert [c["id"] for c in generated.tool_calls] == ["call_a", "call_b"]
    assert done.tool_calls == generated.tool_calls


@pytest.mark.parametrize("tool_choice, wire", [
    ("auto", "auto"), ("none", "none"), ("required", "required"), ('"auto"', "auto"),
    ("get_weather", {"type": "function", "function": {"name": "get_weather"}}),
])
def test_chat_body_carries_tool_choice_words_and_a_zero_limit(clean_env, server, tool_choice, wire):
    model = use(clean_env, server, "chat")
    server.script({"status": 200, "pieces": [json.dumps(chat_body())]})
    gen(core.LanguageModel(), "hi", model=model, tools=TOOLS, tool_choice=tool_choice, max_tokens=0)
    sent = bodies(server)[-1]
    assert sent["tool_choice"] == wire
    assert sent["max_tokens"] == 0


def test_tool_choice_that_is_neither_word_nor_json_is_refused(clean_env, server):
    model = use(clean_env, server, "chat")
    with pytest.raises(ValueError, match=re.escape("Failed to parse tool_choice")):
        gen(core.LanguageModel(), "hi", model=model, tools=TOOLS, tool_choice="get weather")
