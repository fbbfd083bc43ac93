#!/usr/bin/env bash
# The module's target figures, enforced: builds the module at x86-64, -m32, armhf (-O2) and
# armhf -Os (the DSP flavour) and runs scripts/module-report.py over them: deepest stack chain
# per entry point (budget 1 KiB), text, data and bss (armhf -Os text budget 32 KiB), imported
# symbols.
# Usage: scripts/module-checks.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}

stack_budget=1024
text_budget=32768
targets=(alac_dec_lumo_v2)

for preset in default m32 armhf; do
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}" > /dev/null
done
# The DSP flavour: the armhf toolchain at -Os.
cmake --preset armhf -B build/armhf-os -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
  > /dev/null
cmake --build build/armhf-os -j "$jobs" --target "${targets[@]}" > /dev/null

scripts/module-report.py --stack-budget "$stack_budget" --text-budget "armhf-Os=$text_budget" \
  x86-64=build/default m32=build/m32 armhf=build/armhf armhf-Os=build/armhf-os
