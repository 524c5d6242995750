"""Helpers of the worker binding's tests: the stand-in for the SDK's
``kavro.worker`` module and the development platform on sys.path, and a
runner for a PyWorker against the platform on the test's own event loop."""

from __future__ import annotations

import asyncio
import contextlib
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
for extra in (ROOT / "support" / "kavro_stub", ROOT / "platform"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

import devplatform  # noqa: E402,F401

# Telemetry starts with the first worker run; keep its exports on loopback.
os.environ.setdefault("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1")
# The console layer: errors, and the worker's own warnings, which name what its
# delivery gave up (tests count those); failed exports to that port are warnings
# of other targets.
os.environ.setdefault("KAVRO_LOG", "error,kavro_sdk_core::worker=warn")

core = pytest.importorskip("kavro._core")


def child_main(limit: int, after: str = "") -> str:
    """Source of a child process's main(): a worker of the one component
    "greet" whose handler is the script's `handler`, run on the running loop;
    `after` runs once the run returns. The worker is the script's global `w`."""
    return (f"async def main():\n"
            f"    global w\n"
            f"    w = core.PyWorker(core.PyWorkerConfig('svc', '1.0.0', 'python', {limit}))\n"
            f"    w.set_components([core.PyComponentInfo('greet', 'function')])\n"
            f"    w.set_message_handler(handler)\n"
            f"    w.set_event_loop(asyncio.get_running_loop())\n"
            f"    await w.run()\n"
            f"    {after or 'pass'}\n")


@contextlib.contextmanager
def worker_child(source: str):
    """Runs `source` (a worker script) in a child process with its stdout and
    stderr piped; a child still running at the end is killed, and reaped."""
    proc = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            cwd=str(HERE))
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)


def child_paths() -> list[str]:
    """sys.path entries a child process needs for the module under test."""
    build = os.environ.get("KAVRO_BUILD_DIR")
    paths = [str(ROOT / "support" / "kavro_stub")]
    if build:
        paths.insert(0, os.path.join(build, "python"))
    return paths


def response(req, output: bytes = b"", *, success: bool = True, event_type: str = "run.completed",
             error: str | None = None, metadata: dict | None = None, sequence: int | None = None):
    return core.PyExecuteComponentResponse(req.invocation_id, success, output, None, error, metadata,
                                           event_type, None, sequence, None)


async def wait_until(predicate, timeout: float = 10.0, what: str = "condition"):
    """Polls `predicate` from the event loop without blocking it."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        await asyncio.sleep(0.01)


class RunningWorker:
    """A PyWorker whose run() awaitable is a task of the current loop."""

    def __init__(self, worker, task, platform):
        self.worker = worker
        self.task = task
        self.platform = platform

    async def stop(self):
        self.task.cancel()
        try:
            await self.task
        except asyncio.CancelledError:
            pass


async def start_worker(platform, handler, *, components=("greet",), max_concurrency=None, cancel_handler=None,
                       entity_manager=None, service="svc"):
    config = core.PyWorkerConfig(service, "1.0.0", "python", max_concurrency)
    w = core.PyWorker(config)
    w.set_components([core.PyComponentInfo(name, "function") for name in components])
    w.set_message_handler(handler)
    if cancel_handler is not None:
        w.set_cancel_handler(cancel_handler)
    if entity_manager is not None:
        w.set_entity_state_manager(entity_manager)
    w.set_event_loop(asyncio.get_running_loop())
    before = len(platform.coordinator.registered_streams())
    task = asyncio.ensure_future(w.run())
    await wait_until(lambda: len(platform.coordinator.registered_streams()) > before or task.done(),
                     what="registration")
    if task.done():
        task.result()  # raises the run's failure
    return RunningWorker(w, task, platform)


def point_workers_at(address: str, monkeypatch, tmp_path, max_retries: int = 1) -> None:
    """Points new workers at a platform; no engine URL, quick health marker dir."""
    monkeypatch.setenv("KAVRO_COORDINATOR_ENDPOINT", address)
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", address)
    monkeypatch.delenv("KAVRO_ENGINE_URL", raising=False)
    monkeypatch.setenv("KAVRO_HEALTH_DIR", str(tmp_path / "health"))
    monkeypatch.setenv("KAVRO_WORKER_ID", f"w-{os.getpid()}-{time.monotonic_ns()}")
    monkeypatch.setenv("KAVRO_MAX_RETRIES", str(max_retries))


def loop_thread_id() -> int:
    return threading.get_ident()
