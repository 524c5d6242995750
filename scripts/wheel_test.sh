#!/usr/bin/env bash
# The repaired wheel (the newest dist/kavro_core-*manylinux*.whl, or $1) as a
# user gets it: installed into a plain virtual environment made from the
# interpreter the project's environment was made from, with nothing but what
# the wheel declares, then the test packages beside it.
#   1. the wheel alone: the embedded sandbox names what to install;
#   2. the wheel with its [sandbox] extra: Sandbox() runs JavaScript;
#   3. the Python tests, against the installed module (test packages from
#      requirements-test.txt, which leaves the module's own dependencies to
#      the wheel's metadata, so a missing declaration fails the run).
# An empty first argument takes the newest wheel; further arguments go to
# pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/venv.sh
wheel=${1:-$(ls -t dist/kavro_core-*manylinux*.whl | head -1)}
wheel=$(realpath "$wheel")
shift || true
qjs=${KAVRO_QUICKJS_WASM_PATH:-$(scripts/build_quickjs_wasm.sh --path)}
base=$("$PY" -c 'import sys; print(sys._base_executable)')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Readable by all: a test runs this interpreter as an unprivileged user.
chmod 755 "$tmp"
"$base" -m venv "$tmp/venv"
vpy=$tmp/venv/bin/python
pip_install() { "$vpy" -m pip install -q --disable-pip-version-check "$@"; }
installed() { "$vpy" -m pip list --format=freeze --exclude pip --exclude setuptools | cut -d= -f1 | tr '\n' ' '; }
run() { env -u KAVRO_BUILD_DIR -u KAVRO_WASMTIME_LIBRARY -u PYTHONPATH "$vpy" "$@"; }

pip_install --no-deps --no-index "$wheel"
echo "[wheel-test] $(basename "$wheel") in a plain virtual environment (installed: $(installed))"
run - "$qjs" <<'PYEOF'
import sys
from kavro._core import Sandbox
try:
    Sandbox(quickjs_wasm_path=sys.argv[1])
except RuntimeError as e:
    assert ".whl[sandbox]'), or pip install 'wasmtime>=" in str(e), e
    print("[wheel-test] without the engine:", e)
else:
    sys.exit("[wheel-test] Sandbox() without the wasmtime engine did not fail")
PYEOF

pip_install "$wheel[sandbox]"
echo "[wheel-test] with the [sandbox] extra (installed: $(installed))"
run - "$qjs" <<'PYEOF'
import asyncio, sys
from kavro._core import Sandbox
async def main():
    return await Sandbox(quickjs_wasm_path=sys.argv[1]).execute_code("console.log([6, 7].reduce((a, b) => a * b))")
result = asyncio.run(main())
assert result["stdout"] == "42\n" and result["exit_code"] == 0, result
print("[wheel-test] Sandbox() ran JavaScript:", result["stdout"].strip())
PYEOF

pip_install -r requirements-test.txt
"$vpy" -m pip check --disable-pip-version-check
echo "[wheel-test] test packages installed beside it; running the Python tests"
KAVRO_WHEEL="$wheel" KAVRO_QUICKJS_WASM_PATH="$qjs" run -m pytest tests -q -p no:cacheprovider "$@"
