// Linear-prediction analysis and the encoder side of the adaptive predictor.
#include "lpc_enc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "alac_predictor.h"

// ALAC_ENCODER_SIMD: 1 forms the residuals of widths up to 22 bits (16- and 20-bit streams) with
// SSE2 vectors on x86-64, where SSE2 is always present; 0 keeps the portable scalar form, which
// is always built, tested against the vector form, and the only form elsewhere.
#ifndef ALAC_ENCODER_SIMD
#if defined(__x86_64__) && defined(__SSE2__)
#define ALAC_ENCODER_SIMD 1
#else
#define ALAC_ENCODER_SIMD 0
#endif
#endif

#if ALAC_ENCODER_SIMD
#include "alac_sse2.h"
#endif

namespace encoder {
namespace {

constexpr int32_t kCoefMax = 32767;  // coefficients are signed 16-bit
constexpr int32_t kCoefMin = -32768;
// Keeps the recursion away from a singular matrix on perfectly predictable input.
constexpr double kWhiteNoiseFloor = 1e-9;
constexpr size_t kMaxFixedLags = 16;                   // widest lag set with a fixed-size loop
[[maybe_unused]] constexpr size_t kMinVectorLags = 8;  // fewer lags run faster as scalars
// Zeros in front of the windowed block: one fewer than the most lags an analysis takes (the
// vector form of a fixed lag set reads at most kMaxFixedLags of them).
constexpr size_t kLagPadding = kMaxPredictorOrder;

inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// One filter of order N (kOrder, or `order` when kOrder is 0), exactly as the decoder runs it.
template <int32_t kOrder>
void predict_order(const int32_t* x, int32_t* e, int32_t count, int16_t* coefs, int32_t order,
                   uint32_t coded_bits, uint32_t quant_shift) {
  const int32_t n_order = kOrder > 0 ? kOrder : order;
  e[0] = x[0];
  for (int32_t j = 1; j <= n_order && j < count; ++j) {
    e[j] = wrap_to(wrap_sub(x[j], x[j - 1]), coded_bits);
  }
  if (count <= n_order + 1) return;

  int32_t c[kMaxPredictorOrder];
  for (int32_t k = 0; k < n_order; ++k) c[k] = coefs[k];
  const uint32_t bias = quant_shift == 0 ? 0u : 1u << (quant_shift - 1);
  for (int32_t j = n_order + 1; j < count; ++j) {
    const int32_t top = x[j - n_order - 1];
    const int32_t* past = x + j - 1;  // past[-k] is the sample k + 1 places back
    int32_t d[kMaxPredictorOrder];    // top - past[-k], the adaptation's operand
    uint32_t sum = 0;
#pragma GCC unroll 32
    for (int32_t k = 0; k < n_order; ++k) {
      d[k] = wrap_sub(top, past[-k]);
      // The decoder sums c x (past - top), which is -(c x d) modulo 2^32.
      sum -= static_cast<uint32_t>(c[k]) * static_cast<uint32_t>(d[k]);
    }
    const int32_t pred = static_cast<int32_t>(sum + bias) >> quant_shift;
    int32_t r = wrap_to(wrap_sub(wrap_sub(x[j], top), pred), coded_bits);
    e[j] = r;
    alac::adapt_coefficients<true>(c, d, n_order, r, quant_shift);
  }
  for (int32_t k = 0; k < n_order; ++k) coefs[k] = static_cast<int16_t>(c[k]);
}

// r[0..kLags) += the autocorrelation of w[0..n) at lags 0..kLags - 1; w[-kLags + 1..-1] must be 0.
// Each lag sums in sample order, so the figures do not depend on kLags.
template <size_t kLags>
void autocorrelate_scalar(const double* w, size_t n, double* r) {
  double acc[kLags] = {};
  for (size_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const double* back = w + i;
#pragma GCC unroll 16
    for (size_t l = 0; l < kLags; ++l) acc[l] += wi * back[-static_cast<ptrdiff_t>(l)];
  }
  for (size_t l = 0; l < kLags; ++l) r[l] += acc[l];
}

template <size_t kLags>
void autocorrelate(const double* w, size_t n, double* r) {
#if ALAC_ENCODER_SIMD
  // Two lags per vector, the higher in the low lane, so that one unaligned load holds both
  // samples; each lane takes the same sums in the same order as the scalar loop. An odd count's
  // spare lag reads one more zero in front. Five lags gain nothing from vectors.
  static_assert(kLags <= kLagPadding, "the spare lag reads the padding");
  if (kLags < kMinVectorLags) {
    autocorrelate_scalar<kLags>(w, n, r);
    return;
  }
  constexpr size_t kPairs = (kLags + 1) / 2;
  __m128d acc[kPairs];
  for (size_t p = 0; p < kPairs; ++p) acc[p] = _mm_setzero_pd();
  for (size_t i = 0; i < n; ++i) {
    const __m128d wi = _mm_set1_pd(w[i]);
    const double* back = w + i;
#pragma GCC unroll 8
    for (size_t p = 0; p < kPairs; ++p) {
      // Lanes: lag 2p + 1, lag 2p.
      const __m128d pair = _mm_loadu_pd(back - static_cast<ptrdiff_t>(2 * p + 1));
      acc[p] = _mm_add_pd(acc[p], _mm_mul_pd(wi, pair));
    }
  }
  alignas(16) double sums[2 * kPairs];
  for (size_t p = 0; p < kPairs; ++p) _mm_store_pd(sums + 2 * p, acc[p]);
  for (size_t p = 0; p < kPairs; ++p) {
    r[2 * p] += sums[2 * p + 1];
    if (2 * p + 1 < kLags) r[2 * p + 1] += sums[2 * p];
  }
#else
  autocorrelate_scalar<kLags>(w, n, r);
#endif
}

using PredictFn = void (*)(const int32_t*, int32_t*, int32_t, int16_t*, int32_t, uint32_t,
                           uint32_t);

template <int32_t... kOrders>
constexpr std::array<PredictFn, sizeof...(kOrders)> make_predictors(
    std::integer_sequence<int32_t, kOrders...>) {
  return {{&predict_order<kOrders>...}};
}

// Entry N is the filter of order N, unrolled by the compiler; entry 0 is unused.
constexpr auto kPredictors =
    make_predictors(std::make_integer_sequence<int32_t, kMaxPredictorOrder + 1>{});

#if ALAC_ENCODER_SIMD
// The vector form: the taps of a sample in ceil(N / 4) vectors of four 32-bit lanes, oldest tap
// first, with the 0..3 spare lanes in front of the oldest tap (their differences forced to 0, so
// they neither step nor spend anything). It gives the residuals and final coefficients of
// predict_order.
//
// The adaptation is one walk for both signs of the residual r: with y = sign(r) (x - top), every
// visited coefficient steps by sign(y), and a tap is visited while budget = |r| - 1 minus the
// weighted steps of the taps before it is >= 0, a tap of weight m taking m ((|y| + round) >>
// quant_shift), round being 2^quant_shift - 1 for a negative r (whose step rounds towards minus
// infinity). The stop is found from prefix sums of the weighted steps, without a branch.
//
// Exact for widths up to kSimdMaxCodedBits: samples lie in the width, so |y| < 2^22 and a whole
// walk's 465 x 2^22 stays below 2^31; no prefix sum or its difference from budget wraps. The
// prediction sum is formed exactly mod 2^32 from 16-bit multiply-adds: y = 65536 yh + yl with yl
// the sign-extended low half and |yh| <= 64, the coefficient lanes holding their 16 bits over a
// zero high half.
constexpr uint32_t kSimdMaxCodedBits = 22;
static_assert((uint64_t{kMaxPredictorOrder} * (kMaxPredictorOrder + 1) / 2) << kSimdMaxCodedBits <
                  (uint64_t{1} << 31),
              "a whole walk of the vector form stays below 2^31");
constexpr int32_t kLanes = 4;
// Below this order one vector of four lanes takes more instructions than the scalar form.
constexpr int32_t kMinVectorOrder = 3;
constexpr int32_t kMaxVectors = (kMaxPredictorOrder + kLanes - 1) / kLanes;
// With quant_shift >= coded_bits - kShortStepShift every unweighted step is below 2^15 and its
// weight is applied with one 16-bit multiply-add.
constexpr uint32_t kShortStepShift = 14;

using alac::adapt_lanes;
using alac::load_taps;
using alac::store_taps;

template <int32_t kVectors, bool kShortSteps>
void predict_vector(const int32_t* x, int32_t* e, int32_t count, int16_t* coefs, int32_t order,
                    uint32_t coded_bits, uint32_t quant_shift) {
  constexpr int32_t kTapLanes = kVectors * kLanes;
  // Samples whose spare lanes would reach before the block go through the scalar form.
  const int32_t first_vector = std::max(kTapLanes, order + 1);
  kPredictors[static_cast<size_t>(order)](x, e, std::min(count, first_vector), coefs, order,
                                          coded_bits, quant_shift);
  if (count <= first_vector) return;

  __m128i c[kVectors];
  __m128i weight[kVectors];
  const __m128i spare_mask = load_taps<kVectors>(coefs, order, c, weight);
  const __m128i half = _mm_set1_epi32(0x8000);
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(quant_shift));
  const uint32_t bias = quant_shift == 0 ? 0u : 1u << (quant_shift - 1);
  const uint32_t round_down = (1u << quant_shift) - 1u;

  for (int32_t j = first_vector; j < count; ++j) {
    const int32_t* taps = x + j - kTapLanes;
    const int32_t top = x[j - order - 1];
    const __m128i top_v = _mm_set1_epi32(top);
    __m128i y[kVectors];  // x - top, then sign(r) (x - top)
    __m128i sum_low = _mm_setzero_si128();
    __m128i sum_high = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int32_t v = 0; v < kVectors; ++v) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps + kLanes * v));
      y[v] = _mm_sub_epi32(s, top_v);
      if (v == 0) y[v] = _mm_and_si128(y[v], spare_mask);
      sum_low = _mm_add_epi32(sum_low, _mm_madd_epi16(y[v], c[v]));
      const __m128i y_high = _mm_srai_epi32(_mm_add_epi32(y[v], half), 16);
      sum_high = _mm_add_epi32(sum_high, _mm_madd_epi16(y_high, c[v]));
    }
    __m128i sum_v = _mm_add_epi32(sum_low, _mm_slli_epi32(sum_high, 16));
    sum_v = _mm_add_epi32(sum_v, _mm_shuffle_epi32(sum_v, _MM_SHUFFLE(1, 0, 3, 2)));
    sum_v = _mm_add_epi32(sum_v, _mm_shuffle_epi32(sum_v, _MM_SHUFFLE(2, 3, 0, 1)));
    const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(sum_v));
    const int32_t pred = static_cast<int32_t>(sum + bias) >> quant_shift;
    const int32_t r = wrap_to(wrap_sub(wrap_sub(x[j], top), pred), coded_bits);
    e[j] = r;

    const uint32_t rm = static_cast<uint32_t>(r >> 31);
    const __m128i rm_v = _mm_set1_epi32(static_cast<int32_t>(rm));
    const __m128i round_v = _mm_set1_epi32(static_cast<int32_t>(rm & round_down));
    const __m128i budget =
        _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(r) ^ rm) + ~rm));
    __m128i taken = _mm_setzero_si128();  // weighted steps of the taps before, every lane
#pragma GCC unroll 8
    for (int32_t v = 0; v < kVectors; ++v) {
      const __m128i yv = _mm_sub_epi32(_mm_xor_si128(y[v], rm_v), rm_v);
      c[v] = adapt_lanes<kShortSteps>(c[v], yv, round_v, shift, weight[v], budget, &taken);
    }
  }

  store_taps<kVectors>(c, order, coefs);
}

// One block's state in the vector form, stepped one sample at a time, so that two independent
// blocks can share a loop: each sample's adaptation waits on the one before (a chain of some
// thirty cycles), and two chains in one loop body overlap. Each step is predict_vector's.
template <int32_t kVectors, bool kShortSteps>
struct VectorBlock {
  static constexpr int32_t kTapLanes = kVectors * kLanes;
  const int32_t* x;
  int32_t* e;
  int32_t order;
  uint32_t coded_bits;
  uint32_t quant_shift;
  uint32_t bias;
  uint32_t round_down;
  __m128i c[kVectors];
  __m128i weight[kVectors];
  __m128i spare_mask;
  __m128i shift;

  void begin(const PredictJob& job, uint32_t width) {
    x = job.samples;
    e = job.residuals;
    order = job.coef_count;
    coded_bits = width;
    quant_shift = job.quant_shift;
    bias = quant_shift == 0 ? 0u : 1u << (quant_shift - 1);
    round_down = (1u << quant_shift) - 1u;
    spare_mask = load_taps<kVectors>(job.coefs, order, c, weight);
    shift = _mm_cvtsi32_si128(static_cast<int>(quant_shift));
  }

  inline void step(int32_t j) {
    const __m128i half = _mm_set1_epi32(0x8000);
    const int32_t* taps = x + j - kTapLanes;
    const int32_t top = x[j - order - 1];
    const __m128i top_v = _mm_set1_epi32(top);
    __m128i y[kVectors];
    __m128i sum_low = _mm_setzero_si128();
    __m128i sum_high = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int32_t v = 0; v < kVectors; ++v) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps + kLanes * v));
      y[v] = _mm_sub_epi32(s, top_v);
      if (v == 0) y[v] = _mm_and_si128(y[v], spare_mask);
      sum_low = _mm_add_epi32(sum_low, _mm_madd_epi16(y[v], c[v]));
      const __m128i y_high = _mm_srai_epi32(_mm_add_epi32(y[v], half), 16);
      sum_high = _mm_add_epi32(sum_high, _mm_madd_epi16(y_high, c[v]));
    }
    __m128i sum_v = _mm_add_epi32(sum_low, _mm_slli_epi32(sum_high, 16));
    sum_v = _mm_add_epi32(sum_v, _mm_shuffle_epi32(sum_v, _MM_SHUFFLE(1, 0, 3, 2)));
    sum_v = _mm_add_epi32(sum_v, _mm_shuffle_epi32(sum_v, _MM_SHUFFLE(2, 3, 0, 1)));
    const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(sum_v));
    const int32_t pred = static_cast<int32_t>(sum + bias) >> quant_shift;
    const int32_t r = wrap_to(wrap_sub(wrap_sub(x[j], top), pred), coded_bits);
    e[j] = r;

    const uint32_t rm = static_cast<uint32_t>(r >> 31);
    const __m128i rm_v = _mm_set1_epi32(static_cast<int32_t>(rm));
    const __m128i round_v = _mm_set1_epi32(static_cast<int32_t>(rm & round_down));
    const __m128i budget =
        _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(r) ^ rm) + ~rm));
    __m128i taken = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int32_t v = 0; v < kVectors; ++v) {
      const __m128i yv = _mm_sub_epi32(_mm_xor_si128(y[v], rm_v), rm_v);
      c[v] = adapt_lanes<kShortSteps>(c[v], yv, round_v, shift, weight[v], budget, &taken);
    }
  }

  void end(int16_t* coefs) const {
    store_taps<kVectors>(c, order, coefs);
  }
};

// Both blocks through the scalar form up to where the vectors of both may start, then together.
template <int32_t kVectors, bool kShortSteps>
void predict_vector_pair(const PredictJob& a, const PredictJob& b, int32_t count,
                         uint32_t coded_bits) {
  constexpr int32_t kTapLanes = kVectors * kLanes;
  const int32_t first = std::min(count, std::max({kTapLanes, a.coef_count + 1, b.coef_count + 1}));
  for (const PredictJob* job : {&a, &b}) {
    kPredictors[static_cast<size_t>(job->coef_count)](job->samples, job->residuals, first,
                                                      job->coefs, job->coef_count, coded_bits,
                                                      job->quant_shift);
  }
  if (count <= first) return;
  VectorBlock<kVectors, kShortSteps> va;
  VectorBlock<kVectors, kShortSteps> vb;
  va.begin(a, coded_bits);
  vb.begin(b, coded_bits);
  for (int32_t j = first; j < count; ++j) {
    va.step(j);
    vb.step(j);
  }
  va.end(a.coefs);
  vb.end(b.coefs);
}

using PairFn = void (*)(const PredictJob&, const PredictJob&, int32_t, uint32_t);

template <bool kShortSteps, size_t... I>
constexpr std::array<PairFn, sizeof...(I)> make_pair_paths(std::index_sequence<I...>) {
  return {{&predict_vector_pair<static_cast<int32_t>(I) + 1, kShortSteps>...}};
}

template <bool kShortSteps, size_t... I>
constexpr std::array<PredictFn, sizeof...(I)> make_vector_paths(std::index_sequence<I...>) {
  return {{&predict_vector<static_cast<int32_t>(I) + 1, kShortSteps>...}};
}

PredictFn vector_path_for(int32_t order, uint32_t coded_bits, uint32_t quant_shift) {
  static constexpr std::array<PredictFn, kMaxVectors> kPaths =
      make_vector_paths<false>(std::make_index_sequence<kMaxVectors>{});
  static constexpr std::array<PredictFn, kMaxVectors> kShortPaths =
      make_vector_paths<true>(std::make_index_sequence<kMaxVectors>{});
  const size_t vectors = static_cast<size_t>((order + kLanes - 1) / kLanes);
  return quant_shift + kShortStepShift >= coded_bits ? kShortPaths[vectors - 1]
                                                     : kPaths[vectors - 1];
}
#endif

// The plain copy, the first-order difference, or the filter of the order, in the scalar form or
// (vector) the fastest form that covers the width and order.
void predict_block(const int32_t* samples, int32_t* residuals, int32_t count, int16_t* coefs,
                   int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift, bool vector) {
  if (count <= 0) return;
  if (coef_count == 0) {
    for (int32_t j = 0; j < count; ++j) residuals[j] = samples[j];
    return;
  }
  if (coef_count == kRunningSumOrder) {
    first_order_residuals(samples, residuals, count, coded_bits);
    return;
  }
#if ALAC_ENCODER_SIMD
  if (vector && coded_bits <= kSimdMaxCodedBits && coef_count >= kMinVectorOrder) {
    vector_path_for(coef_count, coded_bits, quant_shift)(samples, residuals, count, coefs,
                                                         coef_count, coded_bits, quant_shift);
    return;
  }
#else
  (void)vector;
#endif
  kPredictors[static_cast<size_t>(coef_count)](samples, residuals, count, coefs, coef_count,
                                               coded_bits, quant_shift);
}

}  // namespace

int32_t LpcAnalysis::analyse(const int32_t* samples, int32_t count, int32_t max_order) {
  if (max_order > kMaxPredictorOrder) max_order = kMaxPredictorOrder;
  if (max_order > count - 1) max_order = count - 1;
  if (max_order <= 0) return 0;

  const size_t n = static_cast<size_t>(count);
  window_for(n);
  // Zeros in front of the block let every lag run over the whole block.
  windowed_.resize(kLagPadding + n);
  std::fill(windowed_.begin(), windowed_.begin() + kLagPadding, 0.0);
  double* w = windowed_.data() + kLagPadding;
  // The first difference: see the class comment for why the analysis predicts it.
  w[0] = 0.0;
  for (size_t i = 1; i < n; ++i) {
    w[i] = (static_cast<double>(samples[i]) - static_cast<double>(samples[i - 1])) * window_[i];
  }

  double r[kMaxPredictorOrder + 1] = {};
  const size_t lags = static_cast<size_t>(max_order) + 1;
  if (lags <= 5) {
    autocorrelate<5>(w, n, r);
  } else if (lags <= 8) {
    autocorrelate<8>(w, n, r);
  } else if (lags <= 13) {
    autocorrelate<13>(w, n, r);
  } else if (lags <= kMaxFixedLags) {
    autocorrelate<kMaxFixedLags>(w, n, r);
  } else {
    for (size_t i = 0; i < n; ++i) {
      for (size_t l = 0; l < lags; ++l) r[l] += w[i] * w[static_cast<ptrdiff_t>(i - l)];
    }
  }
  if (!(r[0] > 0.0)) return 0;
  r[0] *= 1.0 + kWhiteNoiseFloor;

  double a[kMaxPredictorOrder] = {};
  double err = r[0];
  error_[0] = err;
  int32_t reached = 0;
  for (int32_t i = 0; i < max_order; ++i) {
    double acc = r[i + 1];
    for (int32_t j = 0; j < i; ++j) acc -= a[j] * r[i - j];
    const double refl = acc / err;
    double next[kMaxPredictorOrder];
    for (int32_t j = 0; j < i; ++j) next[j] = a[j] - refl * a[i - 1 - j];
    next[i] = refl;
    for (int32_t j = 0; j <= i; ++j) {
      a[j] = next[j];
      lpc_[i][j] = next[j];
    }
    to_filter_form(next, i + 1, lpc_[i]);
    reached = i + 1;
    err *= 1.0 - refl * refl;
    error_[i + 1] = err;
    if (!(err > 0.0)) break;
  }
  return reached;
}

// g predicts u[j] = x[j] - x[j - 1] as sum g[m - 1] u[j - m], m = 1..order; the filter predicts
// x[j] - top as sum c[k] (x[j - 1 - k] - top), top = x[j - order - 1]. Writing each difference
// from top as a sum of u gives the same prediction when sum c[0..m - 1] = 1 + g[m - 1].
void LpcAnalysis::to_filter_form(const double* g, int32_t order, double* c) {
  c[0] = 1.0 + g[0];
  for (int32_t k = 1; k < order; ++k) c[k] = g[k] - g[k - 1];
}

void LpcAnalysis::window_for(size_t n) {
  if (window_.size() == n) return;
  // Welch window: a parabola that is 0 just outside both ends.
  window_.resize(n);
  const double half = (static_cast<double>(n) + 1.0) / 2.0;
  const double mid = (static_cast<double>(n) - 1.0) / 2.0;
  for (size_t i = 0; i < n; ++i) {
    const double u = (static_cast<double>(i) - mid) / half;
    window_[i] = 1.0 - u * u;
  }
}

namespace {

// The prediction error energy at order (or where the recursion stops) from autocorrelations
// r[0..order].
double levinson_error(const double* r, int32_t order) {
  if (!(r[0] > 0.0)) return 0.0;
  double a[kMaxPredictorOrder] = {};
  double err = r[0] * (1.0 + kWhiteNoiseFloor);
  for (int32_t i = 0; i < order; ++i) {
    double acc = r[i + 1];
    for (int32_t j = 0; j < i; ++j) acc -= a[j] * r[i - j];
    const double refl = acc / err;
    double next[kMaxPredictorOrder];
    for (int32_t j = 0; j < i; ++j) next[j] = a[j] - refl * a[i - 1 - j];
    next[i] = refl;
    for (int32_t j = 0; j <= i; ++j) a[j] = next[j];
    const double after = err * (1.0 - refl * refl);
    if (!(after > 0.0)) return 0.0;
    err = after;
  }
  return err;
}

// ll[k], rr[k] and cross[k] += the autocorrelations of a and b and the sum of their two
// cross-correlations at lags 0..kLags - 1; a[-kLags + 1..-1] and b's must be 0.
template <size_t kLags>
void correlate_pair(const double* a, const double* b, size_t n, double* ll, double* rr,
                    double* cross) {
  double acc_ll[kLags] = {};
  double acc_rr[kLags] = {};
  double acc_cross[kLags] = {};
  for (size_t i = 0; i < n; ++i) {
    const double ai = a[i];
    const double bi = b[i];
#pragma GCC unroll 16
    for (size_t k = 0; k < kLags; ++k) {
      const double ak = a[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(k)];
      const double bk = b[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(k)];
      acc_ll[k] += ai * ak;
      acc_rr[k] += bi * bk;
      acc_cross[k] += ai * bk + bi * ak;
    }
  }
  for (size_t k = 0; k < kLags; ++k) {
    ll[k] += acc_ll[k];
    rr[k] += acc_rr[k];
    cross[k] += acc_cross[k];
  }
}

}  // namespace

void LpcAnalysis::mix_errors(const int32_t* l, const int32_t* r, int32_t count, int32_t order,
                             const double (*mixes)[2], size_t mix_count, double* errors) {
  if (order > kMaxMixOrder) order = kMaxMixOrder;
  if (order > count - 1) order = count - 1;
  if (order <= 0) {
    for (size_t m = 0; m < mix_count; ++m) errors[m] = 0.0;
    return;
  }
  const size_t n = static_cast<size_t>(count);
  window_for(n);
  // The windowed first differences of both, with zeros in front for the lags.
  windowed_.resize(2 * (kLagPadding + n));
  double* wl = windowed_.data() + kLagPadding;
  double* wr = wl + n + kLagPadding;
  std::fill(wl - kLagPadding, wl, 0.0);
  std::fill(wr - kLagPadding, wr, 0.0);
  wl[0] = 0.0;
  wr[0] = 0.0;
  for (size_t i = 1; i < n; ++i) {
    wl[i] = (static_cast<double>(l[i]) - static_cast<double>(l[i - 1])) * window_[i];
    wr[i] = (static_cast<double>(r[i]) - static_cast<double>(r[i - 1])) * window_[i];
  }
  // Each mix a l + b r has the autocorrelation a^2 Rll + b^2 Rrr + ab (Rlr + Rrl) of these.
  double rll[kMaxMixOrder + 1] = {};
  double rrr[kMaxMixOrder + 1] = {};
  double cross[kMaxMixOrder + 1] = {};
  const size_t lags = static_cast<size_t>(order) + 1;
  if (lags <= 5) {
    correlate_pair<5>(wl, wr, n, rll, rrr, cross);
  } else {
    correlate_pair<kMaxMixOrder + 1>(wl, wr, n, rll, rrr, cross);
  }
  for (size_t m = 0; m < mix_count; ++m) {
    const double a = mixes[m][0];
    const double b = mixes[m][1];
    double rm[kMaxMixOrder + 1];
    for (size_t k = 0; k < lags; ++k) rm[k] = a * a * rll[k] + b * b * rrr[k] + a * b * cross[k];
    errors[m] = levinson_error(rm, order);
  }
}

double LpcAnalysis::largest_coefficient(int32_t order) const {
  double largest = 0.0;
  for (int32_t k = 0; k < order; ++k) largest = std::max(largest, std::fabs(lpc_[order - 1][k]));
  return largest;
}

void LpcAnalysis::quantise(int32_t order, uint32_t quant_shift, int16_t* coefs) const {
  const double scale = std::ldexp(1.0, static_cast<int>(quant_shift));
  for (int32_t k = 0; k < order; ++k) {
    double v = std::nearbyint(lpc_[order - 1][k] * scale);
    if (v > kCoefMax) v = kCoefMax;
    if (v < kCoefMin) v = kCoefMin;
    coefs[k] = static_cast<int16_t>(v);
  }
}

void predict_residuals(const int32_t* samples, int32_t* residuals, int32_t count, int16_t* coefs,
                       int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift) {
  predict_block(samples, residuals, count, coefs, coef_count, coded_bits, quant_shift, true);
}

void predict_residuals_scalar(const int32_t* samples, int32_t* residuals, int32_t count,
                              int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                              uint32_t quant_shift) {
  predict_block(samples, residuals, count, coefs, coef_count, coded_bits, quant_shift, false);
}

void predict_residuals_pair(const PredictJob& a, const PredictJob& b, int32_t count,
                            uint32_t coded_bits) {
#if ALAC_ENCODER_SIMD
  const auto vector_order = [](int32_t order) {
    return order >= kMinVectorOrder && order <= kMaxPredictorOrder;
  };
  const auto vectors_of = [](int32_t order) { return (order + kLanes - 1) / kLanes; };
  // Both blocks in the same number of vectors: the spare lanes, which load_taps masks in the
  // first vector only, stay 0..3.
  if (count > 0 && coded_bits <= kSimdMaxCodedBits && vector_order(a.coef_count) &&
      vector_order(b.coef_count) && vectors_of(a.coef_count) == vectors_of(b.coef_count)) {
    static constexpr std::array<PairFn, kMaxVectors> kPaths =
        make_pair_paths<false>(std::make_index_sequence<kMaxVectors>{});
    static constexpr std::array<PairFn, kMaxVectors> kShortPaths =
        make_pair_paths<true>(std::make_index_sequence<kMaxVectors>{});
    const size_t vectors = static_cast<size_t>(vectors_of(a.coef_count));
    const bool short_steps = std::min(a.quant_shift, b.quant_shift) + kShortStepShift >= coded_bits;
    (short_steps ? kShortPaths : kPaths)[vectors - 1](a, b, count, coded_bits);
    return;
  }
#endif
  for (const PredictJob* job : {&a, &b}) {
    predict_residuals(job->samples, job->residuals, count, job->coefs, job->coef_count, coded_bits,
                      job->quant_shift);
  }
}

void first_order_residuals(const int32_t* in, int32_t* out, int32_t count, uint32_t coded_bits) {
  if (count <= 0) return;
  int32_t prev = in[0];
  out[0] = prev;
  for (int32_t j = 1; j < count; ++j) {
    const int32_t cur = in[j];
    out[j] = wrap_to(wrap_sub(cur, prev), coded_bits);
    prev = cur;
  }
}

}  // namespace encoder
