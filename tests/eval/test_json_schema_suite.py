"""The json_schema scorer against the shared JSON Schema test suite: every
required case file of drafts 4, 6 and 7 (Debian's json-schema-test-suite) and
of drafts 2019-09 and 2020-12 (../shared/json-schema-test-suite beside the
project's root), plus the date, time and date-time format files, which the
scorer asserts in every draft. Everything goes through the public scorer,
which is what a user or a platform request reaches.

Each case is one scorer call with the JSON text of the case's data as output
(a string output is read as JSON). The draft is named by "$schema" where the
suite's schema leaves it out. Groups whose references name the suite's remote
documents (http://localhost:1234/...) must be refused as a config_error that
names the document: the validator never fetches. What is left out of the
verdict comparison is listed in EXCLUDED, each with its reason."""

import json
import os
from pathlib import Path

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
EXCLUDED = {
    ("draft2019-09", "format", "*", "*"):
        "formats date, time and date-time are asserted in every draft (the scorer's contract); the required "
        "file expects them as annotations only",
    ("draft2020-12", "format", "*", "*"):
        "formats date, time and date-time are asserted in every draft (the scorer's contract); the required "
        "file expects them as annotations only",
    ("draft2019-09", "vocabulary", "*", "*"):
        "a custom metaschema's $vocabulary needs that metaschema, a remote document: never fetched",
    ("draft2020-12", "vocabulary", "*", "*"):
        "a custom metaschema's $vocabulary needs that metaschema, a remote document: never fetched",
}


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


def names_remote(value):
    return REMOTE in json.dumps(value)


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
    wrong = []
    for group in groups:
        schema = with_draft(group["schema"], uri)
        remote = names_remote(group["schema"])
        for case in group["tests"]:
            if excluded(draft, rel, group["description"], case["description"]):
                continue
            where = f"{group['description']} / {case['description']}"
            r = score(schema, case["data"])
            if remote:
                # Refused whole, naming what would have to be fetched.
                if r.label != "config_error" or REMOTE not in (r.explanation or ""):
                    wrong.append(f"{where}: remote reference gave {r.label}: {r.explanation}")
                continue
            if r.label not in ("valid", "invalid") or r.passed is not case["valid"]:
                wrong.append(f"{where}: expected {'valid' if case['valid'] else 'invalid'}, "
                             f"got {r.label}: {r.explanation}; schema {json.dumps(schema)[:300]}, "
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
