"""Pure-Python Anthropic Messages stream decoder: the baseline for
lm_anthropic_stream_bench. Same transcript, same pieces, same work (split
events across pieces, parse each event, dispatch on its type, produce the
stream items, accumulate text and usage). Prints delta events per second."""

import json

from sse_baseline import events_per_second, split_pieces, sse_data

DELTAS = 2000
PIECE = 1400


def event(name, data):
    return f"event: {name}\ndata: {data}\n\n"


def transcript() -> bytes:
    parts = [
        event("message_start", '{"type":"message_start","message":{"id":"msg_01","type":"message","role":'
              '"assistant","content":[],"model":"claude-sonnet-4-20250514","stop_reason":null,'
              '"usage":{"input_tokens":25,"output_tokens":1}}}'),
        event("content_block_start",
              '{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}'),
    ]
    for i in range(DELTAS):
        parts.append(event("content_block_delta", '{"type":"content_block_delta","index":0,"delta":'
                           '{"type":"text_delta","text":"token %d ünïcödé"}}' % i))
        if i % 100 == 0:
            parts.append(event("ping", '{"type": "ping"}'))
    parts.append(event("content_block_stop", '{"type":"content_block_stop","index":0}'))
    parts.append(event("message_delta", '{"type":"message_delta","delta":{"stop_reason":"end_turn"},'
                       '"usage":{"output_tokens":4000}}'))
    parts.append(event("message_stop", '{"type":"message_stop"}'))
    return "".join(parts).encode("utf-8")


def decode(pieces):
    items = []
    text = []
    usage = {}
    msg = {}
    stop_reason = None
    for data in sse_data(pieces):
        ev = json.loads(data)
        t = ev["type"]
        if t == "message_start":
            msg = ev["message"]
            usage = dict(msg["usage"])
        elif t == "content_block_start":
            items.append(("start", ev["index"], ev["content_block"]["type"] == "thinking"))
        elif t == "content_block_delta":
            d = ev["delta"]
            if d.get("text"):
                text.append(d["text"])
                items.append(("delta", d["text"], ev["index"]))
        elif t == "content_block_stop":
            items.append(("stop", ev["index"]))
        elif t == "message_delta":
            stop_reason = ev["delta"].get("stop_reason") or stop_reason
            usage.update({k: v for k, v in (ev.get("usage") or {}).items() if v is not None})
        elif t == "message_stop":
            total = usage["input_tokens"] + usage["output_tokens"]
            items.append(("completed", msg["id"], msg["model"], "".join(text), stop_reason, total))
            return items
    raise RuntimeError("no message_stop")


def check(items):
    assert len(items) == DELTAS + 3 and items[-1][5] == 4025


def main():
    print(f"{events_per_second(decode, split_pieces(transcript(), PIECE), check, DELTAS):.1f}")


if __name__ == "__main__":
    main()
