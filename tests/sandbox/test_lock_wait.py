"""Writes in place that wait for a file another program holds locked (an
exclusive flock, the lock the sandbox's writers take): a cancelled write
never lands, not even once the lock is let go, so the file holds the caller's
last successful write; and waiting writes hold no thread that other calls
need."""

import asyncio
import os
import subprocess
import sys
import textwrap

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
