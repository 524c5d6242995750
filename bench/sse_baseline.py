"""What the pure-Python stream decoder baselines share: the SSE reading a
competent Python developer would write (incremental UTF-8, events split
across pieces) and the one-second timing loop."""

import codecs
import time


def split_pieces(body: bytes, size: int):
    return [body[i : i + size] for i in range(0, len(body), size)]


def sse_data(pieces):
    """The data text of each event of an SSE body read piece by piece; a piece
    may end inside an event or inside a UTF-8 character."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    buf = ""
    for p in pieces:
        buf += decoder.decode(p)
        while True:
            idx = buf.find("\n\n")
            if idx < 0:
                break
            raw, buf = buf[:idx], buf[idx + 2 :]
            data = "\n".join(l[5:].lstrip() for l in raw.split("\n") if l.startswith("data:")).strip()
            if data:
                yield data


def events_per_second(decode, pieces, check, events):
    """Runs decode(pieces) for about a second after a warm-up, checking each
    result; returns decoded events per second."""
    decode(pieces)
    runs = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 1.0:
        check(decode(pieces))
        runs += 1
    return runs * events / (time.perf_counter() - start)
