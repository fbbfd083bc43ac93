#!/usr/bin/env bash
# Text size of the module's code (core and module unit) compiled for 32-bit ARM (armhf) at -Os,
# the DSP-like build whose text must stay under 32 KiB. Uses clang's ARM target with the armhf
# cross headers; prints the text bytes per unit and the total.
#   bench/module-size.sh [SOURCE_DIR]    (default: the repository this script is in)
set -euo pipefail
src="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
sysroot=/usr/arm-linux-gnueabihf
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cxx=(clang++ --target=arm-linux-gnueabihf -march=armv7-a -mfloat-abi=hard "--sysroot=$sysroot"
  -isystem "$sysroot/include/c++/12" -isystem "$sysroot/include/c++/12/arm-linux-gnueabihf"
  -std=c++17 -Os -fno-exceptions -fno-rtti -fPIC -DNDEBUG
  -I"$src/AlacDecoderLib/src" -I"$src/AlacDecoderLib/include" -I"$src/CAlacDecoder/src" -I"$src/CAlacDecoder/include" -I"$src/platform" -I"$src/auto_generated")
for f in "$src"/AlacDecoderLib/src/*.cpp "$src"/CAlacDecoder/src/CAlacDecoderLib.cpp; do
  "${cxx[@]}" -c "$f" -o "$out/$(basename "$f").o"
done
arm-linux-gnueabihf-size -t "$out"/*.o | awk 'NR > 1 { n = split($6, p, "/"); printf "%8d  %s\n", $1, p[n] }'
