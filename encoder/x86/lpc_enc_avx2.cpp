// The encoder's AVX2 forms, for processors that have AVX2 (checked once, when first asked): the
// adaptive filter, giving the residuals and final coefficients of the portable form in
// lpc_enc.cpp, and the analysis' correlations, giving its figures.
//
// The filter is the SSE2 form's walk (see lpc_enc_sse2.cpp) in vectors of eight 32-bit lanes,
// oldest tap first with the 0..7 spare lanes in front, for orders up to 16, with AVX2's own
// operations where SSE2 needs several:
// - the coefficient lanes hold the coefficients sign-extended to 32 bits, so that the weighted
//   sum is one 32-bit multiply per vector (exact mod 2^32 whatever the difference's width); a
//   step is a 32-bit add, after which the lanes are sign-extended from their low 16 bits again
//   (the scalar form's 16-bit wrap), except in stretches where no coefficient can reach a limit.
// - which taps the walk visits is worked out for both signs of the residual before the residual
//   is known, and the residual is formed in the vector registers: the sample's chain is the sum,
//   the residual and one compare and add per vector.
// - a visited coefficient moves by sign(x - top) sign(r), one sign operation per vector.
// - the prefix sums of the weighted steps run over both 128-bit halves of a vector and carry
//   from one vector to the next.
// Exact for the widths the SSE2 form takes (a whole walk's steps stay below 2^31).
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "lpc_enc_forms.h"

namespace encoder {
namespace x86 {
namespace {

#define ALAC_ENC_AVX2 __attribute__((target("avx2"), always_inline)) inline

constexpr uint32_t kAvx2MaxCodedBits = 22;  // as the SSE2 form: |x - top| < 2^22
static_assert((uint64_t{16} * 17 / 2) << kAvx2MaxCodedBits < (uint64_t{1} << 31),
              "a whole walk of sixteen taps stays below 2^31");
constexpr int32_t kLanes = 8;
constexpr int32_t kMinOrder = 3;  // below it the scalar form is as fast
constexpr int32_t kMaxVectors = 2;
constexpr int32_t kMaxOrder = kMaxVectors * kLanes;
// With quant_shift >= coded_bits - kShortStepShift every unweighted step is below 2^15 and its
// weight is applied with one 16-bit multiply-add.
constexpr uint32_t kShortStepShift = 14;
constexpr int32_t kCoefMax = 32767;  // coefficients wrap in 16 bits
constexpr int32_t kStretch = 64;     // samples between two checks of the coefficients' headroom

// One block's state, stepped one sample at a time so that a pair's two blocks share a loop and
// their chains (each sample's adaptation waits on the one before) overlap.
template <int32_t kVectors, bool kShortSteps>
struct Avx2Block {
  static constexpr int32_t kTapLanes = kVectors * kLanes;
  const int32_t* x;
  int32_t* e;
  int32_t order;
  uint32_t coded_bits;
  uint32_t quant_shift;
  uint32_t bias;
  uint32_t round_down;
  __m256i c[kVectors];
  __m256i weight[kVectors];
  __m256i spare_mask;
  __m256i round_v;
  // Rounded up, a tap's step is one more than rounded down unless its magnitude is a multiple
  // of 2^quant_shift: where no tap's is, the steps before each tap rounded up are those rounded
  // down plus the weights before it (ceil_extra). round_check picks the taps (none at a shift of
  // 0, where both roundings agree).
  __m256i round_check[kVectors];
  __m256i ceil_extra[kVectors];
  __m128i shift;
  __m128i bias_v;
  __m128i wrap_v;  // 32 - coded_bits: the shift pair that wraps into the width

  __attribute__((target("avx2"))) void begin(const PredictJob& job, uint32_t width) {
    x = job.samples;
    e = job.residuals;
    order = job.coef_count;
    coded_bits = width;
    quant_shift = job.quant_shift;
    bias = quant_shift == 0 ? 0u : 1u << (quant_shift - 1);
    round_down = (1u << quant_shift) - 1u;
    const int32_t spare = kTapLanes - order;
    alignas(32) int32_t lanes[kTapLanes] = {};
    alignas(32) int32_t weights[kTapLanes] = {};
    alignas(32) int32_t keep[kLanes] = {};
    for (int32_t k = 0; k < order; ++k) lanes[kTapLanes - 1 - k] = job.coefs[k];
    for (int32_t l = 0; l < kTapLanes; ++l) weights[l] = std::max(l + 1 - spare, 0);
    for (int32_t l = 0; l < kLanes; ++l) keep[l] = l < spare ? 0 : -1;
    for (int32_t v = 0; v < kVectors; ++v) {
      c[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + kLanes * v));
      weight[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(weights + kLanes * v));
    }
    spare_mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep));
    alignas(32) int32_t check[kTapLanes] = {};
    alignas(32) int32_t extra[kTapLanes] = {};
    int32_t weights_before = 0;
    for (int32_t l = 0; l < kTapLanes; ++l) {
      check[l] = weights[l] != 0 && quant_shift != 0 ? -1 : 0;
      extra[l] = quant_shift != 0 ? weights_before : 0;
      weights_before += weights[l];
    }
    for (int32_t v = 0; v < kVectors; ++v) {
      round_check[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(check + kLanes * v));
      ceil_extra[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(extra + kLanes * v));
    }
    shift = _mm_cvtsi32_si128(static_cast<int>(quant_shift));
    round_v = _mm256_set1_epi32(static_cast<int32_t>(round_down));
    bias_v = _mm_set1_epi32(static_cast<int32_t>(bias));
    wrap_v = _mm_cvtsi32_si128(static_cast<int>(32 - coded_bits));
  }

  // A step's weight: one 16-bit multiply-add where every unweighted step fits 15 bits.
  static ALAC_ENC_AVX2 __m256i weigh(__m256i unweighted, __m256i w) {
    return kShortSteps ? _mm256_madd_epi16(unweighted, w) : _mm256_mullo_epi32(unweighted, w);
  }

  // Inclusive prefix sum over the eight lanes, lane 0 first.
  static ALAC_ENC_AVX2 __m256i prefix_sum(__m256i v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    // The low half's total into every lane of the high half.
    const __m256i low_total = _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
    return _mm256_add_epi32(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
  }

  // No coefficient can leave 16 bits within kStretch samples (each moves by at most 1 a sample):
  // the stretch's steps then need no wrap.
  ALAC_ENC_AVX2 bool has_headroom() const {
    const __m256i limit = _mm256_set1_epi32(kCoefMax - kStretch);
    __m256i beyond = _mm256_setzero_si256();
    for (int32_t v = 0; v < kVectors; ++v) {
      beyond = _mm256_or_si256(beyond, _mm256_cmpgt_epi32(_mm256_abs_epi32(c[v]), limit));
    }
    return _mm256_testz_si256(beyond, beyond) != 0;
  }

  template <bool kWrap>
  ALAC_ENC_AVX2 void step(int32_t j) {
    const int32_t* taps = x + j - kTapLanes;
    const int32_t top = x[j - order - 1];
    const __m256i top_v = _mm256_set1_epi32(top);
    __m256i y[kVectors];
    __m256i sum_v = _mm256_setzero_si256();
#pragma GCC unroll 2
    for (int32_t v = 0; v < kVectors; ++v) {
      const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps + kLanes * v));
      y[v] = _mm256_sub_epi32(s, top_v);
      if (v == 0) y[v] = _mm256_and_si256(y[v], spare_mask);
      sum_v = _mm256_add_epi32(sum_v, _mm256_mullo_epi32(y[v], c[v]));
    }
    // Which taps the walk visits, for either sign of the residual, before the residual is
    // known: the steps before each tap rounded down (r > 0) and up (r < 0).
    __m256i before_down[kVectors];
    __m256i before_up[kVectors];
    __m256i toward[kVectors];
    __m256i magnitude[kVectors];
    __m256i taken_down = _mm256_setzero_si256();
    __m256i multiples = _mm256_setzero_si256();
#pragma GCC unroll 2
    for (int32_t v = 0; v < kVectors; ++v) {
      magnitude[v] = _mm256_abs_epi32(y[v]);
      toward[v] = _mm256_sign_epi32(_mm256_set1_epi32(1), y[v]);
      const __m256i down = weigh(_mm256_srl_epi32(magnitude[v], shift), weight[v]);
      const __m256i through_down = _mm256_add_epi32(prefix_sum(down), taken_down);
      before_down[v] = _mm256_sub_epi32(through_down, down);
      if (v + 1 < kVectors) {
        taken_down = _mm256_permutevar8x32_epi32(through_down, _mm256_set1_epi32(kLanes - 1));
      }
      const __m256i remainder = _mm256_and_si256(magnitude[v], round_v);
      multiples = _mm256_or_si256(
          multiples,
          _mm256_and_si256(_mm256_cmpeq_epi32(remainder, _mm256_setzero_si256()), round_check[v]));
    }
    if (_mm256_testz_si256(multiples, multiples)) {
#pragma GCC unroll 2
      for (int32_t v = 0; v < kVectors; ++v) {
        before_up[v] = _mm256_add_epi32(before_down[v], ceil_extra[v]);
      }
    } else {
      __m256i taken_up = _mm256_setzero_si256();
#pragma GCC unroll 2
      for (int32_t v = 0; v < kVectors; ++v) {
        const __m256i up =
            weigh(_mm256_srl_epi32(_mm256_add_epi32(magnitude[v], round_v), shift), weight[v]);
        const __m256i through_up = _mm256_add_epi32(prefix_sum(up), taken_up);
        before_up[v] = _mm256_sub_epi32(through_up, up);
        if (v + 1 < kVectors) {
          taken_up = _mm256_permutevar8x32_epi32(through_up, _mm256_set1_epi32(kLanes - 1));
        }
      }
    }
    // The residual in every lane, without a trip through a general register.
    __m128i sum4 = _mm_add_epi32(_mm256_castsi256_si128(sum_v), _mm256_extracti128_si256(sum_v, 1));
    sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, _MM_SHUFFLE(1, 0, 3, 2)));
    sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128i pred = _mm_sra_epi32(_mm_add_epi32(sum4, bias_v), shift);
    const __m128i target = _mm_set1_epi32(wrap_sub(x[j], top));
    const __m128i r4 = _mm_sra_epi32(_mm_sll_epi32(_mm_sub_epi32(target, pred), wrap_v), wrap_v);
    e[j] = _mm_cvtsi128_si32(r4);
    const __m256i r = _mm256_broadcastd_epi32(r4);
    // |r| - 1 (INT32_MAX for INT32_MIN, -1 for 0, which visits nothing).
    const __m256i budget = _mm256_sub_epi32(_mm256_abs_epi32(r), _mm256_set1_epi32(1));
    const __m256i negative = _mm256_srai_epi32(r, 31);
#pragma GCC unroll 2
    for (int32_t v = 0; v < kVectors; ++v) {
      const __m256i before = _mm256_blendv_epi8(before_down[v], before_up[v], negative);
      // budget >= -1 and 0 <= before < 2^31: a signed compare is exact.
      const __m256i unvisited = _mm256_cmpgt_epi32(before, budget);
      const __m256i moved =
          _mm256_add_epi32(c[v], _mm256_andnot_si256(unvisited, _mm256_sign_epi32(toward[v], r)));
      c[v] = kWrap ? _mm256_srai_epi32(_mm256_slli_epi32(moved, 16), 16) : moved;
    }
  }

  __attribute__((target("avx2"))) void end(int16_t* coefs) const {
    alignas(32) int32_t lanes[kTapLanes];
    for (int32_t v = 0; v < kVectors; ++v) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + kLanes * v), c[v]);
    }
    for (int32_t k = 0; k < order; ++k) coefs[k] = static_cast<int16_t>(lanes[kTapLanes - 1 - k]);
  }
};

// Samples whose spare lanes would reach before the block go through the scalar form.
int32_t first_vector_sample(int32_t tap_lanes, int32_t order) {
  return std::max(tap_lanes, order + 1);
}

template <int32_t kVectors, bool kShortSteps>
__attribute__((target("avx2"))) void predict_avx2(const int32_t* x, int32_t* e, int32_t count,
                                                  int16_t* coefs, int32_t order,
                                                  uint32_t coded_bits, uint32_t quant_shift) {
  const int32_t first = first_vector_sample(kVectors * kLanes, order);
  scalar_predictor(order)(x, e, std::min(count, first), coefs, order, coded_bits, quant_shift);
  if (count <= first) return;
  Avx2Block<kVectors, kShortSteps> block;
  block.begin(PredictJob{x, e, coefs, order, quant_shift}, coded_bits);
  for (int32_t j = first; j < count;) {
    const int32_t end = count - j > kStretch ? j + kStretch : count;
    if (block.has_headroom()) {
      for (; j < end; ++j) block.template step<false>(j);
    } else {
      for (; j < end; ++j) block.template step<true>(j);
    }
  }
  block.end(coefs);
}

// Each block in its own number of vectors and step form: a pair's channels often take orders
// on both sides of eight, and two blocks in one loop run in well under the time of two loops.
template <int32_t kVectorsA, bool kShortA, int32_t kVectorsB, bool kShortB>
__attribute__((target("avx2"))) void predict_pair_avx2_form(const PredictJob& a,
                                                            const PredictJob& b, int32_t count,
                                                            uint32_t coded_bits) {
  const int32_t first =
      std::min(count, std::max(first_vector_sample(kVectorsA * kLanes, a.coef_count),
                               first_vector_sample(kVectorsB * kLanes, b.coef_count)));
  for (const PredictJob* job : {&a, &b}) {
    scalar_predictor(job->coef_count)(job->samples, job->residuals, first, job->coefs,
                                      job->coef_count, coded_bits, job->quant_shift);
  }
  if (count <= first) return;
  Avx2Block<kVectorsA, kShortA> va;
  Avx2Block<kVectorsB, kShortB> vb;
  va.begin(a, coded_bits);
  vb.begin(b, coded_bits);
  for (int32_t j = first; j < count;) {
    const int32_t end = count - j > kStretch ? j + kStretch : count;
    if (va.has_headroom() && vb.has_headroom()) {
      for (; j < end; ++j) {
        va.template step<false>(j);
        vb.template step<false>(j);
      }
    } else {
      for (; j < end; ++j) {
        va.template step<true>(j);
        vb.template step<true>(j);
      }
    }
  }
  va.end(a.coefs);
  vb.end(b.coefs);
}

using PairFn = void (*)(const PredictJob&, const PredictJob&, int32_t, uint32_t);

std::atomic<bool> g_avx2_allowed{true};

bool has_avx2() {
  static const bool kHas = __builtin_cpu_supports("avx2");
  return kHas && g_avx2_allowed.load(std::memory_order_relaxed);
}

int32_t vectors_of(int32_t order) {
  return (order + kLanes - 1) / kLanes;
}

bool covers(int32_t order, uint32_t coded_bits) {
  return coded_bits <= kAvx2MaxCodedBits && order >= kMinOrder && order <= kMaxOrder;
}

bool short_steps(uint32_t quant_shift, uint32_t coded_bits) {
  return quant_shift + kShortStepShift >= coded_bits;
}

}  // namespace

namespace {

template <size_t kLags>
__attribute__((target("avx2"))) void autocorrelate_in(const double* w, size_t n, double* r) {
  // Four lags per vector, the highest in the lowest lane, so that one unaligned load holds all
  // four samples; each lane takes the same sums in the same order as the scalar loop (a multiply,
  // then an add: no fused form). A count of lags short of a multiple of four reads zeros in front.
  constexpr size_t kQuads = (kLags + 3) / 4;
  static_assert(4 * kQuads - 1 <= kLagPadding, "the spare lags read the padding");
  __m256d acc[kQuads];
  for (size_t q = 0; q < kQuads; ++q) acc[q] = _mm256_setzero_pd();
  for (size_t i = 0; i < n; ++i) {
    const __m256d wi = _mm256_set1_pd(w[i]);
    const double* back = w + i;
#pragma GCC unroll 4
    for (size_t q = 0; q < kQuads; ++q) {
      // Lanes: lag 4q + 3, 4q + 2, 4q + 1, 4q.
      const __m256d quad = _mm256_loadu_pd(back - static_cast<ptrdiff_t>(4 * q + 3));
      acc[q] = _mm256_add_pd(acc[q], _mm256_mul_pd(wi, quad));
    }
  }
  alignas(32) double sums[4 * kQuads];
  for (size_t q = 0; q < kQuads; ++q) _mm256_store_pd(sums + 4 * q, acc[q]);
  for (size_t l = 0; l < kLags; ++l) r[l] += sums[4 * (l / 4) + 3 - l % 4];
}

template <size_t kLags>
__attribute__((target("avx2"))) void correlate_pair_in(const double* a, const double* b, size_t n,
                                                       double* ll, double* rr, double* cross) {
  // As autocorrelate_avx2, for the two blocks and their cross terms (ai bk + bi ak, in that
  // order, as the scalar loop adds them).
  constexpr size_t kQuads = (kLags + 3) / 4;
  static_assert(4 * kQuads - 1 <= kLagPadding, "the spare lags read the padding");
  __m256d acc_ll[kQuads];
  __m256d acc_rr[kQuads];
  __m256d acc_cross[kQuads];
  for (size_t q = 0; q < kQuads; ++q) {
    acc_ll[q] = _mm256_setzero_pd();
    acc_rr[q] = _mm256_setzero_pd();
    acc_cross[q] = _mm256_setzero_pd();
  }
  for (size_t i = 0; i < n; ++i) {
    const __m256d ai = _mm256_set1_pd(a[i]);
    const __m256d bi = _mm256_set1_pd(b[i]);
#pragma GCC unroll 4
    for (size_t q = 0; q < kQuads; ++q) {
      const ptrdiff_t back = static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(4 * q + 3);
      const __m256d ak = _mm256_loadu_pd(a + back);
      const __m256d bk = _mm256_loadu_pd(b + back);
      acc_ll[q] = _mm256_add_pd(acc_ll[q], _mm256_mul_pd(ai, ak));
      acc_rr[q] = _mm256_add_pd(acc_rr[q], _mm256_mul_pd(bi, bk));
      acc_cross[q] =
          _mm256_add_pd(acc_cross[q], _mm256_add_pd(_mm256_mul_pd(ai, bk), _mm256_mul_pd(bi, ak)));
    }
  }
  alignas(32) double sums[3][4 * kQuads];
  for (size_t q = 0; q < kQuads; ++q) {
    _mm256_store_pd(sums[0] + 4 * q, acc_ll[q]);
    _mm256_store_pd(sums[1] + 4 * q, acc_rr[q]);
    _mm256_store_pd(sums[2] + 4 * q, acc_cross[q]);
  }
  for (size_t l = 0; l < kLags; ++l) {
    const size_t lane = 4 * (l / 4) + 3 - l % 4;
    ll[l] += sums[0][lane];
    rr[l] += sums[1][lane];
    cross[l] += sums[2][lane];
  }
}

}  // namespace

// The declared forms are plain functions calling the AVX2 ones: the target attribute of a
// template goes with its first declaration, the header's.
template <size_t kLags>
void autocorrelate_avx2(const double* w, size_t n, double* r) {
  autocorrelate_in<kLags>(w, n, r);
}
template <size_t kLags>
void correlate_pair_avx2(const double* a, const double* b, size_t n, double* ll, double* rr,
                         double* cross) {
  correlate_pair_in<kLags>(a, b, n, ll, rr, cross);
}

template void autocorrelate_avx2<8>(const double*, size_t, double*);
template void autocorrelate_avx2<13>(const double*, size_t, double*);
template void autocorrelate_avx2<kMaxFixedLags>(const double*, size_t, double*);
template void correlate_pair_avx2<5>(const double*, const double*, size_t, double*, double*,
                                     double*);
template void correlate_pair_avx2<9>(const double*, const double*, size_t, double*, double*,
                                     double*);

bool avx2_available() {
  return has_avx2();
}

void allow_avx2(bool allowed) {
  g_avx2_allowed.store(allowed, std::memory_order_relaxed);
}

PredictFn avx2_predictor_for(int32_t order, uint32_t coded_bits, uint32_t quant_shift) {
  if (!covers(order, coded_bits) || !has_avx2()) return nullptr;
  static constexpr PredictFn kPaths[2][kMaxVectors] = {
      {&predict_avx2<1, false>, &predict_avx2<2, false>},
      {&predict_avx2<1, true>, &predict_avx2<2, true>}};
  return kPaths[short_steps(quant_shift, coded_bits)][vectors_of(order) - 1];
}

bool predict_pair_avx2(const PredictJob& a, const PredictJob& b, int32_t count,
                       uint32_t coded_bits) {
  // In a pair, orders 1 and 2 run in the vectors too: their chains overlap the other block's.
  const auto pair_covers = [coded_bits](int32_t order) {
    return coded_bits <= kAvx2MaxCodedBits && order >= 1 && order <= kMaxOrder;
  };
  if (count <= 0 || !pair_covers(a.coef_count) || !pair_covers(b.coef_count) || !has_avx2()) {
    return false;
  }
  // [vectors of a - 1][a's short steps][vectors of b - 1][b's short steps]
  static constexpr PairFn kPaths[kMaxVectors][2][kMaxVectors][2] = {
      {{{&predict_pair_avx2_form<1, false, 1, false>, &predict_pair_avx2_form<1, false, 1, true>},
        {&predict_pair_avx2_form<1, false, 2, false>, &predict_pair_avx2_form<1, false, 2, true>}},
       {{&predict_pair_avx2_form<1, true, 1, false>, &predict_pair_avx2_form<1, true, 1, true>},
        {&predict_pair_avx2_form<1, true, 2, false>, &predict_pair_avx2_form<1, true, 2, true>}}},
      {{{&predict_pair_avx2_form<2, false, 1, false>, &predict_pair_avx2_form<2, false, 1, true>},
        {&predict_pair_avx2_form<2, false, 2, false>, &predict_pair_avx2_form<2, false, 2, true>}},
       {{&predict_pair_avx2_form<2, true, 1, false>, &predict_pair_avx2_form<2, true, 1, true>},
        {&predict_pair_avx2_form<2, true, 2, false>, &predict_pair_avx2_form<2, true, 2, true>}}}};
  kPaths[vectors_of(a.coef_count) - 1][short_steps(a.quant_shift, coded_bits)]
        [vectors_of(b.coef_count) - 1][short_steps(b.quant_shift, coded_bits)](a, b, count,
                                                                               coded_bits);
  return true;
}

}  // namespace x86
}  // namespace encoder
