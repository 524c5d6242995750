"""Model calls from Python through kavro._core.LanguageModel beside a plain
Python client (aiohttp + json) making the same calls to the same fake
provider (sdk/sdk-core/tests/lm/fake_provider.py, on loopback) in the same run.

    KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/lm_python_bench.py [--calls N] [--streams S] [--deltas D] [--rounds R]

- generate: N OpenAI Responses round trips, 16 in flight, each answer read
  into text and token counts. Native: LanguageModel.generate and the Response
  attributes; baseline: aiohttp POST, resp.json(), the same fields.
- stream: S streams of D text deltas each, consumed chunk by chunk. Native:
  `async for` over LanguageModel.stream_iter reading chunk.text; baseline:
  aiohttp POST, reading the body line by line, json.loads of every data line.
The SDK's Python layer is stood in for by three small modules (no current
span, no runtime context, no worker trace headers), as a model call outside
any execution sees them. The best round of each side counts; ratios are native / baseline (higher is
better for the native side). Both sides share the fake server, whose own
speed bounds both.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
build = os.environ.get("KAVRO_BUILD_DIR")
if build:
    sys.path.insert(0, str(Path(build) / "python"))
sys.path.insert(0, str(ROOT / "tests" / "lm"))

import aiohttp  # noqa: E402
from fakeprovider import FakeProvider, responses_body, responses_stream  # noqa: E402

from kavro import _core as core  # noqa: E402


def install_python_layer():
    import contextvars
    import types

    tracing = types.ModuleType("kavro.tracing")
    tracing.get_current_span_info = lambda: None
    context = types.ModuleType("kavro.context")
    context.get_current_context = lambda: None
    worker = types.ModuleType("kavro.worker")
    worker._trace_metadata = contextvars.ContextVar("_trace_metadata")
    sys.modules.update({"kavro.tracing": tracing, "kavro.context": context, "kavro.worker": worker})

IN_FLIGHT = 16
SSE = {"Content-Type": "text/event-stream"}


async def in_batches(n, make):
    done = 0
    while done < n:
        k = min(IN_FLIGHT, n - done)
        await asyncio.gather(*[make() for _ in range(k)])
        done += k


async def native_generate(lm, n):
    async def one():
        r = await lm.generate("Say hello", model="openai/bench")
        assert r.text and r.usage.total_tokens == 15

    await in_batches(n, one)


async def baseline_generate(session, url, n):
    body = {"model": "bench", "input": [{"type": "message", "role": "user", "content": "Say hello"}]}

    async def one():
        async with session.post(url, json=body, headers={"Authorization": "Bearer k"}) as resp:
            data = await resp.json()
        text = "".join(c["text"] for item in data["output"] for c in item.get("content", []) if c.get("text"))
        assert text and data["usage"]["total_tokens"] == 15

    await in_batches(n, one)


async def native_stream(lm, streams):
    chunks = 0
    for _ in range(streams):
        async for c in lm.stream_iter("Say hello", model="openai/bench"):
            chunks += 1 if c.text is not None else 0
    return chunks


async def baseline_stream(session, url, streams):
    chunks = 0
    body = {"model": "bench", "input": "Say hello", "stream": True}
    for _ in range(streams):
        async with session.post(url, json=body, headers={"Authorization": "Bearer k"}) as resp:
            text = []
            async for line in resp.content:
                if line.startswith(b"data: "):
                    event = json.loads(line[6:])
                    if "delta" in event:
                        text.append(event["delta"])
                    chunks += 1
    return chunks


def timed(server, answers, coro_factory):
    server.script(*answers)
    start = time.perf_counter()
    result = asyncio.run(coro_factory())
    return time.perf_counter() - start, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--streams", type=int, default=40)
    ap.add_argument("--deltas", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    install_python_layer()
    server = FakeProvider()
    try:
        os.environ.update({"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": server.base("/v1"), "KAVRO_LM_MAX_RETRIES": "0"})
        lm = core.LanguageModel()
        url = server.base("/v1/responses")
        gen_answer = {"status": 200, "pieces": [json.dumps(responses_body())]}
        stream_answer = {"status": 200, "headers": SSE,
                         "pieces": ["".join(responses_stream([f"token {i} " for i in range(args.deltas)]))]}

        async def with_session(fn, *a):
            async with aiohttp.ClientSession() as session:
                return await fn(session, *a)

        best = {"ng": 1e9, "bg": 1e9, "ns": 1e9, "bs": 1e9}
        chunk_counts = {}
        for _ in range(args.rounds):
            t, _ = timed(server, [gen_answer] * args.calls, lambda: native_generate(lm, args.calls))
            best["ng"] = min(best["ng"], t)
            t, _ = timed(server, [gen_answer] * args.calls, lambda: with_session(baseline_generate, url, args.calls))
            best["bg"] = min(best["bg"], t)
            t, n = timed(server, [stream_answer] * args.streams, lambda: native_stream(lm, args.streams))
            best["ns"], chunk_counts["n"] = min(best["ns"], t), n
            t, n = timed(server, [stream_answer] * args.streams, lambda: with_session(baseline_stream, url, args.streams))
            best["bs"], chunk_counts["b"] = min(best["bs"], t), n
        ng, bg = args.calls / best["ng"], args.calls / best["bg"]
        ns, bs = chunk_counts["n"] / best["ns"], chunk_counts["b"] / best["bs"]
        print(f"generate: LanguageModel {ng:,.0f} calls/s, aiohttp+json {bg:,.0f} calls/s, ratio {ng / bg:.2f}x")
        print(f"stream:   LanguageModel {ns:,.0f} chunks/s, aiohttp+json {bs:,.0f} chunks/s, ratio {ns / bs:.2f}x")
    finally:
        server.close()


if __name__ == "__main__":
    main()
