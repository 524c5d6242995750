#!/usr/bin/env bash
# The main job: builds and installs the module, then runs the demo in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec "${PYTHON:-python3}" examples/demo.py
