#!/usr/bin/env bash
# C++ tests under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer (build/asan). No leak is suppressed: the few objects that live
# for the whole process on purpose are kept reachable from statics.
# KAVRO_JOBS bounds the build and test parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${KAVRO_JOBS:-$(nproc)}
scripts/setup.sh
. scripts/venv.sh
cmake -S . -B build/asan -G Ninja -DKAVRO_SANITIZE=ON -DKAVRO_BUILD_TESTS=ON -DKAVRO_BUILD_PYTHON=OFF \
  -DCMAKE_BUILD_TYPE=Debug
ninja -C build/asan -j "$JOBS"
cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$JOBS"
