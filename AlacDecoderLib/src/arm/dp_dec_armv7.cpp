// Predictor, ARMv7-A form: the adaptive filter for a scalar core with 14 general registers, a
// multiply-accumulate and conditional execution, where the portable form spends its
// instructions on the coefficients: 16-bit values that it sign-extends after every load and
// wraps after every step, and differences that it keeps on the stack for the walk.
//
// Here the coefficients are 32-bit words that step without wrapping, over stretches of samples
// that cannot take any coefficient to a 16-bit limit (each sample steps a coefficient by at most
// one); close to a limit the steps wrap in 16 bits for a while, one instruction more each.
// The walk takes each visited difference again from the window (a load and a subtract, as cheap
// as a spilled one), its magnitude and the coefficient's step by conditional instructions.
// Exact for coded widths up to kFastMaxCodedBits, like the portable scalar form; every other
// block goes to the reference.
#include <cstdint>

#include "alac_intops.h"
#include "arm/stages_arm.h"
#include "dp_dec.h"
#include "dp_dec_filter.h"

namespace {

using namespace alac::dp;  // NOLINT: the filter's arithmetic
using alac::s32;
using alac::u32;

constexpr int32_t kCoefMax = INT16_MAX;
constexpr int32_t kCoefMin = INT16_MIN;
// Below this many steps of room, a stretch would be too short to pay for its set-up.
constexpr int32_t kMinStretch = 32;
// Samples that step with the 16-bit wrap near a limit before the room is measured again.
constexpr int32_t kNearLimitSamples = 256;

// Samples that can run before any coefficient could step past a 16-bit limit.
inline int32_t room_to_limits(const int32_t* c, int32_t order) {
  int32_t room = INT32_MAX;
  for (int32_t k = 0; k < order; ++k) {
    const int32_t up = kCoefMax - c[k];
    const int32_t down = c[k] - kCoefMin;
    room = up < room ? up : room;
    room = down < room ? down : room;
  }
  return room;
}

// The sum of sample j with the rounding offset, over the window that ends at newest: unrolled
// for an order known at compile time, a loop for the run-time order (kOrder 0).
template <int32_t kOrder>
inline uint32_t window_sum(const int32_t* newest, uint32_t top, const int32_t* c, int32_t order,
                           uint32_t bias) {
  uint32_t sum = bias;
  if constexpr (kOrder != 0) {
#pragma GCC unroll 30
    for (int32_t k = 0; k < kOrder; ++k) sum += u32(c[k]) * (u32(newest[-k]) - top);
  } else {
#pragma GCC unroll 1
    for (int32_t k = 0; k < order; ++k) sum += u32(c[k]) * (u32(newest[-k]) - top);
  }
  return sum;
}

// visit(k, weight, e) for the taps k = N-1..0 with weight N - k and e = newest[-k] - top, until it
// returns false: unrolled for an order known at compile time; for the run-time order a loop
// that walks the window with a pointer and counts the weight up.
template <int32_t kOrder, typename Visit>
inline void walk(const int32_t* newest, uint32_t top, int32_t order, Visit visit) {
  if constexpr (kOrder != 0) {
#pragma GCC unroll 30
    for (int32_t k = kOrder - 1; k >= 0; --k) {
      if (!visit(k, u32(kOrder - k), s32(u32(newest[-k]) - top))) return;
    }
  } else {
    const int32_t* s = newest - (order - 1);
    uint32_t weight = 1;
#pragma GCC unroll 1
    for (int32_t k = order - 1; k >= 0; --k, ++s, ++weight) {
      if (!visit(k, weight, s32(u32(*s) - top))) return;
    }
  }
}

// A coefficient stepped by sign(e) (up) or -sign(e) (down): with the 16-bit wrap, or plainly
// where the stretch cannot reach a limit.
inline int32_t wrap16(int32_t c) {
  return s32(u32(c) << 16) >> 16;
}
template <bool kWrapSteps>
inline int32_t step_up(int32_t c, int32_t e) {
  c += (e > 0) - (e < 0);
  return kWrapSteps ? wrap16(c) : c;
}
template <bool kWrapSteps>
inline int32_t step_down(int32_t c, int32_t e) {
  c -= (e > 0) - (e < 0);
  return kWrapSteps ? wrap16(c) : c;
}

// Samples j0..end-1 (j0 > order + 1): with the 16-bit wrap on every step (kWrapSteps), or with
// no coefficient able to reach a 16-bit limit. A positive r
// steps a visited coefficient by sign(e), e = s - top, and spends floor(|e| / 2^q) times the
// weight, a negative r steps it by -sign(e) and spends ceil(|e| / 2^q), the arithmetic shift of
// -|e| negated; the walk ends after the tap that leaves the budget negative.
template <int32_t kOrder, bool kWrapSteps>
#if defined(__OPTIMIZE_SIZE__)
// Out of line at -Os, where inlined into its caller the unrolled walks take about a tenth more
// instructions (and the text is larger); at -O2 inlined, a few instructions a sample fewer.
[[gnu::noinline]]
#endif
void run_stretch(const int32_t* residuals, int32_t* samples, int32_t j0,
                                   int32_t end, int32_t* c, int32_t run_time_order, Wrap wrap,
                                   uint32_t quant_shift) {
  const int32_t order = kOrder != 0 ? kOrder : run_time_order;
  const uint32_t bias = bias_of(quant_shift);
  for (int32_t j = j0; j < end; ++j) {
    const int32_t* newest = samples + j - 1;
    const uint32_t top = u32(samples[j - order - 1]);
    const uint32_t sum = window_sum<kOrder>(newest, top, c, order, bias);
    const int32_t r = residuals[j];
    samples[j] = wrap.nonzero_width(u32(r) + top + u32(s32(sum) >> quant_shift));
    if (r > 0) {
      uint32_t budget = u32(r) - 1u;
      walk<kOrder>(newest, top, order, [&](int32_t k, uint32_t weight, int32_t e) {
        const uint32_t magnitude = e < 0 ? 0u - u32(e) : u32(e);
        c[k] = step_up<kWrapSteps>(c[k], e);
        budget -= weight * (magnitude >> quant_shift);
        return s32(budget) >= 0;
      });
    } else if (r < 0) {
      uint32_t budget = ~u32(r);
      walk<kOrder>(newest, top, order, [&](int32_t k, uint32_t weight, int32_t e) {
        const uint32_t magnitude = e < 0 ? 0u - u32(e) : u32(e);
        c[k] = step_down<kWrapSteps>(c[k], e);
        budget += weight * u32(s32(0u - magnitude) >> quant_shift);
        return s32(budget) >= 0;
      });
    }
  }
}

// The order of the wrapping stretches' path: the DSP build has them in its loop path only.
template <int32_t kOrder>
#if defined(__OPTIMIZE_SIZE__)
constexpr int32_t kNearLimitOrder = 0;
#else
constexpr int32_t kNearLimitOrder = kOrder;
#endif

template <int32_t kOrder>
void predict_stretches(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                       int32_t run_time_order, Wrap wrap, uint32_t quant_shift) {
  const int32_t order = kOrder != 0 ? kOrder : run_time_order;
  // Relies on: samples 1..order + 1 formed by the caller.
  int32_t j = order + 2;
  while (j < count) {
    int32_t c[kMaxOrder];
    for (int32_t k = 0; k < order; ++k) c[k] = coefs[k];
    const int32_t room = room_to_limits(c, order);
    const bool near_limit = room < kMinStretch;
    const int32_t length = near_limit ? kNearLimitSamples : room;
    const int32_t end = count - j > length ? j + length : count;
    if (near_limit) {
      run_stretch<kNearLimitOrder<kOrder>, true>(residuals, samples, j, end, c, order, wrap,
                                                 quant_shift);
    } else {
      run_stretch<kOrder, false>(residuals, samples, j, end, c, order, wrap, quant_shift);
    }
    for (int32_t k = 0; k < order; ++k) coefs[k] = static_cast<int16_t>(c[k]);
    j = end;
  }
}

#if defined(__OPTIMIZE_SIZE__)
// The DSP build: the orders of the encoder's levels unrolled (4 for the fast one, 8, and 10 and
// 12, which the default one's search ends at most often), every other order with the order as
// a loop bound.
FilterFn path_for(int32_t order) {
  constexpr int32_t kFastLevelOrder = 4;
  constexpr int32_t kMiddleOrder = 8;
  constexpr int32_t kShortDefaultOrder = 10;
  constexpr int32_t kDefaultLevelOrder = 12;
  switch (order) {
    case kFastLevelOrder:
      return &predict_stretches<kFastLevelOrder>;
    case kMiddleOrder:
      return &predict_stretches<kMiddleOrder>;
    case kShortDefaultOrder:
      return &predict_stretches<kShortDefaultOrder>;
    case kDefaultLevelOrder:
      return &predict_stretches<kDefaultLevelOrder>;
    default:
      return &predict_stretches<0>;
  }
}
#else
template <int32_t... I>
struct OrderPaths {
  static constexpr FilterFn kPaths[sizeof...(I)] = {&predict_stretches<I + 1>...};
};
template <int32_t N, int32_t... I>
struct MakeOrderPaths : MakeOrderPaths<N - 1, N - 1, I...> {};
template <int32_t... I>
struct MakeOrderPaths<0, I...> : OrderPaths<I...> {};

FilterFn path_for(int32_t order) {
  return MakeOrderPaths<kMaxOrder>::kPaths[order - 1];
}
#endif

}  // namespace

void dynamic_predict_block_armv7(const int32_t* residuals, int32_t* samples, int32_t count,
                                 int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                 uint32_t quant_shift) {
  if (coef_count <= kNoPrediction || coef_count > kMaxOrder || coded_bits == 0 ||
      coded_bits > kFastMaxCodedBits) {
    dynamic_predict_block_reference(residuals, samples, count, coefs, coef_count, coded_bits,
                                    quant_shift);
    return;
  }
  samples[0] = residuals[0];  // never wrapped
  const Wrap wrap(coded_bits);
  // The first sample is never wrapped: the one sample whose window holds it takes the reference
  // step, for which that is exact. Here, not in the paths, so that the reference step's frame
  // never lies beneath a path's on the stack.
  warm_up(residuals, samples, count, coef_count, wrap);
  if (count > coef_count + 1) {
    reference_step(residuals, samples, coef_count + 1, coefs, coef_count, wrap, quant_shift);
  }
  path_for(coef_count)(residuals, samples, count, coefs, coef_count, wrap, quant_shift);
}
