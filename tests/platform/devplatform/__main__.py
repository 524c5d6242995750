"""Runs the development platform until Ctrl+C: python -m devplatform (from tests/platform)."""

import signal
import threading

from . import DevPlatform

with DevPlatform() as platform:
    print(f"coordinator, engine and execution engine at {platform.address}", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
