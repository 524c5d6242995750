#!/usr/bin/env bash
# Proves the delivery simulation can fail: applies each deliberate fault of
# the delivery (sdk/sdk-core/tests/worker/mutations/*.patch, one line each) to
# the tree in turn, rebuilds the worker's tests, runs the CI seeds of the
# simulation (stopping at the first that fails) and, when none does, its fault
# cases, and expects them to fail; then takes the fault out again. Prints, per
# fault, the first seed that caught it and the invariants it broke.
#
#   scripts/delivery_sim_mutations.sh            # every patch
#   scripts/delivery_sim_mutations.sh confirm-on-written
#
# Needs a configured build tree (build/ci, or KAVRO_BUILD_DIR) and a clean
# working tree for the files the patches touch. KAVRO_JOBS bounds the build.
# Exits 1 when a fault was not caught.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KAVRO_BUILD_DIR:-$root/build/ci}"
test="$build/sdk/sdk-core/kavro_worker_tests"
jobs="${KAVRO_JOBS:-3}"
patches=("$root"/sdk/sdk-core/tests/worker/mutations/*.patch)
if [[ $# -gt 0 ]]; then
  patches=()
  for name in "$@"; do patches+=("$root/sdk/sdk-core/tests/worker/mutations/$name.patch"); done
fi

rebuild() { ninja -C "$build" -j "$jobs" kavro_worker_tests >/dev/null; }

# The seeds, then (if no seed failed) the fault cases; a crash counts as
# caught, by the seed it was running.
verdict() {
  local out first broken
  out="$(KAVRO_SIM_SHOW=1 KAVRO_SIM_STOP_AT_FIRST=1 KAVRO_SIM_ANNOUNCE=1 "$test" --gtest_brief=1 \
           --gtest_filter='DeliverySim.SwarmOfSeeds' 2>&1 || true)"
  first="$(grep -m1 -oE '^seed [0-9]+ \[[^]]*\]' <<<"$out" || true)"
  if [[ -z "$first" ]] && ! grep -q '^delivery simulation: seeds' <<<"$out"; then
    echo "caught by a crash at $(grep -oE '^running seed [0-9]+' <<<"$out" | tail -1 | sed 's/^running //')"
    return
  fi
  if [[ -n "$first" ]]; then
    broken="$(grep -oE '^  [a-z-]+: ' <<<"$out" | sed 's/^  //; s/: $//' | grep -v '^replay$' | sort -u | paste -sd ',' - || true)"
    echo "caught by $first; $broken"
    return
  fi
  out="$(KAVRO_SIM_SHOW=1 "$test" --gtest_brief=1 --gtest_filter='Found/DeliverySimFaults.*' 2>&1 || true)"
  if grep -q '^\[  FAILED  \]' <<<"$out"; then
    first="$(grep -m1 -oE '^\[  FAILED  \] Found/DeliverySimFaults[^ ,]*' <<<"$out" | sed 's/^\[  FAILED  \] //')"
    broken="$(grep -oE '^  [a-z-]+: ' <<<"$out" | sed 's/^  //; s/: $//' | grep -v '^replay$' | sort -u | paste -sd ',' - || true)"
    echo "caught by the fault case $first (seed 1); ${broken:-the bound of its replies}"
  elif ! grep -q '^\[  PASSED  \]' <<<"$out"; then
    echo "caught by a crash in the fault cases"
  else
    echo "NOT caught"
  fi
}

status=0
for patch in "${patches[@]}"; do
  name="$(basename "$patch" .patch)"
  git -C "$root" apply --check "$patch"
  git -C "$root" apply "$patch"
  trap 'git -C "$root" apply -R "$patch"' EXIT
  rebuild
  result="$(verdict)"
  git -C "$root" apply -R "$patch"
  trap - EXIT
  echo "$name: $result"
  [[ "$result" == "NOT caught" ]] && status=1
done
rebuild
exit $status
