// Decodes encoder output with the codec core, for the encoder's round-trip tests.
//
// Each packet goes through ALACDecoder::decode_frame over 4096-sample work buffers (low_bits_buf
// aliasing residual_buf, as the module lays them out), with the stream's frame length as the
// requested count. The core's output placement (planar at 16 and 24 bits, interleaved at 20 and
// 32, 20-bit values in the top of 3 bytes) is turned back into interleaved right-justified
// samples so that they compare directly with the encoder's input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ALACBitUtilities.h"
#include "ALACDecoder.h"
#include "media_types.h"

namespace encoder_test {

inline int32_t sign_extend(uint32_t v, uint32_t bits) {
  const uint32_t s = 32 - bits;
  return static_cast<int32_t>(v << s) >> s;
}

class CoreDecoder {
 public:
  CoreDecoder()
      : work_(3 * kWorkBufferSamples),
        decoder_(work_.data(), work_.data() + kWorkBufferSamples,
                 work_.data() + 2 * kWorkBufferSamples,
                 reinterpret_cast<uint16_t*>(work_.data() + 2 * kWorkBufferSamples)) {}

  // Decodes one packet and appends its samples to *pcm. False with *why on any disagreement:
  // a failing status, a sample count other than expected_frames, or a consumed-byte count
  // (the module's (position + 10) >> 3) other than the packet's size.
  bool decode_packet(const StreamConfig& config, const uint8_t* packet, uint32_t size,
                     uint32_t expected_frames, std::vector<int32_t>* pcm, std::string* why) {
    decoder_.config = config;
    const uint32_t channels = config.channel_count;
    const uint32_t req = config.samples_per_frame;
    const uint32_t bits = config.sample_bits;
    const uint32_t bytes = bits == 16 ? 2 : bits == 32 ? 4 : 3;
    out_.assign(static_cast<size_t>(channels) * req * bytes, 0xA5);
    BitCursor cursor;
    bits_init(&cursor, packet, size);
    uint32_t n = 0;
    const int32_t status = decoder_.decode_frame(&cursor, out_.data(), req, channels, &n);
    if (status != ALAC_OK) {
      *why = "decode_frame status " + std::to_string(status);
      return false;
    }
    if (n != expected_frames) {
      *why =
          "decoded " + std::to_string(n) + " samples, expected " + std::to_string(expected_frames);
      return false;
    }
    const uint32_t consumed = (bits_position(&cursor) + 10) >> 3;
    if (consumed != size) {
      *why = "consumed " + std::to_string(consumed) + " bytes of a " + std::to_string(size) +
             "-byte packet";
      return false;
    }
    const uint8_t* o = out_.data();
    for (uint32_t k = 0; k < n; ++k) {
      for (uint32_t c = 0; c < channels; ++c) {
        int32_t v = 0;
        if (bits == 16) {
          const size_t at = 2 * (static_cast<size_t>(c) * n + k);
          v = sign_extend(o[at] | (o[at + 1] << 8), 16);
        } else if (bits == 24 || bits == 20) {
          const size_t slot =
              bits == 24 ? static_cast<size_t>(c) * n + k : static_cast<size_t>(k) * channels + c;
          const size_t at = 3 * slot;
          v = sign_extend(o[at] | (o[at + 1] << 8) | (static_cast<uint32_t>(o[at + 2]) << 16), 24);
          if (bits == 20) v >>= 4;
        } else {
          const size_t at = 4 * (static_cast<size_t>(k) * channels + c);
          v = static_cast<int32_t>(o[at] | (o[at + 1] << 8) | (o[at + 2] << 16) |
                                   (static_cast<uint32_t>(o[at + 3]) << 24));
        }
        pcm->push_back(v);
      }
    }
    return true;
  }

  // Decodes every packet of a track; *why names the failing packet.
  bool decode_track(const media::AlacTrack& track, std::vector<int32_t>* pcm, std::string* why) {
    pcm->clear();
    for (size_t i = 0; i < track.packets.size(); ++i) {
      if (!decode_packet(track.config, track.packet_data(i), track.packets[i].size,
                         track.packets[i].frames, pcm, why)) {
        *why = "packet " + std::to_string(i) + ": " + *why;
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<int32_t> work_;
  ALACDecoder decoder_;
  std::vector<uint8_t> out_;
};

// Index of the first differing value, or -1 when equal (sizes included).
inline int64_t first_difference(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<int64_t>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

}  // namespace encoder_test
