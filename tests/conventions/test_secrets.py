"""Every setting that carries a credential or a URL, with a peer that quotes
it back in every spelling (as sent, JSON-escaped, \\u-escaped, percent-encoded
in either case): nothing of it may reach an exception, a log or progress
line, or what goes to the collector. And one peer's bytes that are not UTF-8
must not make a batch of spans unreadable to the collector. One child
interpreter (scenario.py secrets) runs every case with telemetry on."""

from __future__ import annotations

import functools
import json

import pytest
from conftest import tally
from registry import enumerate_entry_points, settings_registry
from scenario import MARKERS
from test_processes import run_scenario


def test_every_credential_setting_has_its_case():
    found = enumerate_entry_points()["setting"]
    known = settings_registry()
    assert found == set(known), (f"not in the registry: {sorted(found - set(known))}; no longer found: "
                                 f"{sorted(set(known) - found)}")
    for setting, case in known.items():
        tally(setting, f"secret: {case}", 0)


@functools.cache
def _secrets_run(env):
    return run_scenario(env, "secrets", timeout=280)


def _secrets(env):
    proc = _secrets_run(env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stdout + proc.stderr


def leaks(text):
    return [m for m in MARKERS if m in text]


def cases_of(result, prefix):
    return {k: v for k, v in result["errors"].items() if k.startswith(prefix)}


@pytest.mark.parametrize("case", ["lm:", "memory:", "sandbox:remote", "mcp:", "checkpoint:", "worker:"])
def test_an_echoed_credential_reaches_no_error_log_or_export(env, case):
    result, printed = _secrets(env)
    cases = cases_of(result, case)
    assert cases, f"no {case} case ran"
    for name, text in cases.items():
        assert text != "no error", f"{name}: the echoing peer was answered as a success"
        assert not leaks(text), f"{name}: {text}"
        tally(name.split(":")[0] + ":" + name.split(":")[1], "secret echoed")
    if case == "lm:":
        # Six provider families and three call styles, at least.
        assert len({n.split(":")[1] for n in cases}) >= 6 and {n.rsplit(":", 1)[1] for n in cases} == {
            "generate", "stream", "stream_iter"}


def test_nothing_of_a_credential_is_printed_or_exported(env):
    result, printed = _secrets(env)
    assert not leaks(printed), [line for line in printed.splitlines() if leaks(line)][:5]
    exported = [s for s in result["exported"] if leaks(s)]
    assert not exported, exported[:5]
    # What was exported includes the failed calls' error statuses.
    assert any("401" in s or "Unauthorized" in s for s in result["statuses"]), result["statuses"][:5]


def test_a_peers_invalid_utf8_loses_no_span_batch(env):
    result, _ = _secrets(env)
    assert "badutf8" in result["errors"]
    # Each bad answer's span reached the collector, with the bytes replaced.
    bad = [s for s in result["statuses"] if "upstream broke" in s]
    assert len(bad) == 3 and all("\ufffd" in s for s in bad), result["statuses"][-5:]
    tally("LanguageModel.generate", "invalid UTF-8 exported")


def test_worker_progress_lines_mask_the_endpoint(env):
    result, printed = _secrets(env)
    lines = [line for line in printed.splitlines() if line.startswith(("[INFO]", "[ERROR]"))]
    assert any("Connecting to coordinator (http://***@127.0.0.1:9/?token=***)" in line for line in lines), lines
