"""The durable context from Python against the development platform: what each
control sends, which answers it accepts, contexts without runtime, the end of
the client's stream, and the classes' surface.

One platform serves the whole module; every test starts from a clean script
with automatic answers. Every control here gets an answer (scripted or
automatic): a control without one would block its test for good.
"""

from __future__ import annotations

import asyncio
import base64
import inspect
import math
import os
import re
import threading
import time

import pytest

from conftest import core
import devplatform
from devplatform import runtime_service_pb2 as rs

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
ENV = ("KAVRO_COORDINATOR_ENDPOINT", "KAVRO_WORKER_ID", "KAVRO_SERVICE_NAME", "KAVRO_SERVICE_VERSION")


@pytest.fixture(scope="module")
def platform():
    saved = {k: os.environ.get(k) for k in ENV}
    with devplatform.DevPlatformProcess() as p:
        for k in ENV:
            os.environ.pop(k, None)
        os.environ["KAVRO_COORDINATOR_ENDPOINT"] = p.address
        try:
            yield p
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v


@pytest.fixture
def p(platform):
    platform.configure(coordinator={"runtime_service": {"clear": True, "auto_reply": True}})
    return platform


def context(invocation_id="inv-1", *, run_id="run-1", step_id="step-1"):
    return core.Context.with_runtime("tenant-1", "sess-1", run_id, step_id, 3, invocation_id)


def new_requests(p, before):
    return [r for _, r in p.runtime_requests()[before:]]


def count(p):
    return len(p.runtime_requests())


def only_request(p, before):
    (request,) = new_requests(p, before)
    assert UUID4.match(request.request_id), request.request_id
    return request


# --- what each control sends ---------------------------------------------------------------

def timer(ms):
    key = f"step-1:sleep:{ms}"
    return rs.RuntimeServiceRequest(session_id="sess-1", timer_sleep=rs.TimerSleepRequest(
        run_id="run-1", step_id="step-1", timer_key=key, duration_ms=ms, timer_id=f"run-1:step-1:{key}"))


def spawn(metadata):
    return rs.RuntimeServiceRequest(session_id="sess-1", task_spawn=rs.TaskSpawnRequest(
        run_id="run-1", step_id="step-1", target="child", dedupe_id="run-1:step-1:child", metadata=metadata))


def signal(correlation_id, metadata):
    return rs.RuntimeServiceRequest(session_id="sess-1", signal_wait=rs.SignalWaitRequest(
        run_id="run-1", step_id="step-1", signal_name="approve", signal_key="step-1:approve",
        correlation_id=correlation_id, dedupe_id="run-1:step-1:approve", spare_8=True, metadata=metadata))


def checkpoint(note, metadata):
    return rs.RuntimeServiceRequest(session_id="sess-1", run_checkpoint=rs.RunCheckpointRequest(
        run_id="run-1", step_id="step-1", step_name="step-1", step_key="step-1", status="SUCCEEDED", attempt=3,
        note=note, metadata=metadata))


def run_fail(reason, metadata):
    return rs.RuntimeServiceRequest(session_id="sess-1", run_fail=rs.RunFailRequest(
        run_id="run-1", step_id="step-1", reason=reason, metadata=metadata))


INV = {"invocation_id": "inv-1"}

REQUEST_CASES = [
    ("sleep 1.5 s", "inv-1", lambda c: c.timers().sleep(1.5), timer(1500)),
    ("sleep of an int", "inv-1", lambda c: c.timers().sleep(2), timer(2000)),
    ("sleep under 1 ms", "inv-1", lambda c: c.timers().sleep(0.0005), timer(0)),
    ("spawn", "inv-1", lambda c: c.tasks().spawn("child"),
     spawn({"task_target": "child", "parent_invocation_id": "inv-1"})),
    ("spawn, no invocation", None, lambda c: c.tasks().spawn(target="child"), spawn({"task_target": "child"})),
    ("spawn, empty invocation", "", lambda c: c.tasks().spawn("child"),
     spawn({"task_target": "child", "parent_invocation_id": ""})),
    ("wait", "inv-1", lambda c: c.signals().wait("approve"), signal("", INV)),
    ("wait, no invocation", None, lambda c: c.signals().wait("approve", None), signal("", {})),
    ("wait, empty correlation", "inv-1", lambda c: c.signals().wait("approve", ""),
     signal("", INV | {"correlation_id": ""})),
    ("wait, correlation", "inv-1", lambda c: c.signals().wait("approve", correlation="c-9"),
     signal("c-9", INV | {"correlation_id": "c-9"})),
    ("checkpoint", "inv-1", lambda c: c.runtime().checkpoint(), checkpoint("", INV)),
    ("checkpoint, empty note", "inv-1", lambda c: c.runtime().checkpoint(""), checkpoint("", INV)),
    ("checkpoint, note", None, lambda c: c.runtime().checkpoint(note="done"), checkpoint("done", {"note": "done"})),
    ("fail", "inv-1", lambda c: c.runtime().fail("boom"), run_fail("boom", INV)),
    ("fail, empty reason", None, lambda c: c.runtime().fail(""), run_fail("", {})),
]


@pytest.mark.parametrize("invocation_id,call,expected", [c[1:] for c in REQUEST_CASES],
                         ids=[c[0] for c in REQUEST_CASES])
def test_each_control_sends_its_request(p, invocation_id, call, expected):
    before = count(p)
    assert call(context(invocation_id)) is None
    request = only_request(p, before)
    if request.WhichOneof("operation") == "task_spawn":
        assert UUID4.match(request.task_spawn.task_id)
        request.task_spawn.task_id = ""
    request.request_id = ""
    assert request == expected  # every field, and the tenant in none of them
    if request.WhichOneof("operation") == "signal_wait":
        assert b"\x40\x01" in request.signal_wait.SerializeToString()


def test_each_request_gets_fresh_ids(p):
    before = count(p)
    tasks = context().tasks()
    tasks.spawn("child")
    tasks.spawn("child")
    a, b = new_requests(p, before)
    assert a.request_id != b.request_id
    assert a.task_spawn.task_id != b.task_spawn.task_id
    assert a.task_spawn.dedupe_id == b.task_spawn.dedupe_id == "run-1:step-1:child"


# --- which answers are accepted ------------------------------------------------------------

SPAWN = ("task_spawn", lambda c: c.tasks().spawn("child"))
SLEEP = ("timer_sleep", lambda c: c.timers().sleep(0.25))
WAIT = ("signal_wait", lambda c: c.signals().wait("approve"))
CHECKPOINT = ("run_checkpoint", lambda c: c.runtime().checkpoint("n"))
FAIL = ("run_fail", lambda c: c.runtime().fail("r"))

REPLY_CASES = [
    ("spawn ENQUEUED", SPAWN, {"task_spawn": {"status": "ENQUEUED", "invocation_id": "i"}}, None),
    ("spawn empty status", SPAWN, {"task_spawn": {}}, None),
    ("spawn lower-case status", SPAWN, {"task_spawn": {"status": "enqueued", "invocation_id": "inv-7"}},
     "State management error: task spawn returned unexpected status 'enqueued': invocation inv-7"),
    ("spawn without result", SPAWN, {}, "Internal error: unexpected runtime response for task spawn"),
    ("spawn, other result", SPAWN, {"timer_sleep": {}}, "Internal error: unexpected runtime response for task spawn"),
    ("sleep without result", SLEEP, {}, None),
    ("sleep with its result", SLEEP, {"timer_sleep": {"timer_key": "elsewhere"}}, None),
    ("sleep, other result", SLEEP, {"signal_wait": {"delivered": True}},
     "Internal error: unexpected runtime response for timer sleep"),
    ("wait delivered", WAIT, {"signal_wait": {"delivered": True, "payload": "aGk="}}, None),
    ("wait not delivered", WAIT, {"signal_wait": {"delivered": False}},
     "State management error: signal wait completed without delivery"),
    ("wait without result", WAIT, {}, "Internal error: unexpected runtime response for signal wait"),
    ("checkpoint without result", CHECKPOINT, {}, None),
    ("checkpoint with its result", CHECKPOINT, {"run_checkpoint": {}}, None),
    ("checkpoint, other result", CHECKPOINT, {"run_fail": {}}, "Internal error: unexpected runtime response for checkpoint"),
    ("fail without result", FAIL, {}, None),
    ("fail with its result", FAIL, {"run_fail": {}}, None),
    ("fail, other result", FAIL, {"task_spawn": {}}, "Internal error: unexpected runtime response for fail"),
]


@pytest.mark.parametrize("control,reply,error", [c[1:] for c in REPLY_CASES], ids=[c[0] for c in REPLY_CASES])
def test_answers_are_checked(p, control, reply, error):
    operation, call = control
    p.configure(coordinator={"runtime_service": {"script": [
        {"operation": operation, "reply": {"success": True} | reply}]}})
    if error is None:
        assert call(context()) is None
    else:
        with pytest.raises(RuntimeError) as e:
            call(context())
        assert str(e.value) == error


@pytest.mark.parametrize("control", [SPAWN, SLEEP, WAIT, CHECKPOINT, FAIL], ids=lambda c: c[0])
@pytest.mark.parametrize("message,error", [("quota exceeded", "State management error: quota exceeded"),
                                           ("", "State management error: runtime service error")])
def test_refusals_carry_the_platform_text(p, control, message, error):
    operation, call = control
    p.configure(coordinator={"runtime_service": {"script": [
        {"operation": operation, "reply": {"success": False, "error_message": message}}]}})
    with pytest.raises(RuntimeError) as e:
        call(context())
    assert str(e.value) == error


def test_an_answer_after_a_delay_is_awaited(p):
    p.configure(coordinator={"runtime_service": {"delay": 0.3}})
    before = count(p)
    assert context().timers().sleep(30) is None  # the platform's answer ends the sleep, not a local clock
    assert only_request(p, before).timer_sleep.duration_ms == 30000


# --- checks before anything is sent ----------------------------------------------------------

def test_context_without_runtime():
    c = core.Context()
    unavailable = "Service unavailable: durable {} controls unavailable in this context"
    cases = [
        (lambda: c.tasks().spawn(""), "Invalid argument: spawn requires a non-empty task target"),
        (lambda: c.tasks().spawn("child"), unavailable.format("task")),
        (lambda: c.timers().sleep(5), unavailable.format("timer")),
        (lambda: c.signals().wait(""), "Invalid argument: signal wait requires a non-empty signal name"),
        (lambda: c.signals().wait("approve", "c"), unavailable.format("signal")),
        (lambda: c.runtime().checkpoint(), unavailable.format("runtime")),
        (lambda: c.runtime().fail("r"), unavailable.format("runtime")),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == text
    assert c.timers().sleep(0) is None


@pytest.mark.parametrize("seconds,error", [
    (-1, "sleep duration must be non-negative"),
    (-0.0, "sleep duration must be non-negative"),
    (-math.nan, "sleep duration must be non-negative"),
    (math.nan, "sleep duration must be finite"),
    (math.inf, "sleep duration must be finite"),
    (2.0 ** 64, "timer duration exceeds maximum supported range"),
    (1e-10, None),  # rounds to zero: returns at once
    (0, None),
])
def test_sleep_values_refused_or_skipped_send_nothing(p, seconds, error):
    before = count(p)
    if error is None:
        assert context().timers().sleep(seconds) is None
    else:
        with pytest.raises(RuntimeError) as e:
            context().timers().sleep(seconds)
        assert str(e.value) == error
    assert count(p) == before


def test_argument_errors_send_nothing(p):
    before = count(p)
    c = context()
    with pytest.raises(RuntimeError, match="non-empty task target"):
        c.tasks().spawn("")
    with pytest.raises(RuntimeError, match="non-empty signal name"):
        c.signals().wait("")
    with pytest.raises(TypeError, match="seconds"):
        c.timers().sleep("1")
    with pytest.raises(TypeError, match="target"):
        c.tasks().spawn(7)
    with pytest.raises(TypeError):
        c.runtime().fail()
    with pytest.raises(OverflowError):
        core.Context.with_runtime("t", "s", "r", "st", 2 ** 31)
    assert count(p) == before


# --- the shared client and the end of its stream -------------------------------------------------

def registered(p):
    return [s for s in p.streams() if s["registered"]]


def test_contexts_share_one_client_and_send_their_own_ids(p):
    context().timers().sleep(0.01)  # connected by now, whatever ran before
    streams = len(registered(p))
    before = count(p)
    a = context(run_id="run-a", step_id="step-a")
    b = context(run_id="run-b", step_id="step-b")
    a.tasks().spawn("child")
    b.tasks().spawn("child")
    a.signals().wait("go")
    assert len(registered(p)) == streams  # no new connection
    sent = [(r.session_id, r.WhichOneof("operation"), getattr(r, r.WhichOneof("operation")).run_id)
            for r in new_requests(p, before)]
    assert sent == [("sess-1", "task_spawn", "run-a"), ("sess-1", "task_spawn", "run-b"),
                    ("sess-1", "signal_wait", "run-a")]
    stream_indexes = {s for s, _ in p.runtime_requests()[before:]}
    assert len(stream_indexes) == 1
    assert a.tasks() is not a.tasks()


@pytest.mark.parametrize("code", ["OK", "UNAVAILABLE"])
def test_stream_closed_while_a_control_waits_then_the_next_control_reconnects(p, code):
    old = context()
    old.timers().sleep(0.01)
    streams = len(registered(p))
    p.configure(coordinator={"runtime_service": {"script": [
        {"operation": "signal_wait", "close": code, "details": "going away", "delay": 0.2}]}})
    with pytest.raises(RuntimeError) as e:
        old.signals().wait("approve")
    assert str(e.value) == "Connection error: runtime service stream closed"

    # The next control, of the old context, connects a new client instead of
    # using the ended one; a context made after it shares that new client.
    before = count(p)
    old.tasks().spawn("child")
    assert len(registered(p)) == streams + 1
    fresh = context(run_id="run-2")
    assert fresh.timers().sleep(0.01) is None
    assert len(registered(p)) == streams + 1
    sent = p.runtime_requests()[before:]
    assert [(i, r.WhichOneof("operation"), getattr(r, r.WhichOneof("operation")).run_id) for i, r in sent] == [
        (len(p.streams()) - 1, "task_spawn", "run-1"), (len(p.streams()) - 1, "timer_sleep", "run-2")]


def test_an_oversized_request_or_answer_ends_no_other_runs_wait(p):
    # The coordinator takes messages up to 4 MiB; its answers may be larger.
    c = context()
    c.timers().sleep(0.01)
    streams = len(registered(p))
    big_payload = base64.b64encode(b"x" * (5 * 1024 * 1024)).decode()
    p.configure(coordinator={"runtime_service": {"script": [
        {"operation": "signal_wait", "silent": True},
        {"operation": "signal_wait", "reply": {"success": True, "signal_wait": {
            "delivered": True, "payload": big_payload}}}]}})
    before = count(p)
    outcome = {}

    def bystander():
        try:
            outcome["wait"] = context("inv-2", run_id="run-2").signals().wait("approve")
        except RuntimeError as e:
            outcome["wait"] = str(e)

    waiter = threading.Thread(target=bystander)
    waiter.start()
    try:
        (_, waiting), = p.wait_runtime_requests(before + 1)[before:]

        # A note travels twice (field and metadata entry): about 6 MB, refused here, nothing sent.
        with pytest.raises(RuntimeError) as e:
            c.runtime().checkpoint("n" * 3_000_000)
        too_large = re.fullmatch(r"Invalid argument: Runtime service request too large: (\d+) bytes, "
                                 r"over the coordinator's message limit of 4194304 bytes", str(e.value))
        assert too_large and 6_000_000 < int(too_large[1]) < 6_100_000, str(e.value)
        # Under the limit it goes, however large.
        assert c.runtime().checkpoint("n" * 2_000_000) is None
        # An answer past 4 MiB is taken, and its payload dropped.
        assert c.signals().wait("big") is None

        time.sleep(1.0)
        assert waiter.is_alive() and not outcome, outcome  # still waiting on the same stream
        p.send(devplatform.coordinator_pb2.RuntimeMessage(runtime_service_response=rs.RuntimeServiceResponse(
            request_id=waiting.request_id, success=True, signal_wait=rs.SignalWaitResult(delivered=True))))
    finally:
        waiter.join(30)
    assert outcome == {"wait": None}
    assert len(registered(p)) == streams
    sent = p.runtime_requests()[before:]
    assert [(r.WhichOneof("operation"), len(r.run_checkpoint.note)) for _, r in sent] == [
        ("signal_wait", 0), ("run_checkpoint", 2_000_000), ("signal_wait", 0)]
    assert len({stream for stream, _ in sent}) == 1


# --- waiting without the interpreter lock -----------------------------------------------------

# One call per control, each answered by the platform after DELAY seconds.
DELAY = 0.5
OVERLAP_CASES = [
    ("sleep", lambda c: c.timers().sleep(60), None),
    ("wait", lambda c: c.signals().wait("approve", "c-1"), None),
    ("spawn", lambda c: c.tasks().spawn("child"), None),
    ("checkpoint", lambda c: c.runtime().checkpoint("note"), None),
    ("fail", lambda c: c.runtime().fail("boom"), None),
    ("refused", lambda c: c.signals().wait("deny"), "State management error: not yours"),
]


def test_controls_of_six_threads_wait_at_the_same_time(p):
    # Each answer comes DELAY after its request: one after the other the six
    # calls would take 3 s; waiting together, a little over DELAY.
    p.configure(coordinator={"runtime_service": {"delay": DELAY, "script": [
        {"operation": "signal_wait", "reply": {"success": False, "error_message": "not yours"}}]}})
    c = context()
    c.timers().sleep(0.001)  # the first connection is not what is measured
    before = count(p)
    outcomes, start = {}, threading.Barrier(len(OVERLAP_CASES) + 1)

    def run(name, call):
        start.wait(10)
        try:
            outcomes[name] = call(c)
        except RuntimeError as e:
            outcomes[name] = str(e)

    threads = [threading.Thread(target=run, args=(name, call)) for name, call, _ in OVERLAP_CASES]
    for t in threads:
        t.start()
    t0 = time.monotonic()
    start.wait(10)
    for t in threads:
        t.join(30)
    elapsed = time.monotonic() - t0
    expected = {name: result for name, _, result in OVERLAP_CASES}
    # Both signal waits race for the one scripted refusal: either may get it.
    assert sorted(map(str, (outcomes.pop("wait", "-"), outcomes.pop("refused", "-")))) == \
        sorted(map(str, (expected.pop("wait"), expected.pop("refused"))))
    assert outcomes == expected
    assert count(p) - before == len(OVERLAP_CASES)
    assert DELAY <= elapsed < len(OVERLAP_CASES) * DELAY - 1.0, elapsed


def test_the_event_loop_runs_while_another_thread_waits(p):
    delay = 1.0
    p.configure(coordinator={"runtime_service": {"delay": delay}})
    c = context()
    c.timers().sleep(0.001)

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        ticking = asyncio.create_task(ticker())
        await asyncio.sleep(0)
        # A control on a worker thread: the loop goes on meanwhile.
        assert await asyncio.to_thread(c.timers().sleep, 5) is None
        during = ticks
        # wait_for gives up on a control long before the platform answers.
        t0 = time.monotonic()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(asyncio.to_thread(c.signals().wait, "approve"), 0.1)
        gave_up = time.monotonic() - t0
        ticking.cancel()
        return during, gave_up

    during, gave_up = asyncio.run(main())  # also waits for the abandoned wait's thread
    assert during >= 10, during  # about delay / 10 ms; none when the loop is stopped
    assert gave_up < delay - 0.2, gave_up


# --- the classes ------------------------------------------------------------------------------

def test_module_surface():
    names = core.__all__
    start = names.index("Context")
    assert names[start:start + 11] == [
        "Context", "ToolRegistry", "ToolDefinition", "RuntimeControls", "SignalControls", "TaskControls",
        "TimerControls", "DeterministicUtils", "register_tool", "get_registered_tools", "clear_tools"]
    assert str(inspect.signature(core.Context.with_runtime)) == \
        "(tenant_id, session_id, run_id, step_id, attempt, invocation_id=None)"
    assert str(inspect.signature(core.SignalControls.wait)) == "(self, /, name, correlation=None)"
    assert str(inspect.signature(core.ToolRegistry.register)) == \
        "(self, /, name, description, input_schema, output_schema)"
    assert str(inspect.signature(core.register_tool)) == "(name, description, input_schema, output_schema)"
    for cls in ("TaskControls", "TimerControls", "SignalControls", "RuntimeControls", "DeterministicUtils",
                "ToolDefinition"):
        with pytest.raises(TypeError):
            getattr(core, cls)()
    with pytest.raises(TypeError):
        core.Context("extra")


def test_deterministic_utils():
    utils = core.Context().utils()
    before = int(time.time() * 1000)
    now = utils.now()
    after = int(time.time() * 1000)
    assert isinstance(now, int) and before - 1 <= now <= after + 1
    with pytest.raises(RuntimeError) as e:
        utils.rand()
    assert str(e.value) == "Internal error: rand() not wired to deterministic runtime"
