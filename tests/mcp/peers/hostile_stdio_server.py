"""A line-protocol MCP peer that misbehaves in one way each, for the MCP client
tests: python hostile_stdio_server.py MODE [LOG]

Every received line is appended to LOG when given. Tools: echo (answers its
arguments as text) and whatever the mode adds. MODE:
  log_id        -- before each answer, a JSON log line carrying the request's
                   id, no "result", "error" or "method" (a logger's mistake)
  bom           -- the first line written begins with a UTF-8 byte-order mark
  slow_start    -- sleeps 3 s before it reads anything (a server starting up)
  endless_pages -- every tools/list page holds 300 new tools and a new cursor
  progress      -- tool "busy" reports progress every 0.2 s and never answers
  list_changed  -- tool "grow" announces notifications/tools/list_changed and
                   answers; tools/list lists "grown" from then on
  ask_then_answer -- tool "ask" sends a ping of the server's, then at once
                   the call's answer, and is busy for 0.2 s before it reads
                   on (a SIGTERM meanwhile ends it with the answer unread)
"""

import json
import os
import sys
import time

mode = sys.argv[1]
log = sys.argv[2] if len(sys.argv) > 2 else None
first = True


def record(raw):
    if log:
        with open(log, "ab") as f:
            f.write(raw)


def send(obj):
    global first
    line = json.dumps(obj).encode() + b"\n"
    if first and mode == "bom":
        line = b"\xef\xbb\xbf" + line
    first = False
    sys.stdout.buffer.write(line)
    sys.stdout.buffer.flush()


def result(mid, value):
    send({"jsonrpc": "2.0", "id": mid, "result": value})


def text(mid, value):
    result(mid, {"content": [{"type": "text", "text": value}]})


if mode == "slow_start":
    time.sleep(3)

grown = False
for raw in iter(sys.stdin.buffer.readline, b""):
    record(raw)
    msg = json.loads(raw)
    if "id" not in msg or "method" not in msg:
        continue
    method, mid = msg["method"], msg["id"]
    if mode == "log_id":
        send({"level": "info", "id": mid, "msg": f"handling {method}"})
    if method == "initialize":
        result(mid, {"protocolVersion": "2025-11-25", "capabilities": {"tools": {"listChanged": True}},
                     "serverInfo": {"name": "hostile", "version": "0"}})
    elif method == "tools/list":
        names = ["echo", "busy", "grow", "ask"] + (["grown"] if grown else [])
        page = {"tools": [{"name": n, "inputSchema": {"type": "object"}} for n in names]}
        if mode == "endless_pages":
            cursor = int((msg.get("params") or {}).get("cursor") or 0)
            page = {"tools": [{"name": f"t{cursor}-{k}", "description": "d" * 100,
                               "inputSchema": {"type": "object"}} for k in range(300)],
                    "nextCursor": str(cursor + 1)}
        result(mid, page)
    elif method == "tools/call":
        name = msg["params"]["name"]
        if name == "busy":
            token = msg["params"]["_meta"]["progressToken"]
            for step in range(100000):
                send({"jsonrpc": "2.0", "method": "notifications/progress",
                      "params": {"progressToken": token, "progress": step}})
                time.sleep(0.2)
        elif name == "grow":
            grown = True
            send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
            text(mid, "grew")
        elif name == "ask":
            send({"jsonrpc": "2.0", "id": "server-ping", "method": "ping"})
            text(mid, "asked")
            if mode == "ask_then_answer":
                time.sleep(0.2)
        else:
            text(mid, json.dumps(msg["params"].get("arguments"), sort_keys=True))
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
