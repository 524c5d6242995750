"""The process-wide journal queue: the first PyWorker.initialize publishes its
worker's queue, and log_from_python feeds the log records of streaming runs
into it. Runs in a fresh interpreter, since the cell is written once per
process."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import workerkit

SCRIPT = textwrap.dedent("""
    import json
    from kavro import _core as core

    def worker():
        return core.PyWorker(core.PyWorkerConfig("svc", "1", "python"))

    core.log_from_python("INFO", "before any worker", run_id="r-0", is_streaming=True)
    first, second = worker(), worker()
    first.initialize()
    second.initialize()
    core.log_from_python("INFO", "streamed", run_id="r-1", is_streaming=True)
    core.log_from_python("INFO", "not streamed", run_id="r-1", is_streaming=False)
    core.log_from_python("INFO", "no run", is_streaming=True)
    print(json.dumps([first.flush_workflow_checkpoints(), second.flush_workflow_checkpoints()]))
""")


def test_first_initialized_queue_receives_streaming_logs(tmp_path):
    env = dict(os.environ)
    paths = [str(Path(p)) for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["KAVRO_COORDINATOR_ENDPOINT"] = "http://127.0.0.1:1"
    env["KAVRO_LOG"] = "error"
    out = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().splitlines()[-1] == "[1, 0]"
    assert workerkit.core  # the same build as the other tests
