// Helpers of the media tests: synthetic tracks and PCM, a box and chunk locator for the files
// the writers build, and a scratch directory.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media_types.h"

namespace media_test {

inline StreamConfig make_config(uint32_t channels, uint32_t bits, uint32_t samples_per_frame) {
  StreamConfig c{};
  c.samples_per_frame = samples_per_frame;
  c.format_version = 0;
  c.sample_bits = static_cast<uint8_t>(bits);
  c.history_mult = 40;
  c.history_init = 10;
  c.rice_limit = 14;
  c.channel_count = static_cast<uint8_t>(channels);
  c.run_limit = 255;
  c.frame_byte_limit = 0x12345;
  c.mean_bitrate = 0xABCDEF;
  c.sampling_rate = 44100;
  return c;
}

// A track of random packet bytes: the containers never look inside a packet. All packets are
// full but the last, which carries last_frames (0: full too).
inline media::AlacTrack make_track(uint32_t channels, uint32_t bits, uint32_t samples_per_frame,
                                   uint32_t packets, uint32_t last_frames, uint32_t seed,
                                   uint32_t max_packet_bytes = 300) {
  std::mt19937 rng(seed);
  media::AlacTrack t;
  t.config = make_config(channels, bits, samples_per_frame);
  for (uint32_t i = 0; i < packets; ++i) {
    const uint32_t size = 1 + rng() % max_packet_bytes;
    const bool last = i + 1 == packets;
    const uint32_t frames = last && last_frames ? last_frames : samples_per_frame;
    t.packets.push_back(media::PacketRecord{t.data.size(), size, frames});
    for (uint32_t b = 0; b < size; ++b) t.data.push_back(static_cast<uint8_t>(rng()));
    t.valid_frames += frames;
  }
  t.remainder_frames = packets != 0 && last_frames != 0 ? samples_per_frame - last_frames : 0;
  return t;
}

inline bool same_config(const StreamConfig& a, const StreamConfig& b) {
  return a.samples_per_frame == b.samples_per_frame && a.format_version == b.format_version &&
         a.sample_bits == b.sample_bits && a.history_mult == b.history_mult &&
         a.history_init == b.history_init && a.rice_limit == b.rice_limit &&
         a.channel_count == b.channel_count && a.run_limit == b.run_limit &&
         a.frame_byte_limit == b.frame_byte_limit && a.mean_bitrate == b.mean_bitrate &&
         a.sampling_rate == b.sampling_rate;
}

// The packets of a track, each as its own byte string, in order.
inline std::vector<uint32_t> frames_of(const media::AlacTrack& t) {
  std::vector<uint32_t> out;
  for (const media::PacketRecord& p : t.packets) out.push_back(p.frames);
  return out;
}

inline std::vector<std::vector<uint8_t>> packets_of(const media::AlacTrack& t) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < t.packets.size(); ++i) {
    const uint8_t* p = t.packet_data(i);
    out.emplace_back(p, p + t.packets[i].size);
  }
  return out;
}

inline uint32_t get_be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
inline void put_be32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_be16(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<uint8_t>(v >> 8);
  (*b)[at + 1] = static_cast<uint8_t>(v);
}
inline void put_be64(std::vector<uint8_t>* b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline void put_le16(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t code(const char* c) {
  return (uint32_t{static_cast<uint8_t>(c[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(c[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(c[2])} << 8) | static_cast<uint8_t>(c[3]);
}

// Start of the box at path (e.g. {"moov", "trak", "mdia"}) in a well-formed file with 32-bit
// box sizes, searching [begin, end); SIZE_MAX when absent. Full boxes on the path other than
// containers are not descended into, except 'stsd' (8 bytes of header fields).
inline size_t find_box(const std::vector<uint8_t>& b, std::vector<const char*> path,
                       size_t begin = 0, size_t end = SIZE_MAX) {
  if (end == SIZE_MAX) end = b.size();
  size_t at = begin;
  while (at + 8 <= end) {
    uint64_t size = get_be32(b, at);
    if (size == 1) size = (uint64_t{get_be32(b, at + 8)} << 32) | get_be32(b, at + 12);
    if (size == 0) size = end - at;
    if (get_be32(b, at + 4) == code(path[0])) {
      if (path.size() == 1) return at;
      const size_t header = get_be32(b, at) == 1 ? 16 : 8;
      const size_t inner = at + header + (code(path[0]) == code("stsd") ? 8 : 0);
      path.erase(path.begin());
      return find_box(b, path, inner, at + static_cast<size_t>(size));
    }
    at += static_cast<size_t>(size);
  }
  return SIZE_MAX;
}

// Inserts bytes at `at` inside the box at path and grows that box and each one enclosing it.
// Offsets of samples after `at` are not moved: use it on 'moov' placed after 'mdat'.
inline void insert_in_box(std::vector<uint8_t>* b, std::vector<const char*> path, size_t at,
                          const std::vector<uint8_t>& bytes) {
  std::vector<size_t> starts;
  for (size_t n = 1; n <= path.size(); ++n) {
    starts.push_back(find_box(*b, std::vector<const char*>(path.begin(), path.begin() + n)));
  }
  b->insert(b->begin() + at, bytes.begin(), bytes.end());
  for (size_t start : starts) {
    put_be32(b, start, get_be32(*b, start) + static_cast<uint32_t>(bytes.size()));
  }
}

// Start of the first CAF chunk of a type; SIZE_MAX when absent.
inline size_t find_caf_chunk(const std::vector<uint8_t>& b, const char* type) {
  size_t at = 8;
  while (at + 12 <= b.size()) {
    const uint64_t size = (uint64_t{get_be32(b, at + 4)} << 32) | get_be32(b, at + 8);
    if (get_be32(b, at) == code(type)) return at;
    at += 12 + static_cast<size_t>(size);
  }
  return SIZE_MAX;
}

// Start of the first WAV chunk of a type; SIZE_MAX when absent.
inline size_t find_wav_chunk(const std::vector<uint8_t>& b, const char* type) {
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t size = uint32_t{b[at + 4]} | (uint32_t{b[at + 5]} << 8) |
                          (uint32_t{b[at + 6]} << 16) | (uint32_t{b[at + 7]} << 24);
    if (get_be32(b, at) == code(type)) return at;
    at += 8 + size + (size & 1);
  }
  return SIZE_MAX;
}

// A fresh directory, removed with its files when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/media_test_XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~ScratchDir() {
    for (const std::string& f : files()) unlink((path_ + "/" + f).c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    return names;
  }

 private:
  std::string path_;
};

}  // namespace media_test
