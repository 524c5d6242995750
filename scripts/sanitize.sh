#!/usr/bin/env bash
# C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/asan -G Ninja -DKAVRO_SANITIZE=ON -DKAVRO_BUILD_TESTS=ON -DKAVRO_BUILD_PYTHON=OFF \
  -DCMAKE_BUILD_TYPE=Debug
ninja -C build/asan
cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$(nproc)"
