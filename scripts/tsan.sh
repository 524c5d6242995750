#!/usr/bin/env bash
# Every C++ test suite under ThreadSanitizer (the `tsan` preset, build/tsan).
#
# The suites that cross the system's gRPC (client, adk, worker) need two
# allowances, because gRPC and Abseil are not built with ThreadSanitizer and
# their synchronisation is invisible to it: accesses that uninstrumented
# libraries make in their own code are not tracked there
# (ignore_noninstrumented_modules), and scripts/tsan.supp names the few gRPC++
# header functions whose ordering gRPC provides. A race with an access in our
# code, also one made from a gRPC callback, is still reported. The file says
# what each entry is for and why. The other suites run with neither.
#
# Any report makes that suite fail (exit code 66). The fork tests that start
# threads in a forked child skip themselves here (ThreadSanitizer does not
# support that); the dev and asan runs cover them.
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
. scripts/venv.sh
cmake --preset tsan -DKAVRO_BUILD_PYTHON=OFF >/dev/null
targets=()
for s in "${SUITES[@]}"; do targets+=("kavro_${s}_tests"); done
ninja -C "$BUILD_DIR" -j "$JOBS" "${targets[@]}"

# halt_on_error stays off so that one run lists every report.
GRPC_SUITES=(client adk worker)
plain=() grpc=()
for s in "${SUITES[@]}"; do
  if [[ " ${GRPC_SUITES[*]} " == *" $s "* ]]; then grpc+=("$s"); else plain+=("$s"); fi
done
BASE_OPTIONS="second_deadlock_stack=1 history_size=4 exitcode=66"
SUPP="$PWD/scripts/tsan.supp"
cd "$BUILD_DIR"
status=0
if ((${#plain[@]})); then
  TSAN_OPTIONS="$BASE_OPTIONS" ctest --output-on-failure -j "$JOBS" -R "^($(IFS='|'; echo "${plain[*]}"))\$" || status=1
fi
if ((${#grpc[@]})); then
  TSAN_OPTIONS="$BASE_OPTIONS suppressions=$SUPP ignore_noninstrumented_modules=1" \
    ctest --output-on-failure -j "$JOBS" -R "^($(IFS='|'; echo "${grpc[*]}"))\$" || status=1
fi
exit $status
