// Opens an ALAC file of either container, chosen by its contents (CAF or MP4).
#pragma once

#include <string>

#include "media_types.h"

namespace media {

bool read_alac_file(const std::string& path, AlacTrack* out, std::string* error);
// Chooses the container by the extension of path: .caf or .m4a/.mp4.
bool write_alac_file(const std::string& path, const AlacTrack& track, std::string* error);

}  // namespace media
