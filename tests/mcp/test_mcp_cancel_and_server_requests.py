"""MCPClientCore against peers that push on the edges of the protocol: a call
stopped while its long request line is still being written to a slow stdio
server, and servers that send requests of their own in the middle of a call
(the `mcp` package's server over stdio and streamable HTTP, the line peer and
the event-stream dialect peer)."""

import asyncio
import json
import re
import sys
import urllib.request

import pytest

from mcp_peers import RAW_STDIO_SERVER, SSE_SERVER, open_fds, serve, stdio_args

core = pytest.importorskip("kavro._core")
MCPClientCore = core.MCPClientCore


def run(coro):
    return asyncio.run(coro)


def text_of(result):
    assert result["is_error"] is False, result
    return result["content"][0]["text"]


# The answer wait of clients whose tests are not about it: long enough for a
# loaded machine, so that a test fails on what it checks, not on a slow peer.
ANSWER_WAIT = 300


def raw_client(**env):
    c = MCPClientCore("raw", answer_timeout=ANSWER_WAIT)
    c.add_stdio_server("raw", sys.executable, [RAW_STDIO_SERVER, "faults"], env=env)
    return c


# --- a call stopped in the middle of writing its line -------------------------------


async def began_writing(marker):
    """Waits (bounded) until the server has read part of a line."""
    for _ in range(2400):
        if marker.exists():
            return
        await asyncio.sleep(0.05)
    raise AssertionError("the long line's writing never began")


async def stop_by_wait_for(call, marker):
    await began_writing(marker)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(call, 0.01)


async def stop_by_cancel(call, marker):
    task = asyncio.ensure_future(call)
    await began_writing(marker)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("stop", [stop_by_wait_for, stop_by_cancel])
def test_call_stopped_while_its_line_is_written_leaves_the_framing_whole(tmp_path, stop):
    log = tmp_path / "lines"
    began = tmp_path / "began"
    # 16 MiB against a reader that takes 64 KiB every 50 ms: the write is
    # still going on, the pipe full, for at least 12 s after it began.
    blob = "x" * (16 << 20)

    async def body():
        c = raw_client(RAW_STDIO_LOG=str(log), RAW_STDIO_READ_DELAY="0.05", RAW_STDIO_BEGAN=str(began))
        await c.connect()
        await stop(c.call_tool("raw", "hang", {"blob": blob}), began)
        # The stop came before the server had the whole line (else this test
        # would show nothing).
        assert b"tools/call" not in log.read_bytes()
        # Only the rest of the long line is ahead of it: answered on the same
        # connection (the log below shows no reconnect).
        assert text_of(await c.call_tool("raw", "echo", {"k": 1})) == '{"k": 1}'
        # The slow reader has the call-off before the server is stopped.
        for _ in range(2400):
            if b"notifications/cancelled" in log.read_bytes():
                break
            await asyncio.sleep(0.05)
        await c.disconnect()

    run(body())
    raw = log.read_bytes()
    assert raw.endswith(b"\n")
    messages = [json.loads(line) for line in raw.split(b"\n")[:-1]]  # every line is whole JSON
    # The stopped call is called off with a whole line of its own, after its
    # own line (before or after the next call's: the stop only starts it).
    cancelled = [m for m in messages if m["method"] == "notifications/cancelled"]
    assert [m["params"]["requestId"] for m in cancelled] == [3]
    assert messages.index(cancelled[0]) > 3
    messages = [m for m in messages if m["method"] != "notifications/cancelled"]
    assert [m["method"] for m in messages] == [
        "initialize", "notifications/initialized", "tools/list", "tools/call", "tools/call"]
    # Each call asks for progress reports under its own request id.
    assert messages[3]["params"] == {"name": "hang", "arguments": {"blob": blob}, "_meta": {"progressToken": 3}}
    assert messages[4]["params"] == {"name": "echo", "arguments": {"k": 1}, "_meta": {"progressToken": 4}}


# --- requests of the server ---------------------------------------------------------


@pytest.mark.parametrize("transport", ["stdio", "streamable_http"])
def test_tool_that_pings_the_client_succeeds_and_runs_once(tmp_path, transport, http_url):
    ran = tmp_path / "ran"

    async def body():
        c = MCPClientCore("ping", answer_timeout=ANSWER_WAIT)
        args = {"log": str(ran)}
        if transport == "stdio":
            c.add_stdio_server("s", sys.executable, stdio_args())
        else:
            c.add_streamable_http_server("s", http_url)
            args["on_call_stream"] = True
        await c.connect()
        # Three calls: the server's request ids run up through the client's
        # own, and each ping must still be told apart from the call's answer.
        # Answered, not timed out and sent again (the log counts the runs).
        for _ in range(3):
            assert text_of(await c.call_tool("s", "ping_client", args)) == "pinged"
        await c.disconnect()

    run(body())
    assert ran.read_text() == "ran\n" * 3


# The id the first tools/call gets on a fresh connection: stdio sends
# initialize (1) and one tools/list page (2); the dialect peer has two pages.
CALL_ID = {"stdio": 3, "sse": 4}


@pytest.mark.parametrize("transport", ["stdio", "sse"])
@pytest.mark.parametrize(
    "method, request_id, expected",
    [
        # The server's id equals the waiting call's: still its request, not the answer.
        ("ping", "call", {"result": {}}),
        ("sampling/createMessage", 0, {"error": {"code": -32601, "message": "Method not found"}}),
        ("roots/list", "srv-7", {"error": {"code": -32601, "message": "Method not found"}}),
    ],
)
def test_server_requests_get_an_answer_with_their_own_id(transport, method, request_id, expected, sse_base):
    if request_id == "call":
        request_id = CALL_ID[transport]

    async def body():
        if transport == "stdio":
            c = raw_client()
        else:
            c = MCPClientCore("sse", answer_timeout=ANSWER_WAIT)
            c.add_sse_server("raw", sse_base + "/mcp")
        await c.connect()
        reply = text_of(await c.call_tool("raw", "ask", {"method": method, "id": request_id}))
        await c.disconnect()
        return reply

    reply = run(body())
    # The line peer sends a notification first and takes the next line as
    # the answer: a notification is never answered.
    assert json.loads(reply) == {"jsonrpc": "2.0", "id": request_id, **expected}
    if transport == "stdio":
        assert reply.endswith("\n") and "\n" not in reply[:-1]


def initializes(log):
    """How many servers the line peer's log saw started (their initialize)."""
    return [json.loads(line)["method"] for line in log.read_bytes().splitlines()].count("initialize")


def sse_log(base):
    with urllib.request.urlopen(base + "/__log", timeout=10) as r:
        return json.load(r)


def streams_opened(base):
    return sse_log(base)["streams"]


@pytest.mark.parametrize("transport", ["stdio", "sse"])
@pytest.mark.parametrize("kind", ["utf8", "big_id_first", "big_id_last", "big_notification", "null_method",
                                  "number_method"])
def test_a_server_message_that_cannot_be_read_never_fails_the_call(transport, kind, sse_base, tmp_path):
    # Before the call's answer the server sends a message of its own that does
    # not read (a byte that is no UTF-8, or 65 MiB), or that reads but carries
    # a "method" that is no string beside a fake "result", with the call's own
    # id where it has one: the call still gets its real answer, and the same
    # stream carries the next call.
    log = tmp_path / "lines"

    async def body():
        if transport == "stdio":
            c = raw_client(RAW_STDIO_LOG=str(log))
        else:
            c = MCPClientCore("sse", answer_timeout=ANSWER_WAIT)
            c.add_sse_server("raw", sse_base + "/mcp")
        await c.connect()
        reply = text_of(await c.call_tool("raw", "noise", {"kind": kind}))
        follow = text_of(await c.call_tool("raw", "echo", {"text": "next"}))
        await c.disconnect()
        return reply, follow

    before = streams_opened(sse_base)
    reply, follow = run(body())
    assert reply == "after noise"
    assert "next" in follow
    # No reconnect: one stream, one child.
    if transport == "sse":
        assert streams_opened(sse_base) - before == 1
    else:
        assert initializes(log) == 1


def test_a_server_message_in_the_post_body_is_read_as_on_the_stream(sse_base):
    # The POST's own body holds a message of the server's with the call's id:
    # a ping, answered as one on the stream would be (the server echoes our
    # answer back as the call's result), or a message with a string "method"
    # and a fake "result". Neither is the call's answer; that one follows on
    # the stream.
    async def body():
        c = MCPClientCore("sse", answer_timeout=ANSWER_WAIT)
        c.add_sse_server("raw", sse_base + "/mcp")
        await c.connect()
        ping = text_of(await c.call_tool("raw", "body_ping", {}))
        fake = text_of(await c.call_tool("raw", "body_fake", {}))
        follow = text_of(await c.call_tool("raw", "echo", {"text": "next"}))
        await c.disconnect()
        return ping, fake, follow

    ping, fake, follow = run(body())
    answer = json.loads(ping)
    assert answer == {"jsonrpc": "2.0", "id": answer["id"], "result": {}} and isinstance(answer["id"], int)
    assert fake == "real"
    assert "next" in follow


# --- what the client sends to a server is bounded ---------------------------------------


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def test_a_stdio_server_that_stops_reading_its_input_is_given_up(tmp_path):
    # 400 pings with 1 MiB ids, from a server that no longer reads what we
    # write: our answers would pile up without end (400 MiB). A bounded
    # backlog gives the server up instead; the next call starts a new one.
    log = tmp_path / "lines"

    async def body():
        c = raw_client(RAW_STDIO_LOG=str(log))
        await c.connect()
        before = rss_bytes()
        with pytest.raises(RuntimeError) as err:
            await asyncio.wait_for(c.call_tool("raw", "ping_flood", {"n": 400, "id_size": 1 << 20}), 60)
        grown = rss_bytes() - before
        assert re.fullmatch(r"Connection closed: MCP server 'raw' does not take what the client sends "
                            r"\(\d+ answers, \d+\.\d MiB waiting\); the connection was given up", str(err.value)), err.value
        assert grown < 150 << 20, grown
        assert text_of(await asyncio.wait_for(c.call_tool("raw", "echo", {"k": 1}), 30)) == '{"k": 1}'
        await c.disconnect()

    run(body())
    assert initializes(log) == 2


@pytest.mark.timeout(300)
def test_cancelled_calls_leave_nothing_behind():
    # Each call carries 16 KiB and is cancelled while it waits (its line
    # written or still queued): whatever a call left behind (its line, its
    # pending answer, its deadline, its call-off) would grow by at least that
    # much per call, 160 MiB over 10,000. Warmed up first, so that what the
    # allocator and the runtime keep once is not counted.
    arguments = {"pad": "x" * (16 << 10)}

    async def cancelled(c, n):
        for _ in range(n // 100):
            tasks = [asyncio.ensure_future(c.call_tool("raw", "hang", arguments)) for _ in range(100)]
            await asyncio.sleep(0.005)
            for t in tasks:
                t.cancel()
            outcomes = await asyncio.gather(*tasks, return_exceptions=True)
            assert all(isinstance(o, asyncio.CancelledError) for o in outcomes), outcomes

    async def body():
        c = raw_client()
        await c.connect()
        await cancelled(c, 2000)
        warm = rss_bytes()
        await cancelled(c, 10000)
        grown = rss_bytes() - warm
        assert grown < 48 << 20, grown
        # The connection is whole: no half line, no stale answer for the next call.
        assert text_of(await asyncio.wait_for(c.call_tool("raw", "echo", {"k": 1}), 60)) == '{"k": 1}'
        await c.disconnect()

    run(body())


def test_an_sse_server_that_holds_our_answers_is_given_up_on_a_few_connections(sse_base):
    # 3,000 pings whose answer POSTs the server holds: a POST per answer
    # would take 3,000 descriptors. A few connections carry the answers, a
    # bounded queue waits behind them, and past it the server is given up.
    async def body():
        c = MCPClientCore("sse", answer_timeout=ANSWER_WAIT)
        c.add_sse_server("raw", sse_base + "/mcp")
        await c.connect()
        fds = open_fds()
        with pytest.raises(RuntimeError) as err:
            await asyncio.wait_for(c.call_tool("raw", "ping_flood", {"n": 3000}), 60)
        assert str(err.value) == ("Connection closed: MCP server 'raw' does not take what the client sends "
                                  "(64 answers waiting); the connection was given up")
        assert open_fds() - fds < 20
        assert text_of(await asyncio.wait_for(c.call_tool("raw", "echo", {"text": "next"}), 30)) == "next"
        await c.disconnect()

    before = sse_log(sse_base)
    run(body())
    after = sse_log(sse_base)
    assert after["streams"] - before["streams"] == 2  # given up, then connected anew
    assert after["flood_answers"] - before["flood_answers"] <= 8


def test_an_sse_stream_that_begins_with_a_byte_order_mark_keeps_its_endpoint_event():
    # The endpoint event is the stream's first: lost to the mark, messages
    # would go to the stream's URL, where this server refuses them (405).
    proc, port = serve(SSE_SERVER, "bom")
    base = f"http://127.0.0.1:{port}"
    try:
        async def body():
            c = MCPClientCore("bom", answer_timeout=ANSWER_WAIT)
            c.add_sse_server("bom", base + "/mcp")
            await asyncio.wait_for(c.connect(), 30)
            assert text_of(await asyncio.wait_for(c.call_tool("bom", "echo", {"text": "héllo"}), 30)) == "héllo"
            await c.disconnect()

        run(body())
        assert sse_log(base)["posts_with_session"] > 0
    finally:
        proc.kill()
        proc.wait()
