#!/usr/bin/env bash
# Encoding speed of alac-encode against flac, side by side on the same music: the default level
# against `flac -5` and --fast against `flac -1`. Each configuration encodes every track one
# after the other; the figure is the median wall time of RUNS such passes, and the sizes are
# the totals of the files written. A ratio below 1 means alac-encode was the faster.
#
# alac-encode runs twice per level: with its default threads (the frames of a file spread over
# every core, or THREADS) and on one thread (`--threads 1`), which compares its codec work alone
# with flac's single-threaded encoder. Both write the same bytes.
#
# The music is the drascula-music package's Ogg Vorbis tracks, decoded once to 16-bit WAV with
# oggdec into the work folder. alac-encode comes from a plain Release build of this tree (what
# users and packagers build) unless ALAC_ENCODE names one. Not run by CI: it takes minutes, and
# wall time on a shared machine wants a quiet one.
#
# Usage: bench/encode-speed.sh
#   RUNS=5        passes per configuration (the median is reported)
#   TRACKS=0      use only the first N tracks (0: all 31, about 47 minutes of music)
#   ALAC_ENCODE=  the alac-encode to measure
#   THREADS=0     --threads of the multi-threaded configurations (0: one per core)
#   WORK=build/encode-speed   where the WAVs and the encoded files go
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=${RUNS:-5}
tracks=${TRACKS:-0}
work=${WORK:-$root/build/encode-speed}
music=/usr/share/scummvm/drascula/audio

scripts/setup.sh flac sox vorbis-tools drascula-music

encoder=${ALAC_ENCODE:-}
if [ -z "$encoder" ]; then
  cmake -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
  cmake --build build/release --target alac-encode -j "${JOBS:-4}" > /dev/null
  encoder=$root/build/release/tools/alac-encode/alac-encode
fi

mkdir -p "$work/wav" "$work/out"
wavs=()
for ogg in "$music"/*.ogg; do
  wav=$work/wav/$(basename "$ogg" .ogg).wav
  [ -s "$wav" ] || oggdec -Q -o "$wav" "$ogg"
  wavs+=("$wav")
  if [ "$tracks" -gt 0 ] && [ "${#wavs[@]}" -ge "$tracks" ]; then break; fi
done

# encode_all NAME EXT COMMAND...: encodes every WAV with COMMAND IN OUT appended.
encode_all() {
  local name=$1 ext=$2
  shift 2
  mkdir -p "$work/out/$name"
  for wav in "${wavs[@]}"; do
    "$@" "$wav" "$work/out/$name/$(basename "$wav" .wav).$ext" > /dev/null
  done
}
threads=${THREADS:-0}
alac_default() { encode_all alac-default caf "$encoder" -f --threads "$threads"; }
alac_fast() { encode_all alac-fast caf "$encoder" -f --fast --threads "$threads"; }
alac_default_1t() { encode_all alac-default-1t caf "$encoder" -f --threads 1; }
alac_fast_1t() { encode_all alac-fast-1t caf "$encoder" -f --fast --threads 1; }
flac_wrap() {
  local level=$1
  shift
  flac_one() { flac "-$level" -s -f -o "$2" "$1"; }
  encode_all "flac-$level" flac flac_one
}
flac_5() { flac_wrap 5; }
flac_1() { flac_wrap 1; }

# median_seconds FUNCTION: the median wall time of `runs` calls.
median_seconds() {
  local times=() start end
  for ((i = 0; i < runs; ++i)); do
    start=$(date +%s.%N)
    "$1"
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END {
    print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

total_bytes() { du -cb "$work/out/$1"/* | tail -n 1 | cut -f 1; }

seconds=$(soxi -D "${wavs[@]}" 2> /dev/null | paste -sd+ | bc 2> /dev/null || echo "?")
echo "encode-speed: ${#wavs[@]} tracks, ${seconds} s of music, median of $runs runs"
echo "encoder: $encoder"
printf '%-14s %10s %14s %10s\n' configuration seconds bytes "x realtime"
declare -A time size
for config in alac_default alac_default_1t flac_5 alac_fast alac_fast_1t flac_1; do
  time[$config]=$(median_seconds "$config")
  dir=${config//_/-}
  size[$config]=$(total_bytes "$dir")
  speed=$(echo "scale=1; $seconds / ${time[$config]}" | bc 2> /dev/null || echo "?")
  printf '%-14s %10.2f %14s %10s\n' "$config" "${time[$config]}" "${size[$config]}" "$speed"
done
ratio() { echo "scale=3; $1 / $2" | bc; }
cmp_dirs() { for f in "$work/out/$1"/*; do cmp -s "$f" "$work/out/$2/$(basename "$f")" || return 1; done; }
cmp_dirs alac-default alac-default-1t && cmp_dirs alac-fast alac-fast-1t ||
  echo "warning: the threaded and single-thread outputs differ"
echo "default / flac -5: time $(ratio "${time[alac_default]}" "${time[flac_5]}")," \
  "one thread $(ratio "${time[alac_default_1t]}" "${time[flac_5]}")," \
  "size $(ratio "${size[alac_default]}" "${size[flac_5]}")"
echo "--fast  / flac -1: time $(ratio "${time[alac_fast]}" "${time[flac_1]}")," \
  "one thread $(ratio "${time[alac_fast_1t]}" "${time[flac_1]}")," \
  "size $(ratio "${size[alac_fast]}" "${size[flac_1]}")"
