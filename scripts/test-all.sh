#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and tests the default build, the
# ASan+UBSan build, the 32-bit build and the 32-bit ARM build (its tests under qemu-arm), and
# ends with a short fuzz run of every target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
for preset in default asan m32 armhf; do
  echo "=== $preset"
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== module checks: stack, size, imports"
scripts/module-checks.sh "$jobs"

echo "=== fuzz"
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "$jobs"
scripts/fuzz-run.sh build/fuzz "${FUZZ_SECONDS:-60}"
echo "all test stages passed"
