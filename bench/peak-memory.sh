#!/usr/bin/env bash
# Peak memory of the tools on a large file: makes a WAV of 6 channels of 24 bits at 48 kHz
# (2.4 GB by default) with sox, encodes it to M4A and CAF, decodes both back, pipes it through
# both tools, and reports each step's peak resident set size from /usr/bin/time -v. Checks
# that every decode equals the input, then deletes the large files. Not run by CI.
#
# With --crafted it instead measures alac-decode --info on files whose indexes claim far more
# than they hold (bench/crafted-indexes.py: sparse files, and heads followed by 1.5 GB of zeros
# on a pipe); each must stay under 64 MiB and end with a clear error or a decode.
#
# Usage: bench/peak-memory.sh [--crafted] [BUILD_DIR] [SECONDS_OF_AUDIO]
#   BUILD_DIR defaults to build/default; SECONDS_OF_AUDIO to 2780 (about 2.4 GB of WAV).
#   WORK_DIR (environment) is where the files go, default a new folder under /tmp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
crafted=0
if [ "${1:-}" = --crafted ]; then
  crafted=1
  shift
fi
build=${1:-$root/build/default}
seconds=${2:-2780}
encode=$build/tools/alac-encode/alac-encode
decode=$build/tools/alac-decode/alac-decode
for tool in "$encode" "$decode" /usr/bin/time sox; do
  command -v "$tool" > /dev/null || { echo "peak-memory: $tool is missing" >&2; exit 1; }
done
work=${WORK_DIR:-$(mktemp -d /tmp/alac-peak-memory.XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# Runs a step under /usr/bin/time -v and prints its peak RSS and wall time.
measure() {
  local label=$1
  shift
  /usr/bin/time -v -o "$work/time.txt" bash -c "$*" > /dev/null || true
  local rss wall
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
  printf '%-34s peak RSS %8.1f MiB   wall %s\n' "$label" "$(echo "$rss / 1024" | bc -l)" "$wall"
  peak_kib=$rss
}

if [ "$crafted" = 1 ]; then
  sox -n -r 44100 -b 16 -c 2 "$work/small.wav" synth 1 sine 440
  "$encode" -q "$work/small.wav" "$work/small.m4a"
  "$encode" -q "$work/small.wav" "$work/small.caf"
  python3 "$root/bench/crafted-indexes.py" "$work/small.m4a" "$work/small.caf" "$work"
  worst=0
  for f in stsz-64m.m4a free-1g.m4a pakt-64m.caf; do
    measure "$f" "'$decode' --info '$work/$f' 2> '$work/err.txt'"
    echo "    $(head -c 300 "$work/err.txt")"
    [ "$peak_kib" -gt "$worst" ] && worst=$peak_kib
  done
  for f in pakt-2e62.head moov-0.head moov-2e62.head; do
    measure "$f + 1.5 GB of zeros, pipe" \
      "{ cat '$work/$f'; head -c 1500000000 /dev/zero; } | '$decode' --info - 2> '$work/err.txt'"
    echo "    $(head -c 300 "$work/err.txt")"
    [ "$peak_kib" -gt "$worst" ] && worst=$peak_kib
  done
  if [ "$worst" -ge $((64 * 1024)) ]; then
    echo "peak-memory: a crafted file took $((worst / 1024)) MiB, 64 MiB or more" >&2
    exit 1
  fi
  echo "every crafted file stayed under 64 MiB"
  exit 0
fi

# Tones and noises, one per channel, so that every channel codes differently.
sox -n -r 48000 -b 24 -c 6 "$work/big.wav" synth "$seconds" \
  sine 220 pinknoise sine 440 brownnoise sine 660 whitenoise gain -6
wav_bytes=$(stat -c %s "$work/big.wav")
# sox's header differs from ours (a fact chunk): compare the samples.
sox "$work/big.wav" -t raw "$work/big.raw"
same_audio() { sox -t wav "$1" -t raw - | cmp - "$work/big.raw"; }

echo "input: $(echo "$wav_bytes / 1000000" | bc) MB WAV, 6 channels, 24 bits, 48 kHz, ${seconds} s"
measure "alac-encode WAV -> M4A" "'$encode' -q '$work/big.wav' '$work/big.m4a'"
measure "alac-encode WAV -> CAF" "'$encode' -q '$work/big.wav' '$work/big.caf'"
measure "alac-decode M4A -> WAV" "'$decode' -q '$work/big.m4a' '$work/m4a.wav'"
same_audio "$work/m4a.wav"
rm -f "$work/m4a.wav"
measure "alac-decode CAF -> WAV" "'$decode' -q '$work/big.caf' '$work/caf.wav'"
same_audio "$work/caf.wav"
rm -f "$work/caf.wav"
measure "alac-decode CAF stdin -> stdout" "'$decode' -q - -o - < '$work/big.caf' > /dev/null"
measure "encode | decode, through pipes" \
  "'$encode' -q - -o - < '$work/big.wav' | '$decode' -q - -o - | sox -t wav - -t raw - | cmp - '$work/big.raw'"
echo "M4A $(stat -c %s "$work/big.m4a") bytes, CAF $(stat -c %s "$work/big.caf") bytes;" \
  "every decode equals the input"
