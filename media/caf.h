// CAF files holding one ALAC track.
#pragma once

#include <string>

#include "media_types.h"

namespace media {

bool read_caf(const std::string& path, AlacTrack* out, std::string* error);
bool parse_caf(const uint8_t* data, size_t size, AlacTrack* out, std::string* error);
bool write_caf(const std::string& path, const AlacTrack& track, std::string* error);

}  // namespace media
