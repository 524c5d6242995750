"""A fake model provider for the wire-level tests.

Serves on 127.0.0.1 (free port, printed on stdout as the first line). The
test scripts the answers: POST /__script with {"responses": [...]} queues
answers; every other request is recorded and answered with the next queued
answer, written piece by piece with the exact boundaries given. GET /__log
returns what was received and seen (including client disconnects).

An answer: {"status": 200, "headers": {...}, "pieces": ["text", ...] or
"pieces_b64": ["...", ...], "delay_ms": 0, "hold_open_ms": 0, "head_delay_ms": 0}.
"repeat": {"piece": "text", "count": N} writes that piece N more times after
the pieces (a long body without a long script), then "tail": ["text", ...].
head_delay_ms holds the status line and headers back that long. With
hold_open_ms the body stays open after the pieces (comment lines every 20 ms)
until the client goes away or the time passes; with "silent_ms" it stays
open that long sending nothing at all (a provider gone quiet), then ends the
body. With "abort": true the server
closes the connection after the pieces without ending the body, as a dropped
stream looks to the client. With "drop": true it closes the connection as soon
as the request is read, with no answer at all (a server that died mid-call).

Embeddings: after POST /__script with {"embeddings": {"dimension": N,
"vectors": {text: [x, ...]}, "raw": {text: [x, ...]}}}, a request to a path
ending in /embeddings that finds no queued answer is answered like the
OpenAI embeddings API: a text listed under "vectors" gets its components
padded with zeros to N, one under "raw" gets its list unchanged (any length),
and any other text a pseudo-random vector of N components derived from the
text (the same text always gives the same vector).

"rule": "<name>" checks the request as a service does before answering, and
answers its error instead when the request breaks the rule:
"gemini_function_turns" (400: the content after a turn of function calls
holds one functionResponse part per call, each naming a function that turn
called), "mistral_extra_forbidden" (422: no member Mistral's chat API does
not know), "azure_stream_options" (400: no "stream_options" before API
version 2024-09-01).

"gates": {"<piece index>": "<name>"} holds that piece back until POST
/__release {"gate": "<name>"} (comment lines every 20 ms meanwhile, so a client
that goes away is seen as a disconnect). GET /__log lists "gates_waiting", the
gates a response is currently held at.
"""

import asyncio
import base64
import hashlib
import json
import random
import sys
import time

from aiohttp import web

state = {"queue": [], "requests": [], "disconnects": 0, "completed_holds": 0, "embeddings": None}


def embedding_of(text, setup):
    dim = setup.get("dimension", 1536)
    if text in setup.get("raw", {}):
        return setup["raw"][text]
    if text in setup.get("vectors", {}):
        head = list(setup["vectors"][text])[:dim]
        return head + [0.0] * (dim - len(head))
    rng = random.Random(hashlib.sha256(text.encode("utf-8")).digest())
    return [rng.gauss(0.0, 1.0) for _ in range(dim)]


def embeddings_answer(raw, setup):
    body = json.loads(raw or b"{}")
    texts = body.get("input", [])
    if isinstance(texts, str):
        texts = [texts]
    data = [{"object": "embedding", "index": i, "embedding": embedding_of(t, setup)} for i, t in enumerate(texts)]
    tokens = sum(len(t.split()) for t in texts)
    return web.json_response(
        {
            "object": "list",
            "data": data,
            "model": body.get("model", ""),
            "usage": {"prompt_tokens": tokens, "total_tokens": tokens},
        }
    )


gates = {}  # name -> asyncio.Event
waiting = set()


def gate(name):
    if name not in gates:
        gates[name] = asyncio.Event()
    return gates[name]


async def release(request):
    body = await request.json()
    gate(body["gate"]).set()
    return web.json_response({"released": body["gate"]})


async def wait_gate(resp, name):
    event = gate(name)
    waiting.add(name)
    try:
        while not event.is_set():
            await resp.write(b": held\n\n")
            try:
                await asyncio.wait_for(event.wait(), 0.02)
            except asyncio.TimeoutError:
                pass
    finally:
        waiting.discard(name)


async def script(request):
    body = await request.json()
    if body.get("reset"):
        state["queue"].clear()
        state["requests"].clear()
        state["disconnects"] = 0
        state["completed_holds"] = 0
        state["embeddings"] = None
        gates.clear()
    if "embeddings" in body:
        state["embeddings"] = body["embeddings"]
    state["queue"].extend(body.get("responses", []))
    return web.json_response({"queued": len(state["queue"])})


async def log(request):
    return web.json_response(
        {
            "requests": state["requests"],
            "disconnects": state["disconnects"],
            "completed_holds": state["completed_holds"],
            "pending": len(state["queue"]),
            "gates_waiting": sorted(waiting),
        }
    )


GEMINI_COUNT_FAULT = (
    "Please ensure that the number of function response parts is equal to the number of function call parts of "
    "the function call turn."
)


def gemini_function_turns_fault(request, raw):
    """What Gemini says of a body whose function turns do not line up, or None."""
    contents = json.loads(raw).get("contents", [])
    for i, content in enumerate(contents):
        calls = [p["functionCall"]["name"] for p in content.get("parts", []) if "functionCall" in p]
        if not calls:
            continue
        after = contents[i + 1] if i + 1 < len(contents) else None
        if after is None:
            continue
        answers = [p["functionResponse"]["name"] for p in after.get("parts", []) if "functionResponse" in p]
        if len(answers) != len(calls):
            return GEMINI_COUNT_FAULT
        if sorted(answers) != sorted(calls):
            return "function response names must match the function call names of the function call turn."
    return None


# The members a Mistral chat request may hold: its API refuses any other (422).
MISTRAL_FIELDS = {"model", "messages", "temperature", "top_p", "max_tokens", "stream", "stop", "random_seed",
                  "response_format", "tools", "tool_choice", "presence_penalty", "frequency_penalty", "n",
                  "prediction", "parallel_tool_calls", "safe_prompt"}


def mistral_extra_forbidden_fault(request, raw):
    extra = sorted(set(json.loads(raw)) - MISTRAL_FIELDS)
    return f"Extra inputs are not permitted: {', '.join(extra)}" if extra else None


def azure_stream_options_fault(request, raw):
    # API versions before 2024-09-01 know no "stream_options".
    if "stream_options" in json.loads(raw) and request.query.get("api-version", "") < "2024-09-01":
        return "Unrecognized request argument supplied: stream_options"
    return None


RULES = {
    "gemini_function_turns": (400, gemini_function_turns_fault),
    "mistral_extra_forbidden": (422, mistral_extra_forbidden_fault),
    "azure_stream_options": (400, azure_stream_options_fault),
}


async def serve(request):
    raw = await request.read()
    state["requests"].append(
        {
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "headers": [[k, v] for k, v in request.headers.items()],
            "body": raw.decode("utf-8", "replace"),
            "time": time.monotonic(),
        }
    )
    if not state["queue"] and state["embeddings"] is not None and request.path.endswith("/embeddings"):
        return embeddings_answer(raw, state["embeddings"])
    if not state["queue"]:
        return web.json_response({"error": {"message": "no scripted response"}}, status=599)
    answer = state["queue"].pop(0)
    if "rule" in answer:
        status, rule = RULES[answer["rule"]]
        fault = rule(request, raw)
        if fault:
            return web.json_response({"error": {"code": status, "message": fault}}, status=status)
    if answer.get("drop"):
        request.transport.close()
        return web.Response()
    if "pieces_b64" in answer:
        pieces = [base64.b64decode(p) for p in answer["pieces_b64"]]
    else:
        pieces = [p.encode("utf-8") for p in answer.get("pieces", [])]
    head_delay = answer.get("head_delay_ms", 0) / 1000.0
    if head_delay:
        try:
            await asyncio.sleep(head_delay)
        except asyncio.CancelledError:
            state["disconnects"] += 1
            raise
    resp = web.StreamResponse(status=answer.get("status", 200))
    for k, v in answer.get("headers", {}).items():
        resp.headers[k] = v
    if "Content-Type" not in resp.headers:
        resp.headers["Content-Type"] = "application/json"
    delay = answer.get("delay_ms", 0) / 1000.0
    try:
        await resp.prepare(request)
        held = answer.get("gates", {})
        for i, p in enumerate(pieces):
            if str(i) in held:
                await wait_gate(resp, held[str(i)])
            await resp.write(p)
            if delay:
                await asyncio.sleep(delay)
        repeat = answer.get("repeat")
        if repeat:
            piece = repeat["piece"].encode("utf-8")
            for _ in range(repeat["count"]):
                await resp.write(piece)
        for p in answer.get("tail", []):
            await resp.write(p.encode("utf-8"))
        hold = answer.get("hold_open_ms", 0) / 1000.0
        if hold:
            deadline = time.monotonic() + hold
            while time.monotonic() < deadline:
                await asyncio.sleep(0.02)
                await resp.write(b": ping\n\n")
            state["completed_holds"] += 1
        silent = answer.get("silent_ms", 0) / 1000.0
        if silent:
            await asyncio.sleep(silent)
        if answer.get("abort"):
            request.transport.close()
            return resp
        await resp.write_eof()
    except (ConnectionResetError, ConnectionError, asyncio.CancelledError):
        # The client went away mid-body; that is what the drop test looks for.
        state["disconnects"] += 1
    return resp


async def main():
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_post("/__script", script)
    app.router.add_get("/__log", log)
    app.router.add_post("/__release", release)
    app.router.add_route("*", "/{tail:.*}", serve)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(port, flush=True)
    # Ends when the test closes our stdin (or kills us).
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    await reader.read()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
