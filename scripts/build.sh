#!/usr/bin/env bash
# Builds the abi3 wheel with scikit-build-core in build/ci (or $KAVRO_BUILD_DIR),
# turns it into the manylinux wheel users install (scripts/release.sh:
# stripped, libraries bundled, sizes printed) and installs that into the
# project's environment (.venv). ccache keeps rebuilds cheap.
#
#   scripts/build.sh             the module, the C++ tests and the test-only extension
#   scripts/build.sh --no-tests  the module only (the demo)
#
# The build reports ninja's [n/N] steps as it goes. When no input of the wheel
# changed since the wheel installed in the environment was built (sources,
# build files, packaging scripts; the C++ tests too when they are asked for),
# nothing is rebuilt or repackaged. KAVRO_JOBS bounds the parallelism.
#
# The demo's build and the test build share one tree and one set of compile
# flags: warnings in the project's own code are errors in both (KAVRO_WERROR,
# default ON), so the test build only adds the C++ tests' targets and compiles
# nothing the demo already compiled. KAVRO_WERROR=OFF lets a compiler the
# project is not tested with build despite new warnings; every object is then
# compiled again at the next build with the other setting.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/venv.sh
BUILD_DIR=${KAVRO_BUILD_DIR:-build/ci}
TESTS=ON
[ "${1:-}" = "--no-tests" ] && TESTS=OFF
WERROR=${KAVRO_WERROR:-ON}
[ -n "${KAVRO_JOBS:-}" ] && export CMAKE_BUILD_PARALLEL_LEVEL=$KAVRO_JOBS

# One digest of everything the wheel and the test build are made from.
digest=$("$PY" - <<'PYEOF'
import hashlib, os, sys
h = hashlib.sha256(sys.executable.encode())
roots = ["sdk", "proto", "cmake", "tests/ext", "CMakeLists.txt", "pyproject.toml", "README.md", "docs/pypi.md", "LICENSE",
         "scripts/build.sh", "scripts/release.sh", "scripts/wheel_tool.py", "scripts/licenses"]
for root in roots:
    paths = [root] if os.path.isfile(root) else sorted(
        os.path.join(d, f) for d, dirs, files in os.walk(root) if "__pycache__" not in d for f in files)
    for p in paths:
        with open(p, "rb") as f:
            h.update(p.encode() + b"\0" + hashlib.sha256(f.read()).digest())
print(h.hexdigest())
PYEOF
)
mode="tests=$TESTS werror=$WERROR"
build_stamp=$BUILD_DIR/kavro-wheel.stamp
venv_stamp=$KAVRO_VENV/kavro-wheel.stamp
installed=$(cat "$venv_stamp" 2>/dev/null || true)
built=$(cat "$build_stamp" 2>/dev/null || true)
if [ "$installed" = "$digest" ] && { [ "$TESTS" = OFF ] || [ "$built" = "$digest $mode" ]; }; then
  echo "[build] up to date: no source changed since the installed wheel was built"
  exit 0
fi

mkdir -p dist
rm -f dist/kavro_core-*.whl
settings=(
  "build-dir=$BUILD_DIR"
  "cmake.define.KAVRO_BUILD_TESTS=$TESTS"
  # RelWithDebInfo: the C++ tests share this build; release.sh moves the debug
  # information out of the wheel (dist/debug/).
  "cmake.build-type=RelWithDebInfo"
  "build.verbose=false"
)
settings+=("cmake.define.KAVRO_WERROR=$WERROR")
start=$SECONDS
# The build backend is called directly rather than through `pip wheel`, which
# would hold back its output (ninja's progress) until the end.
"$PY" - "${settings[@]}" <<'PYEOF'
import sys
from scikit_build_core.build import build_wheel
print("[build] built", build_wheel("dist", dict(s.split("=", 1) for s in sys.argv[1:])), flush=True)
PYEOF
echo "[build] compiled and packed in $((SECONDS - start)) s"
start=$SECONDS
scripts/release.sh
"$PY" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps dist/kavro_core-*manylinux*.whl
echo "[build] repaired and installed into $KAVRO_VENV in $((SECONDS - start)) s"
echo "$digest $mode" >"$build_stamp"
echo "$digest" >"$venv_stamp"
