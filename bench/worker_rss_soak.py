"""A long soak of one native worker (kavro._core.PyWorker) against the
development platform, sampling the worker process's resident memory, to see
whether it levels off after stretches of heavy streaming.

    KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/worker_rss_soak.py --minutes 60 --out rss.csv
        [--interval 10] [--limit 32] [--seed 1] [--delta-rate 8000]

The worker runs in a process of its own (limit `--limit`, an async handler
per component: "stream" queues deltas of 200 B-1 KB, yielding to the loop
every few dozen; "plain" replies at once; "sleep" waits and replies, unless
cancelled) against a development platform (tests/platform/run_devplatform.py)
in a process of its own. The driver runs cycles of stretches, each a few tens
of seconds, until `--minutes` have passed:

  stream     blocks of streaming runs, many deltas each, the engine reading
             at full speed; each block a burst, then a pause that keeps the
             mean at `--delta-rate` deltas a second
  plain      blocks of plain dispatches
  scorers    blocks of built-in scorer dispatches (exact_match)
  cancel     sleeping and slowly streaming runs, more than the limit, each
             cancelled a moment after its dispatch (some still waiting for a
             slot)
  slow       streaming while the engine answers each window late (within the
             worker's bound) and reads at a bounded rate
  refused    streaming while the engine refuses every EventStream (the
             deltas go by the coordinator stream)
  reset      runs in flight when the coordinator closes the worker's stream;
             the worker connects again
  tools      handlers that use the rest of the module while they run: model
             calls (a generate and a streamed answer, fake Anthropic Messages
             server), the memory store (save and search, embeddings from a
             fake server, ids from a bounded set so the store stays bounded),
             the sandbox (a short script, a write, one run in eight stopped by
             its time budget) and MCP tool calls (examples/shop_server.py
             over stdio); part of it while the engine reads slowly

and at the end of each cycle (and whenever its RSS passes 2 GiB) the
platform process is stopped and started again at the same port (it keeps
everything it received; a fresh one keeps its own memory bounded, and the
worker sees a coordinator that went away and came back).

Every `--interval` seconds a line goes to the CSV: elapsed seconds, the
worker's VmRSS, RssAnon, VmHWM (kB) and thread count from
/proc/<pid>/status, its open descriptors, glibc's arena count (malloc_info);
its resident pages by where they are (/proc/<pid>/smaps: malloc's heaps,
other anonymous mappings, mapped files); glibc's heap as the worker itself
sees it (mallinfo2, every arena: bytes in use, bytes free but kept, bytes in
blocks mapped on their own) and Python's allocated blocks; the current
stretch, dispatches and deltas queued so far. At the end: RSS start / min /
max / last, the least-squares slope of RSS over the last half of the samples
in MB per 10 minutes, the counts, the curve (per 5 minutes: RSS median and
max, threads, descriptors, arenas, the heaps' resident pages, heap in use and
kept, Python blocks; the RSS slope over the last 30 minutes in MB/h with its
standard error and the slopes of the window's two halves), and the RSS once
the worker called malloc_trim(0) (what of its RSS was free heap that glibc
had kept rather than memory in use). `--summary CSV` prints the curve of an
earlier run (`--bin-minutes`, `--window-minutes`). The
worker runs with the environment as given (MALLOC_ARENA_MAX and the rest as a
user would have them); telemetry points at an endpoint the exporters refuse,
and the journal queue has its default size.

`--only STRETCH,...` runs only those stretches (each cycle still ends with a
platform restart): what one ingredient alone does to the RSS.

Every wait is bounded; a stretch whose replies do not all arrive in time is
counted as late and the soak goes on; the worker's exit ends it. Every child
(the worker, the platform, the two fake servers, the MCP server under the
worker) is reaped on the way out.
"""

from __future__ import annotations

import argparse
import asyncio
import csv
import ctypes
import json
import os
import random
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import worker_throughput as wt  # noqa: E402

SCORER_INPUT = '{"output":"a","expected":"a","input":null,"config":{}}'
WORKER_ID = "soak-worker"
PLATFORM_RSS_LIMIT_KB = 2 << 20
ROOT = HERE.parent
MODEL = "anthropic/claude-sonnet-4-20250514"
TOOL_KINDS = ("lm", "memory", "sandbox", "mcp")
MEMORY_IDS = 200  # the store holds at most this many records


# --- the worker process ----------------------------------------------------------------------

class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                      "fsmblks", "uordblks", "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
libc.mallinfo2.restype = _MallInfo2
libc.open_memstream.restype = ctypes.c_void_p
libc.open_memstream.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)]
libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.fclose.argtypes = [ctypes.c_void_p]
libc.free.argtypes = [ctypes.c_void_p]


def arenas() -> int:
    """How many arenas glibc's malloc has made (each thread that allocates may
    get one of its own, up to 8 per core unless MALLOC_ARENA_MAX says less)."""
    buf, size = ctypes.c_void_p(), ctypes.c_size_t()
    stream = libc.open_memstream(ctypes.byref(buf), ctypes.byref(size))
    if not stream:
        return 0
    libc.malloc_info(0, stream)
    libc.fclose(stream)
    text = ctypes.string_at(buf, size.value)
    libc.free(buf)
    return text.count(b"<heap nr=")


def heap() -> dict:
    """glibc's heap, every arena (kB): in use, free but kept, and in blocks of their own (mmap)."""
    m = libc.mallinfo2()
    return {"heap_used": m.uordblks // 1024, "heap_free": m.fordblks // 1024, "heap_mmap": m.hblkhd // 1024,
            "arenas": arenas()}


class _Tools:
    """What the "tools" handlers use: one of each, made once, as an agent keeps them."""

    def __init__(self, core) -> None:
        self.core = core
        self.failures = 0
        self.told: set[str] = set()
        self.lm_turn = asyncio.Lock()
        self.lm = self.memory = self.sandbox = self.mcp = None

    async def open(self) -> None:
        core = self.core
        self.lm = core.LanguageModel()
        self.memory = await core.KavroMemoryRuntime.from_env()
        self.sandbox = core.Sandbox(backend="wasm")
        self.mcp = core.MCPClientCore("soak")
        self.mcp.add_stdio_server("shop", sys.executable, [str(ROOT / "examples" / "shop_server.py")])
        await self.mcp.connect()

    async def close(self) -> None:
        if self.mcp is not None:
            await self.mcp.disconnect()

    async def run(self, kind: str, n: int, rng: random.Random, run_id: str) -> None:
        try:
            if kind == "lm":
                messages = [{"role": "user", "content": f"question {n}"}]
                # One pair at a time: the fake server answers in the order it was scripted.
                async with self.lm_turn:
                    await self.lm.generate(messages, model=MODEL, max_tokens=100)
                    async for _ in self.lm.stream_iter(messages, model=MODEL, max_tokens=100):
                        pass
            elif kind == "memory":
                text = f"fact {rng.randrange(10_000)} " + "x" * rng.randint(20, 400)
                await self.memory.save("soak-tenant", "soak-deployment", "app", "soak", text, kind="fact",
                                       memory_id=f"m{rng.randrange(MEMORY_IDS)}", source_run_id=run_id)
                await self.memory.search("soak-tenant", "soak-deployment", text[:40], [("app", "soak")], limit=5,
                                         min_score=0.0)
            elif kind == "sandbox":
                if n % 8 == 7:  # stopped by its budget
                    await self.sandbox.execute_code("let x = 0; for (;;) x++;", timeout_ms=100)
                else:
                    await self.sandbox.execute_code(f"console.log({n} * 2)", timeout_ms=5000)
                await self.sandbox.write_file(f"soak/{n % 50}.txt", b"y" * rng.randint(10, 4000))
            elif kind == "mcp":
                await self.mcp.call_tool("shop", "price", {"item": ("pen", "notebook", "stapler")[n % 3]})
        except Exception as e:  # noqa: BLE001 - counted, the soak goes on
            self.failures += 1
            if kind not in self.told:  # the first failure of each kind is shown
                self.told.add(kind)
                print(f"  [tools] {kind} failed: {type(e).__name__}: {e}", file=sys.stderr, flush=True)


async def _child(limit: int, tools_on: bool) -> None:
    from kavro import _core as core

    os.environ["KAVRO_WORKER_ID"] = WORKER_ID
    w = core.PyWorker(core.PyWorkerConfig("soak", "1.0.0", "python", limit))
    w.set_components([core.PyComponentInfo(name, "function") for name in ("stream", "plain", "sleep", "tools")])
    rng = random.Random(os.getpid())
    pad = bytes(rng.getrandbits(6) + 0x30 for _ in range(1024))
    queued = [0]
    tools = _Tools(core)
    if tools_on:
        await tools.open()

    def reply(req, out: bytes = b"{}"):
        return core.PyExecuteComponentResponse(req.invocation_id, True, out, None, None, None, "run.completed",
                                               None, None, None)

    async def handler(req):
        args = json.loads(bytes(req.input_data) or b"{}")
        name = req.component_name
        if name == "stream":
            pause = float(args.get("pause", 0.0))
            for i in range(int(args.get("deltas", 100))):
                size = rng.randint(200, 1000)
                w.queue_event(req.invocation_id, "lm.stream.delta", pad[:size], 0, i, {}, i + 1, True)
                queued[0] += 1
                if pause:
                    await asyncio.sleep(pause)
                elif i % 40 == 39:
                    await asyncio.sleep(0)
            return reply(req)
        if name == "sleep":
            await asyncio.sleep(float(args.get("seconds", 1.0)))
            return reply(req)
        if name == "tools":
            n = int(req.invocation_id.rsplit("-", 1)[-1] or 0)  # its place in its block
            await tools.run(args["kind"], n, rng, req.invocation_id)
            return reply(req)
        return reply(req, b'{"ok":true}')

    w.set_message_handler(handler)
    loop = asyncio.get_running_loop()
    w.set_event_loop(loop)
    done = loop.create_future()

    def on_line() -> None:  # the driver asks for figures ("trim": after malloc_trim); stdin closing ends the run
        line = sys.stdin.readline()
        if not line:
            if not done.done():
                done.set_result(None)
            return
        trim_ms = None
        if line.strip() == "trim":
            t = time.perf_counter()
            libc.malloc_trim(0)
            trim_ms = (time.perf_counter() - t) * 1000
        sys.stdout.write(json.dumps({"deltas": queued[0], "py_blocks": sys.getallocatedblocks(),
                                     "tool_failures": tools.failures, "trim_ms": trim_ms} | heap()) + "\n")
        sys.stdout.flush()

    loop.add_reader(sys.stdin.fileno(), on_line)
    task = asyncio.ensure_future(w.run())
    await asyncio.wait([task, done], return_when=asyncio.FIRST_COMPLETED)
    task.cancel()
    try:
        await task
    except BaseException:  # noqa: BLE001 - the run's end is not what is measured
        pass
    await tools.close()


# --- the driver ------------------------------------------------------------------------------

def read_status(pid: int) -> dict:
    """VmRSS, RssAnon, VmHWM (kB), Threads and open descriptors of a live process."""
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "RssAnon", "VmHWM", "Threads"):
            out[key] = int(value.split()[0])
    try:
        out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        pass
    return out


ARENA_HEAP_ALIGN = 64 << 20  # glibc maps each extra arena's heap aligned to its largest size


def rss_parts(pid: int) -> dict:
    """Where a live process's resident pages are (kB): malloc's heaps (the main
    one and every other arena's), other anonymous mappings (blocks malloc
    mapped on their own, Python's arenas, thread stacks, the sandbox's
    memories) and mapped files."""
    parts = {"rss_malloc": 0, "rss_anon_other": 0, "rss_file": 0}
    kind = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                if line[0] in "0123456789abcdef" and "-" in line.split(" ", 1)[0]:
                    fields = line.split()
                    start = int(fields[0].split("-")[0], 16)
                    name = fields[5] if len(fields) > 5 else ""
                    if name == "[heap]" or (not name and start % ARENA_HEAP_ALIGN == 0 and "rw" in fields[1]):
                        kind = "rss_malloc"
                    elif not name or name.startswith("["):
                        kind = "rss_anon_other"
                    else:
                        kind = "rss_file"
                elif line.startswith("Rss:") and kind:
                    parts[kind] += int(line.split()[1])
    except OSError:
        pass
    return parts


def anthropic_answers(n: int) -> list[dict]:
    """Per model run: a plain message, then a streamed one (fake Anthropic Messages wire format)."""
    sys.path.insert(0, str(ROOT / "tests" / "lm"))
    from fakeprovider import sse
    model = MODEL.split("/")[1]
    plain = {"id": "msg_p", "type": "message", "role": "assistant", "model": model,
             "content": [{"type": "text", "text": "an answer " * 20}], "stop_reason": "end_turn",
             "stop_sequence": None, "usage": {"input_tokens": 50, "output_tokens": 40}}
    events = [("message_start", {"type": "message_start", "message": {
        "id": "msg_s", "type": "message", "role": "assistant", "content": [], "model": model, "stop_reason": None,
        "stop_sequence": None, "usage": {"input_tokens": 50, "output_tokens": 1}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}})]
    events += [("content_block_delta", {"type": "content_block_delta", "index": 0,
                                        "delta": {"type": "text_delta", "text": f"piece {i} "}}) for i in range(30)]
    events += [("content_block_stop", {"type": "content_block_stop", "index": 0}),
               ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn",
                                                                     "stop_sequence": None},
                                  "usage": {"output_tokens": 60}}),
               ("message_stop", {"type": "message_stop"})]
    one = [{"status": 200, "headers": {"content-type": "application/json"}, "pieces": [json.dumps(plain)]},
           {"status": 200, "headers": {"content-type": "text/event-stream"}, "pieces": sse(events)}]
    return one * n


class Soak:
    def __init__(self, env: dict, limit: int, rng: random.Random, delta_rate: float, tools: bool = True) -> None:
        from devplatform.process import DevPlatformProcess
        from interleave import CommandedProcess
        self.rng = rng
        self.limit = limit
        self.delta_rate = delta_rate
        self.platform = DevPlatformProcess()
        self.port = self.platform.port
        self.child = None
        self.stretch = "start"
        self.dispatches = 0
        self.deltas = 0  # queued by the worker's handlers, as it last said
        self.figures: dict = {}
        self.engine_events_before = 0  # received by platforms already stopped
        self.late = 0
        self.resets = 0
        self.seq = 0
        self.model = self.embeddings = None
        self.workdir = tempfile.TemporaryDirectory(prefix="kavro-soak-")
        try:
            env = dict(env, KAVRO_COORDINATOR_ENDPOINT=self.platform.address, KAVRO_EE_ENDPOINT=self.platform.address)
            if tools:
                from fake_provider_client import FakeProvider
                self.model = FakeProvider()
                self.embeddings = FakeProvider()
                self.embeddings.script(embeddings={"dimension": 1536})
                env.update({
                    "ANTHROPIC_API_KEY": "soak-key", "ANTHROPIC_BASE_URL": self.model.base() + "/",
                    "OPENAI_API_KEY": "soak-key", "OPENAI_BASE_URL": self.embeddings.base("/v1"),
                    "KAVRO_LM_MAX_RETRIES": "0", "KAVRO_MEMORY_ENABLED": "1",
                    "KAVRO_MEMORY_DB_PATH": str(Path(self.workdir.name) / "memory.db"),
                    "TMPDIR": self.workdir.name,
                })
                env.setdefault("KAVRO_QUICKJS_WASM_PATH", _quickjs_module())
            self.child = CommandedProcess([__file__, "--child", str(limit), "1" if tools else "0"], env, "worker")
            self.pid = self.child.proc.pid
            self.platform.wait_streams(1, timeout=30, registered=True)
            self.base = 0  # replies counted on the current stream before the stretch
        except BaseException:
            self.close()
            raise

    # -- counts --

    def engine_events(self) -> int:
        try:
            return self.engine_events_before + self.platform.command("wait_event_count", count=0, timeout=0)["events"]
        except (RuntimeError, TimeoutError, OSError):
            return self.engine_events_before

    def ask(self, what: str = "figures") -> dict:
        """The worker's own figures: deltas its handlers queued so far, its heap
        (glibc), Python's allocated blocks. From the sampler's thread only."""
        try:
            self.figures = self.child.command(what)
            self.deltas = self.figures["deltas"]
        except (RuntimeError, OSError, ValueError):
            pass
        return self.figures

    def alive(self) -> bool:
        return self.child.proc.poll() is None

    def _replies(self) -> int:
        return self.platform.command("wait_responses", count=0, within=0, timeout=1)["responses"]

    def dispatch(self, component: str, count: int, args: dict | None = None, *, component_type: int = 0,
                 streaming: bool = False, input_data: str | None = None) -> str:
        prefix = f"{component}-{self.seq}-"
        self.seq += 1
        self.platform.command("dispatch_many", count=count, prefix=prefix, component=component,
                              component_type=component_type, is_streaming=streaming,
                              input_data=input_data if input_data is not None else json.dumps(args or {}))
        self.dispatches += count
        return prefix

    def await_replies(self, expected: int, within: float) -> None:
        """Waits (bounded) for `expected` more replies on the current stream, then
        takes the stream's count as the new base whatever it is."""
        got = self.platform.command("wait_responses", count=self.base + expected, within=within,
                                    timeout=within + 5)["responses"]
        if got < self.base + expected:
            self.late += 1
            print(f"  [{self.stretch}] {got - self.base} of {expected} replies within {within:.0f} s", flush=True)
        self.base = got

    def settle(self, seconds: float = 1.0) -> None:
        """A short pause; then the replies counted so far become the base."""
        time.sleep(seconds)
        self.base = self._replies()

    def cancel(self, invocation_id: str) -> None:
        self.platform.command("send", message={
            "worker_id": WORKER_ID, "message_type": "RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION",
            "cancel_execution": {"invocation_id": invocation_id, "reason": "soak"}})

    # -- stretches --

    def stream_block(self, runs: int, deltas: int) -> None:
        """A burst of streaming runs; then a pause that keeps the mean rate at
        `delta_rate` (the platform keeps every delta it receives: a fresh one
        is started once it holds too much)."""
        start = time.monotonic()
        self.dispatch("stream", runs, {"deltas": deltas}, streaming=True)
        self.await_replies(runs, 120)
        time.sleep(max(0.0, start + runs * deltas / self.delta_rate - time.monotonic()))
        if read_status(self.platform.pid)["VmRSS"] > PLATFORM_RSS_LIMIT_KB:
            self.restart_platform()

    def s_stream(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.alive():
            self.stream_block(self.rng.randint(10, 60), self.rng.randint(200, 800))

    def s_plain(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.alive():
            n = self.rng.randint(500, 2000)
            self.dispatch("plain", n)
            self.await_replies(n, 120)

    def s_scorers(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.alive():
            n = self.rng.randint(100, 500)
            self.dispatch("exact_match", n, component_type=10, input_data=SCORER_INPUT)
            self.await_replies(n, 120)

    def s_cancel(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.alive():
            sleepers = self.rng.randint(self.limit // 2, self.limit * 2)
            streamers = self.rng.randint(5, 30)
            a = self.dispatch("sleep", sleepers, {"seconds": 30})
            b = self.dispatch("stream", streamers, {"deltas": 3000, "pause": 0.002}, streaming=True)
            kept = self.dispatch("plain", 50)
            time.sleep(self.rng.uniform(0.3, 2.0))
            for i in range(sleepers):
                self.cancel(f"{a}{i}")
            for i in range(streamers):
                self.cancel(f"{b}{i}")
            self.await_replies(50, 60)
            del kept
            self.settle(1.0)

    def s_slow(self, seconds: float) -> None:
        self.platform.command("read_event_streams", answer_after=1.0, per_second=3000)
        try:
            self.s_stream(seconds)
        finally:
            self.platform.command("read_event_streams")

    def s_refused(self, seconds: float) -> None:
        self.platform.configure(execution_engine={"fail": [{"code": "UNAVAILABLE", "details": "soak",
                                                            "method": "EventStream", "times": 1_000_000}]})
        try:
            end = time.monotonic() + seconds
            while time.monotonic() < end and self.alive():
                self.stream_block(self.rng.randint(5, 20), self.rng.randint(100, 400))
        finally:
            self.platform.configure(execution_engine={"clear_faults": True})

    def tools_block(self) -> None:
        """A mix of handlers that call the model, the memory store, the sandbox and MCP."""
        counts = {kind: self.rng.randint(5, 40) for kind in TOOL_KINDS}
        # Each block starts the fake servers afresh: their request logs stay small.
        self.model.script(*anthropic_answers(counts["lm"]), reset=True)
        self.embeddings.script(reset=True, embeddings={"dimension": 1536})
        for kind, n in counts.items():
            prefix = f"tools-{kind}-{self.seq}-"
            self.seq += 1
            self.platform.command("dispatch_many", count=n, prefix=prefix, component="tools", component_type=0,
                                  is_streaming=False, input_data=json.dumps({"kind": kind}))
            self.dispatches += n
        self.await_replies(sum(counts.values()), 120)
        # A reply counted early (a late one of an earlier stretch) must not let
        # the next block's reset take answers this block's calls still wait for.
        deadline = time.monotonic() + 30
        while self.model.log()["pending"] and time.monotonic() < deadline and self.alive():
            time.sleep(0.05)

    def s_tools(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        slow_from = time.monotonic() + seconds / 2
        slow = False
        try:
            while time.monotonic() < end and self.alive():
                if not slow and time.monotonic() > slow_from:
                    # The engine's pace changes in the middle of it.
                    self.platform.command("read_event_streams", answer_after=0.5, per_second=2000)
                    slow = True
                self.tools_block()
                if slow:
                    self.stream_block(self.rng.randint(5, 20), self.rng.randint(100, 300))
        finally:
            if slow:
                self.platform.command("read_event_streams")

    def s_reset(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.alive():
            streams = self.worker_streams()
            self.dispatch("sleep", self.limit, {"seconds": 2})
            self.dispatch("stream", 10, {"deltas": 500, "pause": 0.001}, streaming=True)
            time.sleep(self.rng.uniform(0.2, 1.5))
            self.platform.close_stream("UNAVAILABLE", "soak reset")
            self.resets += 1
            self.platform.command("wait_calls", service="coordinator", method="WorkerStream", count=streams + 1,
                                  timeout=60)
            self.base = 0
            self.settle(3.0)

    def worker_streams(self) -> int:
        """WorkerStream calls so far (the "streams" command would carry every message received)."""
        return len(self.platform.command("calls", service="coordinator", method="WorkerStream")["calls"])

    def restart_platform(self) -> None:
        from devplatform.process import DevPlatformProcess
        self.engine_events_before = self.engine_events()
        self.platform.close()
        self.platform = DevPlatformProcess(port=self.port)
        self.resets += 1
        self.platform.wait_streams(1, timeout=60, registered=True)
        self.base = 0

    def close(self) -> None:
        if self.child is not None:
            self.child.close()
        self.platform.close()
        for server in (self.model, self.embeddings):
            if server is not None:
                server.close()
        self.workdir.cleanup()


def _quickjs_module() -> str:
    import subprocess
    return subprocess.run([str(ROOT / "scripts" / "build_quickjs_wasm.sh"), "--path"], capture_output=True,
                          text=True, check=True).stdout.strip()


class Sampler(threading.Thread):
    def __init__(self, soak: Soak, out: Path, interval: float) -> None:
        super().__init__(daemon=True)
        self.soak = soak
        self.interval = interval
        self.samples: list[tuple[float, int]] = []
        self.stop = threading.Event()
        self.file = open(out, "w", newline="")
        self.csv = csv.writer(self.file)
        self.csv.writerow(["elapsed_s", "vm_rss_kb", "rss_anon_kb", "vm_hwm_kb", "threads", "fds", "arenas",
                           "rss_malloc_kb", "rss_anon_other_kb", "rss_file_kb", "heap_used_kb", "heap_free_kb", "heap_mmap_kb", "py_blocks", "stretch", "dispatches",
                           "deltas_queued"])
        self.start_time = time.monotonic()

    def sample(self) -> None:
        try:
            st = read_status(self.soak.pid)
        except (OSError, ValueError):
            return
        t = time.monotonic() - self.start_time
        f = self.soak.ask()
        parts = rss_parts(self.soak.pid)
        self.samples.append((t, st["VmRSS"]))
        self.csv.writerow([f"{t:.1f}", st["VmRSS"], st.get("RssAnon", ""), st["VmHWM"], st["Threads"],
                           st.get("fds", ""), f.get("arenas", ""), parts["rss_malloc"], parts["rss_anon_other"],
                           parts["rss_file"], f.get("heap_used", ""), f.get("heap_free", ""), f.get("heap_mmap", ""),
                           f.get("py_blocks", ""), self.soak.stretch, self.soak.dispatches, self.soak.deltas])
        self.file.flush()

    def run(self) -> None:
        while not self.stop.is_set():
            self.sample()
            self.stop.wait(self.interval)

    def finish(self) -> None:
        self.stop.set()
        self.join(self.interval + 5)
        self.sample()
        self.file.close()


def _interrupted(signum, frame) -> None:
    raise KeyboardInterrupt  # a SIGTERM ends the soak as ^C does: figures printed, children reaped


def slope_mb_per_10min(samples: list[tuple[float, int]]) -> float:
    n = len(samples)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in samples) / n
    my = sum(r for _, r in samples) / n
    sxx = sum((t - mx) ** 2 for t, _ in samples)
    if sxx == 0:
        return 0.0
    sxy = sum((t - mx) * (r - my) for t, r in samples)
    return sxy / sxx * 600 / 1024  # kB/s -> MB per 10 min


def _fit(points: list[tuple[float, float]]) -> tuple[float, float]:
    """Least-squares slope of y over x and its standard error (0 when it cannot be told)."""
    n = len(points)
    if n < 3:
        return 0.0, 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return 0.0, 0.0
    b = sum((x - mx) * (y - my) for x, y in points) / sxx
    resid = sum((y - my - b * (x - mx)) ** 2 for x, y in points)
    return b, (resid / (n - 2) / sxx) ** 0.5


def _median(xs: list[float]) -> float:
    xs = sorted(xs)
    n = len(xs)
    return (xs[n // 2] + xs[(n - 1) // 2]) / 2


def summary(rows: list[dict], bin_minutes: float = 5, window_minutes: float = 30) -> str:
    """The soak's curve from its CSV rows: per bin of `bin_minutes`, the worker's
    RSS (median and max), threads, descriptors, arenas (max), the resident
    pages in malloc's heaps and in other anonymous mappings, glibc's heap in
    use and free but kept, and Python's blocks (medians); then the slope of RSS
    over the last `window_minutes` in MB an hour, with its standard error, the
    slopes of that window's two halves (a curve that levels off has a flatter
    second half) and the slope through the bins' medians. Samples are not independent (the stretches repeat),
    so the error is a floor, not a bound."""
    def num(row: dict, key: str) -> float | None:
        v = row.get(key, "")
        return float(v) if v not in ("", None) else None

    samples = [r for r in rows if num(r, "vm_rss_kb") is not None]
    if not samples:
        return "no samples"
    bins: dict[int, list[dict]] = {}
    for r in samples:
        bins.setdefault(int(num(r, "elapsed_s") // (bin_minutes * 60)), []).append(r)

    def med(rs: list[dict], key: str, scale: float = 1.0, fmt: str = "{:.0f}") -> str:
        vs = [v for v in (num(r, key) for r in rs) if v is not None]
        return fmt.format(_median(vs) / scale) if vs else "-"

    def top(rs: list[dict], key: str) -> str:
        vs = [v for v in (num(r, key) for r in rs) if v is not None]
        return f"{max(vs):.0f}" if vs else "-"

    head = ("minutes", "RSS med MB", "RSS max MB", "threads", "fds", "arenas", "in heaps MB", "other anon MB",
            "heap used MB", "heap free MB", "py blocks k")
    lines = ["  ".join(f"{h:>12}" for h in head)]
    for k in sorted(bins):
        rs = bins[k]
        rss = [num(r, "vm_rss_kb") for r in rs]
        cells = (f"{k * bin_minutes:g}-{(k + 1) * bin_minutes:g}", f"{_median(rss) / 1024:.1f}",
                 f"{max(rss) / 1024:.1f}", top(rs, "threads"), top(rs, "fds"), top(rs, "arenas"),
                 med(rs, "rss_malloc_kb", 1024, "{:.1f}"), med(rs, "rss_anon_other_kb", 1024, "{:.1f}"),
                 med(rs, "heap_used_kb", 1024, "{:.1f}"), med(rs, "heap_free_kb", 1024, "{:.1f}"),
                 med(rs, "py_blocks", 1000, "{:.0f}"))
        lines.append("  ".join(f"{c:>12}" for c in cells))

    points = [(num(r, "elapsed_s") / 3600, num(r, "vm_rss_kb") / 1024) for r in samples]
    last = points[-1][0]
    start = max(0.0, last - window_minutes / 60)
    window = [p for p in points if p[0] >= start]
    mid = (start + last) / 2
    b, se = _fit(window)
    b1, _ = _fit([p for p in window if p[0] < mid])
    b2, _ = _fit([p for p in window if p[0] >= mid])
    # The same through the bins' medians (the bins whose start is in the
    # window): one burst's peak or one trim's dip moves it less.
    medians = [((k + 0.5) * bin_minutes / 60, _median([num(r, "vm_rss_kb") for r in bins[k]]) / 1024)
               for k in sorted(bins) if k * bin_minutes / 60 >= start - 1e-9]
    bm, bse = _fit(medians)
    lines.append(f"RSS slope over {start * 60:.0f}-{last * 60:.0f} min ({len(window)} samples): {b:+.0f} MB/h "
                 f"(standard error {se:.0f}); first half {b1:+.0f} MB/h, second half {b2:+.0f} MB/h; "
                 f"through the {len(medians)} medians of {bin_minutes:g} minutes {bm:+.0f} MB/h (error {bse:.0f})")
    for key, name in (("rss_malloc_kb", "resident in malloc's heaps"), ("rss_anon_other_kb", "other anonymous"),
                      ("heap_used_kb", "heap in use"), ("heap_free_kb", "heap free but kept")):
        pts = [(num(r, "elapsed_s") / 3600, num(r, key) / 1024) for r in samples
               if num(r, key) is not None and num(r, "elapsed_s") / 3600 >= start]
        if len(pts) >= 3:
            lines.append(f"  {name}: {_fit(pts)[0]:+.0f} MB/h over the same window")
    return "\n".join(lines)


def read_rows(path: Path) -> list[dict]:
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--out", default="worker_rss_soak.csv")
    ap.add_argument("--interval", type=float, default=10)
    ap.add_argument("--limit", type=int, default=32)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--delta-rate", type=float, default=8000,
                    help="mean deltas per second of the streaming stretches (each block a burst at full speed)")
    ap.add_argument("--summary", metavar="CSV", help="print the summary of an earlier run's CSV and exit")
    ap.add_argument("--bin-minutes", type=float, default=5, help="the summary's table: minutes per row")
    ap.add_argument("--window-minutes", type=float, default=30, help="the summary's slope: the last minutes fitted")
    ap.add_argument("--only", default="",
                    help="comma-separated stretches to run alone (stream, plain, scorers, cancel, slow, refused, "
                         "reset, tools)")
    a = ap.parse_args()
    if a.summary:
        print(summary(read_rows(Path(a.summary)), a.bin_minutes, a.window_minutes))
        return
    wt._paths()
    sys.path.insert(0, str(ROOT / "tests" / "support"))
    rng = random.Random(a.seed)

    env = dict(os.environ)
    env.setdefault("KAVRO_LOG", "error")
    env["OTEL_EXPORTER_OTLP_ENDPOINT"] = "not a url"
    env["KAVRO_HEALTH_DIR"] = tempfile.gettempdir()
    env["KAVRO_MAX_RETRIES"] = "0"  # the platform goes away and comes back: reconnect for ever
    env.pop("KAVRO_ENGINE_URL", None)
    env.pop("PYTHONPATH", None)

    signal.signal(signal.SIGTERM, _interrupted)
    only = {x for x in a.only.split(",") if x}
    soak = Soak(env, a.limit, rng, a.delta_rate, tools=not only or "tools" in only)
    sampler = Sampler(soak, Path(a.out), a.interval)
    sampler.start()
    stretches = [("stream", soak.s_stream, 40), ("plain", soak.s_plain, 15), ("stream", soak.s_stream, 30),
                 ("scorers", soak.s_scorers, 15), ("cancel", soak.s_cancel, 20), ("slow", soak.s_slow, 20),
                 ("tools", soak.s_tools, 40), ("stream", soak.s_stream, 30), ("refused", soak.s_refused, 15),
                 ("reset", soak.s_reset, 15), ("plain", soak.s_plain, 10), ("tools", soak.s_tools, 30)]
    if only:
        unknown = only - {name for name, _, _ in stretches}
        if unknown:
            ap.error(f"unknown stretches: {', '.join(sorted(unknown))}")
        stretches = [s for s in stretches if s[0] in only]
    end = time.monotonic() + a.minutes * 60
    cycles = 0
    errors = 0
    failure = None
    try:
        while time.monotonic() < end and soak.alive():
            for name, run, seconds in stretches:
                left = end - time.monotonic()
                if left <= 0 or not soak.alive():
                    break
                soak.stretch = name
                try:
                    run(min(seconds, left))
                except (RuntimeError, TimeoutError) as e:  # a platform command failed: a fresh one, and go on
                    errors += 1
                    print(f"  [{name}] {type(e).__name__}: {e}", flush=True)
                    if errors > 20:
                        raise
                    soak.stretch = "restart"
                    soak.restart_platform()
            if time.monotonic() < end and soak.alive():
                soak.stretch = "restart"
                soak.restart_platform()
            cycles += 1
            print(f"cycle {cycles} done at {(time.monotonic() - sampler.start_time) / 60:.1f} min: "
                  f"RSS {sampler.samples[-1][1] / 1024:.1f} MB, {soak.dispatches} dispatches, "
                  f"{soak.deltas} deltas queued", flush=True)
        if not soak.alive():
            failure = f"the worker exited with {soak.child.proc.returncode}"
    except KeyboardInterrupt:
        failure = "interrupted"
    finally:
        soak.stretch = "end"
        engine = soak.engine_events()
        sampler.finish()
        last = dict(soak.figures)
        trimmed = None
        if soak.alive():
            time.sleep(2)
            soak.ask("trim")
            try:
                trimmed = read_status(soak.pid)["VmRSS"], dict(soak.figures)
            except OSError:
                pass
        soak.close()

    rss = [r for _, r in sampler.samples]
    half = sampler.samples[len(sampler.samples) // 2:]
    mb = lambda kb: f"{kb / 1024:.1f}"  # noqa: E731
    print(f"{len(rss)} samples over {sampler.samples[-1][0] / 60:.1f} min, {cycles} cycles")
    print(f"worker RSS MB: start {mb(rss[0])}  min {mb(min(rss))}  max {mb(max(rss))}  last {mb(rss[-1])}")
    print(f"slope over the last half ({half[0][0] / 60:.1f}-{half[-1][0] / 60:.1f} min): "
          f"{slope_mb_per_10min(half):+.2f} MB per 10 min")
    print(f"dispatches {soak.dispatches}, deltas queued {soak.deltas}, deltas the engine received {engine}, "
          f"stretches with late replies {soak.late}, failed platform commands {errors}, "
          f"coordinator resets {soak.resets}")
    if last:
        print(f"at the end: glibc heap in use {mb(last['heap_used'])} MB, free but kept {mb(last['heap_free'])} MB, "
              f"in mmapped blocks {mb(last['heap_mmap'])} MB; Python blocks {last['py_blocks']}; "
              f"failed tool calls {last.get('tool_failures', 0)}")
    print(summary(read_rows(Path(a.out)), a.bin_minutes, a.window_minutes))
    if trimmed:
        print(f"after malloc_trim(0) (which took {trimmed[1].get('trim_ms') or 0:.1f} ms): RSS {mb(trimmed[0])} MB, "
              f"heap free but kept {mb(trimmed[1]['heap_free'])} MB")
    if failure:
        print(f"ended early: {failure}")
        sys.exit(1)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        wt._paths()
        asyncio.run(_child(int(sys.argv[2]), sys.argv[3] == "1"))
    else:
        main()
