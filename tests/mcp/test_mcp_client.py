"""MCPClientCore against real peers: the `mcp` package's server as a stdio child
and over streamable HTTP, and the event-stream dialect server.

Covered: connect, list, call; errors from the server and from each
transport; reconnect after the server died; env and cwd reaching the child;
headers reaching the HTTP servers; children reaped after disconnect, after
the object is dropped and when the host process exits; no growth of open
descriptors or child processes over connect cycles; pagination of tools/list;
events cut across network pieces and spread over several data lines; a
waiting request ending at once when its stream ends."""

import asyncio
import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import urllib.request

import shlex

import pytest

from mcp_peers import ANSWER_WAIT, RAW_STDIO_SERVER, SSE_SERVER, TOOL_SERVER, REACTOR_KINDS, RUNTIME_THREADS, children_of_me, fd_kinds, process_state, serve, stdio_args

core = pytest.importorskip("kavro._core")
MCPClientCore = core.MCPClientCore


def run(coro):
    return asyncio.run(coro)


def stdio_client(name="tools", **kw):
    # An answer wait no test here is about, long enough for a loaded machine.
    c = MCPClientCore("test", answer_timeout=ANSWER_WAIT)
    c.add_stdio_server(name, sys.executable, stdio_args(), **kw)
    return c


def text_of(result):
    assert result["is_error"] is False, result
    return result["content"][0]["text"]


async def child_pid(client, server="tools"):
    return int(text_of(await client.call_tool(server, "pid", {})))


def wait_gone(pid, within=120.0):
    """Polls (bounded) until the process has left the process table."""
    end = time.monotonic() + within
    while time.monotonic() < end:
        if process_state(pid) is None:
            return True
        time.sleep(0.02)
    return process_state(pid) is None


# --- stdio, against the mcp package's server ----------------------------------------


def test_stdio_connect_list_call_and_result_shapes():
    async def body():
        c = stdio_client()
        await c.connect()
        listed = await c.list_tools()
        assert {t["server"] for t in listed} == {"tools"}
        names = [t["tool"]["name"] for t in listed]
        assert {"echo", "add", "env_value", "cwd", "pid", "fail", "header", "sleep", "image"} <= set(names)
        tools = {t["name"]: t for t in await c.list_server_tools("tools")}
        echo = tools["echo"]
        assert list(echo) == ["description", "input_schema", "name"]
        assert echo["description"] == "Returns the text unchanged."
        assert echo["input_schema"]["properties"]["text"]["type"] == "string"

        # The package sends a typed tool's value as structured content too.
        assert await c.call_tool("tools", "add", {"a": 2, "b": 40}) == {
            "content": [{"text": "42", "type": "text"}],
            "is_error": False,
            "structured_content": {"result": 42},
        }
        text = "héllo ✓ 日本 \"quoted\"\nline"
        assert text_of(await c.call_tool("tools", "echo", {"text": text})) == text
        assert text_of(await c.call_tool_auto("echo", {"text": "auto"})) == "auto"
        img = (await c.call_tool("tools", "image"))["content"][0]
        assert img == {"data": "iVBORy1ub3QtcmVhbGx5", "mime_type": "image/png", "type": "image"}
        await c.disconnect()

    run(body())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.call_tool("tools", "nope", {}), "Tool not found: nope"),
        (lambda c: c.call_tool("other", "echo", {}), "Server error: Server not connected: other"),
        (lambda c: c.list_server_tools("other"), "Server error: Server not connected: other"),
        (lambda c: c.call_tool_auto("nope", None), "Tool not found: nope"),
    ],
)
def test_client_side_errors(call, message):
    async def body():
        c = stdio_client()
        await c.connect()
        with pytest.raises(RuntimeError) as err:
            await call(c)
        assert str(err.value) == message
        await c.disconnect()

    run(body())


def test_tool_failure_is_a_result_not_an_exception():
    async def body():
        c = stdio_client()
        await c.connect()
        r = await c.call_tool("tools", "fail", {"message": "boom"})
        assert r["is_error"] is True
        assert "boom" in r["content"][0]["text"]
        await c.disconnect()

    run(body())


def test_env_and_cwd_reach_the_child(tmp_path):
    async def body():
        c = stdio_client(env={"KAVRO_MCP_PROBE": "probe-value ✓"}, cwd=str(tmp_path))
        await c.connect()
        assert text_of(await c.call_tool("tools", "env_value", {"name": "KAVRO_MCP_PROBE"})) == "probe-value ✓"
        # The inherited environment stays.
        assert text_of(await c.call_tool("tools", "env_value", {"name": "PATH"})) == os.environ["PATH"]
        assert text_of(await c.call_tool("tools", "cwd", {})) == str(tmp_path)
        await c.disconnect()

    run(body())


def test_set_up_mistakes_name_what_to_fix(tmp_path):
    # A missing program, a missing working directory (not reported as the
    # program missing), and a server that exits at start (its name, exit
    # status and last standard error lines, not a bare "Connection closed").
    exits = "import sys; print('loading config', file=sys.stderr); print('boom: no API key', file=sys.stderr); sys.exit(3)"
    cases = [
        ({"command": "/nonexistent/mcp-server", "args": ["a", "b"]},
         "Failed to spawn process: /nonexistent/mcp-server a b: No such file or directory (os error 2)"),
        ({"command": sys.executable, "args": ["-V"], "cwd": str(tmp_path / "gone")},
         f"Failed to spawn process: {sys.executable} -V: working directory {tmp_path / 'gone'}: "
         "No such file or directory (os error 2)"),
        ({"command": sys.executable, "args": ["-c", exits]},
         "Connection closed: MCP server 'bad' exited with status 3; its standard error ended with:\n"
         "loading config\nboom: no API key"),
        ({"command": "sh", "args": ["-c", "kill -9 $$"]},
         "Connection closed: MCP server 'bad' was killed by signal 9 (SIGKILL)"),
    ]

    async def body():
        for config, message in cases:
            c = MCPClientCore("x", answer_timeout=ANSWER_WAIT)
            c.add_server("bad", config)
            with pytest.raises(RuntimeError) as err:
                await asyncio.wait_for(c.connect(), 30)
            assert str(err.value) == message

        c = MCPClientCore("y", answer_timeout=ANSWER_WAIT)
        c.add_server("tools", {"command": sys.executable, "args": stdio_args(), "env": {"KAVRO_MCP_PROBE": "d"}})
        await c.connect()
        assert text_of(await c.call_tool("tools", "env_value", {"name": "KAVRO_MCP_PROBE"})) == "d"
        assert text_of(await c.call_tool("tools", "cwd", {})) == os.getcwd()
        await c.disconnect()

    run(body())


@pytest.mark.parametrize("where", ["command", "arg", "env key", "env value", "cwd"])
def test_nul_in_what_the_child_gets_is_refused_before_anything_runs(tmp_path, where):
    # Unrefused, each NUL cuts its text short: the child would run the script
    # before the NUL (and leave the marker).
    marker = tmp_path / "ran"
    config = {"command": sys.executable, "args": ["-c", f"open({str(marker)!r}, 'w').close()"]}
    if where == "command":
        config["command"] += "\0 --version"
    elif where == "arg":
        config["args"][1] += "\0; raise SystemExit(1)"
    elif where == "env key":
        config["env"] = {"PATH\0X": "/nowhere"}
    elif where == "env value":
        config["env"] = {"KAVRO_MCP_PROBE": "a\0b"}
    else:
        config["cwd"] = str(tmp_path) + "\0/elsewhere"

    async def body():
        c = MCPClientCore("nul", answer_timeout=ANSWER_WAIT)
        c.add_server("bad", config)
        with pytest.raises(RuntimeError) as err:
            await c.connect()
        assert str(err.value).startswith("Failed to spawn process: ")
        assert str(err.value).endswith(": the command, its arguments, environment and directory cannot contain NUL "
                                       "bytes")

    run(body())
    assert not marker.exists()


@pytest.mark.parametrize(
    "config, exc, message",
    [
        ([1, 2], ValueError, "server config must be a dict"),
        ("cmd", ValueError, "server config must be a dict"),
        ({"args": []}, ValueError, "Invalid server config: must have 'command' or 'url'"),
        ({"command": 3}, ValueError, "Invalid server config: 'command' must be a str, not int"),
        # What the client cannot use is refused, naming the member, rather
        # than dropped (a server started without its script hangs until the
        # answer wait runs out).
        ({"command": "python", "args": "server.py"}, ValueError,
         "Invalid server config: 'args' must be a list of str, not str"),
        ({"command": "python", "args": ["server.py", 8080]}, ValueError,
         "Invalid server config: 'args' item 1 must be a str, not int"),
        ({"command": "python", "env": {"PORT": 8080}}, ValueError,
         "Invalid server config: 'env' value of 'PORT' must be a str, not int"),
        ({"command": "python", "cwd": 5}, ValueError, "Invalid server config: 'cwd' must be a str, not int"),
        ({"command": "python", "url": "http://127.0.0.1:1/"}, ValueError,
         "Invalid server config: 'command' and 'url' both given; a server has one of them"),
        ({"url": "http://127.0.0.1:1/", "headers": {"X-Key": None}}, ValueError,
         "Invalid server config: 'headers' value of 'X-Key' must be a str, not None"),
        ({"url": "http://127.0.0.1:1/", "transport": 7}, ValueError,
         "Invalid server config: 'transport' must be a str, not int"),
        ({"url": "http://127.0.0.1:1/", "transport": "WS"}, ValueError,
         "Unknown transport: \"ws\" (expected 'sse' or 'streamable_http')"),
        ({"url": "http://127.0.0.1:1/", "transport": "a\"b\t"}, ValueError,
         "Unknown transport: \"a\\\"b\\t\" (expected 'sse' or 'streamable_http')"),
        ({"command": {1, 2}}, TypeError, None),
        ({"command": float("nan")}, ValueError, None),
    ],
)
def test_refused_configs(config, exc, message):
    c = MCPClientCore("x", answer_timeout=ANSWER_WAIT)
    with pytest.raises(exc) as err:
        c.add_server("s", config)
    if message is not None:
        assert str(err.value) == message


def test_accepted_config_forms_and_signatures():
    c = MCPClientCore("x", answer_timeout=ANSWER_WAIT)
    for t in ["SSE", "Streamable-HTTP", "HTTP", "streamable_http", None]:
        assert c.add_server("s", {"url": "http://127.0.0.1:1/mcp", "transport": t}) is None
    # None stands for "not given"; members other tools' configurations carry are left alone.
    assert c.add_server("p", {"command": "x", "args": None, "env": None, "cwd": None, "url": None,
                              "type": "stdio", "disabled": False}) is None
    assert MCPClientCore.add_server.__text_signature__ == "($self, name, config)"
    assert MCPClientCore.call_tool.__text_signature__ == "($self, server, tool_name, arguments=None)"
    assert MCPClientCore.__text_signature__ == "(id, answer_timeout=30.0, total_timeout=600.0)"
    for bad in (0, -1, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="answer_timeout must be a number of seconds above 0"):
            MCPClientCore("x", answer_timeout=bad)
    with pytest.raises(TypeError):
        type("Sub", (MCPClientCore,), {})
    with pytest.raises(ValueError):
        c.call_tool("s", "t", {"x": float("nan")})


def test_empty_client_and_awaitables_need_a_loop():
    async def body():
        c = MCPClientCore("x", answer_timeout=ANSWER_WAIT)
        assert await c.connect() is None
        assert await c.list_tools() == []
        assert await c.disconnect() is None

    run(body())
    with pytest.raises(RuntimeError):
        MCPClientCore("x", answer_timeout=ANSWER_WAIT).connect()


def test_a_cancelled_call_leaves_the_connection_serving():
    async def body():
        c = stdio_client()
        await c.connect()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.call_tool("tools", "sleep", {"seconds": 5}), 0.2)
        assert text_of(await c.call_tool("tools", "add", {"a": 1, "b": 2})) == "3"
        await c.disconnect()

    run(body())


# --- reconnect and child lifetime ----------------------------------------------------


def test_reconnect_after_the_server_is_killed():
    async def body():
        c = stdio_client()
        await c.connect()
        first = await child_pid(c)
        os.kill(first, signal.SIGKILL)
        # Dead (a zombie until the client reaps it): nothing can read a call
        # any more. (A call written while the server still lived might have
        # been read, and would not be sent again.)
        for _ in range(500):
            if process_state(first) == "Z":
                break
            await asyncio.sleep(0.01)
        # The call finds the connection lost, reconnects once and succeeds.
        assert text_of(await c.call_tool("tools", "add", {"a": 1, "b": 1})) == "2"
        second = await child_pid(c)
        assert second != first
        # The dead child was reaped by the reconnect, not left a zombie.
        assert process_state(first) is None
        await c.disconnect()
        assert process_state(second) is None

    run(body())


def test_request_line_meeting_a_broken_pipe_reconnects_and_runs_once(tmp_path):
    # The server closed its input but lives on with its output open: the
    # next request line meets a broken pipe before any end of output is
    # seen. The line never reached the server, so the call reconnects and
    # sends it once to the new process.
    log = tmp_path / "lines"

    async def body():
        c = MCPClientCore("raw", answer_timeout=ANSWER_WAIT)
        c.add_stdio_server("raw", sys.executable, [RAW_STDIO_SERVER, "faults"], env={"RAW_STDIO_LOG": str(log)})
        await c.connect()
        assert text_of(await c.call_tool("raw", "close_input", {})) == "closed"
        assert text_of(await c.call_tool("raw", "echo", {"k": 1})) == '{"k": 1}'
        await c.disconnect()

    run(body())
    calls = [json.loads(line) for line in log.read_bytes().splitlines() if b'"tools/call"' in line]
    assert [m["params"]["name"] for m in calls] == ["close_input", "echo"]


def test_child_reaped_after_disconnect_and_after_drop():
    async def body():
        c = stdio_client()
        await c.connect()
        pid = await child_pid(c)
        await c.disconnect()
        assert process_state(pid) is None
        # connect works again after disconnect
        await c.connect()
        pid2 = await child_pid(c)
        return c, pid2

    c, pid2 = run(body())
    assert process_state(pid2) not in (None, "Z")
    del c
    gc.collect()
    assert wait_gone(pid2)
    assert children_of_me() == []


def test_replacing_a_connection_ends_the_old_child():
    async def body():
        c = stdio_client()
        await c.connect()
        old = await child_pid(c)
        await c.connect()  # connects every server again; the old connection is dropped
        new = await child_pid(c)
        assert new != old
        assert wait_gone(old)
        await c.disconnect()

    run(body())


def test_no_growth_of_fds_or_children_over_connect_cycles():
    # Each cycle starts a server: the hand-written one, which starts in a
    # few milliseconds where the package's takes a second of CPU (half a
    # minute at a load of 30 on 2 cores). A leak of one descriptor per cycle
    # shows as `cycles`.
    warm_up, cycles = 2, 8

    async def cycle(c):
        await c.connect()
        assert text_of(await c.call_tool("raw", "echo", {"k": 1})) == '{"k": 1}'
        await c.disconnect()

    async def body():
        c = MCPClientCore("cycles", answer_timeout=ANSWER_WAIT)
        c.add_stdio_server("raw", sys.executable, [RAW_STDIO_SERVER, "tools"])
        # The first connections are where the runtime's threads make their
        # event reactors (a one-time cost, an epoll, a timerfd and an eventfd
        # per thread, made when work first lands on the thread): the warm-up
        # makes most of them before the count is taken, and any made later
        # are told apart below.
        for _ in range(warm_up):
            await cycle(c)
        before, kids = fd_kinds(), children_of_me()
        for _ in range(cycles):
            await cycle(c)
        grown = fd_kinds() - before  # kinds that grew, by how much
        # Pipes, sockets, pidfds, files: a leak per connection shows as `cycles`.
        others = {kind: n for kind, n in grown.items() if kind not in REACTOR_KINDS}
        assert sum(others.values()) <= 2, (grown, before)
        # Reactors come whole, at most one per runtime thread; an eventfd or a
        # timerfd left per connection breaks the triples.
        reactors = grown["eventpoll"]
        assert reactors <= RUNTIME_THREADS, (grown, before)
        assert grown["timerfd"] <= reactors + 1 and grown["eventfd"] <= reactors + 1, (grown, before)
        assert children_of_me() == kids == []

    run(body())


def ended(pid, within=120.0):
    """Polls (bounded) until the process no longer runs: gone, or a zombie of
    a parent that is not this process (an orphan's reaper may be slow)."""
    end = time.monotonic() + within
    while time.monotonic() < end:
        if process_state(pid) in (None, "Z"):
            return True
        time.sleep(0.02)
    return process_state(pid) in (None, "Z")


def test_a_server_started_through_a_launcher_ends_with_its_connection():
    # sh stays the server's parent (the command is not its last), as npx,
    # uvx and `docker run -i` do.
    launch = f"{shlex.quote(sys.executable)} {shlex.quote(TOOL_SERVER)} stdio; exit 0"

    async def body():
        # Started through sh, the server may take long on a loaded machine.
        c = MCPClientCore("launcher", answer_timeout=300)
        c.add_stdio_server("tools", "sh", ["-c", launch])
        await c.connect()
        first = await child_pid(c)
        assert first not in children_of_me()  # the launcher's child, not ours
        await c.connect()  # a new connection replaces the old one
        second = await child_pid(c)
        assert ended(first), f"server {first} outlived its replaced connection: {process_state(first)}"
        await c.disconnect()
        assert ended(second), f"server {second} outlived disconnect(): {process_state(second)}"

    run(body())
    assert children_of_me() == []


@pytest.mark.parametrize("ending", ["sys.exit(0)", "os._exit(0)"])
def test_no_orphan_when_the_python_process_exits(ending):
    script = textwrap.dedent(
        f"""
        import asyncio, os, sys
        sys.path[:0] = {sys.path!r}
        from kavro._core import MCPClientCore
        async def main():
            c = MCPClientCore("exit", answer_timeout={ANSWER_WAIT})
            c.add_stdio_server("tools", sys.executable, [{TOOL_SERVER!r}, "stdio"])
            await c.connect()
            r = await c.call_tool("tools", "pid", {{}})
            print(r["content"][0]["text"], flush=True)
            return c
        keep = asyncio.run(main())
        {ending}
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=240)
    pid = int(out.stdout.strip().splitlines()[-1])
    assert wait_gone(pid), f"child {pid} outlived its host: state {process_state(pid)}"


# --- streamable HTTP, against the mcp package's server -------------------------------


def test_streamable_http_connect_list_call_and_headers(http_url):
    async def body():
        c = MCPClientCore("http", answer_timeout=ANSWER_WAIT)
        c.add_streamable_http_server("web", http_url, headers={"X-Probe": "probe-1"},
                                     api_key="secret-key")
        await c.connect()
        names = {t["name"] for t in await c.list_server_tools("web")}
        assert {"echo", "add", "header"} <= names
        assert text_of(await c.call_tool("web", "add", {"a": 5, "b": 6})) == "11"
        assert text_of(await c.call_tool("web", "header", {"name": "x-probe"})) == "probe-1"
        assert text_of(await c.call_tool("web", "header", {"name": "x-api-key"})) == "secret-key"
        assert text_of(await c.call_tool("web", "header", {"name": "mcp-protocol-version"})) == "2025-11-25"
        r = await c.call_tool("web", "fail", {"message": "bad"})
        assert r["is_error"] is True
        await c.disconnect()

    run(body())


def test_streamable_http_transport_errors(http_url):
    base = http_url.rsplit("/", 1)[0]

    async def body():
        c = MCPClientCore("http", answer_timeout=ANSWER_WAIT)
        c.add_server("wrong", {"url": base + "/nowhere", "transport": "http"})
        with pytest.raises(RuntimeError) as err:
            await c.connect()
        assert str(err.value) == "HTTP error: Streamable HTTP request failed: 404 Not Found"

        c = MCPClientCore("http", answer_timeout=ANSWER_WAIT)
        c.add_streamable_http_server("closed", "http://127.0.0.1:9/mcp")
        with pytest.raises(RuntimeError) as err:
            await c.connect()
        assert str(err.value).startswith("Transport error: Connection failed: ")

        c = MCPClientCore("http", answer_timeout=ANSWER_WAIT)
        c.add_streamable_http_server("badheader", http_url, headers={"X-Bad": "a\nb"})
        with pytest.raises(RuntimeError) as err:
            await c.connect()
        assert str(err.value).startswith("Transport error: Invalid header value: ")

    run(body())


# --- the event-stream dialect ---------------------------------------------------------


def sse_log(base):
    with urllib.request.urlopen(base + "/__log") as r:
        return json.load(r)


def test_sse_pagination_pieces_multiline_and_headers(sse_base):
    async def body():
        c = MCPClientCore("sse", answer_timeout=ANSWER_WAIT)
        c.add_sse_server("events", sse_base + "/mcp", headers={"X-Probe": "p1"}, api_key="k1")
        await c.connect()
        # Both pages of tools/list are cached.
        names = [t["name"] for t in await c.list_server_tools("events")]
        assert names == ["echo", "add", "header", "hang", "end_stream", "ghost", "in_body", "broken", "ask", "noise",
                         "body_ping", "body_fake", "drop", "ping_flood", "late_accept"]
        # Every event arrives cut into pieces (inside UTF-8 characters too)
        # and spread over several data lines.
        text = "héllo ✓ 日本\nzweite Zeile"
        assert text_of(await c.call_tool("events", "echo", {"text": text})) == text
        assert text_of(await c.call_tool("events", "add", {"a": 1, "b": 2})) == "3"
        assert text_of(await c.call_tool("events", "header", {"name": "X-Probe"})) == "p1"
        assert text_of(await c.call_tool("events", "header", {"name": "X-API-KEY"})) == "k1"
        await c.disconnect()

    run(body())
    log = sse_log(sse_base)
    assert log["list_cursors"][-2:] == [None, "page-2"]
    # Once the session was announced, messages carry it.
    assert log["posts_with_session"] > 0


def test_sse_server_error_and_transport_errors(sse_base):
    async def body():
        c = MCPClientCore("sse", answer_timeout=ANSWER_WAIT)
        c.add_sse_server("events", sse_base + "/mcp")
        await c.connect()
        with pytest.raises(RuntimeError) as err:
            await c.call_tool("events", "ghost", {})
        assert str(err.value) == "Server error: JSON-RPC Error -32601: Unknown tool: ghost"
        with pytest.raises(RuntimeError) as err:
            await c.call_tool("events", "broken", {})
        assert str(err.value) == "HTTP error: Request failed: 500 Internal Server Error"
        # An answer may also come back in the POST's own body.
        assert text_of(await c.call_tool("events", "in_body", {})) == "from the body"
        await c.disconnect()

        c = MCPClientCore("sse", answer_timeout=ANSWER_WAIT)
        c.add_sse_server("missing", sse_base + "/nowhere")
        with pytest.raises(RuntimeError) as err:
            await c.connect()
        assert str(err.value) == "HTTP error: SSE connection failed: 404 Not Found"

    run(body())


@pytest.mark.parametrize("mode", ["late", "in_body", "no_session"])
def test_sse_peers_that_speak_only_when_asked_connect_at_once(mode):
    """late: the session is announced just before the first answer; in_body:
    nothing on the stream, answers in the POST bodies; no_session: answers on
    the stream, no session ever."""
    proc, port = serve(SSE_SERVER, mode)
    base = f"http://127.0.0.1:{port}"
    try:
        async def body():
            c = MCPClientCore("quiet", answer_timeout=ANSWER_WAIT)
            c.add_sse_server("quiet", base + "/mcp")
            started = time.monotonic()
            await c.connect()  # the stream, the handshake, both pages of tools/list
            # Waiting for a first event that only a message brings ran into
            # the 60 s bound; a silent stream costs a grace of a few seconds.
            assert time.monotonic() - started < 45
            names = [t["name"] for t in await c.list_server_tools("quiet")]
            assert names == ["echo", "add", "header", "hang", "end_stream", "ghost", "in_body", "broken", "ask", "noise",
                         "body_ping", "body_fake", "drop", "ping_flood", "late_accept"]
            assert text_of(await c.call_tool("quiet", "echo", {"text": "héllo ✓"})) == "héllo ✓"
            assert text_of(await c.call_tool("quiet", "add", {"a": 20, "b": 22})) == "42"
            await c.disconnect()

        run(body())
        log = sse_log(base)
        assert log["streams"] == 1
        # A session, once announced, travels with every later message.
        assert (log["posts_with_session"] > 0) == (mode == "late")
    finally:
        proc.kill()
        proc.wait()


def test_sse_stream_end_reconnects_and_wakes_waiting_requests(sse_base):
    async def body():
        c = MCPClientCore("sse", answer_timeout=ANSWER_WAIT)
        c.add_sse_server("events", sse_base + "/mcp")
        await c.connect()
        streams = sse_log(sse_base)["streams"]
        # The server answers and then ends its stream: the transport is
        # disconnected, so the next call reconnects (a new stream) and succeeds.
        assert text_of(await c.call_tool("events", "end_stream", {})) == "ending"
        # Once the client has seen the stream end (a call sent before that
        # may have reached the server, and is not sent again).
        await asyncio.sleep(1.0)
        assert text_of(await c.call_tool("events", "add", {"a": 2, "b": 2})) == "4"
        assert sse_log(sse_base)["streams"] == streams + 1
        # A request whose answer never comes ends as soon as the stream ends,
        # not after the answer time-out; it was sent, so it is not sent again.
        with pytest.raises(RuntimeError) as err:
            await c.call_tool("events", "hang", {})
        assert str(err.value) == "Connection closed"
        await c.disconnect()

    run(body())
