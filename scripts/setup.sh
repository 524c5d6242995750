#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there.
# Safe to run again. Debian packages through apt-get; Python packages through
# pip into the project's own virtual environment (.venv, or $KAVRO_VENV), made
# here from the system interpreter (/usr/bin/python3, or $KAVRO_BASE_PYTHON).
# Every other script runs in that environment (scripts/venv.sh); nothing is
# installed into the system interpreter, which Debian 12 refuses anyway.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential pkg-config ca-certificates
  python3 python3-venv python3-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libssl-dev libre2-dev libsqlite3-dev libutf8proc-dev
  nlohmann-json3-dev libasio-dev libfmt-dev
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

VENV=${KAVRO_VENV:-$PWD/.venv}
BASE=${KAVRO_BASE_PYTHON:-/usr/bin/python3}
# An environment whose interpreter no longer starts (its base was removed or
# upgraded) is made again.
if ! "$VENV/bin/python" -c '' 2>/dev/null; then
  echo "[setup] virtual environment $VENV from $BASE"
  rm -rf "$VENV"
  "$BASE" -m venv "$VENV"
fi

# The pins of requirements-dev.txt and the files it includes (-r), compared
# with what the environment holds: pip runs only when one differs.
if ! "$VENV/bin/python" - requirements-dev.txt <<'PYEOF' 2>/dev/null
import importlib.metadata as md, os, re, sys
def pins(path):
    for line in open(path):
        line = line.split("#")[0].strip()
        if line.startswith("-r"):
            yield from pins(os.path.join(os.path.dirname(path), line[2:].strip()))
        elif line:
            yield re.split(r"==", line)
for name, want in pins(sys.argv[1]):
    if md.version(name) != want:
        sys.exit(1)
PYEOF
then
  echo "[setup] pip install -r requirements-dev.txt (into $VENV; quiet, about half a minute on a first run)"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
fi

# The sandbox's JavaScript interpreter (a WASI module) for its tests and the
# demo: built once into a cache outside the repository (about 25 s). Point
# KAVRO_QUICKJS_WASM_PATH at the printed path.
if [[ ! -s "$(scripts/build_quickjs_wasm.sh --path)" ]]; then
  echo "[setup] building the QuickJS WASI module (quiet, about 25 s, once)"
fi
echo "[setup] QuickJS WASI module: $(scripts/build_quickjs_wasm.sh)"
