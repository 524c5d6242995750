"""The rows that need processes of their own: fork while another thread is
inside a call, and normal interpreter exit with work in flight. One child
interpreter per row covers every entry point (scenario.py)."""

from __future__ import annotations

import functools
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import tally
from registry import AWAITABLES

SCENARIO = Path(__file__).resolve().parent / "scenario.py"
# Entry points that run until stopped have their own worker rows.
ENTRIES = sorted(e for e, v in AWAITABLES.items() if "*" not in v.not_applicable)
CLEAR_FAILURE = ("fork", "forked", "RuntimeError", "not connected", "Not connected", "connect")


def child_env(env):
    import kavro._core

    out = dict(os.environ)
    # The child imports the module under test, wherever this process found it.
    where = str(Path(kavro._core.__file__).resolve().parents[1])
    out["PYTHONPATH"] = os.pathsep.join(filter(None, [where, out.get("PYTHONPATH")]))
    out.update({"CONVENTIONS_PEER_PORT": str(env.peer.port), "CONVENTIONS_MCP_URL": env.mcp_url,
                "CONVENTIONS_PLATFORM": env.platform.address})
    return out


def run_scenario(env, mode, *args, timeout=280):
    proc = subprocess.run([sys.executable, str(SCENARIO), mode, *args], env=child_env(env), capture_output=True,
                          text=True, timeout=timeout)
    return proc


# The fork row goes through the entries one after another in a child
# interpreter; in groups, so that one group's child stays well inside a
# test's time-out on a loaded machine, and parallel test workers share them.
FORK_GROUP = 6


def _fork_group(entry):
    i = ENTRIES.index(entry) // FORK_GROUP * FORK_GROUP
    return tuple(ENTRIES[i:i + FORK_GROUP])


@functools.cache
def _fork_run(env, group):
    # Cached whatever it gives: each entry's cell reads its group's report.
    return run_scenario(env, "fork", *group, timeout=280)


def _fork_results(env, entry):
    proc = _fork_run(env, _fork_group(entry))
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("entry,row", [(e, "fork") for e in ENTRIES], ids=ENTRIES)
def test_fork_while_a_thread_is_inside_a_call(env, entry, row):
    results = _fork_results(env, entry)
    for how in ("os.fork", "multiprocessing"):
        got = results[f"{entry}|{how}"]
        assert got not in ("hung", "cancelled") and not got.startswith("no answer"), f"{how}: {got}"
        assert got == "result" or any(w in got for w in CLEAR_FAILURE) or got.split(":")[0].endswith("Error"), \
            f"{how}: {got}"
    assert results[f"{entry}|parent"] == "alive"
    assert results[f"{entry}|parent_after"] != "hung"
    tally(entry, "fork", 2)


@functools.cache
def _exit_run(env, tmp):
    tmp.mkdir()
    e = child_env(env) | {"TMPDIR": str(tmp), "KAVRO_MEMORY_DB_PATH": str(tmp / "mem" / "m.db"),
                          "OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:9"}
    return subprocess.run([sys.executable, str(SCENARIO), "exit", *ENTRIES], env=e, capture_output=True, text=True,
                          timeout=280)


def test_interpreter_exit_with_every_entry_in_flight(env, tmp_path_factory):
    proc = _exit_run(env, tmp_path_factory.getbasetemp() / "exit-tmp")
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-4000:])
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == {"started": True}
    assert "Fatal Python error" not in proc.stderr and "Segmentation" not in proc.stderr, proc.stderr[-4000:]
    for entry in ENTRIES:
        tally(entry, "exit")
    tally("shutdown_telemetry", "exit")


@pytest.mark.parametrize("entry,row", [("Sandbox", "exit")])
def test_interpreter_exit_leaves_no_workspace_or_temporary_file(env, tmp_path_factory, entry, row):
    tmp = tmp_path_factory.getbasetemp() / "exit-tmp"
    _exit_run(env, tmp)
    # The memory store's database is the one file meant to stay.
    left = sorted(p.name for p in tmp.iterdir() if p.name != "mem")
    assert left == []
    tally(entry, row)
