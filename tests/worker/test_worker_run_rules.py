"""What a PyWorker's run() takes on: the loop it serves (a closed one is
refused), one run at a time, a concurrency limit that costs nothing until
runs use it, and a coordinator's burst of cancels read as fast as a plain
grpc.aio worker reads it."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from exit_status import describe_exit
from workerkit import HERE, child_paths, core, devplatform, response, start_worker, wait_until


def run(coro, limit: float = 120):
    return asyncio.run(asyncio.wait_for(coro, limit))


async def cancelled(task) -> None:
    """Cancels a run's task and waits for it (the run's stop goes on after)."""
    task.cancel()
    try:
        await asyncio.wait_for(task, 30)
    except asyncio.CancelledError:
        pass


# --- the loop given by set_event_loop --------------------------------------------------------

CLOSED_LOOP_CHILD = textwrap.dedent("""
    import asyncio, sys
    sys.path[:0] = {paths!r}
    from kavro import _core as core

    w = core.PyWorker(core.PyWorkerConfig('svc', '1.0.0', 'python', 2))
    w.set_components([core.PyComponentInfo('greet', 'function')])
    w.set_message_handler(lambda req: core.PyExecuteComponentResponse(
        req.invocation_id, True, b'ok', None, None, None, 'run.completed', None, None, None))

    async def set_up():
        w.set_event_loop(asyncio.get_running_loop())

    async def main():
        try:
            await w.run()
        except RuntimeError as e:
            print('REFUSED', e, flush=True)
        else:
            print('RUN RETURNED', flush=True)

    asyncio.run(set_up())  # its loop is closed when it returns
    asyncio.run(main())
""")


def test_a_closed_loop_given_to_set_event_loop_is_refused_and_sigterm_ends_the_process(worker_env, monkeypatch):
    """A set-up asyncio.run gives the worker its loop, a second asyncio.run
    runs it: nothing could answer a run on the closed loop, so run() refuses
    it, naming the loop, before it registers; the process ends (SIGTERM, sent
    once a dispatch had its chance, must end it either way)."""
    p = worker_env
    monkeypatch.setenv("KAVRO_LOG", "error")
    proc = subprocess.Popen([sys.executable, "-c", CLOSED_LOOP_CHILD.format(paths=child_paths())],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(HERE))
    try:
        deadline = time.monotonic() + 30
        while proc.poll() is None and not p.coordinator.registered_streams() and time.monotonic() < deadline:
            time.sleep(0.05)
        if p.coordinator.registered_streams():
            p.coordinator.dispatch(invocation_id="on-closed-loop", component_name="greet")
            time.sleep(2)
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)
    text = out.decode(errors="replace")
    assert proc.returncode == 0, (describe_exit(proc.returncode), text, err.decode(errors="replace"))
    assert "REFUSED The event loop given to set_event_loop() is closed" in text, text
    assert "closed=True" in text, text  # the loop itself is named
    assert not p.coordinator.registered_streams()


def test_a_handler_loop_that_closes_during_the_run_fails_its_dispatches_instead_of_keeping_them(worker_env, capfd):
    """The handlers' loop runs in a thread of its own and closes while the
    worker runs on: a dispatch after that fails at once, saying why, rather
    than holding its slot forever for a loop that is gone, and the run still
    stops when asked."""
    p = worker_env
    other = asyncio.new_event_loop()
    thread = threading.Thread(target=other.run_forever, daemon=True)
    thread.start()
    logged = []

    def failure_logged():
        printed = capfd.readouterr()
        logged.append(printed.out + printed.err)
        return "Failed to call Python handler: the worker's event loop is closed" in "".join(logged)

    async def main():
        w = core.PyWorker(core.PyWorkerConfig("svc", "1.0.0", "python", 1))
        w.set_components([core.PyComponentInfo("greet", "function")])
        w.set_message_handler(lambda req: response(req, b"ran"))
        w.set_event_loop(other)
        task = asyncio.ensure_future(w.run())
        await wait_until(lambda: p.coordinator.registered_streams() or task.done(), what="registration")
        p.coordinator.dispatch(invocation_id="before-close", component_name="greet")
        await wait_until(lambda: p.coordinator.responses(), what="the first reply")
        other.call_soon_threadsafe(other.stop)
        await asyncio.to_thread(thread.join, 30)
        other.close()
        # One slot: the second dispatch runs only once the first gave it back.
        for name in ("after-close-1", "after-close-2"):
            p.coordinator.dispatch(invocation_id=name, component_name="greet")
        await wait_until(lambda: failure_logged() and "after-close-2" in "".join(logged), timeout=30,
                         what="both dispatches after the close failing")
        await cancelled(task)

    run(main())
    replies = {r.invocation_id: r for r in p.coordinator.responses()}
    assert replies["before-close"].success and replies["before-close"].output_data == b"ran"
    assert "after-close-1" not in replies and "after-close-2" not in replies


# --- one run at a time -----------------------------------------------------------------------

def test_a_second_run_beside_a_running_one_is_refused_and_one_after_it_ends_is_not(worker_env):
    """run() while a run is in progress raises RuntimeError and leaves that run
    alone (one registration, its limit kept); once it has ended, run() starts
    again."""
    p = worker_env
    running = 0
    most = 0

    async def handler(req):
        nonlocal running, most
        running += 1
        most = max(most, running)
        await asyncio.sleep(0.2)
        running -= 1
        return response(req)

    async def main():
        w = core.PyWorker(core.PyWorkerConfig("svc", "1.0.0", "python", 2))
        w.set_components([core.PyComponentInfo("greet", "function")])
        w.set_message_handler(handler)
        first = asyncio.ensure_future(w.run())
        await wait_until(lambda: p.coordinator.registered_streams() or first.done(), what="registration")
        with pytest.raises(RuntimeError, match="already running"):
            await asyncio.gather(w.run(), w.run())
        for i in range(4):
            p.coordinator.dispatch(invocation_id=f"one-{i}", component_name="greet")
        await wait_until(lambda: len(p.coordinator.responses()) >= 4, timeout=30, what="four replies")
        assert not first.done()
        await cancelled(first)
        # A cancelled run stops gracefully after its awaitable is done; the
        # worker is free for the next run() from then on.
        again = asyncio.ensure_future(w.run())
        await wait_until(lambda: len(p.coordinator.registered_streams()) >= 2 or again.done(),
                         what="the second registration")
        assert not again.done()
        await cancelled(again)

    run(main())
    assert len(p.coordinator.registered_streams()) == 2
    assert most == 2


# --- the concurrency limit -------------------------------------------------------------------

RSS_CHILD = textwrap.dedent("""
    import asyncio, sys
    sys.path[:0] = {paths!r}
    from kavro import _core as core

    def handler(req):
        return None

    async def main():
        w = core.PyWorker(core.PyWorkerConfig('svc', '1.0.0', 'python', {limit}))
        w.set_components([core.PyComponentInfo('greet', 'function')])
        w.set_message_handler(handler)
        await w.run()

    asyncio.run(main())
""")


def rss_once_registered(platform, limit: int) -> int:
    """The resident set (bytes) of a worker process with `limit`, registered and idle."""
    before = len(platform.coordinator.registered_streams())
    proc = subprocess.Popen([sys.executable, "-c", RSS_CHILD.format(paths=child_paths(), limit=limit)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(HERE))
    try:
        platform.coordinator.wait_for_registration(timeout=30, count=before + 1)
        time.sleep(1)  # the run's start-up settles
        with open(f"/proc/{proc.pid}/status") as f:
            rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
        assert proc.returncode == 0, describe_exit(proc.returncode)
        return rss
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)


def test_a_large_concurrency_limit_costs_nothing_before_any_run(worker_env, monkeypatch):
    monkeypatch.setenv("KAVRO_LOG", "error")
    small = rss_once_registered(worker_env, 100)
    large = rss_once_registered(worker_env, 100_000)
    assert large < small + 32 * 2**20, (small, large)


def test_a_large_limit_still_runs_as_many_at_once_as_come(worker_env):
    """Handler tasks are made as dispatches come: 40 dispatches that each wait
    for all 40 to be running finish under a limit of 100,000."""
    p = worker_env
    n = 40
    started = 0
    all_in = None

    async def handler(req):
        nonlocal started
        started += 1
        if started == n:
            all_in.set()
        await asyncio.wait_for(all_in.wait(), 60)
        return response(req)

    async def main():
        nonlocal all_in
        all_in = asyncio.Event()
        w = await start_worker(p, handler, max_concurrency=100_000)
        for i in range(n):
            p.coordinator.dispatch(invocation_id=f"wide-{i}", component_name="greet")
        await wait_until(lambda: len(p.coordinator.responses()) >= n, timeout=60, what="every reply")
        await w.stop()

    run(main())
    assert sorted(r.invocation_id for r in p.coordinator.responses() if r.success) == sorted(
        f"wide-{i}" for i in range(n))


# --- a burst of cancels ----------------------------------------------------------------------

class PlainWorker:
    """A worker written with grpc.aio alone: registration, then every dispatch
    answered at once; everything else read and dropped."""

    def __init__(self, address: str, worker_id: str) -> None:
        from devplatform import coordinator_pb2 as co
        self.co = co
        self.target = address.removeprefix("http://")
        self.worker_id = worker_id
        self.outbox: asyncio.Queue = asyncio.Queue()

    async def outbound(self):
        co = self.co
        yield co.ServiceMessage(worker_id=self.worker_id, register_service=co.RegisterService(
            service_name="svc", service_version="1.0.0", service_type="python",
            components=[devplatform.component_pb2.ComponentInfo(name="greet", component_type=1)],
            worker_mode=1, max_concurrency=10))
        while True:
            msg = await self.outbox.get()
            if msg is None:
                return
            yield msg

    async def run(self) -> None:
        from grpc import aio
        from devplatform import coordinator_pb2_grpc as co_grpc
        co = self.co
        async with aio.insecure_channel(self.target) as channel:
            stub = co_grpc.WorkerCoordinatorServiceStub(channel)
            call = stub.WorkerStream(self.outbound(), metadata=(("x-kavro-worker-id", self.worker_id),))
            async for msg in call:
                if msg.WhichOneof("message_data") == "dispatch_component":
                    req = msg.dispatch_component
                    self.outbox.put_nowait(co.ServiceMessage(
                        worker_id=self.worker_id, dispatch_component_response=co.DispatchComponentResponse(
                            invocation_id=req.invocation_id, success=True, event_type="run.completed",
                            lease_id=req.lease_id)))


def dispatch_behind_cancels(p, stream, count: int, tag: str) -> float:
    """Seconds from sending `count` cancels of runs the worker never had, then
    one dispatch, until the dispatch's reply is in."""
    from devplatform import coordinator_pb2 as co
    msgs = [co.RuntimeMessage(worker_id=stream.worker_id or "", message_type=co.RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION,
                              cancel_execution=co.CancelExecutionRequest(invocation_id=f"{tag}-gone-{i}"))
            for i in range(count)]
    msgs.append(co.RuntimeMessage(worker_id=stream.worker_id or "", dispatch_component=co.DispatchComponentRequest(
        invocation_id=f"{tag}-after", component_name="greet")))
    replied = stream.responses_received
    began = time.monotonic()
    stream.send_many(msgs)
    assert stream.wait_responses(replied + 1, timeout=120) == replied + 1
    return time.monotonic() - began


def test_a_burst_of_cancels_is_read_about_as_fast_as_a_plain_grpc_aio_worker_reads_it(worker_env):
    """4,000 cancels then a dispatch, to an idle worker: its reply comes within
    a small factor of a plain grpc.aio worker's on the same coordinator (the
    deferred read after a message must not add up per message)."""
    p = worker_env
    n = 4000

    async def main():
        plain = PlainWorker(p.address, "plain-worker")
        plain_task = asyncio.ensure_future(plain.run())
        await wait_until(lambda: p.coordinator.registered_streams() or plain_task.done(), what="plain registration")
        plain_stream = p.coordinator.registered_streams()[-1]
        plain_took = await asyncio.to_thread(dispatch_behind_cancels, p, plain_stream, n, "plain")
        plain.outbox.put_nowait(None)
        plain_task.cancel()
        try:
            await asyncio.wait_for(plain_task, 30)
        except BaseException:  # noqa: BLE001 - its end is not what is measured
            pass

        w = await start_worker(p, lambda req: response(req))
        native_stream = p.coordinator.registered_streams()[-1]
        native_took = await asyncio.to_thread(dispatch_behind_cancels, p, native_stream, n, "native")
        await w.stop()
        return plain_took, native_took

    plain_took, native_took = run(main(), 300)
    # Reading one cancel per 2 ms deferral took 8 s and more here.
    print(f"plain {plain_took:.2f}s native {native_took:.2f}s")
    assert native_took < 4 * plain_took + 2.0, (plain_took, native_took)
