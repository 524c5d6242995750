"""Client side of the fake model provider (sdk/sdk-core/tests/lm/fake_provider.py):
starts the server on loopback, scripts its answers, reads its log, releases
held pieces. Shared by the language-model tests and the benchmarks."""

import json
import subprocess
import sys
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FAKE_PROVIDER = ROOT / "sdk" / "sdk-core" / "tests" / "lm" / "fake_provider.py"


class FakeProvider:
    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, str(FAKE_PROVIDER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        line = self.proc.stdout.readline()
        assert line.strip().isdigit(), f"fake provider did not start: {line!r}"
        self.port = int(line)

    def base(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(
            self.base(path), data=data, method=method, headers={"Content-Type": "application/json"}
        )
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def script(self, *answers, reset=True):
        self._call("POST", "/__script", {"reset": reset, "responses": list(answers)})

    def log(self):
        return self._call("GET", "/__log")

    def release(self, gate):
        self._call("POST", "/__release", {"gate": gate})

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def sse(events):
    """Server-sent-event text for [(event name or None, data object)]."""
    out = []
    for name, data in events:
        head = f"event: {name}\n" if name else ""
        out.append(f"{head}data: {json.dumps(data) if not isinstance(data, str) else data}\n\n")
    return out


def responses_stream(text_pieces, model="gpt-x", rid="r1"):
    """Pieces of an OpenAI Responses stream: one delta event per text piece,
    then the completion with usage."""
    events = [("response.created", {"id": rid, "created_at": 5, "model": model, "status": "in_progress"})]
    events += [("response.output_text.delta", {"delta": t}) for t in text_pieces]
    events.append(
        (
            "response.completed",
            {
                "response": {
                    "id": rid,
                    "created_at": 5,
                    "model": model,
                    "status": "completed",
                    "output": [],
                    "usage": {"input_tokens": 3, "output_tokens": len(text_pieces), "total_tokens": 3 + len(text_pieces)},
                }
            },
        )
    )
    return sse(events)


def chat_stream(text_pieces, model="m"):
    """Pieces of a Chat Completions stream: one delta per text piece, a
    finish reason, usage and [DONE]."""
    events = [(None, {"id": "c1", "model": model, "choices": [{"delta": {"role": "assistant", "content": t}}]}) for t in text_pieces]
    events.append((None, {"id": "c1", "model": model, "choices": [{"delta": {}, "finish_reason": "stop"}]}))
    events.append((None, {"id": "c1", "model": model, "choices": [], "usage": {"prompt_tokens": 2, "completion_tokens": 1, "total_tokens": 3}}))
    events.append((None, "[DONE]"))
    return sse(events)


def responses_body(text="Hello there", model="gpt-x", rid="resp_1"):
    return {
        "id": rid,
        "created_at": 1700000000,
        "model": model,
        "status": "completed",
        "output": [{"type": "message", "content": [{"type": "output_text", "text": text}]}],
        "usage": {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15, "input_tokens_details": {"cached_tokens": 4}},
    }


def chat_body(text="Hi", model="m"):
    return {
        "id": "chatcmpl-1",
        "created": 1700000001,
        "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 7, "completion_tokens": 2, "total_tokens": 9},
    }
