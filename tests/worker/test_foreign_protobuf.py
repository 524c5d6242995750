"""A process that loads another protobuf build before kavro._core.

grpcio-tools' compiler module carries its own, newer protobuf. Loaded first,
it makes the dynamic loader bind protobuf's process-wide unique symbols of the
system's libprotobuf (which kavro._core links) to the other copy's objects,
whose layouts differ; what follows depends on the heap layout, which the
size of the environment moves. Users hit the same when their process loads
another protobuf or gRPC build. The project's own tools keep the compiler out
of such processes (the development platform runs it in a child); this test
loads it on purpose, under several environment sizes, and runs one worker
round trip in each, each in a child process so that a crash is caught and
named.

The repaired wheel has no unique symbols left in the libraries it carries
(scripts/release.sh), so there the round trip must pass; a build directory's
module links the system's libprotobuf and may still fail.
"""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from exit_status import describe_exit

from workerkit import core  # noqa: F401  (skips the module without kavro._core)

HERE = Path(__file__).resolve().parent

CHILD = textwrap.dedent(
    """
    import os, sys
    sys.path.insert(0, os.path.join(sys.argv[1], "..", "support"))
    if os.environ.get("KAVRO_BUILD_DIR"):
        sys.path.insert(0, os.path.join(os.environ["KAVRO_BUILD_DIR"], "python"))
    sys.path.insert(0, sys.argv[1])
    import grpc_tools._protoc_compiler  # the foreign protobuf, loaded first on purpose

    import asyncio
    from workerkit import devplatform, response, start_worker, wait_until

    async def handler(req):
        return response(req, b"echo:" + req.input_data)

    async def main(p):
        w = await start_worker(p, handler)
        p.coordinator.dispatch(invocation_id="run-1", component_name="greet", input_data=b"hi", lease_id="L")
        replies = await wait_until(p.coordinator.responses, what="reply")
        await w.stop()
        return replies

    with devplatform.DevPlatform() as p:
        import time
        os.environ["KAVRO_COORDINATOR_ENDPOINT"] = p.address
        os.environ["KAVRO_EE_ENDPOINT"] = p.address
        os.environ.pop("KAVRO_ENGINE_URL", None)
        os.environ["KAVRO_WORKER_ID"] = f"w-{os.getpid()}-{time.monotonic_ns()}"
        os.environ["KAVRO_MAX_RETRIES"] = "1"
        (r,) = asyncio.run(asyncio.wait_for(main(p), 60))
    assert (r.invocation_id, r.output_data) == ("run-1", b"echo:hi"), r
    print("round trip ok")
    """
)

# Bytes of padding added to the environment: each moves the heap layout.
ENV_PADDING = [0, 3000, 40000, 200000]


def _from_repaired_wheel() -> bool:
    spec = importlib.util.find_spec("kavro._core")
    return bool(spec and spec.origin and (Path(spec.origin).parent.parent / "kavro_core.libs").is_dir())


def test_worker_round_trip_after_foreign_protobuf(tmp_path, request):
    if not _from_repaired_wheel():
        request.applymarker(pytest.mark.xfail(
            strict=False,
            reason="a build directory's kavro._core links the system libprotobuf, whose unique symbols bind to "
            "another protobuf's; the repaired wheel carries its own copy with them rebound"))
    pytest.importorskip("grpc_tools")
    failures = []
    for padding in ENV_PADDING:
        env = dict(os.environ)
        env["KAVRO_HEALTH_DIR"] = str(tmp_path / f"health-{padding}")
        env["KAVRO_LOG"] = "error"
        env["OTEL_EXPORTER_OTLP_ENDPOINT"] = "http://127.0.0.1:1"
        for i in range(0, padding, 16384):  # one string of the environment holds at most 128 KiB
            env[f"KAVRO_TEST_ENV_PADDING_{i // 16384}"] = "x" * min(16384, padding - i)
        done = subprocess.run([sys.executable, "-c", CHILD, str(HERE)], env=env, capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0 or "round trip ok" not in done.stdout:
            failures.append(f"padding {padding}: {describe_exit(done.returncode)}\n{done.stderr[-1500:]}")
    assert not failures, "\n".join(failures)
