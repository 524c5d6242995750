"""Cancelling a workspace call of the embedded sandbox: once cancel() has
returned True the call changes nothing more, however busy the loop is after
it. A write cancelled directly (fut.cancel()) or after asyncio.wait never
lands after a newer write, and takes back the directories it made; one that
already went in place refuses the cancel (False) and reports its result. A
cancelled recursive delete stops between two entries."""

import asyncio
import os
import time

import pytest

core = pytest.importorskip("kavro._core")

# A liveness bound, not a speed figure.
PROMPT = 10.0
# Large enough that writing it takes a moment, so that a cancel lands at
# every stage of the write over the rounds.
BIG = 1 << 20
# On a busy machine the loop's thread gets its turn late, and a cancel meant
# for the middle of a 1 MiB write comes after it went in place: the rounds
# would prove nothing. So a cancel that came too late makes the next write
# twice as large (up to LARGEST), and one that took halves it again (down to
# BIG): whatever the machine, the cancels keep landing during the writes.
LARGEST = 32 << 20


def spin(seconds):
    """Keeps the loop's thread busy, as a handler computing would."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


async def eventually(predicate, within=PROMPT, pause=0.005):
    deadline = time.monotonic() + within
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(pause)
    return True


def a_content(i, size=BIG):
    return b"A%05d" % i + b"a" * size


def b_content(i):
    return b"B%05d" % i


async def cancel_directly(sandbox, i, size):
    """A write of `size` bytes cancelled with fut.cancel() at some stage of
    it; True when the cancel took."""
    fut = sandbox.write_file("f.txt", a_content(i, size))
    if i % 4 == 1:
        await asyncio.sleep(0)
    elif i % 4 == 2:
        await asyncio.sleep(0.001 * (i % 5))
    took = fut.cancel()
    # The newer write goes out while the loop's thread is still busy: the
    # cancelled one must not land after it.
    newer = sandbox.write_file("f.txt", b_content(i))
    spin(0.001 * (i % 6))
    if took:
        with pytest.raises(asyncio.CancelledError):
            await fut
    else:
        assert (await fut)["success"] is True
    assert (await newer)["success"] is True
    return took


async def cancel_after_wait(sandbox, i, size):
    """asyncio.wait with a time-out, then pending.cancel() on what is left;
    True when a cancel took."""
    fut = sandbox.write_file("f.txt", a_content(i, size))
    done, pending = await asyncio.wait({fut}, timeout=0.0002 * (i % 3))
    took = all(p.cancel() for p in pending) and bool(pending)
    newer = sandbox.write_file("f.txt", b_content(i))
    spin(0.001 * (i % 6))
    assert (await newer)["success"] is True
    if not took:
        assert (await fut)["success"] is True
    return took


@pytest.mark.parametrize("cancel", [cancel_directly, cancel_after_wait], ids=["fut.cancel()", "asyncio.wait"])
def test_a_cancelled_write_never_lands_after_a_newer_one(sandbox_with_dir, cancel):
    sandbox, ws = sandbox_with_dir
    path = ws / "f.txt"

    async def main():
        took = refused = 0
        size = BIG
        for i in range(120):
            if await cancel(sandbox, i, size):
                took += 1
                size = max(size // 2, BIG)
            else:
                refused += 1
                size = min(size * 2, LARGEST)
            # A cancelled write whose job is still under way would land in
            # these milliseconds (it has the whole time to do so).
            await asyncio.sleep(0.003)
            assert path.read_bytes() == b_content(i), i
        await asyncio.sleep(0.3)
        assert path.read_bytes() == b_content(119)
        return took, refused

    took, refused = asyncio.run(main())
    assert took > 10, (took, refused)

    async def only_the_file():
        # A cancelled write's job may still be finishing (on a busy machine);
        # what it leaves behind must go with it.
        return await eventually(lambda: [p.name for p in ws.iterdir()] == ["f.txt"])

    assert asyncio.run(only_the_file()), [p.name for p in ws.iterdir()]  # no temporary file left behind


def test_a_cancel_after_the_write_went_in_place_is_refused(sandbox_with_dir):
    # The loop's thread waits (without a turn of the loop) until the content
    # is in place: the write has committed, so the cancel cannot take, and the
    # result still comes.
    sandbox, ws = sandbox_with_dir
    path = ws / "f.txt"

    async def main():
        fut = sandbox.write_file("f.txt", b"landed")
        deadline = time.monotonic() + PROMPT
        while not (path.exists() and path.read_bytes() == b"landed"):
            assert time.monotonic() < deadline
            time.sleep(0.001)
        assert fut.cancel() is False
        assert not fut.cancelled()
        return await fut

    assert asyncio.run(main()) == {"success": True, "path": "f.txt", "size": 6, "error": None}


def test_a_cancelled_write_takes_back_the_directories_it_made(sandbox_with_dir):
    sandbox, ws = sandbox_with_dir
    (ws / "kept").mkdir()

    async def main():
        took, size = 0, 4 * BIG
        for i in range(40):
            fut = sandbox.write_file(f"kept/new{i}/deeper/f.txt", b"x" * size)
            # Cancelled once its directories exist, while its content is written.
            await eventually(lambda: (ws / "kept" / f"new{i}" / "deeper").exists() or fut.done())
            if fut.cancel():
                took += 1
                with pytest.raises(asyncio.CancelledError):
                    await fut
                assert await eventually(lambda: not (ws / "kept" / f"new{i}").exists()), i
            else:
                assert (await fut)["success"] is True
                assert (ws / "kept" / f"new{i}" / "deeper" / "f.txt").stat().st_size == size
                # Too late on this machine: the next write lasts longer.
                size = min(size * 2, LARGEST)
        return took

    assert asyncio.run(main()) > 0
    assert (ws / "kept").is_dir()  # a directory that was there before stays


def test_a_write_into_a_directory_a_cancelled_write_takes_back_still_lands(sandbox_with_dir):
    # Both writes make (or find) "shared"; the cancelled one takes it back
    # when it is still empty, and the other, walking again, still lands.
    sandbox, ws = sandbox_with_dir

    async def main():
        for i in range(40):
            cancelled = sandbox.write_file(f"shared{i}/a/f.txt", b"x" * BIG)
            other = sandbox.write_file(f"shared{i}/b.txt", b"other %d" % i)
            await asyncio.sleep(0.0005 * (i % 4))
            cancelled.cancel()
            assert (await other)["success"] is True
            assert (ws / f"shared{i}" / "b.txt").read_bytes() == b"other %d" % i
            await asyncio.gather(cancelled, return_exceptions=True)

    asyncio.run(main())


@pytest.mark.parametrize("other_name", ["sib.txt", "f.txt"], ids=["sibling file", "same path"])
def test_a_write_sharing_new_directories_with_a_cancelled_one_lands(sandbox_with_dir, other_name):
    # Both writes need the same new directories; the cancelled one takes
    # back those it made while the other may be walking through them.
    sandbox, ws = sandbox_with_dir

    async def main():
        failed = []
        for i in range(300):
            cancelled = sandbox.write_file(f"n{i}/a/b/f.txt", b"c")
            other = sandbox.write_file(f"n{i}/a/b/{other_name}", b"kept")
            await asyncio.sleep(0.0002 * (i % 5))
            refused = not cancelled.cancel()  # already going in place: it may land after the other
            got = await other
            if got["success"] is not True or (
                    not refused and (ws / f"n{i}" / "a" / "b" / other_name).read_bytes() != b"kept"):
                failed.append((i, got))
            await asyncio.gather(cancelled, return_exceptions=True)
        return failed

    assert asyncio.run(main()) == []


def writing_unnamed_in(directory):
    """Whether this process is writing a file that has no name yet inside
    `directory` (a new file made unnamed, named only once complete)."""
    prefix = f"{directory}/#"
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith(prefix):
                return True
        except OSError:
            pass
    return False


def test_a_write_inside_a_directory_a_cancelled_write_takes_back_still_lands(sandbox_with_dir):
    # The cancelled write made "d{i}"; the other is inside it, writing its
    # content to a file without a name yet, so the directory looks empty and
    # the cancelled write takes it back. The other write must still land.
    # Its content is the larger by far, so it is still being written when
    # the directory goes.
    sandbox, ws = sandbox_with_dir
    # Made once: making them on the loop's thread takes longer than the
    # smaller write does.
    small, large = b"a" * (64 << 20), b"b" * (256 << 20)

    async def main():
        removed_under_it = 0
        for i in range(4):
            d = ws / f"d{i}"
            cancelled = sandbox.write_file(f"d{i}/a.bin", small)
            assert await eventually(lambda: d.is_dir() or cancelled.done(), pause=0.0005)
            other = sandbox.write_file(f"d{i}/b.bin", large)
            assert await eventually(lambda: writing_unnamed_in(d) or other.done(), pause=0.0005)
            if cancelled.cancel():
                if await eventually(lambda: not d.exists() or other.done()) and not other.done():
                    removed_under_it += 1
            got = await asyncio.wait_for(other, 60)
            assert got["success"] is True, (i, got)
            assert (d / "b.bin").stat().st_size == len(large)
            await asyncio.gather(cancelled, return_exceptions=True)
        return removed_under_it

    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("needs /proc")
    # At least one round took the directory away under the other write (as
    # the rounds are laid out, nearly all of them do).
    assert asyncio.run(main()) > 0


def count_entries(top):
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(top))


def test_a_cancelled_recursive_delete_stops_between_entries(sandbox_with_dir):
    sandbox, ws = sandbox_with_dir
    tree = ws / "tree"
    for d in range(20):
        (tree / f"d{d}").mkdir(parents=True)
        for f in range(250):
            (tree / f"d{d}" / f"f{f}").write_bytes(b"")
    total = count_entries(tree)

    # The delete reads directories in the order the system lists them: the
    # first one listed is the first emptied (a cheap sign that it has begun).
    first = tree / os.listdir(tree)[0]

    def begun():
        try:
            return len(os.listdir(first)) < 250
        except FileNotFoundError:
            return True

    async def main():
        fut = sandbox.delete_file("tree", recursive=True)
        assert await eventually(lambda: fut.done() or begun())
        assert fut.cancel() is True
        left = count_entries(tree)
        with pytest.raises(asyncio.CancelledError):
            await fut
        await asyncio.sleep(0.5)
        return left

    left = asyncio.run(main())
    # At most the entry it was removing as the cancel came; the named
    # directory itself stays.
    assert 0 < left and count_entries(tree) >= left - 1
    assert tree.is_dir()
    # Deleting again, uncancelled, removes the rest.
    async def again():
        return await asyncio.wait_for(sandbox.delete_file("tree", recursive=True), PROMPT)
    assert asyncio.run(again()) is True
    assert not tree.exists()


async def cancel_task(coro, delay):
    task = asyncio.ensure_future(coro)
    await asyncio.sleep(delay)
    task.cancel()
    try:
        return await task
    except asyncio.CancelledError:
        return "cancelled"


async def cancel_by_timeout(coro, delay):
    try:
        async with asyncio.timeout(delay):
            return await coro
    except TimeoutError:
        return "cancelled"


@pytest.mark.parametrize("cancel", [cancel_task, cancel_by_timeout], ids=["task", "asyncio.timeout"])
def test_an_in_place_write_cancelled_through_a_task_is_whole_either_way(sandbox_with_dir, cancel):
    # A task or a time-out cannot refuse its cancel: the caller sees it even
    # when the write had already begun going in place. The file (one with a
    # second link, so written in place) then ends with the old content or
    # the whole new one, never a mix, and every name sees the same.
    sandbox, ws = sandbox_with_dir
    size = 32 << 20
    path, link = ws / "f.bin", ws / "link.bin"
    path.write_bytes(b"o" * size)
    os.link(path, link)

    async def main():
        seen = []
        for i in range(8):
            new = bytes([ord("a") + i]) * size
            old = path.read_bytes()
            outcome = await cancel(sandbox.write_file("f.bin", new), 0.002 * i)
            # The write's job may still be finishing after the cancel.
            await asyncio.sleep(0.3)
            assert await eventually(lambda: path.read_bytes() in (old, new)), i
            now = path.read_bytes()
            assert now in (old, new) and link.read_bytes() == now, i
            if outcome != "cancelled":
                assert outcome["success"] is True and now == new, i
            seen.append((outcome == "cancelled", now == new))
        return seen

    seen = asyncio.run(main())
    assert len(seen) == 8
