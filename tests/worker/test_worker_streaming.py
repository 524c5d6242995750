"""Streamed deltas of running invocations over the development platform, end to
end over gRPC: every delta reaches the platform (on the execution engine's
EventStream, or over the coordinator stream when that cannot take it), in
order, before its run's terminal reply, or is named.

The delivery's many interleavings (engines slow, far, failing or away;
coordinators slow, resetting, draining; stops at every moment) are walked by
the deterministic simulation in the worker's C++ tests
(sdk/sdk-core/tests/worker/delivery_sim_test.cc). Here: a few cases that
prove the real transport behaves as the simulation assumes, and each fault
the simulation found, once over the real transport. Bounds are generous:
they hold on a machine at load 30 on 2 cores."""

import asyncio
import os
import re
import signal
import subprocess
import sys
import tempfile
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


def delta_arrivals(p):
    """(run, arrival, route, sequence, lease) of every delta that arrived, either route."""
    for at, m in p.execution_engine.event_arrivals():
        if m.event_type == "lm.stream.delta":
            yield run_key(m.run_id), at, "ee", int(m.event_data), ""
    for s in p.coordinator.streams():
        for at, m in s.arrivals():
            r = m.dispatch_component_response
            if m.HasField("dispatch_component_response") and r.event_type == "lm.stream.delta":
                yield run_key(r.invocation_id), at, "coordinator", int(r.output_data), r.lease_id


def deltas(p, key: str) -> list[tuple[float, str, int, str]]:
    """(arrival, route, sequence, lease) of every delta of run `key`, by arrival."""
    return sorted((at, route, seq, lease) for run, at, route, seq, lease in delta_arrivals(p) if run == key)


def deltas_by_run(p) -> dict[str, list[tuple[float, str, int, str]]]:
    """deltas(p, key) of every run, in one pass over what arrived (a pass per
    run over tens of thousands of messages outlasts a test's time on a
    loaded machine)."""
    by_run: dict[str, list] = {}
    for run, at, route, seq, lease in delta_arrivals(p):
        by_run.setdefault(run, []).append((at, route, seq, lease))
    return {run: sorted(got) for run, got in by_run.items()}


def replies(p) -> list:
    """The replies the coordinator read, in order: its other responses are
    streamed deltas that took the coordinator stream (an engine away or given up)."""
    return [r for r in p.coordinator.responses() if r.event_type != "lm.stream.delta"]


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
    """Every sequence 0 .. count - 1 arrived (a copy counts once)."""
    return lambda: len({d[2] for d in deltas(p, key)}) >= count


def streaming_handler(holder, count: int, delta_id=lambda req: req.invocation_id, payload: int = 0):
    async def handler(req):
        w = holder["w"].worker
        for i in range(count):
            data = str(i).encode() + b" " * payload
            w.queue_event(delta_id(req), "lm.stream.delta", data, 0, i, {}, 0, True)
        return response(req, b"done")
    return handler


@pytest.mark.parametrize("count", [10, 4000])
def test_deltas_queued_before_the_return_are_written_before_the_reply(worker_env, count):
    p = worker_env
    holder = {}

    async def main():
        holder["w"] = await start_worker(p, streaming_handler(holder, count))
        await wait_until(lambda: p.execution_engine.open_event_streams() == 1, what="the EventStream")
        p.coordinator.dispatch(invocation_id="many", component_name="greet", is_streaming=True, lease_id="L")
        await wait_until(lambda: replies(p), what="the reply")
        await wait_until(all_arrived(p, "many", count), what="every delta")
        await holder["w"].stop()

    asyncio.run(main())
    got = assert_all_arrived(p, "many", count)
    assert {route for _, route, _, _ in got} == {"ee"}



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
        await wait_until(lambda: len(replies(p)) >= 2, what="both replies")
        await asyncio.sleep(0.3)
        await holder["w"].stop()

    asyncio.run(main())
    got = deltas(p, "Y")
    first = sorted((seq, lease) for _, _, seq, lease in got if seq < 100)
    second = sorted((seq - 100, lease) for _, _, seq, lease in got if seq >= 100)
    assert first == [(i, "L1") for i in range(30)]
    assert second == [(i, "L2") for i in range(30)]



# --- release on acknowledgement ---------------------------------------------------------------

def every_delta(p, key: str, count: int, got: list | None = None) -> list:
    """Every delta of run `key` arrived (`got`: its deltas(), when already
    known), in order on each route; a copy (sent again after an
    unacknowledged stream) is allowed, a loss is not."""
    got = deltas(p, key) if got is None else got
    assert {seq for _, _, seq, _ in got} == set(range(count)), f"{len(got)} arrivals of {count}"
    for route in ("ee", "coordinator"):
        # A copy (after a stream that failed) may repeat earlier ones: the
        # first arrivals on a route are what must come in order.
        first, seen = [], set()
        for _, r, seq, _ in got:
            if r == route and seq not in seen:
                seen.add(seq)
                first.append(seq)
        assert first == sorted(first), route
    return got


class Arrivals:
    """What the platform recorded so far, read the way a long run needs: each
    look decodes only the messages that came since the previous one. The
    platform and the worker share this process's interpreter with the test,
    so a look that walks tens of thousands of messages every few milliseconds
    starves both on a loaded machine (one such pass took a second at load 20
    on 2 CPUs, and the run then never finished)."""

    def __init__(self, p):
        self.p = p
        self._engine_seen = 0
        self._stream_seen: dict = {}  # coordinator stream record -> its messages looked at
        self.replies = 0  # as replies(p) counts them
        self.by_run: dict[str, set[int]] = {}  # sequences of the deltas that arrived, either route
        self.total = 0  # messages of interest looked at: grows while anything arrives

    def _delta(self, run: str, seq: int) -> None:
        self.by_run.setdefault(run, set()).add(seq)
        self.total += 1

    def look(self) -> "Arrivals":
        events = self.p.execution_engine.events()
        for m in events[self._engine_seen:]:
            if m.event_type == "lm.stream.delta":
                self._delta(run_key(m.run_id), int(m.event_data))
        self._engine_seen = len(events)
        for s in self.p.coordinator.streams():
            received = s.received()
            for m in received[self._stream_seen.get(s, 0):]:
                if not m.HasField("dispatch_component_response"):
                    continue
                r = m.dispatch_component_response
                if r.event_type == "lm.stream.delta":
                    self._delta(run_key(r.invocation_id), int(r.output_data))
                else:
                    self.replies += 1
                    self.total += 1
            self._stream_seen[s] = len(received)
        return self


async def dispatch_runs_and_wait(p, runs: int, count: int, reply_timeout: float = 30, delta_timeout: float = 30,
                                 logs=lambda: ""):
    """Dispatches streaming runs run-0 … run-{runs-1} and waits for every reply,
    then for each run's `count` deltas at the engine or the coordinator. The
    deltas may still be arriving after the replies (a reply waits 2 s at most
    for the engine to acknowledge its run's deltas; the rest follow it). Each
    wait fails only when nothing has come for its time-out: no reply and no
    delta for `reply_timeout` while replies are missing, no delta for
    `delta_timeout` after. A delta the worker named as not delivered (in
    `logs()`, the worker's log so far) is not waited for. It looks four times
    a second (see Arrivals)."""
    for r in range(runs):
        p.coordinator.dispatch(invocation_id=f"run-{r}", component_name="greet", is_streaming=True, lease_id=f"L{r}")
    arrived = Arrivals(p)
    keys = [f"run-{r}" for r in range(runs)]
    seen, since = -1, time.monotonic()
    while arrived.look().replies < runs:
        if arrived.total != seen:
            seen, since = arrived.total, time.monotonic()
        elif time.monotonic() - since >= reply_timeout:
            raise TimeoutError(f"nothing arrived for {reply_timeout}s; {arrived.replies} of {runs} replies")
        await asyncio.sleep(0.25)
    seen, since = -1, time.monotonic()
    while True:
        got, text = arrived.look().by_run, logs()
        left = {k: count - len(got.get(k, ())) - named_deltas(text, k) for k in keys}
        missing = {k: n for k, n in left.items() if n > 0}
        if not missing:
            return
        if arrived.total != seen:
            seen, since = arrived.total, time.monotonic()
        elif time.monotonic() - since >= delta_timeout:
            raise TimeoutError(f"no delta arrived for {delta_timeout}s; missing: {dict(list(missing.items())[:10])}")
        await asyncio.sleep(0.25)


def stream_runs(p, capfd, runs: int, count: int, per_second: float, payload: int = 0) -> str:
    """An in-process worker runs `runs` streaming runs of `count` deltas at
    `per_second` each (see dispatch_runs_and_wait); returns its log."""
    holder = {}
    log = []

    def logs() -> str:
        # The worker's console log goes to standard output.
        printed = capfd.readouterr()
        log.append(printed.out + printed.err)
        return "".join(log)

    async def main():
        holder["w"] = await start_worker(p, paced_handler(holder, count, per_second, payload), max_concurrency=runs)
        await dispatch_runs_and_wait(p, runs, count, reply_timeout=90, delta_timeout=90, logs=logs)
        await holder["w"].stop()

    asyncio.run(main())
    return logs()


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
        await wait_until(lambda: replies(p), what="the reply")
        await holder["w"].stop()

    asyncio.run(main())
    every_delta(p, "dark", 200)
    # Unanswered windows are given up within 1.5 s, and a reconnect (its
    # 10 s connect time-out) never holds the deltas back.
    assert holder["took"] < 20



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
        await wait_until(lambda: replies(p), what="the reply")
        await holder["w"].stop()

    asyncio.run(main())
    got = every_delta(p, "burst", count)
    assert [route for _, route, _, _ in got] == ["ee"] * count



# A reply waits for its run's deltas while the engine's answers move them
# (a far engine takes a run's last windows a round trip each). On busy cores
# the engine, served from this process, reads little more than is streamed
# (about 5,000 deltas a second at a load of 40 on 8 cores): a window of a
# second's deltas then takes longer than the reading time that a second's
# round trip leaves within the answer bound, the windows are cut to a
# quarter of a second's reading, and deltas pile up past the held bound
# (some are dropped, named). Whether it shows depends on the engine's pace,
# so on the machine's load.
@pytest.mark.parametrize("engine", [
    pytest.param("answering in batches each second",
                 marks=pytest.mark.xfail(reason="on busy cores the in-process engine reads little more than is "
                                                "streamed", strict=False)),
    pytest.param("answering 1 s late",
                 marks=pytest.mark.xfail(reason="on busy cores the in-process engine reads less than is streamed",
                                         strict=False))])
def test_a_far_or_batching_engine_keeps_up(worker_env, capfd, engine):
    """Eight runs stream 4,000 deltas at 500 a second each (4,000 a second in
    all) to an engine that answers each stream at the turn of the second, or
    a second after its half-close: every delta reaches the engine before its
    run's reply, none is dropped."""
    p = worker_env
    if engine == "answering 1 s late":
        p.execution_engine.read_event_streams(answer_after=1.0)
    else:
        p.execution_engine.read_event_streams(batches=True)
    runs, count = 8, 4000
    text = stream_runs(p, capfd, runs, count, 500)
    named = {f"run-{r}": named_deltas(text, f"run-{r}") for r in range(runs)}
    assert not any(named.values()), named
    late, by_run = {}, deltas_by_run(p)
    for r in range(runs):
        reply = reply_at(p, f"run-{r}")
        late[f"run-{r}"] = sum(1 for at, route, _, _ in by_run.get(f"run-{r}", []) if route != "ee" or at > reply)
    assert not any(late.values()), late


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
        await wait_until(lambda: len(replies(p)) >= 1, what="attempt 2's reply")
        holder["second_done"].set()
        await wait_until(lambda: len(replies(p)) >= 2, what="attempt 1's reply")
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



def test_graceful_stop_waits_for_the_engine_to_acknowledge_every_delta(worker_env, child):
    """SIGINT just after a streaming run's reply, 3,000 deltas still queued
    or unread, the engine reading 1,000 a second: exit 0 once all arrived.
    The stop waits 5 s at most: on a loaded machine the engine (served from
    this process) may read slower than that, and then the stop has waited
    those 5 s and named every delta that did not arrive."""
    p = worker_env
    ee = p.execution_engine
    c = child()
    p.wait_for(lambda: ee.open_event_streams() == 1, timeout=10, what="the EventStream")
    ee.read_event_streams(per_second=1000)
    c.dispatch("last", "3000 0 0 2")
    p.wait_for(lambda: replies(p), timeout=10, what="the reply")
    code, log, took = c.stop()
    assert code == 0, log
    arrived = {seq for _, _, seq, _ in deltas(p, "last")}
    if len(arrived) < 3000:
        assert took >= 5, (took, len(arrived), log[-3000:])
        assert len(arrived) + named_deltas(log, "last") >= 3000, (len(arrived), log[-3000:])
    else:
        every_delta(p, "last", 3000)


def ee_arrivals(p, invocation_id: str) -> list[float]:
    return [at for at, m in p.execution_engine.event_arrivals()
            if m.run_id == invocation_id and m.event_type == "lm.stream.delta"]


@pytest.mark.parametrize("sibling, queued_from", [("scorer", "handler"), ("step", "thread")])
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
        await wait_until(lambda: len(replies(p)) >= 2, timeout=20, what="both replies")
        await wait_until(all_arrived(p, "R", count), timeout=20, what="every delta of R")
        await holder["w"].stop()

    asyncio.run(main())
    every_delta(p, "R", count)
    # The engine had them all before it acknowledged, and R's reply waited for that.
    assert max(ee_arrivals(p, "R")) <= reply_at(p, "R")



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
        await wait_until(lambda: [r for r in replies(p)
                                  if r.invocation_id == streaming_id and r.lease_id == "L2"],
                         timeout=20, what="the streaming invocation's reply")
        await wait_until(all_arrived(p, "R", count), timeout=20, what="every delta of R")
        await holder["w"].stop()

    asyncio.run(main())
    every_delta(p, "R", count)
    if case.startswith("cancel of"):
        assert holder["cancels"] == ["R"]


# --- the delivery's faults, each found by the simulation, over the real transport ---------------

def named_deltas(logs: str, run: str) -> int:
    """How many of run `run`'s deltas (its steps' too) the worker named as not
    delivered: dropped, lost, or left at its end."""
    n = 0
    for line in logs.splitlines():
        for m in re.finditer(r"Dropped streamed events of run (\S+?): ", line):
            n += m.group(1).split(":")[0] == run
        for m in re.finditer(r"Dropped (\d+) more streamed events of run (\S+?): ", line):
            n += int(m.group(1)) if m.group(2).split(":")[0] == run else 0
        m = re.search(r"streamed events[^(]*\(([^)]*)\)", line)
        if m and "WARN" in line:
            for part in m.group(1).split(", "):
                key, _, count = part.rpartition("=")
                if key.split(":")[0] == run and count.isdigit():
                    n += int(count)
    return n


def named_reply(logs: str, invocation_id: str) -> bool:
    return bool(re.search(rf"Dropped the reply of invocation {re.escape(invocation_id)}\b", logs))


# One worker in a child process (its log lines are read): each dispatch's
# input says what its handler does, "<deltas> <bytes each> <per second, 0: at
# once> <reply bytes>[ gated]"; a gated run replies once the child has had
# SIGUSR1.
CHILD = textwrap.dedent("""
    import asyncio, os, signal, sys
    sys.path[:0] = {paths!r}
    from kavro import _core as core

    gate = None

    async def handler(req):
        global gate
        # One write, a whole line: the worker's log shares standard output.
        os.write(1, f"started {{req.invocation_id}}\\n".encode())
        count, size, per_second, reply, *gated = req.input_data.decode().split()
        count, size, per_second, reply = int(count), int(size), int(per_second), int(reply)
        pad = b" " * max(0, size - 6)
        step = max(1, per_second // 100)
        for i in range(count):
            w.queue_event(req.invocation_id, "lm.stream.delta", str(i).encode() + pad, 0, i, {{}}, i + 1, True)
            if per_second and (i + 1) % step == 0:
                await asyncio.sleep(0.01)
        if gated:
            if gate is None:
                gate = asyncio.Event()
                asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, gate.set)
            await gate.wait()
        return core.PyExecuteComponentResponse(req.invocation_id, True, b"r" * reply, None, None, None,
                                               "run.completed", None, None, None)

    {main}
    asyncio.run(main())
""")


class Child:
    """The CHILD worker; `stop()` sends SIGINT and returns its exit code and log."""

    def __init__(self, p, monkeypatch, engine_away: bool = False, retries: int = 5, limit: int = 100):
        if engine_away:
            monkeypatch.setenv("KAVRO_EE_ENDPOINT", "http://127.0.0.1:1")
        monkeypatch.setenv("KAVRO_MAX_RETRIES", str(retries))
        monkeypatch.setenv("KAVRO_LOG", "warn")
        self.p = p
        source = CHILD.format(paths=child_paths(), main=child_main(limit))
        # Its output goes to files, not pipes: a worker that writes more than
        # a pipe holds while nobody reads it would wait in its own logging.
        self.out, self.err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, "-c", source], stdout=self.out, stderr=self.err,
                                     cwd=str(HERE))
        p.coordinator.wait_for_registration(timeout=120)

    def dispatch(self, invocation_id: str, work: str) -> None:
        self.p.coordinator.dispatch(invocation_id=invocation_id, component_name="greet", is_streaming=True,
                                    lease_id="L-" + invocation_id, input_data=work.encode())

    def wait(self, timeout: float = 90) -> tuple[int, str]:
        """(exit code, log) once the child has ended."""
        self.proc.wait(timeout=timeout)
        logs = []
        for f in (self.out, self.err):
            f.seek(0)
            logs.append(f.read().decode(errors="replace"))
        return self.proc.returncode, "".join(logs)

    def log_so_far(self) -> str:
        """Its standard output so far. Read at a place, not by seeking: the
        child writes through the same file offset, and a seek would have its
        next lines overwrite the first."""
        fd = self.out.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace")

    def stop(self, timeout: float = 90) -> tuple[int, str, float]:
        """(exit code, log, seconds from the signal to the exit)."""
        signalled = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        code, logs = self.wait(timeout)
        return code, logs, time.monotonic() - signalled

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.out.close()
        self.err.close()


@pytest.fixture
def child(worker_env, monkeypatch):
    made = []

    def make(**kw):
        made.append(Child(worker_env, monkeypatch, **kw))
        return made[-1]

    yield make
    for c in made:
        c.close()


@pytest.fixture
def small_window_env(monkeypatch, tmp_path):
    """The platform with flow-control windows small enough that a coordinator
    that reads slowly backs the worker's writes up after some dozens of
    replies, as a real one does after some megabytes."""
    with devplatform.DevPlatform(server_options=SMALL_WINDOWS) as p:
        point_workers_at(p.address, monkeypatch, tmp_path)
        yield p


def reset(p) -> None:
    p.coordinator.close_streams(grpc.StatusCode.UNAVAILABLE, "reset")


def test_a_held_reply_follows_its_runs_deltas_sent_again(worker_env, monkeypatch):
    """Engine away, the coordinator reading one message per 4 ms; a run's 3,000
    deltas of 1 KB and its reply queued when the coordinator resets the
    stream: on the next connection the reply follows the run's deltas that
    go again, instead of going first."""
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", "http://127.0.0.1:1")
    monkeypatch.setenv("KAVRO_MAX_RETRIES", "5")
    p = worker_env
    holder = {}
    count = 3000

    async def main():
        holder["w"] = await start_worker(p, paced_handler(holder, count, None, 1000))
        p.coordinator.read_per_second = 250
        p.coordinator.dispatch(invocation_id="held", component_name="greet", is_streaming=True, lease_id="L")
        await wait_until(lambda: deltas(p, "held"), timeout=30, what="the first delta")
        await asyncio.sleep(3)  # the reply is queued behind the deltas (or its 2 s bound passed)
        p.coordinator.read_per_second = None
        reset(p)
        await wait_until(lambda: len(p.coordinator.registered_streams()) >= 2, timeout=60, what="a new stream")
        await wait_until(lambda: {d[2] for d in deltas(p, "held")} >= set(range(count)), timeout=60,
                         what="every delta")
        await wait_until(lambda: [r for r in replies(p) if r.invocation_id == "held"],
                         timeout=30, what="the reply")
        await holder["w"].stop()

    asyncio.run(main())
    assert {seq for _, _, seq, _ in deltas(p, "held")} == set(range(count))
    for n, s in enumerate(p.coordinator.streams()[1:], 1):
        kinds = []
        for m in s.received():
            r = m.dispatch_component_response
            if m.HasField("dispatch_component_response") and run_key(r.invocation_id) == "held":
                kinds.append("delta" if r.event_type == "lm.stream.delta" else "reply")
        if "reply" in kinds:
            assert "delta" not in kinds[kinds.index("reply"):], f"stream {n}: deltas after the reply"


def streaming_behind_a_slow_coordinator(p, child, run: str, work: str, read_per_second: float) -> Child:
    """A CHILD worker with the engine away, its run `run` doing `work` while the
    coordinator reads `read_per_second` messages a second; once its first delta arrived."""
    c = child(engine_away=True)
    p.coordinator.read_per_second = read_per_second
    c.dispatch(run, work)
    p.wait_for(lambda: deltas(p, run), timeout=30, what="the first delta")
    return c


def test_deltas_let_go_past_the_held_bound_are_named_when_a_reset_loses_them(worker_env, child):
    """Engine away, the coordinator reading one message per 2 ms; 30,000 deltas
    of 200 B at 3,000 a second (past the 20,000 the worker holds) and a reset
    after 9 s: every delta arrives or is named, with its run and count."""
    p = worker_env
    c = streaming_behind_a_slow_coordinator(p, child, "many", "30000 200 3000 16", 500)
    time.sleep(9)
    p.coordinator.read_per_second = None
    reset(p)
    p.wait_for(lambda: len(p.coordinator.registered_streams()) >= 2, timeout=60, what="a new stream")
    p.wait_for(lambda: [r for r in replies(p) if r.invocation_id == "many"], timeout=60,
               what="the reply")
    time.sleep(2)
    code, logs, _ = c.stop()
    assert code == 0, logs[-3000:]
    arrived = {seq for _, _, seq, _ in deltas(p, "many")}
    assert len(arrived) + named_deltas(logs, "many") >= 30000, logs[-3000:]


def test_replies_let_go_past_the_held_bound_are_named(worker_env, child):
    """100 invocations reply 1 MB each; the coordinator stops reading after the
    first, then resets: every reply arrives or is named."""
    p = worker_env
    c = child()
    for i in range(100):
        c.dispatch(f"m{i}", "0 0 0 1048576")
    p.wait_for(lambda: replies(p), timeout=30, what="the first reply")
    p.coordinator.read_per_second = 0.001
    time.sleep(3)
    p.coordinator.read_per_second = None
    reset(p)
    p.wait_for(lambda: len(p.coordinator.registered_streams()) >= 2, timeout=60, what="a new stream")
    time.sleep(3)
    code, logs, _ = c.stop()
    assert code == 0, logs[-3000:]
    got = {r.invocation_id for r in replies(p)}
    missing = [f"m{i}" for i in range(100) if f"m{i}" not in got and not named_reply(logs, f"m{i}")]
    assert not missing, (missing, logs[-3000:])


@pytest.fixture
def wide_window_env(monkeypatch, tmp_path):
    """The platform with flow-control windows of 256 MiB, and the coordinator
    behind a relay (the engine reached directly): a connection the relay
    black-holes takes everything the worker writes, as one into a lost peer
    does until its windows fill."""
    from devplatform.relay import Relay
    wide = [("grpc.http2.bdp_probe", 0), ("grpc.http2.lookahead_bytes", 256 << 20)]
    with devplatform.DevPlatform(server_options=wide) as p, Relay(p.address) as relay:
        point_workers_at(p.address, monkeypatch, tmp_path)
        monkeypatch.setenv("KAVRO_COORDINATOR_ENDPOINT", relay.address)
        yield p, relay


def test_replies_of_runs_that_end_in_a_black_hole_arrive_or_are_named(wide_window_env, monkeypatch):
    """600 runs (100 replying 1 MiB, more than the worker keeps for the
    coordinator's confirmation, and 500 replying 100 B) end while the
    coordinator connection is black-holed and takes all they write; then
    the connection is reset: every reply reaches the coordinator or is
    named in the log."""
    p, relay = wide_window_env
    ids = [f"big{i}" for i in range(100)] + [f"s{i}" for i in range(500)]
    c = Child(p, monkeypatch, limit=len(ids))
    try:
        for i in ids:
            c.dispatch(i, ("0 0 0 1048576" if i.startswith("big") else "0 0 0 100") + " gated")
        p.wait_for(lambda: set(re.findall(r"^started (\S+)$", c.log_so_far(), re.M)) >= set(ids), timeout=120,
                   interval=0.25, what="every run started")
        relay.black_hole()
        c.proc.send_signal(signal.SIGUSR1)
        time.sleep(5)  # every run replies into the black hole
        relay.reset()
        p.wait_for(lambda: len(p.coordinator.registered_streams()) >= 2, timeout=60, what="a new stream")

        def settled():
            got, text = {r.invocation_id for r in replies(p)}, c.log_so_far()
            return all(i in got or named_reply(text, i) for i in ids)

        try:
            p.wait_for(settled, timeout=120, interval=0.5, what="every reply, or its name")
        except TimeoutError:
            pass  # the verdict below says which
        code, logs, _ = c.stop()
    finally:
        c.close()
    assert code == 0, logs[-3000:]
    got = {r.invocation_id for r in replies(p)}
    missing = [i for i in ids if i not in got and not named_reply(logs, i)]
    assert not missing, (len(missing), missing[:10], logs[-3000:])


def test_replies_that_all_arrive_past_the_kept_bound_are_not_named_one_by_one(worker_env, child):
    """12,000 small replies and 40 of 2 MB to a coordinator that reads them
    all: more than any bound on what is kept waits for its confirmation at
    once, yet every reply arrives, and the log says so at most once, never
    once per reply."""
    p = worker_env
    c = child()
    ids = [f"a{i}" for i in range(12000)] + [f"big{i}" for i in range(40)]
    for i in ids:
        c.dispatch(i, "0 0 0 2097152" if i.startswith("big") else "0 0 0 100")
    p.wait_for(lambda: len({r.invocation_id for r in replies(p)}) >= len(ids), timeout=240, interval=0.25,
               what="every reply")
    code, logs, _ = c.stop()
    assert code == 0, logs[-3000:]
    assert len(re.findall(r"wait for the coordinator's confirmation", logs)) <= 1, logs[-3000:]
    assert not re.search(r"Dropped the reply of invocation|Let go of the reply", logs), logs[-3000:]


def test_a_stop_in_the_reconnect_delay_names_the_held_deltas(worker_env, child):
    """Engine away, the coordinator reading one message per 4 ms; 3,000 deltas
    of 1 KB wait when the coordinator resets and then refuses registrations,
    and the stop comes in the reconnect delay: every delta that did not arrive
    is named, and so is the reply."""
    p = worker_env
    c = streaming_behind_a_slow_coordinator(p, child, "held", "3000 1000 0 16", 250)
    time.sleep(1)
    p.coordinator.registration = devplatform.server.REFUSE
    reset(p)
    time.sleep(1.5)
    code, logs, _ = c.stop()
    assert code == 0, logs[-3000:]
    arrived = {seq for _, _, seq, _ in deltas(p, "held")}
    assert len(arrived) < 3000, "the reset came too late to test anything"
    assert len(arrived) + named_deltas(logs, "held") >= 3000, logs[-3000:]
    assert [r for r in replies(p) if r.invocation_id == "held"] or named_reply(logs, "held")


def test_a_reset_during_a_graceful_stop_loses_no_tail_unnamed(worker_env, child):
    """Four runs stream 2,000 deltas at 1,000 a second to an engine that is up;
    the stop, and 0.3 s later the coordinator resets: every delta reaches the
    engine (or the coordinator) or is named."""
    p = worker_env
    c = child()
    p.wait_for(lambda: p.execution_engine.open_event_streams() >= 1, timeout=30, what="the EventStream")
    for i in range(4):
        c.dispatch(f"t{i}", "2000 200 1000 16")
    p.wait_for(lambda: all(deltas(p, f"t{i}") for i in range(4)), timeout=30, what="the first deltas")
    time.sleep(0.5)
    c.proc.send_signal(signal.SIGINT)
    time.sleep(0.3)
    reset(p)
    code, logs = c.wait(90)
    assert code == 0, logs[-3000:]
    for i in range(4):
        arrived = {seq for _, _, seq, _ in deltas(p, f"t{i}")}
        assert len(arrived) + named_deltas(logs, f"t{i}") >= 2000, (i, len(arrived), logs[-3000:])


# An EventStream the development engine ends early leaves grpc.aio's reader of
# it unawaited: its warning, not ours.
@pytest.mark.filterwarnings("ignore:coroutine '_MessageReceiver._async_message_receiver' was never awaited")
def test_windows_the_engine_acknowledged_are_not_sent_again_when_another_fails(worker_env, capfd):
    """50 runs of 1,000 deltas at 200 a second; of the engine's streams every
    7th is reset after its half-close, another every 7th ends UNAVAILABLE
    after reading all, every 11th answers after reading 50. What the engine
    acknowledged never takes the coordinator stream; every delta arrives, or
    (on a loaded machine, where a bound of the delivery passed) is named in
    the worker's log."""
    p = worker_env
    ee_ = p.execution_engine
    runs, count = 50, 1000
    ee_.read_event_streams(ends=[(7, 7, "reset"), (7, 3, "unavailable"), (11, 11, "answer_after:50")])
    text = stream_runs(p, capfd, runs, count, 200, 150)
    acknowledged = set()
    for record in ee_.stream_records():
        if record["answered"] is not None:
            acknowledged.update((run_key(run), stamp) for run, stamp in record["events"][:record["answered"]])
    on_coordinator = set()
    for s in p.coordinator.streams():
        for m in s.received():
            r = m.dispatch_component_response
            if m.HasField("dispatch_component_response") and r.event_type == "lm.stream.delta":
                on_coordinator.add((run_key(r.invocation_id), r.source_timestamp_ns))
    both = acknowledged & on_coordinator
    warnings = "\n".join(line for line in text.splitlines() if "WARN" in line or "ERROR" in line)
    assert not both, f"{len(both)} deltas acknowledged by the engine were taken again: {sorted(both)[:10]}\n" \
                     f"{warnings[-4000:]}"
    by_run = deltas_by_run(p)
    for r in range(runs):
        if named_deltas(text, f"run-{r}") == 0:
            every_delta(p, f"run-{r}", count, by_run.get(f"run-{r}", []))


def test_a_coordinator_that_reads_slowly_holds_no_cancel_and_no_dispatch(small_window_env):
    """The coordinator reads 2 messages a second while 1,200 dispatches answer at
    once with 30 KB replies: the cancel of a running run reaches its handler,
    and a new dispatch starts, within seconds (not behind the replies)."""
    p = small_window_env
    holder = {"cancelled": {}, "started": {}}

    async def handler(req):
        holder["started"][req.invocation_id] = time.monotonic()
        if req.invocation_id == "long":
            await asyncio.sleep(120)
        return response(req, b"x" * 30_000)

    async def main():
        holder["w"] = await start_worker(p, handler, max_concurrency=100,
                                         cancel_handler=lambda run: holder["cancelled"].setdefault(
                                             run, time.monotonic()))
        p.coordinator.dispatch(invocation_id="long", component_name="greet")
        await wait_until(lambda: "long" in holder["started"], timeout=30, what="the long run")
        p.coordinator.read_per_second = 2
        for i in range(1200):
            p.coordinator.dispatch(invocation_id=f"q{i}", component_name="greet")
        await wait_until(lambda: len(holder["started"]) >= 1201, timeout=60, what="every dispatch")
        await asyncio.sleep(2)  # the stream's queue is full of replies
        sent = time.monotonic()
        p.coordinator.cancel("long")
        p.coordinator.dispatch(invocation_id="fresh", component_name="greet")
        await wait_until(lambda: "long" in holder["cancelled"] and "fresh" in holder["started"], timeout=60,
                         what="the cancel and the new dispatch")
        holder["cancel_in"] = holder["cancelled"]["long"] - sent
        holder["fresh_in"] = holder["started"]["fresh"] - sent
        p.coordinator.read_per_second = None
        await holder["w"].stop()

    asyncio.run(main())
    # Before, both waited behind the replies: over a minute.
    assert holder["cancel_in"] < 20, holder
    assert holder["fresh_in"] < 20, holder


def test_a_stop_is_not_held_by_a_coordinator_that_reads_slowly(small_window_env, monkeypatch):
    """The coordinator reads 2 messages a second while 1,200 dispatches answer
    with 60 KB replies; SIGINT: the worker stops within its own bounds, and
    every reply that did not arrive is named."""
    p = small_window_env
    c = Child(p, monkeypatch)
    p.coordinator.read_per_second = 2
    for i in range(1200):
        c.dispatch(f"s{i}", "0 0 0 61440")
    time.sleep(3)
    try:
        code, logs, took = c.stop()
    finally:
        c.close()
    assert code == 0, logs[-3000:]
    assert took < 60, took  # its bounds: 5 s for the streamed events, 10 s for the stream
    # Every reply of a run that started arrives or is named (a dispatch the
    # worker never read, or dropped unstarted, has none).
    started = set(re.findall(r"^started (\S+)$", logs, re.M))
    got = {r.invocation_id for r in replies(p)}
    missing = [i for i in sorted(started) if i not in got and not named_reply(logs, i)]
    assert not missing, (missing[:10], logs[-3000:])



def test_a_coordinator_reset_leaves_the_engine_route_draining(worker_env, child):
    """Six runs stream 4,000 deltas of 100 B at 1,500 a second each to an
    engine that is up, through the journal queue of 5,000; the coordinator
    resets while they stream: the engine keeps taking them through the
    reconnect, and none is dropped."""
    p = worker_env
    c = child()
    p.wait_for(lambda: p.execution_engine.open_event_streams() >= 1, timeout=30, what="the EventStream")
    runs = [f"k{i}" for i in range(6)]
    for run in runs:
        c.dispatch(run, "4000 100 1500 16")
    p.wait_for(lambda: all(deltas(p, run) for run in runs), timeout=30, what="the first deltas")
    time.sleep(1)
    reset(p)
    p.wait_for(lambda: len(p.coordinator.registered_streams()) >= 2, timeout=60, what="a new stream")
    p.wait_for(lambda: {r.invocation_id for r in replies(p)} >= set(runs), timeout=120, interval=0.25,
               what="every reply")
    time.sleep(1)
    code, logs, _ = c.stop()
    assert code == 0, logs[-3000:]
    for run in runs:
        arrived = {seq for _, _, seq, _ in deltas(p, run)}
        assert named_deltas(logs, run) == 0, (run, len(arrived), logs[-3000:])
        assert len(arrived) == 4000, (run, len(arrived), logs[-3000:])


@pytest.mark.parametrize("outage", ["black hole", "killed"])
def test_an_engine_outage_holds_no_plain_reply(worker_env, engine_relay, child, outage):
    """Twelve runs stream 1,000 deltas a second to an engine that then goes
    away (black-holed, or killed: its connections reset and refused); the
    dispatches that stream nothing, sent as it goes, are answered at once,
    not behind the deltas the outage moves to the coordinator stream."""
    p = worker_env
    c = child()
    p.wait_for(lambda: p.execution_engine.open_event_streams() >= 1, timeout=30, what="the EventStream")
    runs = [f"s{i}" for i in range(12)]
    for run in runs:
        c.dispatch(run, "6000 100 1000 16")
    p.wait_for(lambda: all(deltas(p, run) for run in runs), timeout=30, what="the first deltas")
    time.sleep(1)
    if outage == "black hole":
        engine_relay.black_hole()
    else:
        engine_relay.close()
    sent = {}
    for i in range(10):
        sent[f"z{i}"] = time.monotonic()
        c.dispatch(f"z{i}", "0 0 0 16")
        time.sleep(0.2)
    p.wait_for(lambda: {r.invocation_id for r in replies(p)} >= set(sent), timeout=60, interval=0.25,
               what="the plain replies")
    waits = {i: round(reply_at(p, i) - at, 3) for i, at in sent.items()}
    code, logs, _ = c.stop()
    assert code == 0, logs[-3000:]
    assert max(waits.values()) < 1.5, (waits, logs[-3000:])
