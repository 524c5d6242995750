"""A hand-written line-protocol MCP peer for the C++ transport tests, where
exact bytes matter: python raw_stdio_server.py MODE

Every answer is written in two pieces with a pause between them (the line is
split across pipe reads), ends in CRLF, and is preceded by a banner line
that is not JSON. MODE "tools": the initialize answer declares tools and
tools/list pages through two cursors. MODE "no_tools": no tools capability.
MODE "faults": one page listing echo, hang and ask. MODE "repeat_cursor": the
second page lists echo again and hands out the cursor it was asked with;
MODE "cursor_loop": three pages whose last cursor leads back to the second,
tools repeated across pages.
A tools/call of "exit" makes the process exit without answering, "hang" is
never answered, "close_input" closes the process's standard input, is
answered, and the process lives on (a later request line meets a broken
pipe while the answers' pipe stays open); a call of "echo" answers with its
arguments as text. A call of "ask" first sends a notification and then a
request of its own (arguments "method" and "id", the id by default the
call's own), reads the client's next line and answers the call with that
line as text. A call of "noise" first sends a message of the
server's own that cannot be read (peers/noise.py, argument "kind") with the
call's id, then the call's answer "after noise". A call of "ping_flood" stops
reading its input and sends as many pings as its argument "n" asks, each
with an id of "id_size" bytes, then sleeps. Each received line is appended to the file
named by RAW_STDIO_LOG when set. With RAW_STDIO_READ_DELAY (seconds) set,
standard input is read in 64 KiB pieces with that pause after each: a slow
reader, so that a long line fills the pipe; with RAW_STDIO_BEGAN naming a file
as well, that file is made once a read ends inside a line (a long line's
writing has begun).
"""

import json
import os
import sys
import time

from noise import noise

mode = sys.argv[1] if len(sys.argv) > 1 else "tools"
log = os.environ.get("RAW_STDIO_LOG")
read_delay = float(os.environ.get("RAW_STDIO_READ_DELAY", "0"))
began = os.environ.get("RAW_STDIO_BEGAN")


def lines():
    if not read_delay:
        yield from sys.stdin.buffer
        return
    parts = []
    while True:
        chunk = os.read(0, 65536)
        if not chunk:
            if parts:
                yield b"".join(parts)
            return
        while b"\n" in chunk:
            head, chunk = chunk.split(b"\n", 1)
            parts.append(head + b"\n")
            yield b"".join(parts)
            parts = []
        if chunk:
            parts.append(chunk)
            if began and not os.path.exists(began):
                open(began, "w").close()
        time.sleep(read_delay)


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


incoming = lines()


def receive(raw):
    if log:
        with open(log, "ab") as f:
            f.write(raw)


for raw in incoming:
    receive(raw)
    msg = json.loads(raw)
    if "id" not in msg:
        continue
    method, mid = msg["method"], msg["id"]
    if method == "initialize":
        caps = {} if mode == "no_tools" else {"tools": {}}
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "protocolVersion": "2025-11-25", "capabilities": caps,
            "serverInfo": {"name": "raw", "version": "9"}}})
    elif method == "tools/list":
        cursor = (msg.get("params") or {}).get("cursor")
        pages = {None: (["echo"], "c1"), "c1": (["exit"], "c2"), "c2": (["last"], None)}
        if mode == "faults":
            pages = {None: (["echo", "hang", "ask", "close_input", "noise", "ping_flood"], None)}
        elif mode == "repeat_cursor":
            pages = {None: (["echo"], "c1"), "c1": (["echo", "exit"], "c1")}
        elif mode == "cursor_loop":
            pages = {None: (["echo"], "c1"), "c1": (["exit", "echo"], "c2"), "c2": (["last", "exit"], "c1")}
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
        if msg["params"]["name"] == "close_input":
            # Closed before the answer goes: a line the client writes once it
            # has the answer meets the broken pipe, never a pipe that takes
            # it and then drops it unread.
            os.close(0)
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "closed"}]}})
            time.sleep(60)
            sys.exit(0)
        if msg["params"]["name"] == "ping_flood":
            args = msg["params"]["arguments"]
            out = sys.stdout.buffer
            for k in range(args["n"]):
                ping = {"jsonrpc": "2.0", "id": f"{k}-" + "x" * args["id_size"], "method": "ping"}
                out.write(json.dumps(ping).encode() + b"\n")
                out.flush()
            time.sleep(60)
            sys.exit(0)
        if msg["params"]["name"] == "noise":
            out = sys.stdout.buffer
            out.write(noise(msg["params"]["arguments"]["kind"], mid) + b"\n")
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "after noise"}]}})
            continue
        if msg["params"]["name"] == "ask":
            args = msg["params"].get("arguments") or {}
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "x"}})
            send({"jsonrpc": "2.0", "id": args.get("id", mid), "method": args["method"]})
            reply = next(incoming)
            receive(reply)
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": reply.decode()}]}})
            continue
        text = json.dumps(msg["params"].get("arguments"), sort_keys=True)
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text}]}})
