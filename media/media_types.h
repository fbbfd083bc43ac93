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

// A channel layout as CAF's 'chan' chunk and MP4's 'chan' box hold it: a layout tag, a speaker
// bitmap (with the bitmap tag), or one label per channel (with the descriptions tag).
struct ChannelLayout {
  uint32_t tag = 0;
  uint32_t bitmap = 0;
  std::vector<uint32_t> labels;
  bool present = false;  // the container gave one
};

// A tag under the tools' own name (title, artist, album, date, comment, track, genre), which each
// container maps to its own key, or under a RIFF INFO id of four characters that the tools carry
// through unchanged.
struct Tag {
  std::string name;
  std::string value;
};
inline bool operator==(const Tag& a, const Tag& b) {
  return a.name == b.name && a.value == b.value;
}

// What the containers hold about a track beyond its stream.
struct TrackInfo {
  ChannelLayout layout;  // the speaker layout, when the container gives one
  std::vector<Tag> tags;
  std::string md5;  // the PCM's MD5, 32 lower-case hex digits; "" when the file holds none
  // The MD5 is taken over the samples in the WAV channel order of the stream's standard layout,
  // as the encoded WAV held them (and as flac takes its MD5); false: in the stream's channel
  // order, as earlier versions took it. The two differ only where the orders do (three channels
  // or more).
  bool md5_wav_order = false;
};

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
  TrackInfo info;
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

// Sample `frame` of `channel` in the words (no bounds check: the caller stays inside the block).
int32_t word_sample(const SampleWords& words, uint32_t channel, uint32_t frame);
// Frames first..first+count of the words as interleaved little-endian samples of out_bytes
// (2, 3 or 4) bytes each: count x channels x out_bytes bytes. Output channel c is the words'
// channel source[c] (source nullptr: the words' own order), shifted up by `up` bits into its
// container after the words' own shift down.
void words_to_le(const SampleWords& words, const uint32_t* source, uint32_t first, uint32_t count,
                 uint32_t out_bytes, uint32_t up, uint8_t* out);

// Interleaved PCM, values right-justified and sign-extended into int32_t.
struct PcmAudio {
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t bits_per_sample = 0;  // 16, 20, 24 or 32 (20 is carried in 24-bit containers in WAV)
  uint32_t channel_mask = 0;     // WAV speaker mask, 0 when the file gave none
  std::vector<Tag> tags;         // the WAV's 'LIST'/'INFO' tags
  std::vector<int32_t> samples;  // frames x channels
  uint64_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Packs and unpacks the 24-byte big-endian stream configuration.
void write_alac_cookie(const StreamConfig& config, uint8_t out[kAlacCookieBytes]);
StreamConfig read_alac_cookie(const uint8_t in[kAlacCookieBytes]);

}  // namespace media
