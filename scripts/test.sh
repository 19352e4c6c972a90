#!/usr/bin/env bash
# Builds litseek and its tests in the given folder (default build/) and runs
# every test. LITSEEK_SANITIZE=ON makes it a sanitizer build, which skips
# the long tests (labelled "long").
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
sanitize=${LITSEEK_SANITIZE:-OFF}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLITSEEK_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j"$(nproc)"
if [ "$sanitize" = ON ]; then
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" -LE long
else
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
fi
