"""Answers for the fake model provider (sdk/sdk-core/tests/lm/fake_provider.py):
SSE texts and bodies of the provider APIs, to script into it. The client that
starts and drives the server is tests/support/fake_provider_client.py,
re-exported here for the language-model tests and the benchmarks."""

import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT / "tests" / "support") not in sys.path:
    sys.path.insert(0, str(ROOT / "tests" / "support"))

from fake_provider_client import FakeProvider  # noqa: E402,F401


def sse(events):
    """Server-sent-event text for [(event name or None, data object)]."""
    out = []
    for name, data in events:
        head = f"event: {name}\n" if name else ""
        out.append(f"{head}data: {json.dumps(data) if not isinstance(data, str) else data}\n\n")
    return out


def responses_stream(text_pieces, model="gpt-x", rid="r1"):
    """Pieces of an OpenAI Responses stream: one delta event per text piece,
    then the completion with usage."""
    events = [("response.created", {"id": rid, "created_at": 5, "model": model, "status": "in_progress"})]
    events += [("response.output_text.delta", {"delta": t}) for t in text_pieces]
    events.append(
        (
            "response.completed",
            {
                "response": {
                    "id": rid,
                    "created_at": 5,
                    "model": model,
                    "status": "completed",
                    "output": [],
                    "usage": {"input_tokens": 3, "output_tokens": len(text_pieces), "total_tokens": 3 + len(text_pieces)},
                }
            },
        )
    )
    return sse(events)


def chat_stream(text_pieces, model="m"):
    """Pieces of a Chat Completions stream: one delta per text piece, a
    finish reason, usage and [DONE]."""
    events = [(None, {"id": "c1", "model": model, "choices": [{"delta": {"role": "assistant", "content": t}}]}) for t in text_pieces]
    events.append((None, {"id": "c1", "model": model, "choices": [{"delta": {}, "finish_reason": "stop"}]}))
    events.append((None, {"id": "c1", "model": model, "choices": [], "usage": {"prompt_tokens": 2, "completion_tokens": 1, "total_tokens": 3}}))
    events.append((None, "[DONE]"))
    return sse(events)


def responses_body(text="Hello there", model="gpt-x", rid="resp_1"):
    return {
        "id": rid,
        "created_at": 1700000000,
        "model": model,
        "status": "completed",
        "output": [{"type": "message", "content": [{"type": "output_text", "text": text}]}],
        "usage": {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15, "input_tokens_details": {"cached_tokens": 4}},
    }


def chat_body(text="Hi", model="m"):
    return {
        "id": "chatcmpl-1",
        "created": 1700000001,
        "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 7, "completion_tokens": 2, "total_tokens": 9},
    }


def gemini_event(text, finish=None):
    """One Gemini stream event (for sse()) holding a text part."""
    candidate = {"content": {"role": "model", "parts": [{"text": text}]}}
    if finish:
        candidate["finishReason"] = finish
    return (None, {"candidates": [candidate]})


def gemini_body(text="Hi", finish="STOP"):
    return {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]}, "finishReason": finish}],
            "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 2, "totalTokenCount": 5}}


def anthropic_stream(texts):
    """Pieces of an Anthropic Messages stream: one text block of these deltas."""
    events = [
        ("message_start", {"type": "message_start",
                           "message": {"id": "m1", "model": "claude-x", "usage": {"input_tokens": 1}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
    ]
    events += [("content_block_delta", {"type": "content_block_delta", "index": 0,
                                         "delta": {"type": "text_delta", "text": t}}) for t in texts]
    events += [
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}}),
        ("message_stop", {"type": "message_stop"}),
    ]
    return sse(events)


def anthropic_body(text="Hi", model="claude-x"):
    return {"id": "msg_1", "type": "message", "role": "assistant", "model": model,
            "content": [{"type": "text", "text": text}], "stop_reason": "end_turn",
            "usage": {"input_tokens": 5, "output_tokens": 2}}
