#!/usr/bin/env bash
# The main job: builds and installs the module, then runs the demo in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
"${PYTHON:-python3}" examples/demo.py
KAVRO_QUICKJS_WASM_PATH="${KAVRO_QUICKJS_WASM_PATH:-$(scripts/build_quickjs_wasm.sh --path)}" \
  exec "${PYTHON:-python3}" examples/sandbox_demo.py
