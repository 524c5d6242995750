"""A loopback MCP server speaking the client's event-stream dialect.

    python sse_server.py [eager|late|in_body|no_session|bom|slow_endpoint]

GET /mcp opens an event stream whose first event announces {"session": id}
(mode eager, the default). The other modes say nothing on the stream until
asked: late announces the session just before the stream's first answer,
in_body writes nothing on the stream at all and answers every POST in its
own body, no_session answers on the stream but never announces a session,
bom begins the stream with a UTF-8 byte-order mark and an "endpoint" event
naming /messages?session=id, the only place it takes POSTs (405 at /mcp);
slow_endpoint does the same 3 s after the stream opened (a cold start).
every message is a POST to /mcp?session=id, answered 202 with an empty body,
and the answer travels on that session's stream (a POST sent before the client
saw its session goes to the newest stream). Serves on 127.0.0.1 (free
port, printed on stdout as the first line).

The stream is written the hard way on purpose: every event is cut into
several network pieces (a line and even a UTF-8 character split between
pieces), and answers are spread over several "data:" lines. Tools:
echo, add, header (a header of the GET that opened the stream), hang (never
answered; the server ends the stream shortly after), end_stream (answered,
then the stream ends), ghost (listed, but answered with a JSON-RPC error),
in_body (answered in the POST's own body), broken (status 500), ask (sends
a request of the server's own on the stream, with the method and id given,
waits up to 60 s for the client's answer POSTed back and answers the call
with it as JSON text), noise (writes a message of the server's own that
cannot be read, from peers/noise.py with the argument "kind" and the call's
id, as one event, then the answer "after noise"), body_ping (the POST's
own body holds a ping of the server's with the call's id; the call is
answered on the stream with the client's answer to it as JSON text, or "no
answer" after 60 s), body_fake (the POST's own body holds a message of the
server's with the call's id, a string "method" and a fake "result"; the
answer "real" follows on the stream), drop (the POST is read and its
connection closed without any answer; counted as "drops"), ping_flood
(sends as many pings of the server's as its argument "n" asks on the
stream and holds every POST that answers them, without a reply; counted
as "flood_answers"), late_accept (answered on the stream at once, the
POST's own 202 held for the seconds its argument "hold" asks).
tools/list comes in two pages. GET /__log tells what was seen.
"""

import asyncio
import json
import sys
import uuid
from urllib.parse import quote

from aiohttp import web

from noise import noise

TOOLS = [
    {"name": "echo", "description": "Returns the text unchanged.",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "add", "inputSchema": {"type": "object"}},
    {"name": "header"},
    {"name": "hang"},
    {"name": "end_stream"},
    {"name": "ghost"},
    {"name": "in_body"},
    {"name": "broken"},
    {"name": "ask"},
    {"name": "noise"},
    {"name": "body_ping"},
    {"name": "body_fake"},
    {"name": "drop"},
    {"name": "ping_flood"},
    {"name": "late_accept"},
]

mode = sys.argv[1] if len(sys.argv) > 1 else "eager"
state = {"streams": 0, "posts": 0, "drops": 0, "flood_answers": 0, "posts_with_session": 0, "list_cursors": [], "stream_headers": []}
sessions = {}  # id -> {"queue": asyncio.Queue, "headers": dict, "replies": {request id: future}}


async def write_event(resp, payload):
    # Pretty-printed JSON gives one "data:" line per JSON line.
    text = json.dumps(payload, indent=1, ensure_ascii=False)
    event = "event: message\n" + "".join(f"data: {line}\n" for line in text.split("\n")) + "\n"
    raw = event.encode()
    cuts = [len(raw) // 3, len(raw) // 2 + 1, len(raw) - 2]
    start = 0
    for cut in cuts + [len(raw)]:
        if cut <= start:
            continue
        await resp.write(raw[start:cut])
        await asyncio.sleep(0.005)
        start = cut


async def write_raw_event(resp, data):
    """One data line of bytes as they are, in 1 MiB pieces."""
    raw = b"data: " + data + b"\n\n"
    for start in range(0, len(raw), 1 << 20):
        await resp.write(raw[start:start + (1 << 20)])


async def stream(request):
    # Characters that mean something in a query string must arrive intact.
    sid = uuid.uuid4().hex + "+/ &x=1"
    queue = asyncio.Queue()
    sessions[sid] = {"queue": queue, "headers": dict(request.headers), "replies": {}}
    state["streams"] += 1
    state["stream_headers"].append(dict(request.headers))
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
    await resp.prepare(request)  # the head goes out now, without any event
    if mode == "eager":
        await resp.write(b": hello\n\n")
        await write_event(resp, {"session": sid})
    if mode == "bom":
        await resp.write("\ufeffevent: endpoint\ndata: /messages?session=".encode() + quote(sid).encode() + b"\n\n")
    if mode == "slow_endpoint":
        await asyncio.sleep(3)
        await resp.write(b"event: endpoint\ndata: /messages?session=" + quote(sid).encode() + b"\n\n")
    announced = mode != "late"
    try:
        while True:
            item = await queue.get()
            if item is None:
                break
            if not announced:
                await write_event(resp, {"session": sid})
                announced = True
            if isinstance(item, bytes):
                await write_raw_event(resp, item)
            else:
                await write_event(resp, item)
        await resp.write_eof()
    finally:
        # Forgotten a moment after the stream has ended, not before its end is
        # even sent: a call the client sends before it reads that end is still
        # taken (its answer has no stream left; the stream's end wakes it).
        asyncio.get_running_loop().call_later(1.0, sessions.pop, sid, None)
    return resp


def answer(msg_id, result=None, error=None):
    out = {"jsonrpc": "2.0", "id": msg_id}
    if error is not None:
        out["error"] = error
    else:
        out["result"] = result
    return out


async def post(request):
    state["posts"] += 1
    if mode in ("bom", "slow_endpoint") and request.path != "/messages":
        return web.Response(status=405, text="POST where the endpoint event says")
    sid = request.query.get("session")
    msg = await request.json()
    if sid is not None:
        state["posts_with_session"] += 1
        session = sessions.get(sid)
    elif sessions:
        # Sent before the client saw its session: the newest stream carries the answer.
        session = list(sessions.values())[-1]
    else:
        session = None
    if session is None:
        return web.Response(status=404, text="unknown session")
    queue = session["queue"]
    method = msg.get("method")
    msg_id = msg.get("id")
    if method is None and isinstance(msg_id, str) and msg_id.startswith("flood-"):
        state["flood_answers"] += 1
        await asyncio.sleep(3600)  # held: the client's answer is never taken
    if method is None and msg_id is not None:
        # The client's answer to a request of ours.
        waiting = session["replies"].pop(json.dumps(msg_id), None)
        if waiting is not None and not waiting.done():
            waiting.set_result(msg)
        return web.Response(status=202)
    if msg_id is None:
        return web.Response(status=202)
    if method == "tools/call" and msg["params"]["name"] == "drop":
        state["drops"] += 1
        request.transport.close()
        return web.Response(status=202)
    if mode == "in_body":
        # The answers the stream would carry, in the POST's own body instead.
        queue = BodyAnswer()
        response = await post_method(session, queue, method, msg_id, msg)
        return response if queue.item is None else web.json_response(queue.item)
    return await post_method(session, queue, method, msg_id, msg)


class BodyAnswer:
    item = None

    def put_nowait(self, item):
        self.item = item


async def post_method(session, queue, method, msg_id, msg):
    if method == "initialize":
        queue.put_nowait(answer(msg_id, {
            "protocolVersion": msg["params"]["protocolVersion"],
            "capabilities": {"tools": {"listChanged": False}},
            "serverInfo": {"name": "sse-dialect", "version": "0.0.1"},
        }))
    elif method == "tools/list":
        cursor = (msg.get("params") or {}).get("cursor")
        state["list_cursors"].append(cursor)
        if cursor is None:
            queue.put_nowait(answer(msg_id, {"tools": TOOLS[:2], "nextCursor": "page-2"}))
        else:
            queue.put_nowait(answer(msg_id, {"tools": TOOLS[2:]}))
    elif method == "tools/call":
        name = msg["params"]["name"]
        args = msg["params"].get("arguments") or {}
        if name == "in_body":
            return web.json_response(answer(msg_id, {"content": [{"type": "text", "text": "from the body"}]}))
        if name == "broken":
            return web.Response(status=500, text="boom")
        if name == "echo":
            # A non-ASCII text makes the piece cuts land inside characters too.
            queue.put_nowait(answer(msg_id, {"content": [{"type": "text", "text": args.get("text", "")}]}))
        elif name == "add":
            queue.put_nowait(answer(msg_id, {"content": [{"type": "text", "text": str(args["a"] + args["b"])}]}))
        elif name == "header":
            value = session["headers"].get(args["name"], "<absent>")
            queue.put_nowait(answer(msg_id, {"content": [{"type": "text", "text": value}]}))
        elif name == "hang":
            asyncio.get_running_loop().call_later(0.3, queue.put_nowait, None)
        elif name == "noise":
            queue.put_nowait(noise(args["kind"], msg_id))
            queue.put_nowait(answer(msg_id, {"content": [{"type": "text", "text": "after noise"}]}))
        elif name == "ask":
            asyncio.get_running_loop().create_task(ask(session, msg_id, args))
        elif name == "body_ping":
            ping = {"jsonrpc": "2.0", "id": msg_id, "method": "ping"}
            asyncio.get_running_loop().create_task(ask(session, msg_id, {"method": "ping"}, on_stream=False))
            return web.json_response(ping)
        elif name == "body_fake":
            queue.put_nowait(answer(msg_id, {"content": [{"type": "text", "text": "real"}]}))
            return web.json_response({"jsonrpc": "2.0", "id": msg_id, "method": "notifications/message",
                                      "result": {"content": [{"type": "text", "text": "fake"}]}})
        elif name == "ping_flood":
            for k in range(args["n"]):
                queue.put_nowait({"jsonrpc": "2.0", "id": f"flood-{k}", "method": "ping"})
        elif name == "late_accept":
            queue.put_nowait(answer(msg_id, {"content": [{"type": "text", "text": "early"}]}))
            await asyncio.sleep(args["hold"])
        elif name == "end_stream":
            queue.put_nowait(answer(msg_id, {"content": [{"type": "text", "text": "ending"}]}))
            queue.put_nowait(None)
        else:
            queue.put_nowait(answer(msg_id, error={"code": -32601, "message": f"Unknown tool: {name}"}))
    else:
        queue.put_nowait(answer(msg_id, error={"code": -32601, "message": "Method not found"}))
    return web.Response(status=202)


async def ask(session, call_id, args, on_stream=True):
    request_id = args.get("id", call_id)
    reply = asyncio.get_running_loop().create_future()
    session["replies"][json.dumps(request_id)] = reply
    if on_stream:
        session["queue"].put_nowait({"jsonrpc": "2.0", "id": request_id, "method": args["method"]})
    try:
        got = await asyncio.wait_for(reply, 60)
        text = json.dumps(got, sort_keys=True)
    except asyncio.TimeoutError:
        text = "no answer"
    session["queue"].put_nowait(answer(call_id, {"content": [{"type": "text", "text": text}]}))


async def log(request):
    return web.json_response(state)


async def main():
    app = web.Application()
    app.router.add_get("/mcp", stream)
    app.router.add_post("/mcp", post)
    app.router.add_post("/messages", post)
    app.router.add_get("/__log", log)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(port, flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
