"""MCPClientCore's HTTP transports against peers that behave as real servers
do: the `mcp` package's server over SSE (it names where to post in an
"endpoint" event) and over streamable HTTP, restarted under the client's
feet; and hand-written loopback peers for what a well-behaved server rarely
does: accepting and never answering, forgetting every session, answering
with two messages in one event, naming an endpoint on another host."""

import asyncio
import base64
import json
import socket
import sys
import threading
import time
import urllib.request
from http.server import ThreadingHTTPServer

import pytest

from mcp_peers import ANSWER_WAIT, TOOL_SERVER, HandStreamablePeer, KeepAlivePeer, open_fds, serve, stdio_args

core = pytest.importorskip("kavro._core")
MCPClientCore = core.MCPClientCore


def text_of(result):
    assert result["is_error"] is False, result
    return result["content"][0]["text"]


def start_tool_server(mode, port=None):
    """tool_server.py over HTTP; (process, port). The caller reaps it."""
    return serve(TOOL_SERVER, mode, *([port] if port else []))


def stop(proc):
    proc.kill()
    proc.wait(timeout=10)


@pytest.fixture
def sse_server():
    proc, port = start_tool_server("sse")
    try:
        yield f"http://127.0.0.1:{port}/sse"
    finally:
        stop(proc)


# --- the mcp package's servers ------------------------------------------------------------


# Audio and resource links, which the protocol version the client announces
# defines, reach the caller with the text around them, over either transport.
MEDIA = [
    {"text": "before", "type": "text"},
    {"data": "UklGRi1ub3QtcmVhbGx5", "mime_type": "audio/wav", "type": "audio"},
    {"description": "The quarter's numbers", "mime_type": "text/csv", "name": "report", "size": 2048,
     "title": "Q3 report", "type": "resource_link", "uri": "file:///srv/report.csv"},
    {"description": None, "mime_type": None, "name": "bare", "size": None, "title": None,
     "type": "resource_link", "uri": "file:///srv/bare"},
    {"text": "after", "type": "text"},
]


@pytest.mark.parametrize("transport", ["stdio", "streamable_http"])
def test_audio_and_resource_link_items_reach_the_caller(transport, http_url):
    async def body():
        c = MCPClientCore("media", answer_timeout=ANSWER_WAIT)
        if transport == "stdio":
            c.add_stdio_server("pkg", sys.executable, stdio_args())
        else:
            c.add_streamable_http_server("pkg", http_url)
        await c.connect()
        result = await c.call_tool("pkg", "media", {})
        await c.disconnect()
        return result

    result = asyncio.run(body())
    assert result == {"content": MEDIA, "is_error": False, "structured_content": None}
    assert [list(item) for item in result["content"]] == [sorted(item) for item in MEDIA]


def test_a_content_type_the_protocol_does_not_define_fails_the_call(hand_peer):
    server, base = hand_peer("video")

    async def body():
        c = MCPClientCore("hand", answer_timeout=ANSWER_WAIT)
        c.add_streamable_http_server("hand", base + "/mcp")
        await c.connect()
        try:
            with pytest.raises(RuntimeError, match="unknown variant `video`, expected one of `text`, `image`, "
                                                   "`audio`, `resource_link`, `resource`"):
                await c.call_tool("hand", "echo", {})
        finally:
            await c.disconnect()

    asyncio.run(body())



def test_sse_server_of_the_mcp_package_lists_and_calls(sse_server):
    async def body():
        c = MCPClientCore("sse", answer_timeout=ANSWER_WAIT)
        c.add_sse_server("pkg", sse_server, headers={"X-Probe": "probe-2"})
        await c.connect()
        names = {t["name"] for t in await c.list_server_tools("pkg")}
        assert {"echo", "add", "header", "fail"} <= names
        assert text_of(await c.call_tool("pkg", "echo", {"text": "héllo ✓"})) == "héllo ✓"
        assert text_of(await c.call_tool("pkg", "add", {"a": 2, "b": 40})) == "42"
        # The posts go where the endpoint event said, with the configured headers.
        assert text_of(await c.call_tool("pkg", "header", {"name": "x-probe"})) == "probe-2"
        assert (await c.call_tool("pkg", "fail", {"message": "bad"}))["is_error"] is True
        # Gathered calls on one stream each find their own answer.
        sums = await asyncio.gather(*(c.call_tool("pkg", "add", {"a": i, "b": i}) for i in range(4)))
        assert [text_of(r) for r in sums] == ["0", "2", "4", "6"]
        await c.disconnect()

    asyncio.run(body())


def test_restarted_streamable_http_server_is_reached_again_without_connect():
    proc, port = start_tool_server("http")
    try:
        url = f"http://127.0.0.1:{port}/mcp"

        async def body():
            nonlocal proc
            c = MCPClientCore("http", answer_timeout=ANSWER_WAIT)
            c.add_streamable_http_server("web", url)
            await c.connect()
            first = int(text_of(await c.call_tool("web", "pid", {})))
            stop(proc)
            proc, again = start_tool_server("http", port)
            assert again == port
            # The new process knows nothing of the old session: its 404 makes
            # the client start a new session and send the call once more.
            second = int(text_of(await c.call_tool("web", "pid", {})))
            assert second != first and second == proc.pid
            assert text_of(await c.call_tool("web", "add", {"a": 1, "b": 2})) == "3"
            await c.disconnect()

        asyncio.run(body())
    finally:
        stop(proc)


# --- large answers, on all three transports -------------------------------------------------

MiB = 1 << 20


@pytest.fixture(params=["stdio", "http", "sse"])
def add_tool_server(request):
    """Adds the mcp package's tool server to a client over one transport."""
    if request.param == "stdio":
        yield lambda c: c.add_stdio_server("pkg", sys.executable, stdio_args())
        return
    proc, port = start_tool_server(request.param)
    try:
        if request.param == "http":
            yield lambda c: c.add_streamable_http_server("pkg", f"http://127.0.0.1:{port}/mcp")
        else:
            yield lambda c: c.add_sse_server("pkg", f"http://127.0.0.1:{port}/sse")
    finally:
        stop(proc)


def test_binary_resources_and_structured_content_arrive_whole(add_tool_server):
    async def body():
        c = MCPClientCore("payloads", answer_timeout=ANSWER_WAIT)
        add_tool_server(c)
        await c.connect()
        attached = await c.call_tool("pkg", "attachments", {})
        weather = await c.call_tool("pkg", "weather", {})
        await c.disconnect()
        return attached, weather

    attached, weather = asyncio.run(body())
    binary, text = attached["content"]
    assert binary == {"type": "resource", "resource": {
        "blob": base64.b64encode(bytes(range(256))).decode(), "mime_type": "application/octet-stream", "text": None,
        "uri": "file:///srv/data.bin"}}
    assert text == {"type": "resource", "resource": {
        "blob": None, "mime_type": "text/plain", "text": "notes", "uri": "file:///srv/notes.txt"}}
    # A result sent as structured content alone is not an empty success.
    assert weather == {"content": [], "is_error": False, "structured_content": {"temperature": 21.5, "unit": "C"}}


def test_a_20_mib_result_arrives_and_one_past_the_limit_fails_once(add_tool_server, tmp_path):
    # The package sends a tool's text twice (as content and as structured
    # content): 20 MiB make a 40 MiB message, 40 MiB one of 80 MiB, past the
    # 64 MiB that every transport takes.
    log = tmp_path / "runs"

    async def body():
        c = MCPClientCore("large", answer_timeout=300)
        add_tool_server(c)
        await c.connect()
        result = await c.call_tool("pkg", "blob", {"size": 20 * MiB, "log": str(log)})
        assert text_of(result) == "x" * (20 * MiB)
        with pytest.raises(RuntimeError) as err:
            await c.call_tool("pkg", "blob", {"size": 40 * MiB, "log": str(log)})
        assert "exceeds the message limit of 64 MiB" in str(err.value), err.value
        await c.disconnect()

    asyncio.run(body())
    # Each call ran the tool once: the one past the limit was not sent again.
    assert log.read_text() == "ran\nran\n"


def runs_in(log):
    return log.read_text().count("ran") if log.exists() else 0


def test_a_call_past_its_answer_wait_fails_naming_it_and_runs_once(add_tool_server, tmp_path):
    # The server has the call and works on it; the client gives up after its
    # answer wait and must not send it again (the tool may charge, book,
    # write): the tool ran once, and the connection still serves.
    log = tmp_path / "runs"

    async def body():
        c = MCPClientCore("waits", answer_timeout=2)
        add_tool_server(c)
        await c.connect()
        started = time.monotonic()
        with pytest.raises(RuntimeError) as err:
            await asyncio.wait_for(c.call_tool("pkg", "hang", {"log": str(log)}), 60)
        took = time.monotonic() - started
        assert str(err.value) == ("Operation timed out: tool 'hang' of MCP server 'pkg' gave no answer within 2 s; "
                                  "it may have run, so it is not sent again")
        assert 2 <= took < 30, took  # the wait, not the old 30 s or 60 s
        assert text_of(await asyncio.wait_for(c.call_tool("pkg", "echo", {"text": "next"}), 30)) == "next"
        await asyncio.sleep(0.5)  # a second sending would show by now
        await c.disconnect()

    asyncio.run(body())
    assert runs_in(log) == 1


@pytest.mark.parametrize("tool, arguments, answer, runs", [
    # Four seconds of work with a progress report every 0.3 s: the reports
    # restart the wait, the call is answered, once.
    ("slow_progress", {"seconds": 4, "every": 0.3}, "done", 1),
    # The tool declares that running it again changes nothing more: its
    # first run never answers, the client sends it once more and gets the
    # second run's answer.
    ("flaky", {}, "second try", 2),
])
def test_calls_that_outlast_the_answer_wait_yet_are_answered(add_tool_server, tmp_path, tool, arguments, answer, runs):
    log = tmp_path / "runs"

    async def body():
        c = MCPClientCore("long", answer_timeout=1.5)
        add_tool_server(c)
        await c.connect()
        result = await asyncio.wait_for(c.call_tool("pkg", tool, {**arguments, "log": str(log)}), 60)
        await c.disconnect()
        return result

    assert text_of(asyncio.run(body())) == answer
    assert runs_in(log) == runs


def test_calls_overlap_and_a_hung_call_holds_no_other(add_tool_server, tmp_path):
    hung_log = tmp_path / "hung"

    async def body():
        c = MCPClientCore("overlap", answer_timeout=ANSWER_WAIT)
        add_tool_server(c)
        c.add_stdio_server("other", sys.executable, stdio_args())
        await c.connect()
        # Eight calls that the server answers only once all eight are in:
        # one at a time, the first would wait alone.
        met = await asyncio.wait_for(
            asyncio.gather(*(c.call_tool("pkg", "rendezvous", {"n": 8, "key": "eight"}) for _ in range(8))), 60)
        assert [text_of(r) for r in met] == ["met"] * 8
        # Beside a call that never ends, the same server and another one answer.
        hung = asyncio.ensure_future(c.call_tool("pkg", "hang", {"log": str(hung_log)}))
        for _ in range(500):
            if hung_log.exists() or hung.done():
                break
            await asyncio.sleep(0.02)
        assert hung_log.exists() and not hung.done()
        assert text_of(await asyncio.wait_for(c.call_tool("other", "echo", {"text": "b"}), 30)) == "b"
        assert text_of(await asyncio.wait_for(c.call_tool("pkg", "echo", {"text": "a"}), 30)) == "a"
        assert await asyncio.wait_for(c.list_server_tools("pkg"), 30)
        assert not hung.done()
        await c.disconnect()
        with pytest.raises(RuntimeError, match="^Connection closed$"):
            await asyncio.wait_for(hung, 10)

    asyncio.run(body())


def test_disconnect_ends_hung_calls_at_once_and_sends_nothing_again(add_tool_server, tmp_path):
    log = tmp_path / "runs"

    def runs():
        return log.read_text().count("ran") if log.exists() else 0

    async def body():
        # Hung calls that would wait 300 s: ended by the disconnect, well
        # within the waits below.
        c = MCPClientCore("hung", answer_timeout=300)
        add_tool_server(c)
        await asyncio.wait_for(c.connect(), 120)
        # Two calls of one server, both under way on its connection.
        calls = [asyncio.ensure_future(c.call_tool("pkg", "hang", {"log": str(log)})) for _ in range(2)]
        for _ in range(3000):
            if runs() == 2 or any(call.done() for call in calls):
                break
            await asyncio.sleep(0.02)
        assert runs() == 2 and not any(call.done() for call in calls)
        await asyncio.wait_for(c.disconnect(), 60)
        for ended in calls:
            with pytest.raises(RuntimeError, match="^Connection closed$"):
                await asyncio.wait_for(ended, 30)
        # Nothing reconnects later to send a call again.
        await asyncio.sleep(0.5)

    asyncio.run(body())
    assert runs() == 2


def test_disconnect_ends_the_session_so_a_capped_server_serves_every_cycle():
    # The server refuses a sixth open session (503); eight cycles pass only
    # when each disconnect ends its session.
    proc, port = serve(TOOL_SERVER, "http", 0, 5)
    try:
        async def body():
            for cycle in range(8):
                c = MCPClientCore(f"cycle-{cycle}")
                c.add_streamable_http_server("capped", f"http://127.0.0.1:{port}/mcp")
                await asyncio.wait_for(c.connect(), 30)
                result = await asyncio.wait_for(c.call_tool("capped", "echo", {"text": str(cycle)}), 30)
                assert text_of(result) == str(cycle)
                await asyncio.wait_for(c.disconnect(), 10)

        asyncio.run(body())
    finally:
        stop(proc)


def test_every_session_left_behind_is_ended_on_a_capped_server():
    # Five sessions at most (503 beyond): connects that fail after the server
    # opened a session, then connects that replace the client's connection
    # without a disconnect, each pass only when every session the client
    # stops using is ended.
    proc, port = serve(TOOL_SERVER, "http", 0, 5)
    try:
        async def body():
            broken = MCPClientCore("broken", answer_timeout=ANSWER_WAIT)
            broken.add_streamable_http_server("capped", f"http://127.0.0.1:{port}/mcp-no-tools")
            for _ in range(8):
                with pytest.raises(RuntimeError, match="tools unavailable"):
                    await asyncio.wait_for(broken.connect(), 30)

            c = MCPClientCore("again", answer_timeout=ANSWER_WAIT)
            c.add_streamable_http_server("capped", f"http://127.0.0.1:{port}/mcp")
            for cycle in range(8):
                await asyncio.wait_for(c.connect(), 30)
                result = await asyncio.wait_for(c.call_tool("capped", "echo", {"text": str(cycle)}), 30)
                assert text_of(result) == str(cycle)
            await asyncio.wait_for(c.disconnect(), 10)

        asyncio.run(body())
    finally:
        stop(proc)


# --- hand-written loopback peers ----------------------------------------------------------


@pytest.fixture
def hand_peer():
    servers = []

    def make(mode, handler=HandStreamablePeer):
        server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        server.daemon_threads = True
        server.mode, server.seen, server.sessions, server.ended = mode, [], 0, []
        server.versions, server.answers, server.release = [], [], threading.Event()
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        servers.append(server)
        return server, f"http://127.0.0.1:{server.server_address[1]}"

    try:
        yield make
    finally:
        for server in servers:
            server.release.set()
            server.shutdown()
            server.server_close()


async def hand_client(base):
    """A client connected to the hand peer at `base` as server "hand"."""
    c = MCPClientCore("hand", answer_timeout=ANSWER_WAIT)
    c.add_streamable_http_server("hand", base + "/mcp")
    await c.connect()
    return c


async def echo_over(url, name="hand"):
    """Connects to the hand peer at `url`, calls its echo tool once and checks the answer."""
    c = MCPClientCore("hand", answer_timeout=ANSWER_WAIT)
    c.add_streamable_http_server(name, url)
    await c.connect()
    assert text_of(await c.call_tool(name, "echo", {})) == "the answer"
    await c.disconnect()


def test_an_answer_is_taken_while_its_stream_stays_open(hand_peer):
    server, base = hand_peer("held_stream")

    async def body():
        c = await hand_client(base)
        # The stream is held open until the test lets it go: a client that
        # waited for its end would not get the answer within the bound.
        assert text_of(await asyncio.wait_for(c.call_tool("hand", "echo", {}), 20)) == "the answer"
        assert not server.release.is_set()
        server.release.set()
        await c.disconnect()

    asyncio.run(body())


def test_pings_whose_answers_the_server_holds_cost_the_call_nothing(hand_peer):
    # The server pings the client inside the call's stream and never answers
    # the POSTs that carry our answers. Ten such pings do not hold the call;
    # a hundred leave more answers than the client keeps waiting, and the
    # server is given up, on a few connections only, with the process intact.
    server, base = hand_peer("ping_storm")

    async def body():
        c = await hand_client(base)
        assert text_of(await asyncio.wait_for(c.call_tool("hand", "echo", {"pings": 10}), 20)) == "the answer"
        fds = open_fds()
        with pytest.raises(RuntimeError) as err:
            await asyncio.wait_for(c.call_tool("hand", "echo", {"pings": 100}), 20)
        assert str(err.value) == ("Connection closed: MCP server 'hand' does not take what the client sends "
                                  "(64 answers waiting); the connection was given up")
        assert open_fds() - fds < 16
        assert len(server.answers) <= 2 * 4  # at most four POSTs at a time, per call
        server.release.set()
        # A connection given up is made anew for the next call.
        assert text_of(await asyncio.wait_for(c.call_tool("hand", "echo", {}), 20)) == "the answer"
        await c.disconnect()

    asyncio.run(body())
    assert server.sessions == 2


def test_requests_after_initialize_name_the_version_the_server_chose(hand_peer):
    server, base = hand_peer("old_version")
    asyncio.run(echo_over(base + "/mcp"))
    assert server.versions == [("initialize", "2025-11-25"), ("notifications/initialized", "2025-03-26"),
                               ("tools/list", "2025-03-26"), ("tools/call", "2025-03-26"),
                               ("DELETE", "2025-03-26")]


def test_two_data_lines_in_one_event_find_the_answer(hand_peer):
    server, base = hand_peer("two_lines")
    asyncio.run(echo_over(base + "/mcp"))


@pytest.mark.parametrize("mode", ["reset_sse", "reset_json"])
def test_an_answer_that_arrived_whole_stands_when_the_connection_is_reset(hand_peer, mode):
    server, base = hand_peer(mode)
    asyncio.run(echo_over(base + "/mcp"))
    # Taken as it came: not sent again.
    assert [m for (_, _, m, _) in server.seen].count("tools/call") == 1


@pytest.mark.parametrize("mode", ["two_lines", "delete_405", "delete_silent"])
def test_disconnect_ends_the_session_whatever_the_server_answers(hand_peer, mode):
    server, base = hand_peer(mode)
    started = time.monotonic()
    asyncio.run(echo_over(base + "/mcp"))
    # A silent server costs the short bound of the DELETE, no more (generous
    # for a loaded machine).
    assert time.monotonic() - started < 8
    assert [entry for entry in server.seen if entry[0] == "DELETE"] == [("DELETE", "/mcp", None, "s1")]


def test_a_message_with_a_null_method_is_never_the_answer(hand_peer):
    # The server's message carries the call's id and a fake result, but a
    # "method" (null): on an event stream the real answer after it is taken;
    # alone in a JSON body it is no answer at all.
    server, base = hand_peer("fake_sse")
    asyncio.run(echo_over(base + "/mcp"))
    server, base = hand_peer("fake_json")

    async def body():
        c = MCPClientCore("hand", answer_timeout=ANSWER_WAIT)
        c.add_streamable_http_server("hand", base + "/mcp")
        await c.connect()
        with pytest.raises(RuntimeError, match="Invalid JSON response") as err:
            await c.call_tool("hand", "echo", {})
        await c.disconnect()
        return str(err.value)

    assert "fake" not in asyncio.run(body())


@pytest.mark.parametrize("mode, deletes", [("drop_call", 1), ("drop_delete", 2), ("close_reused_delete", 2)])
def test_a_request_whose_kept_alive_connection_closes_unanswered(hand_peer, mode, deletes):
    # The call (or the DELETE ending the session) goes out on a kept-alive
    # connection, and the server reads it and closes the connection without
    # answering, as a server's keep-alive close meets a request. A POST may
    # have been acted on: nothing sends it a second time. A DELETE is
    # idempotent: it goes once more, on a fresh connection, and no more
    # (drop_delete drops that one too; close_reused_delete answers it and
    # ends the session).
    server, base = hand_peer(mode, KeepAlivePeer)

    async def body():
        c = MCPClientCore("hand", answer_timeout=ANSWER_WAIT)
        c.add_streamable_http_server("hand", base + "/mcp")
        await c.connect()
        if mode == "drop_call":
            with pytest.raises(RuntimeError, match="Empty reply from server"):
                await c.call_tool("hand", "echo", {})
        else:
            assert text_of(await c.call_tool("hand", "echo", {})) == "the answer"
        await c.disconnect()

    asyncio.run(body())
    methods = [m for (_, _, m, _) in server.seen]
    assert methods.count("tools/call") == 1
    assert [entry for entry in server.seen if entry[0] == "DELETE"] == [("DELETE", "/mcp", None, "s1")] * deletes
    assert server.ended == ([] if mode == "drop_delete" else ["s1"])


def test_a_call_whose_sse_post_drops_unanswered_is_sent_once(sse_base):
    async def body():
        c = MCPClientCore("sse", answer_timeout=ANSWER_WAIT)
        c.add_sse_server("raw", sse_base + "/mcp")
        await c.connect()
        with pytest.raises(RuntimeError, match="Empty reply from server"):
            await c.call_tool("raw", "drop", {})
        # The stream is untouched: the next call goes as usual.
        assert text_of(await c.call_tool("raw", "echo", {"text": "next"})) == "next"
        await c.disconnect()

    before = sse_log(sse_base)["drops"]
    asyncio.run(body())
    assert sse_log(sse_base)["drops"] - before == 1


def sse_log(base):
    with urllib.request.urlopen(base + "/__log", timeout=10) as r:
        return json.load(r)


def test_disconnect_ends_the_sessions_of_silent_servers_together(hand_peer):
    # Each DELETE goes unanswered for 5 s; the client gives each up after its
    # bound of about 2 s. Ended one after another, four would take 8 s.
    peers = [hand_peer("delete_silent") for _ in range(4)]

    async def body():
        c = MCPClientCore("four", answer_timeout=ANSWER_WAIT)
        for i, (_, base) in enumerate(peers):
            c.add_streamable_http_server(f"s{i}", base + "/mcp")
        await c.connect()
        started = time.monotonic()
        await c.disconnect()
        return time.monotonic() - started

    took = asyncio.run(body())
    assert took < 6, took  # about 2 s, against 8 s one after another
    for server, _ in peers:
        assert [entry for entry in server.seen if entry[0] == "DELETE"] == [("DELETE", "/mcp", None, "s1")]


def test_a_same_origin_redirect_is_followed_with_method_and_body(hand_peer):
    server, base = hand_peer("two_lines")

    async def body():
        await echo_over(base + "/moved", "moved")

        c = MCPClientCore("hand", answer_timeout=ANSWER_WAIT)
        c.add_streamable_http_server("away", base + "/moved-away")
        with pytest.raises(RuntimeError) as err:
            await c.connect()
        assert str(err.value) == "HTTP error: Streamable HTTP request failed: 308 Permanent Redirect"

    asyncio.run(body())
    posts = [(path, m) for (verb, path, m, _) in server.seen if verb == "POST"]
    assert posts[:4] == [("/moved", "initialize"), ("/mcp", "initialize"),
                         ("/moved", "notifications/initialized"), ("/mcp", "notifications/initialized")]
    assert ("/mcp", "tools/call") in posts
    # The other host is never tried.
    assert posts[-1] == ("/moved-away", "initialize")


def test_a_server_that_keeps_forgetting_the_session_gets_one_new_session_only(hand_peer):
    server, base = hand_peer("forgetful")

    async def body():
        c = MCPClientCore("hand", answer_timeout=ANSWER_WAIT)
        c.add_streamable_http_server("hand", base + "/mcp")
        await c.connect()
        with pytest.raises(RuntimeError) as err:
            await c.call_tool("hand", "echo", {})
        assert str(err.value) == "HTTP error: Streamable HTTP request failed: 404 Not Found"

    asyncio.run(body())
    calls = [(m, s) for (verb, _, m, s) in server.seen if m in ("initialize", "tools/call")]
    # One new session for the first 404, none for the second.
    assert calls == [("initialize", None), ("tools/call", "s1"), ("initialize", None), ("tools/call", "s2")]


def test_an_endpoint_on_another_origin_is_refused(hand_peer):
    server, base = hand_peer("two_lines")

    async def body():
        c = MCPClientCore("hand", answer_timeout=ANSWER_WAIT)
        c.add_sse_server("elsewhere", base + "/sse-elsewhere")
        with pytest.raises(RuntimeError) as err:
            await c.connect()
        assert str(err.value) == (
            "Transport error: SSE endpoint refused: http://198.51.100.7:8080/messages/?session_id=*** "
            f"is not on the origin of {base}/sse-elsewhere")

    asyncio.run(body())
    # Nothing was posted anywhere.
    assert [verb for (verb, *_) in server.seen] == ["GET"]


def test_sse_connect_to_a_silent_peer_times_out_and_frees_the_client():
    """Costs the transport's whole 60 s bound: no setting shortens it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    accepted = []
    stop_accepting = threading.Event()

    def accept():
        listener.settimeout(0.1)
        while not stop_accepting.is_set():
            try:
                accepted.append(listener.accept()[0])  # held open, never answered
            except socket.timeout:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        async def body():
            c = MCPClientCore("silent", answer_timeout=ANSWER_WAIT)
            c.add_sse_server("silent", f"http://127.0.0.1:{listener.getsockname()[1]}/sse")
            started = time.monotonic()
            connecting = asyncio.ensure_future(c.connect())
            await asyncio.sleep(1.0)
            # The object's other operations do not wait for the connect.
            assert await asyncio.wait_for(c.list_tools(), 10) == []
            assert not connecting.done()
            with pytest.raises(RuntimeError) as err:
                await connecting
            took = time.monotonic() - started
            assert str(err.value) == "Operation timed out"
            assert 55 < took < 60 + 30, took

        asyncio.run(body())
        assert accepted, "the client never connected"
    finally:
        stop_accepting.set()
        thread.join(timeout=5)
        for s in accepted:
            s.close()
        listener.close()
