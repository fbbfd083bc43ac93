#!/usr/bin/env bash
# Decoding speed on real music against flac, and instructions per sample with callgrind.
#
#   bench/compare.sh [OUT_DIR]
#
# Music: track 2 of Debian's drascula-music (198 s of 44.1 kHz stereo Ogg Vorbis) decoded to
# 16-bit WAV with oggdec, and the same resampled by sox to 24-bit 96 kHz; an 8-channel 48 kHz
# file from tracks 1..4 for the multichannel figures. Each WAV is encoded with alac-encode at its
# default level (and -1, order 4) and with flac -5. Prints:
# - wall time of alac-decode (CAF to WAV) over flac -d (FLAC to WAV), median of 5 runs each,
#   paired in one hyperfine run (or a plain loop when hyperfine is missing): alac-decode on its
#   default threads (the packets of the file on every core), on one (--threads 1, as flac -d
#   runs), and both again with every program pinned to two cores (taskset -c 0,1), as on a
#   2-core machine, where taskset is there and the machine has more;
# - instructions per sample (callgrind, samples of all channels) inside decode_frame for the
#   default-level and -1 streams and a 24-bit 96 kHz slice, for the whole alac-decode and
#   flac -d processes, and inside decode_frame of the 32-bit build for 8 channels at 48 kHz, orders 8 and 30;
# - instructions per sample of the predictor alone per order 1..30 (vector and scalar forms)
#   into OUT_DIR/orders.dat, and x real time into OUT_DIR/realtime.dat, for bench/plot.sh.
#
# Builds the default and m32 presets' tools and the bench_frame_cost driver when missing
# (BUILD_DEFAULT, BUILD_M32 override the build folders; ALAC_DECODE, ALAC_ENCODE, FRAME_COST and
# FRAME_COST_M32 name prebuilt programs instead, e.g. those of another revision, and
# SKIP_ORDERS=1 leaves out the per-order sweep). Installs what it needs by package name.
# Wall times are only as quiet as the machine is; instruction counts are repeatable.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/compare}"
build="${BUILD_DEFAULT:-$root/build/default}"
build32="${BUILD_M32:-$root/build/m32}"
slice_seconds="${SLICE_SECONDS:-20}"  # callgrind runs about 50 times slower: a slice
mkdir -p "$out"

need=()
for tool in oggdec:vorbis-tools sox:sox flac:flac valgrind:valgrind hyperfine:hyperfine \
  gnuplot:gnuplot-nox; do
  command -v "${tool%%:*}" > /dev/null || need+=("${tool##*:}")
done
[ -d /usr/share/scummvm/drascula/audio ] || need+=(drascula-music)
if ((${#need[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-remove \
    --no-install-recommends "${need[@]}"
fi

for b in "$build:default" "$build32:m32"; do
  [ -n "${ALAC_DECODE:-}" ] && break
  dir="${b%%:*}"
  preset="${b##*:}"
  if [ ! -x "$dir/tools/alac-decode/alac-decode" ] || [ ! -x "$dir/bench/bench_frame_cost" ]; then
    (cd "$root" && cmake --preset "$preset" > /dev/null &&
      cmake --build --preset "$preset" -j 4 --target alac-decode alac-encode bench_frame_cost \
        alac_dec_lumo_v2 alac_platform > /dev/null)
  fi
done
dec="${ALAC_DECODE:-$build/tools/alac-decode/alac-decode}"
enc="${ALAC_ENCODE:-$build/tools/alac-encode/alac-encode}"
cost="${FRAME_COST:-$build/bench/bench_frame_cost}"
cost32="${FRAME_COST_M32:-$build32/bench/bench_frame_cost}"

music=/usr/share/scummvm/drascula/audio
cd "$out"
[ -f s16.wav ] || oggdec -Q -o s16.wav "$music/track2.ogg"
[ -f s24.wav ] || sox s16.wav -b 24 -r 96000 s24.wav
if [ ! -f m8.wav ]; then
  for t in 1 2 3 4; do [ -f "t$t.wav" ] || oggdec -Q -o "t$t.wav" "$music/track$t.ogg"; done
  sox -M t1.wav t2.wav t3.wav t4.wav -r 48000 m8.wav trim 30 10
fi
for w in s16 s24; do
  [ -f "$w.caf" ] || "$enc" "$w.wav" "$w.caf" > /dev/null
  [ -f "$w.flac" ] || flac -s -5 -f -o "$w.flac" "$w.wav"
done
[ -f s16_fast.caf ] || "$enc" -1 s16.wav s16_fast.caf > /dev/null
sox s16.wav cut16.wav trim 20 "$slice_seconds"
"$enc" -f cut16.wav cut16.caf > /dev/null
"$enc" -f -1 cut16.wav cut16_fast.caf > /dev/null
flac -s -5 -f -o cut16.flac cut16.wav
sox s24.wav cut24.wav trim 20 $((slice_seconds / 2))
"$enc" -f cut24.wav cut24.caf > /dev/null

# Median wall time in seconds of a command, 5 runs after a warm-up.
median_time() {
  local times=()
  "$@" > /dev/null 2>&1
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p | awk '{ printf "%.4f", $1 / 1e6 }'
}

# Medians of alac-decode (default threads, then one) and flac -d on one stream, as
# "alac alac-1 flac"; with a first argument "pinned", each program runs on cores 0 and 1 only.
paired_times() {
  local pin=()
  [ "$1" = pinned ] && pin=(taskset -c 0,1)
  local w="$2"
  if command -v hyperfine > /dev/null; then
    "${pin[@]}" hyperfine -N -w 1 -r 5 --export-csv "$w.times.csv" \
      "$dec -f $w.caf $w.alac.wav" "$dec --threads 1 -f $w.caf $w.alac.wav" \
      "flac -s -d -f -o $w.flac.wav $w.flac" > /dev/null 2>&1
    awk -F, 'NR > 1 { printf "%s ", $4 }' "$w.times.csv"
  else
    echo "$(median_time "${pin[@]}" "$dec" -f "$w.caf" "$w.alac.wav")" \
      "$(median_time "${pin[@]}" "$dec" --threads 1 -f "$w.caf" "$w.alac.wav")" \
      "$(median_time "${pin[@]}" flac -s -d -f -o "$w.flac.wav" "$w.flac")"
  fi
}
ratio_row() {  # WHAT ALAC FLAC
  printf '| %s | %.2fx (%.3f s / %.3f s) |\n' "$1" "$(awk -v a="$2" -v f="$3" 'BEGIN { print a / f }')" \
    "$2" "$3"
}
pinned=0
command -v taskset > /dev/null && [ "$(nproc)" -gt 2 ] && pinned=1

# Instructions (callgrind) of a command, all of it or only inside functions matching a pattern.
instructions() {
  local toggle="$1"
  shift
  local args=(--tool=callgrind --callgrind-out-file=/dev/null)
  [ -n "$toggle" ] && args+=("--toggle-collect=$toggle")
  valgrind "${args[@]}" "$@" 2>&1 > /dev/null | awk '/Collected/ { gsub(",", "", $4); print $4 }'
}
samples_of() { soxi -s "$1" | awk -v c="$(soxi -c "$1")" '{ print $1 * c }'; }
per_sample() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }

read -r a16 o16 f16 <<< "$(paired_times all s16)"
read -r a24 o24 f24 <<< "$(paired_times all s24)"
if ((pinned)); then
  read -r p16 po16 pf16 <<< "$(paired_times pinned s16)"
  read -r p24 po24 pf24 <<< "$(paired_times pinned s24)"
fi
n=$(samples_of cut16.wav)
frame_default=$(instructions 'ALACDecoder::decode_frame*' "$dec" -f cut16.caf cut16.alac.wav)
frame_fast=$(instructions 'ALACDecoder::decode_frame*' "$dec" -f cut16_fast.caf cut16.alac.wav)
n24=$(samples_of cut24.wav)
frame_24=$(instructions 'ALACDecoder::decode_frame*' "$dec" -f cut24.caf cut24.alac.wav)
whole_alac=$(instructions '' "$dec" -f cut16.caf cut16.alac.wav)
whole_flac=$(instructions '' flac -s -d -f -o cut16.flac.wav cut16.flac)
n8=$(samples_of m8.wav)
m32_8=$(instructions 'ALACDecoder::decode_frame*' "$cost32" frame m8.wav 8)
m32_30=$(instructions 'ALACDecoder::decode_frame*' "$cost32" frame m8.wav 30)

{
  echo "| What | Measured |"
  echo "|---|---|"
  ratio_row "alac-decode / flac -d wall time, 16-bit 44.1 kHz stereo" "$a16" "$f16"
  ratio_row "alac-decode / flac -d wall time, 24-bit 96 kHz stereo" "$a24" "$f24"
  ratio_row "the same, 16-bit, alac-decode --threads 1" "$o16" "$f16"
  ratio_row "the same, 24-bit, alac-decode --threads 1" "$o24" "$f24"
  if ((pinned)); then
    ratio_row "the same on 2 cores (taskset -c 0,1), 16-bit" "$p16" "$pf16"
    ratio_row "the same on 2 cores, 24-bit" "$p24" "$pf24"
    ratio_row "the same on 2 cores, 16-bit, --threads 1" "$po16" "$pf16"
    ratio_row "the same on 2 cores, 24-bit, --threads 1" "$po24" "$pf24"
  fi
  echo "| instructions per sample inside decode_frame, default-level stream | $(per_sample "$frame_default" "$n") |"
  echo "| the same, -1 stream (order 4) | $(per_sample "$frame_fast" "$n") |"
  echo "| the same, default-level 24-bit 96 kHz stream | $(per_sample "$frame_24" "$n24") |"
  echo "| instructions per sample, whole alac-decode process, default-level stream | $(per_sample "$whole_alac" "$n") (flac -d: $(per_sample "$whole_flac" "$n")) |"
  echo "| decode_frame at -m32, 8 channels, 48 kHz, 4096-sample frames, order 8 | $(per_sample "$m32_8" "$n8") |"
  echo "| the same at order 30 | $(per_sample "$m32_30" "$n8") |"
} | tee table.md

# x real time: seconds of audio per second of decoding.
d16=$(soxi -D s16.wav)
d24=$(soxi -D s24.wav)
{
  echo "# stream alac-decode alac-decode-one-thread flac-d (x real time)"
  awk -v d="$d16" -v a="$a16" -v o="$o16" -v f="$f16" \
    'BEGIN { printf "\"16-bit 44.1 kHz\" %.1f %.1f %.1f\n", d / a, d / o, d / f }'
  awk -v d="$d24" -v a="$a24" -v o="$o24" -v f="$f24" \
    'BEGIN { printf "\"24-bit 96 kHz\" %.1f %.1f %.1f\n", d / a, d / o, d / f }'
} > realtime.dat

[ "${SKIP_ORDERS:-0}" = 1 ] && exit 0

# The predictor alone per order on 16-bit stereo: the build's vector form, its scalar form
# (both x86-64), the 32-bit build's scalar form and, for orders 3..12, the x86-64 pair form on
# both channels at once ("?" elsewhere).
sox s16.wav p16.wav trim 60 5
{
  echo "# order vector scalar scalar-m32 pair (instructions per sample)"
  for order in $(seq 1 30); do
    np=$("$cost" predict p16.wav "$order" best | awk '{ print $2 }')
    v=$(instructions 'dynamic_predict_block*' "$cost" predict p16.wav "$order" best)
    s=$(instructions 'dynamic_predict_block*' "$cost" predict p16.wav "$order" scalar)
    s32=$(instructions 'dynamic_predict_block*' "$cost32" predict p16.wav "$order" scalar)
    pair="?"
    if [ "$order" -ge 3 ] && [ "$order" -le 12 ]; then
      pair=$(per_sample "$(instructions 'dynamic_predict_pair*' "$cost" predict p16.wav "$order" \
        pair)" "$np")
    fi
    echo "$order $(per_sample "$v" "$np") $(per_sample "$s" "$np") $(per_sample "$s32" "$np") $pair"
  done
} > orders.dat
echo "per-order figures: $out/orders.dat, x real time: $out/realtime.dat (bench/plot.sh draws them)"
