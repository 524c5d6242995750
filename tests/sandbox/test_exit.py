"""A program that ends (normal interpreter exit) while a sandbox write is in
flight: a file written in place ends whole, old or new content, never
mixed, and the sandbox's temporary workspace is gone from TMPDIR."""

import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("kavro._core")

SIZE = 192 << 20

# The write goes in place (the file has a second name outside the
# workspace); the main thread ends the program once the new content has
# started to land, with the write still going on a daemon thread's loop.
PROGRAM = textwrap.dedent("""
    import asyncio, glob, os, sys, threading, time
    from kavro._core import Sandbox

    size, outside = int(sys.argv[1]), sys.argv[2]
    sandbox = Sandbox(backend="wasm")
    (ws,) = glob.glob(os.path.join(os.environ["TMPDIR"], "kavro-sandbox-*"))
    with open(os.path.join(ws, "f.bin"), "wb") as f:
        f.write(b"o" * size)
    os.link(os.path.join(ws, "f.bin"), outside)

    def loop():
        async def main():
            await sandbox.write_file("f.bin", b"n" * size)
            print("finished", flush=True)
        asyncio.run(main())

    threading.Thread(target=loop, daemon=True).start()
    deadline = time.monotonic() + 60
    with open(outside, "rb", buffering=0) as f:
        while f.read(1) != b"n":
            if time.monotonic() > deadline:
                sys.exit("the write never started")
            time.sleep(0.0005)
            f.seek(0)
    print("landing", flush=True)
""")


def test_an_exit_with_a_write_in_place_in_flight_leaves_it_whole_and_no_workspace(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    outside = tmp_path / "outside.bin"
    env = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("KAVRO_QUICKJS_WASM_PATH", None)
    proc = subprocess.run([sys.executable, "-c", PROGRAM, str(SIZE), str(outside)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "landing" in proc.stdout, proc.stdout
    data = outside.read_bytes()
    size, new = len(data), data.count(b"n")
    del data
    assert size == SIZE and new in (0, SIZE), (size, new)
    assert list(tmp.iterdir()) == []
