"""The asyncio bridge: core tasks as awaitables bound to the caller's loop."""

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

t = pytest.importorskip("_kavro_testing")


async def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.005)
    return True


def test_ten_thousand_concurrent_awaitables_on_one_loop():
    async def main():
        values = [object() for _ in range(10_000)]
        results = await asyncio.gather(*[t.sleep_value(i % 7, v) for i, v in enumerate(values)])
        assert all(a is b for a, b in zip(results, values))

    asyncio.run(main())


def test_two_loops_in_two_threads():
    results = {}

    def worker(tag):
        async def main():
            loop = asyncio.get_running_loop()
            fut = t.sleep_value(5, tag)
            assert fut.get_loop() is loop
            got = await asyncio.gather(*[t.sleep_value(i % 3, (tag, i)) for i in range(2_000)])
            return await fut, got

        results[tag] = asyncio.run(main())

    threads = [threading.Thread(target=worker, args=(tag,)) for tag in ("a", "b")]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    for tag in ("a", "b"):
        value, got = results[tag]
        assert value == tag
        assert got == [(tag, i) for i in range(2_000)]


def test_no_running_loop_raises_asyncios_error():
    with pytest.raises(RuntimeError, match="no running event loop"):
        t.sleep_value(1, None)


ERRORS = [
    ("invalid_argument", ValueError, "Invalid argument: boom"),
    ("connection", ConnectionError, "Connection error: boom"),
    ("internal", RuntimeError, "Internal error: boom"),
    ("throw", RuntimeError, "boom"),  # a C++ exception inside the task
    ("convert", OverflowError, "negative result refused by the converter"),
]


@pytest.mark.parametrize("kind,exc,text", ERRORS)
def test_core_errors_become_the_mapped_exception(kind, exc, text):
    async def main():
        with pytest.raises(exc) as info:
            await t.fail_with(kind, "boom")
        assert type(info.value) is exc
        assert str(info.value) == text
        assert await t.fail_with("ok", "") == 42

    asyncio.run(main())


def test_cancelling_the_awaitable_stops_the_core_task():
    async def main():
        before = t.cancelled_count()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(t.never(), 0.05)
        fut = t.never()
        await asyncio.sleep(0.01)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        assert await wait_until(lambda: t.cancelled_count() == before + 2)
        # A result arriving after cancellation is dropped quietly.
        late = t.sleep_value(20, "late")
        late.cancel()
        await asyncio.sleep(0.05)
        assert late.cancelled()

    asyncio.run(main())


def gate_changes(before):
    committed, refused = t.gate_counts()
    return committed - before[0], refused - before[1]


@pytest.mark.parametrize("how", ["fut.cancel()", "task.cancel()", "wait_for", "asyncio.wait"])
def test_a_gated_call_sees_its_cancellation_before_cancel_returns(how):
    # The work waits 50 ms before it commits; the loop's thread is kept busy
    # past that right after the cancel (no turn of the loop in between), and
    # the work must still find the gate cancelled.
    async def main():
        before = t.gate_counts()
        fut = t.gated_commit(50)
        assert isinstance(fut, asyncio.Future) and asyncio.isfuture(fut)
        if how == "fut.cancel()":
            assert fut.cancel() is True
        elif how == "task.cancel()":
            task = asyncio.ensure_future(_await(fut))
            await asyncio.sleep(0)  # the task awaits the future now
            task.cancel()  # cancels what the task awaits, in this call
        elif how == "wait_for":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(fut, 0.001)
        else:
            _, pending = await asyncio.wait({fut}, timeout=0.001)
            for p in pending:
                assert p.cancel() is True
        time.sleep(0.2)
        assert gate_changes(before) == (0, 1)
        assert fut.cancelled()

    asyncio.run(main())


async def _await(fut):
    return await fut


def test_a_cancel_after_the_work_committed_is_refused_and_the_result_comes():
    async def main():
        before = t.gate_counts()
        fut = t.gated_commit(0)
        deadline = time.monotonic() + 10
        while gate_changes(before) != (1, 0):  # committed, not yet delivered: no turn of the loop
            assert time.monotonic() < deadline
            time.sleep(0.001)
        assert fut.cancel() is False
        assert not fut.done()
        assert await fut == 42
        assert fut.cancel() is False  # done now, as for any future

    asyncio.run(main())


def test_cancelled_awaitables_release_their_values():
    sentinel = object()

    async def main():
        base = sys.getrefcount(sentinel)
        futs = [t.sleep_value(10_000, sentinel) for _ in range(200)]
        assert sys.getrefcount(sentinel) == base + 200
        for f in futs:
            f.cancel()
        await asyncio.sleep(0)
        del futs
        # References dropped by aborted tasks are released the next time the
        # bridge holds the GIL.
        for _ in range(200):
            await t.sleep_value(1, None)
            if sys.getrefcount(sentinel) == base:
                break
        assert sys.getrefcount(sentinel) == base

    asyncio.run(main())


def test_completion_after_the_loop_closed_is_dropped():
    loop = asyncio.new_event_loop()
    orphan = object()
    base_refs = sys.getrefcount(orphan)

    async def start():
        return t.sleep_value(30, orphan)

    fut = loop.run_until_complete(start())
    loop.close()
    time.sleep(0.1)
    assert not fut.done()
    del fut
    gc.collect()

    async def still_works():
        return await t.sleep_value(1, "fine")

    assert asyncio.run(still_works()) == "fine"
    # The completion that found its loop closed let go of the value.
    assert asyncio.run(still_works()) == "fine"
    gc.collect()
    assert sys.getrefcount(orphan) == base_refs


def test_one_loop_after_another_keeps_no_descriptor_per_loop():
    """Each loop gets a wake-up descriptor on its first awaitable; a thread
    keeps only its latest loop's, so short-lived loops do not pile them up."""

    async def one():
        return await t.sleep_value(0, "x")

    def fds():
        return len(os.listdir("/proc/self/fd"))

    asyncio.run(one())
    before = fds()
    for _ in range(200):
        assert asyncio.run(one()) == "x"
    assert fds() - before <= 2


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_no_reference_or_memory_leak_over_many_awaitables():
    sentinel = object()

    async def batch(n):
        await asyncio.gather(*[t.sleep_value(0, sentinel) for _ in range(n)])
        for kind in ("invalid_argument", "ok"):
            try:
                await t.fail_with(kind, "x" * 1000)
            except ValueError:
                pass

    async def main():
        await batch(5_000)  # warm up: runtime threads, allocator pools
        gc.collect()
        base_refs = sys.getrefcount(sentinel)
        base_rss = rss_bytes()
        for _ in range(10):
            await batch(5_000)
        gc.collect()
        assert sys.getrefcount(sentinel) == base_refs
        # 50,000 leaked futures would be tens of megabytes.
        assert rss_bytes() - base_rss < 16 * 1024 * 1024

    asyncio.run(main())


def largest_gap_while_blocked(release_gil):
    """Largest pause of this thread while another one blocks for 300 ms."""
    gaps = []
    done = threading.Event()

    def blocker():
        t.block_sleep(300, release_gil)
        done.set()

    th = threading.Thread(target=blocker)
    last = time.monotonic()
    th.start()
    while not done.is_set():
        now = time.monotonic()
        gaps.append(now - last)
        last = now
        time.sleep(0.001)
    # The pause that ended when the blocker did (on a busy machine the loop
    # above may not have run at all before it).
    gaps.append(time.monotonic() - last)
    th.join()
    return max(gaps)


def test_blocking_form_releases_or_holds_the_gil():
    # Released: this thread keeps running while the other one waits.
    assert largest_gap_while_blocked(True) < 0.2
    # Held: nothing else runs until the task is done.
    assert largest_gap_while_blocked(False) >= 0.25


def run_python(code, timeout=60):
    env = dict(os.environ)
    build = os.environ.get("KAVRO_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.path.join(build, "python") + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("delay_ms", [0, 1, 5, 20])
def test_interpreter_exit_with_pending_awaitables(delay_ms):
    r = run_python(
        f"""
        import asyncio, threading, _kavro_testing as t

        async def main():
            # Completions land while the interpreter shuts down.
            futs = [t.sleep_value(i % ({delay_ms} + 1), bytes(100)) for i in range(20_000)]
            futs += [t.never() for _ in range(100)]
            await asyncio.sleep(0)
            return len(futs)

        loop = asyncio.new_event_loop()
        threading.Thread(target=loop.run_forever, daemon=True).start()
        n = asyncio.run_coroutine_threadsafe(main(), loop).result()
        print(n, flush=True)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "20100"
    assert "Fatal" not in r.stderr
