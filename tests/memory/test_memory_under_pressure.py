"""The memory store where a server process meets the world: another program
truncating the database file while searches read it, a burst of saves under a
descriptor limit, and scope filter lists of any length. Hostile runs happen in
a child process, so that a signal ending it is seen as its exit status."""

import json
import math
import os
import random
import resource
import shutil
import sqlite3
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from exit_status import describe_exit
from memory_helpers import DIM, run

pytest.importorskip("kavro._core")

T, D = "tenant-p", "deploy-p"
# The embedder's connection bound (OpenAiEmbedder::kMaxConnections).
EMBEDDER_CONNECTIONS = 32

INSERT = (
    "INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, "
    "embedding_model, embedding_dim, created_at, updated_at, embedding) "
    "VALUES (?, ?, ?, ?, ?, 'custom', ?, '{}', 'text-embedding-3-small', 1536, 'now', 'now', ?)"
)


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def spawn(script, **kwargs):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(), **kwargs)


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"child did not finish in {timeout} s; stderr: {err[-2000:]}")
    return out, err


# --- another program truncates the file --------------------------------------------------------

SEARCHER = """
    import asyncio, json, sys
    from kavro._core import KavroMemoryRuntime

    async def main():
        rt = await KavroMemoryRuntime.from_env()
        await rt.search("%(t)s", "%(d)s", "q", [("user", "u")], limit=10)
        print("ready", flush=True)
        answered = raised = 0
        for _ in range(%(searches)d):
            try:
                hits = await rt.search("%(t)s", "%(d)s", "q", [("user", "u")], limit=10)
                assert isinstance(hits, list)
                answered += 1
            except RuntimeError:
                raised += 1
        print(json.dumps({"answered": answered, "raised": raised}), flush=True)

    asyncio.run(main())
"""


def seed_rows(path, rows, rng):
    db = sqlite3.connect(path)
    db.executemany(INSERT, ((f"row-{i}", T, D, "user", "u", f"row {i}",
                             struct.pack(f"<{DIM}f", *(rng.uniform(-1, 1) for _ in range(DIM))))
                            for i in range(rows)))
    db.commit()
    db.close()


def test_truncating_the_file_during_searches_never_ends_the_process(memory, tmp_path):
    memory.build(failure_policy="require_memory_or_fail")  # creates the table
    rng = random.Random(49)
    seed_rows(memory.db_path, 1500, rng)
    template = tmp_path / "template.db"
    shutil.copyfile(memory.db_path, template)
    size = template.stat().st_size
    script = SEARCHER % {"t": T, "d": D, "searches": 60}
    outcomes = []
    for attempt in range(20):
        shutil.copyfile(template, memory.db_path)
        proc = spawn(script)
        try:
            assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
            time.sleep(rng.uniform(0.0, 0.05))
            # Cut to nothing, into the first pages, or mid-table.
            os.truncate(memory.db_path, [0, 4096 * 3, size // 2, size - 4096][attempt % 4])
        finally:
            out, err = finish(proc, 120)
        assert proc.returncode == 0, f"try {attempt}: child {describe_exit(proc.returncode)}; stderr: {err[-2000:]}"
        counts = json.loads(out.splitlines()[-1])
        assert counts["answered"] + counts["raised"] == 60
        outcomes.append(counts)
    # The cut is seen: some searches after it fail (with an error, not a signal).
    assert sum(c["raised"] for c in outcomes) > 0


# --- a burst of saves under a descriptor limit -------------------------------------------------

BURST = """
    import asyncio, json, os, sys
    from kavro._core import KavroMemoryRuntime

    async def main():
        rt = await KavroMemoryRuntime.from_env()
        assert await rt.save("%(t)s", "%(d)s", "user", "u", "warm up") is not None
        print(len(os.listdir("/proc/self/fd")), flush=True)
        sys.stdin.readline()
        saved = await asyncio.gather(*(rt.save("%(t)s", "%(d)s", "user", "u", f"text {i}")
                                       for i in range(%(saves)d)))
        print(json.dumps({"saved": sum(r is not None for r in saved)}), flush=True)

    asyncio.run(main())
"""


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))


def test_a_burst_of_saves_under_ulimit_shares_a_bounded_set_of_connections(memory):
    memory.build()  # best effort, as a server runs it: a failed save answers None
    proc = spawn(BURST % {"t": T, "d": D, "saves": 3000}, preexec_fn=limit_descriptors)
    peak = 0
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            try:
                peak = max(peak, len(os.listdir(f"/proc/{proc.pid}/fd")))
            except OSError:
                pass
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    try:
        line = proc.stdout.readline()
        assert line.strip().isdigit(), proc.stderr.read()
        baseline = int(line)
        sampler.start()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        out, err = finish(proc, 600)
    finally:
        done.set()
        if sampler.is_alive():
            sampler.join()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, f"child {describe_exit(proc.returncode)}; stderr: {err[-2000:]}"
    assert json.loads(out.splitlines()[-1]) == {"saved": 3000}, err[-2000:]
    # The warm process already holds one connection; during the burst the
    # store adds at most its journal, the embedder up to its bound.
    assert 0 < peak <= baseline + EMBEDDER_CONNECTIONS + 8, (baseline, peak)
    assert len(memory.embedding_requests()) == 3001
    db = sqlite3.connect(memory.db_path)
    try:
        assert db.execute("SELECT count(*) FROM memory_items").fetchone()[0] == 3001
    finally:
        db.close()


# --- scope filter lists of any length ----------------------------------------------------------

def cosine_distance(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return 1.0 - dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def brute_force(db_path, query, filters, limit):
    wanted = set(filters)
    db = sqlite3.connect(db_path)
    try:
        rows = db.execute("SELECT id, scope, scope_id, embedding FROM memory_items WHERE tenant_id = ? AND "
                          "deployment_id = ? AND deleted_at IS NULL", (T, D)).fetchall()
    finally:
        db.close()
    ranked = sorted((cosine_distance(query, struct.unpack(f"<{DIM}f", blob)), rid)
                    for rid, scope, scope_id, blob in rows if (scope, scope_id) in wanted)
    return [rid for _, rid in ranked[:limit]]


# A scope id with a NUL byte beside its prefix: only the exact one may match.
PAIRS = [(scope, f"{scope[0]}-{i}") for scope in ("session", "user", "app") for i in range(8)]
PAIRS += [("user", "nul\x00id"), ("user", "nul"), ("app", "ünïcode ✓")]


@pytest.mark.parametrize("count", [1, 20, 997, 998, 5000])
def test_any_number_of_scope_filters_finds_what_brute_force_finds(memory, count):
    rt = memory.build(failure_policy="require_memory_or_fail")
    rng = random.Random(count)
    query = [rng.uniform(-1, 1) for _ in range(DIM)]
    memory.vectors({"q": query})
    for n, (scope, scope_id) in enumerate(PAIRS):
        for copy in range(2):
            run(lambda: rt.save(T, D, scope, scope_id, f"{scope}/{scope_id}/{copy}", memory_id=f"m{n}-{copy}"))
    run(lambda: rt.save("other-tenant", D, "user", "u-1", "elsewhere"))

    present = rng.sample(PAIRS, k=1 if count == 1 else 12)
    if count > 1 and ("user", "nul\x00id") not in present:
        present[0] = ("user", "nul\x00id")
    absent = [(rng.choice(("session", "user", "app")), f"absent-{i}") for i in range(count - len(present))]
    filters = present + absent
    rng.shuffle(filters)
    assert len(filters) == count

    hits = run(lambda: rt.search(T, D, "q", filters, limit=100))
    expected = brute_force(memory.db_path, query, filters, 100)
    assert [h.record.id for h in hits] == expected
    assert len(expected) == 2 * len(set(present))
    nul = {h.record.scope_id for h in hits if h.record.scope_id.startswith("nul")}
    assert nul == {scope_id for _, scope_id in present if scope_id.startswith("nul")}
    # The kinds and the limit still apply beside a long filter list.
    assert run(lambda: rt.search(T, D, "q", filters, kinds=["other"], limit=100)) == []
    assert [h.record.id for h in run(lambda: rt.search(T, D, "q", filters, limit=3))] == expected[:3]
