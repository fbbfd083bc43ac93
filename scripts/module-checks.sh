#!/usr/bin/env bash
# The module's target figures, enforced: builds the module at x86-64, -m32, armhf (-O2) and
# armhf -Os (the DSP flavour) and runs scripts/module-report.py over them: deepest stack chain
# per entry point (budget 1 KiB), text, data and bss (armhf -Os text budget 32 KiB), imported
# symbols, and the instance memory and heap blocks of a live instance; then the conformance kit
# against the -Os module, which has no test suite of its own.
# Usage: scripts/module-checks.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}

stack_budget=1024
text_budget=32768
targets=(alac_dec_lumo_v2 alac_platform alac-conform)

for preset in default m32 armhf; do
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}" > /dev/null
done
# The DSP flavour: the armhf toolchain at -Os.
cmake --preset armhf -B build/armhf-os -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
  > /dev/null
cmake --build build/armhf-os -j "$jobs" --target "${targets[@]}" > /dev/null

qemu=(qemu-arm -L /usr/arm-linux-gnueabihf)
# The command line of alac-conform from BUILD on BUILD's module: conform BUILD [EMULATOR...] --
# ARGS...
conform() {
  local build=$1
  shift
  local run=()
  while [ "$1" != -- ]; do
    run+=("$1")
    shift
  done
  shift
  printf '%q ' "${run[@]}" "$build/tools/alac-conform/alac-conform" \
    --platform "$build/platform/libalac_platform.so" \
    --module "$build/CAlacDecoder/alac_dec_lumo_v2.so" "$@"
}

scripts/module-report.py --stack-budget "$stack_budget" --text-budget "armhf-Os=$text_budget" \
  --footprint "x86-64=$(conform build/default -- --footprint)" \
  --footprint "m32=$(conform build/m32 -- --footprint)" \
  --footprint "armhf=$(conform build/armhf "${qemu[@]}" -- --footprint)" \
  --footprint "armhf-Os=$(conform build/armhf-os "${qemu[@]}" -- --footprint)" \
  x86-64=build/default m32=build/m32 armhf=build/armhf armhf-Os=build/armhf-os

echo "conformance kit, armhf -Os:"
eval "$(conform build/armhf-os "${qemu[@]}" -- conformance/MANIFEST)" | grep -v "^PASS "
