// Consistency rules every AlacTrack obeys, checked by the writers on their input and by the
// readers on what they built.
#pragma once

#include <string>

#include "media_types.h"

namespace media {

// Channel count 1..8, depth 16/20/24/32, a non-zero frame length and sample rate.
bool check_config(const StreamConfig& config, std::string* problem);
// check_config, plus: the packet lists agree in length, every packet lies inside data, every
// packet carries 1..samples_per_frame frames, and the frames add up to valid_frames plus the
// priming and remainder frames.
bool check_track(const AlacTrack& track, std::string* problem);
// CAF's desc format flags for a depth: 1, 2, 3, 4 for 16, 20, 24, 32 bits; 0 for others.
uint32_t caf_format_flags(uint32_t sample_bits);

}  // namespace media
