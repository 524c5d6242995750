"""Run by test_memory_fork.py in a fresh interpreter: one thread keeps the
store busy (searches and forgets at once, so its locks are held or waited
for most of the time) while the main thread forks, with os.fork and with
multiprocessing's "fork" start method. Each child makes one forget on the
inherited runtime, bounded; the parent reaps every child within a bound and
prints how each ended as one JSON line: 0 answered, 2 wrong answer,
3 raised or timed out, null killed after the bound."""

import asyncio
import json
import multiprocessing
import os
import sys
import threading
import time

from kavro import _core as core

BOUND_S = 20.0
ROUNDS = 4


def forget_once(rt):
    async def body():
        return await asyncio.wait_for(rt.forget("t", "d", memory_id="absent"), BOUND_S)

    try:
        return 0 if asyncio.run(body()) == 0 else 2
    except BaseException:  # noqa: BLE001 - any failure is the child's answer
        return 3


def reap(pid, bound_s):
    deadline = time.monotonic() + bound_s
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


def mp_child(rt):
    os._exit(forget_once(rt))


def main():
    async def build():
        rt = await core.KavroMemoryRuntime.from_env()
        assert rt.is_available, rt.unavailable_reason
        for i in range(20):
            await rt.save("t", "d", "user", "u", f"note {i}")
        return rt

    rt = asyncio.run(build())
    stop = threading.Event()
    busy = threading.Event()

    def keep_busy():
        async def loop():
            while not stop.is_set():
                searches = [rt.search("t", "d", "note", [("user", "u")], limit=5) for _ in range(4)]
                forgets = [rt.forget("t", "d", memory_id="absent") for _ in range(16)]
                await asyncio.gather(*searches, *forgets)
                busy.set()

        asyncio.run(loop())

    thread = threading.Thread(target=keep_busy)
    thread.start()
    try:
        if not busy.wait(60):
            raise SystemExit("the store never answered in the parent")
        by_os_fork = []
        for _ in range(ROUNDS):
            pid = os.fork()
            if pid == 0:
                os._exit(forget_once(rt))
            by_os_fork.append(reap(pid, BOUND_S + 30))
        ctx = multiprocessing.get_context("fork")
        by_multiprocessing = []
        for _ in range(ROUNDS):
            p = ctx.Process(target=mp_child, args=(rt,))
            p.start()
            p.join(BOUND_S + 30)
            if p.is_alive():
                p.kill()
                p.join()
                by_multiprocessing.append(None)
            else:
                by_multiprocessing.append(p.exitcode)
    finally:
        stop.set()
        thread.join(60)
    # The parent's store still answers after all that.
    async def search_after():
        return await asyncio.wait_for(rt.search("t", "d", "note", [("user", "u")], limit=50), BOUND_S)

    after = asyncio.run(search_after())
    print(json.dumps({"os.fork": by_os_fork, "multiprocessing": by_multiprocessing, "parent": len(after)}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
