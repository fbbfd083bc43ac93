#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and tests the default build, the
# ASan+UBSan build, the 32-bit build and the 32-bit ARM build (its tests under qemu-arm), runs
# the tools on several files at once under ThreadSanitizer, the core's suite on big-endian
# PowerPC (under qemu-ppc), the module's target checks and the forms check at armhf -Os, and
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

echo "=== tsan: the tools on several files at once under ThreadSanitizer"
scripts/tsan-tools.sh "$jobs"

# Big-endian: the codec core's suite only (the test preset's filter), so only its tests are built.
echo "=== ppc-be: the core's suite on big-endian PowerPC"
cmake --preset ppc-be > /dev/null
cmake --build --preset ppc-be -j "$jobs" --target ALACDecoder_test core_stages_test \
  stage_forms_check
ctest --preset ppc-be -j "$jobs"

echo "=== module checks: stack, size, imports, footprint, conformance at -Os"
scripts/module-checks.sh "$jobs"

# The DSP flavour's own processor forms (its ARM code for -Os) are compiled only at -Os: the
# forms check at armhf -Os, under qemu-arm.
echo "=== armhf -Os: the forms check"
cmake --preset armhf -B build/armhf-os-check -DCMAKE_BUILD_TYPE=MinSizeRel > /dev/null
cmake --build build/armhf-os-check -j "$jobs" --target stage_forms_check
qemu-arm -L /usr/arm-linux-gnueabihf build/armhf-os-check/tests/stage_forms_check

echo "=== fuzz"
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "$jobs"
scripts/fuzz-run.sh build/fuzz "${FUZZ_SECONDS:-60}"
echo "all test stages passed"
