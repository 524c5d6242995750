"""Dispatches per second and worker CPU per dispatch through the native worker
(kavro._core.PyWorker), beside a pure-Python grpc.aio worker that speaks the
same worker-stream protocol to the same development platform.

    KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/worker_throughput.py [--executions N] [--rounds R]
        [--only native|python] [--handler async|sync] [--concurrency 1,100] [--telemetry unreachable,off]
        [--worker-cpus 3]

Every measurement runs in processes of its own: the development platform
(tests/platform/run_devplatform.py) and one worker process, so the worker's
CPU is read from its own rusage and the platform's work never shares its
interpreter lock. For each configuration (handler async or sync, both
no-ops; max_concurrency 1 or 100; telemetry set up with its collector
unreachable, or not set up) and each worker, a round pushes N dispatches in
one go and ends when the platform has counted N replies (a counter, no
rescan). The best round counts. Printed per worker: dispatches/s, worker
CPU (user + system) per dispatch, and, when `perf` can count them, futex
calls and context switches per dispatch. The ratios are native / pure Python.

On a virtual machine most of either worker's CPU per dispatch is its
threads waking each other on idle CPUs; `--worker-cpus` confines each
worker process to the CPUs given, which shows what is left without that.

The pure-Python worker never sets telemetry up (there is no OpenTelemetry SDK
to set up in this environment), so "unreachable" only changes the native one.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PLATFORM_DIR = ROOT / "tests" / "platform"


def _paths() -> None:
    build = os.environ.get("KAVRO_BUILD_DIR")
    if build:
        sys.path.insert(0, str(Path(build) / "python"))
    sys.path.insert(0, str(ROOT / "tests" / "support" / "kavro_stub"))
    sys.path.insert(0, str(PLATFORM_DIR))


# --- the worker process ----------------------------------------------------------------------

def _usage() -> dict:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return {"cpu": r.ru_utime + r.ru_stime, "csw": r.ru_nvcsw + r.ru_nivcsw}


def _serve_commands(loop: asyncio.AbstractEventLoop, done: asyncio.Future) -> None:
    """The driver writes one line per measurement mark; the answer is this process's rusage."""
    def on_line() -> None:
        line = sys.stdin.readline()
        if not line:
            if not done.done():
                done.set_result(None)
            return
        sys.stdout.write(json.dumps(_usage()) + "\n")
        sys.stdout.flush()
    loop.add_reader(sys.stdin.fileno(), on_line)


async def _native_child(address: str, handler_kind: str, limit: int) -> None:
    from kavro import _core as core

    def reply(req):
        return core.PyExecuteComponentResponse(req.invocation_id, True, b"{}", None, None, None, "run.completed",
                                               None, None, None)

    async def async_handler(req):
        await asyncio.sleep(0)  # the no-op handler's await, as in the pure-Python worker
        return reply(req)

    os.environ["KAVRO_WORKER_ID"] = "bench-native"
    w = core.PyWorker(core.PyWorkerConfig("bench", "1.0.0", "python", limit))
    w.set_components([core.PyComponentInfo("noop", "function")])
    w.set_message_handler(async_handler if handler_kind == "async" else reply)
    loop = asyncio.get_running_loop()
    w.set_event_loop(loop)
    done = loop.create_future()
    _serve_commands(loop, done)
    task = asyncio.ensure_future(w.run())
    await asyncio.wait([task, done], return_when=asyncio.FIRST_COMPLETED)
    task.cancel()
    try:
        await task
    except BaseException:  # noqa: BLE001 - the run's end is not measured
        pass


class PythonWorker:
    """Registration, then each dispatch runs as its own asyncio task (at most
    `limit` at once) whose reply joins the outbound queue."""

    def __init__(self, address: str, worker_id: str, handler_kind: str, limit: int) -> None:
        from devplatform import coordinator_pb2 as co
        self.co = co
        self.target = address.removeprefix("http://")
        self.worker_id = worker_id
        self.handler_kind = handler_kind
        self.limit = limit
        self.outbox: asyncio.Queue = asyncio.Queue()
        self.slots = asyncio.Semaphore(limit)

    async def outbound(self):
        import devplatform
        co = self.co
        yield co.ServiceMessage(worker_id=self.worker_id, register_service=co.RegisterService(
            service_name="bench", service_version="1.0.0", service_type="python",
            components=[devplatform.component_pb2.ComponentInfo(name="noop", component_type=1)],
            worker_mode=1, max_concurrency=self.limit))
        while True:
            msg = await self.outbox.get()
            if msg is None:
                return
            yield msg

    def reply(self, req):
        co = self.co
        return co.ServiceMessage(
            worker_id=self.worker_id,
            dispatch_component_response=co.DispatchComponentResponse(
                invocation_id=req.invocation_id, success=True, output_data=b"{}", event_type="run.completed",
                lease_id=req.lease_id))

    async def async_handler(self, req):
        await asyncio.sleep(0)  # the no-op handler's await
        return self.reply(req)

    async def handle(self, req) -> None:
        try:
            if self.handler_kind == "async":
                msg = await self.async_handler(req)
            else:
                msg = self.reply(req)
            self.outbox.put_nowait(msg)
        finally:
            self.slots.release()

    async def run(self) -> None:
        from grpc import aio
        from devplatform import coordinator_pb2_grpc as co_grpc
        async with aio.insecure_channel(self.target) as channel:
            stub = co_grpc.WorkerCoordinatorServiceStub(channel)
            call = stub.WorkerStream(self.outbound(), metadata=(("x-kavro-worker-id", self.worker_id),))
            tasks = set()
            async for msg in call:
                if msg.WhichOneof("message_data") == "dispatch_component":
                    await self.slots.acquire()
                    t = asyncio.ensure_future(self.handle(msg.dispatch_component))
                    tasks.add(t)
                    t.add_done_callback(tasks.discard)


async def _python_child(address: str, handler_kind: str, limit: int) -> None:
    w = PythonWorker(address, "bench-python", handler_kind, limit)
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    _serve_commands(loop, done)
    task = asyncio.ensure_future(w.run())
    await asyncio.wait([task, done], return_when=asyncio.FIRST_COMPLETED)
    w.outbox.put_nowait(None)
    task.cancel()
    try:
        await task
    except BaseException:  # noqa: BLE001
        pass


def child_main(kind: str, address: str, handler_kind: str, limit: int) -> None:
    _paths()
    cpus = os.environ.get("KAVRO_BENCH_WORKER_CPUS")
    if cpus:
        os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})
    if kind == "native":
        asyncio.run(_native_child(address, handler_kind, limit))
    else:
        asyncio.run(_python_child(address, handler_kind, limit))


# --- the driver ------------------------------------------------------------------------------

class Child:
    def __init__(self, kind: str, address: str, handler_kind: str, limit: int, env: dict) -> None:
        self.proc = subprocess.Popen([sys.executable, __file__, "--child", kind, address, handler_kind, str(limit)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)

    def usage(self) -> dict:
        self.proc.stdin.write("mark\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the worker process exited")
        return json.loads(line)

    def close(self) -> None:
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class PerfCounter:
    """futex calls and context switches of one process, counted by `perf stat` while it runs."""

    EVENTS = "syscalls:sys_enter_futex,context-switches"

    def __init__(self, pid: int) -> None:
        self.out = tempfile.NamedTemporaryFile(prefix="kavro-perf-", suffix=".csv", delete=False)
        self.out.close()
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-e", self.EVENTS, "-p", str(pid), "-o", self.out.name],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # attached before the round starts

    def stop(self) -> dict:
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(10)
        counts = {}
        for line in Path(self.out.name).read_text().splitlines():
            parts = line.split(",")
            if len(parts) > 2 and parts[0].strip().isdigit():
                counts[parts[2]] = int(parts[0])
        os.unlink(self.out.name)
        return {"futex": counts.get("syscalls:sys_enter_futex"), "csw": counts.get("context-switches")}


def perf_available() -> bool:
    if shutil.which("perf") is None:
        return False
    r = subprocess.run(["perf", "stat", "-x,", "-e", PerfCounter.EVENTS, "--", "true"],
                       capture_output=True, text=True)
    return r.returncode == 0 and "not supported" not in r.stderr and "<not" not in r.stderr


def measure(kind: str, handler_kind: str, limit: int, telemetry: str, n: int, rounds: int, use_perf: bool,
            worker_cpus: str | None = None) -> dict:
    _paths()
    from devplatform.process import DevPlatformProcess

    env = dict(os.environ)
    if worker_cpus:
        env["KAVRO_BENCH_WORKER_CPUS"] = worker_cpus
    env.setdefault("KAVRO_LOG", "error")
    env.setdefault("KAVRO_OTEL_LOG_FILTER", "error")
    # Unreachable: a loopback port nobody serves. Off: an endpoint the exporters refuse, so set-up fails.
    env["OTEL_EXPORTER_OTLP_ENDPOINT"] = "http://127.0.0.1:1" if telemetry == "unreachable" else "not a url"
    env["KAVRO_HEALTH_DIR"] = tempfile.gettempdir()
    env.pop("KAVRO_ENGINE_URL", None)
    with DevPlatformProcess() as platform:
        env["KAVRO_COORDINATOR_ENDPOINT"] = platform.address
        env["KAVRO_EE_ENDPOINT"] = platform.address
        child = Child(kind, platform.address, handler_kind, limit, env)
        try:
            platform.wait_streams(1, timeout=30, registered=True)
            sent = 0

            def one_round(prefix: str, count: int) -> float:
                nonlocal sent
                t0 = time.perf_counter()
                platform.command("dispatch_many", count=count, prefix=prefix)
                sent += count
                got = platform.command("wait_responses", timeout=310, count=sent, within=300)["responses"]
                if got < sent:
                    raise TimeoutError(f"{kind}: {got} of {sent} replies arrived")
                return time.perf_counter() - t0

            one_round("warm-", min(n, 500))
            best = None
            for r in range(rounds):
                counter = PerfCounter(child.proc.pid) if use_perf else None
                before = child.usage()
                elapsed = one_round(f"r{r}-", n)
                after = child.usage()
                counts = counter.stop() if counter else {}
                row = {"rate": n / elapsed, "cpu_us": (after["cpu"] - before["cpu"]) / n * 1e6,
                       "csw": (after["csw"] - before["csw"]) / n}
                if counts.get("futex") is not None:
                    row["futex"] = counts["futex"] / n
                if counts.get("csw") is not None:
                    row["csw_perf"] = counts["csw"] / n
                if best is None or row["rate"] > best["rate"]:
                    best = row
            return best
        finally:
            child.close()


def fmt_row(name: str, row: dict) -> str:
    futex = f"{row['futex']:7.1f}" if "futex" in row else "      -"
    csw = row.get("csw_perf", row["csw"])
    return f"  {name:<22}{row['rate']:10.0f}/s {row['cpu_us']:9.1f} us CPU {futex} futex {csw:6.1f} csw"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--executions", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--handler", default="async,sync")
    ap.add_argument("--concurrency", default="1,100")
    ap.add_argument("--telemetry", default="unreachable,off")
    ap.add_argument("--only", choices=("native", "python"), default=None)
    ap.add_argument("--no-perf", action="store_true")
    ap.add_argument("--worker-cpus", default=None,
                    help="run each worker process on these CPUs only (e.g. 3): its threads then hand work "
                         "to each other on one CPU instead of waking idle ones")
    a = ap.parse_args()
    use_perf = not a.no_perf and perf_available()
    print(f"dispatches per round: {a.executions} (best of {a.rounds}); per dispatch: worker CPU, "
          f"futex calls{'' if use_perf else ' (perf unavailable)'}, context switches")
    kinds = [a.only] if a.only else ["native", "python"]
    for telemetry in a.telemetry.split(","):
        for handler in a.handler.split(","):
            for limit in [int(c) for c in a.concurrency.split(",")]:
                print(f"{handler} handler, max_concurrency {limit}, telemetry {telemetry}:")
                rows = {}
                for kind in kinds:
                    rows[kind] = measure(kind, handler, limit, telemetry, a.executions, a.rounds, use_perf,
                                         a.worker_cpus)
                    print(fmt_row("native PyWorker" if kind == "native" else "pure-Python grpc.aio", rows[kind]),
                          flush=True)
                if len(rows) == 2:
                    n, p = rows["native"], rows["python"]
                    print(f"  ratio native/python   rate {n['rate'] / p['rate']:5.2f}   "
                          f"CPU {n['cpu_us'] / p['cpu_us']:5.2f}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        main()
