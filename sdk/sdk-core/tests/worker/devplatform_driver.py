"""The development platform for the worker's C++ end-to-end tests.

Runs tests/platform/run_devplatform.py's command loop with one more command:

  add_job   job (JobAssignment as JSON)   -> {"ok": true}; queued for PollJobs
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

PLATFORM_DIR = Path(__file__).resolve().parents[4] / "tests" / "platform"
sys.path.insert(0, str(PLATFORM_DIR))

import run_devplatform  # noqa: E402
from google.protobuf import json_format  # noqa: E402

from devplatform import DevPlatform, engine_pb2  # noqa: E402


def handle(platform: DevPlatform, cmd: dict) -> dict:
    if cmd["op"] == "add_job":
        platform.engine.add_job(json_format.ParseDict(cmd["job"], engine_pb2.JobAssignment()))
        return {"ok": True}
    return run_devplatform.handle(platform, cmd)


def main() -> int:
    config = json.loads(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] else {}
    with DevPlatform() as platform:
        run_devplatform.configure(platform, config)
        print(json.dumps({"address": platform.address, "port": platform.port}), flush=True)
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                reply = handle(platform, json.loads(line))
            except Exception as e:  # noqa: BLE001 - reported to the driver
                reply = {"error": f"{type(e).__name__}: {e}"}
            print(json.dumps(reply), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
