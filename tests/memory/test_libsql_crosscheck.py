"""The memory database against the libsql package from PyPI as an independent
reader and writer: it opens our file and reads our rows (vectors as libSQL F32
blobs), its vector_distance_cos agrees with the distances our search reports,
and rows it writes are found by our search."""

import random
import struct

import pytest
from memory_helpers import DIM, run

libsql = pytest.importorskip("libsql")
pytest.importorskip("kavro._core")

T, D = "tenant-x", "deploy-x"


def random_vector(rng, dim=DIM):
    return [rng.uniform(-1.0, 1.0) for _ in range(dim)]


def f32(values):
    """The values as the float32 numbers they become on the wire and in the blob."""
    return list(struct.unpack(f"<{len(values)}f", struct.pack(f"<{len(values)}f", *values)))


def test_libsql_reads_our_rows(memory):
    rt = memory.build()
    rng = random.Random(7)
    vec = random_vector(rng)
    memory.vectors({"hello world": vec})
    saved = run(lambda: rt.save(T, D, "session", "s-1", "hello world", kind="fact",
                                metadata_json='{"z": 1, "a": [true, null]}', source_run_id="r-9"))
    conn = libsql.connect(memory.db_path)
    try:
        schema = conn.execute("SELECT sql FROM sqlite_master WHERE name = 'memory_items'").fetchone()[0]
        assert "embedding F32_BLOB(1536) NOT NULL" in schema
        assert conn.execute("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'memory_items' "
                            "AND name = 'memory_items_scope_idx'").fetchone()
        row = conn.execute(
            "SELECT id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, embedding_model, "
            "embedding_dim, source_session_id, source_run_id, source_event_id, created_at, updated_at, deleted_at, "
            "embedding FROM memory_items").fetchone()
        assert row[:16] == (saved.id, T, D, "session", "s-1", "fact", "hello world", '{"a":[true,null],"z":1}',
                            "text-embedding-3-small", DIM, None, "r-9", None, saved.created_at, saved.updated_at, None)
        blob = row[16]
        assert isinstance(blob, bytes) and len(blob) == 4 * DIM
        assert list(struct.unpack(f"<{DIM}f", blob)) == f32(vec)
        # libSQL's own decoding of the blob gives the same components.
        text = conn.execute("SELECT vector_extract(embedding) FROM memory_items").fetchone()[0]
        assert [float(x) for x in text.strip("[]").split(",")] == pytest.approx(f32(vec), abs=1e-6)  # six digits
    finally:
        conn.close()
    # A soft delete is visible to libSQL as a stamp, not a removed row.
    assert run(lambda: rt.forget(T, D)) == 1
    conn = libsql.connect(memory.db_path)
    try:
        deleted_at = conn.execute("SELECT deleted_at FROM memory_items").fetchone()[0]
        assert deleted_at is not None and len(deleted_at) == len("YYYY-MM-DD HH:MM:SS")
    finally:
        conn.close()


def test_distances_agree_with_libsql_on_random_vectors(memory):
    rt = memory.build()
    rng = random.Random(20260101)
    vectors = {f"doc-{i}": random_vector(rng) for i in range(40)}
    # A few structured cases beside the random ones: near-identical, opposite, and magnitudes near the
    # smallest and largest the store accepts (squared norms of about 5e-18 and 5e18).
    base = random_vector(rng)
    vectors.update({"same-dir": [x * 3.5 for x in base], "opposite": [-x for x in base],
                    "tiny": [x * 1e-10 for x in base], "huge": [x * 1e8 for x in base]})
    queries = {f"query-{i}": random_vector(rng) for i in range(5)}
    queries["base"] = base
    memory.vectors({**vectors, **queries})
    for text in vectors:
        run(lambda: rt.save(T, D, "user", "u", text))

    conn = libsql.connect(memory.db_path)
    try:
        for q, qvec in queries.items():
            ours = run(lambda: rt.search(T, D, q, [("user", "u")], limit=100))
            assert len(ours) == len(vectors)
            literal = "[" + ",".join(repr(x) for x in f32(qvec)) + "]"
            theirs = dict(conn.execute(
                "SELECT content, vector_distance_cos(embedding, vector32(?)) FROM memory_items", (literal,)).fetchall())
            for hit in ours:
                assert hit.distance == pytest.approx(theirs[hit.record.content], abs=1e-6), hit.record.content
            distances = [h.distance for h in ours]
            assert distances == sorted(distances)
    finally:
        conn.close()


def test_rows_written_by_libsql_are_found_by_our_search(memory):
    rt = memory.build()
    run(lambda: rt.save(T, D, "user", "u", "ours"))  # creates the table
    rng = random.Random(3)
    near = random_vector(rng)
    memory.vectors({"query": near})
    conn = libsql.connect(memory.db_path)
    try:
        literal = "[" + ",".join(repr(x) for x in f32(near)) + "]"
        conn.execute(
            "INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, "
            "embedding_model, embedding_dim, source_session_id, source_run_id, source_event_id, created_at, "
            "updated_at, deleted_at, embedding) VALUES (?, ?, ?, 'user', 'u', 'note', 'written by libsql', "
            "'{\"k\":\"v\"}', 'text-embedding-3-small', 1536, 'sess', NULL, NULL, '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00', NULL, vector32(?))",
            ("libsql-1", T, D, literal))
        conn.execute(
            "INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, "
            "embedding_model, embedding_dim, created_at, updated_at, embedding) VALUES ('libsql-2', ?, 'other', "
            "'user', 'u', 'note', 'other deployment', '{}', 'm', 1536, 'now', 'now', vector32(?))",
            (T, literal))
        conn.commit()
    finally:
        conn.close()
    hits = run(lambda: rt.search(T, D, "query", [("user", "u")]))
    assert [h.record.id for h in hits][0] == "libsql-1"
    first = hits[0]
    assert first.distance == pytest.approx(0.0, abs=1e-6) and first.score == pytest.approx(1.0, abs=1e-6)
    rec = first.record
    assert (rec.kind, rec.content, rec.metadata_json, rec.source_session_id, rec.source_run_id) == (
        "note", "written by libsql", '{"k":"v"}', "sess", None)
    assert "other deployment" not in [h.record.content for h in hits]
    assert run(lambda: rt.forget(T, D, memory_id="libsql-1")) == 1


def test_a_stored_zero_vector_is_a_clear_error(memory):
    """A zero vector written by another program has no cosine distance; the
    search names that instead of failing on a NULL value."""
    rt = memory.build(failure_policy="require_memory_or_fail")
    run(lambda: rt.save(T, D, "user", "u", "ours"))
    conn = libsql.connect(memory.db_path)
    try:
        conn.execute(
            "INSERT INTO memory_items (id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata, "
            "embedding_model, embedding_dim, created_at, updated_at, embedding) VALUES ('z', ?, ?, 'user', 'u', 'k', "
            "'zero', '{}', 'm', 1536, 'now', 'now', ?)", (T, D, bytes(4 * DIM)))
        conn.commit()
    finally:
        conn.close()
    with pytest.raises(RuntimeError, match="^State management error: read memory distance: .*zero"):
        run(lambda: rt.search(T, D, "q", [("user", "u")]))
