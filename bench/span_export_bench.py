"""Spans through the whole OTLP pipeline, two builds side by side: each build's
kavro._core runs in a child process of its own that sets telemetry up against
one fake collector (tests/telemetry/collector.py, in this process) and, per
block, creates and ends n spans (queued, batched and exported by the batch
worker's thread) and flushes them. Reported per span: wall time of the block
and the child's CPU (every thread of it, the export thread included).

Run:  python bench/span_export_bench.py BUILD_DIR_A BUILD_DIR_B [spans per block] [rounds]
      (BUILD_DIR_A is the one the ratios are given for, e.g. the tree under test)
"""

import asyncio
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "telemetry"))

from collector import Collector  # noqa: E402
from interleave import CommandedProcess, interleave, report  # noqa: E402

CHILD = r"""
import json, resource, sys, types
context = types.ModuleType("kavro.context")
context.get_current_context = lambda: None
sys.modules["kavro.context"] = context
from kavro import _core as core
core.init_telemetry(sys.argv[1], "1.0.0")
for line in sys.stdin:
    for i in range(int(line)):
        core.create_span("s", "task").end(None)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"cpu": usage.ru_utime + usage.ru_stime}), flush=True)
"""


def child(build, endpoint, app):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "KAVRO_"))}
    env.update({"PYTHONPATH": os.path.join(os.path.abspath(build), "python"), "OTEL_EXPORTER_OTLP_ENDPOINT": endpoint,
                "OTEL_BSP_SCHEDULE_DELAY": "50", "OTEL_BSP_MAX_QUEUE_SIZE": "1000000", "KAVRO_LOG": "error",
                "NO_COLOR": "1"})
    return CommandedProcess(["-c", CHILD, app], env, build)


def main():
    a, b = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    with Collector() as collector:
        apps = {a: "bench-a", b: "bench-b"}
        procs = {name: child(name, collector.endpoint, app) for name, app in apps.items()}
        made = {name: 0 for name in procs}
        cpu = {name: 0.0 for name in procs}

        def received(app):
            with collector.lock:
                return sum(len(ss.spans) for req in collector.traces for rs in req.resource_spans
                           for kv in rs.resource.attributes
                           if kv.key == "kavro.app_name" and kv.value.string_value == app
                           for ss in rs.scope_spans)

        def block_of(name):
            def block(count):
                procs[name].command(str(count))
                made[name] += count
                # The block ends when the collector holds every span of it.
                deadline = time.monotonic() + 120
                while received(apps[name]) < made[name] and time.monotonic() < deadline:
                    time.sleep(0.002)
                if received(apps[name]) < made[name]:
                    raise RuntimeError(f"{name}: spans did not all arrive")
                cpu[name] = procs[name].command("0")["cpu"]
            return block

        def clock_of(name):
            return lambda: cpu[name]

        try:
            for name in procs:  # set-up and first connection, outside the rounds
                block_of(name)(1000)
            results = asyncio.run(interleave([(name, block_of(name), clock_of(name)) for name in procs], rounds, n))
        finally:
            for p in procs.values():
                p.close()
    report(f"{n} spans per block, created, ended and exported (child CPU, export thread included)", results,
           native=a, unit="us", scale=1e6)


if __name__ == "__main__":
    main()
