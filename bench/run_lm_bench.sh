#!/usr/bin/env bash
# Model stream decoding: the C++ decoders vs pure-Python baselines of the same
# events, measured in one run and printed as ratios (Chat Completions and
# Anthropic Messages streams).
# Usage: bench/run_lm_bench.sh [build-dir]   (default build/bench)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
python="${KAVRO_TEST_PYTHON:-python3}"
if [[ ! -x "$build/bench/lm_stream_decode_bench" || ! -x "$build/bench/lm_anthropic_stream_bench" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DKAVRO_BUILD_BENCH=ON -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_PYTHON=OFF >/dev/null
  ninja -C "$build" -j3 lm_stream_decode_bench lm_anthropic_stream_bench >/dev/null
fi
items_per_second() {
  "$1" --benchmark_format=json --benchmark_min_time=1 2>/dev/null |
    "$python" -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["items_per_second"])'
}
report() {
  "$python" - "$1" "$2" "$3" <<'PY'
import sys
name, cpp, py = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
print(f"{name}: C++ {cpp:,.0f} events/s, Python {py:,.0f} events/s, ratio {cpp / py:.1f}x")
PY
}
report "chat stream decode" "$(items_per_second "$build/bench/lm_stream_decode_bench")" \
  "$("$python" "$root/bench/lm_stream_decode_baseline.py")"
report "anthropic stream decode" "$(items_per_second "$build/bench/lm_anthropic_stream_bench")" \
  "$("$python" "$root/bench/lm_anthropic_stream_baseline.py")"
