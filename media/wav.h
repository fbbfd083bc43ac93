// WAV reading and writing: PCM at 16, 20 (in 24-bit containers), 24 and 32 bits, 1 to 8
// channels, plain and WAVE_FORMAT_EXTENSIBLE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media_types.h"

namespace media {

// Channels stay in the file's (WAV) order. On failure *error names the file and the problem.
bool read_wav(const std::string& path, PcmAudio* out, std::string* error);
bool parse_wav(const uint8_t* data, size_t size, PcmAudio* out, std::string* error);
// Writes WAVE_FORMAT_EXTENSIBLE when there are more than two channels or the depth is not 16.
bool write_wav(const std::string& path, const PcmAudio& pcm, std::string* error);
// The bytes write_wav would write.
bool build_wav(const PcmAudio& pcm, std::vector<uint8_t>* out, std::string* error);

}  // namespace media
