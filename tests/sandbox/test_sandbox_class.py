"""The Python class Sandbox: construction choices, argument checking, result
shapes, and the embedded provider with the real QuickJS module (console
output, uncaught exceptions, the time budget, the memory limit, parallel runs).
"""

import array
import asyncio
import inspect
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

core = pytest.importorskip("kavro._core")
Sandbox = core.Sandbox


def run(make_awaitable):
    """Runs `make_awaitable()` on a fresh event loop (awaitables need a running loop)."""
    async def go():
        return await make_awaitable()
    return asyncio.run(go())


def execute(sandbox, code, **kw):
    async def go():
        return await sandbox.execute_code(code, **kw)
    return run(go)


# --- shape ------------------------------------------------------------------------------

def test_class_signatures_and_repr(no_module_env):
    assert str(inspect.signature(Sandbox)) == (
        "(backend=None, endpoint=None, sandbox_id=None, api_key=None, bearer_token=None, timeout_secs=None, "
        "api_prefix=None, quickjs_wasm_path=None)")
    sandbox = Sandbox()
    assert str(inspect.signature(sandbox.execute_code)) == "(code, language='javascript', timeout_ms=30000, env=None)"
    assert str(inspect.signature(sandbox.list_files)) == "(path='.', recursive=False)"
    assert str(inspect.signature(sandbox.write_file)) == "(path, content)"
    assert repr(sandbox) == "Sandbox(backend='wasm')"
    assert sandbox.backend == "wasm"
    with pytest.raises(AttributeError):
        sandbox.backend = "remote"


def child_env(**extra):
    """The environment of a child interpreter that imports the same build."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **extra)


def test_import_does_not_load_the_engine():
    code = ("import kavro._core, sys; "
            "maps = open('/proc/self/maps').read(); "
            "print('wasmtime' in maps, 'wasmtime' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True, check=True,
                         cwd=os.path.dirname(__file__))
    assert out.stdout.split() == ["False", "False"]


INSTALL_HINT = ("; the embedded sandbox needs the wasmtime engine: install the kavro_core wheel with its extra "
                "('kavro_core-<version>-<tags>.whl[sandbox]'), or pip install 'wasmtime>=42,<52'")


def construction_error(env, hide_package=False):
    """The error of the first sandbox of a child interpreter (the engine library
    stays loaded once a sandbox of the process found it)."""
    code = ("import sys\n"
            # find_spec answers None for a module set to None: as if the package were not installed.
            + ("sys.modules['wasmtime'] = None\n" if hide_package else "")
            + "from kavro._core import Sandbox\n"
            "try:\n    Sandbox(backend='wasm')\nexcept RuntimeError as e:\n    print(e)\n")
    return subprocess.run([sys.executable, "-c", code], env=child_env(**env), capture_output=True, text=True,
                          check=True).stdout.strip()


def test_missing_engine_library_is_a_construction_error(tmp_path):
    # A library the user named: its failure, and no advice about packages.
    text = construction_error({"KAVRO_WASMTIME_LIBRARY": str(tmp_path / "nope.so")})
    assert text.startswith("Failed to create WasmSandbox: Sandbox error (new): "
                           "failed to create WebAssembly engine: cannot load the wasmtime library "
                           + str(tmp_path / "nope.so")), text
    assert "pip install" not in text


def test_without_the_engine_package_the_error_names_the_extra(monkeypatch):
    monkeypatch.delenv("KAVRO_WASMTIME_LIBRARY", raising=False)
    monkeypatch.setenv("LD_LIBRARY_PATH", "")  # no libwasmtime.so of the system either
    text = construction_error({}, hide_package=True)
    assert text.startswith("Failed to create WasmSandbox: Sandbox error (new): "
                           "failed to create WebAssembly engine: cannot load the wasmtime library libwasmtime.so"), text
    assert text.endswith(INSTALL_HINT), text


def supported_range():
    """The `sandbox` extra's wasmtime range in pyproject.toml (">=42,<52")."""
    with open(Path(__file__).resolve().parents[2] / "pyproject.toml", "rb") as f:
        (engine,) = tomllib.load(f)["project"]["optional-dependencies"]["sandbox"]
    spec = engine.removeprefix("wasmtime")
    assert re.fullmatch(r">=\d+,<\d+", spec), engine
    return spec


@pytest.mark.parametrize("version, refused", [("41.0.0", True), ("52.0.0", True), ("45.0.0", False)])
def test_an_installed_engine_outside_the_supported_range_is_named_with_the_range(
        tmp_path, monkeypatch, version, refused):
    # A `wasmtime` package of the given version (metadata and package, no
    # library) ahead of the real one on the path.
    monkeypatch.delenv("KAVRO_WASMTIME_LIBRARY", raising=False)
    (tmp_path / "wasmtime").mkdir()
    (tmp_path / "wasmtime" / "__init__.py").write_text("")
    info = tmp_path / f"wasmtime-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: wasmtime\nVersion: {version}\n")
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    code = ("from kavro._core import Sandbox\n"
            "try:\n    Sandbox(backend='wasm')\nexcept RuntimeError as e:\n    print(e)\n")
    text = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          check=True).stdout.strip()
    outside = (f"Failed to create WasmSandbox: the installed wasmtime {version} is outside the supported range "
               f"{supported_range()}" + INSTALL_HINT)
    if refused:
        assert text == outside
    else:
        # In range: the package's library is tried (and is missing here).
        assert "outside the supported range" not in text, text
        assert str(tmp_path / "wasmtime") in text and text.endswith(INSTALL_HINT), text


# --- construction -----------------------------------------------------------------------

@pytest.mark.parametrize("kwargs,backend", [
    ({}, "wasm"),
    ({"backend": "wasm", "endpoint": "http://127.0.0.1:9"}, "wasm"),
    ({"endpoint": "http://127.0.0.1:9"}, "remote"),
    ({"endpoint": ""}, "remote"),
    ({"backend": "auto"}, "wasm"),
    ({"backend": "remote", "endpoint": "not a url"}, "remote"),
])
def test_backend_choice(no_module_env, kwargs, backend):
    assert Sandbox(**kwargs).backend == backend


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"backend": "WASM"}, ValueError, "Unknown backend: 'WASM'. Use 'remote', 'wasm', or 'auto'."),
    ({"backend": "remote"}, ValueError, "endpoint is required for remote backend"),
    ({"endpoint": "http://x", "api_key": "a\nb"}, RuntimeError,
     'Failed to create Sandbox(backend="remote"): Invalid configuration: invalid API key header value: '
     "failed to parse header value"),
    ({"endpoint": "http://x", "bearer_token": "a\rb"}, RuntimeError,
     'Failed to create Sandbox(backend="remote"): Invalid configuration: invalid bearer token header value: '
     "failed to parse header value"),
    ({"backend": 1}, TypeError, "backend"),
    ({"timeout_secs": -1}, OverflowError, None),
])
def test_construction_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        Sandbox(**kwargs)
    if message:
        assert message in str(info.value)


def test_embedded_without_module(no_module_env):
    sandbox = Sandbox()
    assert sandbox.capabilities() == {
        "languages": [], "supports_commands": False, "supports_git": False, "supports_preview_url": False,
        "supports_streaming": False, "supports_snapshots": False, "has_network_access": False}
    assert run(sandbox.health) == {"status": "ok", "sandbox_id": "wasm-embedded", "uptime_ms": 0,
                                   "backend_kind": "wasm", "error": None}
    with pytest.raises(RuntimeError) as info:
        execute(sandbox, "1")
    assert str(info.value) == ("execute_code failed: Sandbox error (execute_code): "
                               "QuickJS WASI module not loaded. Set KAVRO_QUICKJS_WASM_PATH.")
    # The language is checked first: an unsupported one is not "module missing".
    with pytest.raises(RuntimeError, match=r"Bash execution is not supported in the Wasm backend"):
        execute(sandbox, "ls", language="sh")
    with pytest.raises(RuntimeError, match=r"Python execution is not yet supported in the Wasm backend"):
        execute(sandbox, "1", language="PY")


@pytest.mark.parametrize("how", ["argument", "environment"])
def test_a_configured_module_path_that_names_no_file_is_named(no_module_env, monkeypatch, tmp_path, how):
    missing = str(tmp_path / "no-such" / "qjs.wasm")
    if how == "argument":
        sandbox, source = Sandbox(quickjs_wasm_path=missing), "quickjs_wasm_path"
    else:
        monkeypatch.setenv("KAVRO_QUICKJS_WASM_PATH", missing)
        sandbox, source = Sandbox(), "KAVRO_QUICKJS_WASM_PATH"
    with pytest.raises(RuntimeError) as info:
        execute(sandbox, "1")
    assert str(info.value) == ("execute_code failed: Sandbox error (execute_code): "
                               f"QuickJS WASI module not loaded: no file at {missing} (from {source}).")
    # A language the engine lacks points to the backend as the module spells it.
    with pytest.raises(RuntimeError, match=r'Use Sandbox\(backend="remote"\) for Python\.$'):
        execute(sandbox, "print(1)", language="python")


def test_missing_module_file_is_no_construction_error(monkeypatch, tmp_path):
    monkeypatch.setenv("KAVRO_QUICKJS_WASM_PATH", str(tmp_path / "missing.wasm"))
    assert Sandbox().capabilities()["languages"] == []


def test_remote_capabilities_are_fixed():
    caps = Sandbox(endpoint="http://127.0.0.1:9", timeout_secs=1).capabilities()
    assert caps == {"languages": ["python", "javascript", "bash"], "supports_commands": True, "supports_git": True,
                    "supports_preview_url": True, "supports_streaming": True, "supports_snapshots": True,
                    "has_network_access": True}


# --- argument checking -----------------------------------------------------------------

def test_argument_errors_are_raised_at_the_call(no_module_env):
    sandbox = Sandbox()
    with pytest.raises(ValueError, match=r"^Unknown language: 'ruby'. Use 'javascript', 'python', or 'bash'.$"):
        sandbox.execute_code("x", language="RUBY")
    with pytest.raises(TypeError, match="content"):
        sandbox.write_file("a.txt", "text")
    with pytest.raises(TypeError, match="recursive"):
        sandbox.delete_file("a", recursive=1)
    with pytest.raises(OverflowError):
        sandbox.execute_code("x", timeout_ms=-1)
    with pytest.raises(TypeError, match="env"):
        sandbox.execute_code("x", env={"A": 1})


def test_write_read_delete_on_the_embedded_workspace(sandbox_with_dir):
    sandbox, workspace = sandbox_with_dir

    async def go():
        written = await sandbox.write_file("notes/a.txt", bytearray(b"abcd"))
        read = await sandbox.read_file("notes/a.txt")
        listing = await sandbox.list_files()
        deleted = await sandbox.delete_file("notes", recursive=True)
        again = await sandbox.delete_file("notes")
        return written, read, listing, deleted, again

    written, read, listing, deleted, again = run(go)
    assert written == {"success": True, "path": "notes/a.txt", "size": 4, "error": None}
    assert read == {"path": "notes/a.txt", "content": b"abcd", "size": 4, "is_dir": False, "error": None}
    assert [f["path"] for f in listing["files"]] == ["notes"] and listing["total"] == 1
    assert list(listing["files"][0]) == ["name", "path", "size", "is_dir", "mode", "mod_time"]
    assert (deleted, again) == (True, False)


def test_written_file_has_mode_644(sandbox_with_dir):
    sandbox, workspace = sandbox_with_dir
    run(lambda: sandbox.write_file("x.bin", [1, 2, 3, 255]))
    path = workspace / "x.bin"
    assert path.read_bytes() == bytes([1, 2, 3, 255])
    assert path.stat().st_mode & 0o777 == 0o644


class ReadWhole(array.array):
    """An array whose items may only be taken whole, through the buffer
    protocol: reading it item by item (a loop over a sequence) fails."""

    def __getitem__(self, index):
        raise AssertionError("read item by item")


def byte_buffers():
    """(name, value, the bytes a write of it must leave)."""
    import numpy as np
    data = bytes(range(256)) * 3
    grid = np.arange(24, dtype=np.uint8).reshape(4, 6)
    return [
        ("memoryview", memoryview(data), data),
        ("sliced memoryview", memoryview(data)[10:20], data[10:20]),
        ("strided memoryview", memoryview(data)[::3], data[::3]),
        ("array('B')", array.array("B", data), data),
        ("whole only", ReadWhole("B", data), data),
        ("numpy uint8", np.frombuffer(data, dtype=np.uint8), data),
        ("numpy 2-d", grid, grid.tobytes()),
        ("numpy transposed", grid.T, grid.T.tobytes()),  # in C order, as bytes() gives it
        ("empty memoryview", memoryview(b""), b""),
        # Items wider than a byte are read one byte each, as a sequence of ints.
        ("array('i')", array.array("i", [1, 2, 255]), b"\x01\x02\xff"),
    ]


BUFFER_CASES = ["memoryview", "sliced memoryview", "strided memoryview", "array('B')", "whole only", "numpy uint8",
                "numpy 2-d", "numpy transposed", "empty memoryview", "array('i')"]


@pytest.mark.parametrize("case", BUFFER_CASES)
def test_write_file_takes_any_buffer_of_bytes(sandbox_with_dir, case):
    pytest.importorskip("numpy")
    value, expected = {name: (v, e) for name, v, e in byte_buffers()}[case]
    sandbox, workspace = sandbox_with_dir
    assert run(lambda: sandbox.write_file("b.bin", value))["size"] == len(expected)
    assert (workspace / "b.bin").read_bytes() == expected


@pytest.mark.parametrize("value,message", [
    ("text", "argument 'content': 'str' object cannot be converted to 'bytes'"),
    (array.array("i", [256]), "argument 'content': byte values must be in range(0, 256)"),
    (memoryview(b"ab").cast("c"), "argument 'content'"),
    (3, "argument 'content': 'int' object cannot be converted to 'bytes'"),
])
def test_write_file_refuses_what_is_no_bytes(no_module_env, value, message):
    with pytest.raises(TypeError) as info:
        Sandbox().write_file("b.bin", value)
    assert str(info.value).startswith(message)


def test_temporary_workspace_removed_with_the_sandbox(tmp_path, monkeypatch, no_module_env):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    sandbox = Sandbox()
    run(lambda: sandbox.write_file("f", b"1"))
    assert len(list(tmp_path.glob("kavro-sandbox-*"))) == 1
    del sandbox
    assert list(tmp_path.glob("kavro-sandbox-*")) == []


def test_a_relative_tmpdir_gives_a_workspace_that_survives_a_change_of_directory(tmp_path, monkeypatch,
                                                                                 no_module_env):
    (tmp_path / "rel").mkdir()
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TMPDIR", "rel")
    sandbox = Sandbox()
    (workspace,) = (tmp_path / "rel").glob("kavro-sandbox-*")
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert run(lambda: sandbox.write_file("f.txt", b"x"))["success"] is True
    assert (workspace / "f.txt").read_bytes() == b"x"
    assert [f["name"] for f in run(sandbox.list_files)["files"]] == ["f.txt"]
    del sandbox
    assert not workspace.exists()
    assert list((tmp_path / "elsewhere").iterdir()) == []


# --- the real QuickJS module ------------------------------------------------------------

@pytest.fixture(scope="module")
def js(quickjs_wasm):
    # One sandbox for all: compiling the module is the slow part, and runs share nothing.
    return Sandbox(backend="wasm", quickjs_wasm_path=quickjs_wasm)


def test_console_output(js):
    result = execute(js, "console.log('hello', 1 + 2, [1, 2]); console.error('oops'); console.log('é✓')")
    assert result["stdout"] == "hello 3 [ 1, 2 ]\né✓\n"
    assert result["stderr"] == "oops\n"
    assert (result["exit_code"], result["error"]) == (0, None)
    assert js.capabilities()["languages"] == ["javascript"]


def test_language_aliases_run_javascript(js):
    assert execute(js, "console.log(6*7)", language="JS")["stdout"] == "42\n"


def test_uncaught_exception(js):
    result = execute(js, "function f() { throw new TypeError('bad thing'); }\nf();")
    assert result["exit_code"] == 1
    assert result["error"] == "process exited with code 1"
    assert result["stderr"].startswith("Uncaught TypeError: bad thing")
    assert "at f" in result["stderr"]


# Standard error is captured up to 1 MiB: filled, the report of what ended
# the run has no room there, and the run's error keeps its first line.
FILL_STDERR = "for (let i = 0; i < 11000; i++) console.error('x'.repeat(99));\n"


@pytest.mark.parametrize("code,reason", [
    (FILL_STDERR + "throw new RangeError('the reason')", "Uncaught RangeError: the reason"),
    (FILL_STDERR + "Promise.reject(new Error('rejected'))", "Uncaught Error: rejected"),
    (FILL_STDERR + "throw 'a plain string'", "Uncaught a plain string"),
    ("console.error('x'.repeat((1 << 20) - 20)); throw new Error('cut in the middle')",
     "Uncaught Error: cut in the middle"),
], ids=["throw", "rejection", "string", "half room"])
def test_a_run_that_filled_stderr_keeps_why_it_failed_in_error(js, code, reason):
    result = execute(js, code)
    assert result["exit_code"] == 1
    assert result["error"] == f"process exited with code 1: {reason}"
    assert len(result["stderr"]) == 1 << 20


def test_a_reason_that_fits_in_stderr_stays_out_of_error(js):
    result = execute(js, "console.error('x'.repeat(1000)); throw new Error('kept')")
    assert result["error"] == "process exited with code 1"
    assert "Uncaught Error: kept" in result["stderr"]


def test_promise_jobs_run_before_exit(js):
    result = execute(js, "Promise.resolve(5).then(v => console.log('then', v)); console.log('sync');")
    assert result["stdout"] == "sync\nthen 5\n"


# A failure inside a promise that nothing handles by the end of the run fails
# it, as an uncaught exception does: (code, what stderr starts with, a frame
# its stack names or None).
UNHANDLED = [
    ("(async () => { throw new Error('boom') })()", "Uncaught Error: boom\n", "<eval>:2"),
    ("(async () => { await null; throw new RangeError('after await') })()", "Uncaught RangeError: after await\n",
     "<eval>:2"),
    ("async function work() { return missingGlobal(); }\nwork()",
     "Uncaught ReferenceError: missingGlobal is not defined\n", "at work"),
    ("Promise.reject(new Error('rejected'))", "Uncaught Error: rejected\n", "<eval>:2"),
    ("Promise.resolve(1).then(() => { throw new TypeError('in then') })", "Uncaught TypeError: in then\n", "<eval>:2"),
    ("Promise.reject({ code: 7 })", "Uncaught { code: 7 }\n", None),
    ("Promise.resolve().then(() => { throw new Error('a') }); Promise.reject(new Error('b'))",
     "Uncaught Error: b\n", None),  # in the order the promises were rejected
]


@pytest.mark.parametrize("code,stderr,frame", UNHANDLED, ids=[u[0][:40] for u in UNHANDLED])
def test_a_rejection_nobody_handles_fails_the_run(js, code, stderr, frame):
    result = execute(js, "console.log('before');\n" + code)
    assert (result["exit_code"], result["error"]) == (1, "process exited with code 1"), result
    assert result["stdout"] == "before\n"
    assert result["stderr"].startswith(stderr), result["stderr"]
    if frame is not None:
        assert frame in result["stderr"]


HANDLED = [
    "(async () => { throw new Error('boom') })().catch(e => console.log('caught', e.message))",
    "(async () => { try { await Promise.reject(new Error('x')) } catch (e) { console.log('caught', e.message) } })()",
    # A handler attached in a later job, once the rejection was seen unhandled.
    "const p = Promise.reject(new Error('late'));\n"
    "Promise.resolve().then(() => Promise.resolve()).then(() => p.catch(e => console.log('caught', e.message)))",
    "Promise.allSettled([Promise.reject(new Error('x'))]).then(r => console.log('caught', r[0].status))",
    "Promise.reject(new Error('x')).then(null, e => console.log('caught', e.message))",
    "(async () => { const r = await Promise.any([Promise.reject(new Error('x')), 1]); console.log('caught', r) })()",
]


@pytest.mark.parametrize("code", HANDLED, ids=[h[:40] for h in HANDLED])
def test_a_rejection_the_script_handles_is_no_failure(js, code):
    result = execute(js, code)
    assert (result["exit_code"], result["error"], result["stderr"]) == (0, None, ""), result
    assert result["stdout"].startswith("caught ")


def test_unhandled_rejections_are_all_told_up_to_ten(js):
    result = execute(js, "for (let i = 0; i < 12; i++) Promise.reject(new Error('r' + i))")
    assert result["exit_code"] == 1
    told = [line for line in result["stderr"].splitlines() if line.startswith("Uncaught ")]
    assert told == [f"Uncaught Error: r{i}" for i in range(10)]
    assert result["stderr"].endswith("(2 more unhandled promise rejections)\n")


def test_rejections_handled_in_any_order_leave_exactly_the_unhandled_ones(js):
    # 5,000 rejections, all but 12 handled in a scrambled order: what is left
    # is told in the order of rejection, whatever the handling did to the
    # tracker's list in between.
    keep = [7, 100, 101, 999, 1000, 2047, 2048, 3000, 4095, 4096, 4998, 4999]
    code = (
        "const n = 5000, keep = new Set(%s), ps = [];\n"
        "for (let i = 0; i < n; i++) ps.push(Promise.reject(new Error('r' + i)));\n"
        "for (let k = 0; k < n; k++) { const i = (k * 7919) %% n; if (!keep.has(i)) ps[i].catch(() => {}); }"
        % keep)
    result = execute(js, code)
    assert result["exit_code"] == 1
    told = [line for line in result["stderr"].splitlines() if line.startswith("Uncaught ")]
    assert told == [f"Uncaught Error: r{i}" for i in keep[:10]]
    assert result["stderr"].endswith("(2 more unhandled promise rejections)\n")


def test_handling_many_rejections_costs_about_what_as_many_fulfilments_do(js):
    # allSettled handles its promises oldest first; a tracker that searches
    # and shifts its list per removal makes 60,000 rejections take seconds
    # where the same number of fulfilments takes a fraction of one.
    import time
    code = ("const ps = [];\n"
            "for (let i = 0; i < 60000; i++) ps.push(Promise.%s(i));\n"
            "Promise.allSettled(ps).then(r => console.log(r.length))")
    took = {}
    for kind in ("resolve", "reject"):
        start = time.monotonic()
        result = execute(js, code % kind, timeout_ms=120_000)
        took[kind] = time.monotonic() - start
        assert (result["exit_code"], result["stdout"], result["error"]) == (0, "60000\n", None), result
    # Generous: a busy machine may slow either run several times over.
    assert took["reject"] < 4 * took["resolve"] + 3.0, took


# console.log of values other than strings and numbers, as the usual consoles
# print them: (code, stdout).
SHOWN = [
    ("console.log({ a: 1, b: 'x', 'c-d': [1, [2, [3, [4]]]] })", "{ a: 1, b: 'x', 'c-d': [ 1, [ 2, [Array] ] ] }"),
    ("console.log([1, 2, 3], [], {}, [[]], [undefined, , null])",
     "[ 1, 2, 3 ] [] {} [ [] ] [ undefined, <1 empty item>, null ]"),
    ("console.log({ a: { b: { c: { d: 1 } } } })", "{ a: { b: { c: [Object] } } }"),
    ("console.log('top', ['nested', \"it's\"], 'a\\nb')", "top [ 'nested', \"it's\" ] a\nb"),
    ("console.log(['a\\nb\\\\'])", "[ 'a\\nb\\\\' ]"),
    ("console.log(-0, [-0], 10n, Symbol('s'), true, null, undefined)", "-0 [ -0 ] 10n Symbol(s) true null undefined"),
    ("console.log(function f() {}, () => {}, async function g() {}, class K {})",
     "[Function: f] [Function (anonymous)] [AsyncFunction: g] [class K]"),
    ("console.log(new Map([['k', { v: 1 }]]), new Set([1, 'x']), new WeakMap())",
     "Map(1) { 'k' => { v: 1 } } Set(2) { 1, 'x' } WeakMap { <items unknown> }"),
    ("console.log(new Date(0), new Date(NaN), /a+b/gi)", "1970-01-01T00:00:00.000Z Invalid Date /a+b/gi"),
    ("console.log(new Uint8Array([1, 2]), new ArrayBuffer(4))", "Uint8Array(2) [ 1, 2 ] ArrayBuffer { byteLength: 4 }"),
    ("const o = { x: 1 }; o.self = o; console.log(o)", "{ x: 1, self: [Circular] }"),
    ("console.log({ get g() { throw new Error('never called') }, set s(v) {} })", "{ g: [Getter], s: [Setter] }"),
    ("class P { constructor() { this.x = 1 } }; console.log(new P(), Object.create(null))",
     "P { x: 1 } [Object: null prototype] {}"),
    ("console.log(Array.from({ length: 102 }, (_, i) => i).slice(98), Array(103).fill(0).length)",
     "[ 98, 99, 100, 101 ] 103"),
    ("console.log(Array.from({ length: 102 }, () => 7).join('').length, [...Array(102).keys()].slice(-1))",
     "102 [ 101 ]"),
    ("console.log(new Number(3), new String('s'), [new Error('inner')])", "[Number: 3] [String: 's'] [ [Error: inner] ]"),
    ("console.log(Promise.resolve(4), new Promise(() => {}))", "Promise { 4 } Promise { <pending> }"),
    ("console.log('%s is %d years, %i%% sure: %j', 'Ann', 41.5, 99.9, { a: [1] }, 'extra')",
     "Ann is 41.5 years, 99% sure: {\"a\":[1]} extra"),
    ("console.log('%o and %c%s', [1], 'color: red', 'x', '%s')", "[ 1 ] and x %s"),
    ("console.log('100%', 5, '%d')", "100% 5 %d"),
    ("console.log('%d')", "%d"),
    ("(function () { console.log(arguments) })(1, 'a')", "[Arguments] [ 1, 'a' ]"),
    ("console.log(new Proxy([1, 2], { get() { throw new Error('trap') } }))", "[ 1, 2 ]"),
    ("console.log({ [Symbol('k')]: 1, 'x y': 2, 3: 'n' })", "{ '3': 'n', 'x y': 2, [Symbol(k)]: 1 }"),
    ("console.log([1, 2].keys(), { [Symbol.toStringTag]: 'Tagged' })",
     "Object [Array Iterator] {} Object [Tagged] { [Symbol(Symbol.toStringTag)]: 'Tagged' }"),
    ("console.log(['x'.repeat(10002)])", "[ '" + "x" * 10000 + "'... 2 more characters ]"),
]


@pytest.mark.parametrize("code,stdout", SHOWN, ids=[s[0][:40] for s in SHOWN])
def test_console_shows_values_as_consoles_do(js, code, stdout):
    result = execute(js, code)
    assert (result["stdout"], result["stderr"], result["exit_code"]) == (stdout + "\n", "", 0), result


def test_console_shows_long_arrays_and_errors_in_part(js):
    result = execute(js, "console.log(Array.from({ length: 250 }, (_, i) => i)); console.log(new Error('top'))")
    first, *error = result["stdout"].splitlines()
    assert first.startswith("[ 0, 1, 2, ") and first.endswith(", 98, 99, ... 150 more items ]")
    assert error[0] == "Error: top" and "<eval>" in error[1]  # a top-level error with its stack


def test_a_script_that_tampers_with_built_ins_still_prints(js):
    # The built-ins console calls were taken before the script ran; a proxy
    # shows its target without running a trap; what still fails on the way
    # (a Map whose iteration the script broke) falls back to the value's text.
    result = execute(js, "Object.keys = null; Reflect.ownKeys = null; JSON.stringify = null;\n"
                         "Array.prototype.join = null; Function.prototype.toString = null;\n"
                         "console.log({ a: [1] }, [function f() {}]); console.log('%j', { b: 2 });\n"
                         "const p = new Proxy({ x: 1 }, { ownKeys() { throw new Error('trap') },\n"
                         "                                get() { throw new Error('trap') } });\n"
                         "console.log(p, 'after');\n"
                         "Map.prototype[Symbol.iterator] = () => { throw new Error('broken') };\n"
                         "console.log(new Map([[1, 2]]), 'still')")
    assert result["stdout"] == ('{ a: [ 1 ] } [ [Function: f] ]\n{"b":2}\n{ x: 1 } after\n'
                                '[object Map] still\n'), result
    assert result["exit_code"] == 0


def test_endless_loop_stopped_by_the_time_budget(js):
    result = execute(js, "for (;;) {}", timeout_ms=200)
    assert result["exit_code"] == -1
    assert result["error"] == "execution timed out (200ms limit)"


def test_memory_beyond_the_limit(js):
    # 300 MiB against the 256 MiB limit; a budget large enough not to be what stops it.
    # The error names the limit, unlike an ordinary uncaught error's.
    limit = "process exited with code 1: out of memory (the sandbox's memory limit is 256 MiB)"
    result = execute(js, "const b = new ArrayBuffer(300 * 1024 * 1024); console.log(b.byteLength)",
                     timeout_ms=10_000_000)
    assert result["exit_code"] == 1
    assert "out of memory" in result["stderr"]
    assert result["error"] == limit
    growing = execute(js, "const a = []; for (;;) a.push(new Float64Array(1 << 20));", timeout_ms=10_000_000)
    assert growing["exit_code"] == 1 and "out of memory" in growing["stderr"]
    assert growing["error"] == limit
    # Caught inside the script, it is no failure of the run.
    caught = execute(js, "try { new ArrayBuffer(300 * 1024 * 1024) } catch (e) { console.log(String(e)) }",
                     timeout_ms=10_000_000)
    assert (caught["exit_code"], caught["error"]) == (0, None), caught
    # Only the interpreter says that memory ran out: a script that prints the
    # words and throws an error of that text did not run out of anything.
    forged = execute(js, "console.error('InternalError: out of memory'); throw new InternalError('out of memory')")
    assert forged["stderr"].startswith("InternalError: out of memory\nUncaught InternalError: out of memory\n")
    assert (forged["exit_code"], forged["error"]) == (1, "process exited with code 1")
    # An async function that runs out is told like any other.
    rejected = execute(js, "(async () => { await null; new ArrayBuffer(300 * 1024 * 1024) })()",
                       timeout_ms=10_000_000)
    assert (rejected["exit_code"], rejected["error"]) == (1, limit), rejected
    # The sandbox is still usable afterwards.
    assert execute(js, "console.log('alive')")["stdout"] == "alive\n"


# Ways to run out of memory where the engine may not even manage to make its
# error object: the run must still be named out of memory.
GROWING = [
    "const m = new Map(); for (let i = 0; ; i++) m.set(i, { i });",
    "const s = new Set(); for (let i = 0; ; i++) s.add({ i });",
    "const a = []; for (let i = 0; ; i++) a.push({ i, s: 'x' + i });",
    "const a = new Array(1 << 22).fill('abcdefghijklmnopqrstuvwxyz0123456789'); "
    "const t = []; for (;;) t.push(JSON.stringify(a));",
]


@pytest.mark.parametrize("code", GROWING, ids=["map", "set", "objects", "stringify"])
def test_running_out_of_memory_is_named_however_it_ends(js, code):
    result = execute(js, code, timeout_ms=10_000_000)
    assert result["exit_code"] == 1, result
    assert result["error"] == "process exited with code 1: out of memory (the sandbox's memory limit is 256 MiB)", \
        (result["error"], result["stderr"][-300:])


def test_code_larger_than_the_memory_limit_is_told_so(js):
    # The code alone is more than the guest's memory can hold: nothing runs.
    code = "/*" + "x" * (256 << 20) + "*/ console.log('never')"
    size = len(code)
    result = execute(js, code, timeout_ms=10_000_000)
    del code
    assert result["exit_code"] == 1
    assert result["error"] == (f"process exited with code 1: the code ({size} bytes) does not fit in "
                               "the sandbox's memory (its limit is 256 MiB)")
    assert (result["stdout"], result["stderr"]) == ("", "qjs: the code does not fit in the sandbox's memory\n")


def test_eight_runs_in_parallel(js):
    async def go():
        return await asyncio.gather(*(
            js.execute_code(f"let s = 0; for (let i = 0; i < 20000; i++) s += i; console.log({n}, s)")
            for n in range(8)))
    results = run(go)
    assert [r["stdout"] for r in results] == [f"{n} 199990000\n" for n in range(8)]
    assert all(r["exit_code"] == 0 for r in results)


# --- each run a fresh interpreter ---------------------------------------------------------
# Runs start from an image of the interpreter taken after its start-up; nothing
# a run does to its globals, built-ins or heap may reach the next one.

TAMPER = ("globalThis.leak = 'secret'; var declared = 1; Array.prototype.extra = 7; "
          "Object.prototype.polluted = true; Math.max = () => 'patched'; console.log = () => {}; "
          "JSON.stringify = null;")
PROBE = ("console.log(typeof leak, typeof declared, [].extra, ({}).polluted, Math.max(1, 2), "
         "typeof JSON.stringify)")
CLEAN = "undefined undefined undefined undefined 2 function\n"


def test_globals_of_one_run_are_not_seen_by_the_next(js):
    assert execute(js, TAMPER)["exit_code"] == 0
    assert execute(js, PROBE)["stdout"] == CLEAN


@pytest.mark.parametrize("spent", [
    pytest.param({"code": TAMPER + "for (;;) {}", "timeout_ms": 50}, id="time"),
    pytest.param({"code": TAMPER + "const a = []; for (;;) a.push(new Float64Array(1 << 20));",
                  "timeout_ms": 10_000_000}, id="memory"),
    pytest.param({"code": TAMPER + "function f() { return f() + 1; } f();"}, id="stack"),
])
def test_a_run_that_ran_out_leaves_the_next_unaffected(js, spent):
    result = execute(js, **spent)
    assert result["exit_code"] != 0
    after = execute(js, PROBE + "; let s = 0; for (let i = 0; i < 1000; i++) s += i; console.log(s)")
    assert (after["stdout"], after["stderr"], after["exit_code"]) == (CLEAN + "499500\n", "", 0)


def test_runs_in_parallel_see_only_their_own_state(js):
    async def go():
        return await asyncio.gather(*(
            js.execute_code(f"globalThis.mine = (globalThis.mine || 0) + {n}; "
                            "for (let i = 0; i < 5000; i++) {} console.log(mine)")
            for n in range(1, 9)))
    assert [r["stdout"] for r in run(go)] == [f"{n}\n" for n in range(1, 9)]


def test_math_random_differs_between_runs(js):
    seen = {execute(js, "console.log(Math.random(), Math.random())")["stdout"] for _ in range(5)}
    assert len(seen) == 5
    values = [float(x) for line in seen for x in line.split()]
    assert all(0 <= v < 1 for v in values)


def test_start_up_is_not_charged_to_the_run(js):
    # A run begins where the interpreter's start-up (done once per module)
    # ended: a short budget is all a short script needs.
    result = execute(js, "console.log('quick')", timeout_ms=1000)
    assert (result["stdout"], result["exit_code"]) == ("quick\n", 0)


def test_the_time_budget_is_wall_clock_time(js):
    # A second of computation (the script watches the clock itself) ends on
    # its own under the default budget of 30 s, however fast the machine.
    second = execute(js, "const t = Date.now(); let n = 0; while (Date.now() - t < 1000) n++; console.log(n > 0)")
    assert (second["stdout"], second["exit_code"], second["error"]) == ("true\n", 0, None)
    assert second["execution_time_ms"] >= 900  # the guest reads another clock
    # One that never ends is stopped once its budget has passed, not before;
    # the upper bound only allows for a busy machine.
    endless = execute(js, "let n = 0; for (;;) n++", timeout_ms=700)
    assert (endless["exit_code"], endless["error"]) == (-1, "execution timed out (700ms limit)")
    assert 700 <= endless["execution_time_ms"] < 10_700


def test_output_is_capped_and_kept_when_the_budget_runs_out(js):
    big = execute(js, "console.log('x'.repeat(1536 * 1024)); console.error('after')", timeout_ms=100_000)
    assert big["stdout"] == "x" * 1048576 and big["stderr"] == "after\n" and big["exit_code"] == 0
    cut = execute(js, "console.log('before'); console.error('both'); for (;;) {}", timeout_ms=50)
    assert (cut["stdout"], cut["stderr"], cut["exit_code"]) == ("before\n", "both\n", -1)
