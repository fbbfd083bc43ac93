// The encoder's SSE2 forms: the autocorrelation of the analysis and the adaptive filter, each
// giving exactly the figures of the portable form in lpc_enc.cpp.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "alac_sse2.h"
#include "lpc_enc_forms.h"

namespace encoder {
namespace x86 {
namespace {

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

// One block's state in the vector form, stepped one sample at a time, so that two independent
// blocks can share a loop: each sample's adaptation waits on the one before (a chain of some
// thirty cycles), and two chains in one loop body overlap.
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

  // Inlined into both callers' loops, which GCC otherwise leave with a call per sample.
  __attribute__((always_inline)) inline void step(int32_t j) {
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

template <int32_t kVectors, bool kShortSteps>
void predict_vector(const int32_t* x, int32_t* e, int32_t count, int16_t* coefs, int32_t order,
                    uint32_t coded_bits, uint32_t quant_shift) {
  constexpr int32_t kTapLanes = kVectors * kLanes;
  // Samples whose spare lanes would reach before the block go through the scalar form.
  const int32_t first_vector = std::max(kTapLanes, order + 1);
  scalar_predictor(order)(x, e, std::min(count, first_vector), coefs, order, coded_bits,
                          quant_shift);
  if (count <= first_vector) return;
  VectorBlock<kVectors, kShortSteps> block;
  block.begin(PredictJob{x, e, coefs, order, quant_shift}, coded_bits);
  for (int32_t j = first_vector; j < count; ++j) block.step(j);
  block.end(coefs);
}

// Both blocks through the scalar form up to where the vectors of both may start, then together.
template <int32_t kVectors, bool kShortSteps>
void predict_vector_pair(const PredictJob& a, const PredictJob& b, int32_t count,
                         uint32_t coded_bits) {
  constexpr int32_t kTapLanes = kVectors * kLanes;
  const int32_t first = std::min(count, std::max({kTapLanes, a.coef_count + 1, b.coef_count + 1}));
  for (const PredictJob* job : {&a, &b}) {
    scalar_predictor(job->coef_count)(job->samples, job->residuals, first, job->coefs,
                                      job->coef_count, coded_bits, job->quant_shift);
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

}  // namespace

template <size_t kLags>
void autocorrelate_sse2(const double* w, size_t n, double* r) {
  // Two lags per vector, the higher in the low lane, so that one unaligned load holds both
  // samples; each lane takes the same sums in the same order as the scalar loop. An odd count's
  // spare lag reads one more zero in front.
  static_assert(kLags <= kLagPadding, "the spare lag reads the padding");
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
}

template void autocorrelate_sse2<8>(const double*, size_t, double*);
template void autocorrelate_sse2<13>(const double*, size_t, double*);
template void autocorrelate_sse2<kMaxFixedLags>(const double*, size_t, double*);

PredictFn sse2_predictor_for(int32_t order, uint32_t coded_bits, uint32_t quant_shift) {
  if (coded_bits > kSimdMaxCodedBits || order < kMinVectorOrder || order > kMaxPredictorOrder) {
    return nullptr;
  }
  return vector_path_for(order, coded_bits, quant_shift);
}

bool predict_pair_sse2(const PredictJob& a, const PredictJob& b, int32_t count,
                       uint32_t coded_bits) {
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
    return true;
  }
  return false;
}

}  // namespace x86
}  // namespace encoder
