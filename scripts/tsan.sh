#!/usr/bin/env bash
# Every C++ test suite under ThreadSanitizer (the `tsan` preset, build/tsan).
#
# The system's gRPC and Abseil are not built with ThreadSanitizer, so it cannot
# see their synchronisation: scripts/tsan.supp silences reports whose racing
# access is itself inside one of their functions (race_top: the top frame of
# a stack), and nothing else. A race with an access in our code, also one made
# from a gRPC callback, is reported. The file says what each entry is for.
#
# Fork tests start threads in a forked child, which ThreadSanitizer allows
# with die_after_fork=0. Any report makes that suite fail (exit code 66).
#
#   scripts/tsan.sh              # all suites
#   scripts/tsan.sh worker mcp   # some suites
# KAVRO_JOBS bounds the build and test parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${KAVRO_JOBS:-$(nproc)}
BUILD_DIR=build/tsan
if (($#)); then
  SUITES=("$@")
else
  SUITES=(runtime foundation http journal lm chat webhook eval telemetry mcp memory_service sandbox
          worker_binding client adk worker)
fi

scripts/setup.sh
cmake --preset tsan -DKAVRO_BUILD_PYTHON=OFF >/dev/null
targets=()
for s in "${SUITES[@]}"; do targets+=("kavro_${s}_tests"); done
ninja -C "$BUILD_DIR" -j "$JOBS" "${targets[@]}"

# halt_on_error stays off so that one run lists every report.
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 history_size=4 exitcode=66 die_after_fork=0"
regex=$(IFS='|'; echo "^(${SUITES[*]})\$")
cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" -R "$regex"
