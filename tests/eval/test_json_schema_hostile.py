"""The json_schema scorer on schemas and outputs that used to kill the process
or give the wrong verdict. Whatever a platform request aims at the scorer, the
answer is a verdict (valid, invalid, parse_error, config_error), never a
crash, a hang or a verdict from a wrong reading of the numbers or patterns.

Inputs that crashed run in a child process each, with a time-out, so a
relapse fails one case and names how the child died."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("kavro._core")
from kavro._core import eval as ev  # noqa: E402

from exit_status import describe_exit  # noqa: E402

DRAFT3 = "http://json-schema.org/draft-03/schema#"
DRAFT7 = "http://json-schema.org/draft-07/schema#"
D2020 = "https://json-schema.org/draft/2020-12/schema"

# Each case: Python source that sets `schema` and `output` (the scorer input's
# output, a JSON text unless said otherwise), and the labels accepted.
CRASHES = {
    "pattern under a property named default": (
        'schema = {"properties": {"default": {"type": "string", "pattern": "^[a-z]*$"}}}\n'
        'output = json.dumps({"default": "a" * 40000})', {"valid"}),
    "pattern under a property named default, failing": (
        'schema = {"properties": {"default": {"type": "string", "pattern": "^[a-z]*$"}}}\n'
        'output = json.dumps({"default": "a" * 40000 + "!"})', {"invalid"}),
    "pattern in a definition named enum reached by $ref": (
        'schema = {"definitions": {"enum": {"type": "string", "pattern": "^[a-z]*$"}},\n'
        '          "properties": {"x": {"$ref": "#/definitions/enum"}}}\n'
        'output = json.dumps({"x": "a" * 40000})', {"valid"}),
    "pattern under a patternProperties key named examples": (
        'schema = {"patternProperties": {"examples": {"type": "string", "pattern": "^(a|b)*$"}}}\n'
        'output = json.dumps({"examples": "ab" * 20000})', {"valid"}),
    "pattern under a dependencies key named const": (
        'schema = {"dependencies": {"const": {"properties": {"const": {"pattern": "^[a-z]*$"}}}}}\n'
        'output = json.dumps({"const": "a" * 40000})', {"valid"}),
    "format under a property named default": (
        'schema = {"properties": {"default": {"format": "date-time"}}}\n'
        'output = json.dumps({"default": "2024-01-01T00:00:00Z" + "0" * 40000})', {"invalid"}),
    "backtracking shape on a long text": (
        'schema = {"pattern": "^(a+)+$"}\n'
        'output = json.dumps("a" * 100000 + "!")', {"invalid"}),
    "ref cycle that consumes nothing, under a member named const": (
        'schema = {"properties": {"const": {"allOf": [{"$ref": "#/properties/const"}]}}}\n'
        'output = json.dumps({"const": 1})', {"config_error"}),
    "ref cycle between two definitions, 2020-12": (
        f'schema = {{"$schema": "{D2020}", "$defs": {{"a": {{"$ref": "#/$defs/b"}}, "b": {{"$ref": "#/$defs/a"}}}},\n'
        '          "$ref": "#/$defs/a"}\n'
        'output = "1"', {"config_error"}),
    "chain of 20,000 references": (
        'schema = {"$defs": {f"d{i}": {"$ref": f"#/$defs/d{i + 1}"} for i in range(20000)}}\n'
        'schema["$defs"]["d20000"] = {"type": "integer"}\n'
        'schema["$ref"] = "#/$defs/d0"\n'
        'output = "1"', {"valid", "config_error"}),
    # Each reference is one lookup: a scan of "$defs" per reference took minutes here.
    "200,000 references into one $defs": (
        'schema = {"$defs": {f"d{i}": {"type": "integer"} for i in range(200000)},\n'
        '          "properties": {f"p{i}": {"$ref": f"#/$defs/d{i}"} for i in range(200000)}}\n'
        'output = json.dumps({"p7": 1, "p199999": 2})', {"valid"}),
    "draft 3 with a 200,000-character id in a type union": (
        f'schema = {{"$schema": "{DRAFT3}", "type": [{{"id": "x" * 200000, "type": "string"}}, "integer"]}}\n'
        'output = json.dumps("abc")', {"valid", "config_error"}),
    "output nested 100,000 deep": (
        'schema = {"items": {"type": "array"}}\n'
        'output = "[" * 100000 + "]" * 100000', {"parse_error"}),
}

CHILD = textwrap.dedent("""
    import json, sys
    from kavro._core import eval as ev
    {case}
    r = ev.json_schema(ev.ScorerInput(output), schema)
    print(json.dumps({{"label": r.label, "explanation": r.explanation}}))
""")


@pytest.mark.parametrize("name", list(CRASHES))
def test_hostile_input_gets_a_verdict_in_a_child(name):
    source, labels = CRASHES[name]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", CHILD.format(case=source)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"{name}: no verdict within 120 s")
    assert proc.returncode == 0, f"{name}: child {describe_exit(proc.returncode)}\n{err[-2000:]}"
    result = json.loads(out.strip().splitlines()[-1])
    assert result["label"] in labels, f"{name}: {result}"
    if name.startswith("draft 3") and result["label"] == "config_error":
        assert "2020-12" in result["explanation"], result  # names the drafts it reads


# The issue's wrong verdicts: (schema, output JSON text, expected label).
VERDICTS = [
    # Numbers: exact, not through 64-bit integers or doubles.
    ({"multipleOf": 1}, "0.5", "invalid"),
    ({"multipleOf": 2}, "2.5", "invalid"),
    ({"multipleOf": 0.01}, "0.07", "valid"),
    ({"multipleOf": 0.0001}, "1e308", "valid"),
    ({"maximum": 100}, "18446744073709551615", "invalid"),
    ({"const": -1}, "18446744073709551615", "invalid"),
    ({"const": 9223372036854775807}, "9223372036854775807", "valid"),
    ({"const": 9223372036854775807}, "9223372036854775808", "invalid"),
    ({"const": 1234567890123456789}, "1234567890123456788", "invalid"),
    ({"const": 1234567890123456789}, "1234567890123456789", "valid"),
    ({"maximum": 2 ** 53}, str(2 ** 53 + 1), "invalid"),
    ({"maximum": 2 ** 53}, str(2 ** 53), "valid"),
    ({"minimum": 18446744073709551616}, "18446744073709551615", "invalid"),
    ({"$schema": DRAFT7, "type": "integer"}, "1.0", "valid"),
    ({"$schema": "http://json-schema.org/draft-04/schema#", "type": "integer"}, "1.0", "invalid"),
    # Patterns with ECMA-262's meaning.
    ({"pattern": r"^\s$"}, json.dumps("\u00a0"), "valid"),
    ({"pattern": r"^\s$"}, json.dumps("\v"), "valid"),
    ({"pattern": r"^\s$"}, json.dumps("\u2028"), "valid"),
    ({"pattern": r"^\s$"}, json.dumps("\ufeff"), "valid"),
    ({"pattern": r"^.$"}, json.dumps("\r"), "invalid"),
    ({"pattern": r"^.$"}, json.dumps("\u2028"), "invalid"),
    ({"pattern": r"^\d$"}, json.dumps("\u0660"), "invalid"),
    ({"pattern": "^abc$"}, json.dumps("abc\n"), "invalid"),
    ({"pattern": "a(?=b)"}, json.dumps("ab"), "config_error"),
    ({"pattern": r"(a)\1"}, json.dumps("aa"), "config_error"),
    # A nested "$id" is a new base for the references under it.
    ({"$schema": DRAFT7,
      "definitions": {"A": {"$id": "http://example.com/a.json", "definitions": {"B": {"type": "integer"}},
                            "properties": {"x": {"$ref": "#/definitions/B"}}},
                      "B": {"type": "string"}},
      "properties": {"a": {"$ref": "#/definitions/A"}}}, '{"a": {"x": 1}}', "valid"),
    ({"$schema": DRAFT7,
      "definitions": {"A": {"$id": "http://example.com/a.json", "definitions": {"B": {"type": "integer"}},
                            "properties": {"x": {"$ref": "#/definitions/B"}}},
                      "B": {"type": "string"}},
      "properties": {"a": {"$ref": "#/definitions/A"}}}, '{"a": {"x": "s"}}', "invalid"),
    # A member named "id" that is no schema is data, whatever a $ref beside it.
    ({"$schema": DRAFT7, "x-meta": {"id": "x"}, "definitions": {"n": {"type": "integer"}},
      "properties": {"a": {"$ref": "#/definitions/n"}}}, '{"a": "s"}', "invalid"),
    ({"$schema": DRAFT7, "x-meta": {"id": "x"}, "definitions": {"n": {"type": "integer"}},
      "properties": {"a": {"$ref": "#/definitions/n"}}}, '{"a": 1}', "valid"),
    # The later drafts, named or recognised by their keywords.
    ({"prefixItems": [{"type": "integer"}]}, '["x"]', "invalid"),
    ({"$schema": D2020, "unevaluatedProperties": False, "properties": {"a": {}}}, '{"a": 1, "b": 2}', "invalid"),
    ({"dependentRequired": {"a": ["b"]}}, '{"a": 1}', "invalid"),
    ({"$schema": "https://json-schema.org/draft/2019-09/schema", "$defs": {"p": {"$anchor": "pos", "minimum": 0}},
      "$ref": "#pos"}, "-1", "invalid"),
    # Never fetched: a remote reference is refused, naming it.
    ({"$ref": "http://example.com/remote.json"}, "1", "config_error"),
]


@pytest.mark.parametrize("schema, output, label", VERDICTS, ids=lambda v: json.dumps(v)[:60])
def test_verdicts_the_issue_found_wrong(schema, output, label):
    r = ev.json_schema(ev.ScorerInput(output), schema)
    assert r.label == label, (r.label, r.explanation)
    if label == "config_error" and "$ref" in schema:
        assert "http://example.com/remote.json" in r.explanation


# --- the built-in scorer path: a platform dispatch of the scorer type ------------------------

TESTS = Path(__file__).resolve().parents[1]

WORKER_CHILD = textwrap.dedent("""
    import asyncio, sys
    sys.path[:0] = {paths!r}
    from kavro import _core as core

    async def handler(req):
        return core.PyExecuteComponentResponse(req.invocation_id, True, b"python", None, None, None,
                                               "run.completed", None, None, None)

    async def main():
        w = core.PyWorker(core.PyWorkerConfig("svc", "1.0.0", "python", 4))
        w.set_components([core.PyComponentInfo("greet", "function")])
        w.set_message_handler(handler)
        w.set_event_loop(asyncio.get_running_loop())
        await w.run()

    asyncio.run(main())
""")


def test_builtin_dispatch_of_hostile_input_answers_and_the_worker_lives(monkeypatch, tmp_path):
    """The worker answers a json_schema dispatch (component type 10) itself:
    the input that killed it gets a verdict, and the same worker answers the
    next dispatch. Through JSON bytes, integers past 2^63 stay exact, and
    NaN or Infinity is no JSON."""
    for extra in (TESTS / "worker", TESTS / "platform"):
        monkeypatch.syspath_prepend(str(extra))
    from workerkit import devplatform, point_workers_at  # noqa: E402

    monkeypatch.setenv("KAVRO_LOG", "error")
    cases = {
        "crash": ({"output": {"default": "a" * 40000},
                   "config": {"schema": {"properties": {"default": {"type": "string", "pattern": "^[a-z]*$"}}}}},
                  "valid"),
        "cycle": ({"output": {"const": 1},
                   "config": {"schema": {"properties": {"const": {"allOf": [{"$ref": "#/properties/const"}]}}}}},
                  "config_error"),
        "big": ({"output": 18446744073709551615, "config": {"schema": {"const": 18446744073709551615}}}, "valid"),
        "bigger": ({"output": 18446744073709551615, "config": {"schema": {"maximum": 100}}}, "invalid"),
        # json.dumps writes these words, which are no JSON.
        "nan": ({"output": float("nan"), "config": {"schema": {"const": 0}}}, "input_error"),
        "inf": ({"output": {"a": float("inf")}, "config": {"schema": {"properties": {"a": {"minimum": 0}}}}},
                "input_error"),
        "nan text": ({"output": "[NaN]", "config": {"schema": {"items": {"maximum": 5}}}}, "parse_error"),
    }
    paths = [str(TESTS / "support" / "kavro_stub")]
    if os.environ.get("KAVRO_BUILD_DIR"):
        paths.insert(0, os.path.join(os.environ["KAVRO_BUILD_DIR"], "python"))
    with devplatform.DevPlatform() as p:
        point_workers_at(p.address, monkeypatch, tmp_path)
        proc = subprocess.Popen([sys.executable, "-c", WORKER_CHILD.format(paths=paths)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(TESTS / "worker"))
        try:
            p.coordinator.wait_for_registration(timeout=60)
            for name, (body, _) in cases.items():
                p.coordinator.dispatch(invocation_id=name, component_name="json_schema", component_type=10,
                                       input_data=json.dumps(body).encode(), lease_id=f"L-{name}")
            p.wait_for(lambda: len(p.coordinator.responses()) >= len(cases) or proc.poll() is not None,
                       timeout=60, what="the scorer's replies")
            assert proc.poll() is None, f"worker {describe_exit(proc.returncode)}"
            replies = {r.invocation_id: r for r in p.coordinator.responses()}
            for name, (_, label) in cases.items():
                result = json.loads(replies[name].output_data)
                assert (replies[name].success, result["label"]) == (True, label), (name, result)
        finally:
            proc.kill()
            out, err = proc.communicate(timeout=30)
