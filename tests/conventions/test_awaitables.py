"""Every awaitable entry point against the rows of how asyncio code consumes,
cancels and strands an awaitable. Each cell first learns the entry's plain
outcome (a result, or the exception it fails with when no connection is
set up) on a fresh loop, then checks that the row's consumer is told that
outcome exactly once, or the truth about a cancellation."""

from __future__ import annotations

import asyncio
import contextvars
import gc
import time

import pytest
from conftest import run, tally
from peers import SLOW_SECONDS
from registry import AWAITABLES, enumerate_entry_points, resolve

import kavro._core as core
import scenario

IN_LOOP_ROWS = ["await", "create_task", "ensure_future", "done_callback_only", "cancel_before", "cancel_after",
                "cancel_during/fut.cancel", "cancel_during/task", "cancel_during/wait_for",
                "cancel_during/asyncio.timeout", "contextvars"]
LOOP_ROWS = ["no_running_loop", "second_loop", "loop_closed_pending", "loop_stopped_pending"]


def applicable(entry, row):
    na = AWAITABLES[entry].not_applicable
    return "*" not in na and row not in na and row.split("/")[0] not in na


def cells(rows):
    return [(e, r) for e in sorted(AWAITABLES) for r in rows if applicable(e, r)]


def test_the_registry_covers_every_awaitable_the_module_has():
    found = enumerate_entry_points()["awaitable"]
    assert found == set(AWAITABLES), (
        f"not in the registry: {sorted(found - set(AWAITABLES))}; no longer in the stubs: "
        f"{sorted(set(AWAITABLES) - found)}")
    for name in found:
        resolve(core, name)  # each exists at run time
    for entry, e in AWAITABLES.items():
        for row, reason in e.not_applicable.items():
            tally(entry, f"{row}: n/a ({reason})", 0)


async def settle(aw):
    """The outcome of an awaitable: "result", "cancelled" or the exception's type name."""
    outcome = await scenario.settle(aw)
    return outcome.split(":")[0]


def outcome_of(fut):
    if fut.cancelled():
        return "cancelled"
    exc = fut.exception()
    return type(exc).__name__ if exc is not None else "result"


async def until(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "no outcome within the bound"
        await asyncio.sleep(0.01)


class Cell:
    def __init__(self, env, entry):
        self.env = env
        self.name = entry
        self.e = AWAITABLES[entry]

    async def build(self):
        return await self.e.setup(self.env)

    async def release(self, obj):
        if self.e.close is not None:
            await settle(self.e.close(obj))

    async def reference(self):
        obj = await self.build()
        try:
            return await settle(self.e.call(obj))
        finally:
            await self.release(obj)


async def in_loop_row(cell, row):
    ref = await cell.reference()
    obj = await cell.build()
    e = cell.e
    try:
        if row == "await":
            assert await settle(e.call(obj)) == ref
        elif row == "create_task":
            async def consume():
                return await e.call(obj)
            assert await settle(asyncio.create_task(consume())) == ref
        elif row == "ensure_future":
            assert await settle(asyncio.ensure_future(e.call(obj))) == ref
        elif row == "done_callback_only":
            # The consumer is a callback alone: the future itself is kept by
            # no one, over a call long enough for it to be collected.
            seen = []
            lasting = e.lasting or e.slow
            asyncio.ensure_future((lasting or e.call)(obj)).add_done_callback(lambda f: seen.append(outcome_of(f)))
            deadline = time.monotonic() + 20
            while not seen and time.monotonic() < deadline:
                gc.collect()
                await asyncio.sleep(0.1)
            await asyncio.sleep(0.05)
            assert seen == (["result"] if lasting else [ref])
        elif row == "cancel_before":
            fut = asyncio.ensure_future(e.call(obj))
            if fut.cancel():
                assert await settle(fut) == "cancelled" and fut.cancelled()
            else:
                # Refused: the work goes on, and its outcome is the one told.
                assert await settle(fut) == ref
            # Nothing half-done: the next call answers as the first did.
            assert await settle(e.call(obj)) == ref
        elif row == "cancel_after":
            fut = asyncio.ensure_future(e.call(obj))
            assert await settle(fut) == ref
            assert not fut.cancel()
            assert outcome_of(fut) == ref
        elif row.startswith("cancel_during/"):
            how = row.split("/")[1]
            inner = asyncio.ensure_future(e.slow(obj))
            if how == "fut.cancel":
                await asyncio.sleep(0.2)
                asked = inner.cancel()
                got = await settle(inner)
                # Told the truth: cancelled exactly when the cancel was taken.
                assert (got == "cancelled") == asked == inner.cancelled(), (got, asked)
            elif how == "task":
                async def consume():
                    return await inner
                task = asyncio.create_task(consume())
                await asyncio.sleep(0.2)
                task.cancel()
                got = await settle(task)
                assert got != "cancelled" or inner.cancelled(), "the task says cancelled, the work went on"
            else:
                try:
                    if how == "wait_for":
                        await asyncio.wait_for(inner, 0.2)
                    else:
                        async with asyncio.timeout(0.2):
                            await inner
                    timed_out = False
                except TimeoutError:
                    timed_out = True
                except Exception:  # noqa: BLE001 - an outcome of the call itself
                    timed_out = False
                assert not timed_out or inner.cancelled(), "timed out, yet the work was not stopped"
            assert await settle(e.call(obj)) == ref
        elif row == "contextvars":
            var = contextvars.ContextVar("conventions", default="unset")
            var.set("caller")
            seen = []

            def callback(f):
                seen.append(var.get())
                var.set("callback")

            fut = asyncio.ensure_future(e.call(obj))
            fut.add_done_callback(callback)
            await settle(fut)
            await until(lambda: seen)
            assert seen == ["caller"] and var.get() == "caller"
        else:
            raise AssertionError(row)
    finally:
        await cell.release(obj)


@pytest.mark.parametrize("entry,row", cells(IN_LOOP_ROWS), ids=[f"{e}|{r}" for e, r in cells(IN_LOOP_ROWS)])
def test_in_loop(env, entry, row):
    run(in_loop_row(Cell(env, entry), row), timeout=90)
    tally(entry, row)


@pytest.mark.parametrize("entry,row", cells(LOOP_ROWS), ids=[f"{e}|{r}" for e, r in cells(LOOP_ROWS)])
def test_loops(env, entry, row, capfd):
    cell = Cell(env, entry)
    e = cell.e
    ref = run(cell.reference())
    if row in ("no_running_loop", "second_loop"):
        obj = run(cell.build())
        if row == "no_running_loop":
            with pytest.raises(RuntimeError) as caught:
                aw = e.call(obj)
                # A lazy awaitable would only fail when driven: drive it once.
                aw.__await__().send(None)
            text = str(caught.value)
            assert "await" in text and "coroutine" in text, text
        else:
            async def again():
                return await settle(e.call(obj))

            assert run(again()) == ref
        run(cell.release(obj))
    else:
        loop = asyncio.new_event_loop()
        try:
            obj = loop.run_until_complete(cell.build())

            async def start(slow):
                return asyncio.ensure_future((e.slow if slow else e.call)(obj))

            if row == "loop_closed_pending":
                fut = loop.run_until_complete(start(True))
                loop.run_until_complete(asyncio.sleep(0.1))
                assert not fut.done()
                loop.close()
                # The work ends with no loop to tell: nothing may break.
                time.sleep(SLOW_SECONDS + 0.3)
                gc.collect()
                # The process goes on: the same entry on a second loop.
                assert run(cell.reference()) == ref
            else:
                fut = loop.run_until_complete(start(False))
                # The loop is stopped (not running) while the work ends.
                time.sleep(0.5)
                seen = []
                fut.add_done_callback(lambda f: seen.append(outcome_of(f)))
                loop.run_until_complete(settle(fut))
                loop.run_until_complete(asyncio.sleep(0.05))
                assert seen == [ref] and outcome_of(fut) == ref
                loop.run_until_complete(cell.release(obj))
        finally:
            if not loop.is_closed():
                loop.close()
    printed = capfd.readouterr()
    assert "Traceback" not in printed.err and "Fatal" not in printed.err, printed.err
    tally(entry, row)
