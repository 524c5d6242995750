#!/usr/bin/env bash
# Proves the delivery simulation can fail: applies each deliberate fault of
# the delivery (sdk/sdk-core/tests/worker/mutations/*.patch) to the tree in
# turn, rebuilds the worker's tests, runs the CI seeds of the simulation and
# its fault cases, and expects them to fail; then takes the fault out again.
# Prints, per fault, the first seed that caught it and the invariants broken.
#
#   scripts/delivery_sim_mutations.sh            # every patch
#   scripts/delivery_sim_mutations.sh confirm-on-written
#
# Needs a configured build tree (build/ci, or KAVRO_BUILD_DIR) and a clean
# working tree for the files the patches touch. KAVRO_JOBS bounds the build.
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

status=0
for patch in "${patches[@]}"; do
  name="$(basename "$patch" .patch)"
  git -C "$root" apply --check "$patch"
  git -C "$root" apply "$patch"
  trap 'git -C "$root" apply -R "$patch"' EXIT
  rebuild
  out="$(KAVRO_SIM_SHOW=1 "$test" --gtest_brief=1 \
           --gtest_filter='DeliverySim.SwarmOfSeeds:Found/DeliverySimFaults.*' 2>&1 || true)"
  git -C "$root" apply -R "$patch"
  trap - EXIT
  first="$(grep -m1 -oE '^seed [0-9]+ \[[^]]*\]' <<<"$out" || true)"
  broken="$(grep -oE '^  [a-z-]+: [0-9]+ seeds' <<<"$out" | sed 's/^  //' | paste -sd ';' - || true)"
  if [[ -z "$first" ]]; then
    echo "$name: NOT caught"
    status=1
  else
    echo "$name: caught by $first; ${broken:-a fault case}"
  fi
done
rebuild
exit $status
