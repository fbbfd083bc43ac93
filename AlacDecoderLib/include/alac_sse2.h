// SSE2 lane helpers shared by the vector forms of the adaptive predictor, the decoder's and the
// encoder's: four 32-bit lanes, lane 0 the lowest. Only for x86-64 builds with SSE2, behind each
// form's own switch; the portable forms never include this.
#pragma once

#include <emmintrin.h>

namespace alac {

// The low 32 bits of each lane's product (wrapping, as the scalar forms' unsigned products).
inline __m128i mul_lo32(__m128i a, __m128i b) {
#if defined(__SSE4_1__)
  return _mm_mullo_epi32(a, b);
#else
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
#endif
}

// Inclusive prefix sum over the four lanes, lane 0 first.
inline __m128i prefix_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
  return _mm_add_epi32(v, _mm_slli_si128(v, 8));
}

}  // namespace alac
