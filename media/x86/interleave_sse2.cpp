/*
 * Loads eight 16-bit samples from each channel per pass and zips them into 32 output bytes,
 * stopping before a partial group.
 */
#include "interleave_sse2.h"

#include <emmintrin.h>

namespace media::x86 {

uint32_t interleave_16_sse2(const uint8_t* first, const uint8_t* second, uint32_t count,
                            uint8_t* out) {
  constexpr uint32_t kFramesPerStep = 8;
  uint32_t i = 0;
  // For count 21, passes run at i = 0 and 8, then 16 is returned.
  for (; i + kFramesPerStep <= count; i += kFramesPerStep) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 2 * i));
    // Low halves give frames i to i + 3, high halves the next four.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi16(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi16(a, b));
  }
  return i;
}

}  // namespace media::x86
