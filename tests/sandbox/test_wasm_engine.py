"""The embedded sandbox's engine, driven through Sandbox with small modules in
the WebAssembly text format that the sandbox compiles itself: how a run's
outcome is classified (return, exit status, trap, time budget), exactly what the
guest gets (arguments, environment, empty stdin, no directory), the output
capture (invalid UTF-8, the capacity) and the memory limit."""

import asyncio
import os
import time

import pytest

core = pytest.importorskip("kavro._core")
Sandbox = core.Sandbox

WASI = "wasi_snapshot_preview1"
PRELUDE = f"""
  (import "{WASI}" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "{WASI}" "proc_exit" (func $proc_exit (param i32)))
  (import "{WASI}" "args_sizes_get" (func $args_sizes_get (param i32 i32) (result i32)))
  (import "{WASI}" "args_get" (func $args_get (param i32 i32) (result i32)))
  (import "{WASI}" "environ_sizes_get" (func $environ_sizes_get (param i32 i32) (result i32)))
  (import "{WASI}" "environ_get" (func $environ_get (param i32 i32) (result i32)))
  (import "{WASI}" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "{WASI}" "fd_prestat_get" (func $fd_prestat_get (param i32 i32) (result i32)))
  (memory (export "memory") 2)
  ;; write(fd, ptr, len) -> errno; the count written lands at 8
  (func $write (param $fd i32) (param $ptr i32) (param $len i32) (result i32)
    (i32.store (i32.const 0) (local.get $ptr))
    (i32.store (i32.const 4) (local.get $len))
    (call $fd_write (local.get $fd) (i32.const 0) (i32.const 1) (i32.const 8)))
"""


def module(start_body, extra=""):
    return f"(module {PRELUDE} {extra} (func (export \"_start\") {start_body}))"


# The argument buffer to stdout, the environment buffer to stderr (both as the
# guest sees them: NUL-terminated strings back to back).
DUMP = module("""
    (drop (call $args_sizes_get (i32.const 16) (i32.const 20)))
    (drop (call $args_get (i32.const 1024) (i32.const 8192)))
    (drop (call $write (i32.const 1) (i32.const 8192) (i32.load (i32.const 20))))
    (drop (call $environ_sizes_get (i32.const 16) (i32.const 20)))
    (drop (call $environ_get (i32.const 1024) (i32.const 40000)))
    (drop (call $write (i32.const 2) (i32.const 40000) (i32.load (i32.const 20))))
""")


def run(sandbox, code="x", **kw):
    async def go():
        return await sandbox.execute_code(code, **kw)
    return asyncio.run(go())


@pytest.fixture
def make(wat_module):
    def build(text):
        return Sandbox(backend="wasm", quickjs_wasm_path=wat_module(text))
    return build


# --- outcomes ------------------------------------------------------------------------

OUTCOMES = [
    # (name, _start body, exit_code, error)
    ("returns", "", 0, None),
    ("exit 0", "(call $proc_exit (i32.const 0))", 0, None),
    ("exit 3", "(call $proc_exit (i32.const 3))", 3, "process exited with code 3"),
    ("exit 125", "(call $proc_exit (i32.const 125))", 125, "process exited with code 125"),
    # WASI statuses stop at 125; the engine turns a larger one into an error of the run.
    ("exit 255", "(call $proc_exit (i32.const 255))", 1, "execution error: "),
    ("endless loop", "(loop $l (br $l))", -1, "execution timed out (50ms limit)"),
    ("unreachable", "unreachable", 1, "execution error: "),
    ("divide by zero", "(drop (i32.div_s (i32.const 1) (i32.const 0)))", 1, "execution error: "),
]


@pytest.mark.parametrize("name,body,exit_code,error", OUTCOMES, ids=[o[0] for o in OUTCOMES])
def test_outcome_classification(make, name, body, exit_code, error):
    result = run(make(module(body)), timeout_ms=50)
    assert result["exit_code"] == exit_code
    if error is None or not error.endswith(": "):
        assert result["error"] == error
    else:
        assert result["error"].startswith(error) and len(result["error"]) > len(error)
    assert isinstance(result["execution_time_ms"], int)


@pytest.mark.parametrize("budget_ms", [300, 1200])
def test_an_endless_guest_stops_when_its_time_is_up(make, budget_ms):
    # The budget is wall-clock time: never before it (on any machine), and
    # soon after it (the bound is for a busy machine, not a speed figure).
    started = time.monotonic()
    result = run(make(module("(loop $l (br $l))")), timeout_ms=budget_ms)
    took_ms = (time.monotonic() - started) * 1000
    assert (result["exit_code"], result["error"]) == (-1, f"execution timed out ({budget_ms}ms limit)")
    assert budget_ms <= result["execution_time_ms"] <= took_ms
    assert took_ms < budget_ms + 10_000


def test_time_budget_edges(make):
    # No budget at all: stops at once, also with a module whose data is
    # written at instantiation (that is no part of the run).
    assert run(make(module("(loop $l (br $l))")), timeout_ms=0)["error"] == "execution timed out (0ms limit)"
    data = make(module("", extra=f'(data (i32.const 1024) "{"a" * 100_000}")'))
    assert run(data, timeout_ms=0)["error"] == "execution timed out (0ms limit)"
    # A budget beyond what the clock can count lasts for ever, never wrapping to a small one.
    for sandbox in (make(module("")), data):
        result = run(sandbox, timeout_ms=2**64 - 1)
        assert (result["exit_code"], result["error"]) == (0, None)


def test_a_start_function_is_charged_to_the_run(make):
    # A start function is the guest's code: its endless loop spends the
    # budget while the instance is made, and that is the run's outcome.
    sandbox = make(module("", extra="(func $spin (loop $l (br $l))) (start $spin)"))
    result = run(sandbox, timeout_ms=50)
    assert (result["exit_code"], result["error"]) == (-1, "execution timed out (50ms limit)")
    assert result["execution_time_ms"] >= 50


def test_trap_message_names_the_trap(make):
    result = run(make(module("unreachable")))
    assert "unreachable" in result["error"]


# --- what the guest gets -------------------------------------------------------------------

@pytest.mark.parametrize("code", ["x", "a b\n'\"\t", "console.log('é ✓ 🎉')", "--eval", ""])
def test_arguments_exactly_qjs_eval_code(make, code):
    result = run(make(DUMP), code)
    assert result["stdout"] == "\0".join(["qjs", "--eval", code]) + "\0"


@pytest.mark.parametrize("env,expected", [
    (None, ""),
    ({}, ""),
    ({"B": "x=y", "A": "1"}, "A=1\0B=x=y\0"),
    ({"EMPTY": "", "U": "ü"}, "EMPTY=\0U=ü\0"),
])
def test_environment_exactly_the_requests(make, monkeypatch, env, expected):
    monkeypatch.setenv("KAVRO_HOST_ONLY_SECRET", "must-not-leak")
    result = run(make(DUMP), env=env)
    assert result["stderr"] == expected


@pytest.mark.parametrize("code,env", [("a\0b", None), ("x", {"A": "1\0rest"})])
def test_nul_bytes_are_refused_not_truncated(make, code, env):
    with pytest.raises(RuntimeError, match="cannot contain NUL bytes"):
        run(make(DUMP), code, env=env)


def test_empty_stdin_and_no_preopened_directory(make):
    # Reads stdin (expects 0 bytes at once) and asks for fd 3's pre-open
    # (expects EBADF = 8); reports both as two characters.
    probe = module("""
        (i32.store (i32.const 0) (i32.const 200))
        (i32.store (i32.const 4) (i32.const 64))
        (drop (call $fd_read (i32.const 0) (i32.const 0) (i32.const 1) (i32.const 24)))
        (i32.store8 (i32.const 300) (i32.add (i32.const 48) (i32.load (i32.const 24))))
        (i32.store8 (i32.const 301) (i32.add (i32.const 65) (call $fd_prestat_get (i32.const 3) (i32.const 400))))
        (drop (call $write (i32.const 1) (i32.const 300) (i32.const 2)))
    """)
    assert run(make(probe))["stdout"] == "0" + chr(65 + 8)


# --- output capture --------------------------------------------------------------------

def test_invalid_utf8_is_replaced(make):
    text = module('(drop (call $write (i32.const 1) (i32.const 100) (i32.const 9)))',
                  extra='(data (i32.const 100) "ok \\ff\\fe end")')
    assert run(make(text))["stdout"] == "ok \ufffd\ufffd end"


def test_output_beyond_the_capture_limit(make):
    # 20 writes of 64 KiB to stdout (1.25 MiB); the capture keeps 1 MiB and the
    # guest sees its later writes fail ("E" on stderr).
    flood = module("""
        (local $i i32) (local $failed i32)
        (memory.fill (i32.const 65536) (i32.const 97) (i32.const 65536))
        (loop $l
          (if (i32.ne (call $write (i32.const 1) (i32.const 65536) (i32.const 65536)) (i32.const 0))
            (then (local.set $failed (i32.const 1))))
          (if (i32.lt_u (i32.load (i32.const 8)) (i32.const 65536))
            (then (local.set $failed (i32.const 1))))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br_if $l (i32.lt_u (local.get $i) (i32.const 20))))
        (if (local.get $failed)
          (then (i32.store8 (i32.const 300) (i32.const 69))
                (drop (call $write (i32.const 2) (i32.const 300) (i32.const 1)))))
    """)
    result = run(make(flood))
    assert result["stdout"] == "a" * 1048576
    assert result["stderr"] == "E"
    assert result["exit_code"] == 0


# Output a guest keeps in its own memory (a module with the interpreter's
# exports): the area at 1024 holds the capacity the host wrote, then the sizes
# and addresses of stdout and stderr, which the guest sets as it likes.
def capturing(stdout_at, stdout_size, stderr_at, stderr_size, extra=""):
    return module(f"""
        (i32.store (i32.const 2048) (i32.const 0x636261))  ;; "abc"
        (i32.store (i32.const 4096) (i32.load (i32.const 1024)))  ;; the capacity, as the guest saw it
        (i32.store (i32.const 1028) (i32.const {stdout_size}))
        (i32.store (i32.const 1032) (i32.const {stderr_size}))
        (i32.store (i32.const 1036) (i32.const {stdout_at}))
        (i32.store (i32.const 1040) (i32.const {stderr_at}))
        {extra}
    """, extra="""(func (export "kavro_prepare")) (func (export "kavro_capture_area") (result i32) (i32.const 1024))""")


@pytest.mark.parametrize("text, stdout, stderr", [
    (capturing(2048, 3, 4096, 4), "abc", "\x00\x00\x10\x00"),  # the capacity: 1 MiB
    (capturing(2048, 2, 2049, 2, extra="(unreachable)"), "ab", "bc"),  # kept also when the run traps
    (capturing(2048, 0x40000000, 2048, 3), "", "abc"),  # more than the capacity (1 MiB) lies beyond memory
    (capturing(0xFFFFFFF0, 16, 131064, 12), "", ""),  # addresses past the end, also wrapping around
], ids=["kept", "trap", "oversized", "outside"])
def test_output_kept_in_guest_memory_is_read_within_bounds(make, text, stdout, stderr):
    result = run(make(text))
    assert (result["stdout"], result["stderr"]) == (stdout, stderr)


# --- memory limit ---------------------------------------------------------------------

def test_memory_cannot_grow_past_the_limit(make):
    # The limit is 256 MiB: growing by 4096 pages (256 MiB) on top of the
    # initial 2 pages fails (-1); growing by 100 pages works (old size 2).
    grow = module("""
        (i32.store8 (i32.const 300)
          (select (i32.const 65) (i32.const 88) (i32.eq (memory.grow (i32.const 4096)) (i32.const -1))))
        (i32.store8 (i32.const 301)
          (select (i32.const 66) (i32.const 88) (i32.eq (memory.grow (i32.const 100)) (i32.const 2))))
        (drop (call $write (i32.const 1) (i32.const 300) (i32.const 2)))
    """)
    assert run(make(grow))["stdout"] == "AB"


def test_initial_memory_beyond_the_limit_fails_the_run(make, wat_module):
    # Each run fails saying why: at instantiation (the store's limit), or, where
    # the engine's slots hold no more than the limit (under a `ulimit -v`), when
    # the module is compiled for them.
    big = module("").replace("(memory (export \"memory\") 2)", "(memory (export \"memory\") 5000)")
    sandbox = make(big)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^execute_code failed: Sandbox error \(execute_code\): "
                                               r"(failed to instantiate module: |failed to compile QuickJS module "
                                               r"from .*m\.wat: (.|\n)*minimum byte size of 327680000 which exceeds)"):
            run(sandbox)


# --- module shape ------------------------------------------------------------------------

@pytest.mark.parametrize("text", [
    '(module (func (export "main")))',
    '(module (memory (export "_start") 1))',
    '(module (func (export "_start") (param i32)))',
    '(module (func (export "_start") (result i32) (i32.const 0)))',
], ids=["no _start", "_start not a function", "_start with a parameter", "_start with a result"])
def test_module_without_usable_start(make, text):
    with pytest.raises(RuntimeError, match=r"^execute_code failed: Sandbox error \(execute_code\): "
                                           r"QuickJS module missing _start function: "):
        run(make(text))


def test_module_needing_an_unknown_import_fails_instantiation(make):
    text = '(module (import "env" "nope" (func)) (func (export "_start")))'
    with pytest.raises(RuntimeError, match="failed to instantiate module: "):
        run(make(text))


def test_binary_module_is_accepted(tmp_path):
    wasmtime = pytest.importorskip("wasmtime")
    path = tmp_path / "m.wasm"
    path.write_bytes(wasmtime.wat2wasm(DUMP))
    assert run(Sandbox(backend="wasm", quickjs_wasm_path=str(path)), "bin")["stdout"] == "qjs\0--eval\0bin\0"


def test_bad_module_file_fails_construction(wat_module, tmp_path, monkeypatch):
    path = wat_module("(module (func (export \"_start\") (i32.add)))")
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(RuntimeError, match=r"^Failed to create WasmSandbox: Sandbox error \(new\): "
                                           r"failed to compile QuickJS module from " + path):
        Sandbox(backend="wasm", quickjs_wasm_path=path)
    # The temporary workspace made before the failure is gone again.
    assert list(tmp_path.glob("kavro-sandbox-*")) == []


def module_path_case(tmp_path, kind):
    """A module path that is no module file: (path, the reason the construction error gives)."""
    if kind == "directory":
        return str(tmp_path), "the path is a directory"
    if kind == "device":
        return "/dev/zero", "not a regular file"  # read whole, it never ends
    if kind == "fifo":
        path = tmp_path / "fifo"
        os.mkfifo(path)
        return str(path), "not a regular file"  # opened blocking, it waits for a writer forever
    path = tmp_path / "huge.wasm"
    with open(path, "wb") as f:
        f.write(b"\0asm")
        f.truncate(64 * 1024 * 1024 + 1)  # sparse: no disk used
    return str(path), "the file is larger than 64 MiB"


@pytest.mark.parametrize("kind", ["directory", "device", "fifo", "too large"])
def test_a_module_path_that_is_no_module_file_fails_construction(tmp_path, monkeypatch, kind):
    path, reason = module_path_case(tmp_path, kind)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        Sandbox(backend="wasm", quickjs_wasm_path=path)
    assert str(e.value) == ("Failed to create WasmSandbox: Sandbox error (new): failed to compile QuickJS module "
                            f"from {path}: {reason}")
    assert list(tmp_path.glob("kavro-sandbox-*")) == []


def test_the_parse_error_of_a_file_that_is_no_module_does_not_quote_it(tmp_path):
    path = tmp_path / "credentials"
    path.write_text("aws_secret_access_key = wJalrXUtnFEMI\nline two: hunter2\n")
    with pytest.raises(RuntimeError) as e:
        Sandbox(backend="wasm", quickjs_wasm_path=str(path))
    text = str(e.value)
    assert text.startswith("Failed to create WasmSandbox: Sandbox error (new): failed to compile QuickJS module "
                           f"from {path}: expected `(`")
    assert "wJalrXUtnFEMI" not in text and "hunter2" not in text and "aws_secret" not in text
    assert "<anon>:1:1" in text  # the position stays


def test_a_module_path_with_a_nul_names_no_file(wat_module):
    # Cut at the NUL, the path would name a valid module.
    path = wat_module(DUMP)
    sandbox = Sandbox(backend="wasm", quickjs_wasm_path=path + "\0.ignored")
    assert sandbox.capabilities()["languages"] == []


def test_runs_share_nothing(make):
    # The same module run twice: the second run starts from fresh memory and streams.
    counter = module("""
        (i32.store8 (i32.const 300) (i32.add (i32.load8_u (i32.const 300)) (i32.const 49)))
        (drop (call $write (i32.const 1) (i32.const 300) (i32.const 1)))
    """)
    sandbox = make(counter)
    assert [run(sandbox)["stdout"] for _ in range(2)] == ["1", "1"]
