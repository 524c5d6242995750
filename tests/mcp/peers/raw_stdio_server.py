"""A hand-written line-protocol MCP peer for the C++ transport tests, where
exact bytes matter: python raw_stdio_server.py MODE

Every answer is written in two pieces with a pause between them (the line is
split across pipe reads), ends in CRLF, and is preceded by a banner line
that is not JSON. MODE "tools": the initialize answer declares tools and
tools/list pages through two cursors. MODE "no_tools": no tools capability.
A tools/call of "exit" makes the process exit without answering, "hang" is
never answered; a call of
"echo" answers with its arguments as text. Each received line is appended
to the file named by RAW_STDIO_LOG when set.
"""

import json
import os
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "tools"
log = os.environ.get("RAW_STDIO_LOG")


def send(obj):
    line = (json.dumps(obj) + "\r\n").encode()
    out = sys.stdout.buffer
    out.write(b"server banner: not json\n")
    half = len(line) // 2
    out.write(line[:half])
    out.flush()
    time.sleep(0.01)
    out.write(line[half:])
    out.flush()


for raw in sys.stdin.buffer:
    if log:
        with open(log, "ab") as f:
            f.write(raw)
    msg = json.loads(raw)
    if "id" not in msg:
        continue
    method, mid = msg["method"], msg["id"]
    if method == "initialize":
        caps = {"tools": {}} if mode == "tools" else {}
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "protocolVersion": "2025-11-25", "capabilities": caps,
            "serverInfo": {"name": "raw", "version": "9"}}})
    elif method == "tools/list":
        cursor = (msg.get("params") or {}).get("cursor")
        pages = {None: (["echo"], "c1"), "c1": (["exit"], "c2"), "c2": (["last"], None)}
        names, nxt = pages[cursor]
        result = {"tools": [{"name": n} for n in names]}
        if nxt:
            result["nextCursor"] = nxt
        send({"jsonrpc": "2.0", "id": mid, "result": result})
    elif method == "tools/call":
        if msg["params"]["name"] == "exit":
            sys.exit(0)
        if msg["params"]["name"] == "hang":
            continue
        text = json.dumps(msg["params"].get("arguments"), sort_keys=True)
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text}]}})
