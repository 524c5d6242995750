"""A loopback HTTP peer for the conventions suite, run on a thread of the test
process (or of a scenario child). What it answers is chosen by the first
segment of the request path, so one base URL per behaviour can be handed to
any subsystem that speaks HTTP:

  /ok/...      a well-formed answer: OpenAI Responses or Chat Completions
               (JSON, or an event stream when the body asks for one), or
               embeddings of the dimension the memory store expects
  /slow/...    the same after SLOW_SECONDS, for calls that must be pending
  /echo/...    401 quoting every credential the request carried (header
               values, a scheme's token, a Basic pair decoded, credential
               query values), each in every spelling in SPELLINGS
  /badutf8/... 500 whose body is not UTF-8
"""

import base64
import json
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lm"))
from fakeprovider import chat_body, chat_stream, responses_body, responses_stream  # noqa: E402

SLOW_SECONDS = 1.5
EMBEDDING_DIM = 1536
CREDENTIAL_HEADERS = ("authorization", "x-api-key", "api-key", "x-goog-api-key", "x-amz-security-token")
CREDENTIAL_QUERY_KEYS = ("key", "api_key", "token")


def spellings(secret: str) -> list[str]:
    """The ways a careless peer quotes a value back: as sent, JSON-escaped
    (with and without "\\/"), every character as a \\u escape, and
    percent-encoded with upper- and with lower-case hex digits."""
    js = json.dumps(secret)[1:-1]
    pct = urllib.parse.quote(secret, safe="")
    return [secret, js, js.replace("/", "\\/"), "".join(f"\\u{ord(c):04x}" for c in secret), pct,
            re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), pct)]


def credentials_of(path: str, headers) -> list[str]:
    out = []
    for name, value in headers.items():
        if name.lower() not in CREDENTIAL_HEADERS:
            continue
        out.append(value)
        scheme, _, token = value.partition(" ")
        if token:
            out.append(token)
            if scheme.lower() == "basic":
                try:
                    out.append(base64.b64decode(token).decode("utf-8", "replace"))
                except ValueError:
                    pass
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
    for key in CREDENTIAL_QUERY_KEYS:
        out += query.get(key, [])
    return out


def _sse(pieces):
    return "".join(pieces).encode()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body: bytes, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._answer(b"")

    def do_DELETE(self):
        self._answer(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self._answer(self.rfile.read(length) if length else b"")

    def _answer(self, body: bytes):
        self.server.requests += 1
        mode = self.path.lstrip("/").split("/", 1)[0]
        if mode == "echo":
            quoted = [s for c in credentials_of(self.path, self.headers) for s in spellings(c)]
            text = "Unauthorized: the credentials " + " | ".join(quoted) + " are not valid"
            return self._send(401, text.encode(), "text/plain")
        if mode == "badutf8":
            return self._send(500, b'upstream broke: \xff\xfe\xc3( \xed\xa0\x80 end', "text/plain")
        if mode == "slow":
            time.sleep(SLOW_SECONDS)
        try:
            request = json.loads(body) if body else {}
        except ValueError:
            request = {}
        stream = isinstance(request, dict) and request.get("stream") is True
        if self.path.endswith("/embeddings"):
            texts = request.get("input") or [""]
            texts = [texts] if isinstance(texts, str) else texts
            data = [{"object": "embedding", "index": i, "embedding": [1.0] + [0.0] * (EMBEDDING_DIM - 1)}
                    for i in range(len(texts))]
            return self._send(200, json.dumps({"object": "list", "data": data, "model": "text-embedding-3-small",
                                               "usage": {"prompt_tokens": 1, "total_tokens": 1}}).encode())
        if self.path.endswith("/responses"):
            if stream:
                return self._send(200, _sse(responses_stream(["H", "i"])), "text/event-stream")
            return self._send(200, json.dumps(responses_body("Hi")).encode())
        if stream:
            return self._send(200, _sse(chat_stream(["H", "i"])), "text/event-stream")
        return self._send(200, json.dumps(chat_body("Hi")).encode())


class Peer:
    """The peer on a free loopback port; `base(mode)` is the URL prefix of a mode."""

    def __init__(self):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        # A client that hangs up mid-answer (a dropped stream) is no error of the peer's.
        self.server.handle_error = lambda request, client_address: None
        self.server.requests = 0
        self.thread = threading.Thread(target=self.server.serve_forever, name="conventions-peer", daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_address[1]

    def base(self, mode="ok", path="", userinfo=""):
        return f"http://{userinfo}127.0.0.1:{self.port}/{mode}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)
