#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there.
# Safe to run again. Debian packages through apt-get, Python packages through pip.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libssl-dev libre2-dev libsqlite3-dev libicu-dev
  nlohmann-json3-dev libasio-dev libfmt-dev libvalijson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ninja-build ccache json-schema-test-suite
  clang lld wasi-libc libclang-rt-14-dev-wasm32
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[setup] apt-get install ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if ! "$PY" - <<'PYEOF' 2>/dev/null
import importlib.metadata as md, re, sys
for line in open("requirements-dev.txt"):
    line = line.split("#")[0].strip()
    if not line:
        continue
    name, want = re.split(r"==", line)
    if md.version(name) != want:
        sys.exit(1)
PYEOF
then
  echo "[setup] pip install -r requirements-dev.txt"
  "$PY" -m pip install -q -r requirements-dev.txt
fi

# The sandbox's JavaScript interpreter (a WASI module) for its tests and the
# demo: built once into a cache outside the repository (about 25 s). Point
# KAVRO_QUICKJS_WASM_PATH at the printed path.
echo "[setup] QuickJS WASI module: $(scripts/build_quickjs_wasm.sh)"
