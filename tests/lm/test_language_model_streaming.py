"""Streaming into Python against the fake provider: the list form, the async
iterator form with true incrementality and back-pressure, errors in their
place, cancellation seen by the server as a disconnect, two event loops in
two threads, and no growth over many streams."""

import asyncio
import gc
import json
import os
import subprocess
import sys
import threading
import time

import pytest
from fakeprovider import responses_stream, sse

import kavro._core as core

SSE = {"Content-Type": "text/event-stream"}
TYPES = ["content_block_start", "delta", "delta", "content_block_stop", "completed"]


@pytest.fixture
def openai(clean_env, server):
    clean_env.setenv("OPENAI_API_KEY", "k")
    clean_env.setenv("OPENAI_BASE_URL", server.base("/v1"))
    return core.LanguageModel()


def wait_for(predicate, timeout=10.0):
    """Polls a condition of the server; bounded."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


async def drain(handle):
    return [c async for c in handle]


def test_iterator_yields_chunks_then_stays_exhausted(openai, server):
    server.script({"status": 200, "headers": SSE, "pieces": responses_stream(["a", "b"])})

    async def main():
        handle = openai.stream_iter("hi", model="openai/x")
        chunks = await drain(handle)
        assert [c.chunk_type for c in chunks] == TYPES
        for _ in range(2):
            with pytest.raises(StopAsyncIteration, match="stream exhausted"):
                await handle.__anext__()
        return chunks

    chunks = asyncio.run(main())
    assert "".join(c.text for c in chunks[1:3]) == "ab" and chunks[-1].finished


# answer, what stream() raises, the items stream_iter delivers (chunk types or "ValueError")
ERROR_CASES = [
    (
        {"status": 200, "headers": SSE, "pieces": responses_stream(["a"])[:2]
         + sse([("error", {"error": {"message": "boom", "code": "server_error"}})])},
        "boom",
        ["content_block_start", "delta", "ValueError"],
    ),
    ({"status": 400, "pieces": [json.dumps({"error": {"message": "refused"}})]}, "refused", ["ValueError"]),
]


@pytest.mark.parametrize("answer, text, items", ERROR_CASES, ids=["error after chunks", "open failure"])
def test_errors_in_their_place(openai, server, answer, text, items):
    server.script(answer, answer)

    async def main():
        with pytest.raises(ValueError, match=text):
            await openai.stream("hi", model="openai/x")
        handle = openai.stream_iter("hi", model="openai/x")
        seen = []
        while True:
            try:
                seen.append((await handle.__anext__()).chunk_type)
            except ValueError as e:
                assert text in str(e)
                seen.append("ValueError")
            except StopAsyncIteration:
                return seen

    assert asyncio.run(main()) == items


def test_each_chunk_arrives_before_the_server_sends_the_next(openai, server):
    pieces = responses_stream(["first", "second"])
    server.script({"status": 200, "headers": SSE, "pieces": pieces, "gates": {"2": "second"}})

    async def main():
        handle = openai.stream_iter("hi", model="openai/x")
        start = await handle.__anext__()
        first = await handle.__anext__()
        assert (start.chunk_type, first.text) == ("content_block_start", "first")
        # The server still holds the second delta: the first came through alone.
        assert server.log()["gates_waiting"] == ["second"]
        server.release("second")
        rest = await drain(handle)
        assert [c.chunk_type for c in rest] == TYPES[2:] and rest[0].text == "second"

    asyncio.run(main())


def test_cancelled_anext_loses_nothing_and_the_handle_stays_usable(openai, server):
    server.script({"status": 200, "headers": SSE, "pieces": responses_stream(["a", "b"]), "gates": {"1": "go"}})

    async def main():
        handle = openai.stream_iter("hi", model="openai/x")
        first = asyncio.ensure_future(handle.__anext__())
        while server.log()["gates_waiting"] != ["go"]:
            await asyncio.sleep(0.005)
        assert not first.done()
        first.cancel()
        # Released before the cancellation has reached the runtime: the first
        # chunk may already be on its way to the cancelled awaitable.
        server.release("go")
        with pytest.raises(asyncio.CancelledError):
            await first
        waiters = [asyncio.ensure_future(handle.__anext__()) for _ in range(5)]
        chunks = await asyncio.gather(*waiters)
        # Concurrent waiters are served one at a time, not necessarily in call order.
        assert sorted(c.chunk_type for c in chunks) == sorted(TYPES)
        assert sorted(c.text for c in chunks if c.chunk_type == "delta") == ["a", "b"]
        with pytest.raises(StopAsyncIteration):
            await handle.__anext__()

    asyncio.run(main())


def test_cancelled_iteration_is_a_disconnect(openai, server):
    server.script({"status": 200, "headers": SSE, "pieces": responses_stream(["a", "b"]), "gates": {"2": "never"}})

    async def main():
        handle = openai.stream_iter("hi", model="openai/x")
        got = []

        async def consume():
            async for c in handle:
                got.append(c)

        task = asyncio.ensure_future(consume())
        while len(got) < 2:
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    gc.collect()
    assert wait_for(lambda: server.log()["disconnects"] == 1)


def test_dropped_handle_is_a_disconnect_even_while_the_provider_is_silent(openai, server):
    server.script({"status": 200, "headers": SSE, "pieces": responses_stream(["a"]), "gates": {"1": "never"}})
    handle = openai.stream_iter("hi", model="openai/x")  # no loop needed
    assert wait_for(lambda: server.log()["gates_waiting"] == ["never"])
    del handle
    assert wait_for(lambda: server.log()["disconnects"] == 1)


def test_back_pressure_reaches_the_transfer(openai, server):
    # 400 deltas of 32 KiB: far more than the channel, the transfer's queue and
    # the socket buffers hold, so an unread handle stops the server writing.
    big = ["x" * 32768] * 400
    pieces = responses_stream(big)
    server.script({"status": 200, "headers": SSE, "pieces": pieces, "gates": {str(len(pieces) - 1): "end"}})

    async def main():
        handle = openai.stream_iter("hi", model="openai/x")
        await handle.__anext__()
        await asyncio.sleep(0.5)
        assert server.log()["gates_waiting"] == []  # the server has not got to the end
        server.release("end")
        rest = await drain(handle)
        assert len(rest) == 400 + 2

    asyncio.run(main())


def test_two_event_loops_in_two_threads(openai, server):
    rounds = 20
    server.script(*[{"status": 200, "headers": SSE, "pieces": responses_stream(["p", "q"])}] * (4 * rounds))
    results, errors = [], []

    def worker():
        async def main():
            for _ in range(rounds):
                chunks, listed = await asyncio.gather(
                    drain(openai.stream_iter("hi", model="openai/x")), openai.stream("hi", model="openai/x")
                )
                results.append((len(chunks), len(listed)))

        try:
            asyncio.run(main())
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and results == [(5, 5)] * (2 * rounds)


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_no_growth_over_a_thousand_streams(openai, server):
    answer = {"status": 200, "headers": SSE, "pieces": responses_stream(["a", "b", "c"])}

    async def many(n):
        server.script(*[answer] * n)
        for i in range(n):
            if i % 3 == 0:
                assert len(await openai.stream("hi", model="openai/x")) == 6
            elif i % 3 == 1:
                assert len(await drain(openai.stream_iter("hi", model="openai/x"))) == 6
            else:  # abandoned after its first chunk
                handle = openai.stream_iter("hi", model="openai/x")
                assert (await handle.__anext__()).chunk_type == "content_block_start"
                del handle

    asyncio.run(many(200))  # warm caches, pools and allocator arenas
    gc.collect()
    # Allocated blocks count every Python object, tracked by the GC or not
    # (result objects are not).
    blocks, rss = sys.getallocatedblocks(), rss_kib()
    asyncio.run(many(1000))
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 500
    assert rss_kib() - rss < 8 * 1024, "RSS grew by more than 8 MiB over 1000 streams"


# A child process iterates one stream and drops every chunk; it prints what
# ended the stream and how far its peak RSS rose over the stream.
KEPT_TEXT_CHILD = r"""
import asyncio, json, os, resource, sys
sys.path.insert(0, os.environ["CHILD_PATH"])
import kavro._core as core

def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

async def main():
    lm = core.LanguageModel()
    [c async for c in lm.stream_iter("warm up", model="openai/x")]
    before, chunks, error = peak_kib(), 0, None
    try:
        async for c in lm.stream_iter("hi", model="openai/x"):
            chunks += 1
    except ValueError as e:
        error = str(e)
    print(json.dumps({"error": error, "chunks": chunks, "growth_kib": peak_kib() - before}))

asyncio.run(main())
"""


def test_a_stream_that_does_not_end_keeps_bounded_text(clean_env, server):
    # 384 MiB of deltas, each dropped by the caller: the stream keeps its text
    # for the completed chunk only up to what a whole answer body may hold
    # (256 MiB), then ends with an error naming that bound.
    delta = "x" * 65536
    piece = f'event: response.output_text.delta\ndata: {{"delta": "{delta}"}}\n\n'
    long_answer = {"status": 200, "headers": SSE, "pieces": [], "repeat": {"piece": piece, "count": 384 * 16},
                   "tail": responses_stream([])[-1:]}
    server.script({"status": 200, "headers": SSE, "pieces": responses_stream(["w"])}, long_answer)
    env = dict(os.environ, OPENAI_API_KEY="k", OPENAI_BASE_URL=server.base("/v1"),
               CHILD_PATH=os.path.dirname(os.path.dirname(core.__file__)))
    out = subprocess.run([sys.executable, "-c", KEPT_TEXT_CHILD], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["error"] == ("Other error: streamed answer exceeds 268435456 bytes, the most a model answer may hold "
                               "(its text and tool-call arguments)")
    assert result["chunks"] == 1 + 256 * 16  # the start, then the deltas that fit
    # The kept text itself, with room for buffers; keeping all of it, and
    # copying it into a completed chunk, would take twice the stream.
    assert result["growth_kib"] < 320 * 1024, result
