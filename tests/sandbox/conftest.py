"""Fixtures of the sandbox tests: the QuickJS WASI module (built by
scripts/setup.sh into a cache outside the checkout; built here when missing),
and sandboxes whose workspace directory the test can see."""

import pytest
from build_tools import quickjs_wasm_or_skip


@pytest.fixture(scope="session")
def quickjs_wasm():
    return quickjs_wasm_or_skip()


@pytest.fixture
def no_module_env(monkeypatch):
    monkeypatch.delenv("KAVRO_QUICKJS_WASM_PATH", raising=False)


@pytest.fixture
def wat_module(tmp_path):
    """Writes a module in the WebAssembly text format; the sandbox compiles it."""
    def write(text, name="m.wat"):
        path = tmp_path / name
        path.write_text(text)
        return str(path)
    return write


@pytest.fixture
def sandbox_with_dir(tmp_path, monkeypatch):
    """A fresh embedded sandbox and its workspace directory (its temporary
    directory is made under this test's TMPDIR, so it can be found)."""
    from kavro._core import Sandbox

    base = tmp_path / "tmp"
    base.mkdir()
    monkeypatch.setenv("TMPDIR", str(base))
    monkeypatch.delenv("KAVRO_QUICKJS_WASM_PATH", raising=False)
    sandbox = Sandbox(backend="wasm")
    (workspace,) = list(base.glob("kavro-sandbox-*"))
    return sandbox, workspace
