"""Interleaved timing shared by the Python-level benchmarks: every round runs
each candidate's block of operations once, the order reversed from one round
to the next, with a short pause between blocks (so that one candidate's idle
threads, such as BLAS's spinning workers, do not eat into the next). Reported:
the median over the rounds and the spread (min-max) of the wall time per
operation, and the process CPU time per operation (every thread of this
process; servers in child processes are not counted).

A candidate whose work runs in another process (a worker, a client in a
child) names a third element, a function returning that process's CPU
seconds so far (from its own rusage); its CPU per operation is then read from
there, and the harness's own CPU per operation is kept apart (`harness`), so
a harness that dominates shows."""

import inspect
import json
import statistics
import subprocess
import sys
import time

PAUSE_S = 0.3


async def interleave(candidates, rounds, n, harness=None):
    """candidates: [(name, block)] or [(name, block, cpu_clock)], block(n)
    runs n operations (plain or async). Returns {name: ([wall s/op], [cpu
    s/op])}, one entry per round; `harness`, a dict when given, gets {name:
    [this process's CPU s/op]}."""
    results = {c[0]: ([], []) for c in candidates}
    for r in range(rounds):
        order = candidates if r % 2 == 0 else candidates[::-1]
        for name, block, *clock in order:
            cpu_clock = clock[0] if clock else time.process_time
            time.sleep(PAUSE_S)
            cpu, own = cpu_clock(), time.process_time()
            wall = time.perf_counter()
            done = block(n)
            if inspect.isawaitable(done):
                await done
            wall = time.perf_counter() - wall
            own = time.process_time() - own
            results[name][0].append(wall / n)
            results[name][1].append((cpu_clock() - cpu) / n)
            if harness is not None:
                harness.setdefault(name, []).append(own / n)
    return results


def spread(values, scale=1.0, digits=1):
    """"median (min-max)" of values times scale."""
    v = [x * scale for x in values]
    return f"{statistics.median(v):.{digits}f} ({min(v):.{digits}f}-{max(v):.{digits}f})"


def report(title, results, native, unit="ms", scale=1e3):
    """One line per candidate; on the other candidates' lines, the native
    candidate's speed relative to them (their median time over its median)
    and the spread of that ratio over the rounds (each round's pair of
    blocks, which ran side by side)."""
    print(title)
    native_wall = results[native][0]
    native_median = statistics.median(native_wall)
    for name, (wall, cpu) in results.items():
        samples = [w * scale for w in wall]
        line = (f"  {name:<32} {statistics.median(samples):8.3f} {unit}/op "
                f"(spread {min(samples):.3f}-{max(samples):.3f})  cpu {statistics.median(cpu) * scale:8.3f} {unit}/op")
        if name != native:
            per_round = [w / n for w, n in zip(wall, native_wall)]
            line += (f"  {native} {statistics.median(wall) / native_median:5.2f}x as fast"
                     f" (rounds {min(per_round):.2f}-{max(per_round):.2f}x)")
        print(line)


class CommandedProcess:
    """A candidate's process, driven one line at a time: `command` writes a
    line and returns the JSON line it answers (its rusage, say); closing its
    stdin ends it. A Python script's arguments by default; `program` runs
    another executable instead."""

    def __init__(self, args, env, what, program=None):
        self.what = what
        argv = [program, *args] if program else [sys.executable, *args]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)

    def read(self):
        """The next JSON line the process writes."""
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the {self.what} process exited")
        return json.loads(line)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.read()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
