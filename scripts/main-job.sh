#!/usr/bin/env bash
# Main job: installs what is missing, builds the decoder module, the platform library and
# alac-decode, decodes the bundled sample through the module, and checks the decoded WAV against
# the WAV the sample was encoded from, byte for byte (the WAV writer is deterministic).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# ALAC_BUILD_DIR puts the default preset's build elsewhere (build/default otherwise).
build=${ALAC_BUILD_DIR:-build/default}
cmake --preset default -B "$build" > /dev/null
cmake --build "$build" --target alac-decode alac_dec_lumo_v2 alac_platform -j "$(nproc)" > /dev/null

decoder=$build/tools/alac-decode/alac-decode
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
for encoded in samples/arpeggio.caf samples/arpeggio.m4a; do
  [ -f "$encoded" ] || continue
  decoded=$tmp/$(basename "$encoded").wav
  "$decoder" "$encoded" "$decoded"
  if cmp -s "$decoded" samples/arpeggio.wav; then
    echo "main job: $encoded decoded through the module equals samples/arpeggio.wav"
  else
    echo "main job: $encoded decoded through the module DIFFERS from samples/arpeggio.wav" >&2
    status=1
  fi
done
exit $status
