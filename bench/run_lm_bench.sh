#!/usr/bin/env bash
# Chat Completions stream decoding: C++ decoder vs the pure-Python baseline,
# measured in one run and printed as a ratio.
# Usage: bench/run_lm_bench.sh [build-dir]   (default build/bench)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
python="${KAVRO_TEST_PYTHON:-python3}"
if [[ ! -x "$build/bench/lm_stream_decode_bench" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DKAVRO_BUILD_BENCH=ON -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_PYTHON=OFF >/dev/null
  ninja -C "$build" lm_stream_decode_bench >/dev/null
fi
cpp=$("$build/bench/lm_stream_decode_bench" --benchmark_format=json --benchmark_min_time=1 2>/dev/null |
  "$python" -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["items_per_second"])')
py=$("$python" "$root/bench/lm_stream_decode_baseline.py")
"$python" - "$cpp" "$py" <<'PY'
import sys
cpp, py = float(sys.argv[1]), float(sys.argv[2])
print(f"chat stream decode: C++ {cpp:,.0f} events/s, Python {py:,.0f} events/s, ratio {cpp / py:.1f}x")
PY
