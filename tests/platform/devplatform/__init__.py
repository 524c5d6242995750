"""Development platform: a local stand-in for the coordinator, the engine and
the execution engine, for tests and demos.

Importing this package generates the Python protocol modules from
proto/api/v1/*.proto with grpcio-tools (they are never committed) into a cache
directory keyed by the protocol files' hash -- KAVRO_PYGEN_DIR when set, else a
folder in the system temp dir -- and puts that directory on sys.path, so the
modules import as ``api.v1.<name>_pb2``. They are also re-exported here.

grpc_tools.protoc always runs in a child process: its compiler module carries a
protobuf library of its own, and loading it into a process that also loads
kavro._core (which links the system's libprotobuf) binds the process-wide
symbols of one copy to the other's objects, which corrupts memory.
"""

from __future__ import annotations

import hashlib
import importlib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[3]
PROTO_ROOT = REPO_ROOT / "proto"
PROTO_FILES = sorted((PROTO_ROOT / "api" / "v1").glob("*.proto"))


def _cache_dir() -> Path:
    digest = hashlib.sha256()
    for path in PROTO_FILES:
        digest.update(path.relative_to(PROTO_ROOT).as_posix().encode())
        digest.update(b"\0")
        digest.update(path.read_bytes())
        digest.update(b"\0")
    base = os.environ.get("KAVRO_PYGEN_DIR") or os.path.join(tempfile.gettempdir(), "kavro-pygen")
    return Path(base) / digest.hexdigest()[:20]


def _generate(out: Path) -> None:
    # Generate next to the final place and rename, so that concurrent test
    # processes never see a half-written tree.
    out.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=".gen-", dir=out.parent))
    try:
        # Only located here, never imported: the compiler runs in a child.
        spec = importlib.util.find_spec("grpc_tools")
        if spec is None or not spec.submodule_search_locations:
            raise RuntimeError("grpcio-tools is not installed (pip install -r requirements-dev.txt)")
        well_known = Path(next(iter(spec.submodule_search_locations))) / "_proto"
        args = [
            sys.executable,
            "-m",
            "grpc_tools.protoc",
            f"-I{PROTO_ROOT}",
            f"-I{well_known}",
            f"--python_out={staging}",
            f"--grpc_python_out={staging}",
            *(str(p.relative_to(PROTO_ROOT)) for p in PROTO_FILES),
        ]
        done = subprocess.run(args, capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise RuntimeError(f"grpc_tools.protoc failed for {PROTO_ROOT} (exit {done.returncode}): {done.stderr}")
        for pkg in (staging / "api", staging / "api" / "v1"):
            (pkg / "__init__.py").touch()
        try:
            os.rename(staging, out)
        except OSError:
            if not (out / "api" / "v1" / "__init__.py").exists():
                raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def _ensure_generated() -> Path:
    out = _cache_dir()
    if not (out / "api" / "v1" / "__init__.py").exists():
        _generate(out)
    if str(out) not in sys.path:
        sys.path.insert(0, str(out))
    return out


GENERATED_DIR = _ensure_generated()

from api.v1 import component_pb2  # noqa: E402
from api.v1 import coordinator_pb2, coordinator_pb2_grpc  # noqa: E402
from api.v1 import engine_pb2, engine_pb2_grpc  # noqa: E402
from api.v1 import execution_engine_pb2, execution_engine_pb2_grpc  # noqa: E402
from api.v1 import runtime_registry_pb2, runtime_service_pb2  # noqa: E402

from .process import DevPlatformProcess  # noqa: E402
from .server import DevPlatform, RuntimeService  # noqa: E402

__all__ = [
    "DevPlatform",
    "DevPlatformProcess",
    "RuntimeService",
    "GENERATED_DIR",
    "component_pb2",
    "coordinator_pb2",
    "coordinator_pb2_grpc",
    "engine_pb2",
    "engine_pb2_grpc",
    "execution_engine_pb2",
    "execution_engine_pb2_grpc",
    "runtime_registry_pb2",
    "runtime_service_pb2",
]
