"""Every file or folder of the tree that docs/architecture.md names in
backticks exists, so the page cannot keep describing a file after it moved.

A name is read as the page writes it: relative to the checkout, to sdk/, to
the core's src/ or a folder in it, or to the extension module's folder or a
folder in it (the page says `http/sse.h`, `sdk-python/src/mcp.cc`,
and in the MCP section plain `link.h`). A name without an extension may be a
folder or a header/source pair (`client/unary_call`)."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "architecture.md"
CODE = re.compile(r"`([^`\s]+)`")
EXTENSIONS = (".h", ".cc", ".c", ".py", ".pyi", ".md", ".sh", ".toml", ".txt", ".map", ".proto")
# `kavro/...` is where the installed package puts things, not a place in the tree.
INSTALLED = "kavro/"


def bases():
    core, module = ROOT / "sdk" / "sdk-core" / "src", ROOT / "sdk" / "sdk-python"
    out = [ROOT, ROOT / "sdk", core, module]
    return out + [d for top in (core, module) for d in top.rglob("*") if d.is_dir()]


def named_paths(text):
    """The backticked names that claim a place in the tree."""
    names = set()
    for token in CODE.findall(text):
        if "://" in token or token.startswith(INSTALLED) or not re.fullmatch(r"[\w./-]+", token):
            continue
        if "/" in token or token.endswith(EXTENSIONS):
            names.add(token)
    return sorted(names)


def exists(name, roots):
    rel = name.rstrip("/")
    for base in roots:
        p = base / rel
        if p.exists() or (not p.suffix and any(p.with_suffix(s).exists() for s in (".h", ".cc"))):
            return True
    return False


def test_every_path_the_architecture_page_names_exists():
    names = named_paths(DOC.read_text())
    # The page names dozens of files; an empty list means the reader broke.
    assert len(names) > 40, names
    roots = bases()
    assert [n for n in names if not exists(n, roots)] == []


@pytest.mark.parametrize("text,found,missing", [
    ("`http/sse.h` and `http/nope.h`", ["http/sse.h"], ["http/nope.h"]),
    ("`client/unary_call`, `client/no_call` and `context/`", ["client/unary_call", "context/"], ["client/no_call"]),
    ("plain `link.h`, not `gone.cc`", ["link.h"], ["gone.cc"]),
    ("`sdk-python/src/mcp.cc`, `scripts/check_layers.py`", ["scripts/check_layers.py", "sdk-python/src/mcp.cc"], []),
    # Code, calls, install places and URLs are no claims about the tree.
    ("`kavro._core`, `json.dumps`, `rt::block_on`, `f(x)`, `kavro/_core.pyi`, `http://127.0.0.1/`", [], []),
])
def test_the_reader_of_named_paths(text, found, missing):
    roots = bases()
    names = named_paths(text)
    assert sorted(found + missing) == names
    assert [n for n in names if not exists(n, roots)] == missing
