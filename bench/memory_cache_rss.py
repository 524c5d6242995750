"""Resident memory of the process that made a memory store, while it searches.

KavroMemoryRuntime.from_env() creates a new database file (64 KiB pages for
1536 dimensions); 60,000 records are written into it (about 380 MiB of file)
through another connection, which is then closed; the runtime then searches
20 times (every search reads every record). Printed: the file size, the
resident set (VmRSS) before the first search and after each fifth search, and
the growth. The store's page cache may hold at most 256 MiB, so the growth
should stay near that rather than reach the file's size.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/memory_cache_rss.py [rows] [searches]
"""

import asyncio
import gc
import os
import shutil
import sqlite3
import sys
import tempfile

import build_dir  # noqa: F401  (before kavro: picks the module under test)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

import numpy as np  # noqa: E402
from fake_provider_client import FakeProvider  # noqa: E402
from kavro._core import KavroMemoryRuntime  # noqa: E402

DIM = 1536
ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 60_000
SEARCHES = int(sys.argv[2]) if len(sys.argv) > 2 else 20
T, D = "bench-tenant", "bench-deploy"
MIB = 1 << 20

INSERT = (
    "INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, "
    "embedding_model, embedding_dim, created_at, updated_at, embedding) VALUES (?, ?, ?, 'user', 'u', 'custom', ?, "
    "'{}', 'text-embedding-3-small', 1536, ?, ?, ?)"
)


def rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def main():
    rng = np.random.default_rng(7)
    query = rng.standard_normal(DIM, dtype=np.float32)
    provider = FakeProvider()
    tmp = tempfile.mkdtemp(prefix="memory-rss-")
    path = os.path.join(tmp, "memory.db")
    try:
        provider.script(embeddings={"dimension": DIM, "vectors": {"q": query.tolist()}})
        os.environ.update({
            "KAVRO_MEMORY_ENABLED": "1", "KAVRO_MEMORY_DB_PATH": path,
            "KAVRO_MEMORY_FAILURE_POLICY": "require_memory_or_fail", "OPENAI_API_KEY": "k",
            "OPENAI_BASE_URL": provider.base("/v1"),
        })

        async def run():
            rt = await KavroMemoryRuntime.from_env()  # makes the file
            db = sqlite3.connect(path)
            now = "2026-01-01T00:00:00+00:00"
            for start in range(0, ROWS, 5000):
                block = rng.standard_normal((min(5000, ROWS - start), DIM), dtype=np.float32)
                db.executemany(INSERT, ((f"row-{start + i}", T, D, f"row {start + i}", now, now, v.tobytes())
                                        for i, v in enumerate(block)))
                db.commit()
            db.close()
            del block
            gc.collect()
            print(f"{ROWS} records, file {os.path.getsize(path) / MIB:.0f} MiB")
            before = rss_bytes()
            print(f"RSS before the first search: {before / MIB:.0f} MiB")
            for i in range(1, SEARCHES + 1):
                hits = await rt.search(T, D, "q", [("user", "u")], limit=10)
                assert len(hits) == 10
                if i % 5 == 0 or i == SEARCHES:
                    print(f"RSS after {i} searches: {rss_bytes() / MIB:.0f} MiB")
            print(f"growth: {(rss_bytes() - before) / MIB:.0f} MiB (page cache ceiling 256 MiB)")

        asyncio.run(run())
    finally:
        provider.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
