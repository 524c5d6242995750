"""Peers of the MCP client tests: a real MCP server built with the `mcp`
package (stdio child, or streamable HTTP on loopback) and a loopback server of
the event-stream dialect (peers/sse_server.py)."""

import pytest

import mcp_peers
from mcp_peers import SSE_SERVER, TOOL_SERVER, serve


@pytest.fixture(autouse=True)
def _children_before_the_test():
    mcp_peers.children_before_the_test = set()
    mcp_peers.children_before_the_test = set(mcp_peers.children_of_me())
    yield


@pytest.fixture(scope="module")
def http_url():
    proc, port = serve(TOOL_SERVER, "http")
    yield f"http://127.0.0.1:{port}/mcp"
    proc.kill()
    proc.wait()


@pytest.fixture(scope="module")
def sse_base():
    proc, port = serve(SSE_SERVER)
    yield f"http://127.0.0.1:{port}"
    proc.kill()
    proc.wait()
