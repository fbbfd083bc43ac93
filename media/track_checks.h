// Consistency rules every AlacTrack obeys, checked by the writers on their input and by the
// readers on what they built.
#pragma once

#include <string>

#include "media_types.h"

namespace media {

// Largest rate whose byte rate, at 8 channels of 32 bits, a WAV header's 32-bit field holds.
constexpr uint32_t kMaxSampleRate = UINT32_MAX / (alac::kMaxChannels * 4);
// Packets an index read from a pipe may list where neither the input's size nor the data bounds
// them (one size standing for all, or a table ahead of the data): about a day of audio at 48 kHz
// in frames of 4096.
constexpr uint64_t kMaxUnsizedPackets = uint64_t{1} << 20;

// Channel count 1..8, depth 16/20/24/32, a non-zero frame length, a rate of 1..kMaxSampleRate.
bool check_config(const StreamConfig& config, std::string* problem);
// check_config, plus: every packet lies inside data (when held), carries 1..samples_per_frame
// frames, and the frames add up to valid_frames plus the priming frames.
bool check_track(const AlacTrack& track, std::string* problem);
// Replaces an index whose offsets lie in the file `data` by a track that holds the packets:
// every packet must lie inside the file.
bool hold_packets(const uint8_t* data, size_t size, AlacTrack* track, std::string* problem);
// CAF's desc format flags for a depth: 1, 2, 3, 4 for 16, 20, 24, 32 bits; 0 for others.
uint32_t caf_format_flags(uint32_t sample_bits);

}  // namespace media
