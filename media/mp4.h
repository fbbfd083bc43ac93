// MP4 (.m4a) files holding ALAC audio; reading takes the first ALAC audio track.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media_types.h"

namespace media {

bool read_mp4(const std::string& path, AlacTrack* out, std::string* error);
bool parse_mp4(const uint8_t* data, size_t size, AlacTrack* out, std::string* error);
bool write_mp4(const std::string& path, const AlacTrack& track, std::string* error);

// Layout choices of the writer. write_mp4 uses the defaults: 'mdat' before 'moov', all packets
// in one chunk, 32-bit offsets and sizes unless the data needs more.
struct Mp4WriteOptions {
  bool moov_first = false;         // 'moov' ahead of 'mdat'
  uint32_t packets_per_chunk = 0;  // 0: every packet in one chunk
  bool force_co64 = false;         // 64-bit chunk offsets even when 32 bits would do
  bool force_large_mdat = false;   // 'mdat' with a 64-bit size even when 32 bits would do
};
// The bytes of an MP4 file holding the track.
bool build_mp4(const AlacTrack& track, const Mp4WriteOptions& options, std::vector<uint8_t>* out,
               std::string* error);

}  // namespace media
