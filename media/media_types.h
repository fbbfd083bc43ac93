// Types shared by the media readers and writers, the encoder and the decoding host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alac_format.h"  // StreamConfig

namespace media {

// Size of the ALAC stream configuration as stored in files (big-endian, StreamConfig order).
constexpr size_t kAlacCookieBytes = 24;

// An ALAC track: its stream configuration and its packets (one compressed frame each).
struct AlacTrack {
  StreamConfig config{};                 // native values
  std::vector<uint8_t> data;             // every packet, back to back
  std::vector<uint64_t> packet_offsets;  // offset of each packet in data
  std::vector<uint32_t> packet_sizes;    // bytes of each packet
  std::vector<uint32_t> packet_frames;   // samples per channel of each packet
  uint64_t valid_frames = 0;             // samples per channel of the whole track
  uint32_t priming_frames = 0;
  uint32_t remainder_frames = 0;
};

// Interleaved PCM, values right-justified and sign-extended into int32_t.
struct PcmAudio {
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t bits_per_sample = 0;  // 16, 20, 24 or 32 (20 is carried in 24-bit containers in WAV)
  uint32_t channel_mask = 0;     // WAV speaker mask, 0 when the file gave none
  std::vector<int32_t> samples;  // frames x channels
  uint64_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Packs and unpacks the 24-byte big-endian stream configuration.
void write_alac_cookie(const StreamConfig& config, uint8_t out[kAlacCookieBytes]);
StreamConfig read_alac_cookie(const uint8_t in[kAlacCookieBytes]);

}  // namespace media
