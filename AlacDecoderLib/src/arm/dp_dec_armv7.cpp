// Predictor, ARMv7-A form: the adaptive filter for a scalar core with 14 general registers, a
// multiply-accumulate and conditional execution, where the portable form spends its
// instructions on the coefficients: 16-bit values that it sign-extends after every load and
// wraps after every step, and differences that it keeps on the stack for the walk.
//
// Here the coefficients are 32-bit words that step without wrapping, over stretches of samples
// in which no coefficient can pass a 16-bit limit before a sum reads it (each sample steps a
// coefficient by at most one), wrapped into 16 bits between stretches; right at a limit the
// steps wrap in 16 bits for a while, one instruction more each.
// The walk takes each visited difference again from the window (a load and a subtract, as cheap
// as a spilled one), its magnitude and the coefficient's step by conditional instructions. The
// run-time order's sum and walk are ARM code where Clang's loops cost more (C++ elsewhere).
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

// A coefficient wrapped into 16 bits.
inline int32_t wrap16(int32_t c) {
  return s32(u32(c) << 16) >> 16;
}

// Wraps every coefficient into 16 bits and returns the samples that can run before any could
// step past a limit (each sample steps a coefficient by at most one).
inline int32_t wrap_and_room(int32_t* c, int32_t order) {
  int32_t room = INT32_MAX;
  for (int32_t k = 0; k < order; ++k) {
    c[k] = wrap16(c[k]);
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

// The DSP build's ARM code takes a tap's step and magnitude from the flags of the one
// subtraction e = s - top (which cannot overflow: samples of at most kFastMaxCodedBits bits),
// where Clang compares e again; at -O2 Clang's own form schedules better.
#if defined(__arm__) && !defined(__thumb__) && defined(__OPTIMIZE_SIZE__)
constexpr bool kArmStep = true;
#else
constexpr bool kArmStep = false;
#endif

// The unrolled orders whose sum is ARM code (window_sum_pairs): in the DSP build every one; at
// -O2 from order 9, below which Clang's own sum, with some coefficients kept in registers, is
// cheaper.
#if defined(__OPTIMIZE_SIZE__)
constexpr int32_t kPairSumMinOrder = 1;
#else
constexpr int32_t kPairSumMinOrder = 9;
#endif

// visit(k, weight, v) for the taps k = N-1..0 with weight N - k, until it returns false, v the
// tap's sample newest[-k] with kArmStep, e = newest[-k] - top without: unrolled for an order
// known at compile time; for the run-time order a loop that walks the window with a pointer and
// counts the weight up.
template <int32_t kOrder, typename Visit>
inline void walk(const int32_t* newest, uint32_t top, int32_t order, Visit visit) {
  if constexpr (kOrder != 0) {
#pragma GCC unroll 30
    for (int32_t k = kOrder - 1; k >= 0; --k) {
      const int32_t v = kArmStep ? newest[-k] : s32(u32(newest[-k]) - top);
      if (!visit(k, u32(kOrder - k), v)) return;
    }
  } else {
    const int32_t* s = newest - (order - 1);
    uint32_t weight = 1;
#pragma GCC unroll 1
    for (int32_t k = order - 1; k >= 0; --k, ++s, ++weight) {
      if (!visit(k, weight, kArmStep ? *s : s32(u32(*s) - top))) return;
    }
  }
}

// A coefficient stepped by sign(e) (up) or -sign(e) (down): with the 16-bit wrap, or plainly
// where the stretch cannot take it past a limit before the sum that reads it.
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

// The same from the tap's sample v in ARM code (kArmStep), setting magnitude to |v - top|.
template <bool kUp, bool kWrapSteps>
inline int32_t step_from_sample(int32_t c, int32_t v, uint32_t top, uint32_t& magnitude) {
#if defined(__arm__) && !defined(__thumb__)
  if constexpr (kUp) {
    asm("subs %[m], %[v], %[top]\n\t"
        "addgt %[c], %[c], #1\n\t"
        "sublt %[c], %[c], #1\n\t"
        "rsbmi %[m], %[m], #0"
        : [m] "=&r"(magnitude), [c] "+r"(c)
        : [v] "r"(v), [top] "r"(top)
        : "cc");
  } else {
    asm("subs %[m], %[v], %[top]\n\t"
        "subgt %[c], %[c], #1\n\t"
        "addlt %[c], %[c], #1\n\t"
        "rsbmi %[m], %[m], #0"
        : [m] "=&r"(magnitude), [c] "+r"(c)
        : [v] "r"(v), [top] "r"(top)
        : "cc");
  }
  return kWrapSteps ? wrap16(c) : c;
#else
  const int32_t e = s32(u32(v) - top);
  magnitude = e < 0 ? 0u - u32(e) : u32(e);
  return kUp ? step_up<kWrapSteps>(c, e) : step_down<kWrapSteps>(c, e);
#endif
}

#if defined(__arm__) && !defined(__thumb__)
// The run-time order's walk in ARM code, where Clang's loop spends four instructions a tap more
// on its index arithmetic and its two loop tests. s walks the window from the oldest sample up,
// cp the coefficients from the oldest tap's down; one `cmpge` folds the end of the taps into
// the budget's test. The step's flags come from the difference, which cannot overflow (samples
// of at most kFastMaxCodedBits bits).
#define ALAC_DP_WALK_HEAD    \
  "1:\n\t"                   \
  "ldr %[e], [%[s]], #4\n\t" \
  "ldr %[cc], [%[cp]]\n\t"   \
  "subs %[e], %[e], %[top]\n\t"
#define ALAC_DP_WALK_TAIL   \
  "add %[w], %[w], #1\n\t"  \
  "cmp %[b], #0\n\t"        \
  "cmpge %[past], %[w]\n\t" \
  "bgt 1b\n\t"
#define ALAC_DP_WALK_OPERANDS                                                     \
  : [s] "+r"(s), [cp] "+r"(cp), [b] "+r"(budget), [w] "+r"(weight), [e] "=&r"(e), \
    [cc] "=&r"(cc)                                                                 \
  : [top] "r"(top), [q] "r"(quant_shift), [past] "r"(past)                         \
  : "cc", "memory"

// One tap of the walk between head and tail: the step of the coefficient, 16-bit wrapped or not
// (WRAP), its store, and the budget's share.
#define ALAC_DP_WALK(STEP, WRAP, SPEND) \
  ALAC_DP_WALK_HEAD STEP WRAP "str %[cc], [%[cp]], #-4\n\t" SPEND ALAC_DP_WALK_TAIL
#define ALAC_DP_WALK_WRAP "sxth %[cc], %[cc]\n\t"
// r > 0: each visited coefficient steps by sign(e) and the budget loses weight * (|e| >> q).
#define ALAC_DP_STEP_UP        \
  "addgt %[cc], %[cc], #1\n\t" \
  "sublt %[cc], %[cc], #1\n\t" \
  "rsbmi %[e], %[e], #0\n\t"
#define ALAC_DP_SPEND_UP     \
  "lsr %[e], %[e], %[q]\n\t" \
  "mls %[b], %[e], %[w], %[b]\n\t"
// r < 0: each visited coefficient steps by -sign(e) and the budget gains weight * (-|e| >> q).
#define ALAC_DP_STEP_DOWN      \
  "subgt %[cc], %[cc], #1\n\t" \
  "addlt %[cc], %[cc], #1\n\t" \
  "rsbpl %[e], %[e], #0\n\t"
#define ALAC_DP_SPEND_DOWN   \
  "asr %[e], %[e], %[q]\n\t" \
  "mla %[b], %[e], %[w], %[b]\n\t"

// The walk for a positive (kUp) or negative r, from the budget of r.
template <bool kUp, bool kWrapSteps>
inline void walk_loop(const int32_t* s, int32_t* cp, uint32_t top, uint32_t quant_shift,
                      uint32_t budget, int32_t order) {
  uint32_t weight = 1;
  const uint32_t past = u32(order) + 1;
  uint32_t e;
  uint32_t cc;
  if constexpr (kUp && kWrapSteps) {
    asm volatile(ALAC_DP_WALK(ALAC_DP_STEP_UP, ALAC_DP_WALK_WRAP, ALAC_DP_SPEND_UP)
                     ALAC_DP_WALK_OPERANDS);
  } else if constexpr (kUp) {
    asm volatile(ALAC_DP_WALK(ALAC_DP_STEP_UP, "", ALAC_DP_SPEND_UP) ALAC_DP_WALK_OPERANDS);
  } else if constexpr (kWrapSteps) {
    asm volatile(ALAC_DP_WALK(ALAC_DP_STEP_DOWN, ALAC_DP_WALK_WRAP, ALAC_DP_SPEND_DOWN)
                     ALAC_DP_WALK_OPERANDS);
  } else {
    asm volatile(ALAC_DP_WALK(ALAC_DP_STEP_DOWN, "", ALAC_DP_SPEND_DOWN) ALAC_DP_WALK_OPERANDS);
  }
}
// The run-time order's sum two taps a loop, each pair of coefficients and of samples by one
// `ldrd` (a 64-bit operand takes an even and odd register pair, as `ldrd` needs; the arrays are
// word-aligned, which ARMv7-A's `ldrd` allows); an odd first tap in C++. newest[-k] pairs with
// c[k].
inline uint32_t window_sum_loop(const int32_t* newest, uint32_t top, const int32_t* c,
                                int32_t order, uint32_t sum) {
  uint32_t taps = u32(order);
  if (taps & 1u) {
    sum += u32(*c++) * (u32(*newest--) - top);
    --taps;
  }
  if (taps != 0) {
    const int32_t* older = newest - 1;
    uint64_t coef_pair;
    uint64_t sample_pair;
    asm volatile(
        "1:\n\t"
        "ldrd %Q[cw], %R[cw], [%[c]], #8\n\t"
        "ldrd %Q[sw], %R[sw], [%[s]], #-8\n\t"
        "sub %Q[sw], %Q[sw], %[top]\n\t"
        "sub %R[sw], %R[sw], %[top]\n\t"
        "mla %[sum], %R[sw], %Q[cw], %[sum]\n\t"
        "mla %[sum], %Q[sw], %R[cw], %[sum]\n\t"
        "subs %[n], %[n], #2\n\t"
        "bne 1b\n\t"
        : [c] "+r"(c), [s] "+r"(older), [n] "+r"(taps), [sum] "+r"(sum), [cw] "=&r"(coef_pair),
          [sw] "=&r"(sample_pair)
        : [top] "r"(top)
        : "cc", "memory");
  }
  return sum;
}

// The unrolled orders' sum, the same pairs without the loop (from kPairSumMinOrder).
template <int32_t kOrder>
inline uint32_t window_sum_pairs(const int32_t* newest, uint32_t top, const int32_t* c,
                                 uint32_t sum) {
  if constexpr ((kOrder & 1) != 0) sum += u32(*c++) * (u32(*newest--) - top);
  const int32_t* older = newest - 1;
#pragma GCC unroll 15
  for (int32_t pair = 0; pair < kOrder / 2; ++pair) {
    uint64_t coef_pair;
    uint64_t sample_pair;
    asm volatile(
        "ldrd %Q[cw], %R[cw], [%[c]], #8\n\t"
        "ldrd %Q[sw], %R[sw], [%[s]], #-8\n\t"
        "sub %Q[sw], %Q[sw], %[top]\n\t"
        "sub %R[sw], %R[sw], %[top]\n\t"
        "mla %[sum], %R[sw], %Q[cw], %[sum]\n\t"
        "mla %[sum], %Q[sw], %R[cw], %[sum]\n\t"
        : [c] "+r"(c), [s] "+r"(older), [sum] "+r"(sum), [cw] "=&r"(coef_pair),
          [sw] "=&r"(sample_pair)
        : [top] "r"(top)
        : "memory");
  }
  return sum;
}

#undef ALAC_DP_WALK_HEAD
#undef ALAC_DP_WALK_TAIL
#undef ALAC_DP_WALK_OPERANDS
#undef ALAC_DP_WALK
#undef ALAC_DP_WALK_WRAP
#undef ALAC_DP_STEP_UP
#undef ALAC_DP_SPEND_UP
#undef ALAC_DP_STEP_DOWN
#undef ALAC_DP_SPEND_DOWN
constexpr bool kArmWalk = true;
#else
[[maybe_unused]] inline uint32_t window_sum_loop(const int32_t*, uint32_t, const int32_t*, int32_t,
                                                 uint32_t sum) {
  return sum;
}
template <int32_t kOrder>
inline uint32_t window_sum_pairs(const int32_t*, uint32_t, const int32_t*, uint32_t sum) {
  return sum;
}
template <bool kUp, bool kWrapSteps>
inline void walk_loop(const int32_t*, int32_t*, uint32_t, uint32_t, uint32_t, int32_t) {}
constexpr bool kArmWalk = false;
#endif

// Samples j0..end-1 (j0 > order + 1): with the 16-bit wrap on every step (kWrapSteps), or with
// no coefficient able to pass a 16-bit limit before the stretch's last sum. A positive r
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
    uint32_t sum;
    if constexpr (kOrder == 0 && kArmWalk) {
      sum = window_sum_loop(newest, top, c, order, bias);
    } else if constexpr (kOrder != 0 && kArmWalk && kOrder >= kPairSumMinOrder) {
      sum = window_sum_pairs<kOrder>(newest, top, c, bias);
    } else {
      sum = window_sum<kOrder>(newest, top, c, order, bias);
    }
    const int32_t r = residuals[j];
    samples[j] = wrap.nonzero_width(u32(r) + top + u32(s32(sum) >> quant_shift));
    if (kOrder == 0 && kArmWalk && r != 0) {
      const int32_t* oldest = newest - (order - 1);
      int32_t* oldest_tap = c + (order - 1);
      if (r > 0) {
        walk_loop<true, kWrapSteps>(oldest, oldest_tap, top, quant_shift, u32(r) - 1u, order);
      } else {
        walk_loop<false, kWrapSteps>(oldest, oldest_tap, top, quant_shift, ~u32(r), order);
      }
    } else if (r > 0) {
      uint32_t budget = u32(r) - 1u;
      walk<kOrder>(newest, top, order, [&](int32_t k, uint32_t weight, int32_t v) {
        uint32_t magnitude;
        if constexpr (kArmStep) {
          c[k] = step_from_sample<true, kWrapSteps>(c[k], v, top, magnitude);
        } else {
          magnitude = v < 0 ? 0u - u32(v) : u32(v);
          c[k] = step_up<kWrapSteps>(c[k], v);
        }
        budget -= weight * (magnitude >> quant_shift);
        return s32(budget) >= 0;
      });
    } else if (r < 0) {
      uint32_t budget = ~u32(r);
      walk<kOrder>(newest, top, order, [&](int32_t k, uint32_t weight, int32_t v) {
        uint32_t magnitude;
        if constexpr (kArmStep) {
          c[k] = step_from_sample<false, kWrapSteps>(c[k], v, top, magnitude);
        } else {
          magnitude = v < 0 ? 0u - u32(v) : u32(v);
          c[k] = step_down<kWrapSteps>(c[k], v);
        }
        budget += weight * u32(s32(0u - magnitude) >> quant_shift);
        return s32(budget) >= 0;
      });
    }
  }
}

// Near a limit a stretch of room + 1 samples is short and its set-up (the room measured again)
// costs more than the wrapped steps of a wrapping stretch; below kWrapBelow samples of room the
// block wraps every step for kNearLimitSamples. The DSP build has no unrolled wrapping
// stretches, only the loop path's, which costs more a sample than the set-up of a short
// unrolled stretch: its unrolled orders never wrap a step.
#if defined(__OPTIMIZE_SIZE__)
template <int32_t kOrder>
constexpr int32_t kNearLimitOrder = 0;
template <int32_t kOrder>
constexpr int32_t kWrapBelow = kOrder == 0 ? 8 : 0;
#else
template <int32_t kOrder>
constexpr int32_t kNearLimitOrder = kOrder;
template <int32_t kOrder>
constexpr int32_t kWrapBelow = 8;
#endif
constexpr int32_t kNearLimitSamples = 32;

// Samples order + 2..count - 1, the coefficients as 32-bit words in c. A stretch of room + 1
// samples steps no coefficient past a limit before the last sample's sum, the last sum that
// reads them before they are wrapped again; the last sample's steps may pass a limit, and the
// wrap that starts the next stretch (or the store into 16 bits) makes them the 16-bit steps.
template <int32_t kOrder>
void run_stretches(const int32_t* residuals, int32_t* samples, int32_t count, int32_t* c,
                   int32_t order, Wrap wrap, uint32_t quant_shift) {
  int32_t j = order + 2;
  while (j < count) {
    // An unrolled stretch takes a fresh copy, whose words Clang can keep in registers, which it
    // does not for an array that outlives the stretch; the loop path works on c.
    int32_t copy[kOrder != 0 ? kOrder : 1];
    int32_t* w = kOrder != 0 ? copy : c;
    if constexpr (kOrder != 0) {
      for (int32_t k = 0; k < kOrder; ++k) copy[k] = c[k];
    }
    const int32_t room = wrap_and_room(w, order);
    const bool near_limit = room < kWrapBelow<kOrder>;
    const int32_t length = near_limit ? kNearLimitSamples : room + 1;
    const int32_t end = count - j > length ? j + length : count;
    if (near_limit) {
      run_stretch<kNearLimitOrder<kOrder>, true>(residuals, samples, j, end, w, order, wrap,
                                                 quant_shift);
    } else {
      run_stretch<kOrder, false>(residuals, samples, j, end, w, order, wrap, quant_shift);
    }
    if constexpr (kOrder != 0) {
      for (int32_t k = 0; k < kOrder; ++k) c[k] = copy[k];
    }
    j = end;
  }
}

template <int32_t kOrder>
void predict_stretches(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                       int32_t run_time_order, Wrap wrap, uint32_t quant_shift) {
  const int32_t order = kOrder != 0 ? kOrder : run_time_order;
  // Relies on: samples 1..order + 1 formed by the caller.
  int32_t c[kOrder != 0 ? kOrder : kMaxOrder];
  for (int32_t k = 0; k < order; ++k) c[k] = coefs[k];
  run_stretches<kOrder>(residuals, samples, count, c, order, wrap, quant_shift);
  for (int32_t k = 0; k < order; ++k) coefs[k] = static_cast<int16_t>(wrap16(c[k]));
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

// The run-time order's path for every order, which the DSP build takes for the orders it does not
// unroll.
FilterFn loop_path(int32_t /*order*/) {
  return &predict_stretches<0>;
}

template <FilterFn (*kPathFor)(int32_t)>
void predict_block(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                   int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift) {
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
  kPathFor(coef_count)(residuals, samples, count, coefs, coef_count, wrap, quant_shift);
}

}  // namespace

void dynamic_predict_block_armv7(const int32_t* residuals, int32_t* samples, int32_t count,
                                 int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                 uint32_t quant_shift) {
  predict_block<&path_for>(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift);
}

void dynamic_predict_block_armv7_loop(const int32_t* residuals, int32_t* samples, int32_t count,
                                      int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                      uint32_t quant_shift) {
  predict_block<&loop_path>(residuals, samples, count, coefs, coef_count, coded_bits, quant_shift);
}
