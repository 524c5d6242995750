"""Guests run on threads of their own: with more endless guests in flight than
the machine has cores, workspace files, memory and a short run still go
through; a cancelled run stops its guest and frees its thread for the next."""

import asyncio
import contextlib
import os
import time

import pytest
from fake_provider_client import FakeProvider

core = pytest.importorskip("kavro._core")
Sandbox = core.Sandbox

# A guest that never ends by itself: its time budget lasts for days, so only
# cancellation stops it.
ENDLESS = '(module (func (export "_start") (loop $l (br $l))))'
FOREVER_MS = 10**9
# How many guests run at once, process-wide (the rest wait in line): twice the cores, 4 to 32.
RUN_THREADS = min(max(2 * (os.cpu_count() or 2), 4), 32)
# A liveness bound, not a speed figure: stalled work waits forever.
PROMPT = 10.0


@pytest.fixture
def endless(wat_module):
    return Sandbox(backend="wasm", quickjs_wasm_path=wat_module(ENDLESS))


@pytest.fixture
def memory_env(monkeypatch, tmp_path):
    provider = FakeProvider()
    provider.script(embeddings={"dimension": 1536, "vectors": {"q": [1.0], "tea": [1.0, 0.5]}, "raw": {}})
    for name, value in {"KAVRO_MEMORY_ENABLED": "1", "KAVRO_MEMORY_DB_PATH": str(tmp_path / "memory.db"),
                        "OPENAI_API_KEY": "test-key", "OPENAI_BASE_URL": provider.base("/v1")}.items():
        monkeypatch.setenv(name, value)
    yield
    provider.close()


def guest_thread_ticks():
    """CPU time used so far by each of the process's guest threads, in clock ticks."""
    ticks = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() != "kavro-sandbox":
                    continue
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue  # the thread left meanwhile
        ticks[tid] = int(fields[11]) + int(fields[12])  # utime + stime
    return ticks


def sandbox_cpu_seconds():
    """CPU time used so far by the process's guest threads."""
    return sum(guest_thread_ticks().values()) / os.sysconf("SC_CLK_TCK")


async def guests_computing(count, within=PROMPT):
    """Waits until `count` guest threads are computing: on a loaded machine
    the pool's threads and their guests take a while to get going, and a run
    queued before then would take a thread meant for an earlier one."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        before = guest_thread_ticks()
        await asyncio.sleep(0.3)
        after = guest_thread_ticks()
        if sum(1 for tid, t in after.items() if t > before.get(tid, t)) >= count:
            return True
    return False


async def guests_idle(within=PROMPT):
    """Waits until no guest thread burns CPU any more."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        before = sandbox_cpu_seconds()
        await asyncio.sleep(0.3)
        if sandbox_cpu_seconds() - before < 0.05:
            return True
    return False


async def cancel_all(tasks):
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


@contextlib.asynccontextmanager
async def endless_runs(sandbox, count):
    """`count` endless runs in flight (started and given time to take their
    threads); on the way out every task still pending is cancelled and the
    guests must stop computing."""
    tasks = [asyncio.ensure_future(sandbox.execute_code("x", timeout_ms=FOREVER_MS)) for _ in range(count)]
    try:
        assert await guests_computing(min(count, RUN_THREADS)), "the endless guests did not all start"
        assert not any(t.done() for t in tasks)
        yield tasks
    finally:
        await cancel_all(tasks)
    assert await guests_idle(), "cancelled guests still compute"


def test_more_endless_guests_than_cores_stall_nothing_else(endless, sandbox_with_dir, memory_env):
    files, _ = sandbox_with_dir

    async def main():
        memory = await core.KavroMemoryRuntime.from_env()
        assert memory.is_available, memory.unavailable_reason
        await memory.save("t", "d", "user", "u", "tea")
        async with endless_runs(endless, (os.cpu_count() or 2) + 1) as spinning:
            written = await asyncio.wait_for(files.write_file("notes.txt", b"still here"), PROMPT)
            assert written["success"] is True
            found = await asyncio.wait_for(memory.search("t", "d", "q", [("user", "u")]), PROMPT)
            assert [r.record.content for r in found] == ["tea"]
            short = await asyncio.wait_for(endless.execute_code("x", timeout_ms=1), PROMPT)
            assert short["error"] == "execution timed out (1ms limit)"
            assert not any(t.done() for t in spinning)

    asyncio.run(main())


def test_a_cancelled_run_frees_its_thread_for_the_next(endless):
    async def main():
        async with endless_runs(endless, RUN_THREADS) as spinning:
            # Every thread holds an endless guest: the short run waits in line.
            short = asyncio.ensure_future(endless.execute_code("x", timeout_ms=1))
            spinning.append(short)  # cancelled on the way out should it hang
            done, _ = await asyncio.wait([short], timeout=0.5)
            assert not done
            spinning[0].cancel()
            result = await asyncio.wait_for(short, PROMPT)
            assert result["exit_code"] == -1
            assert all(not t.done() for t in spinning[1:-1])

    asyncio.run(main())


def test_a_run_cancelled_while_waiting_in_line_never_starts(endless):
    async def main():
        async with endless_runs(endless, RUN_THREADS) as spinning:
            queued = [asyncio.ensure_future(endless.execute_code("x", timeout_ms=FOREVER_MS)) for _ in range(3)]
            await asyncio.sleep(0.2)
            await cancel_all(queued)
            await cancel_all(spinning)
        # (endless_runs checked on the way out that no guest computes: had the
        # queued runs started once threads freed up, theirs would.)
        after = await asyncio.wait_for(endless.execute_code("x", timeout_ms=1), PROMPT)
        assert after["exit_code"] == -1

    asyncio.run(main())


def clock_threads():
    """The process's threads that advance the sandbox engine's epoch."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            continue  # the thread left meanwhile
    return names.count("kavro-wasm-tick")


def test_one_clock_thread_keeps_every_runs_time(endless):
    # Many guests in flight share the engine's one clock thread (never one
    # per run), and each is stopped by its own budget.
    async def go():
        runs = [asyncio.ensure_future(endless.execute_code("x", timeout_ms=ms)) for ms in (1500, 3000) * 3]
        try:
            assert await guests_computing(min(6, RUN_THREADS))
            threads = clock_threads()
        finally:
            results = await asyncio.wait_for(asyncio.gather(*runs), PROMPT + 3)
        return threads, results
    threads, results = asyncio.run(go())
    assert threads == 1
    for ms, result in zip((1500, 3000) * 3, results):
        assert (result["exit_code"], result["error"]) == (-1, f"execution timed out ({ms}ms limit)")
        assert result["execution_time_ms"] >= ms


@pytest.fixture
def quickjs(quickjs_wasm):
    return Sandbox(backend="wasm", quickjs_wasm_path=quickjs_wasm)


def test_small_budgets_under_concurrency_are_always_results(quickjs):
    # 64 runs at once keep the engine busy making instances: a budget that
    # runs out meanwhile (0 ms always does) is still the timed-out result,
    # never an error of the call.
    budgets = [0, 0, 1, 2, 5, 10, 0, 3]

    async def rounds():
        outcomes = []
        for _ in range(6):
            runs = [quickjs.execute_code("for (;;) {}", timeout_ms=budgets[i % len(budgets)]) for i in range(64)]
            outcomes += zip((budgets[i % len(budgets)] for i in range(64)),
                            await asyncio.gather(*runs, return_exceptions=True))
        return outcomes

    wrong = [(ms, r) for ms, r in asyncio.run(rounds())
             if not isinstance(r, dict) or (r["exit_code"], r["error"]) != (-1, f"execution timed out ({ms}ms limit)")]
    assert wrong == []


def run_in_thread(fn):
    """Runs fn on a thread of its own (its own event loop) and waits for it."""
    import threading
    failure = []

    def body():
        try:
            fn()
        except BaseException as e:  # noqa: BLE001  (handed to the test)
            failure.append(e)
    t = threading.Thread(target=body)
    t.start()
    t.join(PROMPT * 3)
    assert not t.is_alive()
    if failure:
        raise failure[0]


def test_a_guest_whose_caller_has_gone_is_stopped(endless):
    import gc

    # The awaitable dropped without being awaited, the loop still running.
    async def dropped():
        run = endless.execute_code("x", timeout_ms=FOREVER_MS)
        assert await guests_computing(1)
        del run
        gc.collect()
        assert await guests_idle(), "a guest nobody can read the result of still computes"
    asyncio.run(dropped())

    # The loop closed (and its thread ended) while the awaitable is still
    # held: it can never complete, so its guest must not go on.
    kept = []

    async def closing():
        kept.append(endless.execute_code("x", timeout_ms=FOREVER_MS))
        assert await guests_computing(1)
    run_in_thread(lambda: asyncio.run(closing()))
    assert asyncio.run(guests_idle()), "a guest whose loop was closed still computes"
    assert len(kept) == 1


@pytest.mark.parametrize("keep_loop", [False, True], ids=["loop dropped unclosed", "loop kept, stopped"])
def test_a_guest_nobody_can_await_is_stopped_whether_or_not_its_loop_runs(endless, keep_loop):
    # The awaitable dropped while its loop stands stopped (never closed), and
    # the loop dropped as well or kept: nobody can read the run's result.
    import gc
    loop = asyncio.new_event_loop()
    held = []

    async def start():
        held.append(endless.execute_code("x", timeout_ms=FOREVER_MS))
        assert await guests_computing(1)

    loop.run_until_complete(start())
    held.clear()
    if not keep_loop:
        del loop
    gc.collect()
    assert asyncio.run(guests_idle()), "a guest nobody can await still computes"
    if keep_loop:
        loop.close()


def test_a_guest_held_while_its_loop_stands_stopped_runs_to_its_budget(endless):
    # Held, it may still be awaited once the loop runs again.
    loop = asyncio.new_event_loop()
    try:
        async def start():
            return endless.execute_code("x", timeout_ms=2500)

        run = loop.run_until_complete(start())
        time.sleep(3.0)  # the watch looked more than once meanwhile
        result = loop.run_until_complete(asyncio.wait_for(run, PROMPT))
    finally:
        loop.close()
    assert (result["exit_code"], result["error"]) == (-1, "execution timed out (2500ms limit)")
    assert result["execution_time_ms"] >= 2500


def test_a_guest_someone_still_holds_runs_to_its_budget(endless):
    # A run not awaited yet, and one awaited by a task nobody references
    # (kept alive by the run, as asyncio keeps what it waits on), are not
    # abandoned: both end by their budget, after the watch looked several times.
    import gc
    got = []

    async def consumer():
        got.append(await endless.execute_code("x", timeout_ms=2500))

    async def main():
        held = endless.execute_code("x", timeout_ms=2500)
        asyncio.get_running_loop().create_task(consumer())
        for _ in range(4):
            await asyncio.sleep(0.5)
            gc.collect()
        result = await asyncio.wait_for(held, PROMPT)
        deadline = time.monotonic() + PROMPT
        while not got and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        return result

    result = asyncio.run(main())
    assert len(got) == 1
    for r in (result, got[0]):
        assert (r["exit_code"], r["error"]) == (-1, "execution timed out (2500ms limit)")


def test_a_run_consumed_only_through_a_done_callback_reaches_it_once(endless):
    # The future is not kept anywhere: its callback is its consumer, so the
    # watch for abandoned runs (which looks once a second) must leave it be.
    import gc
    got = []

    async def main():
        loop = asyncio.get_running_loop()
        delivered = loop.create_future()

        def on_result(fut):
            got.append(fut.exception() or fut.result())
            if not delivered.done():
                delivered.set_result(None)
        endless.execute_code("x", timeout_ms=3000).add_done_callback(on_result)
        for _ in range(6):
            await asyncio.sleep(0.5)
            gc.collect()
        await asyncio.wait_for(delivered, PROMPT)
        await asyncio.sleep(0.3)  # a second delivery would come meanwhile

    asyncio.run(main())
    assert len(got) == 1, got
    assert isinstance(got[0], dict), got
    assert (got[0]["exit_code"], got[0]["error"]) == (-1, "execution timed out (3000ms limit)")


def test_cancel_stops_the_guest_while_the_loop_is_busy(endless):
    # cancel() reaches the guest in the call: a loop thread that then stays
    # busy (no turn of the loop) must not leave the guests computing.
    async def main():
        runs = [endless.execute_code("x", timeout_ms=FOREVER_MS) for _ in range(2)]
        assert await guests_computing(2)
        for run in runs:
            assert run.cancel()
        time.sleep(1.0)  # time to stop, the loop's thread still blocked
        before = sandbox_cpu_seconds()
        time.sleep(1.5)
        burned = sandbox_cpu_seconds() - before
        await asyncio.gather(*runs, return_exceptions=True)
        return burned

    burned = asyncio.run(main())
    assert burned < 0.3, f"cancelled guests burned {burned:.2f} CPU-seconds while the loop was busy"
