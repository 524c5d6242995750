"""Scorer throughput of kavro._core.eval beside plain Python doing the same
checks: a dynamic-programming Levenshtein, Python's `re`, and the `jsonschema`
package. Both sides run in this process on the same inputs, each for a fixed
time budget, and the result is printed as calls per second and their ratio.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/scorers_bench.py [seconds-per-case]
Each case runs twice (native, baseline) for the budget (default 0.4 s), so the
whole run takes a few seconds.
"""

import json
import random
import re
import sys
import time

import build_dir  # noqa: F401  (before kavro: picks the module under test)

import jsonschema  # noqa: E402
from kavro._core import eval as ev  # noqa: E402

BUDGET = float(sys.argv[1]) if len(sys.argv) > 1 else 0.4


def rate(fn, budget):
    """Calls per second of fn() over about `budget` seconds."""
    calls = 0
    start = time.perf_counter()
    deadline = start + budget
    while True:
        for _ in range(8):
            fn()
        calls += 8
        now = time.perf_counter()
        if now >= deadline:
            return calls / (now - start)


# --- baselines: the same checks a Python user would write --------------------------------


def py_levenshtein(a, b, threshold):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    longest = max(len(a), len(b))
    similarity = 1.0 if longest == 0 else 1.0 - prev[-1] / longest
    return similarity, similarity >= threshold


def py_regex(text, pattern):
    return re.search(pattern, text) is not None


# --- inputs ------------------------------------------------------------------------------


def make_cases():
    rng = random.Random(42)
    words = ["alpha", "beta", "gamma", "délta", "ε", "zeta", "日本", "theta", "iota", "kappa"]
    sentence = lambda n: " ".join(rng.choice(words) for _ in range(n))  # noqa: E731
    a, b = sentence(12), sentence(12)
    log = "\n".join(f"{rng.randint(1, 28):02d}/11 INFO worker-{i} took {rng.randint(1, 999)}ms"
                    for i in range(40)) + "\nERROR order 12345 failed"
    pattern = r"ERROR order \d+ failed"
    schema = {
        "type": "object",
        "required": ["id", "name", "tags", "price"],
        "properties": {
            "id": {"type": "integer", "minimum": 1},
            "name": {"type": "string", "minLength": 1, "maxLength": 64},
            "tags": {"type": "array", "items": {"type": "string"}, "uniqueItems": True},
            "price": {"type": "number", "exclusiveMinimum": 0},
            "meta": {"type": "object", "additionalProperties": {"type": "string"}},
        },
    }
    doc = {"id": 7, "name": "widget", "tags": ["a", "b", "c"], "price": 9.5, "meta": {"k": "v", "q": "w"}}
    validator = jsonschema.Draft7Validator(schema)

    lev_input = ev.ScorerInput(a, expected=b)
    re_input = ev.ScorerInput(log)
    js_input = ev.ScorerInput(doc)
    text = '{"id": 7, "name": "w", "tags": [], "price": 1}'
    text_input = ev.ScorerInput(text)

    # Sanity: both sides agree before they are timed.
    ours = ev.levenshtein(lev_input, 0.5)
    theirs = py_levenshtein(a, b, 0.5)
    assert abs(ours.score - theirs[0]) < 1e-12 and ours.passed is theirs[1]
    assert ev.regex_match(re_input, pattern).passed is py_regex(log, pattern) is True
    assert ev.json_schema(js_input, schema).passed is validator.is_valid(doc) is True

    return [
        ("levenshtein (12 words)", lambda: ev.levenshtein(lev_input, 0.5), "dp levenshtein",
         lambda: py_levenshtein(a, b, 0.5)),
        ("regex_match (41-line log)", lambda: ev.regex_match(re_input, pattern), "re.search",
         lambda: py_regex(log, pattern)),
        ("json_schema (5 properties)", lambda: ev.json_schema(js_input, schema), "jsonschema (prebuilt)",
         lambda: validator.is_valid(doc)),
        ("json_schema, str output", lambda: ev.json_schema(text_input, schema), "json.loads + jsonschema",
         lambda: validator.is_valid(json.loads(text))),
    ]


def main():
    cases = make_cases()
    print(f"{'case':28} {'native/s':>12} {'baseline':24} {'baseline/s':>12} {'ratio':>7}")
    for name, native, base_name, baseline in cases:
        n = rate(native, BUDGET)
        p = rate(baseline, BUDGET)
        print(f"{name:28} {n:12.0f} {base_name:24} {p:12.0f} {n / p:6.1f}x")
    print("\nratio = native calls/s divided by baseline calls/s, measured in this run. The native side "
          "includes building the ScorerResult. Both sides reuse compiled patterns: the re module "
          "and the native scorer each keep a cache of them.")


if __name__ == "__main__":
    main()
