#!/usr/bin/env bash
# Model stream decoding: the C++ decoders vs pure-Python baselines of the same
# events, measured in one run and printed as ratios (Chat Completions and
# Anthropic Messages streams). The Chat Completions line also shows MB/s beside
# memchr over the same bytes; its C++ side turns every stream item into the
# Python API's StreamChunk object and reads its text, as a caller would.
# Usage: bench/run_lm_bench.sh [build-dir]   (default build/bench)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
# The project's environment (scripts/setup.sh makes it).
python="${KAVRO_TEST_PYTHON:-$root/.venv/bin/python}"
export PATH="$(dirname "$python"):$PATH"
if [[ ! -x "$build/bench/lm_stream_decode_bench" || ! -x "$build/bench/lm_anthropic_stream_bench" ]]; then
  if [[ -f "$build/CMakeCache.txt" ]]; then
    # An existing tree (a development build, say) keeps its other settings.
    cmake -S "$root" -B "$build" -DKAVRO_BUILD_BENCH=ON -DKAVRO_BUILD_PYTHON=ON >/dev/null
  else
    cmake -S "$root" -B "$build" -G Ninja -DKAVRO_BUILD_BENCH=ON -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_PYTHON=ON >/dev/null
  fi
  ninja -C "$build" -j3 lm_stream_decode_bench lm_anthropic_stream_bench >/dev/null
fi
# "<benchmark name> <items/s> <bytes/s>" lines of one executable.
rates() {
  "$1" --benchmark_format=json --benchmark_min_time=1 2>/dev/null |
    "$python" -c 'import json,sys
for b in json.load(sys.stdin)["benchmarks"]:
    print(b["name"], b["items_per_second"], b.get("bytes_per_second", 0))'
}
report() {
  "$python" - "$1" "$2" "$3" <<'PY'
import sys
name, cpp, py = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
print(f"{name}: C++ {cpp:,.0f} events/s, Python {py:,.0f} events/s, ratio {cpp / py:.1f}x")
PY
}
# Both sides run twice, interleaved, and keep their better run: on a shared
# machine a burst of load then hits one side less often.
chat="$(rates "$build/bench/lm_stream_decode_bench")"
chat_py="$("$python" "$root/bench/lm_stream_decode_baseline.py")"
chat2="$(rates "$build/bench/lm_stream_decode_bench")"
chat_py2="$("$python" "$root/bench/lm_stream_decode_baseline.py")"
"$python" - "$chat_py" "$chat_py2" <<PY
import sys
rows = {}
for text in ("""$chat""", """$chat2"""):
    for n, i, b in (l.split() for l in text.splitlines()):
        if n not in rows or float(i) > rows[n][0]:
            rows[n] = (float(i), float(b))
py = max(float(sys.argv[1]), float(sys.argv[2]))
full, core, scan = rows["BM_ChatStreamDecode"], rows["BM_ChatStreamDecodeCore"], rows["BM_Memchr"]
bytes_per_event = full[1] / full[0]
mb = lambda b: b / 1e6
print(f"chat stream decode: C++ with Python objects {full[0]:,.0f} events/s ({mb(full[1]):,.0f} MB/s), "
      f"Python {py:,.0f} events/s ({mb(py * bytes_per_event):,.0f} MB/s), ratio {full[0] / py:.1f}x")
print(f"  C++ items only {core[0]:,.0f} events/s ({mb(core[1]):,.0f} MB/s, ratio {core[0] / py:.1f}x); "
      f"memchr over the same bytes {mb(scan[1]):,.0f} MB/s")
PY
anthropic="$(rates "$build/bench/lm_anthropic_stream_bench" | head -1 | cut -d' ' -f2)"
report "anthropic stream decode" "$anthropic" "$("$python" "$root/bench/lm_anthropic_stream_baseline.py")"
