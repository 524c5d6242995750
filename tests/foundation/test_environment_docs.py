"""docs/environment.md documents every KAVRO_* variable the module reads, and
names none that no code uses."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "environment.md"
NAME = re.compile(r'"(KAVRO_[A-Z0-9_]+)"')
# Prefixes the code matches names against, not variables of their own.
NOT_VARIABLES = {"KAVRO_"}


def module_sources():
    # The library and the extension; their tests set variables of their own.
    for base in ("sdk/sdk-core/src", "sdk/sdk-python"):
        for path in (ROOT / base).rglob("*"):
            if path.suffix in (".cc", ".h") and "tests" not in path.parts:
                yield path


def documented():
    rows = re.findall(r"^\| `(KAVRO_[A-Z0-9_]+)` \|", DOC.read_text(), re.M)
    assert len(rows) == len(set(rows)), "a variable has two rows"
    return set(rows)


def test_every_variable_the_module_reads_has_a_row():
    read = {m for p in module_sources() for m in NAME.findall(p.read_text(errors="replace"))} - NOT_VARIABLES
    assert len(read) > 30
    # The worker writes these into what it reports rather than reading them;
    # the text below the worker table names them.
    written = {"KAVRO_SYS_HOSTNAME", "KAVRO_SYS_OS", "KAVRO_SYS_ARCH"}
    assert written <= read
    assert sorted(read - written - documented()) == []
    assert all(w in DOC.read_text() for w in written)


def test_every_row_names_a_variable_some_code_uses():
    tree = [ROOT / d for d in ("sdk", "scripts", "tests", "bench", "cmake")] + [ROOT / "CMakeLists.txt"]
    files = [tree[-1]] + [p for d in tree[:-1] for p in d.rglob("*") if p.is_file() and p != DOC]
    text = "\n".join(p.read_text(errors="replace") for p in files if p.suffix in (".cc", ".h", ".py", ".sh", ".txt", ".cmake", ""))
    assert sorted(n for n in documented() if n not in text) == []
