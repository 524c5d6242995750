#!/usr/bin/env bash
# Runs every test, in stages: set-up, the build (module, C++ tests), the layer
# check, the C++ GoogleTest binaries (ctest), short libFuzzer runs, the Python
# tests (pytest) against the build tree, and the Python tests again against the
# repaired wheel in a plain virtual environment (scripts/wheel_test.sh). Each
# stage's output goes to the terminal and to its own log under
# build/test-logs/; the run ends with one line per stage (pass, fail or
# skipped, its time and its log). Fails when any stage fails or when pytest
# collects nothing. KAVRO_JOBS bounds the parallelism of the build, of ctest
# and of the fuzzers' build (all cores when unset).
set -uo pipefail
cd "$(dirname "$0")/.."
export KAVRO_BUILD_DIR=${KAVRO_BUILD_DIR:-$PWD/build/ci}
LOGS=build/test-logs
rm -rf "$LOGS"
mkdir -p "$LOGS"

summary=()
status=0
# stage NAME COMMAND...: runs the command with its output also in $LOGS/NAME.log.
stage() {
  local name=$1 log=$LOGS/$1.log start=$SECONDS rc
  shift
  echo "[test] === $name"
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  local verdict=pass
  if [ "$rc" -ne 0 ]; then verdict="FAIL (exit $rc)"; status=1; fi
  summary+=("$(printf '%-10s %-16s %5d s  %s' "$name" "$verdict" $((SECONDS - start)) "$log")")
  return "$rc"
}
skip() {
  summary+=("$(printf '%-10s %-16s %5s    %s' "$1" "skipped" "-" "$2")")
}

# pytest spreads the tests over parallel worker processes (pytest-xdist), test
# by test: most of the suite's time is spent waiting on peers, child processes
# and timers, not computing, so twice as many workers as CPUs keep a small
# machine busy. KAVRO_TEST_WORKERS sets the count (0 runs every test in this
# process, one after another).
workers=$(( $(nproc) * 2 ))
PYTEST_WORKERS=${KAVRO_TEST_WORKERS:-$(( workers > 8 ? 8 : workers ))}
PYTEST_PARALLEL=(-n "$PYTEST_WORKERS" --dist load)

pytest_run() {
  "$PY" -m pytest tests -q -p no:cacheprovider "${PYTEST_PARALLEL[@]}"
  local rc=$?
  [ $rc -eq 5 ] && echo "pytest collected no tests"
  return $rc
}

built=0
if stage setup scripts/setup.sh; then
  . scripts/venv.sh
  # The test build treats warnings in the project's own code as errors. The
  # demo's build (scripts/demo.sh) uses the same tree and flags, so after it
  # this compiles only the C++ tests and the test-only extension.
  KAVRO_WERROR=ON stage build scripts/build.sh && built=1
fi
if [ $built -eq 1 ]; then
  # Each folder of sdk/sdk-core/src, and the module's binding/ and src/, includes only what its
  # layer-table line declares.
  stage layers "$PY" scripts/check_layers.py --layers "$KAVRO_BUILD_DIR/kavro_layers.txt" --src sdk/sdk-core/src
  stage ctest bash -c 'cd "$KAVRO_BUILD_DIR" && ctest --output-on-failure -j "${KAVRO_JOBS:-$(nproc)}"'
  # Short libFuzzer runs of the decoders and parsers (their own clang build).
  KAVRO_FUZZ_SECONDS=${KAVRO_FUZZ_SECONDS:-20} stage fuzz scripts/fuzz.sh
  stage pytest pytest_run
  # The repaired wheel with its declared dependencies, in a plain environment
  # (the run above imports the build tree's module).
  stage wheel scripts/wheel_test.sh "" "${PYTEST_PARALLEL[@]}"
else
  for s in layers ctest fuzz pytest wheel; do skip "$s" "(no build)"; done
fi

echo
echo "[test] summary"
for line in "${summary[@]}"; do echo "  $line"; done
if [ $status -eq 0 ]; then echo "[test] all stages passed"; else echo "[test] FAILED"; fi
exit $status
