#!/usr/bin/env bash
# alac-encode's levels against flac's: size per level on every input class, decoding cost per
# level, and encoding time on one thread.
#
# 1. Sizes: every level -0 .. -8 on each input class (the music, the same resampled to 24-bit
#    96 kHz, loud 24-bit tones, 16-bit music padded to 32 bits, 8-channel 24-bit tones) beside
#    `flac -5` and `flac -8`; every file is decoded again by `alac-decode -t`, which checks every
#    packet and the stored MD5. The checks printed after the table: no file larger than its PCM
#    plus the container, the default no larger than -0, the sizes of the music not growing from
#    -0 to -8, the default no larger than `flac -5` and -8 no larger than `flac -8`.
# 2. Decoding cost: instructions per sample inside `decode_frame` (x86-64, callgrind) of the
#    module's codec core on a slice of the music encoded at each level. ARM instructions per
#    sample of the same slice, inside the module on the 32-bit core: bench/arm-kpps.sh --levels.
# 3. Time: every level with `--threads 1` (the codec work alone) against `flac -1`, `-5` and
#    `-8`, each encoding every track one after the other, the median wall time of RUNS passes;
#    each level's output is compared byte for byte with the output on every core.
#
# The music is the drascula-music package's Ogg Vorbis tracks, decoded once to 16-bit WAV with
# oggdec into the work folder. alac-encode and alac-decode come from a plain Release build of
# this tree (what users and packagers build) unless ALAC_ENCODE and ALAC_DECODE name them. Not
# run by CI: it takes minutes, and wall time on a shared machine wants a quiet one.
#
# Usage: bench/encode-speed.sh
#   RUNS=3        passes per timed configuration (the median is reported)
#   TRACKS=0      use only the first N tracks (0: all 31, about 47 minutes of music)
#   SLICE=20      seconds of music in the decoding-cost slice and the derived classes
#   ALAC_ENCODE=  ALAC_DECODE=   the tools to measure
#   WORK=build/encode-speed   where the WAVs and the encoded files go
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=${RUNS:-3}
tracks=${TRACKS:-0}
slice=${SLICE:-20}
work=${WORK:-$root/build/encode-speed}
music=/usr/share/scummvm/drascula/audio
levels=(0 1 2 3 4 5 6 7 8)

scripts/setup.sh flac sox vorbis-tools drascula-music valgrind

encoder=${ALAC_ENCODE:-}
decoder=${ALAC_DECODE:-}
if [ -z "$encoder" ] || [ -z "$decoder" ]; then
  cmake -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
  cmake --build build/release --target alac-encode alac-decode -j "${JOBS:-4}" > /dev/null
  encoder=${encoder:-$root/build/release/tools/alac-encode/alac-encode}
  decoder=${decoder:-$root/build/release/tools/alac-decode/alac-decode}
fi

mkdir -p "$work/wav" "$work/out" "$work/class"
wavs=()
for ogg in "$music"/*.ogg; do
  wav=$work/wav/$(basename "$ogg" .ogg).wav
  [ -s "$wav" ] || oggdec -Q -o "$wav" "$ogg"
  wavs+=("$wav")
  if [ "$tracks" -gt 0 ] && [ "${#wavs[@]}" -ge "$tracks" ]; then break; fi
done

# The input classes, from track 2 (or the first track) and from sox's tone generator.
src=$work/wav/track2.wav
[ -s "$src" ] || src=${wavs[0]}
c=$work/class
[ -s "$c/m16.wav" ] || sox "$src" "$c/m16.wav" trim 30 "$slice"
[ -s "$c/m24.wav" ] || sox "$c/m16.wav" -b 24 -r 96000 "$c/m24.wav"
[ -s "$c/loud24.wav" ] ||
  sox -n -r 96000 -c 2 -b 24 "$c/loud24.wav" synth 5 sine 440 sine 660 vol 0.9
[ -s "$c/pad32.wav" ] || sox "$c/m16.wav" -b 32 "$c/pad32.wav"
[ -s "$c/ch8.wav" ] || sox -n -r 96000 -c 8 -b 24 "$c/ch8.wav" synth 10 sine 440 sine 550 \
  sine 660 sine 770 sine 880 sine 990 sine 1100 sine 1210 vol 0.5
classes=(m16 m24 loud24 pad32 ch8)
declare -A class_name=([m16]="music 16/44.1" [m24]="music 24/96" [loud24]="loud tones 24/96"
  [pad32]="music 16 in 32" [ch8]="8 ch tones 24/96")

bytes() { stat -c %s "$1"; }
pcm_bytes() { soxi -s "$1" | awk -v c="$(soxi -c "$1")" -v b="$(soxi -b "$1")" \
  '{ print $1 * c * b / 8 }'; }

# 1. Sizes.
failures=0
echo "sizes in bytes (every file checked with alac-decode -t)"
printf '%-17s %11s' class PCM
for l in "${levels[@]}"; do printf ' %10s' "-$l"; done
printf ' %10s %10s\n' "flac -5" "flac -8"
declare -A size
for k in "${classes[@]}"; do
  in=$c/$k.wav
  printf '%-17s %11s' "${class_name[$k]}" "$(pcm_bytes "$in")"
  for l in "${levels[@]}"; do
    out=$work/out/$k-$l.caf
    "$encoder" -q -f "-$l" "$in" "$out"
    "$decoder" -q -t "$out" || { echo "alac-decode -t failed: $out" >&2; failures=1; }
    size[$k,$l]=$(bytes "$out")
    printf ' %10s' "${size[$k,$l]}"
  done
  for f in 5 8; do
    flac "-$f" -s -f -o "$work/out/$k-flac$f.flac" "$in" 2> /dev/null
    size[$k,f$f]=$(bytes "$work/out/$k-flac$f.flac")
  done
  printf ' %10s %10s\n' "${size[$k,f5]}" "${size[$k,f8]}"
done
container_room=4096 # CAF header, packet table and MD5 entry, at most
for k in "${classes[@]}"; do
  pcm=$(pcm_bytes "$c/$k.wav")
  for l in "${levels[@]}"; do
    if [ "${size[$k,$l]}" -gt $((pcm + pcm / 1000 + container_room)) ]; then
      echo "check: $k -$l is larger than its PCM"
      failures=1
    fi
  done
  [ "${size[$k,5]}" -le "${size[$k,0]}" ] || echo "check: $k: the default is larger than -0"
  [ "${size[$k,5]}" -le "${size[$k,f5]}" ] || echo "note: $k: the default is larger than flac -5"
  [ "${size[$k,8]}" -le "${size[$k,f8]}" ] || echo "note: $k: -8 is larger than flac -8"
done
for k in m16 m24; do
  for ((l = 1; l < ${#levels[@]}; ++l)); do
    [ "${size[$k,$l]}" -le "${size[$k,$((l - 1))]}" ] || echo "check: $k: -$l is larger than -$((l - 1))"
  done
done

# 2. Decoding cost per level: decode_frame's instructions per sample of all channels.
echo
echo "decoding cost, instructions per sample inside decode_frame (${slice} s of 16-bit music;"
echo "ARM: LSLICE=${slice} bench/arm-kpps.sh --levels)"
samples=$(soxi -s "$c/m16.wav" | awk -v c="$(soxi -c "$c/m16.wav")" '{ print $1 * c }')
printf '%-6s %10s %14s\n' level bytes "x86-64"
for l in "${levels[@]}"; do
  n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    --toggle-collect='ALACDecoder::decode_frame*' "$decoder" -q -f --threads 1 \
    "$work/out/m16-$l.caf" "$work/out/m16-$l.wav" 2>&1 > /dev/null |
    awk '/Collected/ { gsub(",", "", $4); print $4 }')
  printf '%-6s %10s %14s\n' "-$l" "${size[m16,$l]}" \
    "$(awk -v a="$n" -v b="$samples" 'BEGIN { printf "%.1f", a / b }')"
done

# 3. Time on one thread over the music, and the threaded outputs' bytes.
encode_all() {
  local name=$1 ext=$2
  shift 2
  mkdir -p "$work/out/$name"
  for wav in "${wavs[@]}"; do
    "$@" "$wav" "$work/out/$name/$(basename "$wav" .wav).$ext" > /dev/null
  done
}
median_seconds() {
  local times=() start end
  for ((i = 0; i < runs; ++i)); do
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END {
    print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
total_bytes() { du -cb "$work/out/$1"/* | tail -n 1 | cut -f 1; }
flac_one() { flac "-$flac_level" -s -f -o "$2" "$1"; }
seconds=$(soxi -D "${wavs[@]}" 2> /dev/null | paste -sd+ | bc 2> /dev/null || echo "?")
echo
echo "one thread: ${#wavs[@]} tracks, ${seconds} s of music, median of $runs runs"
printf '%-12s %10s %14s %10s\n' configuration seconds bytes "x realtime"
declare -A time
for l in "${levels[@]}"; do
  time[$l]=$(median_seconds encode_all "alac-$l-1t" caf "$encoder" -q -f "-$l" --threads 1)
  encode_all "alac-$l" caf "$encoder" -q -f "-$l"
  for f in "$work/out/alac-$l-1t"/*; do
    cmp -s "$f" "$work/out/alac-$l/$(basename "$f")" ||
      { echo "check: -$l differs between one thread and every core: $f"; failures=1; }
  done
  printf '%-12s %10.2f %14s %10s\n' "alac -$l" "${time[$l]}" "$(total_bytes "alac-$l-1t")" \
    "$(echo "scale=1; $seconds / ${time[$l]}" | bc 2> /dev/null || echo "?")"
done
for flac_level in 1 5 8; do
  time[f$flac_level]=$(median_seconds encode_all "flac-$flac_level" flac flac_one)
  printf '%-12s %10.2f %14s %10s\n' "flac -$flac_level" "${time[f$flac_level]}" \
    "$(total_bytes "flac-$flac_level")" \
    "$(echo "scale=1; $seconds / ${time[f$flac_level]}" | bc 2> /dev/null || echo "?")"
done
ratio() { echo "scale=3; $1 / $2" | bc; }
echo "-5 / flac -5: time $(ratio "${time[5]}" "${time[f5]}"), size" \
  "$(ratio "$(total_bytes alac-5-1t)" "$(total_bytes flac-5)")"
echo "-0 / flac -1: time $(ratio "${time[0]}" "${time[f1]}"), size" \
  "$(ratio "$(total_bytes alac-0-1t)" "$(total_bytes flac-1)")"
echo "-8 / flac -8: time $(ratio "${time[8]}" "${time[f8]}"), size" \
  "$(ratio "$(total_bytes alac-8-1t)" "$(total_bytes flac-8)")"
exit "$failures"
