"""Writes in place that wait for a file another program holds locked (an
exclusive flock, the lock the sandbox's writers take): a cancelled write
never lands, not even once the lock is let go, so the file holds the caller's
last successful write; waiting writes hold no thread that other calls need
and spend next to no CPU; and a child forked meanwhile keeps no lock of
ours."""

import asyncio
import os
import resource
import subprocess
import sys
import textwrap
import time

import pytest

core = pytest.importorskip("kavro._core")

# A liveness bound, not a speed figure: a stalled call waits 30 s.
PROMPT = 10.0

HOLDER = textwrap.dedent("""
    import fcntl, sys
    f = open(sys.argv[1], "rb")
    fcntl.flock(f, fcntl.LOCK_EX)
    print("locked", flush=True)
    sys.stdin.readline()  # held until told (or until the test's end closes the pipe)
""")


class LockHolder:
    """Another process holding the exclusive flock of `path` until release()."""

    def __init__(self, path):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "locked"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=PROMPT)

    def close(self):
        try:
            self.release()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()


@pytest.fixture
def linked(sandbox_with_dir):
    """A file with a second link (so writes go in place, under its lock) and
    another program holding that lock."""
    sandbox, ws = sandbox_with_dir
    path = ws / "f.txt"
    path.write_bytes(b"old")
    os.link(path, ws / "second-name")
    holder = LockHolder(path)
    try:
        yield sandbox, ws, holder
    finally:
        holder.close()


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def content(ws):
    data = (ws / "f.txt").read_bytes()
    assert (ws / "second-name").read_bytes() == data  # one file, every name
    return data


@pytest.mark.parametrize("cancelled", [1, 12])
def test_a_cancelled_write_never_lands_and_the_last_successful_one_stays(linked, cancelled):
    sandbox, ws, holder = linked

    async def main():
        waiting = [asyncio.ensure_future(sandbox.write_file("f.txt", b"A%d" % i)) for i in range(cancelled)]
        await asyncio.sleep(0.3)
        assert not any(w.done() for w in waiting)
        for w in waiting:
            w.cancel()
        for w in waiting:
            with pytest.raises(asyncio.CancelledError):
                await w
        assert content(ws) == b"old"
        newer = asyncio.ensure_future(sandbox.write_file("f.txt", b"B"))
        await asyncio.sleep(0.3)
        assert not newer.done() and content(ws) == b"old"  # the lock is still held
        await asyncio.to_thread(holder.release)
        assert (await asyncio.wait_for(newer, PROMPT))["success"] is True
        assert content(ws) == b"B"
        # The cancelled writes had every chance to land since: none did.
        await asyncio.sleep(1.0)
        assert content(ws) == b"B"

    asyncio.run(main())


def test_writes_waiting_for_a_lock_hold_no_thread_other_calls_need(linked):
    # More waiting writes than the blocking pool has threads on any machine.
    sandbox, ws, holder = linked
    (ws / "other.txt").write_bytes(b"1")
    writes = 40

    async def main():
        waiting = [asyncio.ensure_future(sandbox.write_file("f.txt", bytes([65 + i % 26]) * (i + 1)))
                   for i in range(writes)]
        await asyncio.sleep(0.5)
        assert not any(w.done() for w in waiting)
        read = await asyncio.wait_for(sandbox.read_file("other.txt"), PROMPT)
        assert read["content"] == b"1"
        wrote = await asyncio.wait_for(sandbox.write_file("elsewhere.txt", b"x"), PROMPT)
        assert wrote["success"] is True
        listed = await asyncio.wait_for(sandbox.list_files("."), PROMPT)
        assert {f["name"] for f in listed["files"]} == {"f.txt", "second-name", "other.txt", "elsewhere.txt"}
        assert content(ws) == b"old"
        await asyncio.to_thread(holder.release)
        results = await asyncio.wait_for(asyncio.gather(*waiting), PROMPT)
        assert all(r["success"] for r in results)
        data = content(ws)
        assert data in {bytes([65 + i % 26]) * (i + 1) for i in range(writes)}  # one writer's whole content

    asyncio.run(main())


def test_a_child_forked_during_a_write_in_place_keeps_no_lock(linked):
    # The write holds the file open, asking for its lock, when the process
    # forks; the holder is then killed and the write takes the lock. The
    # child, still alive, must not keep that lock through its copy of the
    # descriptor: the next write goes at once.
    sandbox, ws, holder = linked

    async def main():
        waiting = asyncio.ensure_future(sandbox.write_file("f.txt", b"A"))
        await asyncio.sleep(0.3)
        assert not waiting.done()
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: lives until the parent closes the pipe
            os.close(write_end)
            os.read(read_end, 1)
            os._exit(0)
        os.close(read_end)
        try:
            holder.proc.kill()
            holder.proc.wait(timeout=PROMPT)
            assert (await asyncio.wait_for(waiting, PROMPT))["success"] is True
            assert content(ws) == b"A"
            assert (await asyncio.wait_for(sandbox.write_file("f.txt", b"B"), PROMPT))["success"] is True
            assert content(ws) == b"B"
            # Nor does the child hold the descriptor at all.
            child_files = {os.path.realpath(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
            assert str((ws / "f.txt").resolve()) not in child_files
        finally:
            os.close(write_end)
            os.waitpid(pid, 0)

    asyncio.run(main())


def test_many_writes_waiting_for_locks_spend_next_to_no_cpu(sandbox_with_dir):
    # 300 files, each with a second link and locked by another program: the
    # waiting writes ask again with pauses that grow, not every few ms.
    sandbox, ws = sandbox_with_dir
    files = 300
    for i in range(files):
        (ws / f"f{i}").write_bytes(b"old")
        os.link(ws / f"f{i}", ws / f"g{i}")
    locker = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import fcntl, sys
        held = [open(p, "rb") for p in sys.argv[1:]]
        for f in held:
            fcntl.flock(f, fcntl.LOCK_EX)
        print("locked", flush=True)
        sys.stdin.readline()
    """)] + [str(ws / f"f{i}") for i in range(files)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert locker.stdout.readline().strip() == "locked"

        async def main():
            waiting = [asyncio.ensure_future(sandbox.write_file(f"f{i}", b"new")) for i in range(files)]
            await asyncio.sleep(2.0)  # the pauses have grown by now
            before, started = own_cpu_seconds(), time.monotonic()
            await asyncio.sleep(3.0)
            spent = (own_cpu_seconds() - before) / (time.monotonic() - started)
            assert not any(w.done() for w in waiting)
            locker.stdin.close()
            locker.wait(timeout=PROMPT)
            results = await asyncio.wait_for(asyncio.gather(*waiting), PROMPT)
            return spent, results

        spent, results = asyncio.run(main())
    finally:
        if locker.poll() is None:
            locker.kill()
        locker.wait()
        locker.stdout.close()
    # Asking every 16 ms took 0.27-1.3 CPU-seconds a second here, the pauses
    # that grow to 250 ms about 0.02; the bound leaves a busy machine room.
    assert spent < 0.1, spent
    assert all(r["success"] for r in results)
    assert all((ws / f"g{i}").read_bytes() == b"new" for i in range(files))
