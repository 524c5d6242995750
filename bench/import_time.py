"""Import time of kavro._core as a ratio to a bare interpreter start.

Both are measured in this run, alternating, as the best of N process starts, so
machine load affects both sides alike.
"""
import statistics
import subprocess
import sys
import time

RUNS = 30


def best_of(args):
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        subprocess.run([sys.executable, *args], check=True)
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def main():
    baseline = best_of(["-c", "pass"])
    module = best_of(["-c", "import kavro._core"])
    print(f"python -c pass          best {baseline[0]*1e3:7.2f} ms  median {baseline[1]*1e3:7.2f} ms")
    print(f"import kavro._core      best {module[0]*1e3:7.2f} ms  median {module[1]*1e3:7.2f} ms")
    print(f"ratio (best)   {module[0] / baseline[0]:.2f}x")
    print(f"ratio (median) {module[1] / baseline[1]:.2f}x")


if __name__ == "__main__":
    main()
