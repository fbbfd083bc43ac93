#!/usr/bin/env bash
# Main job: installs what is missing, builds the decoder module, the platform library and both
# tools, decodes the bundled sample through the module, and checks the decoded WAV against the
# WAV the sample was encoded from, byte for byte (the WAV writer is deterministic). The sample's
# WAV then goes through alac-encode and back through the module the same way. Last, GStreamer
# plays the M4A (qtdemux) and the CAF (lumocafdemux) through the plugin's decoder element, and
# the PCM it delivers is compared with the WAV's own.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# ALAC_BUILD_DIR puts the default preset's build elsewhere (build/default otherwise).
build=${ALAC_BUILD_DIR:-build/default}
cmake --preset default -B "$build" > /dev/null
cmake --build "$build" --target alac-decode alac-encode alac_dec_lumo_v2 alac_platform \
  gstlumoalac -j "$(nproc)" > /dev/null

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

# The build's plugin, with a registry of the build's own.
export GST_PLUGIN_PATH=$build/gst GST_REGISTRY_1_0=$build/gst/main-job-registry.bin
gst-launch-1.0 -q filesrc location=samples/arpeggio.wav ! wavparse ! filesink location="$tmp/wav.pcm"
for encoded in samples/arpeggio.m4a samples/arpeggio.caf; do
  demux=qtdemux
  [ "${encoded##*.}" = caf ] && demux=lumocafdemux
  pcm=$tmp/$(basename "$encoded").pcm
  if gst-launch-1.0 -q filesrc location="$encoded" ! $demux ! lumoalacdec \
      ! filesink location="$pcm" && cmp -s "$pcm" "$tmp/wav.pcm"; then
    echo "main job: $encoded played by GStreamer ($demux ! lumoalacdec) equals samples/arpeggio.wav"
  else
    echo "main job: $encoded played by GStreamer ($demux ! lumoalacdec) DIFFERS from samples/arpeggio.wav" >&2
    status=1
  fi
done
exit $status
