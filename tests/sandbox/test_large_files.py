"""Large workspace files cost about what a thread reading or writing them
costs, and leave the event loop free meanwhile: the loop's longest pause is
measured beside `asyncio.to_thread` doing the same work, in one run."""

import asyncio
import sys
import time

import pytest

core = pytest.importorskip("kavro._core")

SIZE = 256 * 1024 * 1024


async def longest_pause(work):
    """Runs `work()` while a ticker on the loop notes the longest gap between
    two of its turns; (seconds taken, longest pause, result)."""
    gaps = [0.0]
    stop = False

    async def ticker():
        last = time.perf_counter()
        while not stop:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            gaps[0] = max(gaps[0], now - last)
            last = now

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.01)
    gaps[0] = 0.0
    start = time.perf_counter()
    result = await work()
    took = time.perf_counter() - start
    stop = True
    await tick
    return took, gaps[0], result


def test_large_read_and_write_cost_what_a_thread_does(sandbox_with_dir):
    sandbox, workspace = sandbox_with_dir
    content = bytes(range(256)) * (SIZE // 256)
    plain = workspace / "plain.bin"

    def plain_write():
        # What the sandbox's write does: the new content beside the old, then
        # renamed over it (the old file's pages are dropped either way).
        side = workspace / "plain.new"
        side.write_bytes(content)
        side.replace(plain)

    async def main():
        figures = {}
        for _ in range(2):  # the first round warms the page cache and the pools
            figures["ours write"] = await longest_pause(lambda: sandbox.write_file("big.bin", content))
            figures["plain write"] = await longest_pause(lambda: asyncio.to_thread(plain_write))
            figures["ours read"] = await longest_pause(lambda: sandbox.read_file("big.bin"))
            figures["plain read"] = await longest_pause(lambda: asyncio.to_thread(plain.read_bytes))
        return figures

    refs_before = sys.getrefcount(content)
    figures = asyncio.run(main())
    assert figures["ours write"][2]["size"] == SIZE
    read = figures["ours read"][2]
    assert read["size"] == SIZE and read["content"] == content
    assert type(read["content"]) is bytes
    # The write held the caller's bytes, and let them go once done.
    assert sys.getrefcount(content) == refs_before
    report = {k: (round(v[0], 3), round(v[1], 3)) for k, v in figures.items()}
    # Generous bounds: a busy machine may slow any one of them several times.
    for op in ("write", "read"):
        ours, plain_way = figures[f"ours {op}"], figures[f"plain {op}"]
        assert ours[0] < 3 * plain_way[0] + 0.5, report
        assert ours[1] < 3 * plain_way[1] + 0.1, report
