"""A real MCP server built with the `mcp` package, for the MCP client tests.

    python tool_server.py stdio
    python tool_server.py http [port [max_sessions]]  # prints the port, then serves
                                       # /mcp on 127.0.0.1 (port 0: a free one)
    python tool_server.py sse [port]   # the same for GET /sse (an "endpoint" event
                                       # names /messages/?session_id=...)

Over HTTP the same server is also served at /mcp-no-tools, where every
tools/list is answered with a JSON-RPC error (the session initialize opened
stays open, as with a server whose tool listing breaks).

Without a port a free one is taken; a given port lets a test restart the
server where its clients expect it.

Tools: echo, add, env_value, cwd, pid, fail (an error result), header (a
request header of the HTTP transport), sleep, image (an image item), media
(text, audio and resource link items), attachments (two embedded resources: one
binary, one text), weather (a result sent only as structured content),
ping_client (pings the client in the middle of the call and appends one line
to the file it is given each time it runs), and blob (a text of the size
asked for, which the package sends twice, as content and as structured
content; appends one line to the file it is given each time it runs), and
hang (appends one line to the file it is given, then never answers),
slow_progress (appends one line, then works for the seconds asked, reporting
progress at the interval asked), flaky (declared idempotent; appends one
line, and its first run never answers while later ones do), rendezvous
(answers "met" once `n` calls with the same key are in, or "alone" after
30 s), cancellable (appends "started" to the file it is given, then waits
60 s; appends "cancelled" when the client calls it off) and roots (asks the
client for its roots and answers what came of it).
"""

import asyncio
import base64
import json
import os
import socket
import sys

from mcp import types
from mcp.server.mcpserver import Context, MCPServer
from mcp.server.mcpserver.exceptions import ToolError
from mcp.server.mcpserver.utilities.types import Image
from mcp.shared.message import ServerMessageMetadata

server = MCPServer("kavro-test-server", version="1.2.3", log_level="WARNING")


@server.tool()
def echo(text: str) -> str:
    """Returns the text unchanged."""
    return text


@server.tool()
def add(a: int, b: int) -> int:
    return a + b


@server.tool()
def env_value(name: str) -> str:
    return os.environ.get(name, "<unset>")


@server.tool()
def cwd() -> str:
    return os.getcwd()


@server.tool()
def pid() -> int:
    return os.getpid()


@server.tool()
def fail(message: str) -> str:
    raise ToolError(message)


@server.tool()
def header(name: str, ctx: Context) -> str:
    request = ctx.request_context.request
    if request is None:
        return "<no request>"
    return request.headers.get(name, "<absent>")


@server.tool()
async def sleep(seconds: float) -> str:
    await asyncio.sleep(seconds)
    return "slept"


@server.tool()
async def ping_client(log: str, ctx: Context, on_call_stream: bool = False) -> str:
    with open(log, "a") as f:
        f.write("ran\n")
    if on_call_stream:
        # Over HTTP a ping tied to this call rides the call's own response
        # stream; a plain one goes to the session's GET stream.
        await ctx.session.send_request(types.PingRequest(), types.EmptyResult,
                                       metadata=ServerMessageMetadata(related_request_id=ctx.request_id))
    else:
        await ctx.session.send_ping()
    return "pinged"


@server.tool()
def blob(size: int, log: str) -> str:
    with open(log, "a") as f:
        f.write("ran\n")
    return "x" * size


@server.tool()
async def hang(log: str) -> str:
    with open(log, "a") as f:
        f.write("ran\n")
    await asyncio.sleep(3600)
    return "woke"


@server.tool()
async def slow_progress(seconds: float, every: float, log: str, ctx: Context) -> str:
    with open(log, "a") as f:
        f.write("ran\n")
    steps = int(seconds / every)
    for step in range(steps):
        await asyncio.sleep(every)
        await ctx.report_progress(step + 1, steps)
    return "done"


@server.tool(annotations=types.ToolAnnotations(idempotent_hint=True))
async def flaky(log: str) -> str:
    with open(log, "a") as f:
        f.write("ran\n")
    with open(log) as f:
        runs = f.read().count("ran")
    if runs == 1:
        await asyncio.sleep(3600)
    return "second try"


_meetings: dict[str, tuple[int, asyncio.Event]] = {}


@server.tool()
async def rendezvous(n: int, key: str) -> str:
    count, met = _meetings.get(key, (0, asyncio.Event()))
    _meetings[key] = (count + 1, met)
    if count + 1 >= n:
        met.set()
    try:
        await asyncio.wait_for(met.wait(), 30)
        return "met"
    except asyncio.TimeoutError:
        return "alone"


@server.tool()
async def cancellable(log: str) -> str:
    with open(log, "a") as f:
        f.write("started\n")
    try:
        await asyncio.sleep(60)
    except BaseException:
        with open(log, "a") as f:
            f.write("cancelled\n")
        raise
    return "finished"


@server.tool()
async def roots(ctx: Context) -> str:
    try:
        await ctx.session.list_roots()
    except Exception as e:  # the client offers no roots: a refusal
        return f"refused: {e}"
    return "listed"


@server.tool()
def image() -> Image:
    return Image(data=b"\x89PNG-not-really", format="png")


@server.tool()
def media() -> list[types.ContentBlock]:
    """Text around an audio item and two resource links (one with every field)."""
    return [
        types.TextContent(type="text", text="before"),
        types.AudioContent(type="audio", data=base64.b64encode(b"RIFF-not-really").decode(), mime_type="audio/wav"),
        types.ResourceLink(type="resource_link", uri="file:///srv/report.csv", name="report", title="Q3 report",
                           description="The quarter's numbers", mime_type="text/csv", size=2048),
        types.ResourceLink(type="resource_link", uri="file:///srv/bare", name="bare"),
        types.TextContent(type="text", text="after"),
    ]


@server.tool()
def attachments() -> list[types.ContentBlock]:
    """An embedded binary resource, then an embedded text resource."""
    return [
        types.EmbeddedResource(type="resource", resource=types.BlobResourceContents(
            uri="file:///srv/data.bin", mime_type="application/octet-stream",
            blob=base64.b64encode(bytes(range(256))).decode())),
        types.EmbeddedResource(type="resource", resource=types.TextResourceContents(
            uri="file:///srv/notes.txt", mime_type="text/plain", text="notes")),
    ]


@server.tool()
def weather() -> types.CallToolResult:
    """The whole result as structured content, no content items."""
    return types.CallToolResult(content=[], structured_content={"temperature": 21.5, "unit": "C"})


def failing_tools_list(app):
    """`app` as it is, and also at /mcp-no-tools with tools/list refused."""

    async def wrapped(scope, receive, send):
        if scope["type"] != "http" or scope["path"] != "/mcp-no-tools":
            return await app(scope, receive, send)
        scope = dict(scope, path="/mcp", raw_path=b"/mcp")
        if scope["method"] != "POST":
            return await app(scope, receive, send)
        chunks = []
        while True:
            message = await receive()
            chunks.append(message.get("body", b""))
            if not message.get("more_body"):
                break
        body = b"".join(chunks)
        try:
            request = json.loads(body)
        except ValueError:
            request = None
        if isinstance(request, dict) and request.get("method") == "tools/list":
            reply = json.dumps({"jsonrpc": "2.0", "id": request.get("id"),
                                "error": {"code": -32603, "message": "tools unavailable"}}).encode()
            await send({"type": "http.response.start", "status": 200,
                        "headers": [(b"content-type", b"application/json"),
                                    (b"content-length", str(len(reply)).encode())]})
            await send({"type": "http.response.body", "body": reply})
            return
        replayed = False

        async def replay():
            nonlocal replayed
            if replayed:
                return await receive()
            replayed = True
            return {"type": "http.request", "body": body, "more_body": False}

        await app(scope, replay, send)

    return wrapped


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "stdio"
    if mode == "stdio":
        server.run("stdio")
        return
    import uvicorn

    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(128)  # connections wait in the backlog until uvicorn serves
    print(sock.getsockname()[1], flush=True)
    if mode == "sse":
        app = server.sse_app()
    elif len(sys.argv) > 3:
        app = server.streamable_http_app(max_sessions=int(sys.argv[3]))
    else:
        app = server.streamable_http_app()
    if mode == "http":
        app = failing_tools_list(app)
    config = uvicorn.Config(app, log_level="warning")
    uvicorn.Server(config).run(sockets=[sock])


if __name__ == "__main__":
    main()
