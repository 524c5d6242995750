"""Log records through the console layer, two builds side by side: each
build's kavro._core runs in a child process of its own that sets telemetry up
(an unused local port as the collector, the OTLP log export off) with the
console at info, its standard output on /dev/null, and, per block, forwards n
Python log records (log_from_python: the message and eight fields escaped and
written, one line each). Half the messages carry text beyond ASCII. Reported
per record: wall time of the block and the child's CPU.

Run:  python bench/console_log_bench.py BUILD_DIR_A BUILD_DIR_B [records per block] [rounds]
      (BUILD_DIR_A is the one the ratios are given for, e.g. the tree under test)
"""

import asyncio
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from interleave import CommandedProcess, interleave, report  # noqa: E402

CHILD = r"""
import json, os, resource, sys
# The answers go on a copy of standard output; the console lines to /dev/null.
answers = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
from kavro import _core as core
core.init_telemetry("bench", "1.0.0")
messages = ["GET /v1/orders/18273 answered 200 in 12 ms for tenant acme-prod, 3 rows",
            "Réponse reçue de l'agent « planificateur » après 3 essais — résultat validé"]
attributes = {"component": "planner", "step": "3"}
for line in sys.stdin:
    for i in range(int(line)):
        core.log_from_python("info", messages[i & 1], target="app.orders", module_path="app.orders",
                             filename="orders.py", line=120, run_id="run-7f3a", attributes=attributes)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"cpu": usage.ru_utime + usage.ru_stime}), file=answers, flush=True)
"""


def child(build, endpoint):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "KAVRO_"))}
    env.update({"PYTHONPATH": os.path.join(os.path.abspath(build), "python"), "OTEL_EXPORTER_OTLP_ENDPOINT": endpoint,
                "KAVRO_LOG": "kavro_sdk_python=info", "KAVRO_OTEL_LOG_FILTER": "off", "NO_COLOR": "1"})
    return CommandedProcess(["-c", CHILD], env, build)


def main():
    a, b = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 50000
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    with socket.socket() as s:  # a port with nobody behind it: nothing is exported anyway
        s.bind(("127.0.0.1", 0))
        endpoint = f"http://127.0.0.1:{s.getsockname()[1]}"
    procs = {name: child(name, endpoint) for name in (a, b)}
    cpu = {name: 0.0 for name in procs}

    def block_of(name):
        def block(count):
            cpu[name] = procs[name].command(str(count))["cpu"]
        return block

    try:
        for name in procs:  # set-up, outside the rounds
            block_of(name)(1000)
        results = asyncio.run(interleave([(name, block_of(name), lambda name=name: cpu[name]) for name in procs],
                                         rounds, n))
    finally:
        for p in procs.values():
            p.close()
    report(f"{n} log records per block, formatted and written to the console (child CPU)", results, native=a,
           unit="us", scale=1e6)


if __name__ == "__main__":
    main()
