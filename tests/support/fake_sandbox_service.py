"""A loopback fake of the remote sandbox service's HTTP JSON API, for tests.

It answers the six routes (POST /execute, GET /health, GET /files/list,
POST /files, GET /files, DELETE /files) under an optional prefix, keeping files
in memory (content as bytes, sent back in base64). Every request is recorded
(method, raw path with its query, headers, body) so tests can check what the
client sent. `script` maps "METHOD /route" to a fixed (status, headers, body)
answer, optionally with a delay in seconds before it, for error cases; a
redirect is just such an answer with a Location.

    with FakeSandboxService(prefix="/api") as svc:
        Sandbox(endpoint=svc.url, api_prefix="api") ...
        svc.requests[-1].path
"""

import base64
import json
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


@dataclass
class Recorded:
    method: str
    path: str  # raw path and query as received
    headers: dict
    body: bytes


class _Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that gave up (the time-out tests) has closed the connection
        # before the answer went out: nothing to report.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


@dataclass
class FakeSandboxService:
    prefix: str = ""
    tls: tuple = None  # (key file, certificate file): answer HTTPS
    script: dict = field(default_factory=dict)
    requests: list = field(default_factory=list)
    files: dict = field(default_factory=dict)

    def __enter__(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                service.requests.append(
                    Recorded(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                split = urlsplit(self.path)
                route = split.path[len(service.prefix):] if split.path.startswith(service.prefix) else None
                key = f"{self.command} {route}"
                if key in service.script:
                    status, headers, payload, *delay = service.script[key]
                    if delay:
                        time.sleep(delay[0])
                    return self._send(status, payload, headers)
                query = {k: v[0] for k, v in parse_qs(split.query, keep_blank_values=True).items()}
                answer = service._answer(self.command, route, query, body)
                if answer is None:
                    return self._send(404, b"no such route")
                return self._send(200, json.dumps(answer).encode(), {"Content-Type": "application/json"})

            def _send(self, status, payload, headers=None):
                if isinstance(payload, str):
                    payload = payload.encode()
                self.send_response(status)
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_DELETE = _handle

        self._server = _Server(("127.0.0.1", 0), Handler)
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certfile=str(self.tls[1]), keyfile=str(self.tls[0]))
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()

    @property
    def url(self):
        host, port = self._server.server_address
        return f"{'https' if self.tls else 'http'}://{host}:{port}"

    def _answer(self, method, route, query, body):
        if method == "POST" and route == "/execute":
            req = json.loads(body)
            return {"stdout": f"ran {req['language']}: {req['code']}", "stderr": "", "exit_code": 0,
                    "execution_time_ms": 5, "error": None, "echo": req}
        if method == "GET" and route == "/health":
            return {"status": "ok", "sandbox_id": "remote-1", "uptime_ms": 1234, "backend_kind": "remote"}
        if method == "POST" and route == "/files":
            req = json.loads(body)
            data = base64.b64decode(req["content"], validate=True)
            self.files[req["path"]] = data
            return {"success": True, "path": req["path"], "size": len(data)}
        if method == "GET" and route == "/files":
            path = query["path"]
            if path not in self.files:
                return {"path": path, "content": "", "error": "missing"}
            data = self.files[path]
            return {"path": path, "content": base64.b64encode(data).decode(), "is_base64": True,
                    "size": len(data), "mode": 0o100644, "is_dir": False}
        if method == "DELETE" and route == "/files":
            return {"success": self.files.pop(query["path"], None) is not None}
        if method == "GET" and route == "/files/list":
            files = [{"name": p.rsplit("/", 1)[-1], "path": p, "size": len(d), "is_dir": False,
                      "mode": 0o100644, "mod_time": 1700000000000} for p, d in sorted(self.files.items())]
            return {"path": query["path"], "files": files, "total": len(files)}
        return None
