"""A child forked while another thread of the parent is inside a memory call
(os.fork, and multiprocessing's fork start method as process pools use it)
is served on its first call: the store's locks held or waited for by the
parent's tasks are free in the child. The fork happens in a fresh
interpreter (memory_fork_child.py), whose threads are the module's."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("kavro._core")

HERE = Path(__file__).resolve().parent


def test_child_forked_during_a_search_is_served(memory):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("KAVRO_LOG", None)
    proc = subprocess.run([sys.executable, str(HERE / "memory_fork_child.py")], env=env, capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-4000:]
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report == {"os.fork": [0] * 4, "multiprocessing": [0] * 4, "parent": 20}, proc.stderr[-4000:]
