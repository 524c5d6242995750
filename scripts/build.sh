#!/usr/bin/env bash
# Builds the abi3 wheel with scikit-build-core in build/ci (C++ tests and the
# test-only extension included) and installs it. ccache keeps rebuilds cheap.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
BUILD_DIR=${KAVRO_BUILD_DIR:-build/ci}
mkdir -p dist
rm -f dist/kavro_core-*.whl
"$PY" -m pip wheel . --no-build-isolation --no-deps -w dist \
  -C build-dir="$BUILD_DIR" \
  -C cmake.define.KAVRO_BUILD_TESTS=ON \
  -C cmake.define.KAVRO_WERROR="${KAVRO_WERROR:-OFF}" \
  -C cmake.build-type=RelWithDebInfo \
  -C build.verbose=false
"$PY" -m pip install -q --force-reinstall --no-deps dist/kavro_core-*.whl
