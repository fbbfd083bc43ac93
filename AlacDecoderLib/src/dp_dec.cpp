// Dynamic predictor: sign-sign adaptive FIR of 16-bit coefficients over one block.
//
// Three kinds of pass: a plain copy (coef_count 0), a first-order running sum (31) and the
// adaptive filter of order N. The filter has three forms that give identical samples and final
// coefficients:
// - the reference, literally the adaptation rule with its two cases and its early stop, reading
//   and writing the coefficient array; it is kept as the oracle of the other forms and serves
//   the coded widths that they do not cover;
// - the scalar form (predict_fast), a walk for each sign of the residual (or one masked walk
//   for both) with the coefficients in locals, instantiated per order where the build affords
//   the code size and otherwise run with the order as a loop bound;
// - on x86-64, the vector form (predict_vector), four taps per SSE2 vector with the walk's stop
//   found without a branch, and on processors with AVX2 its forms of four, eight and twelve
//   32-bit lanes (predict_avx2).
//
// Samples, sums, differences and products are 32-bit two's complement that wraps: they go
// through uint32_t. Coefficients wrap in 16 bits. samples may alias residuals: residuals[j] is
// always read before samples[j] is written, and only earlier samples are read back.
#include "dp_dec.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "alac_intops.h"

// ALAC_DP_ORDER_PATHS: 1 gives every order 1..30 an unrolled path of its own (fastest, tens of
// kilobytes of code), 0 only orders 4 and 8, every other order running through the loop form
// (a few hundred bytes). Size-optimised builds, the DSP's, default to 0.
#ifndef ALAC_DP_ORDER_PATHS
#if defined(__OPTIMIZE_SIZE__)
#define ALAC_DP_ORDER_PATHS 0
#else
#define ALAC_DP_ORDER_PATHS 1
#endif
#endif

// ALAC_DP_BRANCH_FREE_WALK: 0 (the default) stops the scalar form's adaptation walk at the tap
// that spends the budget, as the reference does; 1 walks every tap with masks and no
// data-dependent branch, for processors where a mispredicted branch costs more than the taps
// left (on x86-64 and at -m32 with music, the stopping walk takes fewer instructions and less
// time). Both give the same result.
#ifndef ALAC_DP_BRANCH_FREE_WALK
#define ALAC_DP_BRANCH_FREE_WALK 0
#endif

// ALAC_DP_SIMD: 1 runs the filter with SSE2 vectors on x86-64, where
// SSE2 is always present; 0 keeps the portable scalar form, which is always built and is the only
// form of 32-bit and DSP builds.
#ifndef ALAC_DP_SIMD
#if defined(__x86_64__) && defined(__SSE2__)
#define ALAC_DP_SIMD 1
#else
#define ALAC_DP_SIMD 0
#endif
#endif

// ALAC_DP_SIMD_VEX: 1 also builds the vector form for processors with AVX, the same SSE2
// operations in their three-operand VEX encoding, which spares the register copies that SSE2's
// two-operand form needs (about a fifth of the vector form's instructions); it is chosen at run
// time when the processor and the operating system support AVX. 0 keeps the SSE2 encoding only.
#if ALAC_DP_SIMD && !defined(ALAC_DP_SIMD_VEX)
#if defined(__GNUC__) && !defined(__AVX__)
#define ALAC_DP_SIMD_VEX 1
#else
#define ALAC_DP_SIMD_VEX 0  // an AVX build already encodes the vector form so
#endif
#endif

// ALAC_DP_SIMD_AVX2: 1 also builds vector forms of four, eight and twelve 32-bit lanes for
// processors with AVX2 and BMI2, chosen at run time; 0 leaves them out.
#if ALAC_DP_SIMD && !defined(ALAC_DP_SIMD_AVX2)
#if defined(__GNUC__)
#define ALAC_DP_SIMD_AVX2 1
#else
#define ALAC_DP_SIMD_AVX2 0
#endif
#endif

#if ALAC_DP_SIMD
#include "alac_sse2.h"
#endif
#if ALAC_DP_SIMD && ALAC_DP_SIMD_AVX2
#include <immintrin.h>
#endif
#if ALAC_DP_SIMD && (ALAC_DP_SIMD_VEX || ALAC_DP_SIMD_AVX2)
#include "alac_cpu.h"
#endif

namespace {

constexpr int32_t kNoPrediction = 0;
constexpr int32_t kFirstOrderSum = 31;
constexpr int32_t kMaxOrder = 30;  // the filter orders are 1..30
using alac::kWordBits;
constexpr uint32_t kMaxQuantShift = (1u << alac::kQuantShiftBits) - 1;
// Widest coded width for which the fast form's adaptation cannot wrap (see predict_fast).
constexpr uint32_t kFastMaxCodedBits = 26;
static_assert(uint64_t{kMaxOrder} * ((uint64_t{1} << kFastMaxCodedBits) + (1u << kMaxQuantShift)) <
                  (uint64_t{1} << 31),
              "one adaptation step of the fast form stays below 2^31");

using alac::s32;
using alac::u32;
inline int32_t sign_of(int32_t v) {
  return (v > 0) - (v < 0);
}
// sign_of in the form that takes fewer instructions in the scalar walks: 2 (v >> 31) + (v != 0).
inline int32_t sign_from_mask(int32_t v) {
  return s32(u32(v >> 31) * 2u + u32(v != 0));
}
inline int16_t step_coef(int16_t c, int32_t delta) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(c) + u32(delta)));
}

// Keeps the low coded_bits bits of a value and sign-extends them. A width of 32 or more keeps
// the value unchanged: the 33-bit width of a pair of 32-bit samples without shifted bytes has no
// wider carrier, so its samples wrap in 32 bits. A width of 0 gives 0.
class Wrap {
 public:
  explicit Wrap(uint32_t coded_bits)
      : shift_(coded_bits == 0 || coded_bits >= kWordBits ? 0 : kWordBits - coded_bits),
        keep_(coded_bits == 0 ? 0 : -1) {}
  int32_t operator()(uint32_t x) const { return nonzero_width(x) & keep_; }
  // The same for a width known not to be 0.
  int32_t nonzero_width(uint32_t x) const { return s32(x << shift_) >> shift_; }
  // The left and then arithmetic right shift that wrap into a width other than 0.
  uint32_t shift() const { return shift_; }

 private:
  uint32_t shift_;
  int32_t keep_;
};

// Rounding offset added before the arithmetic right shift by quant_shift.
inline uint32_t bias_of(uint32_t quant_shift) {
  return quant_shift == 0 ? 0 : 1u << (quant_shift - 1);
}

// Samples 1..N of an order-N filter: a first-order running sum from the unwrapped first sample.
inline void warm_up(const int32_t* residuals, int32_t* samples, int32_t count, int32_t order,
                    Wrap wrap) {
  for (int32_t j = 1; j <= order && j < count; ++j) {
    samples[j] = wrap(u32(residuals[j]) + u32(samples[j - 1]));
  }
}

void predict_first_order(const int32_t* residuals, int32_t* samples, int32_t count, Wrap wrap) {
  int32_t prev = residuals[0];
  for (int32_t j = 1; j < count; ++j) {
    prev = wrap(u32(residuals[j]) + u32(prev));
    samples[j] = prev;
  }
}

// Sample j (> order) of the reference filter and its adaptation of the coefficients c.
void reference_step(const int32_t* residuals, int32_t* samples, int32_t j, int16_t* c,
                    int32_t order, Wrap wrap, uint32_t quant_shift) {
  const int32_t* newest = samples + j - 1;
  const int32_t top = samples[j - order - 1];
  uint32_t sum = 0;
  for (int32_t k = 0; k < order; ++k) sum += u32(c[k]) * (u32(newest[-k]) - u32(top));
  int32_t r = residuals[j];
  samples[j] = wrap(u32(r) + u32(top) + u32(s32(sum + bias_of(quant_shift)) >> quant_shift));

  if (r > 0) {
    for (int32_t k = order - 1; k >= 0; --k) {
      const int32_t d = s32(u32(top) - u32(newest[-k]));
      const int32_t s = sign_of(d);
      c[k] = step_coef(c[k], -s);
      r = s32(u32(r) - u32(order - k) * u32(s32(u32(s) * u32(d)) >> quant_shift));
      if (r <= 0) break;
    }
  } else if (r < 0) {
    for (int32_t k = order - 1; k >= 0; --k) {
      const int32_t d = s32(u32(top) - u32(newest[-k]));
      const int32_t s = sign_of(d);
      c[k] = step_coef(c[k], s);
      r = s32(u32(r) - u32(order - k) * u32(s32(u32(-s) * u32(d)) >> quant_shift));
      if (r >= 0) break;
    }
  }
}

void predict_reference(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                       int32_t order, Wrap wrap, uint32_t quant_shift) {
  warm_up(residuals, samples, count, order, wrap);
  for (int32_t j = order + 1; j < count; ++j) {
    reference_step(residuals, samples, j, coefs, order, wrap, quant_shift);
  }
}

// The scalar form of an order-N filter, N = kOrder, or the run-time order when kOrder is 0.
//
// The walk goes on while r keeps its sign; it is tracked as budget = |r| - 1, from which every
// visited tap takes its weight m times the shifted magnitude of its difference, and a tap is
// visited while budget >= 0. The stopping walk has a loop for each sign of r (none for r = 0,
// which visits nothing) and leaves it at the first tap that finds budget negative. The
// branch-free walk runs both cases as one: with rm = all ones when r < 0 (else 0), the
// differences are taken as y = sign(r) (s - top) through (s ^ rm) - (top ^ rm), so that every
// visited coefficient steps by sign(y) and takes m ((|y| + round) >> quant_shift), round being
// 2^quant_shift - 1 for a negative r, whose shift goes to the next lower integer; budget is all
// ones for r = 0, every tap is walked under a mask, and masking the step freezes budget after
// the stop.
//
// Exact for coded widths up to kFastMaxCodedBits: samples from index 1 on are wrapped into the
// width, so |s - top| < 2^26 and no step reaches 2^31; budget is at least 0 before a visited step
// and cannot wrap after it. The first sample is never wrapped, so the one sample whose window holds
// it (j = N + 1, where it is top) goes through the reference step.
template <int32_t kOrder>
void predict_fast(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                  int32_t run_time_order, Wrap wrap, uint32_t quant_shift) {
  const int32_t order = kOrder != 0 ? kOrder : run_time_order;
  assert(order >= 1 && order <= kMaxOrder);
  warm_up(residuals, samples, count, order, wrap);
  if (count > order + 1) {
    reference_step(residuals, samples, order + 1, coefs, order, wrap, quant_shift);
  }
  // Coefficients in locals. The branch-free walk keeps them in 32-bit registers that step
  // without wrapping (their low 16 bits, sign-extended, are the coefficients); the stopping walk
  // keeps 16-bit values that wrap as they step.
#if ALAC_DP_BRANCH_FREE_WALK
  uint32_t c[kOrder != 0 ? kOrder : kMaxOrder];
#else
  int16_t c[kOrder != 0 ? kOrder : kMaxOrder];
#endif
#pragma GCC unroll 30
  for (int32_t k = 0; k < order; ++k) c[k] = coefs[k];

  const uint32_t bias = bias_of(quant_shift);
#if ALAC_DP_BRANCH_FREE_WALK
  const uint32_t round_down = (1u << quant_shift) - 1u;
#endif
  for (int32_t j = order + 2; j < count; ++j) {
    const int32_t* newest = samples + j - 1;
    const int32_t r = residuals[j];
#if ALAC_DP_BRANCH_FREE_WALK
    const uint32_t rm = u32(r >> 31);
    const uint32_t top = u32(samples[j - order - 1]) ^ rm;
    const uint32_t round = rm & round_down;
    // ~budget: a tap is visited while it is negative.
    uint32_t unvisited = ~((u32(r) ^ rm) + ~rm);
    uint32_t sum = 0;
    // One pass, oldest tap first: the sum takes each coefficient before its step.
#pragma GCC unroll 30
    for (int32_t k = order - 1; k >= 0; --k) {
      const uint32_t y = (u32(newest[-k]) ^ rm) - top;
      sum += u32(static_cast<int16_t>(c[k])) * y;
      const uint32_t visit = u32(s32(unvisited) >> 31);
      const uint32_t neg = u32(s32(y) >> 31);
      const uint32_t magnitude = (y ^ neg) - neg;
      const uint32_t sign = u32(sign_from_mask(s32(y)));
      c[k] += sign & visit;
      unvisited += (u32(order - k) * ((magnitude + round) >> quant_shift)) & visit;
    }
    sum = (sum ^ rm) - rm;
    samples[j] = wrap.nonzero_width(u32(r) + (top ^ rm) + u32(s32(sum + bias) >> quant_shift));
#else
    const uint32_t top = u32(samples[j - order - 1]);
    uint32_t sum = bias;  // the rounding offset, added first
#pragma GCC unroll 30
    for (int32_t k = 0; k < order; ++k) {
      sum += u32(c[k]) * (u32(newest[-k]) - top);
    }
    samples[j] = wrap.nonzero_width(u32(r) + top + u32(s32(sum) >> quant_shift));
    // The walk stops at the first tap that finds the budget spent, as the reference does. Each
    // sign of r has a walk of its own over e = s - top, so that neither needs a sign mask or a
    // rounding term: a positive r steps the coefficient by sign(e) and spends
    // floor(|e| / 2^quant_shift) times the weight, a negative r steps it by -sign(e) and
    // spends ceil(|e| / 2^quant_shift), the arithmetic shift of -|e| negated.
    if (r > 0) {
      uint32_t budget = u32(r) - 1u;
#pragma GCC unroll 30
      for (int32_t k = order - 1; k >= 0; --k) {
        if (s32(budget) < 0) break;
        const int32_t e = s32(u32(newest[-k]) - top);
        const int32_t sign = sign_from_mask(e);
        c[k] = step_coef(c[k], sign);
        budget -= u32(order - k) * (u32(sign * e) >> quant_shift);
      }
    } else if (r < 0) {
      uint32_t budget = ~u32(r);
#pragma GCC unroll 30
      for (int32_t k = order - 1; k >= 0; --k) {
        if (s32(budget) < 0) break;
        const int32_t e = s32(u32(newest[-k]) - top);
        const int32_t sign = sign_from_mask(e);
        c[k] = step_coef(c[k], -sign);
        budget += u32(order - k) * u32(s32(0u - u32(sign * e)) >> quant_shift);
      }
    }
#endif
  }
#pragma GCC unroll 30
  for (int32_t k = 0; k < order; ++k) coefs[k] = static_cast<int16_t>(c[k]);
}

using PredictFn = void (*)(const int32_t*, int32_t*, int32_t, int16_t*, int32_t, Wrap, uint32_t);

#if ALAC_DP_ORDER_PATHS
template <size_t... I>
constexpr std::array<PredictFn, sizeof...(I)> make_order_paths(std::index_sequence<I...>) {
  return {{&predict_fast<static_cast<int32_t>(I) + 1>...}};
}
#endif

PredictFn fast_path_for(int32_t order) {
#if ALAC_DP_ORDER_PATHS
  static constexpr std::array<PredictFn, kMaxOrder> kPaths =
      make_order_paths(std::make_index_sequence<kMaxOrder>{});
  return kPaths[static_cast<size_t>(order - 1)];
#else
  constexpr int32_t kOrder4 = 4;
  constexpr int32_t kOrder8 = 8;
  switch (order) {
    case kOrder4:
      return &predict_fast<kOrder4>;
    case kOrder8:
      return &predict_fast<kOrder8>;
    default:
      return &predict_fast<0>;
  }
#endif
}

#if ALAC_DP_SIMD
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

using alac::adapt_lanes;
using alac::load_taps;
using alac::store_taps;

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

template <int32_t kVectors, bool kShortSteps>
void predict_vector(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                    int32_t order, Wrap wrap, uint32_t quant_shift) {
  predict_vector_body<kVectors, kShortSteps>(residuals, samples, count, coefs, order, wrap,
                                             quant_shift);
}

#if ALAC_DP_SIMD_VEX
template <int32_t kVectors, bool kShortSteps>
__attribute__((target("avx"))) void predict_vector_vex(const int32_t* residuals, int32_t* samples,
                                                       int32_t count, int16_t* coefs, int32_t order,
                                                       Wrap wrap, uint32_t quant_shift) {
  predict_vector_body<kVectors, kShortSteps>(residuals, samples, count, coefs, order, wrap,
                                             quant_shift);
}
#endif

#if ALAC_DP_SIMD_VEX || ALAC_DP_SIMD_AVX2
using alac::cpu_features;
using alac::kCpuAvx;
using alac::kCpuAvx2;
#endif

#if ALAC_DP_SIMD_AVX2
// The AVX2 forms: predict_vector's walk in vectors of four lanes (orders up to four), one of
// twelve (orders 9..12) or eight lanes (the other orders), with AVX2's own operations where
// SSE2 needs several:
// - the coefficient lanes hold the coefficients sign-extended to 32 bits, so that the weighted
//   sum is one 32-bit multiply per vector (SSE2's form needs two 16-bit multiply-adds) and a
//   step is a 32-bit add. The block runs in stretches within which no coefficient can leave 16
//   bits (headroom); where a coefficient is near a limit, every coefficient is wrapped back
//   into 16 bits after each sample instead.
// - the walk works on the plain differences, taken as e = top - s (so that a sample loaded
//   from memory is the subtrahend, which folds into the subtract): a step's size is (|e| +
//   round) >> quant_shift, and a visited coefficient moves by -sign(e) sign(r), one sign
//   operation per vector on the direction sign(r) of the sample (0 for r = 0, and 0 in the
//   spare lanes); the budget |r| - 1 comes from the broadcast residual (|INT32_MIN| - 1 =
//   INT32_MAX, as the scalar form's budget), and a tap is left unvisited where the steps before
//   it exceed the budget (all of them below 2^31, see vector_form_exact).
// - the walk's steps are taken from the window without the newest sample, its lane holding
//   top - 0: the exclusive prefix sum (through - step) of every lane, the newest one's too, is
//   exact whatever that lane's own step is, so which taps are visited does not wait for the
//   previous sample; only the direction of the newest tap's step does.
// The sum's vector part likewise takes top - 0 in the newest lane, and the newest coefficient's
// term c * prev is added to its negation afterwards: c * (prev - top) in all.
// Only the window's newest lanes stay in registers: the eight-lane part of twelve lanes and every
// vector of eight but the last are loaded again for each sample from the samples stored, at
// least five places back, whose stores have been written to the cache by then (a load that
// overlaps a store still in flight would wait for it).
constexpr int32_t kWideLanes = 8;
constexpr int32_t kMaxWideVectors = (kMaxOrder + kWideLanes - 1) / kWideLanes;
constexpr int32_t kCoefMax = INT16_MAX;
constexpr int32_t kCoefMin = INT16_MIN;

#define ALAC_AVX2_LANES __attribute__((target("avx2,bmi2"), always_inline)) static inline

// Four 32-bit lanes, lane 0 the oldest tap.
struct Lanes4 {
  using V = __m128i;
  static constexpr int32_t kCount = 4;
  ALAC_AVX2_LANES V load(const int32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  ALAC_AVX2_LANES void store(int32_t* p, V v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
  ALAC_AVX2_LANES V set1(int32_t x) { return _mm_set1_epi32(x); }
  // From memory straight into the lanes: the empty asm keeps GCC from making the broadcast a
  // load and a shuffle, as it does for 128 bits.
  ALAC_AVX2_LANES V broadcast(const int32_t* p) {
    __m256i x = _mm256_set1_epi32(*p);
    __asm__("" : "+x"(x));
    return _mm256_castsi256_si128(x);
  }
  ALAC_AVX2_LANES V zero() { return _mm_setzero_si128(); }
  // A value that is the same in every lane (see Lanes12).
  ALAC_AVX2_LANES V uniform(V v) { return v; }
  ALAC_AVX2_LANES V add(V a, V b) { return _mm_add_epi32(a, b); }
  ALAC_AVX2_LANES V sub(V a, V b) { return _mm_sub_epi32(a, b); }
  ALAC_AVX2_LANES V mullo(V a, V b) { return _mm_mullo_epi32(a, b); }
  ALAC_AVX2_LANES V madd(V a, V b) { return _mm_madd_epi16(a, b); }
  ALAC_AVX2_LANES V abs(V a) { return _mm_abs_epi32(a); }
  ALAC_AVX2_LANES V sign(V a, V b) { return _mm_sign_epi32(a, b); }
  ALAC_AVX2_LANES V and_(V a, V b) { return _mm_and_si128(a, b); }
  ALAC_AVX2_LANES V andnot(V a, V b) { return _mm_andnot_si128(a, b); }
  ALAC_AVX2_LANES V greater(V a, V b) { return _mm_cmpgt_epi32(a, b); }
  ALAC_AVX2_LANES V min(V a, V b) { return _mm_min_epi32(a, b); }
  ALAC_AVX2_LANES V low16(V a) { return _mm_srai_epi32(_mm_slli_epi32(a, 16), 16); }
  ALAC_AVX2_LANES V sign_mask(V a) { return _mm_srai_epi32(a, 31); }
  ALAC_AVX2_LANES V shift_right(V a, V n) { return _mm_srlv_epi32(a, n); }
  // alac::prefix_sum's operations, written out: that helper is compiled for SSE2, and calling
  // it here made GCC schedule the twelve-lane loop worse (2 instructions a sample more).
  ALAC_AVX2_LANES V prefix_sum(V v) {
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    return _mm_add_epi32(v, _mm_slli_si128(v, 8));
  }
  ALAC_AVX2_LANES V last_everywhere(V v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3)); }
  // The newest lane from x (one value in every lane).
  ALAC_AVX2_LANES V with_newest(V v, __m128i x) { return _mm_blend_epi32(v, x, 1 << 3); }
  ALAC_AVX2_LANES V with_newest(V v, int32_t x) { return _mm_insert_epi32(v, x, 3); }
  // The newest lane's value in every lane.
  ALAC_AVX2_LANES __m128i newest(V v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3)); }
  ALAC_AVX2_LANES __m128i low(V v) { return v; }
  ALAC_AVX2_LANES int32_t newest_scalar(V v) { return _mm_extract_epi32(v, 3); }
  // Lanes one down, the top lane taking 0.
  ALAC_AVX2_LANES V shift_out(V v) { return _mm_srli_si128(v, 4); }
  // The part of the window kept in registers, the lanes of the samples too recent to load back
  // from memory: here the whole vector.
  using Recent = V;
  ALAC_AVX2_LANES Recent recent(V v) { return v; }
  // The last vector of the window from the recent part; p points at its oldest lane's sample.
  ALAC_AVX2_LANES V window(const int32_t* /*p*/, Recent recent) { return recent; }
  // The recent part of the next sample's window from this one's last vector, without (last) and
  // with (full_last) the newest sample prev, whose lane becomes 0 again.
  template <class X>
  ALAC_AVX2_LANES Recent advance(V /*last*/, V full_last, X /*prev*/) {
    return shift_out(full_last);
  }
  // The sum of the lanes, in every lane.
  ALAC_AVX2_LANES __m128i total(V v) {
    // Two shuffles and adds: two vphaddd are two instructions fewer but slower on Zen 3.
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  }
  ALAC_AVX2_LANES int32_t least(V v) {
    v = _mm_min_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_min_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
  }
};

// Eight 32-bit lanes, lane 0 the oldest tap. Shifts and prefix sums work within each 128-bit
// half and are then carried across.
struct Lanes8 {
  using V = __m256i;
  static constexpr int32_t kCount = kWideLanes;
  static constexpr int kNewestBlend = 1 << (kWideLanes - 1);
  ALAC_AVX2_LANES V load(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  ALAC_AVX2_LANES void store(int32_t* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  ALAC_AVX2_LANES V set1(int32_t x) { return _mm256_set1_epi32(x); }
  ALAC_AVX2_LANES V broadcast(const int32_t* p) { return _mm256_set1_epi32(*p); }
  ALAC_AVX2_LANES V zero() { return _mm256_setzero_si256(); }
  ALAC_AVX2_LANES V uniform(V v) { return v; }
  ALAC_AVX2_LANES V add(V a, V b) { return _mm256_add_epi32(a, b); }
  ALAC_AVX2_LANES V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  ALAC_AVX2_LANES V mullo(V a, V b) { return _mm256_mullo_epi32(a, b); }
  ALAC_AVX2_LANES V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
  ALAC_AVX2_LANES V abs(V a) { return _mm256_abs_epi32(a); }
  ALAC_AVX2_LANES V sign(V a, V b) { return _mm256_sign_epi32(a, b); }
  ALAC_AVX2_LANES V and_(V a, V b) { return _mm256_and_si256(a, b); }
  ALAC_AVX2_LANES V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }
  ALAC_AVX2_LANES V greater(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
  ALAC_AVX2_LANES V min(V a, V b) { return _mm256_min_epi32(a, b); }
  ALAC_AVX2_LANES V low16(V a) { return _mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16); }
  ALAC_AVX2_LANES V sign_mask(V a) { return _mm256_srai_epi32(a, 31); }
  // By a count in every lane: a vector in memory serves, where a count register is one more to
  // keep live.
  ALAC_AVX2_LANES V shift_right(V a, V n) { return _mm256_srlv_epi32(a, n); }
  ALAC_AVX2_LANES V prefix_sum(V v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    const V low_total = _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
    return _mm256_add_epi32(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
  }
  ALAC_AVX2_LANES V last_everywhere(V v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(kWideLanes - 1));
  }
  ALAC_AVX2_LANES V with_newest(V v, __m128i x) {
    return _mm256_blend_epi32(v, _mm256_broadcastd_epi32(x), kNewestBlend);
  }
  ALAC_AVX2_LANES V with_newest(V v, int32_t x) {
    return _mm256_blend_epi32(v, _mm256_set1_epi32(x), kNewestBlend);
  }
  ALAC_AVX2_LANES __m128i newest(V v) { return Lanes4::newest(_mm256_extracti128_si256(v, 1)); }
  ALAC_AVX2_LANES __m128i low(V v) { return _mm256_castsi256_si128(v); }
  ALAC_AVX2_LANES int32_t newest_scalar(V v) { return _mm256_extract_epi32(v, kWideLanes - 1); }
  ALAC_AVX2_LANES V shift_out(V v) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 4);
  }
  using Recent = V;
  ALAC_AVX2_LANES Recent recent(V v) { return v; }
  ALAC_AVX2_LANES V window(const int32_t* /*p*/, Recent recent) { return recent; }
  // The shift across the halves takes four cycles: prev goes into its lane with a blend after
  // it, so that the next sum does not wait for the shift of this one.
  ALAC_AVX2_LANES Recent advance(V last, V /*full_last*/, __m128i prev) {
    return _mm256_blend_epi32(shift_out(last), _mm256_broadcastd_epi32(prev), kNewestBlend >> 1);
  }
  ALAC_AVX2_LANES Recent advance(V last, V /*full_last*/, int32_t prev) {
    return _mm256_blend_epi32(shift_out(last), _mm256_set1_epi32(prev), kNewestBlend >> 1);
  }
  ALAC_AVX2_LANES __m128i total(V v) {
    return Lanes4::total(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  ALAC_AVX2_LANES int32_t least(V v) {
    return Lanes4::least(_mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
};
// Twelve 32-bit lanes, an eight-lane vector (lanes 0..7, the oldest taps) and a four-lane one
// (lanes 8..11), for orders 9..12: the four newest taps in one 128-bit vector spare a second
// eight-lane vector's carries across halves, and the newest lane is read without an extract.
struct Lanes12 {
  struct V {
    __m256i old;
    __m128i top;
  };
  static constexpr int32_t kCount = kWideLanes + Lanes4::kCount;
  // One value in every lane: the four-lane part is the low half of the same register. The empty
  // asm hides the broadcast from GCC, which would otherwise make the low half again with a
  // broadcast of its own (two more instructions).
  ALAC_AVX2_LANES V both(__m256i x) {
    __asm__("" : "+x"(x));
    return {x, _mm256_castsi256_si128(x)};
  }
  ALAC_AVX2_LANES V load(const int32_t* p) {
    return {Lanes8::load(p), Lanes4::load(p + kWideLanes)};
  }
  ALAC_AVX2_LANES void store(int32_t* p, V v) {
    Lanes8::store(p, v.old);
    Lanes4::store(p + kWideLanes, v.top);
  }
  ALAC_AVX2_LANES V set1(int32_t x) { return both(Lanes8::set1(x)); }
  ALAC_AVX2_LANES V broadcast(const int32_t* p) { return both(Lanes8::broadcast(p)); }
  ALAC_AVX2_LANES V zero() { return {Lanes8::zero(), Lanes4::zero()}; }
  // A value that is the same in every lane, made from its eight-lane part alone.
  ALAC_AVX2_LANES V uniform(V v) { return both(v.old); }
  // An operation of two vectors, part by part.
  template <__m256i (*kOld)(__m256i, __m256i), __m128i (*kTop)(__m128i, __m128i)>
  ALAC_AVX2_LANES V pairwise(V a, V b) {
    // The four-lane part first: of a value in every lane it reads the low half of the
    // eight-lane register, which GCC would otherwise copy before overwriting it.
    const __m128i top = kTop(a.top, b.top);
    return {kOld(a.old, b.old), top};
  }
  ALAC_AVX2_LANES V add(V a, V b) { return pairwise<Lanes8::add, Lanes4::add>(a, b); }
  ALAC_AVX2_LANES V sub(V a, V b) { return pairwise<Lanes8::sub, Lanes4::sub>(a, b); }
  ALAC_AVX2_LANES V mullo(V a, V b) { return pairwise<Lanes8::mullo, Lanes4::mullo>(a, b); }
  ALAC_AVX2_LANES V madd(V a, V b) { return pairwise<Lanes8::madd, Lanes4::madd>(a, b); }
  ALAC_AVX2_LANES V sign(V a, V b) { return pairwise<Lanes8::sign, Lanes4::sign>(a, b); }
  ALAC_AVX2_LANES V and_(V a, V b) { return pairwise<Lanes8::and_, Lanes4::and_>(a, b); }
  ALAC_AVX2_LANES V andnot(V a, V b) { return pairwise<Lanes8::andnot, Lanes4::andnot>(a, b); }
  ALAC_AVX2_LANES V greater(V a, V b) { return pairwise<Lanes8::greater, Lanes4::greater>(a, b); }
  ALAC_AVX2_LANES V min(V a, V b) { return pairwise<Lanes8::min, Lanes4::min>(a, b); }
  ALAC_AVX2_LANES V shift_right(V a, V b) {
    return pairwise<Lanes8::shift_right, Lanes4::shift_right>(a, b);
  }
  ALAC_AVX2_LANES V abs(V a) { return {Lanes8::abs(a.old), Lanes4::abs(a.top)}; }
  ALAC_AVX2_LANES V low16(V a) { return {Lanes8::low16(a.old), Lanes4::low16(a.top)}; }
  ALAC_AVX2_LANES V sign_mask(V a) { return {Lanes8::sign_mask(a.old), Lanes4::sign_mask(a.top)}; }
  ALAC_AVX2_LANES V prefix_sum(V v) {
    const __m256i old = Lanes8::prefix_sum(v.old);
    const __m128i carry = Lanes4::last_everywhere(_mm256_extracti128_si256(old, 1));
    return {old, _mm_add_epi32(Lanes4::prefix_sum(v.top), carry)};
  }
  ALAC_AVX2_LANES V last_everywhere(V v) {
    return both(_mm256_broadcastd_epi32(Lanes4::last_everywhere(v.top)));
  }
  ALAC_AVX2_LANES V with_newest(V v, __m128i x) { return {v.old, Lanes4::with_newest(v.top, x)}; }
  ALAC_AVX2_LANES V with_newest(V v, int32_t x) { return {v.old, Lanes4::with_newest(v.top, x)}; }
  ALAC_AVX2_LANES __m128i newest(V v) { return Lanes4::newest(v.top); }
  ALAC_AVX2_LANES __m128i low(V v) { return v.top; }  // of a value in every lane
  ALAC_AVX2_LANES int32_t newest_scalar(V v) { return Lanes4::newest_scalar(v.top); }
  // The eight-lane part holds samples old enough to be loaded back from memory each time; only
  // the four-lane part stays in registers.
  using Recent = __m128i;
  ALAC_AVX2_LANES Recent recent(V v) { return v.top; }
  ALAC_AVX2_LANES V window(const int32_t* p, Recent recent) { return {Lanes8::load(p), recent}; }
  template <class X>
  ALAC_AVX2_LANES Recent advance(V /*last*/, V full_last, X /*prev*/) {
    return Lanes4::shift_out(full_last.top);
  }
  ALAC_AVX2_LANES __m128i total(V v) {
    const __m128i halves =
        _mm_add_epi32(_mm256_castsi256_si128(v.old), _mm256_extracti128_si256(v.old, 1));
    return Lanes4::total(_mm_add_epi32(halves, v.top));
  }
  ALAC_AVX2_LANES int32_t least(V v) {
    const __m128i halves =
        _mm_min_epi32(_mm256_castsi256_si128(v.old), _mm256_extracti128_si256(v.old, 1));
    return Lanes4::least(_mm_min_epi32(halves, v.top));
  }
};
#undef ALAC_AVX2_LANES

// Stretches shorter than this run with every coefficient wrapped back into 16 bits after each
// sample, for kWrapStretch samples: a coefficient at a limit tends to stay there.
constexpr int32_t kMinStretch = 16;
constexpr int32_t kWrapStretch = 256;

#define ALAC_AVX2_INLINE __attribute__((target("avx2,bmi2"), always_inline)) inline

// How many samples can pass before a coefficient of the lanes c[0 .. kVectors - 1] may step out
// of 16 bits: each steps by at most one per sample.
template <class L, int32_t kVectors>
ALAC_AVX2_INLINE int32_t coefficient_headroom(const typename L::V* c) {
  const typename L::V top = L::set1(kCoefMax);
  const typename L::V bottom = L::set1(-kCoefMin);
  typename L::V room = top;
  for (int32_t v = 0; v < kVectors; ++v) {
    room = L::min(room, L::min(L::sub(top, c[v]), L::add(c[v], bottom)));
  }
  return L::least(room);
}

// Runs a filter over samples first .. count - 1 in stretches within its headroom; where that is
// short, every coefficient is wrapped back into 16 bits after each sample instead.
template <class Filter>
ALAC_AVX2_INLINE void run_in_stretches(Filter& filter, int32_t first, int32_t count) {
  for (int32_t j = first; j < count;) {
    const int32_t room = filter.headroom();
    if (room >= kMinStretch) {
      const int32_t end = count - j > room ? j + room : count;
      filter.template run<false>(j, end);
      j = end;
    } else {
      const int32_t end = count - j > kWrapStretch ? j + kWrapStretch : count;
      filter.template run<true>(j, end);
      j = end;
    }
  }
}

// The filter's state over one block: the taps of a sample in kVectors vectors of L lanes,
// oldest tap first, the 0 .. L - 1 spare lanes in front of the oldest; spare lanes hold
// coefficient and weight 0 and their coefficients are never stepped. kFull: the order fills
// every lane, so that no lane needs the spare lanes' mask.
template <class L, int32_t kVectors, bool kShortSteps, bool kFull>
class Avx2Filter {
 public:
  using V = typename L::V;
  static constexpr int32_t kTapLanes = kVectors * L::kCount;

  ALAC_AVX2_INLINE Avx2Filter(const int32_t* residuals, int32_t* samples, const int16_t* coefs,
                              int32_t order, Wrap wrap, uint32_t quant_shift, int32_t first)
      : residuals_(residuals),
        samples_(samples),
        order_(order),
        minus_bias_(_mm_set1_epi32(s32(0u - bias_of(quant_shift)))),
        wrap_count_(_mm_cvtsi32_si128(static_cast<int>(wrap.shift()))),
        minus_one_(L::set1(-1)),
        one_(L::set1(1)),
        round_down_(L::set1(s32((1u << quant_shift) - 1u))),
        shift_(L::set1(static_cast<int32_t>(quant_shift))) {
    const int32_t spare = kTapLanes - order;
    alignas(32) int32_t lanes[kTapLanes] = {};
    alignas(32) int32_t weights[kTapLanes];
    alignas(32) int32_t units[L::kCount];
    for (int32_t k = 0; k < order; ++k) lanes[kTapLanes - 1 - k] = coefs[k];
    for (int32_t l = 0; l < kTapLanes; ++l) weights[l] = l < spare ? 0 : l + 1 - spare;
    for (int32_t l = 0; l < L::kCount; ++l) units[l] = l < spare ? 0 : 1;
    for (int32_t v = 0; v < kVectors; ++v) {
      c_[v] = L::load(lanes + L::kCount * v);
      weight_[v] = L::load(weights + L::kCount * v);
    }
    first_unit_ = L::load(units);
    recent_ =
        L::recent(L::with_newest(L::load(samples + first - kTapLanes + L::kCount * kLast), 0));
    prev_scalar_ = samples[first - 1];
    prev_ = _mm_set1_epi32(prev_scalar_);
    quant_shift_ = quant_shift;
    wrap_shift_ = wrap.shift();
    bias_scalar_ = bias_of(quant_shift);
  }

  // How many samples can pass before a coefficient may step out of 16 bits: each steps by at
  // most one per sample.
  ALAC_AVX2_INLINE int32_t headroom() const { return coefficient_headroom<L, kVectors>(c_); }

  // Samples j .. end - 1; kWrapEach wraps the coefficients into 16 bits after each.
  template <bool kWrapEach>
  ALAC_AVX2_INLINE void run(int32_t j, int32_t end) {
    // Indexed from the stretch's end, so that the loop's count is its index.
    const int32_t* residual_end = residuals_ + end;
    int32_t* sample_end = samples_ + end;
    const int32_t* top_end = samples_ + end - order_ - 1;
    for (ptrdiff_t i = j - end; i != 0; ++i) {
      const int32_t* window = sample_end + i - kTapLanes;  // the sample of the oldest lane
      const V r_v = L::broadcast(residual_end + i);
      const V top_v = L::broadcast(top_end + i);
      const auto newest = newest_sample();  // put_sample replaces it
      const V last = L::window(window + L::kCount * kLast, recent_);
      const V full_last = L::with_newest(last, newest);
      // The differences are taken as e = top - s, so that the loaded samples are the
      // subtrahend (a memory operand); the sum is then the negated one.
      V e[kVectors];
      V sum = L::zero();
#pragma GCC unroll 4
      for (int32_t v = 0; v < kVectors; ++v) {
        e[v] = L::sub(top_v, v == kLast ? last : L::load(window + L::kCount * v));
        sum = L::add(sum, L::mullo(e[v], c_[v]));
      }
      const auto newest_coef = newest_coefficient();  // before its step
      if constexpr (kSampleFirst) {
        put_sample(sum, newest_coef, L::low(L::add(r_v, top_v)), sample_end + i);
        recent_ = L::advance(last, full_last, newest);
      }

      const V budget = L::uniform(L::add(L::abs(r_v), minus_one_));
      const V round = L::uniform(L::and_(L::sign_mask(r_v), round_down_));
      // The direction of a visited coefficient's step, but for the sign of its difference:
      // sign(r) in the tap lanes, 0 in the spare ones.
      V toward = one_;
      V toward_first = first_unit_;
      if constexpr (kDirectionOnce) {
        toward = L::uniform(L::sign(one_, r_v));
        toward_first = kFull ? toward : L::sign(first_unit_, r_v);
      }
      V taken = L::zero();  // weighted steps of the taps before, every lane
#pragma GCC unroll 4
      for (int32_t v = 0; v < kVectors; ++v) {
        const V unweighted = L::shift_right(L::add(L::abs(e[v]), round), shift_);
        const V step =
            kShortSteps ? L::madd(unweighted, weight_[v]) : L::mullo(unweighted, weight_[v]);
        const V through = L::add(L::prefix_sum(step), taken);
        const V unvisited = L::greater(L::sub(through, step), budget);
        taken = L::last_everywhere(through);
        const V e_full = v == kLast ? L::sub(top_v, full_last) : e[v];
        // The step is sign(r) sign(s - top) = -sign(r) sign(e).
        V away = L::sign(v == 0 ? toward_first : toward, e_full);
        if constexpr (!kDirectionOnce) away = L::sign(away, r_v);
        c_[v] = L::sub(c_[v], L::andnot(unvisited, away));
        if (kWrapEach) c_[v] = L::low16(c_[v]);
      }
      if constexpr (!kSampleFirst) {
        put_sample(sum, newest_coef, L::low(L::add(r_v, top_v)), sample_end + i);
        recent_ = L::advance(last, full_last, newest);
      }
    }
  }

  // With one vector of up to eight lanes the sample is formed in vector lanes, so that it goes
  // back into the window without a round trip through a general register; with more lanes,
  // that would leave the registers short and the newest sample's lanes would wait for a spill.
  static constexpr bool kSampleInVector = kVectors == 1 && L::kCount <= kWideLanes;
  // Where the sample is formed in general registers from one or two vectors, it is written
  // before the walk: GCC then keeps fewer of the walk's values live across it (two to three
  // instructions fewer a sample, and faster). With three or four vectors that order is slower
  // although shorter, and with the sample in vector lanes it gains nothing.
  static constexpr bool kSampleFirst = !kSampleInVector && kVectors <= 2;
  // The direction sign(r) of the steps is formed once per sample where it is shared by more
  // vectors than it costs (its first vector's spare lanes need a form of their own, and twelve
  // lanes are two parts), and where it ties with one vector of one part; otherwise each vector
  // takes the sign of r after that of its differences.
  static constexpr bool kDirectionOnce = kFull || (kVectors != 2 && L::kCount <= kWideLanes);

  // The newest sample as the lane functions take it: in every lane of a vector, or a scalar.
  ALAC_AVX2_INLINE auto newest_sample() const {
    if constexpr (kSampleInVector) {
      return prev_;
    } else {
      return prev_scalar_;
    }
  }

  // The newest tap's coefficient, in the same form.
  ALAC_AVX2_INLINE auto newest_coefficient() const {
    if constexpr (kSampleInVector) {
      return L::newest(c_[kLast]);
    } else {
      return L::newest_scalar(c_[kLast]);
    }
  }

  // Stores the sample and makes it the newest, from the vector part of the sum, the newest
  // coefficient and r + top (in lane 0, or every lane).
  template <class Coef>
  ALAC_AVX2_INLINE void put_sample(V sum, Coef newest_coef, __m128i r_top, int32_t* sample) {
    if constexpr (kSampleInVector) {
      const __m128i total = _mm_sub_epi32(_mm_mullo_epi32(newest_coef, prev_),
                                          _mm_add_epi32(L::total(sum), minus_bias_));
      // The count from the vector of counts in memory: one register fewer to keep.
      const __m128i unwrapped = _mm_add_epi32(r_top, _mm_srav_epi32(total, L::low(shift_)));
      prev_ = _mm_sra_epi32(_mm_sll_epi32(unwrapped, wrap_count_), wrap_count_);
      *sample = _mm_cvtsi128_si32(prev_);
    } else {
      const uint32_t total =
          u32(newest_coef) * u32(prev_scalar_) - u32(_mm_cvtsi128_si32(L::total(sum)));
      const uint32_t unwrapped =
          u32(_mm_cvtsi128_si32(r_top)) + u32(s32(total + bias_scalar_) >> quant_shift_);
      prev_scalar_ = s32(unwrapped << wrap_shift_) >> wrap_shift_;
      *sample = prev_scalar_;
    }
  }

  ALAC_AVX2_INLINE void store(int16_t* coefs) const {
    alignas(32) int32_t lanes[kTapLanes];
    for (int32_t v = 0; v < kVectors; ++v) L::store(lanes + L::kCount * v, c_[v]);
    for (int32_t k = 0; k < order_; ++k) {
      coefs[k] = static_cast<int16_t>(lanes[kTapLanes - 1 - k]);
    }
  }

 private:
  static constexpr int32_t kLast = kVectors - 1;
  const int32_t* residuals_;
  int32_t* samples_;
  int32_t order_;
  __m128i minus_bias_;  // subtracted with the negated sum
  __m128i wrap_count_;
  V minus_one_;
  V one_;
  V round_down_;
  V shift_;
  V first_unit_;  // 1 in the tap lanes, 0 in the spare ones; only the first vector has spare lanes
  V c_[kVectors];
  V weight_[kVectors];
  // The recent part of the window of the last kTapLanes samples (L::Recent) stays in registers
  // and takes each new sample in by a shift of one lane; it holds 0 in place of the newest
  // sample, prev_.
  typename L::Recent recent_;
  __m128i prev_;  // the newest sample, in every lane
  int32_t prev_scalar_;
  uint32_t quant_shift_;
  uint32_t wrap_shift_;
  uint32_t bias_scalar_;
};

template <class L, int32_t kVectors, bool kShortSteps, bool kFull = false>
__attribute__((target("avx2,bmi2"))) void predict_avx2(const int32_t* residuals, int32_t* samples,
                                                       int32_t count, int16_t* coefs, int32_t order,
                                                       Wrap wrap, uint32_t quant_shift) {
  const int32_t first = vector_start(residuals, samples, count, coefs, order, wrap, quant_shift,
                                     kVectors * L::kCount);
  if (count <= first) return;
  Avx2Filter<L, kVectors, kShortSteps, kFull> filter(residuals, samples, coefs, order, wrap,
                                                     quant_shift, first);
  run_in_stretches(filter, first, count);
  filter.store(coefs);
}

// Both channels of a pair element at once, for orders 3..12 that take as many four-lane
// vectors in both channels (3..4, 5..8 or 9..12): each 128-bit half of a vector holds four taps
// of one channel (the first channel in the low half), so that every operation serves two
// samples and the sums and prefix sums stay within the halves, where AVX2's shuffles and byte
// shifts work. Each channel keeps its own order, quantisation shift and coefficients. The
// arithmetic is that of Avx2Filter but for the sign of the differences, here e = s - top, so
// that the sum is formed as it stands: steps (|e| + round) >> quant_shift weighted 1..order
// from the oldest tap, a tap visited while the steps before it stay within the budget |r| - 1,
// a visited coefficient stepped by sign(r) sign(e), coefficients in 32-bit lanes within
// stretches of headroom. The 0..3 spare lanes in front of a channel's oldest tap hold
// coefficient and weight 0 and are never stepped. The window stays in registers: each vector
// moves on by one lane per sample with a byte alignment that takes the next vector's oldest
// lane, the last one the new sample. kFull: both orders fill every lane, so that top, the
// sample before the oldest tap, is the oldest lane of the window before it moves on.
#define ALAC_AVX2_PAIR __attribute__((target("avx2,bmi2"), always_inline)) inline

template <int32_t kVectors, bool kShortSteps, bool kFull>
class PairFilter {
 public:
  static constexpr int32_t kTapLanes = kVectors * Lanes4::kCount;

  ALAC_AVX2_PAIR PairFilter(const PredictorChannel& a, const PredictorChannel& b, Wrap wrap,
                            int32_t first)
      : a_(a.samples),
        b_(b.samples),
        bias_(halves(s32(bias_of(a.quant_shift)), s32(bias_of(b.quant_shift)))),
        quant_lanes_(
            halves(static_cast<int32_t>(a.quant_shift), static_cast<int32_t>(b.quant_shift))),
        wrap_lanes_(_mm256_set1_epi32(static_cast<int32_t>(wrap.shift()))),
        minus_one_(_mm256_set1_epi32(-1)),
        one_(_mm256_set1_epi32(1)),
        round_down_(halves(s32((1u << a.quant_shift) - 1u), s32((1u << b.quant_shift) - 1u))) {
    const PredictorChannel* channels[2] = {&a, &b};
    alignas(32) int32_t units[2 * Lanes4::kCount];
    for (int32_t v = 0; v < kVectors; ++v) {
      alignas(32) int32_t c[2 * Lanes4::kCount];
      alignas(32) int32_t w[2 * Lanes4::kCount];
      alignas(32) int32_t x[2 * Lanes4::kCount];
      for (int32_t half = 0; half < 2; ++half) {
        const PredictorChannel& ch = *channels[half];
        const int32_t spare = kTapLanes - ch.coef_count;
        for (int32_t l = 0; l < Lanes4::kCount; ++l) {
          const int32_t lane = Lanes4::kCount * v + l;  // lane 0 the oldest
          const int32_t at = Lanes4::kCount * half + l;
          c[at] = lane < spare ? 0 : ch.coefs[kTapLanes - 1 - lane];
          w[at] = lane < spare ? 0 : lane + 1 - spare;
          x[at] = ch.samples[first - kTapLanes + lane];
          if (v == 0) units[at] = lane < spare ? 0 : 1;
        }
      }
      c_[v] = Lanes8::load(c);
      weight_[v] = Lanes8::load(w);
      window_[v] = Lanes8::load(x);
    }
    first_unit_ = Lanes8::load(units);
    const int32_t spare_a = kTapLanes - a.coef_count;
    const int32_t spare_b = kTapLanes - b.coef_count;
    top_lanes_ = halves(spare_a, Lanes4::kCount + spare_b);
    top_ = halves(a_[first - a.coef_count - 1], b_[first - b.coef_count - 1]);
  }

  ALAC_AVX2_PAIR int32_t headroom() const { return coefficient_headroom<Lanes8, kVectors>(c_); }

  // Samples j .. end - 1 of both channels; kWrapEach wraps the coefficients into 16 bits after
  // each.
  template <bool kWrapEach>
  ALAC_AVX2_PAIR void run(int32_t j, int32_t end) {
    // The samples are stored four at a time: after every four, each channel's are the newest
    // lanes of its half of the window.
    int32_t i = j;
    const int32_t groups_end = j + (end - j) / Lanes4::kCount * Lanes4::kCount;
    for (; i != groups_end; i += Lanes4::kCount) {
      // What the group's residuals give, each channel's four in its half, taken lane by lane.
      const Residual group = residual_of(_mm256_inserti128_si256(
          _mm256_castsi128_si256(Lanes4::load(a_ + i)), Lanes4::load(b_ + i), 1));
      predict_sample<kWrapEach>(lane_of<0>(group));
      predict_sample<kWrapEach>(lane_of<1>(group));
      predict_sample<kWrapEach>(lane_of<2>(group));
      predict_sample<kWrapEach>(lane_of<3>(group));
      store_newest(i + Lanes4::kCount);
    }
    for (; i < end; ++i) predict_sample<kWrapEach>(residual_of(halves(a_[i], b_[i])));
    store_newest(end);
  }

 private:
  // A residual r and what the walk takes from it, lane by lane: residuals of one sample in
  // every lane of a half, or of four.
  struct Residual {
    __m256i r;
    __m256i budget;  // |r| - 1
    __m256i round;   // 2^shift - 1 where r is negative, else 0
    __m256i toward;  // sign(r)
  };
  ALAC_AVX2_PAIR Residual residual_of(__m256i r) const {
    return Residual{r, Lanes8::add(Lanes8::abs(r), minus_one_),
                    Lanes8::and_(Lanes8::sign_mask(r), round_down_), Lanes8::sign(one_, r)};
  }
  // Lane k of each half of every field, in every lane of the half.
  template <int kLane>
  ALAC_AVX2_PAIR static Residual lane_of(const Residual& x) {
    constexpr int kEvery = _MM_SHUFFLE(kLane, kLane, kLane, kLane);
    return Residual{_mm256_shuffle_epi32(x.r, kEvery), _mm256_shuffle_epi32(x.budget, kEvery),
                    _mm256_shuffle_epi32(x.round, kEvery), _mm256_shuffle_epi32(x.toward, kEvery)};
  }

  // The next sample of both channels, from its residuals: the sample joins the window, and is
  // stored from there.
  template <bool kWrapEach>
  ALAC_AVX2_PAIR void predict_sample(const Residual& x) {
    const __m256i r = x.r;
    __m256i e[kVectors];
    __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int32_t v = 0; v < kVectors; ++v) {
      e[v] = Lanes8::sub(window_[v], top_);
      sum = Lanes8::add(sum, Lanes8::mullo(e[v], c_[v]));
    }
    // Each half's lanes summed into every lane of it: the sum of c (s - top).
    sum = Lanes8::add(sum, _mm256_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = Lanes8::add(sum, _mm256_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    // Shifts by counts in every lane, which serve from memory where a count register would be
    // one more to keep live.
    const __m256i scaled = _mm256_srav_epi32(Lanes8::add(sum, bias_), quant_lanes_);
    const __m256i unwrapped = Lanes8::add(Lanes8::add(r, top_), scaled);
    const __m256i sample =
        _mm256_srav_epi32(_mm256_sllv_epi32(unwrapped, wrap_lanes_), wrap_lanes_);

    const __m256i budget = x.budget;
    const __m256i round = x.round;
    const __m256i toward = x.toward;
    const __m256i toward_first = kFull ? toward : Lanes8::sign(first_unit_, r);
    __m256i taken = _mm256_setzero_si256();  // weighted steps of the taps before, every lane
#pragma GCC unroll 4
    for (int32_t v = 0; v < kVectors; ++v) {
      const __m256i unweighted =
          Lanes8::shift_right(Lanes8::add(Lanes8::abs(e[v]), round), quant_lanes_);
      const __m256i step = kShortSteps ? Lanes8::madd(unweighted, weight_[v])
                                       : Lanes8::mullo(unweighted, weight_[v]);
      // Prefix sums within each half: the byte shifts of AVX2 work on the halves apart.
      __m256i through = Lanes8::add(step, _mm256_slli_si256(step, 4));
      through = Lanes8::add(through, _mm256_slli_si256(through, 8));
      through = Lanes8::add(through, taken);
      const __m256i unvisited = Lanes8::greater(Lanes8::sub(through, step), budget);
      if (v + 1 < kVectors) taken = _mm256_shuffle_epi32(through, _MM_SHUFFLE(3, 3, 3, 3));
      // The step is sign(r) sign(s - top); the spare lanes take none.
      const __m256i direction = kFull || v != 0 ? toward : toward_first;
      c_[v] = Lanes8::add(c_[v], Lanes8::andnot(unvisited, Lanes8::sign(direction, e[v])));
      if (kWrapEach) c_[v] = Lanes8::low16(c_[v]);
    }

    // The next sample's top, s[i - order], is lane kTapLanes - order of this window, in its
    // first vector: lane 0 in both halves when the order fills the lanes.
    if constexpr (kFull) {
      top_ = _mm256_shuffle_epi32(window_[0], _MM_SHUFFLE(0, 0, 0, 0));
    } else {
      top_ = _mm256_permutevar8x32_epi32(window_[0], top_lanes_);
    }
#pragma GCC unroll 4
    for (int32_t v = 0; v + 1 < kVectors; ++v) {
      window_[v] = _mm256_alignr_epi8(window_[v + 1], window_[v], 4);
    }
    window_[kVectors - 1] = _mm256_alignr_epi8(sample, window_[kVectors - 1], 4);
  }

  // Samples end - 4 .. end - 1 of both channels: the newest lanes of the window always hold the
  // four samples before end, those of this run and before them samples stored already (or
  // loaded into the window), which are stored again with the same values.
  ALAC_AVX2_PAIR void store_newest(int32_t end) {
    const __m256i newest = window_[kVectors - 1];
    Lanes4::store(a_ + end - Lanes4::kCount, _mm256_castsi256_si128(newest));
    Lanes4::store(b_ + end - Lanes4::kCount, _mm256_extracti128_si256(newest, 1));
  }

 public:
  ALAC_AVX2_PAIR void store(const PredictorChannel& a, const PredictorChannel& b) const {
    alignas(32) int32_t c[kVectors][2 * Lanes4::kCount];
    for (int32_t v = 0; v < kVectors; ++v) Lanes8::store(c[v], c_[v]);
    const auto lane_of = [&c](int32_t half, int32_t lane) {
      return static_cast<int16_t>(
          c[lane / Lanes4::kCount][Lanes4::kCount * half + lane % Lanes4::kCount]);
    };
    for (int32_t k = 0; k < a.coef_count; ++k) a.coefs[k] = lane_of(0, kTapLanes - 1 - k);
    for (int32_t k = 0; k < b.coef_count; ++k) b.coefs[k] = lane_of(1, kTapLanes - 1 - k);
  }

 private:
  // x in every lane of the low half, y in every lane of the high one: two broadcasts and a
  // blend.
  ALAC_AVX2_PAIR static __m256i halves(int32_t x, int32_t y) {
    return _mm256_blend_epi32(_mm256_set1_epi32(x), _mm256_set1_epi32(y), 0xF0);
  }

  int32_t* a_;
  int32_t* b_;
  __m256i bias_;
  __m256i quant_lanes_;
  __m256i wrap_lanes_;
  __m256i minus_one_;
  __m256i one_;
  __m256i round_down_;
  __m256i first_unit_;  // 1 in the tap lanes of the first vector, 0 in the spare ones
  __m256i top_lanes_;   // the lane of the first vector that holds the next sample's top
  __m256i c_[kVectors];
  __m256i weight_[kVectors];
  __m256i window_[kVectors];  // the taps' samples, oldest first
  __m256i top_;               // the sample before each channel's oldest tap, in its half
};
#undef ALAC_AVX2_PAIR

// Both channels in place through PairFilter, each with its own order in kVectors four-lane
// vectors. Each channel's start is that of its one-channel vector form; the channel that
// starts sooner takes reference steps up to the later start.
template <int32_t kVectors, bool kShortSteps, bool kFull>
__attribute__((target("avx2,bmi2"))) void predict_pair_avx2(const PredictorChannel& a,
                                                            const PredictorChannel& b,
                                                            int32_t count, Wrap wrap) {
  constexpr int32_t kTapLanes = PairFilter<kVectors, kShortSteps, kFull>::kTapLanes;
  const int32_t first_a = vector_start(a.samples, a.samples, count, a.coefs, a.coef_count, wrap,
                                       a.quant_shift, kTapLanes);
  const int32_t first_b = vector_start(b.samples, b.samples, count, b.coefs, b.coef_count, wrap,
                                       b.quant_shift, kTapLanes);
  const int32_t first = first_a > first_b ? first_a : first_b;
  for (int32_t j = first_a; j < first && j < count; ++j) {
    reference_step(a.samples, a.samples, j, a.coefs, a.coef_count, wrap, a.quant_shift);
  }
  for (int32_t j = first_b; j < first && j < count; ++j) {
    reference_step(b.samples, b.samples, j, b.coefs, b.coef_count, wrap, b.quant_shift);
  }
  if (count <= first) return;
  PairFilter<kVectors, kShortSteps, kFull> filter(a, b, wrap, first);
  run_in_stretches(filter, first, count);
  filter.store(a, b);
}

using PairFn = void (*)(const PredictorChannel&, const PredictorChannel&, int32_t, Wrap);

template <int32_t kVectors, bool kFull>
PairFn pair_form(bool short_steps) {
  return short_steps ? &predict_pair_avx2<kVectors, true, kFull>
                     : &predict_pair_avx2<kVectors, false, kFull>;
}

bool use_avx2();

// The pair form for two channels, or null where they go one after the other: both orders
// 3..12 in the same number of four-lane vectors, widths the vector forms are exact for.
PairFn pair_path_for(const PredictorChannel& a, const PredictorChannel& b, uint32_t coded_bits) {
  const auto vectors = [](int32_t order) {
    return order < kMinVectorOrder || order > Lanes12::kCount ? 0 : (order + kLanes - 1) / kLanes;
  };
  const int32_t n = vectors(a.coef_count);
  if (!use_avx2() || coded_bits == 0 || n == 0 || vectors(b.coef_count) != n ||
      !vector_form_exact(coded_bits, a.quant_shift) ||
      !vector_form_exact(coded_bits, b.quant_shift)) {
    return nullptr;
  }
  const bool short_steps = a.quant_shift + kShortStepShift >= coded_bits &&
                           b.quant_shift + kShortStepShift >= coded_bits;
  const bool full = a.coef_count == kLanes * n && b.coef_count == kLanes * n;
  switch (n) {
    case 1:
      return full ? pair_form<1, true>(short_steps) : pair_form<1, false>(short_steps);
    case 2:
      return full ? pair_form<2, true>(short_steps) : pair_form<2, false>(short_steps);
    default:
      return full ? pair_form<3, true>(short_steps) : pair_form<3, false>(short_steps);
  }
}

template <bool kShortSteps, size_t... I>
constexpr std::array<PredictFn, sizeof...(I)> make_wide_paths(std::index_sequence<I...>) {
  return {{&predict_avx2<Lanes8, static_cast<int32_t>(I) + 1, kShortSteps>...}};
}

bool use_avx2() {
  return (cpu_features() & kCpuAvx2) != 0;
}
#endif

// The vector paths of one encoding, by number of vectors (index 0: one vector).
struct VectorPaths {
  std::array<PredictFn, kMaxVectors> plain;
  std::array<PredictFn, kMaxVectors> short_steps;
};

template <bool kVex, size_t... I>
constexpr VectorPaths make_vector_paths(std::index_sequence<I...>) {
#if ALAC_DP_SIMD_VEX
  if (kVex) {
    return {{{&predict_vector_vex<static_cast<int32_t>(I) + 1, false>...}},
            {{&predict_vector_vex<static_cast<int32_t>(I) + 1, true>...}}};
  }
#endif
  return {{{&predict_vector<static_cast<int32_t>(I) + 1, false>...}},
          {{&predict_vector<static_cast<int32_t>(I) + 1, true>...}}};
}

// The processor's choice of encoding: AVX with its register state enabled by the operating
// system.
bool use_vex() {
#if ALAC_DP_SIMD_VEX
  return (cpu_features() & kCpuAvx) != 0;
#else
  return false;
#endif
}

PredictFn vector_path_for(int32_t order, uint32_t coded_bits, uint32_t quant_shift) {
  const bool short_steps = quant_shift + kShortStepShift >= coded_bits;
#if ALAC_DP_SIMD_AVX2
  // A width of 0 (every sample 0) is left to the four-lane forms.
  if (use_avx2() && coded_bits != 0) {
    if (order <= kLanes) {
      return short_steps ? &predict_avx2<Lanes4, 1, true> : &predict_avx2<Lanes4, 1, false>;
    }
    if (order == Lanes12::kCount) {
      return short_steps ? &predict_avx2<Lanes12, 1, true, true>
                         : &predict_avx2<Lanes12, 1, false, true>;
    }
    if (order > kWideLanes && order < Lanes12::kCount) {
      return short_steps ? &predict_avx2<Lanes12, 1, true> : &predict_avx2<Lanes12, 1, false>;
    }
    static constexpr std::array<PredictFn, kMaxWideVectors> kWide =
        make_wide_paths<false>(std::make_index_sequence<kMaxWideVectors>{});
    static constexpr std::array<PredictFn, kMaxWideVectors> kWideShort =
        make_wide_paths<true>(std::make_index_sequence<kMaxWideVectors>{});
    const size_t wide = static_cast<size_t>((order + kWideLanes - 1) / kWideLanes);
    return short_steps ? kWideShort[wide - 1] : kWide[wide - 1];
  }
#endif
  static constexpr VectorPaths kSse2 =
      make_vector_paths<false>(std::make_index_sequence<kMaxVectors>{});
  static constexpr VectorPaths kVexPaths =
      make_vector_paths<true>(std::make_index_sequence<kMaxVectors>{});
  const VectorPaths& paths = use_vex() ? kVexPaths : kSse2;
  const size_t vectors = static_cast<size_t>((order + kLanes - 1) / kLanes);
  return short_steps ? paths.short_steps[vectors - 1] : paths.plain[vectors - 1];
}
#endif

enum class Form { kBest, kScalar, kReference };

// The passes shared by every form; the filter itself is the vector form, the scalar fast form or
// the reference.
void predict_block(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                   int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift, Form form) {
  assert(quant_shift <= kMaxQuantShift);
  samples[0] = residuals[0];  // never wrapped
  const Wrap wrap(coded_bits);
  if (coef_count == kNoPrediction) {
    if (samples != residuals && count > 1) {
      const size_t bytes = static_cast<size_t>(count - 1) * sizeof(int32_t);
      memscpy(samples + 1, bytes, residuals + 1, bytes);
    }
    return;
  }
  if (coef_count == kFirstOrderSum) {
    predict_first_order(residuals, samples, count, wrap);
    return;
  }
  assert(coef_count > 0 && coef_count <= kMaxOrder);
#if ALAC_DP_SIMD
  if (form == Form::kBest && vector_form_exact(coded_bits, quant_shift) &&
      coef_count >= kMinVectorOrder) {
    vector_path_for(coef_count, coded_bits, quant_shift)(residuals, samples, count, coefs,
                                                         coef_count, wrap, quant_shift);
    return;
  }
#endif
  // The scalar form wraps without the mask of width 0, whose samples (all 0) the reference forms.
  if (form != Form::kReference && coded_bits != 0 && coded_bits <= kFastMaxCodedBits) {
    fast_path_for(coef_count)(residuals, samples, count, coefs, coef_count, wrap, quant_shift);
  } else {
    predict_reference(residuals, samples, count, coefs, coef_count, wrap, quant_shift);
  }
}

}  // namespace

void dynamic_predict_block(const int32_t* residuals, int32_t* samples, int32_t count,
                           int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                           uint32_t quant_shift) {
  predict_block(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift, Form::kBest);
}

void dynamic_predict_block_scalar(const int32_t* residuals, int32_t* samples, int32_t count,
                                  int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                  uint32_t quant_shift) {
  predict_block(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift,
                Form::kScalar);
}

void dynamic_predict_block_reference(const int32_t* residuals, int32_t* samples, int32_t count,
                                     int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                     uint32_t quant_shift) {
  predict_block(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift,
                Form::kReference);
}

void dynamic_predict_pair(const PredictorChannel& a, const PredictorChannel& b, int32_t count,
                          uint32_t coded_bits) {
  assert(a.quant_shift <= kMaxQuantShift && b.quant_shift <= kMaxQuantShift);
#if ALAC_DP_SIMD && ALAC_DP_SIMD_AVX2
  if (const PairFn pair = pair_path_for(a, b, coded_bits)) {
    pair(a, b, count, Wrap(coded_bits));
    return;
  }
#endif
  dynamic_predict_block(a.samples, a.samples, count, a.coefs, a.coef_count, coded_bits,
                        a.quant_shift);
  dynamic_predict_block(b.samples, b.samples, count, b.coefs, b.coef_count, coded_bits,
                        b.quant_shift);
}
