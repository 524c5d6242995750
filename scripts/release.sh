#!/usr/bin/env bash
# Turns the wheel scikit-build-core built into the wheel users install:
#   1. the extension's debug information moves to dist/debug/ (never into the
#      wheel) and the extension is stripped;
#   2. auditwheel bundles every shared library outside the manylinux policy
#      (renamed, with the extension's RPATH pointing at them) and tags the
#      wheel with the oldest policy the build machine's libraries allow;
#   3. the bundled libraries' GNU unique symbols become ordinary weak ones
#      (scripts/wheel_tool.py), so that another copy of gRPC, protobuf or
#      abseil in the same process cannot bind to ours, nor ours to it;
#   4. the licences of the bundled and compiled-in libraries join the
#      project's own in the wheel's metadata (scripts/wheel_tool.py licenses);
#   5. prints the wheel's and the extension's sizes.
# Usage: scripts/release.sh [WHEEL]   (default: the newest dist/kavro_core-*-linux_*.whl)
# Leaves the repaired wheel in dist/ and removes the unrepaired one.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/venv.sh

wheel=${1:-$(ls -t dist/kavro_core-*-linux_*.whl | head -1)}
[ -f "$wheel" ] || { echo "release: no wheel to repair" >&2; exit 1; }
if ! "$PY" -c "import auditwheel, elftools" 2>/dev/null || ! command -v patchelf >/dev/null; then
  echo "release: auditwheel and patchelf are needed (scripts/setup.sh installs them)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$PY" scripts/wheel_tool.py strip "$wheel" --debug-dir dist/debug --out "$work/stripped"
stripped=$(ls "$work"/stripped/*.whl)

"$PY" -m auditwheel repair "$stripped" -w "$work/repaired" >"$work/repair.log" 2>&1 \
  || { cat "$work/repair.log" >&2; exit 1; }
repaired=$(ls "$work"/repaired/*.whl)

"$PY" scripts/wheel_tool.py unique "$repaired" --out "$work/unique"
# The licences of the bundled libraries and of what the extension compiles
# in: libstdc++ (linked statically), utf8proc (static archive), the
# header-only Asio and nlohmann-json.
"$PY" scripts/wheel_tool.py licenses "$work"/unique/*.whl --out dist \
  --compiled-in libstdc++-12-dev libutf8proc-dev libasio-dev nlohmann-json3-dev
rm -f "$wheel"
final=dist/$(basename "$repaired")
"$PY" scripts/wheel_tool.py sizes "$final"
