"""Interleaved timing shared by the Python-level benchmarks: every round runs
each candidate's block of operations once, the order reversed from one round
to the next, with a short pause between blocks (so that one candidate's idle
threads, such as BLAS's spinning workers, do not eat into the next). Reported:
the median over the rounds and the spread (min-max) of the wall time per
operation, and the process CPU time per operation (every thread of this
process; servers in child processes are not counted)."""

import inspect
import statistics
import time

PAUSE_S = 0.3


async def interleave(candidates, rounds, n):
    """candidates: [(name, block)], block(n) runs n operations (plain or
    async). Returns {name: ([wall s/op], [cpu s/op])}, one entry per round."""
    results = {name: ([], []) for name, _ in candidates}
    for r in range(rounds):
        order = candidates if r % 2 == 0 else candidates[::-1]
        for name, block in order:
            time.sleep(PAUSE_S)
            wall, cpu = time.perf_counter(), time.process_time()
            done = block(n)
            if inspect.isawaitable(done):
                await done
            results[name][0].append((time.perf_counter() - wall) / n)
            results[name][1].append((time.process_time() - cpu) / n)
    return results


def report(title, results, native, unit="ms", scale=1e3):
    """One line per candidate; on the other candidates' lines, the native
    candidate's speed relative to them (their median time over its median)."""
    print(title)
    native_median = statistics.median(results[native][0])
    for name, (wall, cpu) in results.items():
        samples = [w * scale for w in wall]
        line = (f"  {name:<32} {statistics.median(samples):8.3f} {unit}/op "
                f"(spread {min(samples):.3f}-{max(samples):.3f})  cpu {statistics.median(cpu) * scale:8.3f} {unit}/op")
        if name != native:
            line += f"  {native} {statistics.median(wall) / native_median:5.2f}x as fast"
        print(line)
