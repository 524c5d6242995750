"""Pure-Python Chat Completions stream decoder: the baseline for
lm_stream_decode_bench. Same transcript, same pieces, same work (split events
across pieces, parse each frame, accumulate text). Prints events per second."""

import json

from sse_baseline import events_per_second, split_pieces, sse_data

EVENTS = 2000
PIECE = 1400


def transcript() -> bytes:
    parts = []
    for i in range(EVENTS):
        parts.append(
            'data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,'
            '"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"token %d ünïcödé"},'
            '"finish_reason":null}]}\n\n' % i
        )
    parts.append("data: [DONE]\n\n")
    return "".join(parts).encode("utf-8")


def decode(pieces):
    text = []
    items = 0
    started = False
    for payload in sse_data(pieces):
        if payload == "[DONE]":
            return items + (2 if started else 1), "".join(text)
        frame = json.loads(payload)
        for choice in frame["choices"]:
            content = choice["delta"].get("content")
            if content:
                if not started:
                    started = True
                    items += 1
                text.append(content)
                items += 1
    raise RuntimeError("no [DONE]")


def check(result):
    assert result[0] == EVENTS + 3


def main():
    print(f"{events_per_second(decode, split_pieces(transcript(), PIECE), check, EVENTS):.1f}")


if __name__ == "__main__":
    main()
