"""Instructions a Python client of kavro._core.LanguageModel executes per
generate call and per stream chunk, counted by valgrind's callgrind (every
thread of the client process), for this build and a baseline build: a count
that the machine's load does not move, for comparing two builds where timings
drown in noise.

    KAVRO_BUILD_DIR=build/<dir> .venv/bin/python bench/lm_call_instructions.py --baseline-build DIR
        [--repeats 2] [--cases generate,stream,openai-stream]

Each figure is the difference between a run of many operations and a run of
few, over the operations between them, so the interpreter's start, the
import and the first connection cancel out. The client (CLIENT below, run
as a child under callgrind) makes OpenAI Responses calls to the fake provider
(sdk/sdk-core/tests/lm/fake_provider.py, a process of its own, not counted):
- generate: one whole answer per call, its text and usage read;
- stream: streams of 500 short deltas through stream_iter, each chunk's
  text read; the events as the fake provider's builders write them;
- openai-stream: the same with the members OpenAI's delta events carry
  (item_id, output_index, content_index, sequence_number, logprobs).
The builds take turns, base first, then this build, `--repeats` times.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "lm"))

SSE = {"Content-Type": "text/event-stream"}
DELTAS = 500

CLIENT = r"""
import asyncio, sys
import kavro._core as core
kind, n = sys.argv[1], int(sys.argv[2])

async def main():
    lm = core.LanguageModel()
    for _ in range(n):
        if kind == "generate":
            r = await lm.generate("Say hello", model="openai/bench")
            assert r.text and r.usage.total_tokens == 15
        else:
            async for c in lm.stream_iter("Say hello", model="openai/bench"):
                c.text

asyncio.run(main())
"""


def answers(kind, n):
    from fakeprovider import responses_body, responses_stream

    if kind == "generate":
        return [{"status": 200, "pieces": [json.dumps(responses_body())]}] * n
    if kind == "stream":
        body = "".join(responses_stream([f"token {i} " for i in range(DELTAS)]))
    else:
        ends = responses_stream([])
        item = "msg_67ccd3acc8d48190a77525dc6de64b4104becb25c1b8a7e4"
        deltas = [
            "event: response.output_text.delta\ndata: " + json.dumps(
                {"type": "response.output_text.delta", "sequence_number": i + 3, "item_id": item, "output_index": 0,
                 "content_index": 0, "delta": f"token {i} ", "logprobs": []}) + "\n\n"
            for i in range(DELTAS)]
        body = "".join(ends[:1] + deltas + ends[1:])
    return [{"status": 200, "headers": SSE, "pieces": [body]}] * n


def instructions(server, build, kind, n):
    server.script(*answers(kind, n))
    with tempfile.TemporaryDirectory() as d:
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env.update(PYTHONPATH=str(Path(build) / "python"), OPENAI_API_KEY="k", OPENAI_BASE_URL=server.base("/v1"),
                   KAVRO_LM_MAX_RETRIES="0")
        out = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={d}/cg.%p", sys.executable, "-c",
                              CLIENT, "generate" if kind == "generate" else "stream", str(n)],
                             env=env, capture_output=True, text=True, timeout=3600)
        found = re.search(r"Collected : (\d+)", out.stderr)
        if out.returncode != 0 or not found:
            raise SystemExit(f"client failed under callgrind:\n{out.stderr[-2000:]}")
        return int(found.group(1))


def main():
    from fakeprovider import FakeProvider

    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline-build", required=True)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--cases", default="generate,stream,openai-stream")
    args = ap.parse_args()
    builds = {"baseline": args.baseline_build, "this build": os.environ.get("KAVRO_BUILD_DIR", str(ROOT / "build/ci"))}
    # (few, many) operations per run, and how many units each operation is.
    sizes = {"generate": (50, 250, 1, "call"), "stream": (4, 24, DELTAS + 1, "chunk"),
             "openai-stream": (4, 24, DELTAS + 1, "chunk")}
    server = FakeProvider()
    try:
        for kind in args.cases.split(","):
            few, many, units, unit = sizes[kind]
            counts = {name: [] for name in builds}
            for _ in range(args.repeats):
                for name, build in builds.items():
                    a, b = instructions(server, build, kind, few), instructions(server, build, kind, many)
                    counts[name].append((b - a) / ((many - few) * units))
            row = "  ".join(f"{name} {', '.join(f'{c:,.0f}' for c in v)}" for name, v in counts.items())
            base, this = (sum(v) / len(v) for v in counts.values())
            print(f"{kind}: instructions per {unit}: {row}; this build / baseline {this / base:.3f}", flush=True)
    finally:
        server.close()


if __name__ == "__main__":
    main()
