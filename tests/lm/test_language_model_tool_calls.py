"""A call the model asks for, streamed: against the fake provider replaying
each family's own wire format, the completed chunk of `stream` and
`stream_iter` carries the tool calls assembled from the streamed fragments,
equal to what `generate` returns for the same answer, and no call comes out
as answer text."""

import asyncio
import json

import pytest
from fakeprovider import sse

import kavro._core as core

SSE = {"Content-Type": "text/event-stream"}
TOOLS = json.dumps([{"name": "get_weather", "description": "Weather of a city",
                     "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}])


def chat_frame(delta, finish=None):
    return (None, {"id": "chatcmpl-9", "object": "chat.completion.chunk", "created": 1700000000, "model": "gpt-4o",
                   "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}]})


def chat_call(index, call_id=None, name=None, arguments=""):
    call = {"index": index, "function": {"arguments": arguments}}
    if call_id:
        call.update(id=call_id, type="function")
        call["function"]["name"] = name
    return call


# Two parallel calls: their fragments interleave, each keyed by its index.
CHAT_STREAM = sse([
    chat_frame({"role": "assistant", "content": None, "tool_calls": [chat_call(0, "call_a", "get_weather")]}),
    chat_frame({"tool_calls": [chat_call(0, arguments='{"ci')]}),
    chat_frame({"tool_calls": [chat_call(1, "call_b", "get_weather")]}),
    chat_frame({"tool_calls": [chat_call(0, arguments='ty": "Paris"}')]}),
    chat_frame({"tool_calls": [chat_call(1, arguments='{"city": "Lyon"}')]}),
    chat_frame({}, "tool_calls"),
    (None, "[DONE]"),
])
CHAT_BODY = {
    "id": "chatcmpl-9", "object": "chat.completion", "created": 1700000000, "model": "gpt-4o",
    "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {"role": "assistant", "content": None, "tool_calls": [
        {"id": "call_a", "type": "function", "function": {"name": "get_weather", "arguments": '{"city": "Paris"}'}},
        {"id": "call_b", "type": "function", "function": {"name": "get_weather", "arguments": '{"city": "Lyon"}'}},
    ]}}],
    "usage": {"prompt_tokens": 20, "completion_tokens": 30, "total_tokens": 50},
}


def anthropic_event(data):
    return (data["type"], data)


ANTHROPIC_STREAM = sse([
    anthropic_event({"type": "message_start", "message": {
        "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-x", "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 12, "output_tokens": 1}}}),
    anthropic_event({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
    anthropic_event({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Let me check."}}),
    anthropic_event({"type": "content_block_stop", "index": 0}),
    anthropic_event({"type": "content_block_start", "index": 1,
                     "content_block": {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {}}}),
    anthropic_event({"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": ""}}),
    anthropic_event({"type": "content_block_delta", "index": 1,
                     "delta": {"type": "input_json_delta", "partial_json": '{"city": '}}),
    ("ping", {"type": "ping"}),
    anthropic_event({"type": "content_block_delta", "index": 1,
                     "delta": {"type": "input_json_delta", "partial_json": '"Paris", "units": "c"}'}}),
    anthropic_event({"type": "content_block_stop", "index": 1}),
    anthropic_event({"type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": None},
                     "usage": {"output_tokens": 40}}),
    anthropic_event({"type": "message_stop"}),
])
ANTHROPIC_BODY = {
    "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-x", "stop_reason": "tool_use",
    "content": [{"type": "text", "text": "Let me check."},
                {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"units": "c", "city": "Paris"}}],
    "usage": {"input_tokens": 12, "output_tokens": 40},
}

FUNCTION_CALL = {"id": "fc_1", "type": "function_call", "status": "completed", "arguments": '{"city": "Paris"}',
                 "call_id": "call_1", "name": "get_weather"}


def responses_stream(completed_output):
    """A Responses stream of one function call; the completion lists
    `completed_output` (the service lists the call there; a replay may not)."""
    def event(name, data):
        return (name, {"type": name, **data})

    head = {"id": "resp_1", "created_at": 1700000000, "model": "gpt-4.1", "status": "in_progress", "output": []}
    return sse([
        ("response.created", head),
        event("response.output_item.added", {"sequence_number": 2, "output_index": 0,
                                             "item": {**FUNCTION_CALL, "status": "in_progress", "arguments": ""}}),
        event("response.function_call_arguments.delta", {"sequence_number": 3, "item_id": "fc_1", "output_index": 0,
                                                         "delta": '{"city":'}),
        event("response.function_call_arguments.delta", {"sequence_number": 4, "item_id": "fc_1", "output_index": 0,
                                                         "delta": ' "Paris"}'}),
        event("response.function_call_arguments.done", {"sequence_number": 5, "item_id": "fc_1", "output_index": 0,
                                                        "arguments": '{"city": "Paris"}'}),
        event("response.output_item.done", {"sequence_number": 6, "output_index": 0, "item": FUNCTION_CALL}),
        event("response.completed", {"sequence_number": 7, "response": {
            **head, "status": "completed", "output": completed_output,
            "usage": {"input_tokens": 30, "output_tokens": 9, "total_tokens": 39}}}),
    ])


RESPONSES_BODY = {"id": "resp_1", "created_at": 1700000000, "model": "gpt-4.1", "status": "completed",
                  "output": [FUNCTION_CALL], "usage": {"input_tokens": 30, "output_tokens": 9, "total_tokens": 39}}

GEMINI_CALL = {"functionCall": {"name": "get_weather", "args": {"units": "c", "city": "Paris"}}}
GEMINI_STREAM = sse([
    (None, {"candidates": [{"content": {"parts": [{"text": "Checking"}], "role": "model"}, "index": 0}],
            "modelVersion": "gemini-2.0-flash"}),
    (None, {"candidates": [{"content": {"parts": [GEMINI_CALL], "role": "model"}, "finishReason": "STOP", "index": 0}],
            "usageMetadata": {"promptTokenCount": 8, "candidatesTokenCount": 5, "totalTokenCount": 13},
            "modelVersion": "gemini-2.0-flash"}),
])
GEMINI_BODY = {"candidates": [{"content": {"parts": [{"text": "Checking"}, GEMINI_CALL], "role": "model"},
                               "finishReason": "STOP", "index": 0}],
               "usageMetadata": {"promptTokenCount": 8, "candidatesTokenCount": 5, "totalTokenCount": 13},
               "modelVersion": "gemini-2.0-flash"}

# family, model id, environment, generate body, stream pieces, the answer text
CASES = [
    ("chat", "deepseek/m", {"DEEPSEEK_API_KEY": "k", "DEEPSEEK_BASE_URL": "{base}/v1"}, CHAT_BODY, CHAT_STREAM, ""),
    ("anthropic", "anthropic/claude-x", {"ANTHROPIC_API_KEY": "k", "ANTHROPIC_BASE_URL": "{base}"},
     ANTHROPIC_BODY, ANTHROPIC_STREAM, "Let me check."),
    ("responses", "openai/gpt-4.1", {"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": "{base}/v1"},
     RESPONSES_BODY, responses_stream([FUNCTION_CALL]), ""),
    ("responses-completion-without-output", "openai/gpt-4.1", {"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": "{base}/v1"},
     RESPONSES_BODY, responses_stream([]), ""),
    ("gemini", "google/gemini-2.0-flash", {"GEMINI_API_KEY": "k", "GOOGLE_BASE_URL": "{base}"},
     GEMINI_BODY, GEMINI_STREAM, "Checking"),
]


@pytest.mark.parametrize("model, values, body, pieces, text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_completed_chunk_carries_the_calls_generate_returns(clean_env, server, model, values, body, pieces, text):
    for k, v in values.items():
        clean_env.setenv(k, v.format(base=server.base()))
    stream_answer = {"status": 200, "headers": SSE, "pieces": pieces}
    server.script({"status": 200, "pieces": [json.dumps(body)]}, stream_answer, stream_answer)
    lm = core.LanguageModel()

    async def main():
        generated = await lm.generate("Weather in Paris?", model=model, tools=TOOLS)
        collected = await lm.stream("Weather in Paris?", model=model, tools=TOOLS)
        iterated = [c async for c in lm.stream_iter("Weather in Paris?", model=model, tools=TOOLS)]
        return generated, collected, iterated

    generated, collected, iterated = asyncio.run(main())
    assert generated.tool_calls and all(c["name"] == "get_weather" for c in generated.tool_calls)
    for chunks in (collected, iterated):
        done = chunks[-1]
        assert done.chunk_type == "completed" and done.finished
        assert done.tool_calls == generated.tool_calls
        assert [json.loads(c["arguments"]) for c in done.tool_calls] == [
            json.loads(c["arguments"]) for c in generated.tool_calls]
        assert (done.text, done.finish_reason) == (generated.text, generated.finish_reason)
        # The call is no answer text: only text blocks stream, and no chunk
        # before the last carries the call.
        assert "".join(c.text for c in chunks if c.chunk_type == "delta") == text
        assert all(c.block_type == "text" for c in chunks[:-1] if c.chunk_type != "content_block_stop")
        assert all(c.tool_calls is None for c in chunks[:-1])
    # The tools went out with every request.
    assert all(json.loads(r["body"]).get("tools") for r in server.log()["requests"])
