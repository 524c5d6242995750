"""Fixtures of the durable context's tests.

The development platform runs in a child process here (DevPlatformProcess),
never on a thread of the test process: a control that kept the interpreter
lock while it waits would then fail its test instead of starving the platform
that should answer it. The runtime service client is
process-wide: only test_context.py connects it in this process (to one
platform for the whole module); tests that need a process of their own (the
first connection, an unreachable coordinator) run in a child interpreter.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
PLATFORM_DIR = HERE.parent / "platform"
if str(PLATFORM_DIR) not in sys.path:
    sys.path.insert(0, str(PLATFORM_DIR))

import devplatform  # noqa: E402,F401

core = pytest.importorskip("kavro._core")


def run_isolated(code: str, env: dict[str, str], timeout: float = 60.0) -> dict:
    """Runs `code` in a new interpreter that imports kavro._core as this one
    does; the code prints one JSON object as its last line, returned here."""
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("KAVRO_") or k == "KAVRO_BUILD_DIR"}
    child_env.update(env)
    prelude = textwrap.dedent(f"""
        import json, os, sys
        sys.path[:0] = {json.dumps([p for p in sys.path if p])}
        from kavro import _core as core
    """)
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=child_env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    lines = done.stdout.strip().splitlines()
    assert lines, f"child printed nothing:\n{done.stderr}"
    return json.loads(lines[-1]) | {"_stdout": done.stdout, "_stderr": done.stderr}
