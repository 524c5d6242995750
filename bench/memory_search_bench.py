"""Memory search and save beside what a Python developer would write.

Search: 10,000 records of 1536 dimensions in one database file; each search
embeds the query (one request to the fake embeddings server, a child process
on loopback) and ranks by cosine distance in SQL (KavroMemoryRuntime.search,
limit 10, the records converted to Python objects). The baselines keep the
same vectors in a NumPy float32 matrix, embed the query through the same
server (urllib + json) and rank by brute-force cosine with argpartition:
"numpy" with NumPy's default BLAS threads, "numpy 1 thread" with BLAS held to
one thread.

Sixteen searches at once: asyncio.gather of 16 KavroMemoryRuntime.search
calls beside 16 embedding requests at once (a thread each) and one NumPy
matrix product with the 16 queries at its default threads; per block of 16.

Another process writing: before each search a child process (its own sqlite3
connection) inserts one row into the searched tenant, so every search must see
a changed file; the baseline reads the new rows into its matrix (rowid above
the last seen) before ranking. The same with the row written for another
tenant: the searched tenant's rows are unchanged (the baseline has nothing new
to read).

A search after a save: KavroMemoryRuntime.save of a text into the searched
tenant, then a search; beside embed + sqlite3 INSERT into another file + the
vector appended to the NumPy matrix, then embed + NumPy.

A WAL store: another file of the same 10,000 records, written with
journal_mode=WAL by another connection, which then commits one row for another
tenant (pages in the -wal file until a checkpoint); searched by a runtime of
its own, beside embed + NumPy.

Rows alike: a tenant of 12,000 records, copies of one vector nudged by a few
parts in a million (every row within the half-precision first look's margin
of the others), searched by a runtime of its own, beside embed + NumPy.

100,000 records: a second tenant of 100,000 rows in the same file, searched
alone, beside embed + NumPy at its default threads.

Save: KavroMemoryRuntime.save (embedding request + one INSERT) beside urllib +
json + NumPy packing + sqlite3 INSERT of the same row into another file.

Candidates run interleaved (bench/interleave.py): each round runs a block of
searches or saves of each, the order alternating; printed are the median and
spread of the wall time per operation over the rounds and the CPU time per
operation (the embeddings server is another process and not counted).
KAVRO_MEMORY_SEARCH_CACHE_MB is 2048, so that every tenant's vectors fit (the
figures are of searches, not of the bound). The machine's load is printed
with the figures.

Before timing, every query's top 10 from the store is compared with NumPy's.
For context, the ranking alone (NumPy, and the libsql package running the
store's SQL on the same file) is timed once.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/memory_search_bench.py [rounds] [searches] [saves] [big]
(big: rows of the large tenant, 100000; 0 leaves that row out)
"""

import asyncio
import ctypes
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import build_dir  # noqa: F401  (before kavro: picks the module under test)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

import numpy as np  # noqa: E402
from fake_provider_client import FakeProvider  # noqa: E402
from interleave import CommandedProcess, interleave, report  # noqa: E402
from kavro._core import KavroMemoryRuntime  # noqa: E402

DIM = 1536
ROWS = 10_000
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 7
SEARCHES = int(sys.argv[2]) if len(sys.argv) > 2 else 40
SAVES = int(sys.argv[3]) if len(sys.argv) > 3 else 100
BIG_ROWS = int(sys.argv[4]) if len(sys.argv) > 4 else 100_000
CONCURRENT = 16
ALIKE_ROWS = 12_000
BIG_T = "bench-big-tenant"

WRITER = """
import sqlite3, sys, numpy as np
db = sqlite3.connect(sys.argv[1])
db.isolation_level = None
rng = np.random.default_rng(7)
for i, line in enumerate(sys.stdin):
    db.execute(sys.argv[2], (f"w-{sys.argv[3]}-{i}", sys.argv[3], sys.argv[4], f"written {i}", "2026-01-01T00:00:00+00:00",
               "2026-01-01T00:00:00+00:00", rng.standard_normal(1536, dtype=np.float32).tobytes()))
    print("{}", flush=True)
"""
T, D = "bench-tenant", "bench-deploy"

INSERT = (
    "INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, "
    "embedding_model, embedding_dim, source_session_id, source_run_id, source_event_id, created_at, updated_at, "
    "deleted_at, embedding) VALUES (?, ?, ?, 'user', 'u', 'custom', ?, '{}', 'text-embedding-3-small', 1536, NULL, "
    "NULL, NULL, ?, ?, NULL, ?)"
)


def blas_threads():
    """NumPy's OpenBLAS thread count setter, found among the loaded libraries
    (what threadpoolctl does), and the count OpenBLAS chose when it loaded
    (the one the "default threads" rows restore); (None, None) without it.
    The count is OpenBLAS's own, not os.cpu_count(): under an affinity mask
    (taskset) it chose fewer, and restoring the machine's count would run the
    default rows with more BLAS threads than CPUs to run them."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "openblas" in line.lower() and line.rstrip().endswith(".so")}
    for path in paths:
        lib = ctypes.CDLL(path)
        for prefix, suffix in (("scipy_openblas", "64_"), ("openblas", "64_"), ("openblas", "")):
            setter = getattr(lib, f"{prefix}_set_num_threads{suffix}", None)
            getter = getattr(lib, f"{prefix}_get_num_threads{suffix}", None)
            if setter is not None and getter is not None:
                setter.argtypes = [ctypes.c_int]
                getter.restype = ctypes.c_int
                return setter, getter()
    return None, None


def embed(base, text):
    body = json.dumps({"input": [text], "model": "text-embedding-3-small", "encoding_format": "float"}).encode()
    req = urllib.request.Request(base + "/embeddings", data=body, headers={
        "Content-Type": "application/json", "Authorization": "Bearer k"})
    with urllib.request.urlopen(req, timeout=30) as resp:
        answer = json.loads(resp.read())
    return np.asarray(answer["data"][0]["embedding"], dtype=np.float32)


def numpy_rank(matrix, norms, q, k=10):
    sims = matrix @ q / (norms * np.linalg.norm(q))
    top = np.argpartition(-sims, k)[:k]
    return top[np.argsort(-sims[top])]


def main():
    rng = np.random.default_rng(42)
    matrix = rng.standard_normal((ROWS, DIM), dtype=np.float32)
    norms = np.linalg.norm(matrix, axis=1)
    queries = {f"query {i}": rng.standard_normal(DIM, dtype=np.float32) for i in range(SEARCHES)}
    names = list(queries)
    set_blas_threads, default_threads = blas_threads()

    provider = FakeProvider()
    tmp = tempfile.mkdtemp(prefix="memory-bench-")
    try:
        provider.script(embeddings={"dimension": DIM, "vectors": {t: v.tolist() for t, v in queries.items()}})
        base = provider.base("/v1")
        os.environ.update({
            "KAVRO_MEMORY_ENABLED": "1", "KAVRO_MEMORY_DB_PATH": os.path.join(tmp, "memory.db"),
            "KAVRO_MEMORY_FAILURE_POLICY": "require_memory_or_fail", "OPENAI_API_KEY": "k", "OPENAI_BASE_URL": base,
            "KAVRO_MEMORY_SEARCH_CACHE_MB": "2048",
        })

        async def run():
            rt = await KavroMemoryRuntime.from_env()  # creates the table
            db = sqlite3.connect(os.path.join(tmp, "memory.db"))
            now = "2026-01-01T00:00:00+00:00"
            db.executemany(INSERT, ((f"row-{i}", T, D, f"row {i}", now, now, matrix[i].tobytes()) for i in range(ROWS)))
            db.commit()
            db.close()

            # The same top 10, in the same order, for every query.
            agree = 0
            for name in names:
                hits = await rt.search(T, D, name, [("user", "u")], limit=10)
                agree += [h.record.id for h in hits] == [f"row-{i}" for i in numpy_rank(matrix, norms, queries[name])]

            def searches_of(runtime, tenant):
                async def block(n):
                    for i in range(n):
                        await runtime.search(tenant, D, names[i % len(names)], [("user", "u")], limit=10)
                return block

            def numpy_searches(m, m_norms):
                async def block(n):
                    for i in range(n):
                        numpy_rank(m, m_norms, embed(base, names[i % len(names)]))
                return block

            native = searches_of(rt, T)

            def numpy_block(threads):
                async def block(n):
                    if set_blas_threads:
                        set_blas_threads(threads)
                    for i in range(n):
                        numpy_rank(matrix, norms, embed(base, names[i % len(names)]))
                    if set_blas_threads:
                        set_blas_threads(default_threads)
                return block

            candidates = [("KavroMemoryRuntime.search", native), ("embed + numpy", numpy_block(default_threads))]
            if set_blas_threads:
                candidates.append(("embed + numpy 1 thread", numpy_block(1)))
            search = await interleave(candidates, ROUNDS, SEARCHES)

            # Sixteen at once; one operation is a block of sixteen.
            pool = ThreadPoolExecutor(CONCURRENT)

            async def native_many(n):
                for i in range(n):
                    await asyncio.gather(*(rt.search(T, D, names[(i * CONCURRENT + j) % len(names)], [("user", "u")],
                                                     limit=10) for j in range(CONCURRENT)))

            async def numpy_many(n):
                for i in range(n):
                    texts = [names[(i * CONCURRENT + j) % len(names)] for j in range(CONCURRENT)]
                    q = np.stack(list(pool.map(lambda t: embed(base, t), texts)))
                    sims = (matrix @ q.T) / (norms[:, None] * np.linalg.norm(q, axis=1)[None, :])
                    for c in range(CONCURRENT):
                        top = np.argpartition(-sims[:, c], 10)[:10]
                        top[np.argsort(-sims[top, c])]

            many = await interleave([("search x16 (gather)", native_many), ("embed x16 + numpy", numpy_many)],
                                    ROUNDS, max(1, SEARCHES // CONCURRENT))

            # Another process writes one row before each search.
            writer = CommandedProcess(["-c", WRITER, os.path.join(tmp, "memory.db"), INSERT, T, D], dict(os.environ),
                                      "writer")
            reader = sqlite3.connect(os.path.join(tmp, "memory.db"))
            grown = {"matrix": np.empty((ROWS + 4096, DIM), dtype=np.float32), "count": ROWS,
                     "last": reader.execute("SELECT max(rowid) FROM memory_items").fetchone()[0]}
            grown["matrix"][:ROWS] = matrix

            def after_writes(writer):
                """A search after each write of `writer`, natively and in NumPy (which
                reads the searched tenant's new rows into its matrix first)."""
                async def native(n):
                    for i in range(n):
                        writer.command("write")
                        await rt.search(T, D, names[i % len(names)], [("user", "u")], limit=10)

                async def numpy_search(n):
                    for i in range(n):
                        writer.command("write")
                        q = embed(base, names[i % len(names)])
                        for rowid, vec in reader.execute("SELECT rowid, embedding FROM memory_items WHERE rowid > ? "
                                                         "AND tenant_id = ? AND deployment_id = ? AND deleted_at IS "
                                                         "NULL", (grown["last"], T, D)):
                            grown["matrix"][grown["count"]] = np.frombuffer(vec, dtype=np.float32)
                            grown["count"] += 1
                            grown["last"] = rowid
                        m = grown["matrix"][: grown["count"]]
                        numpy_rank(m, np.linalg.norm(m, axis=1), q)
                return native, numpy_search

            native_written, numpy_written = after_writes(writer)
            written = await interleave([("search after a write", native_written),
                                        ("write + embed + read + numpy", numpy_written)], ROUNDS,
                                       max(1, SEARCHES // 4))
            writer.close()

            # Another process writes one row for another tenant before each search.
            other_writer = CommandedProcess(["-c", WRITER, os.path.join(tmp, "memory.db"), INSERT, "bench-other", D],
                                            dict(os.environ), "writer")
            native_other, numpy_other = after_writes(other_writer)
            for _ in range(2):  # the rows written above are read again
                await rt.search(T, D, names[0], [("user", "u")], limit=10)
            other_tenant = await interleave([("search, other tenant written", native_other),
                                             ("write + embed + read + numpy", numpy_other)], ROUNDS,
                                            max(1, SEARCHES // 4))
            other_writer.close()
            reader.close()

            # A save into the searched tenant, then a search.
            # The Python side's saves go to a file of their own, one implicit
            # transaction per statement, as the store runs them.
            other = sqlite3.connect(os.path.join(tmp, "baseline.db"))
            other.execute("CREATE TABLE memory_items (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, deployment_id TEXT "
                          "NOT NULL, scope TEXT NOT NULL, scope_id TEXT NOT NULL, kind TEXT NOT NULL, content TEXT NOT "
                          "NULL, metadata TEXT NOT NULL, embedding_model TEXT NOT NULL, embedding_dim INTEGER NOT NULL, "
                          "source_session_id TEXT, source_run_id TEXT, source_event_id TEXT, created_at TEXT NOT NULL, "
                          "updated_at TEXT NOT NULL, deleted_at TEXT, embedding F32_BLOB(1536) NOT NULL)")
            other.isolation_level = None
            counter = {"native": 0, "python": 0}

            def python_save(prefix):
                """Embeds and inserts the next text; its vector."""
                counter["python"] += 1
                i = counter["python"]
                vec = embed(base, f"{prefix} {i}")
                other.execute(INSERT, (f"{prefix}-{i}", T, D, f"{prefix} {i}", now, now, vec.tobytes()))
                return vec

            async def native_save_search(n):
                for i in range(n):
                    counter["native"] += 1
                    await rt.save(T, D, "user", "u", f"saved before a search {counter['native']}")
                    await rt.search(T, D, names[i % len(names)], [("user", "u")], limit=10)

            async def numpy_save_search(n):
                for i in range(n):
                    vec = python_save("saved before a search")
                    grown["matrix"][grown["count"]] = vec
                    grown["count"] += 1
                    m = grown["matrix"][: grown["count"]]
                    numpy_rank(m, np.linalg.norm(m, axis=1), embed(base, names[i % len(names)]))

            after_save = await interleave([("save, then search", native_save_search),
                                           ("embed + insert, embed + numpy", numpy_save_search)], ROUNDS,
                                          max(1, SEARCHES // 4))

            # A WAL store of the same records, and a tenant of rows alike, each
            # with a runtime and file of its own (dropped after its rows).
            async def runtime_over(file):
                os.environ["KAVRO_MEMORY_DB_PATH"] = os.path.join(tmp, file)
                try:
                    return await KavroMemoryRuntime.from_env()
                finally:
                    os.environ["KAVRO_MEMORY_DB_PATH"] = os.path.join(tmp, "memory.db")

            wal_rt = await runtime_over("wal.db")
            wal_db = sqlite3.connect(os.path.join(tmp, "wal.db"))
            wal_db.execute("PRAGMA journal_mode = WAL")
            wal_db.executemany(INSERT, ((f"row-{i}", T, D, f"row {i}", now, now, matrix[i].tobytes())
                                        for i in range(ROWS)))
            wal_db.commit()
            wal_db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            wal_db.execute(INSERT, ("other-1", "bench-other", D, "other", now, now, matrix[0].tobytes()))
            wal_db.commit()  # new pages, in the -wal file until the next checkpoint
            await wal_rt.search(T, D, names[0], [("user", "u")], limit=10)

            wal = await interleave([("search, WAL store", searches_of(wal_rt, T)),
                                    ("embed + numpy", numpy_block(default_threads))], ROUNDS, SEARCHES)
            del wal_rt
            wal_db.close()

            near_rt = await runtime_over("alike.db")
            alike = np.repeat(matrix[:1], ALIKE_ROWS, axis=0)
            alike *= 1 + 1e-6 * rng.standard_normal((ALIKE_ROWS, DIM), dtype=np.float32)
            alike_norms = np.linalg.norm(alike, axis=1)
            near_db = sqlite3.connect(os.path.join(tmp, "alike.db"))
            near_db.executemany(INSERT, ((f"alike-{i}", T, D, f"alike {i}", now, now, alike[i].tobytes())
                                         for i in range(ALIKE_ROWS)))
            near_db.commit()
            near_db.close()
            await near_rt.search(T, D, names[0], [("user", "u")], limit=10)

            alike_rows = await interleave([("search, rows alike", searches_of(near_rt, T)),
                                           ("embed + numpy (alike)", numpy_searches(alike, alike_norms))],
                                          ROUNDS, SEARCHES)
            del near_rt, alike

            # One tenant of BIG_ROWS records.
            big = None
            if BIG_ROWS:
                big_matrix = np.empty((BIG_ROWS, DIM), dtype=np.float32)
                db = sqlite3.connect(os.path.join(tmp, "memory.db"))
                for start in range(0, BIG_ROWS, 10_000):
                    part = rng.standard_normal((min(10_000, BIG_ROWS - start), DIM), dtype=np.float32)
                    big_matrix[start:start + len(part)] = part
                    db.executemany(INSERT, ((f"big-{start + i}", BIG_T, D, f"big {start + i}", now, now,
                                             part[i].tobytes()) for i in range(len(part))))
                db.commit()
                db.close()
                big_norms = np.linalg.norm(big_matrix, axis=1)
                await rt.search(BIG_T, D, names[0], [("user", "u")], limit=10)

                big = await interleave([("search, 100k records", searches_of(rt, BIG_T)),
                                        ("embed + numpy (100k)", numpy_searches(big_matrix, big_norms))],
                                       ROUNDS, max(1, SEARCHES // 8))

            # Ranking alone, for context.
            start = time.perf_counter()
            for name in names:
                numpy_rank(matrix, norms, queries[name])
            numpy_only = (time.perf_counter() - start) / len(names)
            libsql_rank = None
            try:
                import libsql

                lconn = libsql.connect(os.path.join(tmp, "memory.db"))
                sql = ("SELECT id, vector_distance_cos(embedding, vector32(?)) AS distance FROM memory_items WHERE "
                       "deleted_at IS NULL AND tenant_id = ? AND deployment_id = ? AND ((scope = ? AND scope_id = ?)) "
                       "ORDER BY distance ASC LIMIT ?")
                literals = ["[" + ",".join(repr(float(x)) for x in queries[n]) + "]" for n in names]
                lconn.execute(sql, (literals[0], T, D, "user", "u", 10)).fetchall()
                start = time.perf_counter()
                for lit in literals:
                    lconn.execute(sql, (lit, T, D, "user", "u", 10)).fetchall()
                libsql_rank = (time.perf_counter() - start) / len(literals)
                lconn.close()
            except ImportError:
                pass


            async def native_save(n):
                for _ in range(n):
                    counter["native"] += 1
                    await rt.save(T, D, "user", "s", f"saved text {counter['native']}")

            async def python_saves(n):
                for _ in range(n):
                    python_save("baseline text")

            save = await interleave([("KavroMemoryRuntime.save", native_save),
                                     ("embed + numpy + sqlite3 insert", python_saves)], ROUNDS, SAVES)
            other.close()
            return agree, search, many, written, other_tenant, after_save, wal, alike_rows, big, numpy_only, libsql_rank, save

        (agree, search, many, written, other_tenant, after_save, wal, alike_rows, big, numpy_only, libsql_rank,
         save) = asyncio.run(run())
    finally:
        provider.close()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} CPUs")
    print(f"search over {ROWS} records x {DIM} dims, limit 10; same top 10 as numpy for {agree}/{len(names)} queries")
    print(f"{ROUNDS} rounds, interleaved, order alternating; median (spread min-max) per operation")
    report(f"search, {SEARCHES} per block", search, "KavroMemoryRuntime.search")
    if not set_blas_threads:
        print("  (numpy 1 thread: OpenBLAS not found among the loaded libraries)")
    report(f"{CONCURRENT} searches at once, per block of {CONCURRENT}", many, "search x16 (gather)")
    report("another process writes a row before each search", written, "search after a write")
    report("another process writes a row for another tenant before each search", other_tenant,
           "search, other tenant written")
    report("a save into the searched tenant, then a search", after_save, "save, then search")
    report(f"search over {ROWS} records in a WAL store, pages in the -wal file", wal, "search, WAL store")
    report(f"search over {ALIKE_ROWS} records alike", alike_rows, "search, rows alike")
    if big is not None:
        report(f"search over {BIG_ROWS} records", big, "search, 100k records")
    print(f"  context: numpy ranking alone {numpy_only * 1e3:.2f} ms/search"
          + (f", libsql package on the same SQL {libsql_rank * 1e3:.2f} ms/search (no embedding request)"
             if libsql_rank is not None else ""))
    report(f"save, {SAVES} per block", save, "KavroMemoryRuntime.save")


if __name__ == "__main__":
    main()
