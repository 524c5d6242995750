#!/usr/bin/env bash
# Fuzzes the strict decoder of coordinator envelopes (decode_runtime_message)
# with libFuzzer under AddressSanitizer, UndefinedBehaviorSanitizer and leak
# detection, for KAVRO_FUZZ_SECONDS (default 30). Fails when the fuzzer finds a
# crash, a leak, a timeout or a broken round trip; the input that did it is
# left in build/fuzz/artifacts/.
#
# Builds with clang 19 in its own tree (build/fuzz): libstdc++ 12's
# std::expected needs full C++20 concepts, which older Debian 12 clangs lack.
# Only the fuzz target, the seed writer and the generated protocol code are
# built. The corpus in build/fuzz/corpus/ grows from run to run.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN=${KAVRO_FUZZ_SECONDS:-30}
JOBS=${KAVRO_FUZZ_JOBS:-$(nproc)}
BUILD_DIR=build/fuzz
CLANG_VERSION=19

scripts/setup.sh

APT_PACKAGES=("clang-$CLANG_VERSION" "libclang-rt-$CLANG_VERSION-dev")
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[fuzz] apt-get install ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The compiler is fixed at the first configure; naming it again each time
# keeps a tree configured with another compiler from being reused silently.
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_C_COMPILER="clang-$CLANG_VERSION" -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" \
  -DKAVRO_FUZZ=ON -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_PYTHON=OFF >/dev/null
ninja -C "$BUILD_DIR" -j "$JOBS" decode_runtime_message_fuzz runtime_message_seeds

FUZZ_DIR=$BUILD_DIR/sdk/sdk-core/fuzz
SEEDS=$BUILD_DIR/corpus/runtime_message_seeds
CORPUS=$BUILD_DIR/corpus/runtime_message
ARTIFACTS=$BUILD_DIR/artifacts
rm -rf "$SEEDS"
mkdir -p "$SEEDS" "$CORPUS" "$ARTIFACTS"
"$FUZZ_DIR/runtime_message_seeds" "$SEEDS"

LOG=$BUILD_DIR/fuzz.log
echo "[fuzz] decode_runtime_message_fuzz for ${SECONDS_TO_RUN}s (log: $LOG)"
set +e
UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
  "$FUZZ_DIR/decode_runtime_message_fuzz" \
  -max_total_time="$SECONDS_TO_RUN" -detect_leaks=1 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$ARTIFACTS/" \
  "$CORPUS" "$SEEDS" >"$LOG" 2>&1
rc=$?
set -e
if [ $rc -ne 0 ]; then
  tail -n 60 "$LOG"
  echo "[fuzz] FAILED (exit $rc); reproduce with: $FUZZ_DIR/decode_runtime_message_fuzz <artifact>"
  ls -1 "$ARTIFACTS"
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$LOG" || true
echo "[fuzz] no crash or leak found; corpus: $(ls "$CORPUS" | wc -l) inputs"
