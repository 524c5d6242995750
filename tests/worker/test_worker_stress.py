"""Load on the dispatch bridge: more concurrent dispatches than the pool has
tasks, and a long run whose memory must stay bounded."""

import asyncio
import ctypes
import gc
import os

import pytest

from workerkit import core, response, start_worker, wait_until


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_200_concurrent_dispatches_with_limit_100(worker_env):
    p = worker_env
    state = {"active": 0, "peak": 0}

    async def handler(req):
        state["active"] += 1
        state["peak"] = max(state["peak"], state["active"])
        await asyncio.sleep(0.05)
        state["active"] -= 1
        return response(req, req.input_data)

    async def main():
        w = await start_worker(p, handler, max_concurrency=100)
        for i in range(200):
            p.coordinator.dispatch(invocation_id=f"run-{i}", component_name="greet", input_data=str(i).encode())
        await wait_until(lambda: len(p.coordinator.responses()) >= 200, timeout=30, what="200 replies")
        await w.stop()

    asyncio.run(main())
    replies = p.coordinator.responses()
    assert sorted(r.invocation_id for r in replies) == sorted(f"run-{i}" for i in range(200))
    assert all(r.output_data == r.invocation_id[4:].encode() for r in replies)
    assert 1 < state["peak"] <= 100
    registration = p.coordinator.registered_streams()[-1].registration
    assert registration.max_concurrency == 100


def test_memory_stays_bounded_over_10000_dispatches(worker_env):
    p = worker_env
    payload = b"x" * 16384

    async def handler(req):
        return response(req, b"ok" if len(req.input_data) == len(payload) else b"bad")

    async def wave(start: int, count: int):
        base = len(p.coordinator.responses())
        for i in range(start, start + count):
            p.coordinator.dispatch(invocation_id=f"m-{i}", component_name="greet", input_data=payload,
                                   metadata={"k": "v"})
            if i % 500 == 499:
                await wait_until(lambda: len(p.coordinator.responses()) >= base + (i - start + 1) - 200,
                                 timeout=60, what="replies to catch up")
        await wait_until(lambda: len(p.coordinator.responses()) >= base + count, timeout=60, what="wave replies")

    async def main():
        w = await start_worker(p, handler)
        await wave(0, 2000)  # warm up: caches, pools, allocator arenas
        gc.collect()
        before = rss_bytes()
        await wave(2000, 8000)
        gc.collect()
        after = rss_bytes()
        await w.stop()
        return before, after

    before, after = asyncio.run(main())
    assert len(p.coordinator.responses()) == 10000
    assert all(r.output_data == b"ok" for r in p.coordinator.responses()[-10:])
    # The platform keeps every (small) reply it received; a request that
    # stayed alive would hold its 16 KiB payload: 8000 of them are 128 MiB.
    print("rss growth", after - before)
    assert after - before < 40 * 1024 * 1024, (before, after)


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def native_heap_bytes() -> int:
    """Bytes in use on the C heap (every arena): where the native module's
    state lives; Python's small objects live in pymalloc's own arenas."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


@pytest.mark.parametrize("streaming, outcome", [
    pytest.param(False, "raise", id="raises"),
    pytest.param(True, "raise", id="streaming-raises"),
    pytest.param(True, "none", id="streaming-returns-none"),
])
def test_dispatches_without_a_reply_keep_no_memory(worker_env, streaming, outcome):
    """A dispatch that gets no reply (its handler raised, or a streaming one
    returned None) leaves nothing behind once it has ended: no lease, no
    streaming flag, no cancel signal."""
    p = worker_env
    state = {"calls": 0}

    async def handler(req):
        state["calls"] += 1
        if outcome == "raise":
            raise ValueError("no reply")
        return None

    async def wave(start: int, count: int):
        for i in range(start, start + count):
            p.coordinator.dispatch(invocation_id=f"run-{i:08d}", component_name="greet", is_streaming=streaming,
                                   lease_id=f"lease-{i:08d}-0123456789abcdef")
            if i % 1000 == 999:
                await wait_until(lambda: state["calls"] >= i + 1 - 500, timeout=60, what="the handlers")
        await wait_until(lambda: state["calls"] >= start + count, timeout=60, what="every handler")
        await asyncio.sleep(0.5)  # the last ones' pool tasks finish

    async def settled_heap() -> int:
        # What is kept is the floor; the heap's other users (the platform's
        # threads, buffers on their way) only add to it now and then.
        samples = []
        for _ in range(3):
            gc.collect()
            samples.append(native_heap_bytes())
            await asyncio.sleep(0.1)
        return min(samples)

    async def main():
        w = await start_worker(p, handler)
        await wave(0, 4000)  # warm up: caches, pools, allocator arenas
        growth = []
        for start in (4000, 24000, 44000):  # what is kept grows with every wave
            before = await settled_heap()
            await wave(start, 20000)
            growth.append((await settled_heap() - before) / 20000)
        await w.stop()
        return sorted(growth)

    growth = asyncio.run(main())
    assert p.coordinator.responses() == []
    print("retained per dispatch", growth)
    # What each dispatch keeps grows the heap in every wave; the heap's other
    # users (earlier tests' threads, the platform) only add now and then. The
    # smallest wave is the one that shows what is kept.
    assert growth[0] < 60, growth
