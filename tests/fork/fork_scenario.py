"""Run by test_fork.py in a fresh interpreter: uses the module in a parent
process, forks, uses it again in the child (with the objects the parent
made, and with new ones) and, after the child has exited, in the parent.
Prints one JSON report on standard output.

    python fork_scenario.py <what>    # what: "features", "grpc", "telemetry" or "worker"

The environment (set by the test) points the model providers and the memory
embeddings at the fake provider, the MCP client's event-stream server at the
test's, the sandbox at the QuickJS module, and, for "grpc", the OTLP exporter
at a collector.
"""

import asyncio
import gc
import json
import os
import signal
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
sys.path.insert(0, str(HERE.parent / "lm"))
sys.path.insert(0, str(HERE.parent / "mcp"))

from fakeprovider import FakeProvider, responses_body, responses_stream  # noqa: E402
from mcp_peers import stdio_args  # noqa: E402

from kavro import _core as core  # noqa: E402

CHILD_LIMIT_S = 30  # the child ends itself (SIGALRM) rather than hang past this
REPORT_PREFIX = "fork-report: "  # the line of stdout that holds the report


def provider():
    p = FakeProvider.__new__(FakeProvider)  # the test's running server, not a new one
    p.port = int(os.environ["FORK_FAKE_PROVIDER_PORT"])
    return p


def script_lm(tag):
    provider().script(
        {"status": 200, "pieces": [json.dumps(responses_body(f"gen-{tag}"))]},
        {"status": 200, "pieces": responses_stream([f"str-{tag}"])},
        embeddings={"dimension": 1536, "vectors": {}, "raw": {}},  # for the memory's embeddings
    )


async def use_lm(lm, tag):
    script_lm(tag)
    generated = await lm.generate("hi", model="openai/gpt-x")
    chunks = await lm.stream("hi", model="openai/gpt-x")
    return [generated.text, "".join(c.text for c in chunks if not c.finished)]


async def mcp_pid(client):
    result = await client.call_tool("tools", "pid", {})
    return int(result["content"][0]["text"])


async def sse_echo(client, tag):
    result = await client.call_tool("events", "echo", {"text": f"sse-{tag}"})
    return result["content"][0]["text"]


async def use_memory(memory, tag):
    saved = await memory.save("t", "d", "user", "u", f"note {tag}")
    found = await memory.search("t", "d", "note", [("user", "u")], limit=50)
    return [saved.id is not None, sorted(r.record.content for r in found)]


async def use_sandbox(sandbox, tag):
    try:
        result = await sandbox.execute_code(f"console.log('js-{tag}')")
    except Exception as e:  # noqa: BLE001 - the text is what is checked
        return f"{type(e).__name__}: {e}"
    return [result["exit_code"], result["stdout"].strip()]


def sandbox_dirs():
    return sorted(p.name for p in Path(os.environ["TMPDIR"]).glob("kavro-sandbox-*"))


def wait_child(pid, limit_s):
    """The child's exit status, or None if it was still running after limit_s
    (it is then killed and reaped)."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def fork_and_wait(child_main):
    """Runs child_main in a forked child that reports through a pipe and then
    exits the ordinary way (exit hooks and finalisation run). Returns
    (exit code or None, seconds taken, the child's report)."""
    r, w = os.pipe()
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        signal.alarm(CHILD_LIMIT_S)
        try:
            report = child_main()
        except BaseException as e:  # reported, and the exit status says it failed
            report = {"error": f"{type(e).__name__}: {e}"}
        with os.fdopen(w, "w") as out:
            out.write(json.dumps(report))
        sys.exit(0 if "error" not in report else 3)
    os.close(w)
    code = wait_child(pid, CHILD_LIMIT_S + 10)
    with os.fdopen(r) as inp:
        text = inp.read()
    return code, round(time.monotonic() - started, 2), json.loads(text) if text else None


def features():
    lm = core.LanguageModel()
    client = core.MCPClientCore("fork")
    client.add_stdio_server("tools", sys.executable, stdio_args())
    client.add_sse_server("events", os.environ["FORK_SSE_URL"])
    sandbox = core.Sandbox()

    async def parent_first():
        memory = await core.KavroMemoryRuntime.from_env()
        await client.connect()
        return memory, {
            "lm": await use_lm(lm, "parent"),
            "mcp_pid": await mcp_pid(client),
            "sse": await sse_echo(client, "parent"),
            "memory": await use_memory(memory, "parent"),
            "sandbox": await use_sandbox(sandbox, "parent"),
        }

    memory, report = asyncio.run(parent_first())
    report["sandbox_dirs_before"] = sandbox_dirs()

    def child_main():
        nonlocal lm, client, sandbox, memory

        async def body():
            out = {
                "lm": await use_lm(lm, "child"),
                "lm_new": await use_lm(core.LanguageModel(), "child-new"),
                "mcp_pid": await mcp_pid(client),
                "sse": await sse_echo(client, "child"),
                "memory": await use_memory(memory, "child"),
                "sandbox": await use_sandbox(sandbox, "child"),
                "sandbox_new": await use_sandbox(core.Sandbox(), "child-new"),
            }
            await client.disconnect()
            return out

        out = asyncio.run(body())
        out["pid"] = os.getpid()
        # The inherited objects go away in the child: none of them may take
        # the parent's server or temporary directory along.
        del lm, client, sandbox, memory
        gc.collect()
        return out

    code, seconds, child = fork_and_wait(child_main)
    report.update({"child_exit": code, "child_seconds": seconds, "child": child})

    async def parent_after():
        return {
            "lm": await use_lm(lm, "after"),
            "mcp_pid": await mcp_pid(client),
            "sse": await sse_echo(client, "after"),
            "memory": await use_memory(memory, "after"),
            "sandbox": await use_sandbox(sandbox, "after"),
        }

    report["after"] = asyncio.run(parent_after())
    report["sandbox_dirs_after"] = sandbox_dirs()

    async def close():
        await client.disconnect()

    asyncio.run(close())
    return report


def grpc_after_start():
    core.init_telemetry("fork-test", "1.0.0")
    core.create_span("parent-before", "task").end(None)

    def child_main():
        out = {}
        started = time.monotonic()

        async def connect():
            c = core.PyCheckpointClient(os.environ["FORK_PLATFORM_ADDRESS"])
            try:
                await c.connect()
                return "connected"
            except Exception as e:  # noqa: BLE001 - the text is what is checked
                return f"{type(e).__name__}: {e}"

        out["checkpoint_connect"] = asyncio.run(connect())
        out["sandbox"] = asyncio.run(use_sandbox(core.Sandbox(), "child"))
        # Telemetry keeps working locally; its export is dropped, not hung.
        core.create_span("child", "task").end(None)
        core.shutdown_telemetry()
        out["seconds"] = round(time.monotonic() - started, 2)
        return out

    code, seconds, child = fork_and_wait(child_main)
    core.create_span("parent-after", "task").end(None)
    core.shutdown_telemetry()
    return {"child_exit": code, "child_seconds": seconds, "child": child}


def telemetry_in_child():
    """FORK_TELEMETRY says what the parent is doing at the fork: "idle"
    (nothing under way), "exporting" (an export waits for an absent
    collector) or "grpcio" (it serves gRPC with grpcio: the collector its
    spans go to)."""
    case = os.environ["FORK_TELEMETRY"]
    collector = None
    if case == "grpcio":
        sys.path.insert(0, str(HERE.parent / "telemetry"))
        from collector import Collector

        collector = Collector().__enter__()
        os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
    core.init_telemetry("fork-test", "1.0.0")
    for i in range(100):
        core.create_span(f"parent-{i}", "task").end(None)
    if case == "exporting":
        time.sleep(0.5)  # the schedule (10 ms) has started the export, which waits for the collector

    def child_main():
        started = time.monotonic()
        core.create_span("child", "task").end(None)
        core.shutdown_telemetry()
        return {"seconds": round(time.monotonic() - started, 2)}

    code, seconds, child = fork_and_wait(child_main)
    report = {"child_exit": code, "child_seconds": seconds, "child": child}
    if collector is not None:
        core.create_span("parent-after", "task").end(None)
        core.shutdown_telemetry()
        report["spans"] = len(collector.spans())
        collector.__exit__(None, None, None)
    return report


def worker_after_connect():
    """The parent's worker and durable context are connected to the
    development platform when the process forks. In the child, a new worker's
    run, the inherited one's and the inherited context's control fail at
    once, saying why; the parent's worker and context go on."""
    sys.path.insert(0, str(HERE.parent / "platform"))
    sys.path.insert(0, str(HERE.parent / "support" / "kavro_stub"))
    import devplatform

    async def handler(req):
        return core.PyExecuteComponentResponse(req.invocation_id, True, b"{}", None, None, None, "run.completed",
                                               None, None, None)

    def new_worker(name):
        w = core.PyWorker(core.PyWorkerConfig(name, "1.0.0", "python"))
        w.set_components([core.PyComponentInfo("noop", "function")])
        w.set_message_handler(handler)
        return w

    with devplatform.DevPlatformProcess({"coordinator": {"runtime_service": {"auto_reply": True}}}) as platform:
        os.environ["KAVRO_COORDINATOR_ENDPOINT"] = platform.address
        os.environ["KAVRO_EE_ENDPOINT"] = platform.address
        durable = core.Context.with_runtime("t", "s", "run-1", "step-1", 1)
        durable.runtime().checkpoint("parent")
        loop = asyncio.new_event_loop()
        parent = new_worker("fork-parent")
        stop = asyncio.Event()

        async def serve_parent():
            parent.set_event_loop(asyncio.get_running_loop())
            running = asyncio.ensure_future(parent.run())
            await stop.wait()
            running.cancel()
            try:
                await running
            except BaseException:  # noqa: BLE001 - cancelled at the end
                pass

        def serve():
            asyncio.set_event_loop(loop)
            loop.run_until_complete(serve_parent())

        server = threading.Thread(target=serve)
        server.start()
        platform.wait_streams(1, timeout=20)

        def child_main():
            async def run(w):
                started = time.monotonic()
                w.set_event_loop(asyncio.get_running_loop())
                try:
                    await asyncio.wait_for(w.run(), 20)
                    outcome = "returned"
                except Exception as e:  # noqa: BLE001 - the text is what is checked
                    outcome = f"{type(e).__name__}: {e}"
                return [outcome, round(time.monotonic() - started, 2)]

            out = {"new": asyncio.run(run(new_worker("fork-child"))), "inherited": asyncio.run(run(parent))}
            started = time.monotonic()
            try:
                durable.runtime().checkpoint("child")
                outcome = "checkpointed"
            except RuntimeError as e:
                outcome = f"RuntimeError: {e}"
            out["durable"] = [outcome, round(time.monotonic() - started, 2)]
            return out

        code, seconds, child = fork_and_wait(child_main)
        # The parent's worker still answers on its own stream.
        platform.command("dispatch_many", count=1, prefix="after-", component="noop")
        answered = platform.command("wait_responses", count=1, within=20)["responses"]
        durable.runtime().checkpoint("after")  # and its durable context goes on
        notes = [r.run_checkpoint.note for _, r in platform.runtime_requests("run_checkpoint")]
        streams = len(platform.streams())
        loop.call_soon_threadsafe(stop.set)
        server.join(30)
    return {"child_exit": code, "child_seconds": seconds, "child": child, "parent_answered": answered,
            "notes": notes, "streams": streams}


if __name__ == "__main__":
    what = sys.argv[1]
    scenarios = {"features": features, "grpc": grpc_after_start, "telemetry": telemetry_in_child,
                 "worker": worker_after_connect}
    report = scenarios[what]()
    # The worker's log lines share stdout and may come after the report.
    print(REPORT_PREFIX + json.dumps(report), flush=True)
