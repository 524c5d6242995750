"""The first Context.with_runtime of a process, each in an interpreter of its
own: one durable sleep from end to end, a coordinator that cannot be reached,
first connections from two threads, and an interpreter that exits while a
control waits."""

from __future__ import annotations

import re
import socket

import devplatform
from conftest import run_isolated

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_one_durable_sleep_end_to_end():
    # The platform answers the timer after a while, with a timer result.
    config = {"coordinator": {"runtime_service": {"script": [{
        "operation": "timer_sleep", "delay": 0.5,
        "reply": {"success": True, "timer_sleep": {"timer_key": "s1:sleep:1500"}}}]}}}
    with devplatform.DevPlatformProcess(config) as p:
        out = run_isolated("""
            ctx = core.Context.with_runtime("tenant-1", "sess-1", "r1", "s1", 1, "inv-1")
            result = ctx.timers().sleep(1.5)
            print(json.dumps({"result": result}))
        """, env={"KAVRO_COORDINATOR_ENDPOINT": p.address, "KAVRO_SERVICE_NAME": "",
                  "KAVRO_REGION": "eu-1", "KAVRO_API_TOKEN": "not-for-the-platform"})
        assert out["result"] is None

        (stream,) = p.streams()
        messages = p.service_messages(stream)
        # One heartbeat right after registration tells whether the stream can be checked later.
        beats = [m for m in messages if m.WhichOneof("message_type") == "health_check"]
        assert len(beats) == 1 and beats[0].health_check.status == 1
        first, sent = [m for m in messages if m not in beats]
        # The stream registered as a runtime client, under a fresh worker id in the routing header.
        worker_id = stream["metadata"]["x-kavro-worker-id"]
        assert UUID4.match(worker_id)
        assert stream["registered"] and first.worker_id == worker_id and not first.metadata
        reg = first.register_service
        assert (reg.service_name, reg.service_version, reg.service_type, reg.worker_mode) == \
            ("", "1.0.0", "runtime-client", 1)  # a set but empty name is used as it is
        assert not reg.components and reg.deployment_id == "" and reg.max_concurrency == 0
        assert not {f.name for f, _ in reg.ListFields()} & {"deployment_id", "max_concurrency"}
        assert reg.metadata["KAVRO_REGION"] == "eu-1"
        assert {"KAVRO_SYS_OS", "KAVRO_SYS_ARCH", "KAVRO_COORDINATOR_ENDPOINT"} <= set(reg.metadata)
        assert "KAVRO_API_TOKEN" not in reg.metadata

        # One request on that stream: the timer of 1.5 s in step s1 of run r1.
        assert sent.WhichOneof("message_type") == "runtime_service_request"
        assert sent.worker_id == worker_id and not sent.metadata
        request = sent.runtime_service_request
        assert UUID4.match(request.request_id) and request.session_id == "sess-1"
        t = request.timer_sleep
        assert (t.run_id, t.step_id, t.duration_ms, t.timer_key, t.timer_id) == \
            ("r1", "s1", 1500, "s1:sleep:1500", "r1:s1:s1:sleep:1500")
        assert not t.HasField("scheduled_for") and not t.metadata


def test_defaults_and_given_worker_id():
    with devplatform.DevPlatformProcess({"coordinator": {"runtime_service": {"auto_reply": True}}}) as p:
        run_isolated("""
            core.Context.with_runtime("t", "s", "r", "st", 0).runtime().checkpoint()
            print("{}")
        """, env={"KAVRO_COORDINATOR_ENDPOINT": p.address, "KAVRO_WORKER_ID": "worker-7",
                  "KAVRO_DEPLOYMENT_ID": "dep-3"})
        (stream,) = p.streams()
        first = p.service_messages(stream)[0]
        assert stream["metadata"]["x-kavro-worker-id"] == first.worker_id == "worker-7"
        reg = first.register_service
        assert (reg.service_name, reg.service_version, reg.deployment_id) == \
            ("adk-runtime-client", "1.0.0", "dep-3")


def test_unreachable_coordinator_gives_a_context_without_runtime_and_a_later_call_connects():
    out = run_isolated("""
        import devplatform
        core.init_telemetry("adk-test", "0")  # the console layer shows the warning
        ctx = core.Context.with_runtime("t", "s", "r", "st", 1)
        errors = []
        for call in (lambda: ctx.tasks().spawn("child"), lambda: ctx.timers().sleep(1)):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        skipped = ctx.timers().sleep(0)
        sys.stdout.flush()
        # Nothing was kept: once a coordinator answers, the next context connects.
        with devplatform.DevPlatformProcess({"coordinator": {"runtime_service": {"auto_reply": True}}}) as p:
            os.environ["KAVRO_COORDINATOR_ENDPOINT"] = p.address
            core.Context.with_runtime("t", "s", "r", "st", 1).timers().sleep(0.01)
            requests = len(p.runtime_requests("timer_sleep"))
        print(json.dumps({"errors": errors, "skipped": skipped, "requests": requests}))
    """, env={"KAVRO_COORDINATOR_ENDPOINT": f"http://127.0.0.1:{closed_port()}",
              "OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:1",
              "KAVRO_LOG": "off,kavro_sdk_python::adk=warn"})
    assert out["errors"] == ["Service unavailable: durable task controls unavailable in this context",
                             "Service unavailable: durable timer controls unavailable in this context"]
    assert out["skipped"] is None
    assert out["requests"] == 1
    warnings = [line for line in out["_stdout"].splitlines() if "Runtime service client unavailable: " in line]
    assert len(warnings) == 1 and "gRPC transport error: " in warnings[0], out["_stdout"]


def test_a_waiting_control_lets_runtime_threads_that_need_python_through():
    # Awaitables of another thread complete while the control waits; each
    # completion needs Python on a runtime thread. Had the control kept the
    # GIL, they would hold every runtime thread and the control's answer, which
    # arrives on those threads, would never be read: the process would hang.
    config = {"coordinator": {"runtime_service": {"auto_reply": True, "delay": 1.0}}}
    with devplatform.DevPlatformProcess(config) as p:
        out = run_isolated(f"""
            import asyncio, threading
            ctx = core.Context.with_runtime("t", "s", "r", "st", 1)
            ready, outcomes = threading.Event(), []

            async def many_failures():
                clients = [core.PyCheckpointClient("http://127.0.0.1:{closed_port()}") for _ in range(64)]
                pending = [asyncio.ensure_future(c.connect()) for c in clients]
                ready.set()
                outcomes.extend(type(r).__name__ for r in await asyncio.gather(*pending, return_exceptions=True))

            loop_thread = threading.Thread(target=lambda: asyncio.run(many_failures()))
            loop_thread.start()
            ready.wait()
            result = ctx.timers().sleep(2)
            loop_thread.join(30)
            print(json.dumps({{"result": result, "outcomes": sorted(set(outcomes)), "count": len(outcomes)}}))
        """, env={"KAVRO_COORDINATOR_ENDPOINT": p.address}, timeout=60)
    assert out["result"] is None
    assert out["count"] == 64 and out["outcomes"] == ["ConnectionError"]


def test_first_connections_of_two_threads_let_python_run_and_end_with_one_client():
    # Registration takes a second: meanwhile another thread's Python keeps
    # ticking, and both threads connect at once. The first client stored is
    # the one both contexts use; the other is released.
    config = {"coordinator": {"registration_delay": 1.0, "runtime_service": {"auto_reply": True}}}
    with devplatform.DevPlatformProcess(config) as p:
        out = run_isolated("""
            import threading, time
            done, ticks, errors = threading.Event(), [0], []

            def tick():
                while not done.is_set():
                    time.sleep(0.01)
                    ticks[0] += 1

            def connect(run_id):
                try:
                    core.Context.with_runtime("t", "s", run_id, "st", 1).runtime().checkpoint()
                except Exception as e:
                    errors.append(repr(e))

            ticker = threading.Thread(target=tick)
            ticker.start()
            threads = [threading.Thread(target=connect, args=(f"run-{i}",)) for i in range(2)]
            t0 = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            elapsed = time.monotonic() - t0
            done.set()
            ticker.join(10)
            print(json.dumps({"errors": errors, "ticks": ticks[0], "elapsed": elapsed}))
        """, env={"KAVRO_COORDINATOR_ENDPOINT": p.address})
        checkpoints = p.runtime_requests("run_checkpoint")
    assert out["errors"] == []
    assert 1.0 <= out["elapsed"] < 1.9, out  # one after the other: 2 s
    assert out["ticks"] >= 30, out  # about 100 while the registrations wait
    assert sorted(r.run_checkpoint.run_id for _, r in checkpoints) == ["run-0", "run-1"]
    assert len({stream for stream, _ in checkpoints}) == 1


def test_interpreter_exit_while_a_daemon_thread_waits():
    # A daemon thread's durable sleep is answered while the interpreter
    # finalises (an object of __main__ holds finalisation open in its
    # __del__): the thread must not take the GIL back then, and the process
    # ends normally instead of aborting.
    config = {"coordinator": {"runtime_service": {"auto_reply": True, "delay": 0.5}}}
    with devplatform.DevPlatformProcess(config) as p:
        out = run_isolated("""
            import threading, time
            ctx = core.Context.with_runtime("t", "s", "r", "st", 1)
            ctx.timers().sleep(0.001)  # connected before the race

            class SlowTeardown:
                def __del__(self, sleep=time.sleep, dumps=json.dumps, out=sys.stdout):
                    sleep(1.5)  # the answer arrives meanwhile
                    out.write(dumps({"teardown": "done"}) + "\\n")
                    out.flush()

            keeper = SlowTeardown()
            threading.Thread(target=ctx.timers().sleep, args=(60,), daemon=True).start()
            time.sleep(0.2)
        """, env={"KAVRO_COORDINATOR_ENDPOINT": p.address}, timeout=30)
        sleeps = p.runtime_requests("timer_sleep")
    assert out["teardown"] == "done"
    assert [r.timer_sleep.duration_ms for _, r in sleeps] == [1, 60000]


def test_ctrl_c_ends_a_durable_wait_on_the_main_thread():
    # The platform never answers: only the interrupt can end the wait.
    import json
    import os
    import signal
    import subprocess
    import sys
    import textwrap
    import time

    with devplatform.DevPlatformProcess({"coordinator": {"runtime_service": {"auto_reply": False}}}) as p:
        env = {k: v for k, v in os.environ.items() if not k.startswith("KAVRO_") or k == "KAVRO_BUILD_DIR"}
        env["KAVRO_COORDINATOR_ENDPOINT"] = p.address
        code = textwrap.dedent(f"""
            import json, sys, time
            sys.path[:0] = {json.dumps([x for x in sys.path if x])}
            from kavro import _core as core
            ctx = core.Context.with_runtime("t", "s", "r", "st", 1, "inv-1")
            print("waiting", flush=True)
            try:
                ctx.signals().wait("never")
                print(json.dumps({{"ended": "answered"}}), flush=True)
            except KeyboardInterrupt:
                print(json.dumps({{"ended": "interrupted", "at": time.monotonic()}}), flush=True)
        """)
        child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "waiting"
            p.wait_runtime_requests(1, timeout=10)  # the wait has begun
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=10)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert child.returncode == 0, err
        ended = json.loads(out.strip().splitlines()[-1])
        assert ended["ended"] == "interrupted"
        assert ended["at"] - sent < 1.0  # as for time.sleep (same clock: time.monotonic is system-wide)


def test_a_call_checking_a_stream_that_another_check_retires_goes_on_a_new_connection():
    # Every heartbeat is answered 6.5 s late; requests at once. A's signal
    # wait keeps the stream busy, so A's own check of the quiet stream sends a
    # heartbeat at about 12 s and gives up (retiring the stream) 5 s later.
    # B's checkpoint at 15 s (its context made before) checks the same stored
    # stream, and the late answer to A's heartbeat passes B's check. B must
    # not be handed the retired stream.
    config = {"coordinator": {"heartbeat_delay": 6.5, "runtime_service": {"auto_reply": True, "script": [
        {"operation": "signal_wait", "delay": 22.0, "reply": {"success": True, "signal_wait": {"delivered": True}}}]}}}
    with devplatform.DevPlatformProcess(config) as p:
        out = run_isolated("""
            import threading, time
            ctx = core.Context.with_runtime("t", "s", "run-a", "st", 1)
            b_ctx = core.Context.with_runtime("t", "s", "run-b", "st", 1)
            t0 = time.monotonic()
            outcomes = {}

            def call(name, control):
                try:
                    control()
                    outcomes[name] = ["ok", round(time.monotonic() - t0, 1)]
                except RuntimeError as e:
                    outcomes[name] = [str(e), round(time.monotonic() - t0, 1)]

            a = threading.Thread(target=call, args=("a", lambda: ctx.signals().wait("approve")))
            a.start()
            time.sleep(max(0.0, t0 + 15.0 - time.monotonic()))
            call("b", lambda: b_ctx.runtime().checkpoint("b"))
            a.join(30)
            print(json.dumps(outcomes))
        """, env={"KAVRO_COORDINATOR_ENDPOINT": p.address}, timeout=90)
        sent = [(stream, r.WhichOneof("operation")) for stream, r in p.runtime_requests()]
        registered = [s for s in p.streams() if s["registered"]]
    assert out["b"][0] == "ok", out
    assert out["a"][0] == "ok", out  # the late coordinator still answers the request waiting on the old stream
    assert len(registered) == 2
    assert sent == [(0, "signal_wait"), (1, "run_checkpoint")]  # B's request went on the new connection only
