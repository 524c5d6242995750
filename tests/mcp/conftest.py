"""Peers of the MCP client tests: a real MCP server built with the `mcp`
package (stdio child, or streamable HTTP on loopback) and a loopback server of
the event-stream dialect (peers/sse_server.py)."""

import subprocess
import sys

import pytest

from mcp_peers import SSE_SERVER, TOOL_SERVER


def _serve(script, *args):
    proc = subprocess.Popen([sys.executable, script, *args], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.strip().isdigit():
        proc.kill()
        proc.wait()
        raise RuntimeError(f"{script} did not start")
    return proc, int(line)


@pytest.fixture(scope="module")
def http_url():
    proc, port = _serve(TOOL_SERVER, "http")
    yield f"http://127.0.0.1:{port}/mcp"
    proc.kill()
    proc.wait()


@pytest.fixture(scope="module")
def sse_base():
    proc, port = _serve(SSE_SERVER)
    yield f"http://127.0.0.1:{port}"
    proc.kill()
    proc.wait()
