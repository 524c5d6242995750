"""Dispatches per second and worker CPU per dispatch through the native worker
(kavro._core.PyWorker), beside a pure-Python grpc.aio worker that speaks the
same worker-stream protocol to the same kind of coordinator.

    KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/worker_throughput.py [--executions N] [--rounds R]
        [--only native|python] [--handler async|sync] [--in-flight 1,100] [--burst]
        [--telemetry unreachable,off] [--fresh-processes] [--worker-cpus 3] [--baseline-build DIR]
        [--coordinator PATH] [--aa]

The coordinator is bench/fake_coordinator.cc (built with -DKAVRO_BUILD_BENCH=ON,
found in build/bench unless named): a C++ gRPC server that registers the
worker, answers its heartbeats and sends dispatches of a no-op component,
keeping a given number of them unanswered (the in-flight count), at a
fraction of a worker's CPU per dispatch (printed beside each row; mostly its
own wake-ups at one in flight), so the workers' costs are what the rate
shows. Every worker runs in a process of its own, against a coordinator
of its own, so the worker's CPU is read from its own rusage. For each
configuration (handler async or sync, both no-ops; 1 or 100 in flight, the
workers' max_concurrency the same; telemetry set up with its collector
unreachable, or not set up) both workers are started and warmed up, then they
take turns (bench/interleave.py: the order alternates from one round to the
next, a short pause between blocks): a block is N dispatches, timed by the
coordinator from its first send to the last reply. `--burst` pushes a block's
N dispatches in one go instead (the workers still run at most the in-flight
count at once). Printed per worker, as median (min-max) over the rounds:
dispatches/s; worker CPU (user + system, every thread) per dispatch; context
switches per dispatch (the worker's rusage); and the CPU per dispatch of its
coordinator and of this driver, which are not the worker's. The ratios are
native / pure Python, of the medians, and in brackets the spread of the
ratios of each round's pair (which ran side by side, so the machine's load
drifting between rounds leaves them alone).

On a busy machine the CPUs the scheduler gives a process's threads at first
decide much of its figures, for as long as the process lives: two runs of
the same build can differ twofold. `--fresh-processes` starts every side
afresh each round (warmed up before its block), so that luck becomes part of
the spread instead of deciding a whole run.

Both workers do what a user's worker does per dispatch: the native one turns
the request into the binding's request object and the handler's response
object into the reply; the pure-Python one reads the protobuf request and
builds the protobuf reply. Neither has the SDK's Python layer on its path
(kavro.worker and the rest), as a user of the core module alone sees it.

On a virtual machine much of either worker's CPU per dispatch is its threads
waking each other on idle CPUs; `--worker-cpus` confines each worker process
to the CPUs given, which shows what is left without that.

`--baseline-build` adds the native worker of another build directory as a
third candidate, interleaved like the others: an A/B of a change. `--aa`
adds a second native worker of the same build, whose ratio to the first (an
A/A pair) shows how far the same code moves in the same run.

The pure-Python worker never sets telemetry up (there is no OpenTelemetry SDK
to set up in this environment), so "unreachable" only changes the native one.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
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
    sys.path.insert(0, str(PLATFORM_DIR))
    sys.path.insert(0, str(ROOT / "bench"))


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
    await run_until_told(w)


async def run_until_told(w) -> None:
    """Runs a native worker on this loop until the parent's command ends it."""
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
        from interleave import CommandedProcess
        self.process = CommandedProcess([__file__, "--child", kind, address, handler_kind, str(limit)], env,
                                        "worker")
        self.proc = self.process.proc

    def usage(self) -> dict:
        return self.process.command("mark")

    def close(self) -> None:
        self.process.close()


def find_coordinator(given: str | None) -> Path:
    """The fake coordinator's executable: given, from KAVRO_FAKE_COORDINATOR, or in build/bench."""
    for candidate in (given, os.environ.get("KAVRO_FAKE_COORDINATOR"), ROOT / "build" / "bench" / "bench" / "fake_coordinator"):
        if candidate and Path(candidate).is_file():
            return Path(candidate).resolve()
    sys.exit("bench/fake_coordinator is not built; build it with\n"
             "  cmake -G Ninja -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_BUILD_BENCH=ON "
             "-DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_PYTHON=OFF\n"
             "  ninja -C build/bench fake_coordinator\n"
             "or name it with --coordinator")


class FakeCoordinator:
    """bench/fake_coordinator.cc in a process of its own, one command a line."""

    def __init__(self, executable: Path) -> None:
        from interleave import CommandedProcess
        self.process = CommandedProcess([], None, "fake coordinator", program=str(executable))
        self.proc = self.process.proc
        self.address = f"http://127.0.0.1:{self.process.read()['port']}"

    def command(self, *words) -> dict:
        answer = self.process.command(" ".join(str(w) for w in words))
        if "error" in answer:
            raise RuntimeError(f"fake coordinator: {answer['error']}")
        return answer

    def close(self) -> None:
        self.process.close()


class Side:
    """One worker process and its own coordinator, warmed up and ready for rounds."""

    def __init__(self, kind: str, handler_kind: str, limit: int, window: int | None, env: dict, warm: int,
                 coordinator: Path) -> None:
        self.kind = kind
        self.window = window  # None: each block's dispatches pushed in one go
        self.coordinator = FakeCoordinator(coordinator)
        self.child = None
        try:
            address = self.coordinator.address
            env = dict(env, KAVRO_COORDINATOR_ENDPOINT=address, KAVRO_EE_ENDPOINT=address)
            child_kind = kind
            if kind == "baseline":  # the native worker of another build
                env["KAVRO_BUILD_DIR"] = env["KAVRO_BENCH_BASELINE_BUILD"]
                child_kind = "native"
            elif kind == "again":  # a second native worker of this build: the A/A pair
                child_kind = "native"
            self.child = Child(child_kind, address, handler_kind, limit, env)
            if not self.coordinator.command("wait_registered", 30)["registered"]:
                raise TimeoutError(f"{kind}: the worker did not register")
            self.rounds = 0
            self.wall = []
            self.csw = []
            self.platform_cpu = []
            self.block(warm)
        except BaseException:
            self.close()
            raise

    def cpu(self) -> float:
        return self.child.usage()["cpu"]

    def block(self, count: int) -> None:
        before_csw = self.child.usage()["csw"]
        run = self.coordinator.command("run", count, self.window or count, f"r{self.rounds}-")
        self.rounds += 1
        if run["replies"] < count:
            raise TimeoutError(f"{self.kind}: {run['replies']} of {count} replies arrived")
        self.wall.append(run["wall"] / count)
        self.platform_cpu.append(run["cpu"] / count)
        self.csw.append((self.child.usage()["csw"] - before_csw) / count)

    def close(self) -> None:
        if self.child is not None:
            self.child.close()
        self.coordinator.close()


NAMES = {"native": "native PyWorker", "python": "pure-Python grpc.aio", "baseline": "native, baseline build",
         "again": "native, second process"}


def fresh_rounds(kinds: list, make_side, rounds: int, n: int) -> dict:
    """Rounds whose sides (each a worker and its coordinator) are started
    afresh every round, in alternating order, each warmed up first. On a busy
    machine a process keeps the CPUs the scheduler first gave its threads, for
    better or worse; new processes every round turn that luck into spread."""
    from interleave import PAUSE_S
    rows = {k: {"rate": [], "cpu": [], "csw": [], "platform": [], "harness": []} for k in kinds}
    for r in range(rounds):
        order = kinds if r % 2 == 0 else kinds[::-1]
        sides = {}
        try:
            for kind in order:
                sides[kind] = make_side(kind)
            for kind in order:
                side = sides[kind]
                time.sleep(PAUSE_S)
                cpu, own = side.cpu(), time.process_time()
                side.block(n)
                row = rows[kind]
                row["cpu"].append((side.cpu() - cpu) / n)
                row["harness"].append((time.process_time() - own) / n)
                row["rate"].append(1 / side.wall[-1])
                row["csw"].append(side.csw[-1])
                row["platform"].append(side.platform_cpu[-1])
        finally:
            for side in sides.values():
                side.close()
    return rows


def measure(kinds: list, handler_kind: str, limit: int, telemetry: str, n: int, rounds: int,
            worker_cpus: str | None = None, baseline_build: str | None = None, burst: bool = False,
            coordinator: str | None = None, fresh: bool = False) -> dict:
    _paths()
    from interleave import interleave

    executable = find_coordinator(coordinator)
    env = dict(os.environ)
    if worker_cpus:
        env["KAVRO_BENCH_WORKER_CPUS"] = worker_cpus
    if baseline_build:
        env["KAVRO_BENCH_BASELINE_BUILD"] = str(Path(baseline_build).resolve())
    env.setdefault("KAVRO_LOG", "error")
    env.setdefault("KAVRO_OTEL_LOG_FILTER", "error")
    # Unreachable: a loopback port nobody serves. Off: an endpoint the exporters refuse, so set-up fails.
    env["OTEL_EXPORTER_OTLP_ENDPOINT"] = "http://127.0.0.1:1" if telemetry == "unreachable" else "not a url"
    env["KAVRO_HEALTH_DIR"] = tempfile.gettempdir()
    env.pop("KAVRO_ENGINE_URL", None)
    env.pop("PYTHONPATH", None)
    def make_side(kind: str, warm: int) -> Side:
        return Side(kind, handler_kind, limit, None if burst else limit, env, warm, executable)

    if fresh:
        return fresh_rounds(kinds, lambda kind: make_side(kind, min(n, 1000)), rounds, n)
    sides = {}
    try:
        for kind in kinds:
            sides[kind] = make_side(kind, min(n, 500))
        harness = {}
        # The first of the rounds is the interleaved warm-up of both sides together, not counted.
        results = asyncio.run(interleave([(k, s.block, s.cpu) for k, s in sides.items()], rounds + 1, n, harness))
        rows = {}
        for kind, (_, cpu) in results.items():
            side = sides[kind]
            rows[kind] = {"rate": [1 / w for w in side.wall[2:]], "cpu": cpu[1:], "csw": side.csw[2:],
                          "platform": side.platform_cpu[2:], "harness": harness[kind][1:]}
        return rows
    finally:
        for side in sides.values():
            side.close()


def fmt_row(name: str, row: dict) -> str:
    from interleave import spread
    return (f"  {name:<21} {spread(row['rate'], digits=0):>19}/s  CPU {spread(row['cpu'], 1e6):>19} us"
            f"  csw {spread(row['csw']):>15}  coordinator CPU {spread(row['platform'], 1e6)} us"
            f"  driver CPU {spread(row['harness'], 1e6)} us")


def main() -> None:
    import statistics
    ap = argparse.ArgumentParser()
    ap.add_argument("--executions", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--handler", default="async,sync")
    ap.add_argument("--in-flight", "--concurrency", dest="in_flight", default="1,100",
                    help="dispatches the coordinator keeps unanswered, and the workers' max_concurrency")
    ap.add_argument("--burst", action="store_true",
                    help="the coordinator pushes each block's dispatches in one go instead (the workers still "
                         "run at most --in-flight at once)")
    ap.add_argument("--fresh-processes", action="store_true",
                    help="start every worker and its coordinator afresh each round (on a busy machine a "
                         "process's luck with the CPUs it is given lasts as long as the process)")
    ap.add_argument("--telemetry", default="unreachable,off")
    ap.add_argument("--only", choices=("native", "python"), default=None)
    ap.add_argument("--coordinator", default=None,
                    help="the fake coordinator's executable (default: $KAVRO_FAKE_COORDINATOR, or "
                         "build/bench/bench/fake_coordinator)")
    ap.add_argument("--worker-cpus", default=None,
                    help="run each worker process on these CPUs only (e.g. 3): its threads then hand work "
                         "to each other on one CPU instead of waking idle ones")
    ap.add_argument("--baseline-build", default=None,
                    help="also run the native worker of this build directory (its python/ holds kavro), "
                         "interleaved with the others: an A/B of two builds")
    ap.add_argument("--aa", action="store_true",
                    help="also run a second native worker of this build, interleaved like the others: the A/A "
                         "pair whose ratio shows the noise beside an A/B")
    a = ap.parse_args()
    print(f"{a.rounds} rounds of {a.executions} dispatches per worker, interleaved, order alternating; "
          f"{'pushed in one go' if a.burst else 'the coordinator keeps the in-flight count unanswered'}; "
          f"{'every side started afresh each round; ' if a.fresh_processes else ''}"
          "median (min-max) over the rounds; per dispatch: CPU of the worker (all its threads), its context "
          f"switches, CPU of its coordinator and of this driver; load {os.getloadavg()[0]:.1f}")
    kinds = [a.only] if a.only else ["native", "python"]
    if a.baseline_build:
        kinds.append("baseline")
    if a.aa:
        kinds.append("again")
    for telemetry in a.telemetry.split(","):
        for handler in a.handler.split(","):
            for limit in [int(c) for c in a.in_flight.split(",")]:
                print(f"{handler} handler, {limit} in flight, telemetry {telemetry}:", flush=True)
                rows = measure(kinds, handler, limit, telemetry, a.executions, a.rounds, a.worker_cpus,
                               a.baseline_build, a.burst, a.coordinator, a.fresh_processes)
                for kind in kinds:
                    print(fmt_row(NAMES[kind], rows[kind]), flush=True)
                med = {k: {f: statistics.median(v) for f, v in r.items()} for k, r in rows.items()}
                for other in ("python", "baseline", "again"):
                    if "native" in med and other in med:
                        n, p = med["native"], med[other]
                        # Each round's pair ran side by side: their ratios leave out the load's drift.
                        rate = [a / b for a, b in zip(rows["native"]["rate"], rows[other]["rate"])]
                        cpu = [a / b for a, b in zip(rows["native"]["cpu"], rows[other]["cpu"])]
                        print(f"  native / {other:<12} rate {n['rate'] / p['rate']:5.2f}x (rounds "
                              f"{min(rate):.2f}-{max(rate):.2f})   CPU per dispatch {n['cpu'] / p['cpu']:5.2f}x "
                              f"(rounds {min(cpu):.2f}-{max(cpu):.2f})", flush=True)
    print(f"load at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        main()
