"""KavroMemoryRuntime end to end: configuration from the environment, save,
search and forget on a database file, isolation between tenants and
deployments, and the two failure policies. Embeddings come from the fake
provider over loopback; a text's vector is chosen by the test."""

import json
import os
import re
import sqlite3
import subprocess
import sys

import pytest
from memory_helpers import DIM, run, toward

core = pytest.importorskip("kavro._core")

T, D = "tenant-a", "deploy-1"
QUERY = {"q": [1.0]}


# --- configuration -----------------------------------------------------------------------------

CONFIG_ERRORS = [
    ({"enabled": ""}, "invalid boolean value ``"),
    ({"enabled": "   "}, "invalid boolean value ``"),
    ({"enabled": "2"}, "invalid boolean value `2`"),
    ({"enabled": "maybe", "provider": "sqlite"}, "invalid boolean value `maybe`"),
    ({"provider": " SQLite "}, "unsupported memory provider `sqlite`; expected `libsql` or `disabled`"),
    ({"db_path": ""}, "libSQL memory path must not be empty"),
    ({"db_path": "   "}, "libSQL memory path must not be empty"),
    ({"search_top_k": "-1"}, "invalid unsigned integer value: invalid digit found in string"),
    ({"search_top_k": "+"}, "invalid unsigned integer value: invalid digit found in string"),
    ({"search_top_k": "4294967296"}, "invalid unsigned integer value: number too large to fit in target type"),
    ({"search_top_k": "  "}, "invalid unsigned integer value: cannot parse integer from empty string"),
    ({"search_top_k": "0"}, "memory search top-k must be greater than zero"),
    ({"search_top_k": "0", "min_score": "2"}, "memory search top-k must be greater than zero"),
    ({"min_score": "high"}, "invalid float value: invalid float literal"),
    ({"min_score": "1.5"}, "memory min score must be between 0.0 and 1.0"),
    ({"min_score": "-0.1"}, "memory min score must be between 0.0 and 1.0"),
    ({"min_score": "NaN"}, "memory min score must be between 0.0 and 1.0"),
    ({"min_score": "inf"}, "memory min score must be between 0.0 and 1.0"),
    ({"failure_policy": "strict"},
     "unsupported memory failure policy `strict`; expected `best_effort` or `require_memory_or_fail`"),
]


@pytest.mark.parametrize("env,message", CONFIG_ERRORS)
def test_configuration_errors_are_value_errors_with_the_exact_text(memory, env, message):
    with pytest.raises(ValueError) as e:
        memory.build(**env)
    assert str(e.value) == "Invalid configuration: " + message


@pytest.mark.parametrize(
    "env",
    [
        {"enabled": None},
        {"enabled": "0"},
        {"enabled": " Off "},
        {"provider": "OFF"},
        {"provider": "none", "db_path": ""},  # an empty path only matters to an enabled libSQL store
    ],
)
def test_disabled_by_configuration(memory, env):
    rt = memory.build(**env)
    assert rt.is_available is False
    assert rt.unavailable_reason == "memory disabled by configuration"
    assert rt.provider_name is None
    assert repr(rt) == "KavroMemoryRuntime(available=false, provider=None)"
    # Best effort: empty answers, even for arguments that would be refused.
    assert run(lambda: rt.save("", "", "user", "", "")) is None
    assert run(lambda: rt.search("", "", "", [])) == []
    assert run(lambda: rt.forget("", "")) == 0
    assert memory.embedding_requests() == []
    assert not os.path.exists(os.path.dirname(memory.db_path))  # the file system is not touched


def test_disabled_runtime_under_the_strict_policy_fails_every_operation(memory):
    rt = memory.build(enabled="0", failure_policy="Require-Memory-Or-Fail")
    text = "Service unavailable: memory disabled by configuration"
    for op in (lambda: rt.save(T, D, "user", "u", "x"), lambda: rt.search(T, D, "x", [("user", "u")]),
               lambda: rt.forget(T, D)):
        with pytest.raises(RuntimeError, match=f"^{text}$"):
            run(op)


def test_missing_api_key(memory):
    memory.monkeypatch.delenv("OPENAI_API_KEY")
    rt = memory.build()
    assert not rt.is_available
    assert rt.unavailable_reason == "Invalid configuration: OPENAI_API_KEY must be set"
    with pytest.raises(RuntimeError, match="^Invalid configuration: OPENAI_API_KEY must be set$"):
        memory.build(failure_policy="require_memory_or_fail")


MISSING_KEY_CHILD = """
import asyncio
from kavro import _core as core

async def main():
    for _ in range(2):
        rt = await core.KavroMemoryRuntime.from_env()
        assert await rt.save("t", "d", "user", "u", "x") is None
        assert await rt.search("t", "d", "x", [("user", "u")]) == []
    print("done", flush=True)

asyncio.run(main())
"""


def test_memory_asked_for_but_without_an_embedder_says_so_once(memory):
    """Enabled memory that cannot work under best effort answers None and []
    as if all were well: one line on standard error says it is off and why."""
    memory.monkeypatch.delenv("OPENAI_API_KEY")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), NO_COLOR="1")
    env.pop("KAVRO_LOG", None)
    proc = subprocess.run([sys.executable, "-c", MISSING_KEY_CHILD], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "done"
    assert proc.stderr.splitlines() == [
        "kavro: memory embedder unavailable; disabling best-effort memory: Invalid configuration: OPENAI_API_KEY "
        "must be set (shown once; with init_telemetry() every failure is logged)"]
    # Switched off on purpose, memory stays quiet.
    env["KAVRO_MEMORY_ENABLED"] = "0"
    proc = subprocess.run([sys.executable, "-c", MISSING_KEY_CHILD], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr


def test_database_path_that_cannot_be_created(memory, tmp_path):
    blocker = tmp_path / "plain-file"
    blocker.write_text("x")
    path = str(blocker / "sub" / "memory.db")
    rt = memory.build(db_path=path)
    assert not rt.is_available
    assert rt.unavailable_reason.startswith(
        "Invalid configuration: create memory database parent directory: ")
    assert "directory" in rt.unavailable_reason.lower()
    assert run(lambda: rt.save(T, D, "user", "u", "x")) is None
    with pytest.raises(RuntimeError, match="^Invalid configuration: create memory database parent directory: "):
        memory.build(db_path=path, failure_policy="require_memory_or_fail")


def test_the_database_and_the_directory_made_for_it_are_private(memory, tmp_path):
    # Every tenant's memories live in this file: no other local user may read it.
    rt = memory.build()
    run(lambda: rt.save(T, D, "user", "u", "secret"))
    assert os.stat(os.path.dirname(memory.db_path)).st_mode & 0o777 == 0o700
    assert os.stat(memory.db_path).st_mode & 0o777 == 0o600
    # An existing file keeps the mode its owner gave it.
    shared = tmp_path / "shared.db"
    shared.touch(mode=0o640)
    os.chmod(shared, 0o640)
    rt = memory.build(db_path=str(shared))
    assert rt.is_available
    assert os.stat(shared).st_mode & 0o777 == 0o640


def test_a_file_that_is_not_a_database(memory, tmp_path):
    garbage = tmp_path / "garbage.db"
    garbage.write_bytes(b"this is not a database file, only text " * 200)
    rt = memory.build(db_path=str(garbage))
    assert not rt.is_available
    assert rt.unavailable_reason == "State management error: create memory_items table: file is not a database"
    with pytest.raises(RuntimeError, match="^State management error: create memory_items table: file is not a database$"):
        memory.build(db_path=str(garbage), failure_policy="require_memory_or_fail")
    assert garbage.read_bytes().startswith(b"this is not a database")  # left as it was


def test_working_runtime_creates_the_parent_directories(memory):
    rt = memory.build()
    assert rt.is_available and rt.unavailable_reason is None and rt.provider_name == "libsql"
    assert repr(rt) == 'KavroMemoryRuntime(available=true, provider=Some("libsql"))'
    assert os.path.isfile(memory.db_path)


# --- save ----------------------------------------------------------------------------------------

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def test_save_answers_the_stored_record(memory):
    rt = memory.build()
    rec = run(lambda: rt.save(T, D, " Global ", "app-1", "likes tea", None, None, None, "s-1", "r-1", "e-1"))
    assert isinstance(rec, core.KavroMemoryRecord)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", rec.id)
    assert (rec.tenant_id, rec.deployment_id, rec.scope, rec.scope_id) == (T, D, "app", "app-1")
    assert (rec.kind, rec.content, rec.metadata_json) == ("custom", "likes tea", "{}")
    assert (rec.embedding_model, rec.embedding_dim) == ("text-embedding-3-small", DIM)
    assert (rec.source_session_id, rec.source_run_id, rec.source_event_id) == ("s-1", "r-1", "e-1")
    assert RFC3339.match(rec.created_at) and rec.created_at == rec.updated_at
    assert repr(rec) == f"KavroMemoryRecord(id='{rec.id}', scope='app', scope_id='app-1', kind='custom')"
    other = run(lambda: rt.save(T, D, "user", "u", "likes coffee"))
    assert other.id != rec.id and other.source_run_id is None
    assert len(memory.embedding_requests()) == 2


@pytest.mark.parametrize(
    "metadata,stored",
    [(None, "{}"), ("   ", "{}"), ("[1, 2]", "[1,2]"), ("null", "null"), ('{"b": 1, "a": {"d": 2, "c": 3}}',
                                                                          '{"a":{"c":3,"d":2},"b":1}'),
     ('"text"', '"text"')],
)
def test_metadata_is_stored_as_compact_sorted_json(memory, metadata, stored):
    rt = memory.build()
    rec = run(lambda: rt.save(T, D, "user", "u", "hello", metadata_json=metadata))
    assert rec.metadata_json == stored
    [hit] = run(lambda: rt.search(T, D, "hello", [("user", "u")]))
    assert hit.record.metadata_json == stored


def nested_metadata(depth):
    return '{"a":' * depth + "1" + "}" * depth


# Integers keep every digit, bare or nested, whatever their size; a name given
# twice keeps its last value and nesting goes to 1,024, as json.loads reads them
# (the deepest, past Python's own recursion limit, is already in compact form).
METADATA_AS_JSON_LOADS_READS_IT = [
    '{"uuid_int": 24197857161011715162171839636988778104}',
    '{"n": [-9223372036854775809, 18446744073709551615, 18446744073709551616, {"d": -1e3, "x": 0.1}]}',
    "123456789012345678901234567890123456789012345678901234567890",
    '{"k": 1, "b": {"z": 1, "z": 2}, "k": 10000000000000000000000}',
    nested_metadata(129),
    nested_metadata(900),
]


def compact(text):
    return json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True)


@pytest.mark.parametrize("metadata, expected",
                         [(m, compact(m)) for m in METADATA_AS_JSON_LOADS_READS_IT] +
                         [(nested_metadata(1024), nested_metadata(1024))],
                         ids=lambda m: m[:40] + ("..." if len(m) > 40 else ""))
def test_metadata_keeps_what_json_loads_reads(memory, metadata, expected):
    rt = memory.build()
    rec = run(lambda: rt.save(T, D, "user", "u", "hello", metadata_json=metadata))
    assert rec.metadata_json == expected
    with sqlite3.connect(memory.db_path) as db:
        [(stored,)] = db.execute("SELECT metadata FROM memory_items WHERE id = ?", (rec.id,)).fetchall()
    assert stored == expected
    [hit] = run(lambda: rt.search(T, D, "hello", [("user", "u")]))
    assert hit.record.metadata_json == expected


@pytest.mark.parametrize("metadata, fault", [
    ('{"x": 1E400}', "number out of range"),
    (nested_metadata(1025), "recursion limit exceeded"),
    ('{"a": 1,}', ""),
])
def test_metadata_json_refused(memory, metadata, fault):
    rt = memory.build()
    with pytest.raises(ValueError, match=r"^invalid metadata_json: .*" + re.escape(fault)):
        rt.save(T, D, "user", "u", "x", metadata_json=metadata)


def test_argument_errors_are_raised_at_the_call(memory):
    rt = memory.build()
    # No event loop runs here: each error must come before an awaitable is made.
    with pytest.raises(ValueError, match=r"^invalid metadata_json: "):
        rt.save(T, D, "user", "u", "x", metadata_json="{")
    with pytest.raises(ValueError, match="^invalid memory scope `team`; expected session, user, or app$"):
        rt.save(T, D, " TEAM ", "u", "x", metadata_json="{")  # the scope is checked first
    with pytest.raises(ValueError, match="^invalid memory scope ``; expected session, user, or app$"):
        rt.save(T, D, "", "u", "x")
    with pytest.raises(ValueError, match="^invalid memory scope `nope`"):
        rt.search(T, D, "x", [("user", "u"), ("nope", "v")])
    with pytest.raises(ValueError, match="^scope and scope_id must be provided together$"):
        rt.forget(T, D, scope="user")
    with pytest.raises(ValueError, match="^scope and scope_id must be provided together$"):
        rt.forget(T, D, scope_id="u")
    with pytest.raises(TypeError, match="argument 'tenant_id'"):
        rt.save(1, D, "user", "u", "x")
    with pytest.raises(TypeError, match="scope_filters"):
        rt.search(T, D, "x", ["user"])
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            rt.search(T, D, "x", [("user", "u")], limit=bad)
    assert memory.embedding_requests() == []


def test_kind_blank_becomes_custom_and_is_kept_otherwise(memory):
    rt = memory.build()
    assert run(lambda: rt.save(T, D, "user", "u", "a", kind="   ")).kind == "custom"
    assert run(lambda: rt.save(T, D, "user", "u", "b", kind=" note ")).kind == " note "


def test_save_with_an_existing_id_overwrites_and_keeps_created_at(memory):
    rt = memory.build()
    memory.vectors({"first": [1.0], "second": [0.0, 1.0], **QUERY})
    first = run(lambda: rt.save(T, D, "user", "u", "first", memory_id="m-1"))
    second = run(lambda: rt.save(T, D, "session", "s", "second", memory_id="m-1", kind="fact"))
    assert second.created_at == second.updated_at >= first.created_at  # as saved now, not as stored
    assert run(lambda: rt.search(T, D, "q", [("user", "u")])) == []
    [hit] = run(lambda: rt.search(T, D, "q", [("session", "s")]))
    assert (hit.record.id, hit.record.content, hit.record.kind) == ("m-1", "second", "fact")
    assert hit.record.created_at == first.created_at  # the store keeps the first save's time
    assert hit.record.updated_at == second.updated_at


def test_a_save_under_another_embedding_width_is_refused_and_the_store_stays_searchable(memory):
    import sqlite3

    small = memory.build(failure_policy="require_memory_or_fail")
    memory.vectors({**QUERY, "kept": [1.0]})
    run(lambda: small.save(T, D, "user", "u", "kept"))
    memory.monkeypatch.setenv("OPENAI_EMBEDDING_MODEL", "text-embedding-3-large")
    large = memory.build(failure_policy="require_memory_or_fail")
    memory.provider.script(embeddings={"dimension": 3072, "vectors": {"wide": [1.0], "q": [1.0]}, "raw": {}})
    for op in (lambda: large.save(T, D, "user", "u", "wide"), lambda: large.search(T, D, "q", [("user", "u")])):
        with pytest.raises(RuntimeError) as e:
            run(op)
        text = str(e.value)
        assert "3072" in text and "1536" in text and "OPENAI_EMBEDDING_MODEL" in text, text
    # The best-effort policy hides the refusal the same way, storing nothing either.
    best_effort = memory.build(failure_policy=None)
    assert run(lambda: best_effort.save(T, D, "user", "u", "wide")) is None
    with sqlite3.connect(memory.db_path) as db:
        assert db.execute("SELECT content, length(embedding) FROM memory_items").fetchall() == [("kept", 4 * DIM)]
    # The default model keeps finding what it saved.
    memory.monkeypatch.delenv("OPENAI_EMBEDDING_MODEL")
    memory.vectors({**QUERY, "kept": [1.0]})
    assert [h.record.content for h in run(lambda: small.search(T, D, "q", [("user", "u")]))] == ["kept"]


# --- search ----------------------------------------------------------------------------------------

def seed_scores(memory, rt, scores, scope=("user", "u")):
    memory.vectors({**QUERY, **{f"m{s}": toward(s) for s in scores}})
    return {s: run(lambda: rt.save(T, D, scope[0], scope[1], f"m{s}")).id for s in scores}


def test_search_is_nearest_first_with_scores(memory):
    rt = memory.build()
    ids = seed_scores(memory, rt, [0.3, 0.9, 0.45, 0.4])
    hits = run(lambda: rt.search(T, D, "q", [("user", "u")], limit=3))
    assert [h.record.id for h in hits] == [ids[0.9], ids[0.45], ids[0.4]]
    for h, s in zip(hits, [0.9, 0.45, 0.4]):
        assert h.score == pytest.approx(s, abs=1e-6)
        assert h.distance == pytest.approx(1 - s, abs=1e-6)
    assert isinstance(hits[0], core.KavroMemorySearchResult)
    assert hits[0].record is not hits[0].record  # a fresh copy per access
    only = run(lambda: rt.search(T, D, "q", [("user", "u")], limit=3, min_score=0.5))
    assert [h.record.id for h in only] == [ids[0.9]]


def test_search_score_is_clamped_and_shown_with_four_decimals(memory):
    rt = memory.build()
    memory.vectors({**QUERY, "same": [2.0], "opposite": [-3.0], "half": toward(0.5)})
    for text in ("same", "opposite", "half"):
        run(lambda: rt.save(T, D, "user", "u", text))
    hits = run(lambda: rt.search(T, D, "q", [("user", "u")]))
    assert [h.record.content for h in hits] == ["same", "half", "opposite"]
    assert hits[0].distance == pytest.approx(0, abs=1e-6) and hits[0].score == pytest.approx(1, abs=1e-6)
    assert hits[2].distance == pytest.approx(2, abs=1e-6) and hits[2].score == 0.0
    assert repr(hits[1]) == f"KavroMemorySearchResult(id='{hits[1].record.id}', score=0.5000)"


def test_limit_zero_uses_top_k_and_min_score_defaults_to_the_setting(memory):
    rt = memory.build(search_top_k="+2")
    seed_scores(memory, rt, [0.9, 0.8, 0.7, 0.2])
    assert len(run(lambda: rt.search(T, D, "q", [("user", "u")], limit=0))) == 2
    assert len(run(lambda: rt.search(T, D, "q", [("user", "u")]))) == 4  # default limit 10
    rt = memory.build(search_top_k=" 12 ", min_score="0.5")
    assert [round(h.score, 3) for h in run(lambda: rt.search(T, D, "q", [("user", "u")]))] == [0.9, 0.8, 0.7]
    assert len(run(lambda: rt.search(T, D, "q", [("user", "u")], min_score=0.85))) == 1


def test_scope_filters_and_kinds(memory):
    rt = memory.build()
    saved = {}
    for scope, sid, kind in [("session", "s1", "fact"), ("session", "s2", "fact"), ("user", "s1", "fact"),
                             ("user", "u1", "pref"), ("app", "a", "fact")]:
        saved[(scope, sid, kind)] = run(lambda: rt.save(T, D, scope, sid, f"{scope}-{sid}", kind=kind)).id

    def found(filters, kinds=None):
        return {(h.record.scope, h.record.scope_id) for h in run(lambda: rt.search(T, D, "x", filters, kinds=kinds))}

    assert found([("Session", "s1")]) == {("session", "s1")}  # scope and scope id are paired
    assert found([("session", "s1"), ("USER", "u1")]) == {("session", "s1"), ("user", "u1")}
    assert found([("shared", "a")]) == {("app", "a")}
    assert found([("user", "s1"), ("user", "u1")], kinds=["pref"]) == {("user", "u1")}
    assert found([("user", "s1"), ("user", "u1")], kinds=("pref", "fact")) == {("user", "s1"), ("user", "u1")}
    assert found([("user", "nobody")]) == set()


# --- isolation -----------------------------------------------------------------------------------------

def test_tenants_and_deployments_never_see_each_other(memory):
    rt = memory.build()
    owners = [("tenant-a", "deploy-1"), ("tenant-b", "deploy-1"), ("tenant-a", "deploy-2")]
    for t, d in owners:
        run(lambda: rt.save(t, d, "user", "u", f"note of {t}/{d}", source_run_id="run-1"))
    for t, d in owners:
        hits = run(lambda: rt.search(t, d, "note", [("user", "u")]))
        assert [h.record.content for h in hits] == [f"note of {t}/{d}"]
    assert run(lambda: rt.forget("tenant-a", "deploy-1")) == 1
    assert run(lambda: rt.forget("tenant-a", "deploy-1")) == 0
    for t, d in owners[1:]:
        assert len(run(lambda: rt.search(t, d, "note", [("user", "u")]))) == 1


def test_an_explicit_id_of_another_tenant_never_replaces_or_revives_it(memory):
    rt = memory.build(failure_policy="require_memory_or_fail")
    theirs = run(lambda: rt.save("tenant-b", D, "user", "u", "secret of b", memory_id="shared-id"))
    for t, d in [("tenant-a", D), ("tenant-b", "deploy-other")]:
        with pytest.raises(RuntimeError, match="^State management error: upsert libSQL memory: .*another tenant"):
            run(lambda: rt.save(t, d, "user", "u", "takeover", memory_id="shared-id"))
    [hit] = run(lambda: rt.search("tenant-b", D, "x", [("user", "u")]))
    assert (hit.record.content, hit.record.created_at) == ("secret of b", theirs.created_at)
    assert run(lambda: rt.search("tenant-a", D, "x", [("user", "u")])) == []
    # Deleted by its owner, the record stays deleted whatever another tenant saves under its id.
    assert run(lambda: rt.forget("tenant-b", D, memory_id="shared-id")) == 1
    with pytest.raises(RuntimeError):
        run(lambda: rt.save("tenant-a", D, "user", "u", "revive", memory_id="shared-id"))
    assert run(lambda: rt.search("tenant-b", D, "x", [("user", "u")])) == []
    assert run(lambda: rt.search("tenant-a", D, "x", [("user", "u")])) == []
    # Its owner may revive it.
    assert run(lambda: rt.save("tenant-b", D, "user", "u", "back", memory_id="shared-id")).content == "back"
    assert len(run(lambda: rt.search("tenant-b", D, "x", [("user", "u")]))) == 1


# --- forget --------------------------------------------------------------------------------------------

def test_forget_selections(memory):
    rt = memory.build()
    a = run(lambda: rt.save(T, D, "user", "u1", "a", source_run_id="r1"))
    run(lambda: rt.save(T, D, "user", "u1", "b", source_run_id="r2"))
    run(lambda: rt.save(T, D, "user", "u2", "c", source_run_id="r1"))
    run(lambda: rt.save(T, D, "session", "u1", "d", source_run_id="r1"))
    run(lambda: rt.save(T, D, "app", "x", "e"))
    assert run(lambda: rt.forget(T, D, memory_id=a.id, scope="user", scope_id="u2")) == 0  # every selection must match
    assert run(lambda: rt.forget(T, D, memory_id=a.id)) == 1
    assert run(lambda: rt.forget(T, D, memory_id=a.id)) == 0  # already deleted
    assert run(lambda: rt.forget(T, D, scope="USER", scope_id="u1", source_run_id="r1")) == 0
    assert run(lambda: rt.forget(T, D, source_run_id="r1")) == 2
    assert run(lambda: rt.forget(T, D, scope="user", scope_id="u1")) == 1
    left = run(lambda: rt.search(T, D, "x", [("user", "u1"), ("user", "u2"), ("session", "u1"), ("app", "x")]))
    assert [h.record.content for h in left] == ["e"]
    assert run(lambda: rt.forget(T, D)) == 1


# --- failure policies ----------------------------------------------------------------------------------

SERVER_ERROR = {"status": 500, "pieces": ['{"error": {"message": "boom", "type": "server", "code": "x"}}']}


def failures(memory, rt):
    """(operation, expected text) pairs, each failing for a different reason."""
    return [
        (lambda: rt.save(T, D, "user", "u", "   "), "Invalid argument: must not be empty"),
        (lambda: rt.save(T, " ", "user", "u", "x"), "Invalid argument: must not be empty"),
        (lambda: rt.search(T, D, "q", []), "Invalid argument: memory search requires at least one paired scope filter"),
        (lambda: rt.search(T, D, "  ", [("user", "u")]), "Invalid argument: must not be empty"),
        (lambda: rt.save(T, D, "user", "u", "short"), "Invalid argument: embedding dimension mismatch: got 3, expected 1536"),
        (lambda: rt.search(T, D, "short", [("user", "u")]),
         "Invalid argument: embedding dimension mismatch: got 3, expected 1536"),
        (lambda: rt.save(T, D, "user", "u", "zero"),
         "Invalid argument: embedding is a zero vector, which has no cosine distance"),
        (lambda: rt.search(T, D, "zero", [("user", "u")]),
         "Invalid argument: query embedding is a zero vector, which has no cosine distance"),
        # Squared norms that underflow or overflow in 32-bit floats: the distance would be -inf (ranked first
        # for every query) or NaN (stored as NULL, breaking every later search).
        (lambda: rt.save(T, D, "user", "u", "tiny"),
         "Invalid argument: embedding has a norm too small or too large for a cosine distance in 32-bit floats"),
        (lambda: rt.save(T, D, "user", "u", "huge"),
         "Invalid argument: embedding has a norm too small or too large for a cosine distance in 32-bit floats"),
        (lambda: rt.search(T, D, "tiny", [("user", "u")]),
         "Invalid argument: query embedding has a norm too small or too large for a cosine distance in 32-bit "
         "floats"),
    ]


# Raw embeddings (passed as given) behind the failures above.
RAW = {"short": [1.0, 2.0, 3.0], "tiny": [1e-24] * DIM, "huge": [1e20] * DIM}


def test_require_policy_reports_each_failure(memory):
    rt = memory.build(failure_policy="require_memory_or_fail")
    memory.vectors({"zero": [0.0]}, raw=RAW)
    run(lambda: rt.save(T, D, "user", "u", "kept"))
    for op, text in failures(memory, rt):
        with pytest.raises(RuntimeError) as e:
            run(op)
        assert str(e.value) == text
    memory.vectors({}, answers=[SERVER_ERROR])
    with pytest.raises(RuntimeError, match=r"^Other error: OpenAI API error: boom"):
        run(lambda: rt.save(T, D, "user", "u", "x"))
    # Nothing of the failed saves was stored.
    assert [h.record.content for h in run(lambda: rt.search(T, D, "kept", [("user", "u")]))] == ["kept"]


def test_best_effort_policy_answers_empty_results(memory):
    rt = memory.build()
    memory.vectors({"zero": [0.0]}, raw=RAW)
    for op, _ in failures(memory, rt):
        assert run(op) in (None, [])
    memory.vectors({}, answers=[SERVER_ERROR, SERVER_ERROR])
    assert run(lambda: rt.save(T, D, "user", "u", "x")) is None
    assert run(lambda: rt.search(T, D, "x", [("user", "u")])) == []


FAILING_CHILD = """
import asyncio, sys
from kavro import _core as core
if sys.argv[1] == "telemetry":
    core.init_telemetry("memory-test", "1.0.0")

async def main():
    rt = await core.KavroMemoryRuntime.from_env()
    for _ in range(3):
        assert await rt.save("t", "d", "user", "u", "x") is None
        assert await rt.search("t", "d", "x", [("user", "u")]) == []
    assert await rt.save("t", "d", "user", "u", "  ") is None
    print("done", flush=True)

asyncio.run(main())
"""


@pytest.mark.parametrize("mode", ["plain", "telemetry"])
def test_best_effort_failures_show_once_per_cause_without_logging(memory, mode):
    """A program that set up no logging still learns that memory fails: the
    first failure of each cause is one line on standard error; with logging
    set up, every failure is a log event instead."""
    memory.build()  # creates the database, so that only the embedder fails
    memory.vectors({}, answers=[SERVER_ERROR] * 6)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), NO_COLOR="1")
    env.pop("KAVRO_LOG", None)
    proc = subprocess.run([sys.executable, "-c", FAILING_CHILD, mode], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "done"
    lines = proc.stderr.splitlines()
    if mode == "plain":
        assert len(lines) == 3, proc.stderr
        assert lines[0].startswith("kavro: best-effort memory save failed: Other error: OpenAI API error: boom")
        assert lines[1].startswith("kavro: best-effort memory search failed: Other error: OpenAI API error: boom")
        assert lines[2].startswith("kavro: best-effort memory save failed: Invalid argument: must not be empty")
        assert all(line.endswith("(shown once; with init_telemetry() every failure is logged)") for line in lines)
    else:
        assert lines == [], proc.stderr
        logged = [line for line in proc.stdout.splitlines() if "best-effort memory" in line]
        assert len(logged) == 7, proc.stdout


def test_records_persist_across_runtimes(memory):
    first = memory.build()
    run(lambda: first.save(T, D, "user", "u", "remember me"))
    del first
    second = memory.build()
    assert [h.record.content for h in run(lambda: second.search(T, D, "x", [("user", "u")]))] == ["remember me"]


def test_in_memory_database_lives_with_its_runtime(memory):
    rt = memory.build(db_path=":memory:")
    assert rt.is_available
    run(lambda: rt.save(T, D, "user", "u", "transient"))
    assert len(run(lambda: rt.search(T, D, "x", [("user", "u")]))) == 1
    other = memory.build(db_path=":memory:")
    assert len(run(lambda: other.search(T, D, "x", [("user", "u")]))) == 0


# --- the classes ---------------------------------------------------------------------------------------

def test_classes_are_not_constructible_and_document_themselves():
    for cls, doc in [(core.KavroMemoryRecord, "memory record"), (core.KavroMemorySearchResult, "memory search result"),
                     (core.KavroMemoryRuntime, "memory runtime")]:
        with pytest.raises(TypeError):
            cls()
        assert cls.__doc__.split("\n\n")[0] == f"Python-accessible KAVRO-native {doc}."
    rt = core.KavroMemoryRuntime
    assert rt.from_env.__text_signature__ == "()"
    assert rt.from_env.__doc__ == ("Build the configured memory runtime from environment variables.\n\n"
                                   "Returns an awaitable of a KavroMemoryRuntime.")
    assert rt.search.__text_signature__ == (
        "($self, tenant_id, deployment_id, query, scope_filters, kinds=None, limit=10, min_score=None)")
    assert rt.forget.__doc__.startswith("Soft-delete semantic memory records by memory ID and/or scope.\n\n")
    assert "with none of them EVERY memory of the tenant and deployment" in rt.forget.__doc__


# --- concurrency ----------------------------------------------------------------------------------------

def test_concurrent_operations_and_a_cancelled_search(memory):
    import asyncio

    rt = memory.build()

    async def scenario():
        saves = await asyncio.gather(*(rt.save(T, D, "user", "u", f"note {i}") for i in range(24)))
        searches = await asyncio.gather(*(rt.search(T, D, f"q{i}", [("user", "u")], limit=50) for i in range(8)))
        # A search cancelled while it runs leaves the store usable.
        pending = asyncio.ensure_future(rt.search(T, D, "q", [("user", "u")], limit=50))
        await asyncio.sleep(0)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        after = await rt.search(T, D, "q", [("user", "u")], limit=50)
        return saves, searches, after

    saves, searches, after = run(scenario)
    assert len({s.id for s in saves}) == 24
    assert all(len(found) == 24 for found in searches)
    assert len(after) == 24
    assert run(lambda: rt.forget(T, D)) == 24


def test_operations_keep_the_runtime_alive(memory):
    import asyncio
    import gc

    async def scenario():
        rt = await core.KavroMemoryRuntime.from_env()
        pending = rt.save(T, D, "user", "u", "kept")
        del rt
        gc.collect()
        return await pending

    assert run(lambda: scenario()).content == "kept"
