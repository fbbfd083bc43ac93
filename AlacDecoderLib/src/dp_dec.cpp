// Dynamic predictor: sign-sign adaptive FIR of 16-bit coefficients over one block.
//
// Three kinds of pass: a plain copy (coef_count 0), a first-order running sum (31) and the
// adaptive filter of order N. The filter has two forms that give identical samples and final
// coefficients:
// - the reference, literally the adaptation rule with its two cases and its early stop, reading
//   and writing the coefficient array; it is kept as the oracle of the fast form and serves the
//   coded widths that the fast form does not cover;
// - the fast form, which keeps the coefficients in locals and walks every tap of the adaptation
//   without a data-dependent branch (see predict_fast), instantiated per order where the build
//   affords the code size and otherwise run with the order as a loop bound.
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

namespace {

constexpr int32_t kNoPrediction = 0;
constexpr int32_t kFirstOrderSum = 31;
constexpr int32_t kMaxOrder = 30;  // the filter orders are 1..30
constexpr uint32_t kWordBits = 32;
constexpr uint32_t kMaxQuantShift = 15;  // quant_shift is a 4-bit field
// Widest coded width for which the fast form's adaptation cannot wrap (see predict_fast).
constexpr uint32_t kFastMaxCodedBits = 26;
static_assert(uint64_t{kMaxOrder} * ((uint64_t{1} << kFastMaxCodedBits) + (1u << kMaxQuantShift)) <
                  (uint64_t{1} << 31),
              "one adaptation step of the fast form stays below 2^31");

inline uint32_t u32(int32_t v) {
  return static_cast<uint32_t>(v);
}
inline int32_t s32(uint32_t v) {
  return static_cast<int32_t>(v);
}
inline int32_t sign_of(int32_t v) {
  return (v > 0) - (v < 0);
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
  int32_t operator()(uint32_t x) const { return (s32(x << shift_) >> shift_) & keep_; }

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

// The fast form of an order-N filter, N = kOrder, or the run-time order when kOrder is 0.
//
// Both adaptation cases run as one walk over every tap. With rm = all ones when r < 0 (else 0),
// the differences are taken as y = sign(r) (s - top) through (s ^ rm) - (top ^ rm), so that
// every visited coefficient steps by sign(y), and the weighted sum of y is negated back once.
// The walk goes on while r keeps its sign; it is tracked as budget = |r| - 1 (all ones for
// r = 0, which visits nothing), from which every visited tap takes m ((|y| + round) >>
// quant_shift), round being 2^quant_shift - 1 for a negative r, whose shift goes to the next
// lower integer. A tap is visited while budget >= 0, as a mask, and masking the step freezes
// budget after the stop.
//
// Exact for coded widths up to kFastMaxCodedBits: samples from index 1 on are wrapped into the
// width, so |y| < 2^26 and no step reaches 2^31; budget is at least 0 before a visited step and
// cannot wrap after it. The first sample is never wrapped, so the one sample whose window holds
// it (j = N + 1, where it is top) goes through the reference step.
template <int32_t kOrder>
void predict_fast(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                  int32_t run_time_order, Wrap wrap, uint32_t quant_shift) {
  const int32_t order = kOrder != 0 ? kOrder : run_time_order;
  assert(order >= 1 && order <= kMaxOrder);
  warm_up(residuals, samples, count, order, wrap);
  if (count > order + 1)
    reference_step(residuals, samples, order + 1, coefs, order, wrap, quant_shift);
  // Coefficients in 32-bit locals that step without wrapping; their low 16 bits, sign-extended,
  // are the 16-bit coefficients.
  uint32_t c[kOrder != 0 ? kOrder : kMaxOrder];
#pragma GCC unroll 30
  for (int32_t k = 0; k < order; ++k) c[k] = u32(coefs[k]);

  const uint32_t bias = bias_of(quant_shift);
  const uint32_t round_down = (1u << quant_shift) - 1u;
  for (int32_t j = order + 2; j < count; ++j) {
    const int32_t* newest = samples + j - 1;
    const int32_t r = residuals[j];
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
      const uint32_t sign = neg | ((0u - y) >> 31);
      c[k] += sign & visit;
      unvisited += (u32(order - k) * ((magnitude + round) >> quant_shift)) & visit;
    }
    sum = (sum ^ rm) - rm;
    samples[j] = wrap(u32(r) + (top ^ rm) + u32(s32(sum + bias) >> quant_shift));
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

// The passes shared by both forms; the filter itself is the fast form or the reference.
void predict_block(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                   int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift, bool fast) {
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
  if (fast && coded_bits <= kFastMaxCodedBits) {
    fast_path_for(coef_count)(residuals, samples, count, coefs, coef_count, wrap, quant_shift);
  } else {
    predict_reference(residuals, samples, count, coefs, coef_count, wrap, quant_shift);
  }
}

}  // namespace

void dynamic_predict_block(const int32_t* residuals, int32_t* samples, int32_t count,
                           int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                           uint32_t quant_shift) {
  predict_block(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift, true);
}

void dynamic_predict_block_reference(const int32_t* residuals, int32_t* samples, int32_t count,
                                     int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                     uint32_t quant_shift) {
  predict_block(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift, false);
}
