"""Streamed deltas of running invocations over the development platform: every
delta reaches the platform (on the execution engine's EventStream, or over
the coordinator stream when that cannot take it), in order, once, before its
run's terminal reply; an EventStream the engine ended or stopped reading
holds nothing up."""

import asyncio
import re
import signal
import subprocess
import sys
import textwrap
import time

import grpc
import pytest

from workerkit import (HERE, child_main, child_paths, devplatform, point_workers_at, response, start_worker,
                       wait_until)

# Flow-control windows small enough that a stream nobody reads backs up its
# writer after a few of the test's deltas, as it would after some megabytes.
SMALL_WINDOWS = [("grpc.http2.bdp_probe", 0), ("grpc.http2.lookahead_bytes", 65536)]


def run_key(invocation_id: str) -> str:
    return invocation_id.split(":", 1)[0]


def deltas(p, key: str) -> list[tuple[float, str, int, str]]:
    """(arrival, route, sequence, lease) of every delta of run `key`, by arrival."""
    out = [(at, "ee", int(m.event_data), "") for at, m in p.execution_engine.event_arrivals()
           if run_key(m.run_id) == key and m.event_type == "lm.stream.delta"]
    for s in p.coordinator.streams():
        for at, m in s.arrivals():
            r = m.dispatch_component_response
            if m.HasField("dispatch_component_response") and r.event_type == "lm.stream.delta" \
                    and run_key(r.invocation_id) == key:
                out.append((at, "coordinator", int(r.output_data), r.lease_id))
    return sorted(out)


def reply_at(p, invocation_id: str) -> float:
    for s in p.coordinator.streams():
        for at, m in s.arrivals():
            r = m.dispatch_component_response
            if m.HasField("dispatch_component_response") and r.invocation_id == invocation_id \
                    and r.event_type == "run.completed":
                return at
    raise AssertionError(f"no reply for {invocation_id}")


def assert_all_arrived(p, invocation_id: str, count: int) -> list:
    """Every delta of the run once, in order. Those that came over the
    coordinator stream came before the reply on it; the EventStream is
    another call, read on its own, so its messages can only be checked for
    having been written first (the worker's C++ tests do that)."""
    got = deltas(p, run_key(invocation_id))
    sequences = [d[2] for d in got]
    assert sequences == list(range(count)), f"{len(got)} of {count}, in this order: {sequences[:20]}..."
    reply = reply_at(p, invocation_id)
    assert all(at <= reply for at, route, _, _ in got if route == "coordinator")
    return got


def all_arrived(p, key: str, count: int):
    return lambda: len(deltas(p, key)) >= count


def streaming_handler(holder, count: int, delta_id=lambda req: req.invocation_id, payload: int = 0):
    async def handler(req):
        w = holder["w"].worker
        for i in range(count):
            data = str(i).encode() + b" " * payload
            w.queue_event(delta_id(req), "lm.stream.delta", data, 0, i, {}, 0, True)
        return response(req, b"done")
    return handler


def test_closed_event_stream_while_idle_loses_no_delta(worker_env):
    p = worker_env
    holder = {}

    async def main():
        holder["w"] = await start_worker(p, streaming_handler(holder, 10), max_concurrency=3)
        await wait_until(lambda: p.execution_engine.open_event_streams() == 1, what="the EventStream")
        p.execution_engine.close_event_streams()
        await wait_until(lambda: p.execution_engine.open_event_streams() == 0, what="the stream's end")
        await asyncio.sleep(0.2)  # the worker is idle when its stream ends
        for i in range(3):
            p.coordinator.dispatch(invocation_id=f"quick-{i}", component_name="greet", is_streaming=True,
                                   lease_id=f"L{i}")
        await wait_until(lambda: len(p.coordinator.responses()) >= 3, what="three replies")
        for i in range(3):
            await wait_until(all_arrived(p, f"quick-{i}", 10), what="every delta")
        await holder["w"].stop()

    asyncio.run(main())
    for i in range(3):
        assert_all_arrived(p, f"quick-{i}", 10)


@pytest.mark.parametrize("count", [10, 500, 4000])
def test_deltas_queued_before_the_return_are_written_before_the_reply(worker_env, count):
    p = worker_env
    holder = {}

    async def main():
        holder["w"] = await start_worker(p, streaming_handler(holder, count))
        await wait_until(lambda: p.execution_engine.open_event_streams() == 1, what="the EventStream")
        p.coordinator.dispatch(invocation_id="many", component_name="greet", is_streaming=True, lease_id="L")
        await wait_until(lambda: p.coordinator.responses(), what="the reply")
        await wait_until(all_arrived(p, "many", count), what="every delta")
        await holder["w"].stop()

    asyncio.run(main())
    got = assert_all_arrived(p, "many", count)
    assert {route for _, route, _, _ in got} == {"ee"}


def test_deltas_of_a_step_id_are_the_runs(worker_env):
    p = worker_env
    holder = {}

    async def main():
        holder["w"] = await start_worker(p, streaming_handler(holder, 40, lambda req: "run-7:step-1"))
        await wait_until(lambda: p.execution_engine.open_event_streams() == 1, what="the EventStream")
        p.coordinator.dispatch(invocation_id="run-7", component_name="greet", is_streaming=True, lease_id="L")
        await wait_until(lambda: p.coordinator.responses(), what="the reply")
        await wait_until(all_arrived(p, "run-7", 40), what="every delta")
        await holder["w"].stop()

    asyncio.run(main())
    assert_all_arrived(p, "run-7", 40)


def test_two_attempts_keep_their_own_leases(worker_env, monkeypatch):
    # No execution engine to stream to: every delta goes over the coordinator
    # stream, labelled with the lease of the attempt that queued it.
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", "http://127.0.0.1:1")
    p = worker_env
    holder = {}

    async def handler(req):
        w = holder["w"].worker
        first = req.attempt == 1
        for i in range(30):
            w.queue_event(req.invocation_id, "lm.stream.delta", str(i + (0 if first else 100)).encode(), 0, i,
                          {}, 0, True)
            await asyncio.sleep(0.01)
            if first and i == 9:
                holder["go"].set()
                await holder["second_started"].wait()
        return response(req, b"done")

    async def main():
        holder["go"] = asyncio.Event()
        holder["second_started"] = asyncio.Event()
        holder["w"] = await start_worker(p, handler, max_concurrency=2)
        p.coordinator.dispatch(invocation_id="Y", component_name="greet", is_streaming=True, lease_id="L1",
                               attempt=1)
        await holder["go"].wait()
        p.coordinator.dispatch(invocation_id="Y", component_name="greet", is_streaming=True, lease_id="L2",
                               attempt=2)
        await asyncio.sleep(0.05)
        holder["second_started"].set()
        await wait_until(lambda: len(p.coordinator.responses()) >= 2, what="both replies")
        await asyncio.sleep(0.3)
        await holder["w"].stop()

    asyncio.run(main())
    got = deltas(p, "Y")
    first = sorted((seq, lease) for _, _, seq, lease in got if seq < 100)
    second = sorted((seq - 100, lease) for _, _, seq, lease in got if seq >= 100)
    assert first == [(i, "L1") for i in range(30)]
    assert second == [(i, "L2") for i in range(30)]


@pytest.fixture
def small_window_env(monkeypatch, tmp_path):
    with devplatform.DevPlatform(server_options=SMALL_WINDOWS) as p:
        point_workers_at(p.address, monkeypatch, tmp_path)
        yield p


def test_stalled_event_stream_holds_nothing_up(small_window_env):
    p = small_window_env
    ee = p.execution_engine
    holder = {"cancelled": {}}
    big = 32 * 1024  # the stalled run's deltas fill the call's flow-control windows

    async def handler(req):
        w = holder["w"].worker
        name = req.invocation_id
        if name == "stalled":
            for i in range(300):
                w.queue_event(name, "lm.stream.delta", str(i).encode() + b" " * big, 0, i, {}, 0, True)
            holder["stalled_done"] = time.monotonic()
        elif name == "boundary":
            for i in range(11):
                w.queue_event(name, "step.completed", b"{}", 0, i, {}, 0, False)
        elif name.startswith("short-"):
            for i in range(2):
                w.queue_event(name, "lm.stream.delta", str(i).encode(), 0, i, {}, 0, True)
        elif name == "long":
            await asyncio.sleep(30)
        return response(req, b"done")

    def cancel_handler(run):
        holder["cancelled"][run] = time.monotonic()

    async def main():
        holder["w"] = await start_worker(p, handler, max_concurrency=16, cancel_handler=cancel_handler)
        await wait_until(lambda: ee.open_event_streams() == 1, what="the EventStream")
        ee.stall_event_streams()
        p.coordinator.dispatch(invocation_id="long", component_name="greet")
        p.coordinator.dispatch(invocation_id="stalled", component_name="greet", is_streaming=True, lease_id="LS")
        await wait_until(lambda: "stalled_done" in holder, what="the stalled run's deltas")
        start = time.monotonic()
        p.coordinator.dispatch(invocation_id="boundary", component_name="greet")
        for i in range(8):
            p.coordinator.dispatch(invocation_id=f"short-{i}", component_name="greet", is_streaming=True,
                                   lease_id=f"L{i}")
        p.coordinator.cancel("long")
        cancel_sent = time.monotonic()
        await wait_until(lambda: len(p.coordinator.responses()) >= 10, timeout=20, what="ten replies")
        holder["replies_in"] = time.monotonic() - start
        holder["cancel_in"] = holder["cancelled"].get("long", float("inf")) - cancel_sent
        written = [c.at for c in ee.calls("WriteJournalEventsBatch")
                   if any(e.run_id == "boundary" for e in c.request.events)]
        holder["boundary_in"] = (min(written) - start) if written else float("inf")
        for i in range(8):
            await wait_until(all_arrived(p, f"short-{i}", 2), what="every short run's delta")
        await wait_until(lambda: any(seq == 299 for _, _, seq, _ in deltas(p, "stalled")), what="the last delta")
        await holder["w"].stop()

    asyncio.run(main())
    # Generous bounds: an unanswered stream is given up 1.5 s after its
    # half-close; the fault held each reply about a second, one after
    # another, and the boundary events for as long as the stall lasted.
    assert holder["cancel_in"] < 2.0
    assert holder["boundary_in"] < 5.0
    assert holder["replies_in"] < 5.0
    for i in range(8):
        assert_all_arrived(p, f"short-{i}", 2)
    # The stalled stream's window went again by the coordinator stream (the
    # engine never acknowledged it): every delta arrived, in order on each
    # route; a copy can only be one the engine read but never acknowledged.
    got = deltas(p, "stalled")
    assert {seq for _, _, seq, _ in got} == set(range(300))
    for route in ("ee", "coordinator"):
        on_route = [seq for _, r, seq, _ in got if r == route]
        assert on_route == sorted(on_route)
    assert sorted(seq for _, r, seq, _ in got if r == "coordinator")[-1] == 299


# --- release on acknowledgement ---------------------------------------------------------------

def every_delta(p, key: str, count: int) -> list:
    """Every delta of run `key` arrived, in order on each route; a copy (sent
    again after an unacknowledged stream) is allowed, a loss is not."""
    got = deltas(p, key)
    assert {seq for _, _, seq, _ in got} == set(range(count)), f"{len(got)} arrivals of {count}"
    for route in ("ee", "coordinator"):
        on_route = [seq for _, r, seq, _ in got if r == route]
        assert on_route == sorted(on_route), route
    return got


async def dispatch_runs_and_wait(p, runs: int, count: int, reply_timeout: float = 30, delta_timeout: float = 30):
    """Dispatches streaming runs run-0 … run-{runs-1} and waits for every reply,
    then for each run's `count` deltas at the engine."""
    for r in range(runs):
        p.coordinator.dispatch(invocation_id=f"run-{r}", component_name="greet", is_streaming=True, lease_id=f"L{r}")
    await wait_until(lambda: len(p.coordinator.responses()) >= runs, timeout=reply_timeout, what="the replies")
    for r in range(runs):
        await wait_until(all_arrived(p, f"run-{r}", count), timeout=delta_timeout, what="every delta")


def paced_handler(holder, count: int, per_second: float | None = None, payload: int = 0):
    async def handler(req):
        w = holder["w"].worker
        pad = b" " * payload
        step = max(1, int((per_second or count) / 100))  # a burst every 10 ms
        for i in range(count):
            w.queue_event(req.invocation_id, "lm.stream.delta", str(i).encode() + pad, 0, i, {}, i + 1, True)
            if per_second and (i + 1) % step == 0:
                await asyncio.sleep(0.01)
        return response(req, b"done")
    return handler


# An EventStream the development engine ends early leaves grpc.aio's reader of
# it unawaited: its warning, not ours.
@pytest.mark.filterwarnings("ignore:coroutine '_MessageReceiver._async_message_receiver' was never awaited")
@pytest.mark.parametrize("reading, runs, count, per_second, payload, once_on_ee", [
    pytest.param({"stop_after": 1}, 3, 10, None, 0, False, id="reads-one-then-stops"),
    pytest.param({"per_second": 500}, 1, 1200, 1000, 2048, True, id="slower-than-the-run"),
    pytest.param({"end_after": 0.3}, 1, 3000, 4000, 0, True, id="ends-each-stream-after-0.3s"),
])
def test_no_delta_is_lost_whatever_the_engine_reads(worker_env, reading, runs, count, per_second, payload,
                                                    once_on_ee):
    p = worker_env
    ee = p.execution_engine
    holder = {}

    async def main():
        holder["w"] = await start_worker(p, paced_handler(holder, count, per_second, payload), max_concurrency=4)
        await wait_until(lambda: ee.open_event_streams() == 1, what="the EventStream")
        ee.read_event_streams(**reading)
        await dispatch_runs_and_wait(p, runs, count)
        await holder["w"].stop()

    asyncio.run(main())
    for r in range(runs):
        got = every_delta(p, f"run-{r}", count)
        if once_on_ee:
            # Slow or brief streams are acknowledged: never given up, nothing twice.
            assert [route for _, route, _, _ in got] == ["ee"] * count
    if once_on_ee and "end_after" in reading:
        assert ee.streams_opened() > 2


@pytest.fixture
def engine_relay(worker_env, monkeypatch, request):
    """The execution engine behind a relay (the coordinator reached directly)."""
    from devplatform.relay import Relay
    with Relay(worker_env.address, listening=getattr(request, "param", True)) as relay:
        monkeypatch.setenv("KAVRO_EE_ENDPOINT", relay.address)
        yield relay


def test_black_holed_engine_holds_no_delta_back(worker_env, engine_relay):
    p = worker_env
    holder = {}

    async def main():
        holder["w"] = await start_worker(p, paced_handler(holder, 200, 400))
        await wait_until(lambda: p.execution_engine.open_event_streams() == 1, what="the EventStream")
        engine_relay.black_hole()
        p.coordinator.dispatch(invocation_id="dark", component_name="greet", is_streaming=True, lease_id="L")
        start = time.monotonic()
        await wait_until(all_arrived(p, "dark", 200), timeout=20, what="every delta")
        holder["took"] = time.monotonic() - start
        await wait_until(lambda: p.coordinator.responses(), what="the reply")
        await holder["w"].stop()

    asyncio.run(main())
    every_delta(p, "dark", 200)
    # Unanswered windows are given up within 1.5 s, and a reconnect (its
    # 10 s connect time-out) never holds the deltas back.
    assert holder["took"] < 8


def test_engine_black_holed_at_registration_is_not_waited_for(worker_env, engine_relay):
    engine_relay.black_hole()
    p = worker_env
    holder = {}

    async def main():
        holder["w"] = await start_worker(p, streaming_handler(holder, 50))
        p.coordinator.dispatch(invocation_id="early", component_name="greet", is_streaming=True, lease_id="L")
        start = time.monotonic()
        await wait_until(all_arrived(p, "early", 50), timeout=20, what="every delta")
        holder["took"] = time.monotonic() - start
        await holder["w"].stop()

    asyncio.run(main())
    got = every_delta(p, "early", 50)
    assert {route for _, route, _, _ in got} == {"coordinator"}
    assert holder["took"] < 5  # not the 10 s connect time-out


@pytest.mark.parametrize("engine_relay", [False], indirect=True)
def test_engine_back_after_registration_gets_the_stream(worker_env, engine_relay):
    p = worker_env
    holder = {}

    async def main():
        holder["w"] = await start_worker(p, streaming_handler(holder, 50))
        p.coordinator.dispatch(invocation_id="before", component_name="greet", is_streaming=True, lease_id="L0")
        await wait_until(all_arrived(p, "before", 50), what="the deltas while the engine is down")
        await asyncio.sleep(1.0)
        engine_relay.listen()
        await wait_until(lambda: p.execution_engine.streams_opened() >= 1, timeout=15, what="an EventStream")
        p.coordinator.dispatch(invocation_id="after", component_name="greet", is_streaming=True, lease_id="L1")
        await wait_until(all_arrived(p, "after", 50), what="the deltas once it is back")
        await holder["w"].stop()

    asyncio.run(main())
    assert {route for _, route, _, _ in every_delta(p, "before", 50)} == {"coordinator"}
    assert [route for _, route, _, _ in every_delta(p, "after", 50)] == ["ee"] * 50


def test_a_steps_reply_leaves_another_steps_deltas_streaming(worker_env):
    """Step 2 queues from a thread while step 1 of the same run answers."""
    p = worker_env
    holder = {}

    def from_thread(w, invocation_id):
        for i in range(400):
            w.queue_event(invocation_id, "lm.stream.delta", str(i).encode(), 0, i, {}, i + 1, True)
            if i % 40 == 39:
                time.sleep(0.02)

    async def handler(req):
        w = holder["w"].worker
        if req.invocation_id == "run-7:step-2":
            await asyncio.get_running_loop().run_in_executor(None, from_thread, w, req.invocation_id)
        return response(req, b"done")

    async def main():
        holder["w"] = await start_worker(p, handler, max_concurrency=4)
        p.coordinator.dispatch(invocation_id="run-7:step-2", component_name="greet", is_streaming=True,
                               lease_id="L")
        await asyncio.sleep(0.05)
        p.coordinator.dispatch(invocation_id="run-7:step-1", component_name="greet", is_streaming=True,
                               lease_id="L")
        await wait_until(lambda: len(p.coordinator.responses()) >= 2, what="both replies")
        await wait_until(all_arrived(p, "run-7", 400), what="every delta")
        await holder["w"].stop()

    asyncio.run(main())
    every_delta(p, "run-7", 400)


def test_an_earlier_attempts_thread_keeps_streaming(worker_env, monkeypatch):
    """Attempt 1 streams from a plain thread while attempt 2 is dispatched and
    answers; the engine is away, so every delta takes the coordinator stream."""
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", "http://127.0.0.1:1")
    p = worker_env
    holder = {}
    import threading

    def from_thread(w):
        for i in range(60):
            w.queue_event("Y", "lm.stream.delta", str(i).encode(), 0, i, {}, i + 1, True)
            if i == 19:
                holder["twenty"].set()
                holder["second_done"].wait(10)
            time.sleep(0.005)

    async def handler(req):
        if req.attempt == 1:
            t = threading.Thread(target=from_thread, args=(holder["w"].worker,))
            t.start()
            await asyncio.get_running_loop().run_in_executor(None, t.join)
        return response(req, b"done")

    async def main():
        holder["twenty"], holder["second_done"] = threading.Event(), threading.Event()
        holder["w"] = await start_worker(p, handler, max_concurrency=2)
        p.coordinator.dispatch(invocation_id="Y", component_name="greet", is_streaming=True, lease_id="L1",
                               attempt=1)
        await asyncio.get_running_loop().run_in_executor(None, holder["twenty"].wait, 10)
        p.coordinator.dispatch(invocation_id="Y", component_name="greet", is_streaming=True, lease_id="L2",
                               attempt=2)
        await wait_until(lambda: len(p.coordinator.responses()) >= 1, what="attempt 2's reply")
        holder["second_done"].set()
        await wait_until(lambda: len(p.coordinator.responses()) >= 2, what="attempt 1's reply")
        await wait_until(all_arrived(p, "Y", 60), what="every delta")
        await holder["w"].stop()

    asyncio.run(main())
    got = every_delta(p, "Y", 60)
    assert len(got) == 60
    assert [lease for _, _, seq, lease in got if seq < 20] == ["L1"] * 20


@pytest.mark.parametrize("route", ["ee", "coordinator"])
def test_pulled_streaming_job_is_completed_after_its_deltas(worker_env, monkeypatch, route):
    if route == "coordinator":
        monkeypatch.setenv("KAVRO_EE_ENDPOINT", "http://127.0.0.1:1")  # refused: every delta takes the stream
    monkeypatch.setenv("KAVRO_WORKER_MODE", "pull")
    monkeypatch.setenv("KAVRO_PROJECT_ID", "proj-1")
    monkeypatch.setenv("KAVRO_POLL_INITIAL_BACKOFF_MS", "50")
    monkeypatch.setenv("KAVRO_POLL_MAX_BACKOFF_MS", "100")
    p = worker_env
    holder = {}
    p.engine.add_job(job_id="job-1", run_id="pulled", component_name="greet", component_type=1,
                     metadata={"stream_mode": "full"})

    async def main():
        holder["w"] = await start_worker(p, streaming_handler(holder, 1000))
        await wait_until(lambda: p.engine.calls("CompleteJob"), timeout=20, what="CompleteJob")
        await wait_until(all_arrived(p, "pulled", 1000), what="every delta")
        await holder["w"].stop()

    asyncio.run(main())
    got = every_delta(p, "pulled", 1000)
    completed = p.engine.calls("CompleteJob")[0].at
    late = [seq for at, _, seq, _ in got if at > completed]
    assert not late, f"{len(late)} deltas after CompleteJob"
    assert {r for _, r, _, _ in got} == {route}


STREAMING_CHILD = textwrap.dedent("""
    import asyncio, sys
    sys.path[:0] = {paths!r}
    from kavro import _core as core

    async def handler(req):
        pad = b" " * {pad}
        for i in range(3000):
            w.queue_event(req.invocation_id, "lm.stream.delta", str(i).encode() + pad, 0, i, {{}}, i + 1, True)
        return core.PyExecuteComponentResponse(req.invocation_id, True, b"ok", None, None, None,
                                               "run.completed", None, None, None)

    async def main():
        global w
        w = core.PyWorker(core.PyWorkerConfig('svc', '1.0.0', 'python', 4))
        w.set_components([core.PyComponentInfo('greet', 'function')])
        w.set_message_handler(handler)
        w.set_event_loop(asyncio.get_running_loop())
        await w.run()

    asyncio.run(main())
""")


def test_graceful_stop_waits_for_the_engine_to_acknowledge_every_delta(worker_env, monkeypatch):
    """SIGINT just after a streaming run's reply, 3,000 deltas still queued
    or unread, the engine reading 1,000 a second: exit 0 once all arrived."""
    p = worker_env
    ee = p.execution_engine
    monkeypatch.setenv("KAVRO_LOG", "error")
    proc = subprocess.Popen([sys.executable, "-c", STREAMING_CHILD.format(paths=child_paths(), pad=0)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(HERE))
    try:
        p.coordinator.wait_for_registration(timeout=30)
        p.wait_for(lambda: ee.open_event_streams() == 1, timeout=10, what="the EventStream")
        ee.read_event_streams(per_second=1000)
        p.coordinator.dispatch(invocation_id="last", component_name="greet", is_streaming=True, lease_id="L")
        p.wait_for(lambda: p.coordinator.responses(), timeout=10, what="the reply")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)
    assert proc.returncode == 0, err.decode(errors="replace")
    every_delta(p, "last", 3000)


# --- one invocation's state is its own ------------------------------------------------------

def ee_arrivals(p, invocation_id: str) -> list[float]:
    return [at for at, m in p.execution_engine.event_arrivals()
            if m.run_id == invocation_id and m.event_type == "lm.stream.delta"]


@pytest.mark.parametrize("sibling", ["scorer", "step"])
@pytest.mark.parametrize("queued_from", ["thread", "handler"])
def test_a_siblings_reply_leaves_the_runs_deltas_streaming(worker_env, sibling, queued_from):
    """R streams 400 deltas at about 400/s; 0.3 s in, a sibling of R that never
    streamed (a built-in scorer, a plain step) replies. Every delta of R
    arrives, and R's reply waits for them."""
    p = worker_env
    holder = {}
    count = 400

    def queue(w, i):
        w.queue_event("R", "lm.stream.delta", str(i).encode(), 0, i, {}, i + 1, True)

    def from_thread(w):
        for i in range(count):
            queue(w, i)
            if i % 4 == 3:
                time.sleep(0.01)

    async def handler(req):
        w = holder["w"].worker
        if req.invocation_id == "R":
            if queued_from == "thread":
                await asyncio.get_running_loop().run_in_executor(None, from_thread, w)
            else:
                for i in range(count):
                    queue(w, i)
                    if i % 4 == 3:
                        await asyncio.sleep(0.01)
        return response(req, b"done")

    async def main():
        holder["w"] = await start_worker(p, handler, max_concurrency=4)
        await wait_until(lambda: p.execution_engine.open_event_streams() == 1, what="the EventStream")
        p.coordinator.dispatch(invocation_id="R", component_name="greet", is_streaming=True, lease_id="L")
        await asyncio.sleep(0.3)
        if sibling == "scorer":
            p.coordinator.dispatch(invocation_id="R:score", component_name="json_schema", component_type=10,
                                   input_data=b"{}", lease_id="S")
        else:
            p.coordinator.dispatch(invocation_id="R:step-1", component_name="greet", lease_id="S")
        await wait_until(lambda: len(p.coordinator.responses()) >= 2, timeout=20, what="both replies")
        await wait_until(all_arrived(p, "R", count), timeout=20, what="every delta of R")
        await holder["w"].stop()

    asyncio.run(main())
    every_delta(p, "R", count)
    # The engine had them all before it acknowledged, and R's reply waited for that.
    assert max(ee_arrivals(p, "R")) <= reply_at(p, "R")


def test_a_steps_reply_waits_for_its_own_deltas_only(worker_env):
    """run-7:step-2 streams about 200/s for 2.5 s to an engine that reads a
    little slower, so the run always has deltas waiting for acknowledgement;
    three short steps of the same run each queue deltas and reply: each reply
    follows its own deltas, not the streaming sibling's (a wait for those
    would run to its 2 s limit)."""
    p = worker_env
    holder = {"dispatched": {}}

    def from_thread(w):
        for i in range(500):
            w.queue_event("run-7:step-2", "lm.stream.delta", str(i).encode(), 0, i, {}, i + 1, True)
            if i % 2 == 1:
                time.sleep(0.01)

    async def handler(req):
        w = holder["w"].worker
        if req.invocation_id == "run-7:step-2":
            await asyncio.get_running_loop().run_in_executor(None, from_thread, w)
        else:
            for i in range(5):
                w.queue_event(req.invocation_id, "lm.stream.delta", str(i).encode(), 0, i, {}, i + 1, True)
        return response(req, b"done")

    async def main():
        holder["w"] = await start_worker(p, handler, max_concurrency=4)
        await wait_until(lambda: p.execution_engine.open_event_streams() == 1, what="the EventStream")
        p.execution_engine.read_event_streams(per_second=160)
        p.coordinator.dispatch(invocation_id="run-7:step-2", component_name="greet", is_streaming=True,
                               lease_id="L2")
        for n in (1, 3, 4):
            await asyncio.sleep(0.4)
            step = f"run-7:step-{n}"
            holder["dispatched"][step] = time.monotonic()
            p.coordinator.dispatch(invocation_id=step, component_name="greet", is_streaming=True, lease_id=f"L{n}")
            await wait_until(lambda: any(r.invocation_id == step for r in p.coordinator.responses()),
                             what=f"the reply of {step}")
        await wait_until(lambda: len(p.coordinator.responses()) >= 4, timeout=20, what="every reply")
        await holder["w"].stop()

    asyncio.run(main())
    for step, dispatched in holder["dispatched"].items():
        own = ee_arrivals(p, step)
        assert len(own) == 5, step
        reply = reply_at(p, step)
        assert max(own) <= reply, step
        # Its own acknowledgement takes a fraction of a second even on a busy
        # machine; waiting on the sibling would take the full 2 s limit.
        assert reply - dispatched < 1.5, (step, reply - dispatched)


# --- the coordinator stream as a route -------------------------------------------------------------


def test_graceful_stop_writes_every_delta_the_reply_and_the_notice(worker_env, monkeypatch):
    """The engine refuses connections, the coordinator reads 2,000 messages a
    second; SIGINT 0.5 s after a run queued 3,000 deltas of 500 B: the stop
    ends once the coordinator stream wrote them, the reply and the notice."""
    p = worker_env
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", "http://127.0.0.1:1")
    monkeypatch.setenv("KAVRO_LOG", "error")
    p.coordinator.read_per_second = 2000
    proc = subprocess.Popen([sys.executable, "-c", STREAMING_CHILD.format(paths=child_paths(), pad=500)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(HERE))
    try:
        p.coordinator.wait_for_registration(timeout=30)
        p.coordinator.dispatch(invocation_id="last", component_name="greet", is_streaming=True, lease_id="L")
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)
    assert proc.returncode == 0, err.decode(errors="replace")
    got = assert_all_arrived(p, "last", 3000)
    assert {route for _, route, _, _ in got} == {"coordinator"}
    (stream,) = p.coordinator.registered_streams()
    kinds = [m.WhichOneof("message_type") for m in stream.received()]
    assert kinds[-1] == "worker_shutdown", kinds[-5:]


def test_coordinator_reset_during_an_engine_outage_loses_no_delta(worker_env, monkeypatch):
    """The engine refuses connections and the coordinator reads slowly, so
    deltas the worker wrote wait unread in the transport when the coordinator
    resets the stream: the worker sends them again on the next one, with
    their original timestamps."""
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", "http://127.0.0.1:1")
    monkeypatch.setenv("KAVRO_MAX_RETRIES", "5")
    p = worker_env
    holder = {}
    count = 3000

    def arrivals(key):
        out = []  # (stream index, sequence, source timestamp)
        for n, s in enumerate(p.coordinator.streams()):
            for m in s.received():
                r = m.dispatch_component_response
                if m.HasField("dispatch_component_response") and r.event_type == "lm.stream.delta" \
                        and run_key(r.invocation_id) == key:
                    out.append((n, int(r.output_data), r.source_timestamp_ns))
        return out

    async def main():
        holder["w"] = await start_worker(p, paced_handler(holder, count, 1000))
        p.coordinator.read_per_second = 300
        p.coordinator.dispatch(invocation_id="reset", component_name="greet", is_streaming=True, lease_id="L")
        await wait_until(lambda: arrivals("reset"), timeout=10, what="the first delta on the coordinator")
        await asyncio.sleep(0.8)
        p.coordinator.read_per_second = None
        p.coordinator.close_streams(grpc.StatusCode.UNAVAILABLE, "reset")
        await wait_until(lambda: len(p.coordinator.registered_streams()) >= 2, timeout=20, what="a new stream")
        await wait_until(lambda: {seq for _, seq, _ in arrivals("reset")} >= set(range(count)), timeout=30,
                         what="every delta")
        await wait_until(lambda: p.coordinator.responses(), timeout=10, what="the reply")
        await holder["w"].stop()

    asyncio.run(main())
    got = arrivals("reset")
    assert {seq for _, seq, _ in got} == set(range(count))
    assert all(ts == seq + 1 for _, seq, ts in got), "a copy with another timestamp"
    for n in {n for n, _, _ in got}:
        on_stream = [seq for m, seq, _ in got if m == n]
        assert on_stream == sorted(on_stream), f"stream {n} out of order"


def named_unconfirmed(logs: str, run: str) -> int:
    """How many of a run's streamed events the worker named at its end as not
    acknowledged or never confirmed by the coordinator."""
    n = 0
    for line in logs.splitlines():
        m = re.search(r"Stopping with \d+ streamed events (?:not acknowledged|the coordinator stream never confirmed)"
                      r"[^(]*\(([^)]*)\)", line)
        if m:
            counts = dict(part.split("=") for part in m.group(1).split(", "))
            n += int(counts.get(run, 0))
    return n


@pytest.mark.parametrize("read_per_second, reset_after", [
    pytest.param(250, 2.0, id="reset-2s-after-the-signal"),
    pytest.param(166, None, id="slower-than-the-stop-bound"),
])
def test_what_a_graceful_stop_could_not_deliver_is_named(worker_env, monkeypatch, read_per_second, reset_after):
    """The engine refuses connections, the coordinator reads one message per
    4 ms (6 ms); SIGINT just after a run queued 3,000 deltas of 1 KB, and 2 s
    later the coordinator resets the stream (or the stop's 10 s bound ends
    it). A reset or a cancel confirms nothing: whatever did not arrive,
    deltas per run and the reply, is named before the worker exits."""
    p = worker_env
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", "http://127.0.0.1:1")
    monkeypatch.setenv("KAVRO_LOG", "warn")
    p.coordinator.read_per_second = read_per_second
    proc = subprocess.Popen([sys.executable, "-c", STREAMING_CHILD.format(paths=child_paths(), pad=1000)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(HERE))
    try:
        p.coordinator.wait_for_registration(timeout=30)
        p.coordinator.dispatch(invocation_id="last", component_name="greet", is_streaming=True, lease_id="L")
        p.wait_for(lambda: deltas(p, "last"), timeout=10, what="the first delta")
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        if reset_after is not None:
            time.sleep(reset_after)
            p.coordinator.close_streams(grpc.StatusCode.UNAVAILABLE, "reset")
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)
    logs = out.decode(errors="replace") + err.decode(errors="replace")
    assert proc.returncode == 0, logs
    arrived = {seq for _, _, seq, _ in deltas(p, "last")}
    assert len(arrived) < 3000, "the reset came too late to test anything"
    assert len(arrived) + named_unconfirmed(logs, "last") >= 3000, logs[-3000:]
    replied = [r for r in p.coordinator.responses() if r.invocation_id == "last" and r.event_type == "run.completed"]
    assert replied or "Dropped the reply of invocation last:" in logs, logs[-3000:]


def test_reset_while_waiting_for_the_end_after_a_drain_sends_everything_again(worker_env, monkeypatch):
    """The coordinator drains while it reads slowly and resets the stream a
    second later: what it never confirmed goes again on the next connection,
    every delta and the reply arrive."""
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", "http://127.0.0.1:1")
    monkeypatch.setenv("KAVRO_MAX_RETRIES", "5")
    p = worker_env
    holder = {}
    count = 3000

    async def main():
        holder["w"] = await start_worker(p, paced_handler(holder, count, None, 1000))
        p.coordinator.read_per_second = 250
        p.coordinator.dispatch(invocation_id="drained", component_name="greet", is_streaming=True, lease_id="L")
        await wait_until(lambda: deltas(p, "drained"), timeout=10, what="the first delta")
        await asyncio.sleep(0.3)
        p.coordinator.drain()
        await asyncio.sleep(1.0)
        p.coordinator.read_per_second = None
        p.coordinator.close_streams(grpc.StatusCode.UNAVAILABLE, "reset")
        await wait_until(lambda: len(p.coordinator.registered_streams()) >= 2, timeout=20, what="a new stream")
        await wait_until(lambda: {d[2] for d in deltas(p, "drained")} >= set(range(count)), timeout=30,
                         what="every delta")
        await wait_until(lambda: [r for r in p.coordinator.responses() if r.invocation_id == "drained"],
                         timeout=10, what="the reply")
        await holder["w"].stop()

    asyncio.run(main())
    got = deltas(p, "drained")
    assert {seq for _, _, seq, _ in got} == set(range(count))


def test_slow_batch_write_holds_no_delta_back(worker_env):
    """The engine answers WriteJournalEventsBatch after 10 s while its
    EventStream is healthy; a run writes one boundary event, then 7,000 deltas
    at 1,000 a second (past the queue's 5,000): every delta arrives, on the
    EventStream, while the write is still out."""
    p = worker_env
    p.execution_engine.faults.delays["WriteJournalEventsBatch"] = 10
    holder = {}
    count = 7000
    paced = paced_handler(holder, count, 1000)

    async def handler(req):
        holder["w"].worker.queue_event(req.invocation_id, "step.completed", b"{}", 0, 0, {}, 0, False)
        return await paced(req)

    async def main():
        holder["w"] = await start_worker(p, handler)
        await wait_until(lambda: p.execution_engine.open_event_streams() == 1, what="the EventStream")
        p.coordinator.dispatch(invocation_id="busy", component_name="greet", is_streaming=True, lease_id="L")
        await wait_until(all_arrived(p, "busy", count), timeout=30, what="every delta")
        await holder["w"].stop()

    asyncio.run(main())
    got = every_delta(p, "busy", count)
    assert [route for _, route, _, _ in got] == ["ee"] * count



# --- a far or slow engine ------------------------------------------------------------------------

def test_far_engine_keeps_up_with_many_streaming_runs(worker_env):
    """20 runs stream 200 deltas a second each (4,000 a second together) for
    10 s to an engine that answers each stream 250 ms after its half-close:
    every delta arrives once, on the EventStream, and no reply waits out its
    2 s limit for its deltas."""
    p = worker_env
    ee = p.execution_engine
    holder = {"returned": {}}
    runs, count = 20, 2000
    paced = paced_handler(holder, count, 200)

    async def handler(req):
        out = await paced(req)
        holder["returned"][req.invocation_id] = time.monotonic()
        return out

    async def main():
        holder["w"] = await start_worker(p, handler, max_concurrency=runs)
        await wait_until(lambda: ee.open_event_streams() == 1, what="the EventStream")
        ee.read_event_streams(answer_after=0.25)
        await dispatch_runs_and_wait(p, runs, count, reply_timeout=60)
        await holder["w"].stop()

    asyncio.run(main())
    waits = []
    for r in range(runs):
        got = every_delta(p, f"run-{r}", count)
        assert [route for _, route, _, _ in got] == ["ee"] * count, f"run-{r}"
        waits.append(reply_at(p, f"run-{r}") - holder["returned"][f"run-{r}"])
    # A reply waits for its last deltas' answer (a window and the engine's
    # 250 ms); one that waited out the 2 s limit means they were held behind
    # other windows.
    assert max(waits) < 1.9, sorted(waits)


@pytest.fixture
def slow_link():
    """A relay in front of the engine passing 4 Mbit/s each way."""
    from devplatform.relay import Relay
    relays = []

    def make(target: str) -> str:
        relays.append(Relay(target, bytes_per_second=500_000))
        return relays[-1].address

    yield make
    for r in relays:
        r.close()


# An EventStream the development engine ends early leaves grpc.aio's reader of
# it unawaited: its warning, not ours.
@pytest.mark.filterwarnings("ignore:coroutine '_MessageReceiver._async_message_receiver' was never awaited")
@pytest.mark.parametrize("case, count, payload", [
    pytest.param("reads-300-a-second", 2000, 0, id="engine-reads-300-a-second"),
    pytest.param("4-mbit-link", 150, 10_000, id="behind-a-4-mbit-link"),
])
def test_slow_engine_that_answers_is_never_given_up(worker_env, monkeypatch, slow_link, case, count, payload):
    """A burst the engine takes seconds to read (2,000 deltas at 300 a second;
    1.5 MB over 4 Mbit/s) goes by the EventStream alone, each delta once:
    no outage, no copies at the engine."""
    p = worker_env
    ee = p.execution_engine
    holder = {}
    if case == "4-mbit-link":
        monkeypatch.setenv("KAVRO_EE_ENDPOINT", slow_link(p.address))
    else:
        ee.read_event_streams(per_second=300)  # every stream, the first one included

    async def main():
        holder["w"] = await start_worker(p, paced_handler(holder, count, None, payload))
        await wait_until(lambda: ee.open_event_streams() == 1, what="the EventStream")
        p.coordinator.dispatch(invocation_id="burst", component_name="greet", is_streaming=True, lease_id="L")
        await wait_until(lambda: {d[2] for d in deltas(p, "burst")} >= set(range(count)), timeout=60,
                         what="every delta")
        await wait_until(lambda: p.coordinator.responses(), what="the reply")
        await holder["w"].stop()

    asyncio.run(main())
    got = every_delta(p, "burst", count)
    assert [route for _, route, _, _ in got] == ["ee"] * count


# `within`: seconds from the dispatch to the last delta at the engine, with
# room for a loaded machine (at best: 16 s, 7 s, 9 s, 11 s, 8 s).
@pytest.mark.parametrize("reading, runs, count, per_second, payload, slowed, within", [
    pytest.param({"total_per_second": 300}, 8, 600, None, 0, None, 40, id="300-a-second-in-all-8-runs"),
    pytest.param({"per_second": 300}, 8, 1000, None, 0, None, 45, id="300-a-second-per-stream-8-runs"),
    pytest.param({}, 1, 9000, 2000, 200, (1.0, 8.0), 30, id="slows-to-300-a-second-for-8s"),
    pytest.param({"answer_after": (1.0, 1.2)}, 1, 1000, 100, 0, None, 25, id="answers-1s-away"),
    pytest.param({"answer_after": (1.0, 1.2)}, 2, 150, 100, 100_000, None, 30, id="answers-1s-away-100-kb-deltas"),
])
def test_a_slow_or_far_engine_that_answers_is_kept(worker_env, monkeypatch, reading, runs, count, per_second, payload,
                                                   slowed, within):
    """An engine that reads slowly (in all, or per stream, or for a while
    after reading fast) or answers a second after each half-close, always
    within the 1.5 s bound, is never given up: every delta reaches it once,
    in order, acknowledged before its run's reply; none goes by the
    coordinator stream (where an outage would send them) nor twice. And it
    is kept busy: a far engine is not throttled to a trickle."""
    p = worker_env
    ee = p.execution_engine
    holder = {}
    # Room for every delta in the journal queue: the runs queue theirs at
    # once, faster than a loaded machine drains them; what is measured here
    # is the delivery, not the queue's drops.
    monkeypatch.setenv("KAVRO_JOURNAL_QUEUE_SIZE", str(2 * runs * count))

    async def slow_down() -> None:
        after, lasting = slowed
        await asyncio.sleep(after)
        ee.read_event_streams(total_per_second=300)
        await asyncio.sleep(lasting)
        ee.read_event_streams()

    async def main():
        ee.read_event_streams(**reading)
        holder["w"] = await start_worker(p, paced_handler(holder, count, per_second, payload), max_concurrency=8)
        await wait_until(lambda: ee.open_event_streams() == 1, what="the EventStream")
        slowing = asyncio.ensure_future(slow_down()) if slowed else None
        holder["from"] = time.monotonic()
        await dispatch_runs_and_wait(p, runs, count, reply_timeout=60, delta_timeout=60)
        if slowing:
            await slowing
        await holder["w"].stop()

    asyncio.run(main())
    for r in range(runs):
        got = assert_all_arrived(p, f"run-{r}", count)
        assert [route for _, route, _, _ in got] == ["ee"] * count
        assert got[-1][0] - holder["from"] < within, f"run-{r}"


@pytest.mark.parametrize("case", ["cancelled earlier attempt ends", "sibling's terminal checkpoint",
                                  "cancel of another step taken by the cancel handler"])
def test_nothing_run_wide_ends_a_streaming_invocations_deltas(worker_env, case):
    """Run R's streaming invocation queues 40 deltas from a plain thread over
    about two seconds while something run-wide happens beside it: an earlier
    attempt of R (cancelled, winding down for a second) ends; a sibling step
    writes its own run.completed checkpoint; a cancel naming another step of R
    is taken by the cancel handler. Every delta arrives."""
    p = worker_env
    holder = {"cancels": []}
    count = 40
    streaming_id = "R:1" if case == "sibling's terminal checkpoint" else "R"

    def from_thread(w, invocation_id):
        for i in range(count):
            w.queue_event(invocation_id, "lm.stream.delta", str(i).encode(), 0, i, {}, i + 1, True)
            time.sleep(0.05)

    async def handler(req):
        w = holder["w"].worker
        loop = asyncio.get_running_loop()
        if req.attempt == 1:  # the earlier attempt: waits for its cancel, then winds down
            try:
                await asyncio.sleep(60)
            except asyncio.CancelledError:
                await asyncio.sleep(1.0)
                raise
        if req.invocation_id == "R:2":
            await loop.run_in_executor(None, lambda: w.emit_event_sync("R:2", "run.completed", b"{}", 1, {}, 0,
                                                                       timeout_ms=5000))
        elif req.is_streaming:
            await loop.run_in_executor(None, from_thread, w, req.invocation_id)
        return response(req, b"done")

    async def main():
        cancel_handler = holder["cancels"].append if case.startswith("cancel of") else None
        holder["w"] = await start_worker(p, handler, max_concurrency=4, cancel_handler=cancel_handler)
        await wait_until(lambda: p.execution_engine.open_event_streams() == 1, what="the EventStream")
        if case == "cancelled earlier attempt ends":
            p.coordinator.dispatch(invocation_id="R", component_name="greet", is_streaming=True, lease_id="L1",
                                   attempt=1)
            await asyncio.sleep(0.3)
            p.coordinator.cancel("R")
            await asyncio.sleep(0.1)
        p.coordinator.dispatch(invocation_id=streaming_id, component_name="greet", is_streaming=True,
                               lease_id="L2", attempt=2)
        await asyncio.sleep(0.4)
        if case == "sibling's terminal checkpoint":
            p.coordinator.dispatch(invocation_id="R:2", component_name="greet", lease_id="L3", attempt=2)
        elif case.startswith("cancel of"):
            p.coordinator.cancel("R:other-step")
        await wait_until(lambda: [r for r in p.coordinator.responses()
                                  if r.invocation_id == streaming_id and r.lease_id == "L2"],
                         timeout=20, what="the streaming invocation's reply")
        await wait_until(all_arrived(p, "R", count), timeout=20, what="every delta of R")
        await holder["w"].stop()

    asyncio.run(main())
    every_delta(p, "R", count)
    if case.startswith("cancel of"):
        assert holder["cancels"] == ["R"]
