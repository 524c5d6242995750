"""What a process pays for its sandboxes, and what their guests and workspaces
survive: one shared engine (many sandboxes, a `ulimit -v`, construction that
never holds the event loop), guest recursion, writes that fail on a full disk,
deleting links, trees deeper than the descriptor limit. Cases that need a
resource limit run in a child process of their own."""

import asyncio
import gc
import os
import resource
import shutil
import subprocess
import sys
import textwrap

import pytest

core = pytest.importorskip("kavro._core")
Sandbox = core.Sandbox


def call(method, *args):
    async def go():
        return await method(*args)
    return asyncio.run(go())


def child(script, env=None, limits=(), timeout=300):
    """Runs `script` in a fresh interpreter under the given rlimits; returns
    its stdout (the child is reaped, also on a time-out)."""
    def apply():
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    full_env = dict(os.environ, **(env or {}))
    full_env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=full_env, preexec_fn=apply,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


# --- one engine for the process ----------------------------------------------------------

MANY = """
    import asyncio, sys
    from kavro._core import Sandbox

    def footprint():
        maps = sum(1 for _ in open("/proc/self/maps"))
        size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
        return maps, size

    async def main(n):
        first = Sandbox(backend="wasm")
        assert (await first.execute_code("console.log(1)"))["stdout"] == "1\\n"
        maps0, size0 = footprint()
        boxes = [Sandbox(backend="wasm") for _ in range(n)]
        maps1, size1 = footprint()
        results = await asyncio.gather(*(b.execute_code("console.log(6 * 7)") for b in boxes))
        assert all(r["stdout"] == "42\\n" and r["exit_code"] == 0 for r in results)
        print((maps1 - maps0) / n, (size1 - size0) / n)

    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else %d))
"""


@pytest.mark.parametrize("count,limits", [
    (1000, ()),
    (20, [(resource.RLIMIT_AS, 8 << 30)]),   # ulimit -v 8388608
    (2, [(resource.RLIMIT_AS, 2 << 30)]),    # too little for the pool: instances on demand
], ids=["1000 sandboxes", "ulimit -v 8 GiB", "ulimit -v 2 GiB"])
def test_sandboxes_share_one_engine(quickjs_wasm, count, limits):
    out = child(MANY % count, env={"KAVRO_QUICKJS_WASM_PATH": quickjs_wasm}, limits=limits)
    maps, kib = map(float, out.split())
    # Each further sandbox is a temporary directory and a few objects: no
    # mapping and no address space of its own (the pool is the process's).
    assert maps < 0.1, out
    assert kib < 256, out


LIMITED = """
    import asyncio, ctypes, mmap
    from kavro._core import Sandbox

    def vm_size():
        return next(int(l.split()[1]) << 10 for l in open("/proc/self/status") if l.startswith("VmSize"))

    # The application's data: address space like any other (never touched,
    # so it costs no memory).
    data = mmap.mmap(-1, int(%r * (1 << 30)))

    async def main():
        try:
            result = await Sandbox(backend="wasm").execute_code("console.log(6 * 7)")
            return f"{result['exit_code']} {result['stdout'].strip()}"
        except RuntimeError as e:
            return f"error {e}"

    print(asyncio.run(main()))
    print(((8 << 30) - vm_size()) >> 20)  # left under the limit
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    block = libc.malloc(512 << 20)
    print("allocated" if block else "no memory")
    libc.free(ctypes.c_void_p(block))
"""


@pytest.mark.parametrize("data_gib", [1, 2.5])
def test_under_ulimit_v_the_engine_leaves_the_application_its_room(quickjs_wasm, data_gib):
    # ulimit -v 8388608 with that much of the application's data, then a run:
    # no abort, the run succeeds, and a 512 MiB allocation still fits.
    out = child(LIMITED % data_gib, env={"KAVRO_QUICKJS_WASM_PATH": quickjs_wasm},
                limits=[(resource.RLIMIT_AS, 8 << 30)])
    ran, left, allocated = out.splitlines()
    assert ran == "0 42", out
    assert allocated == "allocated", out
    # The pool of memory-limit slots took about 5 GiB on 8 cores and left
    # about 1 GiB with 1 GiB of data. Now a pool is taken only when as much
    # again stays beside it: about 3.3 GiB or more is left on any core count.
    assert int(left) >= 2560, out


SQUEEZED = """
    import asyncio, mmap, resource
    from kavro._core import Sandbox

    def left():
        size = next(int(l.split()[1]) << 10 for l in open("/proc/self/status") if l.startswith("VmSize"))
        return resource.getrlimit(resource.RLIMIT_AS)[0] - size

    box = Sandbox(backend="wasm")

    async def run():
        try:
            result = await box.execute_code("console.log(1)")
            return f"ran {result['stdout'].strip()}"
        except RuntimeError as e:
            return str(e)

    print(asyncio.run(run()))
    data = mmap.mmap(-1, left() - (300 << 20))  # the application takes all but 300 MiB
    print(asyncio.run(run()))
    data.close()
    print(asyncio.run(run()))
"""


def test_a_run_that_cannot_have_its_memory_fails_with_an_error_and_the_process_goes_on(quickjs_wasm):
    # 3 GiB leaves too little for a pool on any machine: instances on demand.
    out = child(SQUEEZED, env={"KAVRO_QUICKJS_WASM_PATH": quickjs_wasm}, limits=[(resource.RLIMIT_AS, 3 << 30)])
    first, squeezed, after = out.splitlines()
    assert first == after == "ran 1", out
    assert squeezed.startswith("execute_code failed: Sandbox error (execute_code): failed to instantiate module: "
                               "not enough address space for the run's memory: it needs 544 MiB and "), out


THREADED = """
    import asyncio, collections, mmap, sys, threading
    from kavro._core import Sandbox

    data = mmap.mmap(-1, %d << 30) if %d else None  # the application's data, never touched
    box = Sandbox(backend="wasm")
    outcomes = collections.Counter()
    lock = threading.Lock()

    async def run():
        return await box.execute_code("const a = new Uint8Array(24 << 20); a.fill(1); console.log(a.length)",
                                      timeout_ms=120000)

    def runs():
        for _ in range(3):
            try:
                result = asyncio.run(run())
                outcome = "ok" if result["stdout"] == "25165824\\n" else repr(result)
            except RuntimeError as e:
                outcome = str(e)
            with lock:
                outcomes[outcome] += 1

    threads = [threading.Thread(target=runs) for _ in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(dict(outcomes))
"""


@pytest.mark.parametrize("data_gib", [0, 2])
def test_under_ulimit_v_runs_from_many_threads_wait_for_room(quickjs_wasm, data_gib):
    # 32 threads, 3 runs each of 24 MiB, under ulimit -v 8388608: runs past
    # the room left wait for earlier ones to end instead of failing, and
    # none meets the engine's own failure to reserve.
    out = child(THREADED % (data_gib, data_gib), env={"KAVRO_QUICKJS_WASM_PATH": quickjs_wasm},
                limits=[(resource.RLIMIT_AS, 8 << 30)], timeout=600)
    assert out.strip() == "{'ok': 96}", out


ONE_AT_A_TIME = """
    import asyncio, mmap, resource, time
    from kavro._core import Sandbox

    def left():
        size = next(int(l.split()[1]) << 10 for l in open("/proc/self/status") if l.startswith("VmSize"))
        return resource.getrlimit(resource.RLIMIT_AS)[0] - size

    box = Sandbox(backend="wasm")

    async def run(code, timeout_ms, after=0):
        await asyncio.sleep(after)
        started = time.monotonic()
        try:
            result = await box.execute_code(code, timeout_ms=timeout_ms)
            outcome = result["stdout"].strip() or result["error"]
        except RuntimeError as e:
            outcome = str(e)
        return f"{outcome} after {time.monotonic() - started:.1f}"

    async def main():
        await run("console.log(1)", 30000)  # compiled and started once
        data = mmap.mmap(-1, left() - (800 << 20))  # room for one run's memory, not two
        hold = "const end = Date.now() + 3000; while (Date.now() < end) {} console.log('held')"
        return await asyncio.gather(run(hold, 3000000),                  # holds the room for 3 s
                                    run("console.log(2)", 500, 0.5),     # cannot wait that long
                                    run("console.log(3)", 60000, 0.5))   # waits its turn

    for line in asyncio.run(main()):
        print(line)
"""


def test_a_run_waits_for_room_within_its_own_time_out(quickjs_wasm):
    out = child(ONE_AT_A_TIME, env={"KAVRO_QUICKJS_WASM_PATH": quickjs_wasm}, limits=[(resource.RLIMIT_AS, 3 << 30)])
    holding, impatient, patient = out.splitlines()
    assert holding.startswith("held after "), out
    assert impatient.startswith("execute_code failed: Sandbox error (execute_code): failed to instantiate module: "
                                "not enough address space for the run's memory: it needs 544 MiB and "), out
    assert 0.4 <= float(impatient.split()[-1]) < 2.5, out  # it waited, but no longer than its own time-out
    assert patient.startswith("3 after "), out
    assert float(patient.split()[-1]) >= 1.5, out  # its turn came when the first run ended


# Whether this process is compiling a module now (its compiling thread lives).
COMPILING = """
    import os

    def compiling():
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                names.append(open(f"/proc/self/task/{task}/comm").read().strip())
            except OSError:
                pass
        return "kavro-wasm-cc" in names
"""

FORKED = COMPILING + """
    import asyncio, os, signal, time
    from kavro._core import Sandbox

    built = Sandbox(backend="wasm")
    # Wait for the module's compilation (and start-up image) to finish.
    deadline = time.monotonic() + 60
    while not compiling() and time.monotonic() < deadline - 50:
        time.sleep(0.005)
    while compiling() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not compiling()

    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # never hang the test: the child ends itself
        status = 1
        try:
            async def main():
                fresh = await Sandbox(backend="wasm").execute_code("console.log('child')")
                inherited = await built.execute_code("console.log('inherited')")
                return [fresh["stdout"], fresh["error"], inherited["stdout"], inherited["error"]]
            print(asyncio.run(main()), flush=True)
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
"""


def test_a_sandbox_only_built_in_the_parent_leaves_a_forked_childs_sandboxes_usable(quickjs_wasm):
    out = child(FORKED, env={"KAVRO_QUICKJS_WASM_PATH": quickjs_wasm}, timeout=180)
    assert out.splitlines() == ["['child\\n', None, 'inherited\\n', None]", "0"], out


FORKED_WHILE_COMPILING = COMPILING + """
    import asyncio, os, signal, time
    from kavro._core import Sandbox

    built = Sandbox(backend="wasm")
    deadline = time.monotonic() + 10
    while not compiling() and time.monotonic() < deadline:
        time.sleep(0.001)
    was_compiling = compiling()
    pid = os.fork()
    if pid == 0:
        signal.alarm(120)  # never hang the test: the child ends itself
        status = 1
        try:
            async def main():
                inherited = await built.execute_code("console.log('inherited')")
                fresh = await Sandbox(backend="wasm").execute_code("console.log('fresh')")
                return [inherited["stdout"], inherited["error"], fresh["stdout"], fresh["error"]]
            print(asyncio.run(main()), flush=True)
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
    async def parent():
        return await built.execute_code("console.log('parent')")
    print(asyncio.run(parent())["stdout"].strip())
    print(was_compiling)
"""


def test_a_child_forked_while_the_module_compiles_compiles_its_own(quickjs_wasm):
    out = child(FORKED_WHILE_COMPILING, env={"KAVRO_QUICKJS_WASM_PATH": quickjs_wasm}, timeout=240)
    lines = out.splitlines()
    assert lines[:3] == ["['inherited\\n', None, 'fresh\\n', None]", "0", "parent"], out
    # The fork landed while the parent compiled (else this proves nothing).
    assert lines[3] == "True", out


TICKER = """
    import asyncio, time
    from kavro._core import Sandbox

    async def main():
        gaps, last, stop = [], time.perf_counter(), False
        async def tick():
            nonlocal last
            while not stop:
                await asyncio.sleep(0.002)
                now = time.perf_counter()
                gaps.append(now - last)
                last = now
        ticker = asyncio.create_task(tick())
        await asyncio.sleep(0.02)
        began = time.perf_counter()
        cpu = []  # what each construction cost the loop's own thread
        for _ in range(3):
            on_loop = time.thread_time()
            box = Sandbox(backend="wasm")
            cpu.append(time.thread_time() - on_loop)
            await asyncio.sleep(0.01)
        result = await box.execute_code("console.log('ran')")
        ready = time.perf_counter() - began
        stop = True
        await ticker
        assert result["stdout"] == "ran\\n", result
        print(cpu[0] * 1000, max(cpu[1:]) * 1000, max(gaps) * 1000, ready * 1000)

    asyncio.run(main())
"""


def test_construction_does_not_hold_the_event_loop(quickjs_wasm):
    # A fresh process: the first construction is the one that finds no
    # compiled module; it is compiled on another thread while the loop turns.
    # A busy machine stretches every wall-clock figure alike, so the loop's
    # own work is taken as its thread's CPU time (a construction costs some
    # 30 ms of it, the first; compiling takes a second and more), and its
    # longest stall is set against the time the module took to be ready.
    first, later, gap, ready = map(float, child(TICKER, env={"KAVRO_QUICKJS_WASM_PATH": quickjs_wasm}).split())
    assert later < 50, (first, later)
    assert first < 250, (first, later)
    # Held while compiling (on the loop, or waiting for the compiling
    # thread), the loop would stall for about all of it.
    assert gap < ready / 3, (gap, ready)


def test_a_changed_module_file_is_compiled_afresh(tmp_path):
    path = tmp_path / "m.wat"
    exit_with = '(module (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32))) ' \
                '(memory (export "memory") 1) (func (export "_start") (call $exit (i32.const {})))) '
    path.write_text(exit_with.format(3))
    old = Sandbox(backend="wasm", quickjs_wasm_path=str(path))
    same = Sandbox(backend="wasm", quickjs_wasm_path=str(path))
    path.write_text(exit_with.format(4) + " ")  # another size: another identity
    new = Sandbox(backend="wasm", quickjs_wasm_path=str(path))
    codes = [call(s.execute_code, "x")["exit_code"] for s in (old, same, new)]
    assert codes == [3, 3, 4]


# --- guest recursion ---------------------------------------------------------------------

RECURSION = [
    ("function f(n){return n?f(n-1):0} console.log(f(3000))", "0\n"),
    ('function f(n){return n?f(n-1):0} try { f(1e9) } catch (e) { console.log("caught") }', "caught\n"),
    # Through native frames and the parser: still the engine's catchable error.
    ("function f(){return [0].map(f)} try { f() } catch (e) { console.log(e instanceof RangeError) }", "true\n"),
    ("var o={get x(){return this.x}}; try { o.x } catch (e) { console.log(e instanceof RangeError) }", "true\n"),
    ("function f(){return eval('f()')} try { f() } catch (e) { console.log(e instanceof RangeError) }", "true\n"),
]


@pytest.mark.parametrize("code,stdout", RECURSION, ids=["f(3000)", "unbounded", "map", "getter", "eval"])
def test_deep_recursion_returns_or_throws_catchably(quickjs_wasm, code, stdout):
    result = call(Sandbox(backend="wasm", quickjs_wasm_path=quickjs_wasm).execute_code, code)
    assert (result["stdout"], result["exit_code"], result["error"]) == (stdout, 0, None), result


# Nesting whose native frames are far larger than the interpreter's own: the
# interpreter's depth check must still come first, as a catchable error after
# which the script goes on. Each deep case trapped the run with the engine's
# stack overflow before (32,751 levels for stringify, 40,310 for parse, 1,420-
# 2,912 for literals in eval).
NESTED = "function nest(n){let a=[];for(let i=0;i<n;i++)a=[a];return a} "
OUTCOME = "console.log(typeof r === 'number' ? 'ok ' + r : r.name); console.log('went on')"
NESTING = [
    # Past the old trap but within the interpreter's limit (which lies past
    # 100,000 levels here; deeper, the cycle check's cost grows with the
    # square of the depth): it simply works.
    ("stringify", NESTED + "let r; try { r = JSON.stringify(nest(40000)).length } catch (e) { r = e }", "ok 80002"),
    ("parse", "let r; try { JSON.parse('['.repeat(200000) + ']'.repeat(200000)); r = 0 } catch (e) { r = e }",
     "RangeError"),
    ("eval array literal", "let r; try { eval('['.repeat(50000) + ']'.repeat(50000)); r = 0 } catch (e) { r = e }",
     "RangeError"),
    ("eval parentheses", "let r; try { eval('('.repeat(50000) + '1' + ')'.repeat(50000)); r = 0 } catch (e) { r = e }",
     "RangeError"),
    ("eval calls", "let r; try { eval('String('.repeat(50000) + ')'.repeat(50000)); r = 0 } catch (e) { r = e }",
     "RangeError"),
    ("new Function", "let r; try { new Function('return ' + '-('.repeat(50000) + '1' + ')'.repeat(50000)); r = 0 } "
     "catch (e) { r = e }", "RangeError"),
    ("plain recursion", "function f(n){return n?f(n-1)+1:0} let r; try { r = f(1e6) } catch (e) { r = e }",
     "RangeError"),
    # What ordinary programs nest stays well within reach.
    ("1,000 deep", NESTED + "let r = JSON.parse(JSON.stringify(nest(1000))).length + "
     "eval('['.repeat(1000) + ']'.repeat(1000)).length + JSON.stringify(eval('['.repeat(1000) + ']'.repeat(1000))).length",
     "ok 2002"),
    ("recursion 5,000 deep", "function f(n){return n?f(n-1)+1:0} let r = f(5000)", "ok 5000"),
]


@pytest.mark.parametrize("code,outcome", [c[1:] for c in NESTING], ids=[c[0] for c in NESTING])
def test_deep_nesting_throws_catchably_and_the_script_goes_on(quickjs_wasm, code, outcome):
    box = Sandbox(backend="wasm", quickjs_wasm_path=quickjs_wasm)
    # The stringify case takes seconds (its cycle check is linear per level).
    result = call(box.execute_code, code + "; " + OUTCOME, "javascript", 600_000)
    assert (result["stdout"], result["exit_code"], result["error"]) == (outcome + "\nwent on\n", 0, None), result


def test_performance_clock_starts_with_each_run(quickjs_wasm):
    box = Sandbox(backend="wasm", quickjs_wasm_path=quickjs_wasm)
    for _ in range(3):
        result = call(box.execute_code, "console.log(performance.now())")
        assert 0 <= float(result["stdout"]) < 5000, result


# --- workspace edits ---------------------------------------------------------------------


def test_a_write_over_the_file_size_limit_keeps_the_old_content():
    script = """
        import asyncio, os, resource
        from kavro._core import Sandbox
        box = Sandbox(backend="wasm")
        async def main():
            await box.write_file("f.txt", b"old content")
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
            try:
                await box.write_file("f.txt", b"n" * 10000)
            except RuntimeError as e:
                print(e)
            read = await box.read_file("f.txt")
            listed = await box.list_files(".")
            print(read["content"].decode(), sorted(f["name"] for f in listed["files"]))
        asyncio.run(main())
    """
    error, kept = child(script).splitlines()
    assert error.startswith("write_file failed: Sandbox error (write_file): failed to write file: File too large")
    assert kept == "old content ['f.txt']"  # no half-written file left beside it


@pytest.fixture
def small_tmpfs(tmp_path):
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    mount = tmp_path / "small"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)]).returncode != 0:
        pytest.skip("tmpfs cannot be mounted here")
    yield mount
    subprocess.run(["umount", "-l", str(mount)], check=True)


def test_a_write_on_a_full_disk_keeps_the_old_content(small_tmpfs, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(small_tmpfs))
    box = Sandbox(backend="wasm")
    (ws,) = small_tmpfs.glob("kavro-sandbox-*")
    old = bytes(range(256)) * 200  # 50 KiB
    call(box.write_file, "f.bin", old)
    try:
        call(box.write_file, "f.bin", b"x" * (300 << 10))
        error = None
    except RuntimeError as e:
        error = str(e)  # the text only: the exception's frames would keep the sandbox alive
    assert error.endswith("failed to write file: No space left on device (os error 28)"), error
    assert (ws / "f.bin").read_bytes() == old
    assert sorted(os.listdir(ws)) == ["f.bin"]
    del box
    gc.collect()  # the failed call's traceback holds a cycle through the sandbox's method
    assert not ws.exists()


# Whatever a link resolves to (the workspace, a file in it, nothing, a
# directory or file outside, nothing outside), deleting it removes the link.
LINKS = [".", "{ws}", "real/..", "real", "real/f.txt", "nowhere", "{out}", "{out}/f.txt", "..", "{out}/missing"]


@pytest.mark.parametrize("target", LINKS)
@pytest.mark.parametrize("recursive", [True, False])
def test_deleting_a_link_removes_only_the_link(sandbox_with_dir, tmp_path, target, recursive):
    box, ws = sandbox_with_dir
    out = tmp_path / "outside"
    out.mkdir()
    (out / "f.txt").write_text("outside")
    (ws / "real").mkdir()
    (ws / "real" / "f.txt").write_text("kept")
    (ws / "top.txt").write_text("kept too")
    os.symlink(target.format(ws=ws, out=out), ws / "link")
    assert call(box.delete_file, "link", recursive) is True
    assert not os.path.lexists(ws / "link")
    assert (ws / "real" / "f.txt").read_text() == "kept"
    assert (ws / "top.txt").read_text() == "kept too"
    assert sorted(os.listdir(out)) == ["f.txt"] and (out / "f.txt").read_text() == "outside"
    assert call(box.delete_file, "link", recursive) is False  # nothing left to delete


def test_an_absolute_link_through_a_linked_tmpdir_stays_inside(tmp_path, monkeypatch):
    real = tmp_path / "real-tmp"
    real.mkdir()
    os.symlink(real, tmp_path / "tmp-link")
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp-link"))
    box = Sandbox(backend="wasm")
    (ws,) = (tmp_path / "tmp-link").glob("kavro-sandbox-*")  # spelled through the link
    (ws / "data.txt").write_text("inside")
    os.symlink(str(ws / "data.txt"), ws / "abs")
    assert call(box.read_file, "abs")["content"] == b"inside"
    os.symlink(str(real / ws.name / "data.txt"), ws / "abs_canonical")
    assert call(box.read_file, "abs_canonical")["content"] == b"inside"


DEEP = """
    import asyncio, glob, os, sys
    from kavro._core import Sandbox
    DEPTH, LISTED = 30000, 2000

    def deep(base, depth):
        # One descriptor at a time, so the test itself keeps under the limit.
        fd = os.open(base, os.O_RDONLY)
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            nxt = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nxt
        os.close(fd)

    async def main():
        box = Sandbox(backend="wasm")
        (ws,) = glob.glob(os.path.join(os.environ["TMPDIR"], "kavro-sandbox-*"))
        # Listing: the tree made by one write through a long path.
        await box.write_file("/".join(["l"] * LISTED) + "/leaf.txt", b"x")
        listed = await box.list_files("l", recursive=True)
        print(listed["total"], listed["files"][-1]["path"].count("/"))
        # Deleting 30,000 levels.
        deep(os.path.join(ws, ""), DEPTH)
        print(await box.delete_file("d", recursive=True), os.path.exists(os.path.join(ws, "d")))
        # And a tree as deep left behind when the sandbox goes.
        deep(ws, DEPTH)
        return ws

    ws = asyncio.run(main())
    import gc; gc.collect()
    print(os.path.exists(ws))
"""


def test_deep_trees_under_a_small_descriptor_limit(tmp_path):
    out = child(DEEP, env={"TMPDIR": str(tmp_path)}, limits=[(resource.RLIMIT_NOFILE, 1024)], timeout=600)
    assert out.splitlines() == ["2000 1999", "True False", "False"], out
