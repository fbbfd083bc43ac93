#!/usr/bin/env bash
# ARM instructions executed inside the module per decoded sample (frames x channels), counted
# under qemu-arm for the armhf -O2 and -Os (the DSP flavour) builds, on the streams of the
# module's 50,000 KPPS budget.
#
#   bench/arm-kpps.sh [--check] [--functions] [--levels] [OUT_DIR]
#
# qemu 7.2 has no plugins: the count comes from its log (-d nochain,exec,in_asm,strace), which
# arm_insn_count reads on a pipe: the size of every translated block from in_asm, the blocks
# run from exec (nochain makes every run of a block a log line), and where the module lies from
# the openat and mmap2 of strace. armhf alac-decode -t --threads 1 decodes each stream.
#
# Streams (OUT_DIR, default build/arm-kpps): drascula-music's tracks 1..4 merged into 8
# channels, resampled to 24-bit 48 kHz (SLICE8 seconds, default 2, from 30 s in), encoded by
# alac-encode at its default level and with --fast, and as frames with every block at order 8
# and at order 30 (bench_frame_cost caf: written from the format's definition); track 2 as
# 16-bit 44.1 kHz stereo (SLICE2 seconds, default 4, from 20 s in) at the default level.
# Without drascula-music, the frame builder's streams come from a generated 8-channel signal.
#
# --check validates the counter first: a loop of known length in a shared object, and the
# module counted again with -singlestep (one instruction a block), which must agree.
# --functions prints the cost per function of every row (top 12), not only of the first.
# --levels prints, instead of the rows above, the cost per encoder level -0 .. -8 of the slice
# that bench/encode-speed.sh measures decode_frame on (track 2 at 16-bit 44.1 kHz stereo, LSLICE
# seconds, default 20, from 30 s in), each encoded by alac-encode at that level, and the stream
# shapes each level's cost fits into 50,000 KPPS at one instruction a packet.
# BUILD_O2, BUILD_OS, BUILD_HOST name the build folders (built when missing).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# qemu-user, the armhf sysroot, sox and oggdec, by package name.
"$root/scripts/setup.sh" sox vorbis-tools
check=0
functions=0
levels=0
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1 ;;
    --functions) functions=1 ;;
    --levels) levels=1 ;;
    *) break ;;
  esac
  shift
done
out="${1:-$root/build/arm-kpps}"
o2="${BUILD_O2:-$root/build/armhf}"
os="${BUILD_OS:-$root/build/armhf-os}"
host="${BUILD_HOST:-$root/build/default}"
slice8="${SLICE8:-2}"
slice2="${SLICE2:-4}"
lslice="${LSLICE:-20}"
sysroot=/usr/arm-linux-gnueabihf
arm_targets=(alac_dec_lumo_v2 alac_platform alac-decode)
mkdir -p "$out"
out="$(cd "$out" && pwd)"  # the counts run from inside it

cd "$root"
if [ ! -x "$host/bench/arm_insn_count" ] || [ ! -x "$host/bench/bench_frame_cost" ] ||
  [ ! -x "$host/tools/alac-encode/alac-encode" ]; then
  cmake --preset default -B "$host" > /dev/null
  cmake --build "$host" -j "$(nproc)" --target arm_insn_count bench_frame_cost alac-encode > /dev/null
fi
if [ ! -x "$o2/tools/alac-decode/alac-decode" ]; then
  cmake --preset armhf -B "$o2" > /dev/null
  cmake --build "$o2" -j "$(nproc)" --target "${arm_targets[@]}" > /dev/null
fi
if [ ! -x "$os/tools/alac-decode/alac-decode" ]; then
  cmake --preset armhf -B "$os" -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF > /dev/null
  cmake --build "$os" -j "$(nproc)" --target "${arm_targets[@]}" > /dev/null
fi
counter="$host/bench/arm_insn_count"
cost="$host/bench/bench_frame_cost"
enc="$host/tools/alac-encode/alac-encode"
module=alac_dec_lumo_v2.so

# count BUILD STREAM SAMPLES [qemu options...]: the counter's report for one decode.
count() {
  local build=$1 stream=$2 samples=$3
  shift 3
  local syms="$out/syms.${build//\//_}.nm"  # one per build: --levels runs builds side by side
  arm-linux-gnueabihf-nm -C -S -n --defined-only "$build/CAlacDecoder/$module" > "$syms"
  qemu-arm -L "$sysroot" "$@" -d nochain,exec,in_asm,strace -D /dev/fd/3 \
    "$build/tools/alac-decode/alac-decode" -t --threads 1 "$stream" 3>&1 > /dev/null 2> /dev/null |
    "$counter" --module "$module" --symbols "$syms" --samples "$samples"
}
per_sample() { awk '$1 == "per_sample" { print $2 }'; }

if ((check)); then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  # 4 instructions an iteration, mov and bx around them: 4 n + 2 a call.
  cat > "$tmp/spin.S" << 'EOF'
  .syntax unified
  .arm
  .text
  .global spin
  .type spin, %function
spin:
  mov r1, #0
1:
  add r1, r1, r0
  eor r1, r1, r0, lsl #1
  subs r0, r0, #1
  bne 1b
  bx lr
  .size spin, .-spin
  .section .note.GNU-stack,"",%progbits
EOF
  cat > "$tmp/main.c" << 'EOF'
#include <dlfcn.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  void* h = dlopen(argv[1], RTLD_NOW);
  if (!h) return 1;
  int (*spin)(int) = (int (*)(int))dlsym(h, "spin");
  for (int k = 2; k < argc; ++k) spin(atoi(argv[k]));
  return 0;
}
EOF
  clang --target=arm-linux-gnueabihf -march=armv7-a -mfloat-abi=hard -shared -fPIC \
    -o "$tmp/libspin.so" "$tmp/spin.S"
  clang --target=arm-linux-gnueabihf -march=armv7-a -mfloat-abi=hard -O1 -o "$tmp/spin" \
    "$tmp/main.c" -ldl
  arm-linux-gnueabihf-nm -S -n --defined-only "$tmp/libspin.so" > "$tmp/spin.nm"
  want=$((4 * (1000 + 1 + 250 + 77777) + 2 * 4))
  for mode in "" -singlestep; do
    got=$(qemu-arm -L "$sysroot" $mode -d nochain,exec,in_asm,strace -D /dev/fd/3 \
      "$tmp/spin" "$tmp/libspin.so" 1000 1 250 77777 3>&1 > /dev/null |
      "$counter" --module libspin.so --symbols "$tmp/spin.nm" | awk '$NF == "spin" { print $3 }')
    echo "check: loop of known length ${mode:-(blocks)}: counted $got, expected $want"
    [ "$got" = "$want" ] || exit 1
  done
fi

music=/usr/share/scummvm/drascula/audio
cd "$out"

if ((levels)); then
  [ -d "$music" ] || { echo "--levels needs drascula-music: scripts/setup.sh drascula-music" >&2; exit 2; }
  [ -f t2.wav ] || oggdec -Q -o t2.wav "$music/track2.ogg"
  [ -f l16.wav ] || sox t2.wav l16.wav trim 30 "$lslice"
  n=$(($(soxi -s l16.wav) * $(soxi -c l16.wav)))
  for l in 0 1 2 3 4 5 6 7 8; do
    [ -f "l16-$l.caf" ] || "$enc" -q -f "-$l" l16.wav "l16-$l.caf"
  done
  run_level() {  # LEVEL BUILD_NAME
    local dir=$o2
    [ "$2" = Os ] && dir=$os
    count "$dir" "l16-$1.caf" "$n" > "l16-$1.$2.txt"
  }
  # Eighteen decodes, JOBS (default 4) at a time: each is one qemu and one counter.
  export -f count run_level
  export o2 os out module sysroot counter n
  for l in 0 1 2 3 4 5 6 7 8; do printf '%s O2\n%s Os\n' "$l" "$l"; done |
    xargs -P "${JOBS:-4}" -L 1 bash -c 'set -o pipefail; run_level "$@"' _
  echo
  echo "ARM instructions per sample inside the module, track 2 at 16-bit 44.1 kHz stereo, ${lslice} s"
  echo "| Level | -0 | -1 | -2 | -3 | -4 | -5 | -6 | -7 | -8 |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  for b in O2 Os; do
    line="| armhf -$b |"
    for l in 0 1 2 3 4 5 6 7 8; do line="$line $(per_sample < "l16-$l.$b.txt") |"; done
    echo "$line"
  done
  echo
  echo "samples a second within 50,000 KPPS at one instruction a packet (of all channels):"
  for b in O2 Os; do
    line="armhf -$b:"
    for l in 0 1 2 3 4 5 6 7 8; do
      line="$line -$l $(awk -v c="$(per_sample < "l16-$l.$b.txt")" 'BEGIN { printf "%d", 50e6 / c }')"
    done
    echo "$line"
  done
  exit 0
fi
if [ -d "$music" ]; then
  command -v oggdec > /dev/null && command -v sox > /dev/null ||
    { echo "needs oggdec (vorbis-tools) and sox: scripts/setup.sh vorbis-tools sox" >&2; exit 2; }
  for t in 1 2 3 4; do [ -f "t$t.wav" ] || oggdec -Q -o "t$t.wav" "$music/track$t.ogg"; done
  [ -f m8.wav ] || sox -M t1.wav t2.wav t3.wav t4.wav -b 24 -r 48000 m8.wav trim 30 "$slice8"
  [ -f s16.wav ] || sox t2.wav s16.wav trim 20 "$slice2"
  [ -f m8.caf ] || "$enc" -f m8.wav m8.caf > /dev/null
  [ -f m8_fast.caf ] || "$enc" -f --fast m8.wav m8_fast.caf > /dev/null
  [ -f s16.caf ] || "$enc" -f s16.wav s16.caf > /dev/null
  rows=("m8.caf:8 ch 48 kHz 24-bit music, default level:130"
    "m8_fast.caf:the same, --fast:90"
    "s16.caf:2 ch 44.1 kHz 16-bit music, default level:130")
else
  echo "drascula-music is not installed: the frame builder's rows only, over a generated signal"
  [ -f m8.wav ] || sox -n -b 24 -r 48000 -c 8 m8.wav synth "$slice8" pinknoise vol 0.3
  rows=()
fi
[ -f m8_o8.caf ] || "$cost" caf m8.wav 8 m8_o8.caf > /dev/null
[ -f m8_o30.caf ] || "$cost" caf m8.wav 30 m8_o30.caf > /dev/null
rows+=("m8_o8.caf:8 ch 48 kHz 24-bit, every block at order 8:120"
  "m8_o30.caf:8 ch 48 kHz 24-bit, every block at order 30:300")

samples_of() {  # samples of all channels of the WAV a stream was made from
  local wav=m8.wav
  [ "${1#s16}" != "$1" ] && wav=s16.wav
  echo $(($(soxi -s "$wav") * $(soxi -c "$wav")))
}

echo
echo "| Stream | armhf -O2 | armhf -Os | Goal, both builds |"
echo "|---|---|---|---|"
first=1
for row in "${rows[@]}"; do
  IFS=: read -r stream what goal <<< "$row"
  n=$(samples_of "$stream")
  count "$o2" "$stream" "$n" > "$stream.O2.txt"
  count "$os" "$stream" "$n" > "$stream.Os.txt"
  echo "| $what | $(per_sample < "$stream.O2.txt") | $(per_sample < "$stream.Os.txt") | ≤ $goal |"
  if ((check && first)); then
    count "$o2" "$stream" "$n" -singlestep > "$stream.O2.single.txt"
    a=$(awk '$1 == "instructions" { print $2 }' "$stream.O2.txt")
    b=$(awk '$1 == "instructions" { print $2 }' "$stream.O2.single.txt")
    echo "check: $stream at -O2 counted by blocks $a, by single steps $b" >&2
    [ "$a" = "$b" ] || exit 1
  fi
  first=0
done
echo
for row in "${rows[@]}"; do
  IFS=: read -r stream what goal <<< "$row"
  for b in O2 Os; do
    echo "cost per function, $what, armhf -$b (instructions per sample, total):"
    grep '^function' "$stream.$b.txt" | head -12 | sed 's/^function */  /'
  done
  ((functions)) || break
done
