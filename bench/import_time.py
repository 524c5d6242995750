"""Import time of kavro._core as a ratio to a bare interpreter start.

Each round starts one `python -c pass` and one `python -c "import kavro._core"`,
side by side, the order reversed from one round to the next
(bench/interleave.py), so machine load affects both sides alike. Printed: the
median and spread (min-max) of each side's wall time per start, the children's
CPU time per start, and the ratio of the two starts of each round (median and
spread). With KAVRO_BUILD_DIR set, the children import the module built there.

Run:  [KAVRO_BUILD_DIR=build/<dir>] .venv/bin/python bench/import_time.py [rounds]
"""
import asyncio
import os
import resource
import statistics
import subprocess
import sys

from interleave import interleave, spread

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
ENV = dict(os.environ)
if os.environ.get("KAVRO_BUILD_DIR"):
    ENV["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(os.environ["KAVRO_BUILD_DIR"], "python")] + ([ENV["PYTHONPATH"]] if ENV.get("PYTHONPATH") else []))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def starts(code):
    def block(n):
        for _ in range(n):
            subprocess.run([sys.executable, "-c", code], check=True, env=ENV)
    return block


def main():
    candidates = [("python -c pass", starts("pass"), children_cpu),
                  ("import kavro._core", starts("import kavro._core"), children_cpu)]
    results = asyncio.run(interleave(candidates, ROUNDS, 1))
    print(f"{ROUNDS} rounds, one start of each per round, order alternating")
    for name, (wall, cpu) in results.items():
        print(f"  {name:<20} {spread(wall, 1e3, 2)} ms   cpu {statistics.median(cpu) * 1e3:6.2f} ms")
    ratios = [m / b for b, m in zip(results["python -c pass"][0], results["import kavro._core"][0])]
    print(f"  ratio per round      {spread(ratios, 1.0, 2)}x")


if __name__ == "__main__":
    main()
