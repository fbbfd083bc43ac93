// SSE2 lane helpers shared by the vector forms of the adaptive predictor, the decoder's (x86/)
// and the encoder's: four 32-bit lanes, lane 0 the lowest. x86-64 only; the portable forms never
// include this.
#pragma once

#include <emmintrin.h>

#include <cstdint>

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

// The taps of an order-`order` filter in kVectors vectors of four lanes, oldest tap first, with
// the kVectors * 4 - order spare lanes in front. Lane l of c holds coefficient kVectors * 4 - 1 - l
// over a zero high half, and weight the walk's weight of that tap (1 for the oldest); spare lanes
// hold 0 in both. Returns the mask that keeps the first vector's tap lanes.
template <int32_t kVectors>
inline __m128i load_taps(const int16_t* coefs, int32_t order, __m128i* c, __m128i* weight) {
  constexpr int32_t kLanes = 4;
  constexpr int32_t kTapLanes = kVectors * kLanes;
  const int32_t spare = kTapLanes - order;  // 0..3
  alignas(16) int32_t lanes[kTapLanes] = {};
  for (int32_t k = 0; k < order; ++k) lanes[kTapLanes - 1 - k] = static_cast<uint16_t>(coefs[k]);
  for (int32_t v = 0; v < kVectors; ++v) {
    c[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + kLanes * v));
    int32_t m[kLanes];
    for (int32_t l = 0; l < kLanes; ++l) {
      const int32_t w = kLanes * v + l + 1 - spare;
      m[l] = w > 0 ? w : 0;
    }
    weight[v] = _mm_setr_epi32(m[0], m[1], m[2], m[3]);
  }
  alignas(16) int32_t keep[kLanes];
  for (int32_t l = 0; l < kLanes; ++l) keep[l] = l < spare ? 0 : -1;
  return _mm_load_si128(reinterpret_cast<const __m128i*>(keep));
}

// Writes the coefficients of c, laid out as load_taps lays them, back to coefs[0 .. order - 1].
template <int32_t kVectors>
inline void store_taps(const __m128i* c, int32_t order, int16_t* coefs) {
  constexpr int32_t kLanes = 4;
  constexpr int32_t kTapLanes = kVectors * kLanes;
  alignas(16) int32_t lanes[kTapLanes];
  for (int32_t v = 0; v < kVectors; ++v) {
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + kLanes * v), c[v]);
  }
  for (int32_t k = 0; k < order; ++k) coefs[k] = static_cast<int16_t>(lanes[kTapLanes - 1 - k]);
}

// One vector of the sign-sign adaptation walk. y holds four taps' differences, already signed
// by the residual (and zero in lanes that hold no tap); each lane's unweighted step is
// (|y| + round) >> shift and weighs weight (a 16-bit multiply-add when kShortSteps: every step
// then fits 15 bits). A lane is visited while budget minus the weighted steps of every tap
// before it stays >= 0; *taken carries that sum from vector to vector, in every lane. The
// visited lanes' coefficients (low 16 bits of coefs' lanes) move by sign(y).
template <bool kShortSteps>
inline __m128i adapt_lanes(__m128i coefs, __m128i y, __m128i round, __m128i shift, __m128i weight,
                           __m128i budget, __m128i* taken) {
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  const __m128i neg = _mm_srai_epi32(y, 31);
  const __m128i magnitude = _mm_sub_epi32(_mm_xor_si128(y, neg), neg);
  const __m128i sign = _mm_or_si128(neg, _mm_srli_epi32(_mm_sub_epi32(_mm_setzero_si128(), y), 31));
  const __m128i unweighted = _mm_srl_epi32(_mm_add_epi32(magnitude, round), shift);
  const __m128i step =
      kShortSteps ? _mm_madd_epi16(unweighted, weight) : mul_lo32(unweighted, weight);
  const __m128i through = _mm_add_epi32(prefix_sum(step), *taken);
  const __m128i before = _mm_sub_epi32(through, step);
  *taken = _mm_shuffle_epi32(through, _MM_SHUFFLE(3, 3, 3, 3));
  // budget >= -1 and 0 <= before < 2^31: a signed compare is exact.
  const __m128i unvisited = _mm_cmpgt_epi32(before, budget);
  return _mm_add_epi16(coefs, _mm_andnot_si128(unvisited, _mm_and_si128(sign, low16)));
}

}  // namespace alac
