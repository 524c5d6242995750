"""Paths of the MCP test peers and process-table helpers of the MCP tests."""

import os

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers")
TOOL_SERVER = os.path.join(PEERS, "tool_server.py")
SSE_SERVER = os.path.join(PEERS, "sse_server.py")
RAW_STDIO_SERVER = os.path.join(PEERS, "raw_stdio_server.py")


def stdio_args():
    return [TOOL_SERVER, "stdio"]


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
