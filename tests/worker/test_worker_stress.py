"""Load on the dispatch bridge: more concurrent dispatches than the pool has
tasks, and a long run whose memory must stay bounded."""

import asyncio
import gc
import os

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
