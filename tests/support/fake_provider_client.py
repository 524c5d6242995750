"""Drives the fake model provider (sdk/sdk-core/tests/lm/fake_provider.py) as a
child process on a free loopback port: script answers, read its request log,
release held pieces. The one client of that server, shared by the tests, the
benchmarks and the demo (tests/lm/fakeprovider.py adds the answer builders)."""

import json
import subprocess
import sys
import urllib.request
from pathlib import Path

FAKE_PROVIDER = Path(__file__).resolve().parents[2] / "sdk" / "sdk-core" / "tests" / "lm" / "fake_provider.py"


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

    def script(self, *answers, reset=True, embeddings=None):
        body = {"reset": reset, "responses": list(answers)}
        if embeddings is not None:
            body["embeddings"] = embeddings
        self._call("POST", "/__script", body)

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
