#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs the module, then
# runs the demo in examples/ (the agent at work; see README).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
KAVRO_QUICKJS_WASM_PATH="${KAVRO_QUICKJS_WASM_PATH:-$(scripts/build_quickjs_wasm.sh --path)}" \
  exec "${PYTHON:-python3}" examples/demo.py
