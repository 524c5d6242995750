"""docs/environment.md documents every environment variable the code under
sdk/ reads, whatever its prefix, and names none that no code uses.

What counts as read, in the module's C++ and any Python under sdk/ (tests
excepted):
- the name given to an environment reader as a literal: the `env::` readers
  of util/env.h, `getenv`, `os.environ[...]`, `os.environ.get`, `os.getenv`;
- every string literal shaped like a variable name (capitals, digits and at
  least one underscore), wherever it stands: names kept in constants, tables
  and macro arguments before they reach a reader.
Two composed forms are understood: a literal ending in "_" is a prefix the
file joins to the other name-shaped literals of the same file (each join
needs a row, e.g. "OTEL_BSP_" + "MAX_QUEUE_SIZE"), and a literal with "{}" is
a format whose every placeholder may stand for any name part (some row must
match it). A row's first cell holds one or more names in backquotes.
"""

import asyncio
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "environment.md"

SOURCE_SUFFIXES = (".cc", ".h", ".py")
NAME_SHAPED = re.compile(r"""["']([A-Z][A-Z0-9]*_[A-Z0-9_{}]*)["']""")
READER_CALL = re.compile(
    r"""(?:\benv::\w+|\b(?:std::)?(?:secure_)?getenv|\bos\.environ\.get|\bos\.getenv)\(\s*(?:f?["'])([^"'{}]+)["']"""
    r"""|\bos\.environ\[\s*["']([^"'{}]+)["']\s*\]"""
)
ROW = re.compile(r"^\| ((?:`[A-Za-z0-9_]+`(?:, )?)+) \|", re.M)
# The worker reports every KAVRO_* variable of its environment (a prefix the
# code matches names against) and writes these three into that report itself;
# the text below the worker table names them.
REPORTED_PREFIX = "KAVRO_"
WRITTEN = {"KAVRO_SYS_HOSTNAME", "KAVRO_SYS_OS", "KAVRO_SYS_ARCH"}


def module_sources(root):
    for path in sorted((root / "sdk").rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and path.is_file() and "tests" not in path.relative_to(root).parts:
            yield path


def reads_of(text):
    """The names a source reads, as (kind, name): "name", "prefix" or "format"."""
    names = set(NAME_SHAPED.findall(text))
    names |= {a or b for a, b in READER_CALL.findall(text)}
    for name in sorted(names):
        if "{}" in name:
            yield "format", name
        elif name.endswith("_"):
            yield "prefix", name
        else:
            yield "name", name


def documented(doc_text):
    names = [n for cell in ROW.findall(doc_text) for n in re.findall(r"`([A-Za-z0-9_]+)`", cell)]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    assert duplicates == [], f"docs/environment.md has more than one row for {duplicates}"
    return set(names)


def format_pattern(fmt):
    return re.compile("".join("[A-Z0-9]+(?:_[A-Z0-9]+)*" if p == "{}" else re.escape(p)
                              for p in re.split(r"(\{\})", fmt)))


def undocumented(root, doc_text):
    """(name, file) of every variable read under root/sdk without a row."""
    rows = documented(doc_text)
    missing = []
    for path in module_sources(root):
        reads = list(reads_of(path.read_text(errors="replace")))
        prefixes = [n for kind, n in reads if kind == "prefix" and n != REPORTED_PREFIX]
        rel = path.relative_to(root)
        for kind, name in reads:
            if kind == "prefix":
                ok = name == REPORTED_PREFIX or any(r.startswith(name) for r in rows)
            elif kind == "format":
                pattern = format_pattern(name)
                ok = any(pattern.fullmatch(r) for r in rows)
            elif name in WRITTEN:
                ok = name in doc_text
            elif prefixes and name not in rows and not name.startswith(tuple(prefixes)):
                # A part the file joins to its prefixes: each join needs its row.
                missing += [(p + name, str(rel)) for p in prefixes if p + name not in rows]
                continue
            else:
                ok = name in rows
            if not ok:
                missing.append((name, str(rel)))
    return missing


def test_every_variable_the_code_reads_has_a_row():
    missing = undocumented(ROOT, DOC.read_text())
    assert missing == [], "variables read under sdk/ without a row in docs/environment.md:\n" + "\n".join(
        f"  {name}  (read in {path})" for name, path in missing)


def test_every_row_names_a_variable_some_code_uses():
    tree = [ROOT / d for d in ("sdk", "scripts", "tests", "bench", "cmake")] + [ROOT / "CMakeLists.txt"]
    files = [tree[-1]] + [p for d in tree[:-1] for p in d.rglob("*") if p.is_file() and p != DOC]
    text = "\n".join(p.read_text(errors="replace") for p in files if p.suffix in (".cc", ".h", ".py", ".sh", ".txt", ".cmake", ""))
    # Names the code composes (a prefix and a part, or a format) appear whole nowhere.
    composed = []
    for path in module_sources(ROOT):
        reads = list(reads_of(path.read_text(errors="replace")))
        prefixes = [n for kind, n in reads if kind == "prefix"]
        composed += [format_pattern(n) for kind, n in reads if kind == "format"]
        composed += [re.compile(re.escape(p + n)) for p in prefixes for kind, n in reads if kind == "name"]
    unused = [n for n in documented(DOC.read_text()) if n not in text and not any(c.fullmatch(n) for c in composed)]
    assert sorted(unused) == []


# The checker on a small tree of its own: each case is a source under sdk/ and
# whether the documentation below covers what it reads.
FIXTURE_DOC = """
| variable | default | what it does |
|---|---|---|
| `ACME_KEY` | none | ... |
| `ACME_POOL_SIZE`, `ACME_POOL_IDLE` | none | ... |
| `OTEL_BSP_MAX_QUEUE_SIZE` | none | ... |
| `OTEL_EXPORTER_OTLP_TRACES_TIMEOUT` | none | ... |
"""
CHECKER_CASES = [
    # (file under sdk/, its text, the undocumented names it must report)
    ("core/a.cc", 'auto v = env::get("ACME_KEY");', []),
    ("core/b.cc", 'auto v = env::get_nonblank("ACME_BASE_URL");', ["ACME_BASE_URL"]),
    ("core/c.cc", 'const char* h = std::getenv("HOME");', ["HOME"]),
    ("core/d.h", 'inline constexpr std::string_view kVar = "ACME_POOL_IDLE";', []),
    ("core/e.h", 'inline constexpr std::string_view kVar = "ACME_POOL_MAX";', ["ACME_POOL_MAX"]),
    ("core/f.cc", 'const char* names[] = {"ACME_KEY", "NO_COLOR"};', ["NO_COLOR"]),
    ("core/g.cc", 'from_env("OTEL_BSP_"); u64_or(var("MAX_QUEUE_SIZE")); u64_or(var("SCHEDULE_DELAY"));',
     ["OTEL_BSP_SCHEDULE_DELAY"]),
    ("core/h.cc", 'env::get(fmt::format("OTEL_EXPORTER_OTLP_{}_TIMEOUT", signal));', []),
    ("core/i.cc", 'env::get(fmt::format("OTEL_EXPORTER_OTLP_{}_INSECURE", signal));',
     ["OTEL_EXPORTER_OTLP_{}_INSECURE"]),
    ("python/j.py", 'token = os.environ["SLACK_TOKEN"]\nlevel = os.getenv("LEVEL")', ["LEVEL", "SLACK_TOKEN"]),
    ("python/k.py", 'url = os.environ.get("ACME_KEY", "")', []),
    # Tests set variables of their own; they are not the module's reads.
    ("core/tests/l.cc", 'setenv("ACME_TEST_ONLY", "1", 1);', []),
]


@pytest.mark.parametrize("rel, text, expected", CHECKER_CASES, ids=[c[0] for c in CHECKER_CASES])
def test_the_check_catches_a_variable_without_a_row(tmp_path, rel, text, expected):
    path = tmp_path / "sdk" / rel
    path.parent.mkdir(parents=True)
    path.write_text(text)
    assert sorted(undocumented(tmp_path, FIXTURE_DOC)) == [(name, f"sdk/{rel}") for name in expected]


def test_the_check_refuses_two_rows_for_one_variable():
    with pytest.raises(AssertionError, match="ACME_KEY"):
        documented(FIXTURE_DOC + "| `ACME_KEY` | none | again |\n")


# The Memory section lists, under its table, invalid values and the message
# each gives: `NAME=value ...`: ``message``, in two lists: values that cannot
# be read (in reading order) and then rules checked once all are read (in the
# order they are checked). Each is run against the module, alone and in pairs.
MEMORY_EXAMPLE = re.compile(r"^- `((?:[A-Z_]+=\S* ?)+)`: ``\s?(.*?)\s?``$", re.M)
RULES_HEADING = "\nRules checked once every value is read"


def memory_section(doc_text):
    return doc_text.split("\n## Memory\n", 1)[1].split("\n## ", 1)[0]


def memory_examples(doc_text):
    return [(dict(a.split("=", 1) for a in assignments.split()), message)
            for assignments, message in MEMORY_EXAMPLE.findall(doc_text)]


MEMORY_DOC = memory_section(DOC.read_text())
MEMORY_READ_FAILURES = memory_examples(MEMORY_DOC.split(RULES_HEADING, 1)[0])
MEMORY_RULES = memory_examples(MEMORY_DOC.split(RULES_HEADING, 1)[1])
MEMORY_EXAMPLES = MEMORY_READ_FAILURES + MEMORY_RULES


def memory_from_env(monkeypatch, env):
    """The ValueError text of KavroMemoryRuntime.from_env() with only `env` set."""
    core = pytest.importorskip("kavro._core")
    for name in documented(MEMORY_DOC):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)

    async def build():
        return await core.KavroMemoryRuntime.from_env()

    with pytest.raises(ValueError) as e:
        asyncio.run(build())
    return str(e.value)


def test_every_memory_variable_has_an_invalid_value_example():
    names = documented(MEMORY_DOC)
    strict = {n for n in names if n.startswith("KAVRO_MEMORY_")}
    assert MEMORY_READ_FAILURES and MEMORY_RULES
    assert strict and {n for env, _ in MEMORY_EXAMPLES for n in env} == strict


@pytest.mark.parametrize("env, message", MEMORY_EXAMPLES,
                         ids=[" ".join(f"{k}={v}" for k, v in env.items()) for env, _ in MEMORY_EXAMPLES])
def test_memory_invalid_value_gives_the_documented_message(monkeypatch, env, message):
    assert memory_from_env(monkeypatch, env) == "Invalid configuration: " + message


def memory_pairs():
    """Every two examples that set different variables, with the message the
    documented order makes the first: a value that cannot be read before any
    broken rule, the read failures in reading order, the rules in theirs."""
    # MEMORY_EXAMPLES is in that order: read failures first, each list in its own.
    for i, (first, message) in enumerate(MEMORY_EXAMPLES):
        for later, _ in MEMORY_EXAMPLES[i + 1:]:
            if not first.keys() & later.keys():
                env = later | first
                yield pytest.param(env, message, id=" ".join(f"{k}={v}" for k, v in env.items()))


@pytest.mark.parametrize("env, message", list(memory_pairs()))
def test_two_invalid_memory_values_report_the_first_in_the_documented_order(monkeypatch, env, message):
    assert memory_from_env(monkeypatch, env) == "Invalid configuration: " + message
