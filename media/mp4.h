// MP4 (.m4a) files holding ALAC audio; reading takes the first ALAC audio track.
#pragma once

#include <string>

#include "media_types.h"

namespace media {

bool read_mp4(const std::string& path, AlacTrack* out, std::string* error);
bool parse_mp4(const uint8_t* data, size_t size, AlacTrack* out, std::string* error);
bool write_mp4(const std::string& path, const AlacTrack& track, std::string* error);

}  // namespace media
