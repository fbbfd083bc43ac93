#!/usr/bin/env bash
# The tools under ThreadSanitizer on several files at once: alac-encode and alac-decode with
# several jobs, each file's frames on several threads, module instances side by side on one
# platform library. Any report of TSan fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}

cmake --preset tsan > /dev/null
cmake --build --preset tsan -j "$jobs" --target alac-encode alac-decode alac_dec_lumo_v2 \
  alac_platform

bin=$PWD/build/tsan/tools
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0"
for k in 1 2 3 4 5 6; do cp samples/arpeggio.wav "$work/f$k.wav"; done
cd "$work"
# ThreadSanitizer's shadow memory wants the fixed layout that a kernel with wide address-space
# randomisation breaks: the tools run with randomisation off where the system lets them.
no_aslr=()
if setarch "$(uname -m)" -R true 2> /dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
run() {
  echo "+ $*"
  "${no_aslr[@]}" "$@" 2> err.txt || { cat err.txt; exit 1; }
  if grep -q ThreadSanitizer err.txt; then cat err.txt; exit 1; fi
}
run "$bin/alac-encode/alac-encode" -q -j 3 --threads 2 f1.wav f2.wav f3.wav
run "$bin/alac-encode/alac-encode" -q -j 3 --threads 2 -o f4.caf f4.wav
run "$bin/alac-encode/alac-encode" -q -j 3 --threads 2 f5.wav f5.caf
run "$bin/alac-decode/alac-decode" -t -j 4 --threads 3 f1.m4a f2.m4a f3.m4a f4.caf f5.caf
mkdir out
run "$bin/alac-decode/alac-decode" -j 4 --threads 3 --output-dir out f1.m4a f2.m4a f4.caf f5.caf \
  --verbose
run "$bin/alac-decode/alac-decode" --info f1.m4a f4.caf
echo "no ThreadSanitizer report"
