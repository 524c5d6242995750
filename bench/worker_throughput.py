"""Executions per second through the native worker (kavro._core.PyWorker) with
a no-op async handler, beside a pure-Python grpc.aio worker that speaks the
same worker-stream protocol to the same development platform in the same run.

    KAVRO_BUILD_DIR=build/<dir> python3 bench/worker_throughput.py [--executions N] [--rounds R]

Both workers run on this process's asyncio loop; the platform serves from its
own thread. Each round pushes N dispatches and times them until the last
reply has reached the platform; the best round of each worker counts. The
printed ratio is native / pure Python (higher is better for the native one).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
build = os.environ.get("KAVRO_BUILD_DIR")
if build:
    sys.path.insert(0, str(Path(build) / "python"))
sys.path.insert(0, str(ROOT / "tests" / "support" / "kavro_stub"))
sys.path.insert(0, str(ROOT / "tests" / "platform"))

os.environ.setdefault("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1")  # loopback only
os.environ.setdefault("KAVRO_LOG", "error")
os.environ.setdefault("KAVRO_OTEL_LOG_FILTER", "error")

import grpc  # noqa: E402
from grpc import aio  # noqa: E402

import devplatform  # noqa: E402
from devplatform import coordinator_pb2 as co  # noqa: E402
from devplatform import coordinator_pb2_grpc as co_grpc  # noqa: E402

from kavro import _core as core  # noqa: E402


async def wait_for(predicate, timeout: float = 120.0) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError("benchmark round did not finish")
        await asyncio.sleep(0.002)


def replies_with(platform, prefix: str) -> int:
    return sum(1 for r in platform.coordinator.responses() if r.invocation_id.startswith(prefix))


async def timed_round(platform, prefix: str, n: int) -> float:
    t0 = time.perf_counter()
    for i in range(n):
        platform.coordinator.dispatch(invocation_id=f"{prefix}{i}", component_name="noop", lease_id=f"L{i}",
                                      input_data=b"{}")
    await wait_for(lambda: replies_with(platform, prefix) >= n)
    return time.perf_counter() - t0


# --- the native worker ------------------------------------------------------------------------

async def native_noop(req):
    return core.PyExecuteComponentResponse(req.invocation_id, True, b"{}", None, None, None, "run.completed",
                                           None, None, None)


async def bench_native(platform, n: int, rounds: int) -> float:
    os.environ["KAVRO_WORKER_ID"] = "bench-native"
    w = core.PyWorker(core.PyWorkerConfig("bench", "1.0.0", "python", 100))
    w.set_components([core.PyComponentInfo("noop", "function")])
    w.set_message_handler(native_noop)
    w.set_event_loop(asyncio.get_running_loop())
    before = len(platform.coordinator.registered_streams())
    task = asyncio.ensure_future(w.run())
    await wait_for(lambda: len(platform.coordinator.registered_streams()) > before, 30)
    best = min([await timed_round(platform, f"native-{r}-", n) for r in range(rounds)])
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    return n / best


# --- the pure-Python worker -------------------------------------------------------------------

class PythonWorker:
    """Registration, then each dispatch runs as its own asyncio task whose reply
    joins the outbound queue, like the native pool with an unbounded limit."""

    def __init__(self, address: str, worker_id: str) -> None:
        self.target = address.removeprefix("http://")
        self.worker_id = worker_id
        self.outbox: asyncio.Queue = asyncio.Queue()

    async def outbound(self):
        yield co.ServiceMessage(worker_id=self.worker_id, register_service=co.RegisterService(
            service_name="bench", service_version="1.0.0", service_type="python",
            components=[devplatform.component_pb2.ComponentInfo(name="noop", component_type=1)],
            worker_mode=1, max_concurrency=100))
        while True:
            msg = await self.outbox.get()
            if msg is None:
                return
            yield msg

    async def handle(self, req) -> None:
        await asyncio.sleep(0)  # the no-op handler's await
        self.outbox.put_nowait(co.ServiceMessage(
            worker_id=self.worker_id,
            dispatch_component_response=co.DispatchComponentResponse(
                invocation_id=req.invocation_id, success=True, output_data=b"{}", event_type="run.completed",
                lease_id=req.lease_id)))

    async def run(self) -> None:
        async with aio.insecure_channel(self.target) as channel:
            stub = co_grpc.WorkerCoordinatorServiceStub(channel)
            call = stub.WorkerStream(self.outbound(), metadata=(("x-kavro-worker-id", self.worker_id),))
            tasks = set()
            async for msg in call:
                if msg.WhichOneof("message_data") == "dispatch_component":
                    t = asyncio.ensure_future(self.handle(msg.dispatch_component))
                    tasks.add(t)
                    t.add_done_callback(tasks.discard)


async def bench_python(platform, n: int, rounds: int) -> float:
    w = PythonWorker(platform.address, "bench-python")
    before = len(platform.coordinator.registered_streams())
    task = asyncio.ensure_future(w.run())
    await wait_for(lambda: len(platform.coordinator.registered_streams()) > before, 30)
    best = min([await timed_round(platform, f"python-{r}-", n) for r in range(rounds)])
    w.outbox.put_nowait(None)
    task.cancel()
    try:
        await task
    except (asyncio.CancelledError, grpc.RpcError):
        pass
    return n / best


async def main(n: int, rounds: int) -> None:
    with devplatform.DevPlatform() as platform:
        os.environ["KAVRO_COORDINATOR_ENDPOINT"] = platform.address
        os.environ["KAVRO_EE_ENDPOINT"] = platform.address
        os.environ.pop("KAVRO_ENGINE_URL", None)
        native = await bench_native(platform, n, rounds)
        python = await bench_python(platform, n, rounds)
    print(f"executions per round : {n} (best of {rounds})")
    print(f"native PyWorker      : {native:10.0f} executions/s")
    print(f"pure-Python grpc.aio : {python:10.0f} executions/s")
    print(f"ratio native/python  : {native / python:10.2f}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--executions", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    asyncio.run(main(a.executions, a.rounds))
