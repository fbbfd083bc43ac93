#!/usr/bin/env bash
# Main job: installs what is missing, builds the decoder module, the platform library and both
# tools, decodes the bundled sample through the module, and checks the decoded WAV against the
# WAV the sample was encoded from, byte for byte (the WAV writer is deterministic). The sample's
# WAV then goes through alac-encode and back through the module the same way.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# ALAC_BUILD_DIR puts the default preset's build elsewhere (build/default otherwise).
build=${ALAC_BUILD_DIR:-build/default}
cmake --preset default -B "$build" > /dev/null
cmake --build "$build" --target alac-decode alac-encode alac_dec_lumo_v2 alac_platform \
  -j "$(nproc)" > /dev/null

decoder=$build/tools/alac-decode/alac-decode
encoder=$build/tools/alac-encode/alac-encode
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$encoder" samples/arpeggio.wav "$tmp/reencoded.m4a" > /dev/null

status=0
for encoded in samples/arpeggio.caf samples/arpeggio.m4a "$tmp/reencoded.m4a"; do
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
