"""Answers as services send them, read the same by generate and by a stream of
the same answer, against the fake provider on loopback: Gemini candidates
without parts and calls without arguments, an empty list of tool calls,
Responses answers of several output parts, surrogate pairs cut between two
events, and tools written in OpenAI's own shape."""

import asyncio
import json

import pytest
from fakeprovider import chat_body, responses_body, sse

import kavro._core as core

SSE = {"Content-Type": "text/event-stream"}
ENV = {
    "openai": {"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": "{base}/v1"},
    "google": {"GEMINI_API_KEY": "k", "GOOGLE_BASE_URL": "{base}"},
    "deepseek": {"DEEPSEEK_API_KEY": "k", "DEEPSEEK_BASE_URL": "{base}/v1"},
    "anthropic": {"ANTHROPIC_API_KEY": "k", "ANTHROPIC_BASE_URL": "{base}"},
}


def use(env, server, provider):
    for k, v in ENV[provider].items():
        env.setenv(k, v.format(base=server.base()))
    return f"{provider}/m"


def generated_and_streamed(server, model, body, events, **kwargs):
    """The Response of generate for `body`, and the completed chunk (with the
    deltas' text) of stream and of stream_iter for `events`."""
    server.script({"status": 200, "pieces": [json.dumps(body)]},
                  *[{"status": 200, "headers": SSE, "pieces": events}] * 2)
    lm = core.LanguageModel()

    async def main():
        generated = await lm.generate("Q", model=model, **kwargs)
        streams = [await lm.stream("Q", model=model, **kwargs),
                   [c async for c in lm.stream_iter("Q", model=model, **kwargs)]]
        return generated, [(s[-1], "".join(c.text for c in s if c.chunk_type == "delta")) for s in streams]

    return asyncio.run(main())


def test_gemini_candidate_without_parts_keeps_its_finish_reason(clean_env, server):
    # What Gemini sends when thinking used up max_output_tokens: no parts at
    # all. The text streamed before it is the answer, with that reason.
    model = use(clean_env, server, "google")
    no_parts = {"candidates": [{"content": {"role": "model"}, "finishReason": "MAX_TOKENS"}],
                "usageMetadata": {"promptTokenCount": 4, "totalTokenCount": 4}}
    events = sse([(None, {"candidates": [{"content": {"role": "model", "parts": [{"text": "Hal"}]}}]}),
                  (None, no_parts)])
    generated, streams = generated_and_streamed(server, model, no_parts, events)
    assert (generated.text, generated.finish_reason) == ("", "MAX_TOKENS")
    for done, deltas in streams:
        assert (done.text, deltas, done.finish_reason) == ("Hal", "Hal", "MAX_TOKENS")


def test_gemini_call_without_args_is_a_call_with_none(clean_env, server):
    model = use(clean_env, server, "google")
    call = {"candidates": [{"content": {"role": "model", "parts": [{"functionCall": {"name": "now"}}]},
                            "finishReason": "STOP"}]}
    generated, streams = generated_and_streamed(server, model, call, sse([(None, call)]))
    expected = [{"id": "now", "name": "now", "arguments": "{}"}]
    assert generated.tool_calls == expected
    for done, _ in streams:
        assert done.tool_calls == expected


def test_an_empty_list_of_tool_calls_is_none_on_every_path(clean_env, server):
    model = use(clean_env, server, "deepseek")
    body = chat_body("Hi")
    body["choices"][0]["message"]["tool_calls"] = []
    frames = [(None, {"id": "c", "model": "m", "choices": [{"delta": {"content": "Hi", "tool_calls": []}}]}),
              (None, {"id": "c", "model": "m", "choices": [{"delta": {}, "finish_reason": "stop"}]}),
              (None, "[DONE]")]
    generated, streams = generated_and_streamed(server, model, body, sse(frames))
    assert (generated.text, generated.tool_calls) == ("Hi", None)
    for done, _ in streams:
        assert (done.text, done.tool_calls) == ("Hi", None)


def test_responses_output_parts_read_alike_from_generate_and_stream(clean_env, server):
    # Two message items, the second of two parts: one text, whichever way it came.
    model = use(clean_env, server, "openai")
    body = responses_body()
    body["output"] = [
        {"type": "message", "id": "m1", "content": [{"type": "output_text", "text": "First."}]},
        {"type": "message", "id": "m2", "content": [{"type": "output_text", "text": "Second."},
                                                    {"type": "output_text", "text": "Third."}]},
    ]
    deltas = [("m1", 0, 0, "Fir"), ("m1", 0, 0, "st."), ("m2", 1, 0, "Second."), ("m2", 1, 1, "Third.")]
    events = [("response.output_text.delta",
               {"item_id": i, "output_index": o, "content_index": c, "delta": d}) for i, o, c, d in deltas]
    events.append(("response.completed", {"response": body}))
    generated, streams = generated_and_streamed(server, model, body, sse(events))
    assert generated.text == "First.\nSecond.\nThird."
    for done, text in streams:
        assert done.text == text == generated.text


# A writer slicing UTF-16 text cut a surrogate pair between two events (each
# half a lone \u escape): the stream goes on, each half read as U+FFFD.
SPLIT_PAIR = {
    "deepseek": [(None, '{"choices":[{"delta":{"content":"a\\ud83d"}}]}'),
                 (None, '{"choices":[{"delta":{"content":"\\ude00b"},"finish_reason":"stop"}]}'), (None, "[DONE]")],
    "openai": [("response.output_text.delta", '{"delta":"a\\ud83d"}'),
               ("response.output_text.delta", '{"delta":"\\ude00b"}'),
               ("response.completed", json.dumps({"response": {**responses_body(), "output": []}}))],
    "google": [(None, '{"candidates":[{"content":{"parts":[{"text":"a\\ud83d"}]}}]}'),
               (None, '{"candidates":[{"content":{"parts":[{"text":"\\ude00b"}]},"finishReason":"STOP"}]}')],
    "anthropic": [("content_block_start", '{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}'),
                  ("content_block_delta", '{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\\ud83d"}}'),
                  ("content_block_delta", '{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\\ude00b"}}'),
                  ("message_stop", '{"type":"message_stop"}')],
}


@pytest.mark.parametrize("provider", sorted(SPLIT_PAIR))
def test_a_surrogate_pair_cut_between_events_does_not_end_the_stream(clean_env, server, provider):
    model = use(clean_env, server, provider)
    server.script({"status": 200, "headers": SSE, "pieces": sse(SPLIT_PAIR[provider])})

    async def main():
        return await core.LanguageModel().stream("Q", model=model)

    chunks = asyncio.run(main())
    assert chunks[-1].finished and chunks[-1].text == "a\ufffd\ufffdb"


def test_tools_in_openais_own_shape_reach_the_request(clean_env, server):
    model = use(clean_env, server, "deepseek")
    server.script({"status": 200, "pieces": [json.dumps(chat_body("Hi"))]})
    schema = {"type": "object", "properties": {"city": {"type": "string"}}}
    tools = json.dumps([{"type": "function", "function": {"name": "weather", "description": "Now", "parameters": schema}},
                        {"name": "time"}])

    async def main():
        return await core.LanguageModel().generate("Q", model=model, tools=tools)

    asyncio.run(main())
    sent = json.loads(server.log()["requests"][-1]["body"])
    assert sent["tools"] == [
        {"type": "function", "function": {"name": "weather", "description": "Now", "parameters": schema}},
        {"type": "function", "function": {"name": "time"}},
    ]
