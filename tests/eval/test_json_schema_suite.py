"""The json_schema scorer against the shared JSON Schema test suite: every
required case file of drafts 4, 6 and 7 (Debian's json-schema-test-suite) and
of drafts 2019-09 and 2020-12 (../shared/json-schema-test-suite beside the
project's root), plus the date, time and date-time format files, which the
scorer asserts in every draft. Everything goes through the public scorer,
which is what a user or a platform request reaches.

Each case is one scorer call with the JSON text of the case's data as output
(a string output is read as JSON). The draft is named by "$schema" where the
suite's schema leaves it out. The validator never fetches, so the suite's
remote documents (served at http://localhost:1234/ in the suite's
convention) are bundled into the schema that names them: each under
"$defs" ("definitions" before 2019-09) with its URL as "$id" ("id" in draft
4), which JSON Schema resolves as if the document had been retrieved. What is
left out of the verdict comparison is listed in EXCLUDED, each with its
reason."""

import json
import os
from pathlib import Path
from urllib.parse import urljoin

import pytest

pytest.importorskip("kavro._core")
from kavro._core import eval as ev  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
DEBIAN = Path("/usr/share/json-schema-test-suite/tests")
# Beside the project's root; KAVRO_JSON_SCHEMA_SUITE names another place (a
# worktree whose parent has no shared folder).
SHARED = Path(os.environ.get("KAVRO_JSON_SCHEMA_SUITE") or ROOT.parent / "shared" / "json-schema-test-suite")

DRAFTS = {
    "draft4": (DEBIAN, "http://json-schema.org/draft-04/schema#"),
    "draft6": (DEBIAN, "http://json-schema.org/draft-06/schema#"),
    "draft7": (DEBIAN, "http://json-schema.org/draft-07/schema#"),
    "draft2019-09": (SHARED / "tests", "https://json-schema.org/draft/2019-09/schema"),
    "draft2020-12": (SHARED / "tests", "https://json-schema.org/draft/2020-12/schema"),
}
FORMAT_FILES = ("optional/format/date", "optional/format/time", "optional/format/date-time")
REMOTE = "http://localhost:1234/"

# (draft or "*", file, group description or "*", test description or "*") -> reason.
_ANNOTATION_ONLY = ("formats date, time and date-time are asserted in every draft (the scorer's contract); the "
                    "required file expects them as annotations only in this draft")
EXCLUDED = {
    (draft, "format", f"{name} format", "*"): _ANNOTATION_ONLY
    for draft in ("draft2019-09", "draft2020-12") for name in ("date", "time", "date-time")
}
for _draft in ("draft2019-09", "draft2020-12"):
    EXCLUDED[(_draft, "vocabulary", "schema that uses custom metaschema with with no validation vocabulary", "*")] = (
        "\"$schema\" names a custom metaschema, a remote document that is never fetched: the schema is read "
        "with its draft's vocabularies")


def excluded(draft, rel, group, test):
    for d in (draft, "*"):
        for g in (group, "*"):
            for t in (test, "*"):
                if (d, rel, g, t) in EXCLUDED:
                    return EXCLUDED[(d, rel, g, t)]
    return None


def case_files():
    out = []
    for draft, (base, _) in DRAFTS.items():
        root = base / draft
        if not root.is_dir():
            continue
        for path in sorted(root.rglob("*.json")):
            rel = path.relative_to(root).with_suffix("").as_posix()
            if not rel.startswith("optional/") or rel in FORMAT_FILES:
                out.append(pytest.param(draft, rel, id=f"{draft}/{rel}"))
    return out


def remote_documents(draft):
    """URL -> document of every remote the suite of `draft` may name."""
    later = draft.startswith("draft20")
    roots = [SHARED / "remotes"] if later else [DEBIAN.parent / "remotes", SHARED / "remotes"]
    docs = {}
    for root in roots:
        if not root.is_dir():
            continue
        for path in sorted(root.rglob("*.json")):
            rel = path.relative_to(root).as_posix()
            top = rel.split("/")[0]
            if top.startswith("draft") and top != draft or top == "v1":
                continue
            docs.setdefault(REMOTE + rel, json.loads(path.read_text(encoding="utf-8")))
    return docs


def strings_in(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for v in value:
            yield from strings_in(v)
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from strings_in(v)


def bundle(schema, draft, remotes):
    """The schema with every remote document it (or a bundled one) names by
    file name embedded as a resource of its own."""
    if not isinstance(schema, dict):
        return schema
    id_key = "id" if draft == "draft4" else "$id"
    defs_key = "$defs" if draft.startswith("draft20") else "definitions"
    wanted, seen, todo = {}, set(), [schema]
    while todo:
        texts = " ".join(strings_in(todo.pop()))
        for url, doc in remotes.items():
            if url not in seen and url.rsplit("/", 1)[1] in texts:
                seen.add(url)
                wanted[url] = doc
                todo.append(doc)
    if not wanted:
        return schema
    defs = dict(schema.get(defs_key, {}))
    for n, (url, doc) in enumerate(sorted(wanted.items())):
        if not isinstance(doc, dict):
            doc = {id_key: url, "allOf": [doc]}
        own = urljoin(url, doc.get(id_key, ""))
        defs[f"remote-{n}"] = {**doc, id_key: own}
        if own.split("#")[0] != url:
            # Retrieved from one URL, identified by another: the URL leads to it.
            defs[f"remote-{n}-retrieved"] = {id_key: url, "allOf": [{"$ref": own}]}
    return {**schema, defs_key: defs}


def with_draft(schema, uri):
    if isinstance(schema, dict) and "$schema" not in schema:
        return {"$schema": uri, **schema}
    return schema


def score(schema, data):
    return ev.json_schema(ev.ScorerInput(json.dumps(data)), schema)


def test_the_suites_are_here():
    if not DEBIAN.is_dir():
        pytest.skip(f"no JSON Schema test suite at {DEBIAN}")
    if not SHARED.is_dir():
        pytest.skip(f"no shared JSON Schema test suite at {SHARED}")
    assert len(case_files()) > 150


@pytest.mark.parametrize("draft, rel", case_files())
def test_case_file(draft, rel):
    base, uri = DRAFTS[draft]
    groups = json.loads((base / draft / f"{rel}.json").read_text(encoding="utf-8"))
    remotes = remote_documents(draft)
    wrong = []
    for group in groups:
        schema = bundle(with_draft(group["schema"], uri), draft, remotes)
        for case in group["tests"]:
            if excluded(draft, rel, group["description"], case["description"]):
                continue
            where = f"{group['description']} / {case['description']}"
            r = score(schema, case["data"])
            if r.label not in ("valid", "invalid") or r.passed is not case["valid"]:
                wrong.append(f"{where}: expected {'valid' if case['valid'] else 'invalid'}, "
                             f"got {r.label}: {r.explanation}; schema {json.dumps(group['schema'])[:300]}, "
                             f"data {json.dumps(case['data'])[:200]}")
    assert not wrong, "\n".join(wrong)


def test_exclusions_name_real_groups():
    """An exclusion that matches nothing hides nothing and must go."""
    for (draft, rel, group, test), _ in EXCLUDED.items():
        base, _uri = DRAFTS[draft]
        path = base / draft / f"{rel}.json"
        if not path.exists():
            continue
        groups = json.loads(path.read_text(encoding="utf-8"))
        matched = [g for g in groups if group in ("*", g["description"])
                   and any(test in ("*", t["description"]) for t in g["tests"])]
        assert matched, (draft, rel, group, test)
