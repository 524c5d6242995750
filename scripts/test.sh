#!/usr/bin/env bash
# Runs every test: the C++ GoogleTest binaries (ctest) and the Python tests
# (pytest) against the installed wheel. Fails when any test fails or when
# pytest collects nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
export KAVRO_BUILD_DIR=${KAVRO_BUILD_DIR:-$PWD/build/ci}

scripts/setup.sh
# The test build treats warnings in the project's own code as errors.
KAVRO_WERROR=ON scripts/build.sh

status=0
# Each folder of sdk/sdk-core/src includes only what its layer-table line declares.
"$PY" scripts/check_layers.py --layers "$KAVRO_BUILD_DIR/kavro_layers.txt" --src sdk/sdk-core/src || status=1
(cd "$KAVRO_BUILD_DIR" && ctest --output-on-failure -j "$(nproc)") || status=1

# Short libFuzzer runs: the RuntimeMessage decoder, Slack event parsing and
# percent decoding (clang build).
KAVRO_FUZZ_SECONDS=${KAVRO_FUZZ_SECONDS:-20} scripts/fuzz.sh || status=1

set +e
"$PY" -m pytest tests -q -p no:cacheprovider
rc=$?
set -e
if [ $rc -ne 0 ]; then
  [ $rc -eq 5 ] && echo "pytest collected no tests"
  status=1
fi
exit $status
