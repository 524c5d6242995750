"""Searches ranked in memory against the same searches run in SQL
(KAVRO_MEMORY_SEARCH_CACHE_MB=0) on one generated database file: the same
records, distances, scores and order (ties included) for every filter, kind,
limit and min_score; writes by another connection seen by the next search;
and the bound on the memory the vectors may hold, measured in a child process
as what it holds beyond the same searches in SQL."""

import asyncio
import json
import os
import random
import sqlite3
import struct
import subprocess
import sys
import textwrap

import pytest
from memory_helpers import DIM, run

core = pytest.importorskip("kavro._core")

T, D = "tenant-m", "deploy-m"
SCOPES = [("session", "s-1"), ("session", "s-2"), ("user", "u-1"), ("user", "u-é"), ("app", "a")]
KINDS = ["fact", "note", "custom"]

INSERT = (
    "INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, "
    "embedding_model, embedding_dim, source_session_id, source_run_id, source_event_id, created_at, updated_at, "
    "deleted_at, embedding) VALUES (?, ?, ?, ?, ?, ?, ?, '{}', 'text-embedding-3-small', ?, NULL, NULL, NULL, "
    "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', ?, ?)"
)


def blob(vector):
    return struct.pack(f"<{len(vector)}f", *vector)


def random_vector(rng):
    return [rng.gauss(0.0, 1.0) for _ in range(DIM)]


def fill(db_path, rows, seed, tenants=((T, D),)):
    """Inserts `rows` rows per tenant and deployment: random vectors, one in
    five a copy of one of a few shared vectors (equal distances to any query,
    spread over scopes and kinds), one in seven soft-deleted. Answers the
    shared vectors."""
    rng = random.Random(seed)
    shared = [random_vector(rng) for _ in range(3)]
    with sqlite3.connect(db_path) as db:
        batch = []
        for tenant, deployment in tenants:
            for i in range(rows):
                scope, scope_id = rng.choice(SCOPES)
                vector = rng.choice(shared) if i % 5 == 0 else random_vector(rng)
                deleted = "2026-01-02 00:00:00" if i % 7 == 3 else None
                batch.append((f"{tenant}-{deployment}-{i}", tenant, deployment, scope, scope_id, rng.choice(KINDS),
                              f"row {i}", DIM, deleted, blob(vector)))
        db.executemany(INSERT, batch)
    return shared


def answer(hits):
    return [(h.record.id, h.record.scope, h.record.scope_id, h.record.kind, h.distance, h.score) for h in hits]


async def gather(rt, searches):
    return await asyncio.gather(*(rt.search(*args, **kw) for args, kw in searches))


SEARCHES = [
    ((T, D, "q0", [("session", "s-1")]), {"limit": 10}),
    ((T, D, "q1", [("session", "s-1"), ("user", "u-1"), ("app", "a")]), {"limit": 25}),
    ((T, D, "q2", SCOPES), {"limit": 1000}),
    ((T, D, "q3", SCOPES), {"limit": 7, "kinds": ["note"]}),
    ((T, D, "q4", [("user", "u-é"), ("session", "s-2")]), {"limit": 50, "kinds": ["fact", "custom"]}),
    ((T, D, "q5", SCOPES), {"limit": 40, "min_score": 0.02}),
    ((T, D, "shared", SCOPES), {"limit": 3}),  # cuts a run of equal distances
    ((T, D, "shared", [("user", "u-1"), ("session", "s-1")]), {"limit": 200, "kinds": ["fact", "note"]}),
    ((T, D, "q6", [("user", "nobody")]), {"limit": 10}),
    ((T, D, "q7", SCOPES), {"limit": 5, "kinds": ["no-such-kind"]}),
    (("tenant-other", D, "q0", SCOPES), {"limit": 10}),
    ((T, "deploy-other", "q0", SCOPES), {"limit": 10}),
]


def test_in_memory_ranking_equals_sql_on_a_generated_store(memory):
    in_sql = memory.build(search_cache_mb="0", failure_policy="require_memory_or_fail")
    in_memory = memory.build(search_cache_mb=None)
    shared = fill(memory.db_path, 1200, seed=11, tenants=[(T, D), ("tenant-other", D), (T, "deploy-other")])
    memory.vectors({"shared": shared[0]})
    expected = [answer(run(lambda: in_sql.search(*args, **kw))) for args, kw in SEARCHES]
    assert any(len(e) >= 3 and e[0][4] == e[1][4] == e[2][4] for e in expected)  # ties are in the fixture
    assert all(expected[:-4]) and not expected[-4] and not expected[-3]
    # One after another, then all at once (answered together in one pass).
    assert [answer(run(lambda: in_memory.search(*args, **kw))) for args, kw in SEARCHES] == expected
    assert [answer(r) for r in run(lambda: gather(in_memory, SEARCHES * 3))] == expected * 3
    # Statistics from ANALYZE (run by another program) may change the order
    # in which SQL visits rows, and so the order of equal distances.
    with sqlite3.connect(memory.db_path) as db:
        db.execute("ANALYZE")
    expected = [answer(run(lambda: in_sql.search(*args, **kw))) for args, kw in SEARCHES]
    assert [answer(r) for r in run(lambda: gather(in_memory, SEARCHES))] == expected


def test_large_batches_split_over_threads_give_the_same_answers(memory):
    in_sql = memory.build(search_cache_mb="0", failure_policy="require_memory_or_fail")
    in_memory = memory.build(search_cache_mb=None)
    fill(memory.db_path, 4000, seed=5)
    searches = [((T, D, f"query {i}", SCOPES[: 1 + i % len(SCOPES)]), {"limit": 5 + i}) for i in range(16)]
    expected = [answer(run(lambda: in_sql.search(*args, **kw))) for args, kw in searches]
    for _ in range(2):
        assert [answer(r) for r in run(lambda: gather(in_memory, searches))] == expected


@pytest.mark.parametrize("journal", ["delete", "wal"])
def test_writes_of_another_connection_and_of_the_runtime_are_seen_by_the_next_search(memory, journal):
    rt = memory.build(failure_policy="require_memory_or_fail")
    with sqlite3.connect(memory.db_path) as db:
        db.execute(f"PRAGMA journal_mode = {journal}")
    fill(memory.db_path, 300, seed=3)
    rng = random.Random(8)
    query = random_vector(rng)
    memory.vectors({"q": query, "saved here": query})
    scope = [("user", "u-1")]
    first = answer(run(lambda: rt.search(T, D, "q", scope, limit=5)))
    assert len(first) == 5
    with sqlite3.connect(memory.db_path) as db:  # another connection: a new nearest row, the old nearest deleted
        db.execute(INSERT, ("outside", T, D, "user", "u-1", "fact", "outside", DIM, None, blob(query)))
        db.execute("UPDATE memory_items SET deleted_at = datetime('now') WHERE id = ?", (first[0][0],))
    second = answer(run(lambda: rt.search(T, D, "q", scope, limit=5)))
    assert second[0][0] == "outside" and abs(second[0][4]) < 1e-6
    assert first[0][0] not in [h[0] for h in second] and second[1:] == first[1:5]
    with sqlite3.connect(memory.db_path) as db:  # its vector replaced in place
        db.execute("UPDATE memory_items SET embedding = ? WHERE id = 'outside'", (blob([-x for x in query]),))
    assert answer(run(lambda: rt.search(T, D, "q", scope, limit=5)))[:4] == first[1:5]
    saved = run(lambda: rt.save(T, D, "user", "u-1", "saved here"))
    assert answer(run(lambda: rt.search(T, D, "q", scope, limit=1)))[0][0] == saved.id
    assert run(lambda: rt.forget(T, D, memory_id=saved.id)) == 1
    assert answer(run(lambda: rt.search(T, D, "q", scope, limit=4))) == first[1:5]


def test_rows_the_matrix_cannot_hold_leave_the_search_to_sql(memory):
    """A vector of another size written by another program fails every search
    of its tenant, in memory as in SQL; other tenants keep searching."""
    rt = memory.build(failure_policy="require_memory_or_fail")
    fill(memory.db_path, 50, seed=2, tenants=[(T, D), ("tenant-other", D)])
    assert run(lambda: rt.search(T, D, "q", SCOPES, limit=3))
    with sqlite3.connect(memory.db_path) as db:
        db.execute(INSERT, ("short", T, D, "app", "a", "fact", "short", 4, None, blob([1.0] * 4)))
    with pytest.raises(RuntimeError, match="vectors must have the same length: 4 != 1536"):
        run(lambda: rt.search(T, D, "q", SCOPES, limit=3))
    assert len(run(lambda: rt.search("tenant-other", D, "q", SCOPES, limit=3))) == 3


CHILD = textwrap.dedent("""
    import asyncio, json, sys
    from kavro._core import KavroMemoryRuntime

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field + ":"))

    async def main():
        rt = await KavroMemoryRuntime.from_env()
        tenants = json.loads(sys.argv[1])
        await rt.search("warm-up", "d", "warm", [("user", "u")], limit=1)
        before = status("VmHWM")
        # Every tenant in turn, then each asked for more than the one before
        # it (the later ones take the room of the earlier ones).
        for t in tenants * 3:
            assert len(await rt.search(t, "d", "q", [("user", "u")], limit=3)) == 3
        for n, t in enumerate(tenants):
            for _ in range(n + 2):
                assert len(await rt.search(t, "d", "q", [("user", "u")], limit=3)) == 3
        print(json.dumps({"peak": status("VmHWM") - before, "held": status("VmRSS") - before}))

    asyncio.run(main())
""")


@pytest.mark.parametrize("tenants, rows, arenas", [
    (5, (1000,), None),              # about 9 MiB of vectors (and halves) each: one fits at a time
    (24, (150, 250, 330, 410), None),  # 1.5 to 4 MiB each, blocks malloc would keep after they go
    (24, (150, 250, 330, 410), "1"),
])
def test_the_vectors_held_stay_within_the_bound(memory, tenants, rows, arenas):
    rt = memory.build()
    names = [f"t{i}" for i in range(tenants)]
    sizes = {"warm-up": 1, **{t: rows[i % len(rows)] for i, t in enumerate(names)}}
    rng = random.Random(1)
    vectors = [blob([rng.random() - 0.5 for _ in range(DIM)]) for _ in range(max(rows))]
    with sqlite3.connect(memory.db_path) as db:
        db.executemany(INSERT, [(f"{t}-{i}", t, "d", "user", "u", "fact", "x", DIM, None, vectors[i])
                                for t, n in sizes.items() for i in range(n)])
    del rt

    def growth(cache_mb):
        env = {k: v for k, v in os.environ.items()}
        env["KAVRO_MEMORY_SEARCH_CACHE_MB"] = cache_mb
        env["PYTHONPATH"] = os.pathsep.join(sys.path)  # the module under test
        if arenas is not None:
            env["MALLOC_ARENA_MAX"] = arenas
        out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(names)], env=env, capture_output=True,
                             text=True, timeout=300)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)

    # The first search of a child only warms up the process (another tenant).
    in_sql, bounded, unbounded = growth("0"), growth("16"), growth("1024")
    mib = 1 << 20
    assert unbounded["held"] - in_sql["held"] > 40 * mib  # the measure sees the vectors held
    # What the process holds at the end and at its peak, beyond what the same
    # searches take in SQL: the bound, and a little for the matrices' texts.
    assert bounded["held"] - in_sql["held"] < 20 * mib, (in_sql, bounded)
    assert bounded["peak"] - in_sql["peak"] < 20 * mib, (in_sql, bounded)
