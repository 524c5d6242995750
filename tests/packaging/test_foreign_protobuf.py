"""kavro._core in a process that already carries another protobuf and gRPC.

grpcio-tools' compiler module holds its own, newer protobuf. Loaded first, its
process-wide unique symbols used to capture ours (the dynamic loader binds such
symbols by name across the whole process), and our protobuf then worked on
objects of the other's layout: an abort, a segfault or silent corruption,
depending on the heap layout. The size of the environment moves that layout, so
the same round trip runs under several sizes, each in its own process.

The repaired wheel's libraries have no unique symbols left (scripts/release.sh);
a build directory's module still links the system's protobuf, so the test runs
against the installed wheel (scripts/wheel_test.sh) and skips otherwise.
"""

import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("grpc_tools")

TESTS = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module", autouse=True)
def installed_wheel():
    spec = importlib.util.find_spec("kavro._core")
    if spec is None or not spec.origin:
        pytest.skip("kavro._core is not importable")
    if not (Path(spec.origin).parent.parent / "kavro_core.libs").is_dir() and not os.environ.get(
            "KAVRO_FOREIGN_PROTOBUF_ANYWAY"):
        pytest.skip("kavro._core is not from a repaired wheel (scripts/wheel_test.sh runs this)")

CHILD = textwrap.dedent(
    """
    import asyncio, os, sys
    import grpc_tools._protoc_compiler  # the other protobuf, loaded first
    import kavro._core as core
    sys.path[:0] = [{worker!r}, {platform!r}, {stub!r}]
    import devplatform
    from workerkit import response, start_worker, wait_until

    async def main(p):
        async def handler(req):
            return response(req, b"echo:" + req.input_data)
        w = await start_worker(p, handler)
        p.coordinator.dispatch(invocation_id="run-1", component_name="greet", input_data=b"hi", lease_id="L")
        replies = await wait_until(p.coordinator.responses, what="reply")
        await w.stop()
        return replies

    with devplatform.DevPlatform() as p:
        os.environ.update(KAVRO_COORDINATOR_ENDPOINT=p.address, KAVRO_EE_ENDPOINT=p.address,
                          KAVRO_WORKER_ID="w-foreign", KAVRO_MAX_RETRIES="1")
        (r,) = asyncio.run(asyncio.wait_for(main(p), 60))
    assert (r.invocation_id, r.success, r.output_data) == ("run-1", True, b"echo:hi"), r
    print("round trip ok")
    """
)


@pytest.mark.parametrize("env_padding", [0, 24, 333, 4_096, 40_000, 250_000])
def test_worker_round_trip_after_grpc_tools_loaded(env_padding, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KAVRO_") or k == "KAVRO_BUILD_DIR"}
    env.update(KAVRO_LOG="error", OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:1",
               KAVRO_HEALTH_DIR=str(tmp_path / "health"), KAVRO_PYGEN_DIR=str(tmp_path / "pygen"))
    build = os.environ.get("KAVRO_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.path.join(build, "python") + os.pathsep + env.get("PYTHONPATH", "")
    # One variable holds at most 128 KiB; large paddings take several.
    for i in range(0, env_padding, 30_000):
        env[f"KAVRO_TEST_PADDING_{i}"] = "x" * min(30_000, env_padding - i)
    code = CHILD.format(worker=str(TESTS / "worker"), platform=str(TESTS / "platform"),
                        stub=str(TESTS / "support" / "kavro_stub"))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, f"exit {r.returncode}\n{r.stdout[-2000:]}\n{r.stderr[-4000:]}"
    assert "round trip ok" in r.stdout
