"""Finds a C++ tool of a build tree for the tests that drive one.

Looked for, in order: the path in the tool's own environment variable, the
build under test (KAVRO_BUILD_DIR), then the newest build/*/ of the checkout
other than the sanitizer trees (build/asan, build/tsan: their tools report
on the uninstrumented libraries they run beside). A test skips when the tool
is not built.
"""

import os
import subprocess
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
SANITIZER_TREES = {"asan", "tsan"}


def _candidates(name, env_var):
    explicit = os.environ.get(env_var)
    if explicit:
        yield Path(explicit)
    build = os.environ.get("KAVRO_BUILD_DIR")
    if build:
        yield Path(build) / "sdk" / "sdk-core" / name
    built = [p for p in (REPO_ROOT / "build").glob(f"*/sdk/sdk-core/{name}")
             if p.parents[2].name not in SANITIZER_TREES]
    yield from sorted(built, key=lambda p: p.stat().st_mtime, reverse=True)


def find_built_tool(name, env_var):
    for path in _candidates(name, env_var):
        if path.is_file() and os.access(path, os.X_OK):
            return path
    pytest.skip(f"{name} is not built (ninja -C build/<dir> {name})")


def quickjs_wasm_or_skip():
    """The QuickJS WASI module: KAVRO_QUICKJS_WASM_PATH, else the one
    scripts/setup.sh builds into a cache outside the checkout (built here when
    missing); the test skips when it cannot be had."""
    explicit = os.environ.get("KAVRO_QUICKJS_WASM_PATH")
    if explicit and Path(explicit).is_file():
        return explicit
    try:
        out = subprocess.run([str(REPO_ROOT / "scripts" / "build_quickjs_wasm.sh")], check=True,
                             capture_output=True, text=True, timeout=600)
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        pytest.skip(f"QuickJS WASI module not available (run scripts/setup.sh): {e}")
    return out.stdout.strip().splitlines()[-1]
