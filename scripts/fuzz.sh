#!/usr/bin/env bash
# Runs the libFuzzer targets under AddressSanitizer, UndefinedBehaviorSanitizer
# and leak detection, each for KAVRO_FUZZ_SECONDS (default 30):
#   decode_runtime_message  the strict decoder of coordinator envelopes
#   slack_event             Slack webhook bodies through the chat event parser
#   percent_decode          percent decoding of key=value lists
#   json_reader             the fast JSON reader against the exact one
#   sse_splitter            server-sent-event splitting across network pieces
# KAVRO_FUZZ_JOBS (else KAVRO_JOBS, else all cores) bounds the parallelism of
# their build. KAVRO_FUZZ_TARGETS picks some of them (blank-separated names). Fails when a
# fuzzer finds a crash, a leak, a timeout or a broken invariant; the input
# that did it is left in build/fuzz/artifacts/<target>/.
#
# Builds with clang 19 in its own tree (build/fuzz): libstdc++ 12's
# std::expected needs full C++20 concepts, which older Debian 12 clangs lack.
# Only the fuzz targets, the seed writer and the generated protocol code are
# built. The corpora in build/fuzz/corpus/ grow from run to run.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN=${KAVRO_FUZZ_SECONDS:-30}
JOBS=${KAVRO_FUZZ_JOBS:-${KAVRO_JOBS:-$(nproc)}}
TARGETS=(${KAVRO_FUZZ_TARGETS:-decode_runtime_message slack_event percent_decode json_reader sse_splitter})
BUILD_DIR=build/fuzz
CLANG_VERSION=19

scripts/setup.sh
. scripts/venv.sh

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
build_targets=()
for t in "${TARGETS[@]}"; do build_targets+=("${t}_fuzz"); done
[[ " ${TARGETS[*]} " == *" decode_runtime_message "* ]] && build_targets+=(runtime_message_seeds)
ninja -C "$BUILD_DIR" -j "$JOBS" "${build_targets[@]}"

FUZZ_DIR=$BUILD_DIR/sdk/sdk-core/fuzz
status=0
for t in "${TARGETS[@]}"; do
  SEEDS=$BUILD_DIR/corpus/${t}_seeds
  CORPUS=$BUILD_DIR/corpus/$t
  ARTIFACTS=$BUILD_DIR/artifacts/$t
  rm -rf "$SEEDS"
  mkdir -p "$SEEDS" "$CORPUS" "$ARTIFACTS"
  if [ "$t" = decode_runtime_message ]; then
    "$FUZZ_DIR/runtime_message_seeds" "$SEEDS"
  else
    cp sdk/sdk-core/fuzz/seeds/"$t"/* "$SEEDS"/
  fi

  LOG=$BUILD_DIR/$t.log
  echo "[fuzz] ${t}_fuzz for ${SECONDS_TO_RUN}s (log: $LOG)"
  set +e
  UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "$FUZZ_DIR/${t}_fuzz" \
    -max_total_time="$SECONDS_TO_RUN" -detect_leaks=1 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$ARTIFACTS/" \
    "$CORPUS" "$SEEDS" >"$LOG" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -n 60 "$LOG"
    echo "[fuzz] ${t}_fuzz FAILED (exit $rc); reproduce with: $FUZZ_DIR/${t}_fuzz <artifact>"
    ls -1 "$ARTIFACTS"
    status=1
    continue
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$LOG" || true
  echo "[fuzz] ${t}_fuzz: no crash or leak found; corpus: $(ls "$CORPUS" | wc -l) inputs"
done
exit $status
