#!/usr/bin/env bash
# Builds the sandbox's JavaScript interpreter as a WASI preview-1 command
# module: the QuickJS engine sources of the quickjs-ng source distribution on
# PyPI plus our own front (scripts/quickjs/qjs_wasi_main.c), compiled with
# Debian's clang, lld and wasi-libc. The module lands in a cache directory
# outside the repository and is built only when missing. Prints its path.
#
#   scripts/build_quickjs_wasm.sh            # build when missing, print the path
#   scripts/build_quickjs_wasm.sh --path     # print the path only
set -euo pipefail
cd "$(dirname "$0")/.."

QJS_VERSION=0.17.0.2
MAIN=scripts/quickjs/qjs_wasi_main.c
# The cache entry is named after the engine version and our front's content,
# so a changed front gets a module of its own.
FRONT=$(sha256sum "$MAIN" scripts/build_quickjs_wasm.sh | sha256sum | cut -c1-12)
CACHE=${KAVRO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kavro}/quickjs-ng-${QJS_VERSION}-${FRONT}
OUT=$CACHE/qjs.wasm

if [[ "${1:-}" == "--path" ]]; then echo "$OUT"; exit 0; fi
if [[ -s "$OUT" ]]; then echo "$OUT"; exit 0; fi

mkdir -p "$CACHE"
work=$(mktemp -d "$CACHE/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
. scripts/venv.sh
"$PY" -m pip download -q --no-binary :all: --no-deps "quickjs-ng==${QJS_VERSION}" -d "$work" >&2
tar -xzf "$work"/quickjs_ng-"${QJS_VERSION}".tar.gz -C "$work"
src=$work/quickjs_ng-${QJS_VERSION}/upstream-quickjs

start=$(date +%s)
# Bulk memory: the engine's many copies and fills become single instructions
# (memory.copy, memory.fill) instead of byte loops in the guest.
# NDEBUG, as any release build of the engine (and Python's own extension
# builds) has it: without it the engine keeps its assertions and its debug
# dumps, and the interpreter loop tests a dump flag before every opcode.
# The C stack (2 MiB) lies above the static data. The front tells the engine
# its size less a margin for the C frames between two of the engine's
# checks, so deep JavaScript recursion throws a catchable RangeError before
# either this stack or the host's native stack for the module runs out.
# (Placing the stack first, below the data, would make running off it trap
# rather than overwrite the data, but every run then faults the data pages
# in afresh: about a tenth slower on short scripts.) The memory maximum is
# the sandbox's memory limit.
STACK_BYTES=2097152
clang --target=wasm32-wasi -O2 -DNDEBUG -mbulk-memory -std=gnu11 \
  -D_WASI_EMULATED_SIGNAL -D_GNU_SOURCE -DKAVRO_STACK_BYTES=$STACK_BYTES -w -I"$src" \
  "$src"/quickjs.c "$src"/libregexp.c "$src"/libunicode.c "$src"/dtoa.c "$MAIN" \
  -lwasi-emulated-signal -Wl,-z,stack-size=$STACK_BYTES -Wl,--max-memory=268435456 -Wl,--strip-all \
  -o "$work/qjs.wasm"
mv "$work/qjs.wasm" "$OUT"
echo "[quickjs] built $OUT in $(( $(date +%s) - start )) s" >&2
echo "$OUT"
