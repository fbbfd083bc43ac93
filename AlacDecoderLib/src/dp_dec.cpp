// Dynamic predictor: sign-sign adaptive FIR of 16-bit coefficients over one block, in its
// portable forms.
//
// Three kinds of pass: a plain copy (coef_count 0), a first-order running sum (31) and the
// adaptive filter of order N. The filter has two portable forms that give identical samples and
// final coefficients:
// - the reference, literally the adaptation rule with its two cases and its early stop, reading
//   and writing the coefficient array; it is kept as the oracle of the other forms and serves
//   the coded widths that they do not cover;
// - the scalar form (predict_fast), with the coefficients in locals, and one of two walks: a
//   walk that stops at the tap that spends the budget, with a loop for each sign of the
//   residual, or a masked walk over every tap without a data-dependent branch. It is
//   instantiated per order where the build affords the code size and otherwise runs with the
//   order as a loop bound.
// The processor forms (x86/) run the filter for the orders and widths they cover and hand
// every other block to dynamic_predict_block.
//
// samples may alias residuals: residuals[j] is always read before samples[j] is written, and
// only earlier samples are read back.
#include "dp_dec.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "alac_intops.h"
#include "alac_predictor.h"
#include "dp_dec_filter.h"

// ALAC_DP_ORDER_PATHS: 1 gives every order 1..30 of dynamic_predict_block an unrolled path of
// its own (fastest, tens of kilobytes of code), 0 only orders 4 and 8, every other order running
// through the loop form (a few hundred bytes). Size-optimised builds, the DSP's, default to 0.
#ifndef ALAC_DP_ORDER_PATHS
#if defined(__OPTIMIZE_SIZE__)
#define ALAC_DP_ORDER_PATHS 0
#else
#define ALAC_DP_ORDER_PATHS 1
#endif
#endif

namespace alac::dp {

void reference_step(const int32_t* residuals, int32_t* samples, int32_t j, int16_t* c,
                    int32_t order, Wrap wrap, uint32_t quant_shift) {
  const int32_t* newest = samples + j - 1;
  const int32_t top = samples[j - order - 1];
  int32_t d[kMaxOrder];  // top - the sample k + 1 places back
  uint32_t sum = 0;
  for (int32_t k = 0; k < order; ++k) {
    d[k] = s32(u32(top) - u32(newest[-k]));
    sum -= u32(c[k]) * u32(d[k]);  // the sum of c (s - top)
  }
  const int32_t r = residuals[j];
  samples[j] = wrap(u32(r) + u32(top) + u32(s32(sum + bias_of(quant_shift)) >> quant_shift));
  alac::adapt_coefficients<false>(c, d, order, r, quant_shift);
}

}  // namespace alac::dp

namespace {

using namespace alac::dp;  // NOLINT: the filter's arithmetic
using alac::s32;
using alac::u32;

// sign_of in the form that takes fewer instructions in the scalar walks: 2 (v >> 31) + (v != 0).
inline int32_t sign_from_mask(int32_t v) {
  return s32(u32(v >> 31) * 2u + u32(v != 0));
}

void predict_first_order(const int32_t* residuals, int32_t* samples, int32_t count, Wrap wrap) {
  int32_t prev = residuals[0];
  for (int32_t j = 1; j < count; ++j) {
    prev = wrap(u32(residuals[j]) + u32(prev));
    samples[j] = prev;
  }
}

// The stopping walk leaves the walk at the first tap that finds the budget spent, as the
// reference does; the masked walk visits every tap with masks and no data-dependent branch, for
// processors where a mispredicted branch costs more than the taps left.
enum class Walk { kStopping, kMasked };

// The scalar form of an order-N filter, N = kOrder, or the run-time order when kOrder is 0.
//
// The walk goes on while r keeps its sign; it is tracked as budget = |r| - 1, from which every
// visited tap takes its weight m times the shifted magnitude of its difference, and a tap is
// visited while budget >= 0. The stopping walk has a loop for each sign of r (none for r = 0,
// which visits nothing) and leaves it at the first tap that finds budget negative. The masked
// walk runs both cases as one: with rm = all ones when r < 0 (else 0), the differences are
// taken as y = sign(r) (s - top) through (s ^ rm) - (top ^ rm), so that every visited
// coefficient steps by sign(y) and takes m ((|y| + round) >> quant_shift), round being
// 2^quant_shift - 1 for a negative r, whose shift goes to the next lower integer; budget is all
// ones for r = 0, every tap is walked under a mask, and masking the step freezes budget after
// the stop.
//
// Exact for coded widths up to kFastMaxCodedBits: budget is at least 0 before a visited step and
// cannot wrap after it. The first sample is never wrapped, so the one sample whose window holds
// it (j = N + 1, where it is top) goes through the reference step. The caller forms samples
// 1..N + 1, so that the reference step's frame never lies beneath a path's on the stack.
template <int32_t kOrder, Walk kWalk>
void predict_fast(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                  int32_t run_time_order, Wrap wrap, uint32_t quant_shift) {
  const int32_t order = kOrder != 0 ? kOrder : run_time_order;
  assert(order >= 1 && order <= kMaxOrder);
  // Relies on: samples 1..N + 1 formed by the caller (predict_block).
  // Coefficients in locals. The masked walk keeps them in 32-bit registers that step without
  // wrapping (their low 16 bits, sign-extended, are the coefficients); the stopping walk keeps
  // 16-bit values that wrap as they step.
  using Coef = std::conditional_t<kWalk == Walk::kMasked, uint32_t, int16_t>;
  Coef c[kOrder != 0 ? kOrder : kMaxOrder];
#pragma GCC unroll 30
  for (int32_t k = 0; k < order; ++k) c[k] = static_cast<Coef>(coefs[k]);

  const uint32_t bias = bias_of(quant_shift);
  [[maybe_unused]] const uint32_t round_down = (1u << quant_shift) - 1u;
  for (int32_t j = order + 2; j < count; ++j) {
    const int32_t* newest = samples + j - 1;
    const int32_t r = residuals[j];
    if constexpr (kWalk == Walk::kMasked) {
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
    } else {
      const uint32_t top = u32(samples[j - order - 1]);
      uint32_t sum = bias;  // the rounding offset, added first
#pragma GCC unroll 30
      for (int32_t k = 0; k < order; ++k) {
        sum += u32(c[k]) * (u32(newest[-k]) - top);
      }
      samples[j] = wrap.nonzero_width(u32(r) + top + u32(s32(sum) >> quant_shift));
      // Each sign of r has a walk of its own over e = s - top, so that neither needs a sign mask
      // or a rounding term: a positive r steps the coefficient by sign(e) and spends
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
    }
  }
#pragma GCC unroll 30
  for (int32_t k = 0; k < order; ++k) coefs[k] = static_cast<int16_t>(c[k]);
}

constexpr int32_t kOrder4 = 4;
constexpr int32_t kOrder8 = 8;

// Orders 4 and 8 unrolled, every other order through the loop form.
template <Walk kWalk>
FilterFn loop_path_for(int32_t order) {
  switch (order) {
    case kOrder4:
      return &predict_fast<kOrder4, kWalk>;
    case kOrder8:
      return &predict_fast<kOrder8, kWalk>;
    default:
      return &predict_fast<0, kWalk>;
  }
}

#if ALAC_DP_ORDER_PATHS
template <size_t... I>
constexpr std::array<FilterFn, sizeof...(I)> make_order_paths(std::index_sequence<I...>) {
  return {{&predict_fast<static_cast<int32_t>(I) + 1, Walk::kStopping>...}};
}
#endif

// The build's scalar form of the stopping walk.
FilterFn default_path_for(int32_t order) {
#if ALAC_DP_ORDER_PATHS
  static constexpr std::array<FilterFn, kMaxOrder> kPaths =
      make_order_paths(std::make_index_sequence<kMaxOrder>{});
  return kPaths[static_cast<size_t>(order - 1)];
#else
  return loop_path_for<Walk::kStopping>(order);
#endif
}

// A scalar form's path for a filter order.
using PathFor = FilterFn (*)(int32_t order);

// The passes shared by every form; the filter itself is the scalar form of path_for or, with no
// path_for, the reference. Each entry point names its form's paths, so that a form no entry of
// a build's table takes is left out of the module with its entry.
void predict_block(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                   int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift,
                   PathFor path_for) {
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
  // The scalar forms wrap without the mask of width 0, whose samples (all 0) the reference forms.
  const bool scalar = path_for != nullptr && coded_bits != 0 && coded_bits <= kFastMaxCodedBits;
  // The reference forms every sample, or for a scalar form sample N + 1 alone, the one whose
  // window holds the never-wrapped first sample: here, not in the paths, so that the reference
  // step's frame never lies beneath a path's on the stack.
  warm_up(residuals, samples, count, coef_count, wrap);
  if (scalar) {
    const FilterFn filter = path_for(coef_count);
    if (count > coef_count + 1) {
      reference_step(residuals, samples, coef_count + 1, coefs, coef_count, wrap, quant_shift);
    }
    filter(residuals, samples, count, coefs, coef_count, wrap, quant_shift);
    return;
  }
  for (int32_t j = coef_count + 1; j < count; ++j) {
    reference_step(residuals, samples, j, coefs, coef_count, wrap, quant_shift);
  }
}

}  // namespace

void dynamic_predict_block(const int32_t* residuals, int32_t* samples, int32_t count,
                           int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                           uint32_t quant_shift) {
  predict_block(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift,
                &default_path_for);
}

void dynamic_predict_block_loop(const int32_t* residuals, int32_t* samples, int32_t count,
                                int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                uint32_t quant_shift) {
  predict_block(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift,
                &loop_path_for<Walk::kStopping>);
}

void dynamic_predict_block_masked(const int32_t* residuals, int32_t* samples, int32_t count,
                                  int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                  uint32_t quant_shift) {
  predict_block(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift,
                &loop_path_for<Walk::kMasked>);
}

void dynamic_predict_block_reference(const int32_t* residuals, int32_t* samples, int32_t count,
                                     int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                     uint32_t quant_shift) {
  predict_block(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift, nullptr);
}

void dynamic_predict_pair(const PredictorChannel& a, const PredictorChannel& b, int32_t count,
                          uint32_t coded_bits) {
  predict_pair_by_blocks<&dynamic_predict_block>(a, b, count, coded_bits);
}
