"""Memory search and save beside what a Python developer would write.

Search: 10,000 records of 1536 dimensions in one database file; each search
embeds the query (one request to the fake embeddings server on loopback) and
ranks by cosine distance in SQL (KavroMemoryRuntime.search, limit 10). The
baseline keeps the same vectors in a NumPy float32 matrix, embeds the query
through the same server (urllib + json) and ranks by brute-force cosine with
argpartition. The baseline's pure NumPy ranking time is printed too.

Save: KavroMemoryRuntime.save (embedding request + one INSERT) beside urllib +
json + NumPy packing + sqlite3 INSERT of the same row into another file.

For context the same search SQL is also timed in the libsql package on the
same file (ranking only, query vector given), beside the store's own
vector_distance_cos.

The 10,000 rows are written with sqlite3 in the store's own layout (F32 blobs),
which is also what makes the file readable by libSQL.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/memory_search_bench.py [searches] [saves]
"""

import asyncio
import json
import os
import sqlite3
import sys
import tempfile
import time
import urllib.request

_build = os.environ.get("KAVRO_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "python"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

import numpy as np  # noqa: E402
from fake_provider_client import FakeProvider  # noqa: E402
from kavro._core import KavroMemoryRuntime  # noqa: E402

DIM = 1536
ROWS = 10_000
SEARCHES = int(sys.argv[1]) if len(sys.argv) > 1 else 50
SAVES = int(sys.argv[2]) if len(sys.argv) > 2 else 300
T, D = "bench-tenant", "bench-deploy"

INSERT = (
    "INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, "
    "embedding_model, embedding_dim, source_session_id, source_run_id, source_event_id, created_at, updated_at, "
    "deleted_at, embedding) VALUES (?, ?, ?, 'user', 'u', 'custom', ?, '{}', 'text-embedding-3-small', 1536, NULL, "
    "NULL, NULL, ?, ?, NULL, ?)"
)


def embed(base, text):
    body = json.dumps({"input": [text], "model": "text-embedding-3-small", "encoding_format": "float"}).encode()
    req = urllib.request.Request(base + "/embeddings", data=body, headers={
        "Content-Type": "application/json", "Authorization": "Bearer k"})
    with urllib.request.urlopen(req, timeout=30) as resp:
        answer = json.loads(resp.read())
    return np.asarray(answer["data"][0]["embedding"], dtype=np.float32)


def baseline_search(base, matrix, norms, text, k=10):
    q = embed(base, text)
    return numpy_rank(matrix, norms, q, k)


def numpy_rank(matrix, norms, q, k=10):
    sims = matrix @ q / (norms * np.linalg.norm(q))
    top = np.argpartition(-sims, k)[:k]
    return top[np.argsort(-sims[top])]


async def timed(n, make):
    start = time.perf_counter()
    last = None
    for i in range(n):
        last = await make(i)
    return (time.perf_counter() - start) / n, last


def main():
    rng = np.random.default_rng(42)
    matrix = rng.standard_normal((ROWS, DIM), dtype=np.float32)
    norms = np.linalg.norm(matrix, axis=1)
    queries = {f"query {i}": rng.standard_normal(DIM, dtype=np.float32) for i in range(SEARCHES)}

    provider = FakeProvider()
    tmp = tempfile.mkdtemp(prefix="memory-bench-")
    try:
        provider.script(embeddings={"dimension": DIM, "vectors": {t: v.tolist() for t, v in queries.items()}})
        base = provider.base("/v1")
        os.environ.update({
            "KAVRO_MEMORY_ENABLED": "1", "KAVRO_MEMORY_DB_PATH": os.path.join(tmp, "memory.db"),
            "KAVRO_MEMORY_FAILURE_POLICY": "require_memory_or_fail", "OPENAI_API_KEY": "k", "OPENAI_BASE_URL": base,
        })

        async def run():
            rt = await KavroMemoryRuntime.from_env()  # creates the table
            db = sqlite3.connect(os.path.join(tmp, "memory.db"))
            now = "2026-01-01T00:00:00+00:00"
            db.executemany(INSERT, ((f"row-{i}", T, D, f"row {i}", now, now, matrix[i].tobytes()) for i in range(ROWS)))
            db.commit()
            db.close()

            names = list(queries)
            # Warm-up (connections, page cache) on both sides. The native side
            # runs first: once NumPy has used its BLAS threads they spin for a
            # while and would take CPU time from the runtime's threads.
            await rt.search(T, D, names[0], [("user", "u")])
            native_s, _ = await timed(SEARCHES, lambda i: rt.search(T, D, names[i], [("user", "u")], limit=10))
            baseline_search(base, matrix, norms, names[0])

            async def py_search(i):
                return baseline_search(base, matrix, norms, names[i])

            base_s, _ = await timed(SEARCHES, py_search)
            start = time.perf_counter()
            for name in names:
                numpy_rank(matrix, norms, queries[name])
            numpy_only = (time.perf_counter() - start) / SEARCHES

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
                libsql_rank = (time.perf_counter() - start) / SEARCHES
                lconn.close()
            except ImportError:
                pass

            # Both sides rank the same records.
            hits = await rt.search(T, D, names[-1], [("user", "u")], limit=10)
            expected = [f"row-{i}" for i in numpy_rank(matrix, norms, queries[names[-1]])]
            agree = [h.record.id for h in hits] == expected

            # Save throughput.
            native_save, _ = await timed(SAVES, lambda i: rt.save(T, D, "user", "s", f"saved text {i}"))
            other = sqlite3.connect(os.path.join(tmp, "baseline.db"))
            other.execute("CREATE TABLE memory_items (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, deployment_id TEXT "
                          "NOT NULL, scope TEXT NOT NULL, scope_id TEXT NOT NULL, kind TEXT NOT NULL, content TEXT NOT "
                          "NULL, metadata TEXT NOT NULL, embedding_model TEXT NOT NULL, embedding_dim INTEGER NOT NULL, "
                          "source_session_id TEXT, source_run_id TEXT, source_event_id TEXT, created_at TEXT NOT NULL, "
                          "updated_at TEXT NOT NULL, deleted_at TEXT, embedding F32_BLOB(1536) NOT NULL)")
            other.isolation_level = None  # one implicit transaction per statement, as the store runs them

            async def py_save(i):
                vec = embed(base, f"baseline text {i}")
                other.execute(INSERT, (f"b-{i}", T, D, f"baseline text {i}", now, now, vec.tobytes()))

            base_save, _ = await timed(SAVES, py_save)
            other.close()
            return native_s, base_s, numpy_only, agree, native_save, base_save, libsql_rank

        native_s, base_s, numpy_only, agree, native_save, base_save, libsql_rank = asyncio.run(run())
    finally:
        provider.close()

    print(f"search over {ROWS} records x {DIM} dims, limit 10, {SEARCHES} searches (same top 10: {agree})")
    print(f"  KavroMemoryRuntime.search       {native_s * 1e3:8.2f} ms/search")
    print(f"  embed + numpy brute-force       {base_s * 1e3:8.2f} ms/search   ratio native/baseline {native_s / base_s:6.2f}")
    print(f"  numpy ranking alone             {numpy_only * 1e3:8.2f} ms/search   ratio native/numpy-only {native_s / numpy_only:6.2f}")
    if libsql_rank is not None:
        print(f"  libsql package, same SQL        {libsql_rank * 1e3:8.2f} ms/search   (ranking only, no embedding request)")
    print(f"save, {SAVES} saves")
    print(f"  KavroMemoryRuntime.save         {1 / native_save:8.0f} saves/s")
    print(f"  embed + numpy + sqlite3 insert  {1 / base_save:8.0f} saves/s    ratio native/baseline {(1 / native_save) / (1 / base_save):6.2f}")


if __name__ == "__main__":
    main()
