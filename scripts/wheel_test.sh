#!/usr/bin/env bash
# Installs the repaired wheel (the newest dist/kavro_core-*manylinux*.whl, or
# $1) into a fresh virtual environment and runs the Python tests there, against
# the installed module rather than a build directory. The environment sees the
# interpreter's site-packages for the test requirements (pytest, grpcio, ...);
# its own site-packages comes first, so kavro._core is the wheel's.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
wheel=${1:-$(ls -t dist/kavro_core-*manylinux*.whl | head -1)}
wheel=$(realpath "$wheel")
shift || true
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$PY" -m venv --system-site-packages "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q --no-deps --no-index "$wheel"
echo "[wheel-test] $(basename "$wheel") installed in a fresh virtual environment"
env -u KAVRO_BUILD_DIR KAVRO_WHEEL="$wheel" \
  "$tmp/venv/bin/python" -m pytest tests -q -p no:cacheprovider "$@"
