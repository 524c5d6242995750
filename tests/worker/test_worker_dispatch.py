"""Dispatches from the development platform's coordinator through a running
PyWorker into Python handlers, and what comes back on the worker stream."""

import asyncio
import contextvars
import gc
import sys
import threading
import time
import types

import grpc
import pytest

import kavro.worker as sdk_worker

from workerkit import core, response, start_worker, wait_until

TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT_SPAN = "00f067aa0ba902b7"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def test_async_handler_reply_carries_lease_and_request_fields(worker_env):
    p = worker_env
    seen = {}

    async def handler(req):
        seen.update(component_type=req.component_type, metadata=req.metadata, input=req.input_data,
                    flow_step=req.flow_step, run_id=req.runtime_context.run_id, attempt=req.attempt,
                    streaming=req.is_streaming)
        await asyncio.sleep(0)
        return response(req, b"echo:" + req.input_data)

    async def main():
        w = await start_worker(p, handler)
        p.coordinator.dispatch(invocation_id="run-1", component_name="greet", component_type=6, input_data=b"hi",
                               lease_id="lease-1", attempt=2, metadata={"project_id": "proj"})
        replies = await wait_until(p.coordinator.responses, what="reply")
        await w.stop()
        return replies

    replies = run(main())
    assert len(replies) == 1
    r = replies[0]
    assert (r.invocation_id, r.success, r.output_data, r.event_type, r.lease_id) == (
        "run-1", True, b"echo:hi", "run.completed", "lease-1")
    assert seen["component_type"] == "agent"
    assert seen["metadata"]["project_id"] == "proj"
    assert (seen["input"], seen["flow_step"], seen["run_id"], seen["attempt"], seen["streaming"]) == (
        b"hi", None, "run-1", 2, False)


def test_plain_function_result_is_used_as_is(worker_env):
    p = worker_env

    def handler(req):  # not async: its value is the result itself
        return response(req, b"sync")

    async def main():
        w = await start_worker(p, handler)
        p.coordinator.dispatch(invocation_id="run-sync", component_name="greet", lease_id="L")
        replies = await wait_until(p.coordinator.responses, what="reply")
        await w.stop()
        return replies

    (r,) = run(main())
    assert (r.invocation_id, r.output_data, r.lease_id) == ("run-sync", b"sync", "L")


def test_result_shapes(worker_env):
    """A list or tuple sends each response in order; None and an empty list send
    nothing; a str or a list holding a non-response sends nothing and the
    worker carries on."""
    p = worker_env

    async def handler(req):
        kind = req.component_name
        if kind == "many":
            return [response(req, b"1", event_type="progress.update", sequence=1), response(req, b"2")]
        if kind == "tuple":
            return (response(req, b"t"),)
        if kind == "none":
            return None
        if kind == "empty":
            return []
        if kind == "text":
            return "not a response"
        if kind == "mixed":
            return [response(req, b"x"), 3]
        if kind == "raises":
            raise ValueError("boom")
        return response(req, b"last")

    async def main():
        w = await start_worker(p, handler, components=("many",))
        for i, kind in enumerate(["many", "none", "empty", "text", "mixed", "raises", "tuple", "final"]):
            p.coordinator.dispatch(invocation_id=f"{kind}-{i}", component_name=kind)
        await wait_until(lambda: any(r.invocation_id.startswith("final") for r in p.coordinator.responses()),
                         what="final reply")
        await asyncio.sleep(0.2)
        replies = p.coordinator.responses()
        await w.stop()
        return replies

    replies = run(main())
    got = sorted((r.invocation_id, r.output_data) for r in replies)
    assert got == [("final-7", b"last"), ("many-0", b"1"), ("many-0", b"2"), ("tuple-6", b"t")]
    many = [r for r in replies if r.invocation_id == "many-0"]
    assert [r.output_data for r in many] == [b"1", b"2"]
    assert many[0].event_type == "progress.update" and many[0].sequence == 1


def test_trace_metadata_visible_inside_the_handler(worker_env):
    p = worker_env
    seen = {}

    async def handler(req):
        seen["headers"] = dict(sdk_worker._trace_metadata.get())
        seen["request_traceparent"] = req.metadata.get("traceparent")
        seen["context_trace"] = req.runtime_context.trace_id
        seen["context_span"] = req.runtime_context.span_id
        return response(req)

    async def main():
        w = await start_worker(p, handler)
        p.coordinator.dispatch(invocation_id="run-t", component_name="greet",
                               metadata={"traceparent": f"00-{TRACE}-{PARENT_SPAN}-01"})
        await wait_until(p.coordinator.responses, what="reply")
        outside = sdk_worker._trace_metadata.get()
        await w.stop()
        return outside

    outside = run(main())
    assert outside == {}  # set only in the handler task's copy of the context
    tp = seen["headers"]["traceparent"].split("-")
    req_tp = seen["request_traceparent"].split("-")
    assert tp[1] == TRACE and req_tp[1] == TRACE
    # The request carries the component span, replacing the caller's; the
    # context variable carries the span around the Python call.
    assert req_tp[2] != PARENT_SPAN
    assert tp[2] not in (PARENT_SPAN, req_tp[2])
    # The runtime context names the caller's context, not the component span.
    assert (seen["context_trace"], seen["context_span"]) == (TRACE, PARENT_SPAN)


@pytest.mark.parametrize("kind", ["plain", "async"])
def test_cancel_reaches_the_handler_on_the_loop_thread(worker_env, capfd, kind):
    """The cancel handler runs on the loop thread and cancels the handler's
    task: no reply, and a cancel is not logged as a handler error. An `async
    def` cancel handler runs to its end on that loop, as the message handler
    does."""
    p = worker_env
    calls = []

    async def main():
        loop_thread = threading.get_ident()
        running = {}
        entered = asyncio.Event()

        async def handler(req):
            running[req.invocation_id] = asyncio.current_task()
            entered.set()
            await asyncio.sleep(30)
            return response(req, b"too late")

        def on_cancel(run_id):
            calls.append((run_id, threading.get_ident() == loop_thread))
            for key, task in running.items():
                if key.split(":")[0] == run_id:
                    task.cancel()

        async def on_cancel_async(run_id):
            await asyncio.sleep(0.05)  # a suspension: the rest runs only if something awaits it
            on_cancel(run_id)

        w = await start_worker(p, handler, cancel_handler=on_cancel if kind == "plain" else on_cancel_async)
        p.coordinator.dispatch(invocation_id="run-c:step-1", component_name="greet")
        await asyncio.wait_for(entered.wait(), 10)
        p.coordinator.cancel("run-c:step-1", "user")
        await wait_until(lambda: calls, what="cancel handler call")
        await wait_until(lambda: running["run-c:step-1"].done(), what="handler task cancelled")
        # The worker keeps serving after the cancellation (with a handler that
        # returns at once: a run still sleeping at the end would be cancelled
        # with the test's loop, an error of its own).
        async def quick(req):
            return response(req, b"ok")

        w.worker.set_message_handler(quick)
        p.coordinator.dispatch(invocation_id="after", component_name="greet")
        await wait_until(lambda: [r for r in p.coordinator.responses() if r.invocation_id == "after"],
                         what="reply after cancel")
        await w.stop()

    run(main())
    assert calls == [("run-c", True)]
    assert not [r for r in p.coordinator.responses() if r.invocation_id == "run-c:step-1"]
    printed = capfd.readouterr()
    assert "CancelledError" not in printed.out + printed.err, printed
    assert "never awaited" not in printed.out + printed.err, printed


@pytest.mark.parametrize("kind", ["plain", "async"])
def test_failing_cancel_handler_does_not_stop_the_worker(worker_env, kind):
    p = worker_env

    async def main():
        gate = asyncio.Event()

        async def handler(req):
            if req.invocation_id == "slow":
                await gate.wait()
            return response(req, b"done")

        def on_cancel(run_id):
            gate.set()
            raise ValueError("cancel handler failure")

        async def on_cancel_async(run_id):
            await asyncio.sleep(0)
            on_cancel(run_id)

        w = await start_worker(p, handler, cancel_handler=on_cancel if kind == "plain" else on_cancel_async)
        p.coordinator.dispatch(invocation_id="slow", component_name="greet")
        p.coordinator.cancel("slow")
        await wait_until(lambda: gate.is_set(), what="cancel handler")
        p.coordinator.dispatch(invocation_id="next", component_name="greet")
        await wait_until(lambda: [r for r in p.coordinator.responses() if r.invocation_id == "next"],
                         what="reply after failing cancel handler")
        await w.stop()

    run(main())


@pytest.mark.parametrize("streaming", [False, True], ids=["plain", "streaming"])
def test_cancel_of_a_dispatch_waiting_behind_a_busy_pool_keeps_it_from_starting(worker_env, streaming):
    """Limit 1: A runs, B waits behind it, B is cancelled. B's handler never
    runs and nothing is replied for it; the cancel handler hears of B once;
    A finishes and replies as if nothing happened."""
    p = worker_env
    started = []
    cancels = []

    async def main():
        a_entered = asyncio.Event()
        release_a = asyncio.Event()

        async def handler(req):
            started.append(req.invocation_id)
            if req.invocation_id == "a":
                a_entered.set()
                await release_a.wait()
            return response(req, b"ok")

        w = await start_worker(p, handler, max_concurrency=1, cancel_handler=cancels.append)
        p.coordinator.dispatch(invocation_id="a", component_name="greet", lease_id="LA")
        await asyncio.wait_for(a_entered.wait(), 10)
        p.coordinator.dispatch(invocation_id="b:step-1", component_name="greet", lease_id="LB",
                               is_streaming=streaming)
        p.coordinator.cancel("b:step-1", "user")
        await wait_until(lambda: cancels, what="cancel handler call")
        release_a.set()
        p.coordinator.dispatch(invocation_id="c", component_name="greet")
        await wait_until(lambda: {r.invocation_id for r in p.coordinator.responses()} >= {"a", "c"},
                         what="replies of a and c")
        await w.stop()

    run(main())
    assert started == ["a", "c"]
    assert cancels == ["b"]
    by_id = {r.invocation_id: r for r in p.coordinator.responses()}
    assert "b:step-1" not in by_id
    assert by_id["a"].success and by_id["a"].lease_id == "LA"


def test_a_cancel_keeps_its_attempt_from_starting_when_a_later_attempt_of_its_run_is_dropped(worker_env,
                                                                                          monkeypatch):
    """Limit 1: A runs; x:1 and p fill the pool's queue; x:1 is cancelled; x:2
    (same run) waits behind them and is dropped when the connection is lost.
    Dropping x:2 leaves x:1's cancel in place: x:1 never starts and nothing
    is replied for it, while p runs after A."""
    p = worker_env
    monkeypatch.setenv("KAVRO_MAX_RETRIES", "5")
    started = []

    async def main():
        a_entered = asyncio.Event()
        release_a = asyncio.Event()

        async def handler(req):
            started.append(req.invocation_id)
            if req.invocation_id == "a":
                a_entered.set()
                await release_a.wait()
            return response(req, b"ok")

        w = await start_worker(p, handler, max_concurrency=1)
        p.coordinator.dispatch(invocation_id="a", component_name="greet")
        await asyncio.wait_for(a_entered.wait(), 10)
        for invocation_id in ("x:1", "p"):
            p.coordinator.dispatch(invocation_id=invocation_id, component_name="greet")
        p.coordinator.cancel("x:1")
        p.coordinator.dispatch(invocation_id="x:2", component_name="greet")
        p.coordinator.close_streams(grpc.StatusCode.UNAVAILABLE, "reset")
        # The stream ends after the four messages: once reconnected, the worker has taken them all.
        await wait_until(lambda: len(p.coordinator.registered_streams()) == 2, what="the reconnection")
        release_a.set()
        await wait_until(lambda: {r.invocation_id for r in p.coordinator.responses()} >= {"a", "p"},
                         what="the replies of a and p")
        await asyncio.sleep(0.3)  # room for a wrongly started x:1 to show
        await w.stop()

    run(main())
    assert started == ["a", "p"]
    assert sorted(r.invocation_id for r in p.coordinator.responses()) == ["a", "p"]


@pytest.mark.parametrize("cancel_handler", ["never set", "set to None"])
def test_cancel_without_a_cancel_handler_cancels_the_handler_task(worker_env, cancel_handler):
    """No cancel handler (none set, or one replaced by None): a cancel raises
    CancelledError inside the running handler's task and nothing is replied
    for it. Its slot (limit 1) stays taken until the task has ended, so the
    next dispatch starts only after that."""
    p = worker_env
    events = []

    async def main():
        entered = asyncio.Event()

        async def handler(req):
            events.append(("start", req.invocation_id))
            if req.invocation_id == "slow":
                entered.set()
                try:
                    await asyncio.sleep(30)
                except asyncio.CancelledError:
                    events.append(("cancelled", "slow"))
                    await asyncio.sleep(0.5)  # winding down
                    events.append(("ended", "slow"))
                    raise
            return response(req, b"done")

        w = await start_worker(p, handler, max_concurrency=1,
                               cancel_handler=None if cancel_handler == "never set" else print)
        if cancel_handler == "set to None":
            w.worker.set_cancel_handler(None)
        p.coordinator.dispatch(invocation_id="slow", component_name="greet")
        await asyncio.wait_for(entered.wait(), 10)
        p.coordinator.cancel("slow")
        p.coordinator.dispatch(invocation_id="next", component_name="greet")
        await wait_until(lambda: [r for r in p.coordinator.responses() if r.invocation_id == "next"],
                         what="the next dispatch's reply")
        await w.stop()

    run(main())
    assert events == [("start", "slow"), ("cancelled", "slow"), ("ended", "slow"), ("start", "next")]
    assert [r.invocation_id for r in p.coordinator.responses()] == ["next"]


@pytest.mark.parametrize("dispatches, cancel, cancelled", [
    pytest.param([("R:1", 1, True), ("R:2", 1, True)], "R", {("R:1", 1), ("R:2", 1)}, id="both-steps-running"),
    pytest.param([("R:1", 1, True), ("R:2", 1, False)], "R:1", {("R:1", 1)}, id="after-the-later-step-ended"),
    pytest.param([("R", 1, True), ("R:step-1", 1, False)], "R", {("R", 1)}, id="after-a-step-beside-the-run-ended"),
    pytest.param([("R:1", 1, True), ("R:1", 2, False)], "R:1", {("R:1", 1)}, id="after-a-second-attempt-ended"),
])
def test_a_cancel_reaches_every_running_invocation_of_its_run(worker_env, dispatches, cancel, cancelled):
    """Steps and attempts of one run each keep their own cancel: one that ended
    takes nothing of the others' with it, and a cancel naming the run or one
    of its steps stops every invocation of the run still running."""
    p = worker_env
    got = set()
    running = []

    async def main():
        async def handler(req):
            if req.input_data == b"block":
                running.append(req.invocation_id)
                try:
                    await asyncio.sleep(30)
                except asyncio.CancelledError:
                    got.add((req.invocation_id, req.attempt))
                    raise
            return response(req, b"done")

        w = await start_worker(p, handler, max_concurrency=4)
        quick = 0
        for invocation_id, attempt, blocks in dispatches:
            p.coordinator.dispatch(invocation_id=invocation_id, component_name="greet", lease_id=f"L{attempt}",
                                   attempt=attempt, input_data=b"block" if blocks else b"")
            quick += not blocks
            await wait_until(lambda: len(p.coordinator.responses()) >= quick, what="the quick replies")
        blocking = sum(1 for _, _, blocks in dispatches if blocks)
        await wait_until(lambda: len(running) == blocking, what="the blocking ones to run")
        p.coordinator.cancel(cancel)
        await wait_until(lambda: got == cancelled, what=f"the cancel of {sorted(cancelled)}, not {got}")
        await w.stop()
        return quick

    quick = run(main())
    assert got == cancelled
    replies = p.coordinator.responses()
    assert len(replies) == quick and all(r.output_data == b"done" for r in replies)


def test_builtin_scorer_is_answered_without_python_and_without_waiting_for_the_pool(worker_env):
    """Limit 1 and a handler running: the built-in scorer's reply comes while
    it still runs. A scorer the worker cannot run itself goes to Python."""
    p = worker_env
    called = []

    async def main():
        release = asyncio.Event()

        async def handler(req):
            called.append(req.component_name)
            if req.invocation_id == "busy":
                await release.wait()
            return response(req, b"python")

        w = await start_worker(p, handler, max_concurrency=1)
        p.coordinator.dispatch(invocation_id="busy", component_name="greet")
        await wait_until(lambda: called, what="the busy handler")
        p.coordinator.dispatch(invocation_id="score-1", component_name="exact_match", component_type=10,
                               input_data=b'{"output":"a","expected":"a"}', lease_id="LS")
        await wait_until(p.coordinator.responses, what="the scorer's reply")
        early = [r.invocation_id for r in p.coordinator.responses()]
        release.set()
        p.coordinator.dispatch(invocation_id="score-2", component_name="my_scorer", component_type=10)
        await wait_until(lambda: len(p.coordinator.responses()) >= 3, what="three replies")
        await w.stop()
        return early

    assert run(main()) == ["score-1"]
    by_id = {r.invocation_id: r for r in p.coordinator.responses()}
    assert by_id["score-1"].success and by_id["score-1"].event_type == "run.completed"
    assert by_id["score-1"].lease_id == "LS" and b'"score"' in by_id["score-1"].output_data
    assert by_id["score-2"].output_data == b"python"
    assert called == ["greet", "my_scorer"]


def test_run_refuses_what_it_cannot_serve(worker_env):
    """A handler that is not callable is refused where it is given; run()
    outside a running loop, or with no message handler, raises at the call,
    before the worker registers and takes runs it could never answer."""
    p = worker_env
    w = core.PyWorker(core.PyWorkerConfig("svc", "1", "python"))
    w.set_components([core.PyComponentInfo("greet", "function")])
    for setter in ("set_message_handler", "set_cancel_handler"):
        with pytest.raises(TypeError, match="^argument 'handler': 'int' object is not callable$"):
            getattr(w, setter)(42)
    with pytest.raises(RuntimeError, match="no running event loop"):
        w.run()

    async def main():
        with pytest.raises(RuntimeError, match=r"^No message handler set: call set_message_handler\(\) before run\(\)$"):
            w.run()
        w.set_message_handler(lambda req: response(req, b"ok"))
        w.set_message_handler(None)  # taken back
        with pytest.raises(RuntimeError, match="No message handler set"):
            w.run()
        await asyncio.sleep(0.5)

    run(main())
    assert not p.coordinator.streams()


def test_run_without_set_event_loop_serves_on_the_loop_it_is_called_on(worker_env):
    """No set_event_loop(): each run's handlers run on the loop that run() was
    called on, a later run (a new asyncio.run) on its own loop."""
    p = worker_env
    w = core.PyWorker(core.PyWorkerConfig("svc", "1", "python"))
    w.set_components([core.PyComponentInfo("greet", "function")])
    seen = []

    async def handler(req):
        seen.append((req.invocation_id, asyncio.get_running_loop()))
        return response(req, b"ok")

    w.set_message_handler(handler)

    async def one_run(invocation_id):
        before = len(p.coordinator.registered_streams())
        task = asyncio.ensure_future(w.run())
        await wait_until(lambda: len(p.coordinator.registered_streams()) > before, what="registration")
        p.coordinator.dispatch(invocation_id=invocation_id, component_name="greet")
        await wait_until(lambda: [r for r in p.coordinator.responses() if r.invocation_id == invocation_id],
                         what=f"the reply of {invocation_id}")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return asyncio.get_running_loop()

    first = run(one_run("first"))
    second = run(one_run("second"))
    assert seen == [("first", first), ("second", second)]


@pytest.mark.parametrize("how", ["create_task", "loop closed"])
def test_a_run_whose_awaitable_nobody_holds_stops(worker_env, how):
    """run()'s future handed to create_task (which refuses it after the
    worker started), or left unawaited in a loop that closes: nothing could
    stop that worker, so it stops by itself, gracefully (its notice sent, its
    stream ended), instead of serving on."""
    p = worker_env
    w = core.PyWorker(core.PyWorkerConfig("svc", "1", "python"))
    w.set_components([core.PyComponentInfo("greet", "function")])
    w.set_message_handler(lambda req: response(req, b"ok"))

    async def main():
        if how == "create_task":
            with pytest.raises(TypeError):
                asyncio.create_task(w.run())
        else:
            w.run()
        await wait_until(lambda: p.coordinator.registered_streams(), what="registration")
        if how == "create_task":
            # Still in the loop: it stops while the loop runs on.
            await wait_until(lambda: p.coordinator.registered_streams()[-1].ended, timeout=30,
                             what="the abandoned worker's stop")

    run(main())
    stream = p.coordinator.registered_streams()[-1]
    p.wait_for(lambda: stream.ended, timeout=30, what="the abandoned worker's stop")
    assert [m.WhichOneof("message_type") for m in stream.received()].count("worker_shutdown") == 1
    assert len(p.coordinator.registered_streams()) == 1


def test_cancelling_run_stops_the_worker_gracefully(worker_env, tmp_path):
    """Cancelling the run awaitable takes the connection's clean-up path: the
    shutdown notice goes out and the health marker is removed."""
    p = worker_env
    health = tmp_path / "health"

    async def handler(req):
        return response(req, b"ok")

    async def main():
        w = await start_worker(p, handler)
        await wait_until(lambda: health.exists() and list(health.iterdir()), what="health marker")
        await w.stop()
        await wait_until(lambda: "worker_shutdown" in [m.WhichOneof("message_type")
                                                       for m in p.coordinator.received()],
                         what="shutdown notice")
        await wait_until(lambda: not list(health.iterdir()), what="health marker removed")

    run(main())


@pytest.mark.parametrize("kind", ["async", "sync"])
def test_back_to_back_dispatches_keep_their_own_trace_and_let_the_loop_run(worker_env, kind):
    """One at a time, a reply lets the next dispatch start on the loop's thread
    straight away: each handler still sees only its own trace headers, the
    loop's own context is left alone, and the loop's other tasks get a turn
    at least every few dispatches."""
    p = worker_env
    n = 120
    ticks = 0
    calls = []  # (invocation id, trace id seen, ticks when called)

    def record(req):
        if req.invocation_id == "b-0":
            time.sleep(0.3)  # the rest of the burst reaches the worker meanwhile
        calls.append((req.invocation_id, dict(sdk_worker._trace_metadata.get())["traceparent"].split("-")[1], ticks))
        return response(req)

    async def async_handler(req):
        out = record(req)
        await asyncio.sleep(0)
        return out

    async def ticker():
        nonlocal ticks
        while True:
            ticks += 1
            await asyncio.sleep(0)

    async def main():
        w = await start_worker(p, async_handler if kind == "async" else record, max_concurrency=1)
        tick = asyncio.ensure_future(ticker())
        for i in range(n):
            p.coordinator.dispatch(invocation_id=f"b-{i}", component_name="greet",
                                   metadata={"traceparent": f"00-{i + 1:032x}-{PARENT_SPAN}-01"})
        await wait_until(lambda: len(p.coordinator.responses()) >= n, timeout=60, what=f"{n} replies")
        tick.cancel()
        outside = sdk_worker._trace_metadata.get()
        await w.stop()
        return outside

    assert run(main()) == {}
    assert [(c[0], c[1]) for c in calls] == [(f"b-{i}", f"{i + 1:032x}") for i in range(n)]
    longest, streak = 1, 1
    for before, after in zip(calls, calls[1:]):
        streak = streak + 1 if after[2] == before[2] else 1
        longest = max(longest, streak)
    assert longest <= 8  # the rounds one drain of the loop's queue runs


def test_an_async_handlers_task_keeps_to_itself_what_its_handler_sets(worker_env, capfd):
    """One at a time, back to back: a context variable one handler sets is
    not seen by the next, the running task names the handler, and a handler
    that raises is reported as its invocation's failure and leaves no task
    whose exception nobody retrieved."""
    p = worker_env
    var = contextvars.ContextVar("set_by_a_handler", default=None)
    seen = {}

    async def the_handler(req):
        seen[req.invocation_id] = (var.get(), repr(asyncio.current_task()))
        var.set(req.invocation_id)
        await asyncio.sleep(0)
        if req.invocation_id == "h-1":
            raise ValueError("boom")
        return response(req)

    async def main():
        w = await start_worker(p, the_handler, max_concurrency=1)
        for i in range(4):
            p.coordinator.dispatch(invocation_id=f"h-{i}", component_name="greet")
        await wait_until(lambda: any(r.invocation_id == "h-3" for r in p.coordinator.responses()), what="h-3's reply")
        await w.stop()

    run(main())
    gc.collect()
    assert sorted(seen) == [f"h-{i}" for i in range(4)]
    assert [value for value, _ in seen.values()] == [None] * 4
    assert all("the_handler" in task for _, task in seen.values()), seen
    assert sorted(r.invocation_id for r in p.coordinator.responses() if r.success) == ["h-0", "h-2", "h-3"]
    printed = capfd.readouterr()
    logged = printed.out + printed.err
    assert any("invocation.id=h-1" in line and "Python async execution failed: ValueError: boom" in line
               for line in logged.splitlines()), logged
    assert "never retrieved" not in logged, logged


REQUEST_SCOPED = contextvars.ContextVar("request_scoped", default="unset")


@pytest.mark.parametrize("limit", [1, 4])
def test_what_a_handler_sets_in_its_context_stays_with_its_own_run(worker_env, limit):
    """Plain and async handlers in turn, each reading then setting one
    context variable (as request-scoped state is kept): every run starts from
    the value set before run() and sees no earlier run's, whether it began on
    the loop's reader or behind the reply of the run before it; a task the
    handler returns sees what the handler set."""
    p = worker_env
    n = 24
    seen = {}

    def handler(req):
        i = int(req.invocation_id.split("-")[1])
        seen[req.invocation_id] = REQUEST_SCOPED.get()
        REQUEST_SCOPED.set(req.invocation_id)
        if i % 2 == 0:
            return response(req)

        async def rest():
            own = REQUEST_SCOPED.get()
            await asyncio.sleep(0)
            REQUEST_SCOPED.set("late-" + req.invocation_id)
            return response(req, own.encode())
        return rest()

    async def main():
        REQUEST_SCOPED.set("before-run")
        w = await start_worker(p, handler, max_concurrency=limit)
        for i in range(n):
            p.coordinator.dispatch(invocation_id=f"ctx-{i}", component_name="greet")
        await wait_until(lambda: len(p.coordinator.responses()) >= n, timeout=30, what="every reply")
        assert REQUEST_SCOPED.get() == "before-run"
        await w.stop()

    run(main())
    assert seen == {f"ctx-{i}": "before-run" for i in range(n)}
    for r in p.coordinator.responses():
        if int(r.invocation_id.split("-")[1]) % 2:
            assert r.output_data == r.invocation_id.encode(), r


@pytest.mark.parametrize("after_failure", ["returns", "awaits_then_returns", "lets_it_through"])
def test_an_async_handler_woken_by_a_failed_await_hands_over_exactly_what_it_returns(worker_env, capfd,
                                                                                      after_failure):
    """A task wakes its coroutine by throwing into it when the future it
    awaits failed. The reply is the one object the handler then returns (or
    its invocation fails with the exception it lets through), and the reply's
    way back neither keeps nor releases a reference it does not own."""
    p = worker_env
    n = 3
    printed = []

    async def the_handler(req):
        failing = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(failing.set_exception, LookupError("gone"))
        if after_failure == "lets_it_through":
            await failing
        try:
            await failing
        except LookupError:
            if after_failure == "awaits_then_returns":
                await asyncio.sleep(0)
            return kept[req.invocation_id]
        raise AssertionError("the awaited future did not fail")

    def failed():
        out = capfd.readouterr()
        printed.append(out.out + out.err)
        return sorted({line.split("invocation.id=")[1].split()[0] for line in "".join(printed).splitlines()
                       if "Python async execution failed: LookupError: gone" in line and "invocation.id=" in line})

    async def main():
        w = await start_worker(p, the_handler, max_concurrency=1)
        for i in range(n):
            p.coordinator.dispatch(invocation_id=f"f-{i}", component_name="greet")
        if after_failure == "lets_it_through":
            await wait_until(lambda: len(failed()) >= n, what=f"{n} failures")
        else:
            await wait_until(lambda: len(p.coordinator.responses()) >= n, what=f"{n} replies")
        await w.stop()

    kept = {f"f-{i}": response(types.SimpleNamespace(invocation_id=f"f-{i}"), b"kept") for i in range(n)}
    gc.collect()
    held = [sys.getrefcount(r) for r in kept.values()]
    run(main())
    gc.collect()
    if after_failure == "lets_it_through":
        assert failed() == [f"f-{i}" for i in range(n)]
        assert p.coordinator.responses() == []
    else:
        replies = p.coordinator.responses()
        assert sorted((r.invocation_id, r.success, r.output_data) for r in replies) == [
            (f"f-{i}", True, b"kept") for i in range(n)]
        assert failed() == []
    assert [sys.getrefcount(r) for r in kept.values()] == held


def test_pull_mode_cancel_of_a_claimed_job_waiting_for_the_pool_keeps_it_from_starting(worker_env, monkeypatch,
                                                                                       capfd):
    """Pull mode, limit 1: job a runs, job b is claimed and waits for the
    pool, b is cancelled. b never starts and is never completed; a is."""
    p = worker_env
    for name, value in {"KAVRO_WORKER_MODE": "pull", "KAVRO_PROJECT_ID": "proj",
                        "KAVRO_POLL_INITIAL_BACKOFF_MS": "50", "KAVRO_POLL_MAX_BACKOFF_MS": "100"}.items():
        monkeypatch.setenv(name, value)
    started, cancels, printed = [], [], []

    def dispatched_jobs():
        printed.append(capfd.readouterr().err)
        return "".join(printed).count("dispatched 1 jobs to worker pool")

    async def main():
        release_a = asyncio.Event()

        async def handler(req):
            started.append(req.invocation_id)
            if req.invocation_id == "a":
                await release_a.wait()
            return response(req, b"ok")

        w = await start_worker(p, handler, max_concurrency=1, cancel_handler=cancels.append)
        p.engine.add_job(job_id="a", run_id="a", component_name="greet")
        await wait_until(lambda: started, what="job a's start")
        p.engine.add_job(job_id="b", run_id="b", component_name="greet")
        await wait_until(lambda: dispatched_jobs() == 2, what="job b in the pool's queue")
        p.coordinator.cancel("b")
        await wait_until(lambda: cancels, what="the cancel handler's call")  # told after b was marked
        release_a.set()
        await wait_until(lambda: p.engine.requests("CompleteJob"), what="job a's completion")
        await asyncio.sleep(0.3)  # room for a wrongly started b to show
        await w.stop()

    run(main())
    assert started == ["a"] and cancels == ["b"]
    assert [r.job_id for r in p.engine.requests("CompleteJob")] == ["a"]


@pytest.mark.parametrize("cancelled_by", ["the worker", "the cancel handler"])
def test_cancelled_error_is_a_failure_unless_the_platform_cancelled(worker_env, capfd, cancelled_by):
    """A handler that raises CancelledError when no cancel was sent has
    failed: an error line names its invocation. One the platform cancelled
    (the worker stopping the task, or the cancel handler doing so) ends
    quietly. Neither replies."""
    p = worker_env
    tasks = {}

    async def handler(req):
        if req.invocation_id == "self-cancel":
            raise asyncio.CancelledError()
        tasks[req.invocation_id] = asyncio.current_task()
        if req.invocation_id == "platform-cancel":
            await asyncio.sleep(60)
        return response(req, b"done")

    def on_cancel(run_key):
        tasks[run_key].cancel()

    async def main():
        w = await start_worker(p, handler, cancel_handler=on_cancel if cancelled_by == "the cancel handler" else None)
        p.coordinator.dispatch(invocation_id="platform-cancel", component_name="greet")
        await wait_until(lambda: "platform-cancel" in tasks, what="the run to start")
        p.coordinator.cancel("platform-cancel")
        await wait_until(lambda: tasks["platform-cancel"].done(), what="the cancelled run's end")
        p.coordinator.dispatch(invocation_id="self-cancel", component_name="greet")
        p.coordinator.dispatch(invocation_id="after", component_name="greet")
        await wait_until(lambda: "after" in tasks, what="the next run")
        await asyncio.sleep(0.5)
        await w.stop()

    run(main())
    captured = capfd.readouterr()
    logged = captured.out + captured.err
    errors = [line for line in logged.splitlines() if "ERROR" in line]
    assert any("self-cancel" in line and "CancelledError" in line for line in errors), logged
    assert not any("platform-cancel" in line for line in errors), logged
    assert not [r for r in p.coordinator.responses() if r.invocation_id in ("self-cancel", "platform-cancel")]


@pytest.mark.parametrize("case", ["raises_5_mb", "names_another_invocation"])
def test_a_handlers_faulty_outcome_is_logged_bounded_and_answers_no_other_run(worker_env, capfd, case):
    """A handler raising with a 5 MB message costs bounded log lines (the cut
    marked), not 5 MB each; a response naming another invocation answers
    nobody under this dispatch's lease, and the failure names the mismatch."""
    p = worker_env

    async def handler(req):
        await asyncio.sleep(0)
        if case == "raises_5_mb":
            raise ValueError("x" * (5 << 20))
        return core.PyExecuteComponentResponse("someone-else", True, b"", None, None, None, "run.completed",
                                               None, None, None)

    logged = []

    def failure_logged():
        printed = capfd.readouterr()
        logged.append(printed.out + printed.err)
        return ("Python async execution failed" if case == "raises_5_mb" else "the dispatched ret-other") in "".join(
            logged)

    async def main():
        w = await start_worker(p, handler)
        p.coordinator.dispatch(invocation_id="ret-other", component_name="greet", lease_id="lease-1")
        await wait_until(failure_logged, timeout=30, what="the failure's log line")
        await asyncio.sleep(0.5)  # a reply, if one were sent, would be in by now
        await w.stop()
        failure_logged()

    run(main())
    text = "".join(logged)
    assert not p.coordinator.responses(), p.coordinator.responses()
    if case == "raises_5_mb":
        assert len(text) < 256 << 10, len(text)
        assert "truncated, original_bytes=" in text
    else:
        assert "the response names invocation someone-else, not the dispatched ret-other" in text, text
