"""Tool-call round trips per second over stdio: MCPClientCore beside the `mcp`
package's own Python client (ClientSession over stdio_client), both talking
to the same server (tests/mcp/peers/tool_server.py) as a child process.

Each side connects once, warms up, then awaits `echo` calls one after the
other for a fixed time budget; the native side pays every conversion a user
pays (dict in, dict out). Printed: calls per second, the CPU time this
(client) process spends per call, and the ratios. The server's own time
dominates the round trip, so the call-rate ratio understates the client's
share.

Run:  KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/mcp_stdio_bench.py [seconds]
"""

import asyncio
import os
import sys
import time

import build_dir  # noqa: F401  (before kavro: picks the module under test)

from mcp.client.session import ClientSession  # noqa: E402
from mcp.client.stdio import StdioServerParameters, stdio_client  # noqa: E402

from kavro._core import MCPClientCore  # noqa: E402

BUDGET = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mcp", "peers", "tool_server.py")
ARGS = {"text": "a short line of text"}
WARMUP = 50


async def timed(call):
    """(calls per second, this process's CPU microseconds per call)."""
    for _ in range(WARMUP):
        await call()
    calls = 0
    start = time.perf_counter()
    cpu = time.process_time()
    deadline = start + BUDGET
    while True:
        await call()
        calls += 1
        now = time.perf_counter()
        if now >= deadline:
            return calls / (now - start), (time.process_time() - cpu) * 1e6 / calls


async def native():
    client = MCPClientCore("bench")
    client.add_stdio_server("tools", sys.executable, [SERVER, "stdio"])
    await client.connect()

    async def call():
        r = await client.call_tool("tools", "echo", ARGS)
        assert r["content"][0]["text"] == ARGS["text"]

    try:
        return await timed(call)
    finally:
        await client.disconnect()


async def baseline():
    params = StdioServerParameters(command=sys.executable, args=[SERVER, "stdio"])
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()

            async def call():
                r = await session.call_tool("echo", ARGS)
                assert r.content[0].text == ARGS["text"]

            return await timed(call)


def main():
    ours = asyncio.run(native())
    theirs = asyncio.run(baseline())
    print(f"stdio tool call round trips ({BUDGET:.1f} s each; the server is the same Python process)")
    print(f"  MCPClientCore        {ours[0]:10.0f} calls/s   client CPU {ours[1]:8.1f} us/call")
    print(f"  mcp ClientSession    {theirs[0]:10.0f} calls/s   client CPU {theirs[1]:8.1f} us/call")
    print(f"  ratio (native/mcp)   {ours[0] / theirs[0]:10.2f}x calls/s, {theirs[1] / ours[1]:.2f}x less client CPU")


if __name__ == "__main__":
    main()
