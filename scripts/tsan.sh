#!/usr/bin/env bash
# C++ tests under ThreadSanitizer (build/tsan), for the subsystems whose tests
# do not cross gRPC: the async runtime, the JSON toolkit and the rest of the
# foundation, the journal queue and checkpoint paths (in-process backends),
# the language-model clients (local HTTP servers), chat, webhooks, evaluation,
# telemetry without OTLP export, and the worker binding's conversions and
# dispatch bridge. The suppression file (scripts/tsan.supp) names only frames
# inside the system's gRPC and Abseil libraries.
# KAVRO_JOBS bounds the build and test parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${KAVRO_JOBS:-$(nproc)}
BUILD_DIR=build/tsan
SUITES=(runtime foundation journal lm chat webhook eval telemetry worker_binding)

scripts/setup.sh
. scripts/venv.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DKAVRO_TSAN=ON -DKAVRO_BUILD_TESTS=ON -DKAVRO_BUILD_PYTHON=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for s in "${SUITES[@]}"; do targets+=("kavro_${s}_tests"); done
ninja -C "$BUILD_DIR" -j "$JOBS" "${targets[@]}"

# halt_on_error stays off so that one run lists every report; any report makes
# the binary exit with 66.
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 history_size=4 exitcode=66"
regex=$(IFS='|'; echo "^(${SUITES[*]})\$")
cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" -R "$regex"
