"""The test run's own time limit (pyproject.toml): a test that runs past it
prints the stack of every thread and ends the run with a failure, also when
native code holds the interpreter (as a stuck extension call would), which a
limit taken by a signal's handler could never interrupt."""

import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

STUCK = {
    # Blocks in native code with the interpreter held: no Python thread runs.
    "holding the interpreter": 'ctypes.PyDLL("libc.so.6").sleep(600)',
    # Blocks with the interpreter free.
    "sleeping": "time.sleep(600)",
}


@pytest.mark.parametrize("how", STUCK, ids=list(STUCK))
def test_a_stuck_test_prints_every_stack_and_fails_the_run(tmp_path, how):
    (tmp_path / "test_stuck.py").write_text(textwrap.dedent(f"""
        import ctypes, threading, time

        def bystander():
            time.sleep(600)

        def test_stuck_here():
            threading.Thread(target=bystander, daemon=True).start()
            {STUCK[how]}

        def test_never_reached():
            pass
        """))
    started = time.monotonic()
    # The project's configuration, with its limits shortened (the methods are its own).
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-c", str(ROOT / "pyproject.toml"),
                        "--rootdir", str(tmp_path), "-o", "timeout=2", "-o", "faulthandler_timeout=4",
                        str(tmp_path / "test_stuck.py")],
                       cwd=tmp_path, capture_output=True, text=True, timeout=300)
    output = r.stdout + r.stderr
    assert r.returncode not in (0, 5), output
    assert time.monotonic() - started < 120, output
    assert "test_stuck_here" in output and "bystander" in output, output
    assert "passed" not in output, output
