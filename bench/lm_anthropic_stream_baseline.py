"""Pure-Python Anthropic Messages stream decoder: the baseline for
lm_anthropic_stream_bench. Same transcript, same pieces, same work (split
events across pieces, parse each event, dispatch on its type, produce the
stream items, accumulate text and usage). Prints delta events per second."""

import codecs
import json
import time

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
    decoder = codecs.getincrementaldecoder("utf-8")()
    buf = ""
    items = []
    text = []
    usage = {}
    msg = {}
    stop_reason = None
    for p in pieces:
        buf += decoder.decode(p)
        while True:
            idx = buf.find("\n\n")
            if idx < 0:
                break
            raw, buf = buf[:idx], buf[idx + 2:]
            data = "\n".join(l[5:].lstrip() for l in raw.split("\n") if l.startswith("data:")).strip()
            if not data:
                continue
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


def main():
    body = transcript()
    pieces = [body[i: i + PIECE] for i in range(0, len(body), PIECE)]
    decode(pieces)  # warm-up
    runs = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 1.0:
        items = decode(pieces)
        assert len(items) == DELTAS + 3 and items[-1][5] == 4025
        runs += 1
    elapsed = time.perf_counter() - start
    print(f"{runs * DELTAS / elapsed:.1f}")


if __name__ == "__main__":
    main()
