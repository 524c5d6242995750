"""The worker's own rows (it runs until stopped), and the cycles row: each
class with a life of its own created, used and released a thousand times
with descriptors, threads and memory flat."""

from __future__ import annotations

import asyncio
import contextvars
import gc
import os
import time

import pytest
from conftest import run, tally
from registry import CLOSER_REASONS, enumerate_entry_points

import kavro._core as core


def test_every_closer_has_its_row():
    assert enumerate_entry_points()["closer"] == set(CLOSER_REASONS)
    for name, reason in CLOSER_REASONS.items():
        tally(name, f"closer: {reason}", 0)


# --- the worker -----------------------------------------------------------------------


def new_worker(handler):
    w = core.PyWorker(core.PyWorkerConfig("conventions", "1.0.0", "python"))
    w.set_components([core.PyComponentInfo("greet", "function")])
    w.set_message_handler(handler)
    return w


def reply(req):
    return core.PyExecuteComponentResponse(req.invocation_id, True, b"", None, None, None, "run.completed", None,
                                           None, None)


async def until(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.01)


@pytest.mark.parametrize("entry,row", [("PyWorker.run", "contextvars")])
def test_worker_runs_see_the_callers_context_and_keep_their_own(env, entry, row):
    p = env.platform
    caller_var = contextvars.ContextVar("caller", default=None)
    handler_var = contextvars.ContextVar("handler", default=None)
    seen = {}

    def handler(req):
        seen[req.invocation_id] = (caller_var.get(), handler_var.get())
        handler_var.set(req.invocation_id)
        return reply(req)

    async def main():
        caller_var.set("caller")
        before = len(p.coordinator.registered_streams())
        w = new_worker(handler)
        task = asyncio.ensure_future(w.run())
        await until(lambda: len(p.coordinator.registered_streams()) > before or task.done())
        stream = p.coordinator.registered_streams()[-1]
        for i in range(3):
            p.coordinator.dispatch(invocation_id=f"cv-{i}", component_name="greet", stream=stream)
            await until(lambda: f"cv-{i}" in seen)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    run(main())
    assert seen == {f"cv-{i}": ("caller", None) for i in range(3)}
    tally(entry, row)


@pytest.mark.parametrize("entry,row", [("PyWorker.run", "closed_loop")])
def test_worker_given_a_closed_loop_refuses_to_start(env, entry, row):
    p = env.platform
    w = new_worker(reply)

    async def set_up():
        # The loop of a set-up step (a fixture's, a first asyncio.run): closed when it ends.
        w.set_event_loop(asyncio.get_running_loop())

    run(set_up())

    async def main():
        before = len(p.coordinator.registered_streams())
        try:
            fut = asyncio.ensure_future(w.run())
        except (RuntimeError, ValueError) as exc:
            return str(exc), before
        try:
            async with asyncio.timeout(5):
                await fut
        except (RuntimeError, ValueError) as exc:
            return str(exc), before
        except TimeoutError:
            fut.cancel()
            return None, before
        return None, before

    text, before = run(main())
    assert text and "closed" in text, text
    assert len(p.coordinator.registered_streams()) == before
    tally(entry, row)


def test_a_coordinators_refusal_cannot_forge_progress_lines(env, capfd):
    from devplatform import server

    p = env.platform
    forged = "no\n[INFO] Connected to coordinator (forged)\x1b]0;owned\x07\r"
    p.coordinator.registration, p.coordinator.refusal_error = server.REFUSE, forged
    try:
        async def main():
            w = new_worker(reply)
            try:
                async with asyncio.timeout(60):
                    await w.run()
            except Exception as exc:  # noqa: BLE001
                return str(exc)

        run(main())
    finally:
        p.coordinator.registration = server.ACK
    err = capfd.readouterr().err
    assert "\x1b" not in err and "\r" not in err, err
    assert not any(line.startswith("[INFO] Connected to coordinator (forged)") for line in err.splitlines()), err
    assert "\\n[INFO] Connected to coordinator (forged)\\x1b]0;owned\\x07\\r" in err, err
    tally("PyWorker.run", "peer text in progress lines")


# --- a thousand cycles --------------------------------------------------------------

CYCLES = 1000


def footprint():
    gc.collect()
    fds = len(os.listdir("/proc/self/fd"))
    threads = len(os.listdir("/proc/self/task"))
    with open("/proc/self/statm") as f:
        rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return fds, threads, rss


async def lm_cycle(env):
    lm = core.LanguageModel()
    await lm.generate("hi", model="openai/gpt-x")


async def sandbox_cycle(env):
    s = core.Sandbox(backend="wasm")
    await s.write_file("a.txt", b"x")
    await s.execute_code("1+1")


async def mcp_cycle(env):
    c = core.MCPClientCore("cycles", 20.0)
    c.add_streamable_http_server("tools", env.mcp_url)
    await c.connect()
    await c.call_tool("tools", "add", {"a": 1, "b": 2})
    await c.disconnect()


async def checkpoint_cycle(env):
    c = core.PyCheckpointClient(env.platform.address)
    await c.connect()
    await c.get_memoized_step("t", "run-cycles", "step:a:0")


async def memory_cycle(env):
    m = await core.KavroMemoryRuntime.from_env()
    await m.search("tenant", "deployment", "a fact", [("user", "u")])


async def chat_eval_cycle(env):
    buf = core.chat.StreamingMessageBuffer(10)
    buf.push("x")
    buf.finalize()
    core.eval.levenshtein(core.eval.ScorerInput("abc", "abd"))


CYCLE_CASES = {
    "LanguageModel": lm_cycle,
    "Sandbox": sandbox_cycle,
    "MCPClientCore": mcp_cycle,
    "PyCheckpointClient": checkpoint_cycle,
    "KavroMemoryRuntime": memory_cycle,
    "chat+eval": chat_eval_cycle,
}


@pytest.mark.parametrize("entry", sorted(CYCLE_CASES))
def test_a_thousand_cycles_leave_descriptors_threads_and_memory_flat(env, entry):
    cycle = CYCLE_CASES[entry]
    warm = CYCLES // 10

    async def main():
        for _ in range(warm):
            await cycle(env)
        before = footprint()
        for _ in range(CYCLES - warm):
            await cycle(env)
        return before, footprint()

    (fds0, threads0, rss0), (fds1, threads1, rss1) = run(main(), timeout=600)
    assert fds1 <= fds0 + 4, (fds0, fds1)
    assert threads1 <= threads0 + 2, (threads0, threads1)
    assert rss1 - rss0 < 48 << 20, (rss0, rss1)
    tally(entry, "1000 cycles")
