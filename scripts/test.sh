#!/usr/bin/env bash
# Builds litseek and its tests in the given folder (default build/) and runs
# every test. LITSEEK_SANITIZE=ON makes it a sanitizer build, which skips
# the long tests (labelled "long"); it is built at -O1 with its asserts on
# (a release build's -O3 takes longer to build and checks less).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
sanitize=${LITSEEK_SANITIZE:-OFF}
if [ "$sanitize" = ON ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DLITSEEK_SANITIZE=ON >/dev/null
else
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLITSEEK_SANITIZE=OFF >/dev/null
fi
cmake --build "$dir" -j"$(nproc)"
if [ "$sanitize" = ON ]; then
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" -LE long
else
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
fi
