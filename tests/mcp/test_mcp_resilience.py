"""MCPClientCore when servers fail, come back, talk out of turn or never stop:
the `mcp` package's servers (stdio, streamable HTTP, SSE) where they can show
it, hostile peers of our own (peers/hostile_stdio_server.py, the event-stream
dialect peer) for the rest."""

import asyncio
import os
import signal
import sys
import time

import pytest

from mcp_peers import PEERS, SSE_SERVER, TOOL_SERVER, process_state, serve, stdio_args

core = pytest.importorskip("kavro._core")
MCPClientCore = core.MCPClientCore

HOSTILE = os.path.join(PEERS, "hostile_stdio_server.py")
LAUNCHER = os.path.join(PEERS, "launcher.py")


def run(coro):
    return asyncio.run(coro)


def text_of(result):
    assert result["is_error"] is False, result
    return result["content"][0]["text"]


def hostile(mode, log=None, **options):
    c = MCPClientCore(mode, **options)
    c.add_stdio_server("h", sys.executable, [HOSTILE, mode] + ([str(log)] if log else []))
    return c


async def until(check, within=30.0):
    """Polls `check` until it is true; False when `within` seconds passed."""
    end = time.monotonic() + within
    while time.monotonic() < end:
        if check():
            return True
        await asyncio.sleep(0.1)
    return check()


@pytest.fixture(scope="module")
def mcp_sse_url():
    proc, port = serve(TOOL_SERVER, "sse")
    yield f"http://127.0.0.1:{port}/sse"
    proc.kill()
    proc.wait()


@pytest.fixture
def dialect():
    """Starts the event-stream dialect peer in a given mode; every one is reaped."""
    procs = []

    def start(mode):
        proc, port = serve(SSE_SERVER, mode)
        procs.append(proc)
        return f"http://127.0.0.1:{port}/mcp"

    yield start
    for proc in procs:
        proc.kill()
        proc.wait()


# --- a server that fails a restart is used again once it is back -------------------


def test_a_server_that_failed_one_restart_is_connected_again_by_the_next_call(tmp_path):
    flag = tmp_path / "fail-next-start"

    async def body():
        c = MCPClientCore("revive", answer_timeout=20)
        c.add_stdio_server("s", sys.executable,
                           [LAUNCHER, "fail_once", str(flag), "--", sys.executable, *stdio_args()])
        await c.connect()
        first = int(text_of(await c.call_tool("s", "pid")))
        flag.touch()
        os.kill(first, signal.SIGKILL)
        assert await until(lambda: process_state(first) in ("Z", None))
        # The call finds the server gone; the one restart it makes fails.
        with pytest.raises(RuntimeError):
            await c.call_tool("s", "echo", {"text": "lost"})
        assert not flag.exists()
        # Every later call tries again, and the server is back.
        assert text_of(await c.call_tool("s", "echo", {"text": "back"})) == "back"
        assert int(text_of(await c.call_tool("s", "pid"))) != first
        assert [t["tool"]["name"] for t in await c.list_tools()].count("echo") == 1
        await c.disconnect()

    run(body())


# --- the streamable HTTP session's own stream ------------------------------------------


def test_requests_the_server_sends_on_the_session_stream_are_answered(http_url, tmp_path):
    async def body():
        c = MCPClientCore("session-stream", answer_timeout=120)
        c.add_streamable_http_server("s", http_url)
        await c.connect()
        start = time.monotonic()
        # A ping tied to no call, and a request for roots the client does
        # not offer: answered and refused, neither left to the 120 s wait.
        assert text_of(await c.call_tool("s", "ping_client", {"log": str(tmp_path / "ran")})) == "pinged"
        assert text_of(await c.call_tool("s", "roots")).startswith("refused")
        assert time.monotonic() - start < 60
        await c.disconnect()

    run(body())


# --- a call given up is called off at the server --------------------------------------


def package_client(name, transport, http_url, mcp_sse_url, **options):
    """A client of the `mcp` package's tool server "s" over `transport`."""
    c = MCPClientCore(name, **options)
    if transport == "stdio":
        c.add_stdio_server("s", sys.executable, stdio_args())
    elif transport == "streamable_http":
        c.add_streamable_http_server("s", http_url)
    else:
        c.add_sse_server("s", mcp_sse_url)
    return c


async def by_task_cancel(call, started):
    task = asyncio.ensure_future(call)
    assert await until(started, within=120)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def by_answer_wait(call, started):
    with pytest.raises(RuntimeError, match="gave no answer within 10 s"):
        await call


@pytest.mark.parametrize("transport", ["stdio", "streamable_http", "sse"])
@pytest.mark.parametrize("give_up", [by_task_cancel, by_answer_wait])
def test_a_call_given_up_is_cancelled_at_the_server(tmp_path, transport, give_up, http_url, mcp_sse_url):
    log = tmp_path / "tool"

    async def body():
        # Long enough for a loaded machine's server to list its tools and
        # start the tool, short enough to be waited out.
        wait = 10 if give_up is by_answer_wait else 120
        c = package_client("call-off", transport, http_url, mcp_sse_url, answer_timeout=wait)
        await c.connect()
        await give_up(c.call_tool("s", "cancellable", {"log": str(log)}),
                      lambda: log.exists() and "started" in log.read_text())
        # The tool stops long before its 60 s.
        assert await until(lambda: log.exists() and "cancelled" in log.read_text(), within=50)
        assert log.read_text() == "started\ncancelled\n"
        # The connection serves on.
        assert text_of(await c.call_tool("s", "echo", {"text": "still here"})) == "still here"
        await c.disconnect()

    run(body())


@pytest.mark.timeout(300)
@pytest.mark.parametrize("transport", ["stdio", "streamable_http", "sse"])
def test_a_burst_of_cancelled_calls_calls_off_every_one(tmp_path, transport, http_url, mcp_sse_url):
    # 100 calls under way, cancelled together: 100 call-offs leave at once,
    # more than the answers the client may owe the server at a time. None
    # is lost, and the connection is not taken for one that stopped reading.
    log = tmp_path / "tool"
    n = 100

    def lines(word):
        return log.read_text().split().count(word) if log.exists() else 0

    async def body():
        c = package_client("burst", transport, http_url, mcp_sse_url, answer_timeout=300)
        await c.connect()
        calls = [asyncio.ensure_future(c.call_tool("s", "cancellable", {"log": str(log)})) for _ in range(n)]
        assert await until(lambda: lines("started") == n, within=120), lines("started")
        for call in calls:
            call.cancel()
        await asyncio.gather(*calls, return_exceptions=True)
        assert await until(lambda: lines("cancelled") == n, within=120), lines("cancelled")
        # A ping of the server's right behind them is answered.
        assert text_of(await c.call_tool("s", "ping_client", {"log": str(tmp_path / "ran")})) == "pinged"
        await c.disconnect()

    run(body())


# --- hostile stdio servers ------------------------------------------------------------


@pytest.mark.parametrize("mode, options", [
    # A JSON log line carrying the request's id before every answer.
    ("log_id", {}),
    # The first line begins with a byte-order mark.
    ("bom", {}),
    # Slower to start than one call's answer wait: initialize waits longer.
    ("slow_start", {"answer_timeout": 1}),
])
def test_stdio_servers_that_start_or_speak_oddly_are_connected(mode, options):
    async def body():
        c = hostile(mode, **options)
        await c.connect()
        assert text_of(await c.call_tool("h", "echo", {"k": 1})) == '{"k": 1}'
        await c.disconnect()

    run(body())


def test_progress_without_end_is_bounded_in_all():
    async def body():
        c = hostile("progress", answer_timeout=1, total_timeout=3)
        await c.connect()
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=r"gave no answer within 3 s in all"):
            await c.call_tool("h", "busy")
        assert time.monotonic() - start < 60  # without the total bound: never
        await c.disconnect()

    run(body())


def test_a_tool_list_without_end_is_cut():
    async def body():
        c = hostile("endless_pages")
        await c.connect()
        tools = await c.list_tools()
        assert len(tools) == 10000
        assert len({t["tool"]["name"] for t in tools}) == 10000
        await c.disconnect()

    run(body())


def test_a_tool_announced_by_list_changed_can_be_called():
    async def body():
        c = hostile("list_changed")
        await c.connect()
        assert "grown" not in [t["tool"]["name"] for t in await c.list_tools()]
        assert text_of(await c.call_tool("h", "grow")) == "grew"
        assert text_of(await c.call_tool("h", "grown")) == "null"
        assert "grown" in [t["tool"]["name"] for t in await c.list_tools()]
        await c.disconnect()

    run(body())


def test_answers_to_the_server_reach_it_before_a_disconnect_stops_it(tmp_path):
    log = tmp_path / "lines"

    async def body():
        c = hostile("ask_then_answer", log)
        await c.connect()
        assert text_of(await c.call_tool("h", "ask")) == "asked"
        await c.disconnect()

    run(body())
    assert b'"id":"server-ping","result":{}' in log.read_bytes()


# --- connect starts its servers together ------------------------------------------------


def test_connect_starts_every_server_at_once(tmp_path):
    # Each server starts only once all four have been started: one after
    # another, the first would wait for the others until its handshake's
    # wait (here 200 s, room for four servers starting on a loaded machine)
    # ran out.
    async def body():
        c = MCPClientCore("together", answer_timeout=200)
        for k in range(4):
            c.add_stdio_server(f"s{k}", sys.executable,
                               [LAUNCHER, "barrier", str(tmp_path), "4", "--", sys.executable, *stdio_args()])
        await c.connect()
        servers = {t["server"] for t in await c.list_tools()}
        assert servers == {"s0", "s1", "s2", "s3"}
        await c.disconnect()

    run(body())


# --- the event-stream dialect ------------------------------------------------------------


def test_sse_answer_is_taken_while_the_post_is_still_unanswered(dialect):
    async def body():
        c = MCPClientCore("late-accept", answer_timeout=2)
        c.add_sse_server("s", dialect("eager"))
        await c.connect()
        assert text_of(await c.call_tool("s", "late_accept", {"hold": 6})) == "early"
        await c.disconnect()

    run(body())


def test_sse_endpoint_named_late_is_waited_for(dialect):
    async def body():
        c = MCPClientCore("slow-endpoint", answer_timeout=10)
        c.add_sse_server("s", dialect("slow_endpoint"))
        await c.connect()
        assert text_of(await c.call_tool("s", "echo", {"text": "there"})) == "there"
        await c.disconnect()

    run(body())
