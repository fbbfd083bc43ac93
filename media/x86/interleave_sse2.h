// The media library's x86-64 forms. SSE2 is part of x86-64's instruction set, so they are chosen
// when building (ALAC_MEDIA_SSE2); every other target builds the portable loops alone.
#pragma once

#include <cstdint>

namespace media::x86 {

// Interleaves the leading multiple of 8 frames of two planar channels of native 16-bit words
// into little-endian stereo frames; returns the frames done, for the caller's loop to finish.
uint32_t interleave_16_sse2(const uint8_t* first, const uint8_t* second, uint32_t count,
                            uint8_t* out);

}  // namespace media::x86
