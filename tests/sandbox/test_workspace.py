"""Confinement of the embedded sandbox's workspace: a table of paths
(.., absolute, symbolic links pointing in and out, long names) through all four
operations, and a randomized check over generated paths that nothing outside
the workspace is ever touched."""

import asyncio
import fcntl
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

core = pytest.importorskip("kavro._core")

DENIED = "Sandbox error (resolve_path): path traversal denied"


def call(method, *args, **kw):
    async def go():
        return await method(*args, **kw)
    return asyncio.run(go())


def outcome(method, *args, **kw):
    """The result, or the RuntimeError's text."""
    try:
        return call(method, *args, **kw)
    except RuntimeError as e:
        return str(e)


@pytest.fixture
def tree(sandbox_with_dir, tmp_path):
    """workspace/ with real/f.txt, links pointing in and out; outside/ holds a secret."""
    sandbox, ws = sandbox_with_dir
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_text("top secret")
    (ws / "real").mkdir()
    (ws / "real" / "f.txt").write_text("inside")
    os.symlink("real", ws / "in_rel")                              # relative, inside
    os.symlink(str(ws / "real"), ws / "in_abs")                    # absolute, inside
    os.symlink("real/f.txt", ws / "file_in")                       # a file, inside
    os.symlink(str(outside), ws / "out_abs")                       # absolute, outside
    os.symlink(os.path.relpath(outside, ws), ws / "out_rel")       # relative, outside
    os.symlink(str(outside / "secret"), ws / "file_out")           # a file, outside
    os.symlink("out_rel", ws / "chain_out")                        # a link to a link outside
    os.symlink("real/../../outside", ws / "dotdot_out")            # leaves through ".." inside the target
    os.symlink("loop_b", ws / "loop_a")
    os.symlink("loop_a", ws / "loop_b")
    return sandbox, ws, outside


def snapshot(directory):
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            out[os.path.relpath(path, directory)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


# --- the table ---------------------------------------------------------------------------

LEAVING = ["../x", "a/../../x", "../../../../etc", "..", "real/../../outside/secret",
           "out_abs/secret", "out_rel/secret", "file_out", "chain_out/secret", "dotdot_out/secret",
           "out_abs", "out_rel/new/deeper.txt"]


# Links that lead out as the path's last component: deleting one removes the
# link itself, which touches nothing outside.
LINKS_LEADING_OUT = {"out_abs", "file_out"}


@pytest.mark.parametrize("path", LEAVING)
def test_paths_leaving_the_workspace_are_refused_by_every_operation(tree, path):
    sandbox, ws, outside = tree
    before = snapshot(outside)
    assert outcome(sandbox.write_file, path, b"pwned") == f"write_file failed: {DENIED}"
    assert outcome(sandbox.read_file, path) == f"read_file failed: {DENIED}"
    assert outcome(sandbox.list_files, path, True) == f"list_files failed: {DENIED}"
    if path in LINKS_LEADING_OUT:
        assert call(sandbox.delete_file, path, True) is True
        assert not os.path.lexists(ws / path)
    else:
        assert outcome(sandbox.delete_file, path, True) == f"delete_file failed: {DENIED}"
    assert snapshot(outside) == before
    assert (outside / "secret").read_text() == "top secret"


# --- hostile paths: NUL bytes and friends ------------------------------------------------
#
# A system call reads a path only up to its first NUL, so "..\0x" would pass a
# check of the whole text as a plain name and then mean "..". Every such path
# is refused before any check; the others here leave the workspace lexically.

NUL = "Sandbox error (resolve_path): path contains a NUL byte"
NUL_PATHS = ["\0", "\0secret.txt", "sec\0ret.txt", "secret.txt\0", "real/\0", "..\0x/secret.txt",
             "..\0/secret.txt", "a/..\0/..\0/secret.txt", "\0/../secret.txt", "/" + "..\0/" * 12 + "etc/hostname",
             "..\0\n/secret.txt", "real/f.txt\0" + "x" * 5000]
LEAVING_TOO = ["/../secret.txt", "../" * 300 + "etc/hostname", "a\n/../../secret.txt", "real/\n/../../../secret.txt"]


@pytest.fixture
def beside(sandbox_with_dir):
    """The workspace with secret.txt right next to it (where ".." leads)."""
    sandbox, ws = sandbox_with_dir
    (ws.parent / "secret.txt").write_text("next door")
    (ws / "real").mkdir()
    (ws / "real" / "f.txt").write_text("inside")
    return sandbox, ws


@pytest.mark.parametrize("path,text", [(p, NUL) for p in NUL_PATHS] + [(p, DENIED) for p in LEAVING_TOO],
                         ids=[repr(p)[:40] for p in NUL_PATHS + LEAVING_TOO])
def test_hostile_paths_are_refused_by_every_operation_and_touch_nothing(beside, path, text):
    sandbox, ws = beside
    before = snapshot(ws.parent)
    assert outcome(sandbox.write_file, path, b"pwned") == f"write_file failed: {text}"
    assert outcome(sandbox.read_file, path) == f"read_file failed: {text}"
    assert outcome(sandbox.list_files, path, True) == f"list_files failed: {text}"
    assert outcome(sandbox.delete_file, path, True) == f"delete_file failed: {text}"
    assert snapshot(ws.parent) == before  # inside and next to the workspace alike
    assert (ws.parent / "secret.txt").read_text() == "next door"


# --- what a write opens ------------------------------------------------------------------


@pytest.mark.parametrize("reader", [False, True], ids=["no reader", "a reader waiting"])
def test_writing_onto_a_fifo_is_refused_at_once(sandbox_with_dir, reader):
    sandbox, ws = sandbox_with_dir
    os.mkfifo(ws / "pipe")
    fd = os.open(ws / "pipe", os.O_RDONLY | os.O_NONBLOCK) if reader else None
    try:
        async def go():
            # Bounded: a blocking open would wait for a reader forever.
            return await asyncio.wait_for(sandbox.write_file("pipe", b"data"), 10)
        with pytest.raises(RuntimeError) as e:
            asyncio.run(go())
        assert str(e.value).startswith("write_file failed: Sandbox error (write_file): failed to write file: ")
        if reader:
            assert os.read(fd, 16) == b""  # nothing was written through
    finally:
        if fd is not None:
            os.close(fd)
    assert os.path.exists(ws / "pipe")
    # The pool threads are all still there for the next operation.
    assert call(sandbox.write_file, "after.txt", b"ok")["success"] is True


# (umask, the file's mode before or None when new, its mode after). The
# Python class asks for 0644: a new file gets that as open() gives it.
MODES = [
    (0o022, None, 0o644),
    (0o077, None, 0o600),
    (0o022, 0o755, 0o755),   # a script keeps its execute bits
    (0o077, 0o755, 0o755),   # the umask is for new files only
    (0o022, 0o600, 0o600),   # a private file stays private
    (0o022, 0o4755, 0o755),  # set-id bits are not carried over to new content
]


@pytest.mark.parametrize("umask,before,after", MODES)
def test_a_rewritten_file_keeps_its_mode_and_a_new_one_follows_the_umask(sandbox_with_dir, umask, before, after):
    sandbox, ws = sandbox_with_dir
    path = ws / "sub" / "f"
    if before is not None:
        path.parent.mkdir()
        path.write_bytes(b"old")
        os.chmod(path, before)
    old = os.umask(umask)
    try:
        assert call(sandbox.write_file, "sub/f", b"new")["success"] is True
    finally:
        os.umask(old)
    assert path.read_bytes() == b"new"
    assert path.stat().st_mode & 0o7777 == after


READ_ONLY_DIR = """
    import asyncio, glob, os
    from kavro._core import Sandbox
    box = Sandbox(backend="wasm")
    (ws,) = glob.glob(os.path.join(os.environ["TMPDIR"], "kavro-sandbox-*"))
    async def main():
        await box.write_file("f.txt", b"old")
        os.chmod(ws, 0o555)  # the file stays writable, its directory takes no new entry
        try:
            await box.write_file("f.txt", b"new")
        except RuntimeError as e:
            print(e)
        finally:
            os.chmod(ws, 0o755)
        print(open(os.path.join(ws, "f.txt")).read(), sorted(os.listdir(ws)))
    asyncio.run(main())
"""


@pytest.fixture
def tmp_for_anyone():
    """A directory under the system's /tmp that the child can reach as any user."""
    path = tempfile.mkdtemp(prefix="kavro-ro-")
    if os.geteuid() == 0:
        os.chown(path, 65534, 65534)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def as_nobody(tmp_for_anyone, script):
    """Runs `script` in a fresh interpreter as an ordinary user (root writes
    into any directory and any file); its stdout lines. Skips where such a
    user cannot run this interpreter or import the module."""
    def drop():
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
    env = dict(os.environ, TMPDIR=tmp_for_anyone, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("KAVRO_QUICKJS_WASM_PATH", None)
    try:
        reachable = subprocess.run([sys.executable, "-c", "import kavro._core"], env=env, preexec_fn=drop,
                                   capture_output=True, timeout=60).returncode == 0
    except PermissionError:
        reachable = False
    if not reachable:
        pytest.skip("an unprivileged user cannot run this interpreter or import the module where they are installed")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, preexec_fn=drop,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


def test_a_directory_that_takes_no_temporary_file_is_named_and_the_old_content_kept(tmp_for_anyone):
    error, kept = as_nobody(tmp_for_anyone, READ_ONLY_DIR)
    assert error == ("write_file failed: Sandbox error (write_file): failed to write file: cannot create a temporary "
                     "file in its directory (the new content is written beside the file and then renamed over it): "
                     "Permission denied (os error 13)")
    assert kept == "old ['f.txt']"


READ_ONLY_FILE = """
    import asyncio, glob, os
    from kavro._core import Sandbox
    box = Sandbox(backend="wasm")
    (ws,) = glob.glob(os.path.join(os.environ["TMPDIR"], "kavro-sandbox-*"))
    path = os.path.join(ws, "sub", "ro.txt")
    async def main():
        await box.write_file("sub/ro.txt", b"old")
        os.chmod(path, 0o444)  # the user's own file, read-only; its directory takes new entries
        try:
            await box.write_file("sub/ro.txt", b"new")
            print("written")
        except RuntimeError as e:
            print(e)
        print(open(path).read(), oct(os.stat(path).st_mode & 0o7777), sorted(os.listdir(os.path.dirname(path))))
    asyncio.run(main())
"""


def test_a_read_only_file_of_ones_own_is_refused_as_a_plain_write_would_be(tmp_for_anyone):
    error, kept = as_nobody(tmp_for_anyone, READ_ONLY_FILE)
    assert error == ("write_file failed: Sandbox error (write_file): failed to write file: sub/ro.txt: "
                     "Permission denied (os error 13)")
    assert kept == "old 0o444 ['ro.txt']"


ANOTHER_USERS_FILE = """
    import asyncio, glob, os
    from kavro._core import Sandbox
    box = Sandbox(backend="wasm")
    (ws,) = glob.glob(os.path.join(os.environ["TMPDIR"], "kavro-sandbox-*"))
    path = os.path.join(ws, "theirs.txt")
    with open(path, "w") as f:
        f.write("root's old content")
    os.chmod(path, 0o666)  # anyone may write it; only its owner could give a new file to another
    os.chown(ws, 65534, 65534)
    os.setresgid(65534, 65534, 65534)
    os.setresuid(65534, 65534, 65534)
    async def main():
        print((await box.write_file("theirs.txt", b"new"))["success"])
        st = os.stat(path)
        print(open(path).read(), st.st_uid, st.st_gid, oct(st.st_mode & 0o7777), sorted(os.listdir(ws)))
    asyncio.run(main())
"""


def test_another_users_writable_file_written_by_an_ordinary_user_keeps_its_owner(tmp_for_anyone):
    if os.geteuid() != 0:
        pytest.skip("making another user's file needs root")
    env = dict(os.environ, TMPDIR=tmp_for_anyone, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("KAVRO_QUICKJS_WASM_PATH", None)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(ANOTHER_USERS_FILE)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["True", "new 0 0 0o666 ['theirs.txt']"]


def other_owner(path):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    os.chown(path, 1000, 1000)


def second_link(path):
    os.link(path, path.parent / "other-name")


def second_link_set_id(path):
    second_link(path)
    os.chmod(path, 0o4755)


# (what is done to the file "f" first, its mode then, its mode after the write)
SAME_FILE = [
    (other_owner, 0o640, 0o640),
    (second_link, 0o600, 0o600),
    (second_link_set_id, 0o755, 0o755),  # set-id dropped, as by any rewrite
]


@pytest.mark.parametrize("prepare,mode,after", SAME_FILE, ids=[c[0].__name__ for c in SAME_FILE])
def test_a_rewritten_file_keeps_its_owner_and_every_link(sandbox_with_dir, prepare, mode, after):
    sandbox, ws = sandbox_with_dir
    path = ws / "f"
    path.write_bytes(b"the old content, longer than the new")
    os.chmod(path, mode)
    prepare(path)
    before = os.stat(path)
    assert call(sandbox.write_file, "f", b"new")["success"] is True
    now = os.stat(path)
    assert path.read_bytes() == b"new"
    assert (now.st_uid, now.st_gid, now.st_nlink) == (before.st_uid, before.st_gid, before.st_nlink)
    assert now.st_mode & 0o7777 == after
    if before.st_nlink > 1:
        assert now.st_ino == before.st_ino
        assert (ws / "other-name").read_bytes() == b"new"  # every name sees the new content
    assert sorted(os.listdir(ws)) == sorted(["f"] + (["other-name"] if before.st_nlink > 1 else []))


def test_concurrent_writers_of_a_linked_file_leave_one_writers_whole_content(sandbox_with_dir):
    """A file with two links is written in place: 100 writers of different
    sizes at once must still leave exactly one writer's content (never a long
    write cut by a short one's truncation, nor runs of NUL bytes), every round."""
    sandbox, ws = sandbox_with_dir
    path = ws / "f"
    path.write_bytes(b"old")
    os.link(path, ws / "other-name")
    contents = [bytes([65 + i % 26]) * (1 + (i * 7919) % 65536) for i in range(100)]

    async def round_():
        results = await asyncio.gather(*(sandbox.write_file("f", c) for c in contents))
        assert all(r["success"] for r in results)

    mixed = []
    for n in range(40):
        asyncio.run(round_())
        data = path.read_bytes()
        if data not in contents:
            mixed.append((n, len(data), sorted(set(data))[:4]))
    assert mixed == []
    assert os.stat(path).st_nlink == 2 and (ws / "other-name").read_bytes() == path.read_bytes()


@pytest.mark.parametrize("held_for", [1.0, None], ids=["released", "held-for-good"])
def test_a_writer_waits_a_bounded_time_for_a_file_locked_by_another_program(sandbox_with_dir, held_for):
    """Another program holds the lock of a file written in place: the write
    waits while it is held, goes once it is released, and fails (the old
    content kept) when it stays held past the writer's bound."""
    sandbox, ws = sandbox_with_dir
    path = ws / "f"
    path.write_bytes(b"old")
    os.link(path, ws / "other-name")
    holder = open(path, "rb")
    fcntl.flock(holder, fcntl.LOCK_EX)

    async def main():
        if held_for is not None:
            asyncio.get_running_loop().call_later(held_for, holder.close)
        return await asyncio.wait_for(sandbox.write_file("f", b"new"), timeout=120)

    started = time.monotonic()
    try:
        if held_for is not None:
            assert asyncio.run(main())["success"]
        else:
            # The message names the lock, who holds it (this very process,
            # through a descriptor of its own) and how long it was waited for.
            with pytest.raises(RuntimeError, match=rf"failed to write file: f: this process \(pid {os.getpid()}\) "
                                                   r"held the file's lock \(an exclusive flock\) for the 30 s this "
                                                   r"write waited for it; nothing was written, the file keeps its old "
                                                   r"content"):
                asyncio.run(main())
    finally:
        holder.close()
    took = time.monotonic() - started
    if held_for is not None:
        assert took >= held_for and path.read_bytes() == b"new"
    else:
        assert took >= 29 and path.read_bytes() == b"old"


@pytest.mark.parametrize("name", [
    ".kavro-write-12-3",                # the writer's shape exactly (a user's, or left by a crash)
    # even with this process's id (named apart, so that every process collecting
    # the tests sees the same test ids)
    pytest.param(f".kavro-write-{os.getpid()}-0", id=".kavro-write-PID-0"),
    ".kavro-write-12-3.txt",            # anything merely alike
    ".kavro-write-x-3",
    "kavro-write-12-3",
])
def test_listings_show_every_file_but_the_temporary_ones_of_writes_in_progress(sandbox_with_dir, name):
    # Only a write in progress hides its temporary file (see the test below);
    # a file a user names like one is theirs, and listed like any other.
    sandbox, ws = sandbox_with_dir
    (ws / "sub").mkdir()
    for where in (ws, ws / "sub"):
        (where / name).write_bytes(b"x")
    assert {f["path"] for f in call(sandbox.list_files, ".", True)["files"]} == {name, "sub", f"sub/{name}"}
    assert call(sandbox.list_files, ".")["total"] == 2
    assert call(sandbox.read_file, f"sub/{name}")["content"] == b"x"


def test_names_that_are_not_utf8_are_not_listed_and_the_listing_says_so(sandbox_with_dir):
    # A lossy name (both as "caf\ufffd.txt") would name neither file to
    # read_file or delete_file; every name listed must work with them.
    sandbox, ws = sandbox_with_dir
    base = os.fsencode(ws)
    for raw in (b"caf\xe9.txt", b"caf\xe8.txt"):
        with open(os.path.join(base, raw), "wb") as f:
            f.write(b"x")
    os.mkdir(os.path.join(base, b"d\xff"))
    with open(os.path.join(base, b"d\xff", b"inner"), "wb") as f:
        f.write(b"y")
    (ws / "café.txt").write_bytes(b"fine")
    listing = call(sandbox.list_files, ".", True)
    assert [f["path"] for f in listing["files"]] == ["café.txt"]
    assert listing["total"] == 1
    head = "3 entries not listed: the name is not valid UTF-8: "
    assert listing["error"].startswith(head)
    named = listing["error"].removeprefix(head).split(", ")
    assert sorted(named) == sorted([r"caf\xe9.txt", r"caf\xe8.txt", r"d\xff"])
    for f in listing["files"]:
        assert call(sandbox.read_file, f["path"])["content"] == b"fine"
    # Nothing to note: no error.
    (ws / "sub").mkdir()
    assert call(sandbox.list_files, "sub")["error"] is None


def test_listings_during_a_large_write_never_show_its_temporary_file(sandbox_with_dir):
    sandbox, ws = sandbox_with_dir
    (ws / "big.bin").write_bytes(b"old")
    seen = set()

    async def go():
        writes = asyncio.ensure_future(sandbox.write_file("big.bin", b"n" * (64 << 20)))
        listings = 0
        while not writes.done() or listings == 0:
            seen.update(f["name"] for f in (await sandbox.list_files("."))["files"])
            listings += 1
        return (await writes)["success"], listings

    assert asyncio.run(go())[0] is True
    assert seen == {"big.bin"}
    assert (ws / "big.bin").stat().st_size == 64 << 20


def test_writing_replaces_only_regular_files(sandbox_with_dir):
    sandbox, ws = sandbox_with_dir
    (ws / "f.txt").write_bytes(b"a longer old content")
    assert call(sandbox.write_file, "f.txt", b"new")["size"] == 3
    assert (ws / "f.txt").read_bytes() == b"new"


@pytest.mark.parametrize("path,host", [
    ("/etc/passwd", "etc/passwd"),          # absolute means relative to the root
    ("a/../b.txt", "b.txt"),
    ("./c//d.txt", "c/d.txt"),
    ("in_rel/new.txt", "real/new.txt"),     # links inside the workspace are followed
    ("in_abs/new2.txt", "real/new2.txt"),
    ("file_in", "real/f.txt"),
    ("x" * 255, "x" * 255),                 # the longest file name
    ("/".join(["d"] * 1500) + "/f", "/".join(["d"] * 1500) + "/f"),  # deeper than PATH_MAX
])
def test_paths_inside_the_workspace(tree, path, host):
    sandbox, ws, _ = tree
    assert call(sandbox.write_file, path, b"data")["success"] is True
    assert call(sandbox.read_file, path)["content"] == b"data"
    fd = os.open(ws, os.O_RDONLY)
    try:
        # Follow the host path relative to the workspace (it may exceed PATH_MAX).
        current = os.open(".", os.O_RDONLY, dir_fd=fd)
        *dirs, name = host.split("/")
        for d in dirs:
            nxt = os.open(d, os.O_RDONLY, dir_fd=current)
            os.close(current)
            current = nxt
        with open(os.open(name, os.O_RDONLY, dir_fd=current), "rb") as f:
            assert f.read() == b"data"
        os.close(current)
    finally:
        os.close(fd)
    assert call(sandbox.delete_file, path) is True


def test_too_long_name_is_an_error_of_the_operation(tree):
    sandbox, _, _ = tree
    assert outcome(sandbox.write_file, "y" * 256, b"1").startswith("write_file failed: Sandbox error (write_file): "
                                                                     "failed to write file: File name too long")


def test_root_forms(tree):
    sandbox, ws, _ = tree
    for root in ["", "/", ".", "real/.."]:
        listing = call(sandbox.list_files, root)
        assert listing["path"] == root
        assert "real" in {f["name"] for f in listing["files"]}
        assert outcome(sandbox.write_file, root, b"x").startswith(
            "write_file failed: Sandbox error (write_file): failed to write file: ")


def test_links_are_listed_as_links_and_not_descended(tree):
    sandbox, ws, _ = tree
    files = {f["path"]: f for f in call(sandbox.list_files, ".", True)["files"]}
    assert files["in_rel"]["mode"] & 0xF000 == 0xA000 and files["in_rel"]["is_dir"] is False
    assert files["out_abs"]["mode"] & 0xF000 == 0xA000
    assert "out_abs/secret" not in files and "in_rel/f.txt" not in files
    assert files["real/f.txt"]["size"] == 6
    # Listing through a link inside the workspace names entries relative to it.
    assert [f["path"] for f in call(sandbox.list_files, "in_rel")["files"]] == ["f.txt"]


def test_link_loops_fail(tree):
    sandbox, _, _ = tree
    assert "Too many levels of symbolic links" in outcome(sandbox.read_file, "loop_a")


def test_deleting_a_link_inside_removes_the_link_only(tree):
    sandbox, ws, _ = tree
    assert call(sandbox.delete_file, "in_rel", True) is True
    assert not os.path.lexists(ws / "in_rel")
    assert (ws / "real" / "f.txt").read_text() == "inside"


def test_other_operation_errors(tree):
    sandbox, ws, _ = tree
    assert outcome(sandbox.list_files, "real/f.txt") == \
        "list_files failed: Sandbox error (list_files): not a directory: real/f.txt"
    assert outcome(sandbox.list_files, "missing") == \
        "list_files failed: Sandbox error (list_files): not a directory: missing"
    assert outcome(sandbox.read_file, "missing").startswith(
        "read_file failed: Sandbox error (read_file): file not found: No such file or directory")
    assert outcome(sandbox.read_file, "real").startswith(
        "read_file failed: Sandbox error (read_file): failed to read file: Is a directory")
    assert outcome(sandbox.delete_file, "real").startswith(
        "delete_file failed: Sandbox error (delete_file): failed to delete: Directory not empty")
    assert outcome(sandbox.write_file, "real/f.txt/under", b"1").startswith(
        "write_file failed: Sandbox error (write_file): failed to create parent directory: Not a directory")
    # A name ending in a separator names a directory: refused, nothing made.
    for path in ("notes/", "real/new/"):
        assert outcome(sandbox.write_file, path, b"1").startswith(
            "write_file failed: Sandbox error (write_file): failed to write file: Is a directory"), path
    assert not os.path.lexists(ws / "notes") and not os.path.lexists(ws / "real" / "new")


def test_missing_workspace_directory(tree):
    sandbox, ws, _ = tree
    import shutil
    shutil.rmtree(ws)
    assert outcome(sandbox.list_files).startswith(
        "list_files failed: Sandbox error (resolve_path): workspace path error: ")
    assert outcome(sandbox.delete_file, "x").startswith("delete_file failed: Sandbox error (resolve_path): ")


# --- randomized --------------------------------------------------------------------------

PIECES = ["a", "b", "..", ".", "", "real", "in_rel", "in_abs", "out_abs", "out_rel", "file_out", "chain_out",
          "dotdot_out", "f.txt", "new", "/"]


def lexical_inside(path):
    """The lexical rule alone: does `path` stay below the root?"""
    depth = 0
    for part in path.lstrip("/").split("/"):
        if part in ("", "."):
            continue
        depth = depth - 1 if part == ".." else depth + 1
        if depth < 0:
            return False
    return True


def test_randomized_paths_never_touch_the_outside(tree):
    sandbox, ws, outside = tree
    rng = random.Random(19)
    before = snapshot(outside)
    real_ws = os.path.realpath(ws)
    written = denied = 0
    for i in range(300):
        path = "/".join(rng.choice(PIECES) for _ in range(rng.randint(1, 6)))
        payload = f"payload-{i}".encode()
        result = outcome(sandbox.write_file, path, payload)
        if not lexical_inside(path):
            assert result == f"write_file failed: {DENIED}", path
        denied += result == f"write_file failed: {DENIED}"
        if isinstance(result, dict):
            written += 1
            # Written: the bytes are readable through the same path and live inside.
            assert call(sandbox.read_file, path)["content"] == payload, path
            host = os.path.realpath(os.path.join(ws, path.lstrip("/")))
            assert host.startswith(real_ws + os.sep), path
        for op in (sandbox.read_file, sandbox.list_files):
            outcome(op, path)
        if rng.random() < 0.2:
            outcome(sandbox.delete_file, path, rng.random() < 0.5)
        assert snapshot(outside) == before, path
    # The generator reaches both sides of the rule.
    assert written > 30 and denied > 30, (written, denied)
