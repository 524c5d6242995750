"""The development platform in a child process (run_devplatform.py), driven
with one JSON command per line.

For tests whose code keeps the interpreter lock while it waits for the
platform (the durable context's controls do): a platform served from a thread
of the same process would need that lock to answer.

    with DevPlatformProcess({"coordinator": {"runtime_service": {"auto_reply": True}}}) as p:
        os.environ["KAVRO_COORDINATOR_ENDPOINT"] = p.address
        ...
        (stream, request), = p.runtime_requests("timer_sleep")
"""

from __future__ import annotations

import base64
import json
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Optional

from api.v1 import coordinator_pb2 as co
from api.v1 import runtime_service_pb2 as rs

RUN_SCRIPT = Path(__file__).resolve().parents[1] / "run_devplatform.py"


class DevPlatformProcess:
    def __init__(self, config: Optional[dict] = None, timeout: float = 60.0, port: int = 0) -> None:
        self._proc = subprocess.Popen([sys.executable, str(RUN_SCRIPT), json.dumps(config or {}), str(port)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._buffer = b""
        try:
            hello = self._read(timeout)
        except BaseException:
            self.close()
            raise
        self.address: str = hello["address"]
        self.port: int = hello["port"]

    def __enter__(self) -> "DevPlatformProcess":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        """Stops the platform (it ends when its stdin closes), killing it after 10 s."""
        if self._proc.poll() is not None:
            return
        self.thaw()  # a frozen platform cannot read its stdin
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        try:
            self._proc.wait(10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._proc.stdout.close()

    @property
    def pid(self) -> int:
        return self._proc.pid

    def kill(self) -> None:
        """Kills the platform with SIGKILL (a crash: nothing is closed cleanly) and reaps it."""
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait(10)
        for pipe in (self._proc.stdin, self._proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass

    def freeze(self) -> None:
        """Stops the platform with SIGSTOP: its sockets stay open, nothing answers."""
        os.kill(self._proc.pid, signal.SIGSTOP)

    def thaw(self) -> None:
        os.kill(self._proc.pid, signal.SIGCONT)

    def command(self, op: str, **fields: Any) -> dict:
        """Sends one command and returns its answer; an {"error": ...} answer raises RuntimeError.

        A "timeout" field goes to the platform with the command (how long a
        wait_* command waits there); the answer is awaited that long plus a
        margin, or 60 s for commands without one."""
        self._proc.stdin.write((json.dumps({"op": op, **fields}) + "\n").encode())
        self._proc.stdin.flush()
        wait = fields.get("timeout")
        reply = self._read(60.0 if wait is None else float(wait) + 10.0)
        if "error" in reply:
            raise RuntimeError(f"platform: {reply['error']}")
        return reply

    def configure(self, **services: dict) -> None:
        """The driver's configuration, e.g. configure(coordinator={"runtime_service": {...}})."""
        self.command("configure", config=services)

    def streams(self) -> list[dict]:
        return self.command("streams")["streams"]

    def wait_streams(self, count: int, timeout: float = 10.0, registered: bool = True) -> list[dict]:
        return self.command("wait_streams", count=count, timeout=timeout, registered=registered)["streams"]

    @staticmethod
    def service_messages(stream: dict) -> list[co.ServiceMessage]:
        """The decoded ServiceMessages one stream received, registration first."""
        return [co.ServiceMessage.FromString(base64.b64decode(m["_raw"])) for m in stream["received"]]

    def runtime_requests(self, operation: Optional[str] = None) -> list[tuple[int, rs.RuntimeServiceRequest]]:
        """(stream index, request) of every RuntimeServiceRequest the platform received."""
        return self._decode(self.command("runtime_requests", operation=operation)["requests"])

    def wait_runtime_requests(self, count: int, timeout: float = 10.0,
                              operation: Optional[str] = None) -> list[tuple[int, rs.RuntimeServiceRequest]]:
        reply = self.command("wait_runtime_requests", count=count, timeout=timeout, operation=operation)
        return self._decode(reply["requests"])

    def send(self, message: co.RuntimeMessage) -> None:
        """Pushes one RuntimeMessage on the latest stream."""
        from google.protobuf import json_format

        self.command("send", message=json_format.MessageToDict(message, preserving_proto_field_name=True))

    def close_stream(self, code: str = "OK", details: str = "") -> None:
        self.command("close_stream", code=code, details=details)

    @staticmethod
    def _decode(requests: list[dict]) -> list[tuple[int, rs.RuntimeServiceRequest]]:
        return [(r["stream"], rs.RuntimeServiceRequest.FromString(base64.b64decode(r["_raw"]))) for r in requests]

    def _read(self, timeout: float) -> dict:
        deadline = time.monotonic() + timeout
        fd = self._proc.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the development platform did not answer in time")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                raise RuntimeError("the development platform exited")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)
