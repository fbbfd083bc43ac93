// The predictor's vector form in SSE2 operations, shared by its SSE2 and AVX (VEX) encodings
// (dp_dec_sse2.cpp, dp_dec_avx.cpp) and by the AVX2 forms for what they take from it: which
// blocks a vector form is exact for and the reference steps before its loop. x86-64 only.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "alac_sse2.h"
#include "dp_dec.h"
#include "dp_dec_filter.h"

namespace alac::dp {

// The vector form: the taps of a sample in ceil(N / 4) vectors of four 32-bit lanes, oldest tap
// first, with the 0..3 spare lanes in front of the oldest tap (their differences forced to 0,
// so they neither step nor take anything from the budget). Same arithmetic as predict_fast, but
// the walk's stop is found from the prefix sums of the weighted steps: a tap is visited while
// budget minus the steps of the taps before it is >= 0.
//
// Exact for coded widths up to kFastMaxCodedBits with coded_bits - quant_shift at most
// kSimdMaxStepBits: |y| < 2^coded_bits, so each step (|y| + round) >> quant_shift is at most
// 2^kSimdMaxStepBits times its weight (1..30), the 465 x 2^22 of a whole walk stays below 2^31
// and the prefix sums and their difference from budget never wrap. The weighted sum is formed
// exactly mod 2^32 from 16-bit multiply-adds: y = 65536 yh + yl with yl the sign-extended low
// half and |yh| <= 2^10, and the coefficient lanes hold their 16 bits over a zero high half.
constexpr uint32_t kSimdMaxStepBits = 22;
static_assert((uint64_t{kMaxOrder} * (kMaxOrder + 1) / 2) << kSimdMaxStepBits < (uint64_t{1} << 31),
              "a whole walk of the vector form stays below 2^31");
inline bool vector_form_exact(uint32_t coded_bits, uint32_t quant_shift) {
  return coded_bits <= kFastMaxCodedBits && coded_bits <= kSimdMaxStepBits + quant_shift;
}
constexpr int32_t kLanes = 4;
// Below this order the scalar form takes fewer instructions than one vector of four lanes.
constexpr int32_t kMinVectorOrder = 3;
constexpr int32_t kMaxVectors = (kMaxOrder + kLanes - 1) / kLanes;

// Largest unweighted step that a 16-bit multiply-add can weigh: with quant_shift >= coded_bits -
// kShortStepShift every step is below 2^15 (the usual case of 16-bit streams).
constexpr uint32_t kShortStepShift = 14;

// The samples of a vector form before its loop, whose taps span tap_lanes lanes: the warm-up,
// then the reference step for the samples whose window holds the first sample (never wrapped)
// and those whose spare lanes would reach before the block. Returns the loop's first sample.
inline int32_t vector_start(const int32_t* residuals, int32_t* samples, int32_t count,
                            int16_t* coefs, int32_t order, Wrap wrap, uint32_t quant_shift,
                            int32_t tap_lanes) {
  warm_up(residuals, samples, count, order, wrap);
  const int32_t first = order + 2 > tap_lanes ? order + 2 : tap_lanes;
  for (int32_t j = order + 1; j < count && j < first; ++j) {
    reference_step(residuals, samples, j, coefs, order, wrap, quant_shift);
  }
  return first;
}

// kShortSteps: every step fits 15 bits, so the weights are applied with one 16-bit multiply-add
// (the high half of a step lane and of a weight lane are 0) instead of two 32-bit products.
//
// The body is inlined into one function per encoding, so that each is compiled for its own
// instruction set.
template <int32_t kVectors, bool kShortSteps>
__attribute__((always_inline)) inline void predict_vector_body(const int32_t* residuals,
                                                               int32_t* samples, int32_t count,
                                                               int16_t* coefs, int32_t order,
                                                               Wrap wrap, uint32_t quant_shift) {
  constexpr int32_t kTapLanes = kVectors * kLanes;
  const int32_t first_vector =
      vector_start(residuals, samples, count, coefs, order, wrap, quant_shift, kTapLanes);
  if (count <= first_vector) return;

  __m128i c[kVectors];
  __m128i weight[kVectors];
  const __m128i spare_mask = load_taps<kVectors>(coefs, order, c, weight);
  const __m128i half = _mm_set1_epi32(0x8000);
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(quant_shift));
  const uint32_t bias = bias_of(quant_shift);
  const uint32_t round_down = (1u << quant_shift) - 1u;

  // The window of the last kTapLanes samples stays in registers and takes each new sample in
  // by a shift of one lane: a vector load of the sample just stored would wait for the store.
  // The newest tap's term of the sum is taken apart in scalars, so that the vector part of the
  // sum does not wait for the previous sample: window[kLast] holds 0 in place of the newest
  // sample, which joins it only for the walk.
  constexpr int32_t kLast = kVectors - 1;
  constexpr int kNewestBytes = (kLanes - 1) * 4;  // byte offset of the newest lane
  constexpr int kNewestWord = 2 * (kLanes - 1);   // the 16-bit coefficient of the newest tap
  __m128i window[kVectors];
  for (int32_t v = 0; v < kVectors; ++v) {
    window[v] = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(samples + first_vector - kTapLanes + kLanes * v));
  }
  const __m128i newest_lane = _mm_slli_si128(_mm_cvtsi32_si128(-1), kNewestBytes);
  window[kLast] = _mm_andnot_si128(newest_lane, window[kLast]);
  const __m128i older_mask =
      _mm_andnot_si128(newest_lane, kLast == 0 ? spare_mask : _mm_set1_epi32(-1));
  int32_t prev = samples[first_vector - 1];
  for (int32_t j = first_vector; j < count; ++j) {
    const int32_t r = residuals[j];
    const uint32_t rm = u32(r >> 31);
    const uint32_t top = u32(samples[j - order - 1]) ^ rm;
    const __m128i rm_v = _mm_set1_epi32(s32(rm));
    const __m128i top_v = _mm_set1_epi32(s32(top));
    const __m128i round_v = _mm_set1_epi32(s32(rm & round_down));
    const __m128i budget = _mm_set1_epi32(s32((u32(r) ^ rm) + ~rm));
    __m128i sum_low = _mm_setzero_si128();
    __m128i sum_high = _mm_setzero_si128();
    __m128i taken = _mm_setzero_si128();  // weighted steps of the taps before, every lane
    const uint32_t newest_coef =
        u32(static_cast<int16_t>(_mm_extract_epi16(c[kLast], kNewestWord)));
    const __m128i full_last =
        _mm_or_si128(window[kLast], _mm_slli_si128(_mm_cvtsi32_si128(prev), kNewestBytes));
#pragma GCC unroll 8
    for (int32_t v = 0; v < kVectors; ++v) {
      __m128i y = _mm_sub_epi32(_mm_xor_si128(v == kLast ? full_last : window[v], rm_v), top_v);
      if (v == 0) y = _mm_and_si128(y, spare_mask);
      __m128i y_sum = y;
      if (v == kLast) {
        y_sum = _mm_and_si128(_mm_sub_epi32(_mm_xor_si128(window[v], rm_v), top_v), older_mask);
      }
      sum_low = _mm_add_epi32(sum_low, _mm_madd_epi16(y_sum, c[v]));
      const __m128i y_high = _mm_srai_epi32(_mm_add_epi32(y_sum, half), 16);
      sum_high = _mm_add_epi32(sum_high, _mm_madd_epi16(y_high, c[v]));

      c[v] = adapt_lanes<kShortSteps>(c[v], y, round_v, shift, weight[v], budget, &taken);
    }
    __m128i sum_v = _mm_add_epi32(sum_low, _mm_slli_epi32(sum_high, 16));
    sum_v = _mm_add_epi32(sum_v, _mm_shuffle_epi32(sum_v, _MM_SHUFFLE(1, 0, 3, 2)));
    sum_v = _mm_add_epi32(sum_v, _mm_shuffle_epi32(sum_v, _MM_SHUFFLE(2, 3, 0, 1)));
    uint32_t sum = u32(_mm_cvtsi128_si32(sum_v)) + newest_coef * ((u32(prev) ^ rm) - top);
    sum = (sum ^ rm) - rm;
    const int32_t sample = wrap(u32(r) + (top ^ rm) + u32(s32(sum + bias) >> quant_shift));
    samples[j] = sample;
    // Lanes move down by one; lane 3 of each vector takes lane 0 of the next, the last vector a
    // 0 in place of the sample, which joins it in the next iteration.
#pragma GCC unroll 8
    for (int32_t v = 0; v < kVectors; ++v) {
      const __m128i w = _mm_srli_si128(v == kLast ? full_last : window[v], 4);
      window[v] =
          v == kLast ? w
                     : _mm_or_si128(w, _mm_slli_si128(window[v < kLast ? v + 1 : v], kNewestBytes));
    }
    prev = sample;
  }

  store_taps<kVectors>(c, order, coefs);
}

// Whether a block of coef_count and these widths goes through a vector form: orders from
// kMinVectorOrder on (coef_count 0 and 31 are not filters), widths the forms are exact for.
inline bool vector_form_applies(int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift) {
  return coef_count >= kMinVectorOrder && coef_count <= kMaxOrder &&
         vector_form_exact(coded_bits, quant_shift);
}

// An encoding's paths by number of vectors (index 0: one vector), for steps of any size and for
// steps that fit 15 bits.
struct VectorPaths {
  std::array<FilterFn, kMaxVectors> plain;
  std::array<FilterFn, kMaxVectors> short_steps;
};

// dynamic_predict_block through one encoding's paths: the blocks they do not cover go to the
// portable form.
inline void predict_with_vectors(const VectorPaths& paths, const int32_t* residuals,
                                 int32_t* samples, int32_t count, int16_t* coefs,
                                 int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift) {
  if (!vector_form_applies(coef_count, coded_bits, quant_shift)) {
    dynamic_predict_block(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift);
    return;
  }
  const size_t vectors = static_cast<size_t>((coef_count + kLanes - 1) / kLanes);
  const bool short_steps = quant_shift + kShortStepShift >= coded_bits;
  samples[0] = residuals[0];  // never wrapped
  (short_steps ? paths.short_steps : paths.plain)[vectors - 1](
      residuals, samples, count, coefs, coef_count, Wrap(coded_bits), quant_shift);
}

}  // namespace alac::dp
