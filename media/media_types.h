// Types shared by the media readers and writers, the encoder and the decoding host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alac_format.h"  // StreamConfig

namespace media {

// Size of the ALAC stream configuration as stored in files (big-endian, StreamConfig order).
constexpr size_t kAlacCookieBytes = 24;

// One packet (one compressed frame) of a track: where its bytes lie and the samples per
// channel it carries.
struct PacketRecord {
  uint64_t offset = 0;  // in AlacTrack::data, or in the file when data is not held
  uint32_t size = 0;
  uint32_t frames = 0;
};
inline bool operator==(const PacketRecord& a, const PacketRecord& b) {
  return a.offset == b.offset && a.size == b.size && a.frames == b.frames;
}
inline bool operator!=(const PacketRecord& a, const PacketRecord& b) {
  return !(a == b);
}

// An ALAC track: its stream configuration and the index of its packets. A reader that streams
// keeps only the index (offsets into the file); a track held in memory carries the packets'
// bytes in data. The packets carry priming + valid frames; CAF's remainder frames are those that
// fill the last packet up to the frame length.
struct AlacTrack {
  StreamConfig config{};              // native values
  std::vector<PacketRecord> packets;  // in stream order
  std::vector<uint8_t> data;          // every packet, back to back, when held in memory
  uint64_t valid_frames = 0;          // samples per channel of the whole track
  uint32_t priming_frames = 0;
  uint32_t remainder_frames = 0;
  // Appends a packet held in memory.
  void add_packet(const uint8_t* bytes, uint32_t size, uint32_t frames) {
    packets.push_back(PacketRecord{data.size(), size, frames});
    data.insert(data.end(), bytes, bytes + size);
  }
  const uint8_t* packet_data(size_t k) const { return data.data() + packets[k].offset; }
};

// Decoder output words: `frames` samples of `channels` channels, planar (channel after
// channel) or interleaved. Sample i of channel c is the little-endian word of word_bytes (2, 3
// or 4) bytes at data + word_bytes x (planar ? c x frames + i : i x channels + c),
// arithmetically shifted right by shift.
struct SampleWords {
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t channels = 0;
  uint32_t word_bytes = 0;
  uint32_t shift = 0;
  bool planar = true;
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
