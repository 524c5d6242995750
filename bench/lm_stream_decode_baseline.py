"""Pure-Python Chat Completions stream decoder: the baseline for
lm_stream_decode_bench. Same transcript, same pieces, same work (split events
across pieces, parse each frame, accumulate text). Prints events per second."""

import json
import time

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
    buf = ""
    pending = b""
    text = []
    items = 0
    started = False
    for p in pieces:
        data = pending + p
        try:
            chunk = data.decode("utf-8")
            pending = b""
        except UnicodeDecodeError as e:
            chunk = data[: e.start].decode("utf-8")
            pending = data[e.start :]
        buf += chunk
        while True:
            idx = buf.find("\n\n")
            if idx < 0:
                break
            event, buf = buf[:idx], buf[idx + 2 :]
            lines = [l[5:].lstrip() for l in event.split("\n") if l.startswith("data:")]
            payload = "\n".join(l for l in lines if l).strip()
            if not payload:
                continue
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


def main():
    body = transcript()
    pieces = [body[i : i + PIECE] for i in range(0, len(body), PIECE)]
    decode(pieces)  # warm-up
    runs = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 1.0:
        items, _ = decode(pieces)
        assert items == EVENTS + 3
        runs += 1
    elapsed = time.perf_counter() - start
    print(f"{runs * EVENTS / elapsed:.1f}")


if __name__ == "__main__":
    main()
