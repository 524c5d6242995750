#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs the module into
# the project's environment when a source changed (no C++ tests), then runs
# the demo in examples/ there (the agent at work; see README).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --no-tests
. scripts/venv.sh
KAVRO_QUICKJS_WASM_PATH="${KAVRO_QUICKJS_WASM_PATH:-$(scripts/build_quickjs_wasm.sh --path)}" \
  exec "$PY" examples/demo.py
