"""Model calls from Python through kavro._core.LanguageModel beside a plain
Python client (aiohttp + json) making the same calls to the same fake
provider (sdk/sdk-core/tests/lm/fake_provider.py, a process of its own on
loopback).

    KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/lm_python_bench.py [--calls N] [--streams S]
        [--deltas D] [--rounds R] [--in-flight 1,16] [--baseline-build DIR]

- generate: N OpenAI Responses round trips, 1 or 16 in flight, each answer
  read into text and token counts. Native: LanguageModel.generate and the
  Response attributes; baseline: aiohttp POST, resp.json(), the same fields.
- stream: S streams of D text deltas each, one at a time, consumed chunk by
  chunk. Native: `async for` over LanguageModel.stream_iter reading
  chunk.text; baseline: aiohttp POST, reading the body line by line,
  json.loads of every data line. The rate counts the S x D deltas on both
  sides.

Each client runs in a process of its own with one event loop for its life
(one LanguageModel, one aiohttp session), driven by this harness over a pipe,
so its CPU per call is read from its own rusage (every thread), not mixed
with the harness's or the server's. Neither has the SDK's Python layer on its
path (kavro.tracing and the rest), as a model call from the core module alone
sees it. Candidates take turns (bench/interleave.py: the order alternates
from one round to the next, a short pause between blocks); printed as median
(min-max) over the rounds: calls/s or chunks/s, the client's CPU and context
switches per call or chunk. The ratios are native / baseline, of the
medians. Both sides share the fake server, whose own speed bounds both.
With --baseline-build, the LanguageModel of another build (the commit
before a change, say) runs as a third candidate in the same rounds, and its
ratios to this build's are printed too.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import statistics
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "lm"))

SSE = {"Content-Type": "text/event-stream"}
REQUEST = {"model": "bench", "input": [{"type": "message", "role": "user", "content": "Say hello"}]}


# --- the client process ------------------------------------------------------------------------

async def run_batches(n, in_flight, one):
    done = 0
    while done < n:
        k = min(in_flight, n - done)
        await asyncio.gather(*[one() for _ in range(k)])
        done += k


class NativeClient:
    def __init__(self) -> None:
        from kavro import _core as core
        self.lm = core.LanguageModel()

    async def generate(self, n, in_flight):
        async def one():
            r = await self.lm.generate("Say hello", model="openai/bench")
            assert r.text and r.usage.total_tokens == 15

        await run_batches(n, in_flight, one)
        return n

    async def stream(self, streams):
        chunks = 0
        for _ in range(streams):
            async for c in self.lm.stream_iter("Say hello", model="openai/bench"):
                chunks += 1 if c.text else 0
        return chunks


class AiohttpClient:
    def __init__(self) -> None:
        import aiohttp
        self.session = aiohttp.ClientSession()
        self.url = os.environ["OPENAI_BASE_URL"] + "/responses"
        self.headers = {"Authorization": "Bearer k"}

    async def generate(self, n, in_flight):
        async def one():
            async with self.session.post(self.url, json=REQUEST, headers=self.headers) as resp:
                data = await resp.json()
            text = "".join(c["text"] for item in data["output"] for c in item.get("content", []) if c.get("text"))
            assert text and data["usage"]["total_tokens"] == 15

        await run_batches(n, in_flight, one)
        return n

    async def stream(self, streams):
        chunks = 0
        body = {"model": "bench", "input": "Say hello", "stream": True}
        for _ in range(streams):
            async with self.session.post(self.url, json=body, headers=self.headers) as resp:
                text = []
                async for line in resp.content:
                    if line.startswith(b"data: "):
                        event = json.loads(line[6:])
                        if "delta" in event:
                            text.append(event["delta"])
                            chunks += 1
        return chunks


def usage() -> dict:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return {"cpu": r.ru_utime + r.ru_stime, "csw": r.ru_nvcsw + r.ru_nivcsw}


async def child_main(kind: str) -> None:
    """One command a line ("generate N K", "stream S" or "mark"); the answer is a
    line with the count done and this process's rusage."""
    client = NativeClient() if kind == "native" else AiohttpClient()
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while line := (await reader.readline()).decode().split():
        count = 0
        if line[0] == "generate":
            count = await client.generate(int(line[1]), int(line[2]))
        elif line[0] == "stream":
            count = await client.stream(int(line[1]))
        sys.stdout.write(json.dumps(dict(usage(), count=count)) + "\n")
        sys.stdout.flush()
    if kind != "native":
        await client.session.close()


# --- the harness -----------------------------------------------------------------------------

class Client:
    def __init__(self, kind: str, env: dict) -> None:
        from interleave import CommandedProcess
        self.process = CommandedProcess([__file__, "--child", kind], env, "client")
        self.proc = self.process.proc
        self.command = self.process.command
        self.last = self.command("mark")
        self.counts = []
        self.csw = []

    def cpu(self) -> float:
        return self.last["cpu"]

    def run(self, text: str) -> int:
        before = self.last
        self.last = self.command(text)
        self.csw.append(self.last["csw"] - before["csw"])
        return self.last["count"]

    def close(self) -> None:
        self.process.close()


def main():
    from fakeprovider import FakeProvider, responses_body, responses_stream
    from interleave import interleave, spread

    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--streams", type=int, default=40)
    ap.add_argument("--deltas", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--in-flight", default="1,16")
    ap.add_argument("--baseline-build", default=None)
    args = ap.parse_args()

    server = FakeProvider()
    clients = {}
    try:
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        build = os.environ.get("KAVRO_BUILD_DIR")
        if build:
            env["PYTHONPATH"] = str(Path(build) / "python")
        env.update({"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": server.base("/v1"), "KAVRO_LM_MAX_RETRIES": "0"})
        clients = {"LanguageModel": Client("native", env), "aiohttp+json": Client("python", env)}
        if args.baseline_build:
            clients["LanguageModel@baseline"] = Client(
                "native", dict(env, PYTHONPATH=str(Path(args.baseline_build) / "python")))
        gen_answer = {"status": 200, "pieces": [json.dumps(responses_body())]}
        stream_answer = {"status": 200, "headers": SSE,
                         "pieces": ["".join(responses_stream([f"token {i} " for i in range(args.deltas)]))]}
        # The block's unit: a call, or a chunk (a stream's deltas are counted by the client).
        chunks = {}

        def generate_block(client, in_flight):
            def block(n):
                server.script(*[gen_answer] * n)
                client.run(f"generate {n} {in_flight}")
            return block

        def stream_block(name, client):
            def block(n):
                server.script(*[stream_answer] * args.streams)
                got = client.run(f"stream {args.streams}")
                chunks.setdefault(name, []).append(got)
                assert got >= n, (name, got, n)  # every delta arrived (the end may repeat the text)
            return block

        print(f"{args.rounds} rounds per candidate, interleaved, order alternating (one more round before, "
              "not counted); median (min-max) over the rounds; CPU and context switches of the client process "
              "(every thread) per call or chunk")
        cases = [(f"generate, {k} in flight", args.calls, lambda c, k=int(k): generate_block(c, k), "call")
                 for k in args.in_flight.split(",")]
        cases.append((f"stream, {args.deltas} deltas per stream", args.streams * args.deltas, None, "chunk"))
        for title, n, make, unit in cases:
            for c in clients.values():
                c.csw.clear()
            candidates = [(name, make(c) if make else stream_block(name, c), c.cpu) for name, c in clients.items()]
            harness = {}
            results = asyncio.run(interleave(candidates, args.rounds + 1, n, harness))
            print(f"{title}:")
            med = {}
            for name, (wall, cpu) in results.items():
                rate = [1 / w for w in wall[1:]]
                csw = [x / n for x in clients[name].csw[1:]]
                med[name] = (statistics.median(rate), statistics.median(cpu[1:]))
                print(f"  {name:<15} {spread(rate, digits=0):>19} {unit}s/s  CPU {spread(cpu[1:], 1e6):>19} us/{unit}"
                      f"  csw {spread(csw, digits=2)}/{unit}  harness CPU {spread(harness[name][1:], 1e6)} us/{unit}")
            (nr, nc), (br, bc) = med["LanguageModel"], med["aiohttp+json"]
            print(f"  native / baseline: rate {nr / br:.2f}x, CPU per {unit} {nc / bc:.2f}x", flush=True)
            if "LanguageModel@baseline" in med:
                pr, pc = med["LanguageModel@baseline"]
                print(f"  this build / baseline build: rate {nr / pr:.2f}x, CPU per {unit} {nc / pc:.2f}x", flush=True)
    finally:
        for c in clients.values():
            c.close()
        server.close()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        asyncio.run(child_main(sys.argv[2]))
    else:
        main()
