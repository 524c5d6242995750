"""Peers of the MCP client tests: a real MCP server built with the `mcp`
package (stdio child, or streamable HTTP on loopback) and a loopback server of
the event-stream dialect (peers/sse_server.py)."""

import os
import subprocess
import sys

import pytest

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers")
TOOL_SERVER = os.path.join(PEERS, "tool_server.py")
SSE_SERVER = os.path.join(PEERS, "sse_server.py")


def stdio_args():
    return [TOOL_SERVER, "stdio"]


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


def children_of_me():
    """Process ids whose parent is this process (zombies included)."""
    me = os.getpid()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command may hold blanks and parentheses: fields follow the last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == me:
            out.append(int(entry))
    return out


def process_state(pid):
    """'Z' for a zombie, another letter when alive, None when gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rfind(")") + 2:].split()[0]


def open_fds():
    return len(os.listdir("/proc/self/fd"))
