"""MCP tool calls over stdio: MCPClientCore of this build (and of a baseline
build, with --baseline-build) beside the `mcp` package's own Python client
(ClientSession over stdio_client), all talking to the same server
(tests/mcp/peers/tool_server.py, a child process per server).

Each candidate is a process of its own (bench/interleave.py's
CommandedProcess), connected once to two servers, "a" and "b", and warmed
up. A round runs each candidate's block once, the order alternating from one
round to the next. Rows:

  sequential echo   calls of `echo` awaited one after the other; per call
  8 gathered echo   batches of 8 `echo` calls under one asyncio.gather; per batch
  8 gathered 0.25 s batches of 8 calls of `sleep` 0.25 s; per batch (one at a
                    time they take 2 s, side by side 0.25 s)
  B beside slow A   a call of `echo` on server b while a 1 s `sleep` runs on
                    server a; the b call's own time

Printed per row and candidate: the median wall time per operation with its
spread (min-max) over the rounds, and the client process's CPU per operation
(its own rusage; the servers are not counted). The native side pays every
conversion a user pays (dict in, dict out). The servers' own time dominates a
round trip, so a call-rate ratio understates the client's share.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/mcp_stdio_bench.py
          [--rounds 5] [--calls 200] [--batches 20] [--slow 3] [--rows ROW,...]
          [--baseline-build [LABEL=]DIR ...]

--baseline-build may be given more than once (e.g. a release and the commit
before a change); LABEL names the candidate (default "baseline", then
"baseline 2", ...).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SERVER = str(HERE.parent / "tests" / "mcp" / "peers" / "tool_server.py")
ARGS = {"text": "a short line of text"}
WARMUP = 50
ROWS = ["sequential echo", "8 gathered echo", "8 gathered 0.25 s", "B beside slow A"]


def cpu_now():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


# --- a candidate's process ------------------------------------------------------------------


class Native:
    async def start(self):
        from kavro._core import MCPClientCore
        self.client = MCPClientCore("bench")
        for name in ("a", "b"):
            self.client.add_stdio_server(name, sys.executable, [SERVER, "stdio"])
        await self.client.connect()

    async def call(self, server, tool, args):
        r = await self.client.call_tool(server, tool, args)
        return r["content"][0]["text"]

    async def stop(self):
        await self.client.disconnect()


class Package:
    async def start(self):
        from contextlib import AsyncExitStack

        from mcp.client.session import ClientSession
        from mcp.client.stdio import StdioServerParameters, stdio_client
        self.stack = AsyncExitStack()
        self.sessions = {}
        for name in ("a", "b"):
            params = StdioServerParameters(command=sys.executable, args=[SERVER, "stdio"])
            read, write = await self.stack.enter_async_context(stdio_client(params))
            session = await self.stack.enter_async_context(ClientSession(read, write))
            await session.initialize()
            self.sessions[name] = session

    async def call(self, server, tool, args):
        r = await self.sessions[server].call_tool(tool, args)
        return r.content[0].text

    async def stop(self):
        await self.stack.aclose()


async def block(side, row, n):
    """Runs n operations of `row`; (wall s, cpu s, own s) where own is what
    the B call alone took (B beside slow A), else the wall time."""
    cpu, wall = cpu_now(), time.perf_counter()
    own = 0.0
    for _ in range(n):
        if row == "sequential echo":
            assert await side.call("a", "echo", ARGS) == ARGS["text"]
        elif row == "8 gathered echo":
            texts = await asyncio.gather(*(side.call("a", "echo", ARGS) for _ in range(8)))
            assert texts == [ARGS["text"]] * 8
        elif row == "8 gathered 0.25 s":
            await asyncio.gather(*(side.call("a", "sleep", {"seconds": 0.25}) for _ in range(8)))
        else:
            slow = asyncio.ensure_future(side.call("a", "sleep", {"seconds": 1.0}))
            await asyncio.sleep(0.05)  # the slow call is under way
            started = time.perf_counter()
            assert await side.call("b", "echo", ARGS) == ARGS["text"]
            own += time.perf_counter() - started
            await slow
    wall = time.perf_counter() - wall
    return wall, cpu_now() - cpu, own if row == "B beside slow A" else wall


async def child(kind):
    side = Native() if kind == "native" else Package()
    await side.start()
    for _ in range(WARMUP):
        await side.call("a", "echo", ARGS)
        await side.call("b", "echo", ARGS)
    loop = asyncio.get_running_loop()
    print(json.dumps({"ready": True}), flush=True)
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        command = json.loads(line)
        wall, cpu, own = await block(side, command["row"], command["n"])
        print(json.dumps({"wall": wall, "cpu": cpu, "own": own}), flush=True)
    await side.stop()


# --- the parent -----------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=200, help="sequential echo calls per block")
    ap.add_argument("--batches", type=int, default=20, help="batches of 8 gathered echo calls per block")
    ap.add_argument("--slow", type=int, default=3, help="operations per block of the two slow rows")
    ap.add_argument("--baseline-build", action="append", default=[], metavar="[LABEL=]DIR")
    ap.add_argument("--rows", default=",".join(ROWS), help="comma-separated rows to run")
    ap.add_argument("--child", choices=["native", "mcp"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        if a.child == "native":
            import build_dir  # noqa: F401  (picks the module under test)
        asyncio.run(child(a.child))
        return

    from interleave import PAUSE_S, CommandedProcess, spread
    builds = {"MCPClientCore (this build)": os.environ.get("KAVRO_BUILD_DIR")}
    for i, given in enumerate(a.baseline_build):
        label, sep, build = given.partition("=")
        if not sep:
            label, build = ("baseline" if i == 0 else f"baseline {i + 1}"), given
        builds[f"MCPClientCore ({label})"] = str(Path(build).resolve())
    candidates = []
    try:
        for name, build in builds.items():
            env = dict(os.environ)
            if build:
                env["KAVRO_BUILD_DIR"] = str(Path(build).resolve())
            candidates.append((name, CommandedProcess([__file__, "--child", "native"], env, name)))
        env = {k: v for k, v in os.environ.items() if k != "KAVRO_BUILD_DIR"}
        candidates.append(("mcp ClientSession", CommandedProcess([__file__, "--child", "mcp"], env, "mcp")))
        for _, proc in candidates:
            line = proc.proc.stdout.readline()
            if not json.loads(line).get("ready"):
                raise RuntimeError("a candidate did not start")

        rows = [row for row in a.rows.split(",") if row in ROWS]
        sizes = {"sequential echo": a.calls, "8 gathered echo": a.batches, "8 gathered 0.25 s": a.slow,
                 "B beside slow A": a.slow}
        results = {row: {name: ([], []) for name, _ in candidates} for row in rows}
        for r in range(a.rounds):
            order = candidates if r % 2 == 0 else candidates[::-1]
            for row in rows:
                for name, proc in order:
                    time.sleep(PAUSE_S)
                    got = proc.command(json.dumps({"row": row, "n": sizes[row]}))
                    n = sizes[row]
                    results[row][name][0].append(got["own"] / n)
                    results[row][name][1].append(got["cpu"] / n)
    finally:
        for _, proc in candidates:
            proc.close()

    print(f"MCP tool calls over stdio, {a.rounds} rounds interleaved; load {os.getloadavg()[0]:.1f} "
          f"(1-min average) on {os.cpu_count()} CPUs")
    print("  wall and client CPU per operation: median (min-max) ms")
    for row in rows:
        print(f"{row} ({sizes[row]} per block)")
        for name, _ in candidates:
            wall, cpu = results[row][name]
            print(f"  {name:<34} {spread(wall, 1e3, 2):>22} ms   cpu {spread(cpu, 1e3, 3):>24} ms")


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    main()
