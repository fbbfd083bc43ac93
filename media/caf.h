// CAF files holding one ALAC track.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media_types.h"

namespace media {

bool read_caf(const std::string& path, AlacTrack* out, std::string* error);
bool parse_caf(const uint8_t* data, size_t size, AlacTrack* out, std::string* error);
bool write_caf(const std::string& path, const AlacTrack& track, std::string* error);
// The bytes write_caf would write.
bool build_caf(const AlacTrack& track, std::vector<uint8_t>* out, std::string* error);

}  // namespace media
