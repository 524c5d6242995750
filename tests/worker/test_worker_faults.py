"""The worker under faults, over real gRPC against the development platform:
a platform killed (-9) and restarted on the same port while a handler never
returns, checkpoints the engine never acknowledges, a backend address that
accepts connections and never answers, and SIGTERM or SIGINT
while runs are in progress (the worker in a child process)."""

import asyncio
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import grpc
import pytest

from exit_status import describe_exit
from workerkit import (HERE, ROOT, child_main, child_paths, devplatform, point_workers_at, response, start_worker,
                       wait_until, worker_child)

co = devplatform.coordinator_pb2


def dispatch_ids(stream: dict) -> list[str]:
    return [m.dispatch_component_response.invocation_id
            for m in devplatform.DevPlatformProcess.service_messages(stream)
            if m.WhichOneof("message_type") == "dispatch_component_response"]


@pytest.fixture
def platform_process(monkeypatch, tmp_path):
    """The platform in a child process, so that it can be killed and frozen."""
    p = devplatform.DevPlatformProcess()
    holder = {"p": p}
    point_workers_at(p.address, monkeypatch, tmp_path, max_retries=0)
    try:
        yield holder
    finally:
        holder["p"].close()


def test_killed_platform_does_not_wait_for_a_stuck_handler(platform_process):
    """One handler never returns and twenty sleep past the crash: the worker
    registers again on the restarted platform at once, serves new work, and the
    twenty replies finished after the loss arrive there once each."""
    never = asyncio.Event()

    async def handler(req):
        if req.invocation_id == "stuck":
            await never.wait()
        elif req.invocation_id.startswith("late-"):
            await asyncio.sleep(3.0)
        return response(req, b"done")

    async def main():
        p = platform_process["p"]
        w = await start_worker(_ProcessView(p), handler, max_concurrency=32)
        p.command("send", message={"dispatch_component": {"invocation_id": "stuck", "lease_id": "L-s"}})
        p.command("dispatch_many", count=20, prefix="late-")
        await asyncio.sleep(0.5)
        port = p.port
        p.kill()
        p = platform_process["p"] = devplatform.DevPlatformProcess(port=port)
        back = time.monotonic()
        await asyncio.get_running_loop().run_in_executor(None, lambda: p.wait_streams(1, timeout=10))
        registered_after = time.monotonic() - back
        p.command("send", message={"dispatch_component": {"invocation_id": "fresh"}})
        replies = await asyncio.get_running_loop().run_in_executor(
            None, lambda: p.command("wait_responses", count=21, within=15)["responses"])
        stream = p.streams()[0]
        never.set()
        await w.stop()
        return registered_after, replies, dispatch_ids(stream)

    registered_after, replies, ids = asyncio.run(asyncio.wait_for(main(), 90))
    assert registered_after < 8.0  # the reconnect back-off alone (1, 2, 4 s and jitter)
    assert replies >= 21
    assert sorted(i for i in ids if i.startswith("late-")) == sorted(f"late-{i}" for i in range(20))
    assert ids.count("fresh") == 1
    assert len(ids) == len(set(ids))  # nothing twice


def test_heavy_scorers_never_delay_reconnection(platform_process):
    """Sixteen CPU-heavy built-in scorers (more than the blocking pool has
    threads; each as long as a levenshtein scorer may compare) under way when
    the platform is killed and restarted: connecting again waits for none of
    them, as they run on threads of their own, so the worker registers within
    the reconnect back-off; every scorer still replies, on the new connection
    (the killed platform confirmed none of the replies it got)."""
    a = "a" * 65536
    b = "".join("a" if i % 7 == 0 else "b" for i in range(65536))
    heavy = base64.b64encode(json.dumps({"output": a, "expected": b, "input": None, "config": {}}).encode()).decode()

    async def handler(req):
        return response(req, b"done")

    def scorer_replies(p):
        return sum(1 for st in p.streams() for m in st["received"] if "dispatch_component_response" in m)

    async def main():
        loop = asyncio.get_running_loop()
        p = platform_process["p"]
        w = await start_worker(_ProcessView(p), handler)
        # Replies it took but never confirmed go again on the next connection.
        p.configure(coordinator={"answer_heartbeats": False})
        for i in range(16):
            p.command("send", message={"dispatch_component": {
                "invocation_id": f"heavy-{i}", "component_type": 10, "component_name": "levenshtein",
                "input_data": heavy}})
        await asyncio.sleep(0.5)  # the scorers are at work
        port = p.port
        p.kill()
        p = platform_process["p"] = devplatform.DevPlatformProcess(port=port)
        back = time.monotonic()
        await loop.run_in_executor(None, lambda: p.wait_streams(1, timeout=60))
        registered_after = time.monotonic() - back
        await wait_until(lambda: scorer_replies(p) >= 16, timeout=120, what="every scorer's reply")
        await w.stop()
        return registered_after

    registered_after = asyncio.run(asyncio.wait_for(main(), 240))
    assert registered_after < 4.0  # the first back-off (1 s and jitter), not the scorers' work


class _ProcessView:
    """start_worker's view of a platform in a child process: its registered streams."""

    class _Coordinator:
        def __init__(self, p):
            self._p = p

        def registered_streams(self):
            return [s for s in self._p.streams() if s["registered"]]

    def __init__(self, p):
        self.coordinator = self._Coordinator(p)


def test_oversized_reply_fails_alone(worker_env):
    """A 5 MiB reply among twenty others that run meanwhile: the twenty arrive on
    the same stream, the big one as a failed reply that gives size and limit."""
    p = worker_env

    async def handler(req):
        if req.invocation_id == "huge":
            return response(req, b"x" * (5 * 1024 * 1024))
        await asyncio.sleep(0.5)
        return response(req, b"small")

    async def main():
        w = await start_worker(p, handler, max_concurrency=32)
        for i in range(10):
            p.coordinator.dispatch(invocation_id=f"small-{i}", component_name="greet", lease_id=f"L{i}")
        p.coordinator.dispatch(invocation_id="huge", component_name="greet", lease_id="L-huge")
        for i in range(10, 20):
            p.coordinator.dispatch(invocation_id=f"small-{i}", component_name="greet", lease_id=f"L{i}")
        await wait_until(lambda: len(p.coordinator.responses()) >= 21, timeout=20, what="21 replies")
        await w.stop()

    asyncio.run(main())
    assert len(p.coordinator.streams()) == 1
    by_id = {r.invocation_id: r for r in p.coordinator.responses()}
    assert sorted(by_id) == sorted(["huge"] + [f"small-{i}" for i in range(20)])
    assert all(by_id[f"small-{i}"].output_data == b"small" for i in range(20))
    huge = by_id["huge"]
    assert not huge.success and huge.event_type == "run.failed" and huge.lease_id == "L-huge"
    assert huge.error_message.startswith("Reply too large: 52429")
    assert huge.error_message.endswith("over the coordinator's message limit of 4194304 bytes")


# --- checkpoints the engine does not acknowledge -------------------------------------------

@pytest.mark.parametrize("fault", ["refusing", "silent"])
def test_unacknowledged_checkpoint_raises(worker_env, monkeypatch, fault):
    p = worker_env
    monkeypatch.setenv("KAVRO_ENGINE_URL", p.address)
    if fault == "refusing":
        p.engine.faults.fail(grpc.StatusCode.UNAVAILABLE, "engine down", method="Append", times=10_000)
    else:
        p.engine.faults.silence = True
    outcome = {}

    async def handler(req):
        worker = holder["w"].worker
        try:
            await worker.emit_event_async(req.invocation_id, "step.completed", b"{}", 1, {}, 5, timeout_ms=800)
            outcome["async"] = "stored"
        except RuntimeError as e:
            outcome["async"] = str(e)
        loop = asyncio.get_running_loop()
        try:
            await loop.run_in_executor(None, lambda: worker.emit_event_sync(
                req.invocation_id, "step.completed", b"{}", 2, {}, 6, timeout_ms=800))
            outcome["sync"] = "stored"
        except RuntimeError as e:
            outcome["sync"] = str(e)
        return response(req)

    holder = {}

    async def main():
        holder["w"] = await start_worker(p, handler)
        p.coordinator.dispatch(invocation_id="run-x", component_name="greet")
        await wait_until(p.coordinator.responses, timeout=20, what="reply")
        await holder["w"].stop()

    asyncio.run(main())
    assert outcome["async"] == ("Failed to emit checkpoint async: Timeout error: Checkpoint not acknowledged "
                                "within 800ms: run_id=run-x event_type=step.completed")
    assert outcome["sync"] == ("Failed to emit checkpoint sync: Timeout error: Checkpoint not acknowledged "
                               "within 800ms: run_id=run-x event_type=step.completed")
    # Nothing was stored, and nothing was reported as stored.
    assert [r for r in p.engine.journal() if r.event_type == "step.completed"] == []
    p.engine.faults.clear()


# --- a backend address that accepts connections and never answers -----------------------------

@pytest.fixture
def mute_peer():
    """A loopback address that accepts every connection and then says nothing
    (no handshake, no reset) for as long as the test runs."""
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(0.05)
    held, stop = [], threading.Event()

    def accept():
        while not stop.is_set():
            try:
                held.append(server.accept()[0])
            except (TimeoutError, socket.timeout):
                pass

    thread = threading.Thread(target=accept)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.getsockname()[1]}"
    finally:
        stop.set()
        thread.join()
        for c in held:
            c.close()
        server.close()


async def reply_time(p, invocation_id, since, timeout=30.0):
    await wait_until(lambda: [r for r in p.coordinator.responses() if r.invocation_id == invocation_id],
                     timeout=timeout, what=f"the reply to {invocation_id}")
    return time.monotonic() - since


@pytest.mark.parametrize("backend", ["execution engine", "engine"])
def test_mute_backend_stalls_no_dispatch_and_no_emission(worker_env, monkeypatch, mute_peer, backend):
    """Connecting to the mute peer would take its full connect time-out (10 s):
    a dispatch that needs no backend is answered at once, and an emission
    gives up within its own time-out, the wait for the connection included."""
    p = worker_env
    monkeypatch.setenv("KAVRO_EE_ENDPOINT" if backend == "execution engine" else "KAVRO_ENGINE_URL", mute_peer)

    async def handler(req):
        return response(req, b"ok")

    async def main():
        w = await start_worker(p, handler, max_concurrency=1)
        since = time.monotonic()
        p.coordinator.dispatch(invocation_id="first", component_name="greet")
        answered = await reply_time(p, "first", since)
        since = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            await asyncio.get_running_loop().run_in_executor(None, lambda: w.worker.emit_event_sync(
                "run-1", "step.completed", b"{}", 1, {}, 0, timeout_ms=1000))
        emitted = time.monotonic() - since
        await w.stop()
        return answered, emitted, str(e.value)

    answered, emitted, error = asyncio.run(asyncio.wait_for(main(), 60))
    assert answered < 3.0
    assert 0.9 < emitted < 4.0
    assert error == ("Failed to emit checkpoint sync: Timeout error: Checkpoint not acknowledged within 1000ms: "
                     "run_id=run-1 event_type=step.completed")


def test_builtin_scorer_reply_never_waits_for_a_mute_engine(worker_env, monkeypatch, mute_peer):
    """Limit 1, a built-in scorer and a user dispatch behind it, the execution
    engine mute: the scorer takes no slot, so the user's run is answered at
    once, and the scorer's reply does not wait for its two checkpoints (each
    gives up after its 5 s; their outcome cannot change the reply)."""
    p = worker_env
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", mute_peer)

    async def handler(req):
        return response(req, b"user")

    async def main():
        w = await start_worker(p, handler, max_concurrency=1)
        since = time.monotonic()
        p.coordinator.dispatch(invocation_id="score", component_name="exact_match", component_type=10,
                               input_data=b'{"output":"a","expected":"a"}')
        p.coordinator.dispatch(invocation_id="user", component_name="greet")
        user = await reply_time(p, "user", since)
        scored = await reply_time(p, "score", since)
        await w.stop()
        return scored, user

    scored, user = asyncio.run(asyncio.wait_for(main(), 60))
    assert scored < 1.0  # 10 s when the reply waited for both checkpoints
    assert user < 5.0
    by_id = {r.invocation_id: r for r in p.coordinator.responses()}
    assert by_id["score"].success and b'"score"' in by_id["score"].output_data
    assert by_id["user"].output_data == b"user"


def test_scorers_on_a_mute_engine_hold_no_cancel_reply_or_drain(worker_env, monkeypatch, mute_peer):
    """The execution engine mute: each scorer's two checkpoints wait out their
    5 s. Limit 1, a run in progress, 2,000 scorer dispatches, then a cancel of
    the run: the cancel reaches the run and every scorer is answered within
    seconds (their slots end with their replies), and a drain notice after the
    last reply waits for none of their checkpoints."""
    p = worker_env
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", mute_peer)
    monkeypatch.setenv("KAVRO_MAX_RETRIES", "5")  # a drained worker reconnects
    seen = {}
    entered = asyncio.Event()
    count = 2000

    async def handler(req):
        entered.set()
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            seen["cancelled"] = time.monotonic()
            raise
        return response(req, b"late")

    def scorer_replies():
        return {r.invocation_id for r in p.coordinator.responses() if r.invocation_id.startswith("score-")}

    async def main():
        w = await start_worker(p, handler, max_concurrency=1)
        stream = p.coordinator.registered_streams()[-1]
        p.coordinator.dispatch(invocation_id="long", component_name="greet", stream=stream)
        await asyncio.wait_for(entered.wait(), 10)
        since = time.monotonic()
        for i in range(count):
            p.coordinator.dispatch(invocation_id=f"score-{i}", component_name="exact_match", component_type=10,
                                   input_data=b'{"output":"a","expected":"a"}', stream=stream)
        p.coordinator.cancel("long", stream=stream)
        await wait_until(lambda: "cancelled" in seen, timeout=60, what="the cancel behind the scorers")
        await wait_until(lambda: len(scorer_replies()) >= count, timeout=60, what="every scorer's reply")
        answered = time.monotonic() - since
        drained = time.monotonic()
        p.coordinator.drain(stream=stream)
        await wait_until(lambda: len(p.coordinator.registered_streams()) >= 2, timeout=30,
                         what="the registration after the drain")
        reconnected = time.monotonic() - drained
        await w.stop()
        return seen["cancelled"] - since, answered, reconnected

    cancelled, answered, reconnected = asyncio.run(asyncio.wait_for(main(), 150))
    # With a slot held through both checkpoints: 10 s per 64 scorers.
    assert cancelled < 20, cancelled
    assert answered < 20, answered
    assert reconnected < 7, reconnected  # about 1 s of back-off, nothing waited for
    assert len(scorer_replies()) == count
    assert not [r for r in p.coordinator.responses() if r.invocation_id == "long"]


def test_pulled_job_never_waits_behind_scorers_on_a_mute_engine(worker_env, monkeypatch, mute_peer):
    """Pull mode, the execution engine mute, 200 scorer jobs claimed before
    one ordinary job: the ordinary job is completed within seconds (not after
    the scorers' checkpoints gave up, 10 s per 64 of them)."""
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", mute_peer)
    monkeypatch.setenv("KAVRO_WORKER_MODE", "pull")
    monkeypatch.setenv("KAVRO_PROJECT_ID", "proj-1")
    monkeypatch.setenv("KAVRO_POLL_INITIAL_BACKOFF_MS", "20")
    monkeypatch.setenv("KAVRO_POLL_MAX_BACKOFF_MS", "50")
    p = worker_env
    for i in range(200):
        p.engine.add_job(job_id=f"job-s{i}", run_id=f"score-{i}", component_name="exact_match", component_type=10,
                         input_data=b'{"output":"a","expected":"a"}')
    p.engine.add_job(job_id="job-user", run_id="user", component_name="greet", component_type=1)

    async def handler(req):
        return response(req, b"user")

    def completed(job_id):
        return [c for c in p.engine.calls("CompleteJob") if c.request.job_id == job_id]

    async def main():
        since = time.monotonic()
        w = await start_worker(p, handler, max_concurrency=4)
        await wait_until(lambda: completed("user"), timeout=60, what="the ordinary job's completion")
        took = time.monotonic() - since
        await w.stop()
        return took

    took = asyncio.run(asyncio.wait_for(main(), 90))
    assert took < 8, took


GIL_CHILD = textwrap.dedent("""
    import asyncio, sys, time
    sys.path[:0] = {paths!r}
    from kavro import _core as core

    def on_cancel(run_id):
        print("CANCEL", run_id, flush=True)

    async def handler(req):
        if req.input_data == b"hog":
            # Holds the interpreter lock for the whole loop: no other thread
            # gets it before the switch interval, raised far beyond the loop.
            sys.setswitchinterval(60)
            print("HOGGING", flush=True)
            until = time.monotonic() + {hold}
            while time.monotonic() < until:
                pass
            sys.setswitchinterval(0.005)
        return core.PyExecuteComponentResponse(req.invocation_id, True, b"ok", None, None, None,
                                               "run.completed", None, None, None)

    async def main():
        w = core.PyWorker(core.PyWorkerConfig('svc', '1.0.0', 'python', 4))
        w.set_components([core.PyComponentInfo('greet', 'function')])
        w.set_message_handler(handler)
        w.set_cancel_handler(on_cancel)
        w.set_event_loop(asyncio.get_running_loop())
        await w.run()

    asyncio.run(main())
""")


def test_cancel_hook_never_holds_the_connection_while_python_holds_the_interpreter(worker_env, monkeypatch):
    """A handler holds the GIL for 6 s; a cancel for another run arrives,
    then a built-in scorer dispatch: the scorer's reply (no Python in it)
    comes at once, and the cancel handler runs on its loop afterwards."""
    p = worker_env
    monkeypatch.setenv("KAVRO_LOG", "error")
    hold = 6.0
    proc = subprocess.Popen([sys.executable, "-c", GIL_CHILD.format(paths=child_paths(), hold=hold)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(HERE))
    try:
        stream = p.coordinator.wait_for_registration(timeout=30)
        p.coordinator.dispatch(invocation_id="hog-1", component_name="greet", input_data=b"hog")
        assert proc.stdout.readline().strip() == b"HOGGING"
        since = time.monotonic()
        p.coordinator.cancel("other-run", stream=stream)
        p.coordinator.dispatch(invocation_id="score-1", component_name="exact_match", component_type=10,
                               input_data=b'{"output":"a","expected":"a"}', stream=stream)
        p.wait_for(lambda: [r for r in p.coordinator.responses() if r.invocation_id == "score-1"], timeout=30,
                   what="the scorer's reply")
        scored = time.monotonic() - since
        p.wait_for(lambda: [r for r in p.coordinator.responses() if r.invocation_id == "hog-1"], timeout=30,
                   what="the hog's reply")
        assert proc.stdout.readline().strip() == b"CANCEL other-run"
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    assert scored < hold / 3, scored  # not behind the interpreter lock
    assert proc.returncode == 0, (describe_exit(proc.returncode), err.decode(errors="replace"))


# --- SIGTERM and SIGINT ----------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import asyncio, sys
    sys.path[:0] = {paths!r}
    from kavro import _core as core

    async def handler(req):
        await asyncio.sleep(float(req.input_data or b"1.5"))
        return core.PyExecuteComponentResponse(req.invocation_id, True, b"ok", None, None, None,
                                               "run.completed", None, None, None)

    {main}
    asyncio.run(main())
""")


@pytest.fixture
def child_worker(worker_env, monkeypatch):
    """Starts a worker in a child process against the platform; reaped at the end."""
    monkeypatch.setenv("KAVRO_LOG", "error")
    procs = []

    def start():
        proc = subprocess.Popen([sys.executable, "-c", CHILD.format(paths=child_paths(), main=child_main(10, 'print("RUN RETURNED", flush=True)'))],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(HERE))
        procs.append(proc)
        worker_env.coordinator.wait_for_registration(timeout=30)
        return proc

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=30)


def marker_path(env_dir: str) -> str:
    return os.path.join(env_dir, f"worker_{os.environ['KAVRO_WORKER_ID']}.txt")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_gracefully_after_every_run_in_progress(worker_env, child_worker, sig):
    """Ten runs in progress and ten queued: every reply, then the notice, the
    marker removed, exit 0 without a traceback."""
    p = worker_env
    proc = child_worker()
    stream = p.coordinator.registered_streams()[-1]
    marker = marker_path(os.environ["KAVRO_HEALTH_DIR"])
    p.wait_for(lambda: os.path.exists(marker), timeout=10, what="the health marker")  # written after the ack
    for i in range(20):
        p.coordinator.dispatch(invocation_id=f"run-{i}", component_name="greet", input_data=b"1.5")
    time.sleep(0.5)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, (describe_exit(proc.returncode), err.decode(errors="replace"))
    assert b"Traceback" not in err, err.decode(errors="replace")
    assert b"RUN RETURNED" in out
    cases = [m.WhichOneof("message_type") for m in stream.received()]
    replies = [m.dispatch_component_response.invocation_id for m in stream.received()
               if m.WhichOneof("message_type") == "dispatch_component_response"]
    assert sorted(replies) == sorted(f"run-{i}" for i in range(20))
    assert cases.count("worker_shutdown") == 1 and cases[-1] == "worker_shutdown", cases
    assert not os.path.exists(marker)


BACKLOG_CHILD = textwrap.dedent("""
    import asyncio, sys
    sys.path[:0] = {paths!r}
    from kavro import _core as core

    async def handler(req):
        if req.input_data != b"long":
            await asyncio.sleep(0.01)
        else:
            print("STARTED", req.invocation_id, flush=True)
            try:
                await asyncio.sleep(40)
            except asyncio.CancelledError:
                print("CANCELLED", req.invocation_id, flush=True)
                raise
        return core.PyExecuteComponentResponse(req.invocation_id, True, b"ok", None, None, None,
                                               "run.completed", None, None, None)

    {main}
    asyncio.run(main())
""")


@pytest.mark.parametrize("filler", ["dispatches", "scorers"])
def test_signal_with_a_full_backlog_still_reads_cancels(worker_env, monkeypatch, mute_peer, filler):
    """Limit 2, two runs of 40 s, 1,100 dispatches (or 1,300 built-in scorers
    on a mute execution engine) behind them, filling the backlog so that the
    worker stops reading its stream, then SIGTERM and a cancel of each run:
    both runs see their cancel and the worker exits at once, not after the
    runs' 40 s."""
    p = worker_env
    monkeypatch.setenv("KAVRO_LOG", "error")
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", mute_peer)
    proc = subprocess.Popen([sys.executable, "-c", BACKLOG_CHILD.format(paths=child_paths(), main=child_main(2))],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(HERE))
    try:
        stream = p.coordinator.wait_for_registration(timeout=30)
        for i in range(2):
            p.coordinator.dispatch(invocation_id=f"long-{i}", component_name="greet", input_data=b"long", stream=stream)
        assert sorted(proc.stdout.readline().split() for _ in range(2)) == [[b"STARTED", b"long-0"],
                                                                            [b"STARTED", b"long-1"]]
        if filler == "dispatches":
            for i in range(1100):
                p.coordinator.dispatch(invocation_id=f"short-{i}", component_name="greet", stream=stream)
        else:
            for i in range(1300):
                p.coordinator.dispatch(invocation_id=f"score-{i}", component_name="exact_match", component_type=10,
                                       input_data=b'{"output":"a","expected":"a"}', stream=stream)
        time.sleep(1.0)
        proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        time.sleep(0.5)
        for i in range(2):
            p.coordinator.cancel(f"long-{i}", stream=stream)
        out, err = proc.communicate(timeout=30)
        took = time.monotonic() - signalled
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)
    assert proc.returncode == 0, (describe_exit(proc.returncode), err.decode(errors="replace"))
    assert sorted(line for line in out.splitlines() if line.startswith(b"CANCELLED")) == [
        b"CANCELLED long-0", b"CANCELLED long-1"], out
    assert b"ERROR" not in out + err, out + err
    assert took < 20, took  # the runs' own end came after 40 s


@pytest.mark.parametrize("stage", ["connect", "register"])
def test_sigterm_during_a_connection_attempt_stops_at_once(worker_env, monkeypatch, mute_peer, stage):
    """A coordinator address that accepts and never speaks (the channel never
    connects), or a coordinator that never answers the registration: SIGTERM
    ends the attempt at once as a clean stop, not after its 10 s time-out and
    not as a failed connection."""
    p = worker_env
    monkeypatch.setenv("KAVRO_LOG", "error")
    if stage == "connect":
        monkeypatch.setenv("KAVRO_COORDINATOR_ENDPOINT", mute_peer)
    else:
        p.coordinator.registration = "silent"  # the call stays open, unanswered
    with worker_child(CHILD.format(paths=child_paths(),
                                   main=child_main(2, 'print("RUN RETURNED", flush=True)'))) as proc:
        assert proc.stderr.readline().startswith(b"[INFO] Connecting to coordinator")
        if stage == "register":
            p.wait_for(lambda: p.coordinator.streams(), timeout=15, what="the registration call")
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        out, err = proc.communicate(timeout=30)
        took = time.monotonic() - signalled
    assert proc.returncode == 0, (describe_exit(proc.returncode), err.decode(errors="replace"))
    assert b"RUN RETURNED" in out
    assert b"Connection failed" not in err, err.decode(errors="replace")
    assert took < 5, took  # the attempt's own time-out is 10 s


FORK_CHILD = textwrap.dedent("""
    import asyncio, multiprocessing, os, signal, sys, time
    sys.path[:0] = {paths!r}
    from kavro import _core as core

    def forked_process():
        p = multiprocessing.get_context("fork").Process(target=time.sleep, args=(30,))
        p.start()
        time.sleep(0.3)
        p.terminate()
        p.join(10)
        return str(p.exitcode)

    def fork_pool():
        with multiprocessing.get_context("fork").Pool(2) as pool:
            got = pool.map(abs, [-1, -2, -3])
        return str(got)  # leaving the block terminated the pool's processes

    def bare_fork():
        pid = os.fork()
        if pid == 0:
            time.sleep(30)
            os._exit(0)
        time.sleep(0.3)
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return str(-os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "survived"

    WAYS = {{"process": forked_process, "pool": fork_pool, "fork": bare_fork}}

    async def handler(req):
        out = "ok"
        if req.input_data:
            # On a thread of its own: a fork whose child never ends would not hold the loop.
            fn = WAYS[req.input_data.decode()]
            try:
                out = await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, fn), 20)
            except asyncio.TimeoutError:
                out = "hung"
        return core.PyExecuteComponentResponse(req.invocation_id, True, out.encode(), None, None, None,
                                               "run.completed", None, None, None)

    {main}
    asyncio.run(main())
""")


@pytest.mark.parametrize("way,expected", [("process", b"-15"), ("pool", b"[1, 2, 3]"), ("fork", b"-15")])
def test_sigterm_of_a_forked_child_ends_the_child_not_the_worker(worker_env, monkeypatch, way, expected):
    """A handler forks (multiprocessing's fork start method, a fork Pool
    leaving its `with` block, a bare os.fork) and the child is sent SIGTERM:
    the child dies of it, and the worker goes on serving; its own SIGTERM
    afterwards still stops it gracefully."""
    p = worker_env
    monkeypatch.setenv("KAVRO_LOG", "error")
    with worker_child(FORK_CHILD.format(paths=child_paths(),
                                        main=child_main(4, 'print("RUN RETURNED", flush=True)'))) as proc:
        stream = p.coordinator.wait_for_registration(timeout=30)

        def reply_of(invocation_id):
            return p.wait_for(lambda: [r for r in p.coordinator.responses() if r.invocation_id == invocation_id],
                              timeout=40, what=f"the reply of {invocation_id}")[0]

        p.coordinator.dispatch(invocation_id="forks", component_name="greet", input_data=way.encode(), stream=stream)
        assert reply_of("forks").output_data == expected
        p.coordinator.dispatch(invocation_id="after", component_name="greet", stream=stream)
        assert reply_of("after").output_data == b"ok"
        assert proc.poll() is None
        assert "worker_shutdown" not in [m.WhichOneof("message_type") for m in stream.received()]
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, (describe_exit(proc.returncode), err.decode(errors="replace"))
    assert b"RUN RETURNED" in out
    assert [m.WhichOneof("message_type") for m in stream.received()].count("worker_shutdown") == 1


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_second_signal_stops_at_once(worker_env, child_worker, sig):
    p = worker_env
    proc = child_worker()
    p.coordinator.dispatch(invocation_id="long", component_name="greet", input_data=b"120")
    time.sleep(0.5)
    proc.send_signal(sig)
    time.sleep(1.0)
    assert proc.poll() is None  # the first one waits for the run
    started = time.monotonic()
    proc.send_signal(sig)
    proc.communicate(timeout=30)
    assert time.monotonic() - started < 10
    assert proc.returncode != 0
