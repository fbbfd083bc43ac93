// The predictor's AVX2 forms, for processors with AVX2 and BMI2: the vector form's walk in
// vectors of four, eight and twelve 32-bit lanes, and both channels of a pair element at once.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dp_dec.h"
#include "x86/dp_dec_vector.h"
#include "x86/stages_x86.h"

namespace {

using namespace alac::dp;  // NOLINT: the filter's arithmetic
using alac::s32;
using alac::u32;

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
  // it here makes GCC schedule the twelve-lane loop worse.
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
    // Two shuffles and adds: two vphaddd are fewer instructions but take longer.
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
  // broadcast of its own.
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
  // before the walk: GCC then keeps fewer of the walk's values live across it. With three or
  // four vectors that order takes longer although it is shorter, and with the sample in vector
  // lanes it gains nothing.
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

// The pair form for two channels, or null where they go one after the other: both orders
// 3..12 in the same number of four-lane vectors, widths the vector forms are exact for.
PairFn pair_path_for(const PredictorChannel& a, const PredictorChannel& b, uint32_t coded_bits) {
  const auto vectors = [](int32_t order) {
    return order < kMinVectorOrder || order > Lanes12::kCount ? 0 : (order + kLanes - 1) / kLanes;
  };
  const int32_t n = vectors(a.coef_count);
  if (coded_bits == 0 || n == 0 || vectors(b.coef_count) != n ||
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
constexpr std::array<FilterFn, sizeof...(I)> make_wide_paths(std::index_sequence<I...>) {
  return {{&predict_avx2<Lanes8, static_cast<int32_t>(I) + 1, kShortSteps>...}};
}

// The AVX2 path for a block that the vector forms cover and whose width is not 0.
FilterFn avx2_path_for(int32_t order, uint32_t coded_bits, uint32_t quant_shift) {
  const bool short_steps = quant_shift + kShortStepShift >= coded_bits;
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
  static constexpr std::array<FilterFn, kMaxWideVectors> kWide =
      make_wide_paths<false>(std::make_index_sequence<kMaxWideVectors>{});
  static constexpr std::array<FilterFn, kMaxWideVectors> kWideShort =
      make_wide_paths<true>(std::make_index_sequence<kMaxWideVectors>{});
  const size_t wide = static_cast<size_t>((order + kWideLanes - 1) / kWideLanes);
  return short_steps ? kWideShort[wide - 1] : kWide[wide - 1];
}

}  // namespace

// A width of 0 (every sample 0) is left to the four-lane forms of the AVX encoding.
void dynamic_predict_block_avx2(const int32_t* residuals, int32_t* samples, int32_t count,
                                int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                uint32_t quant_shift) {
  if (coded_bits == 0 || !vector_form_applies(coef_count, coded_bits, quant_shift)) {
    dynamic_predict_block_avx(residuals, samples, count, coefs, coef_count, coded_bits,
                              quant_shift);
    return;
  }
  samples[0] = residuals[0];  // never wrapped
  avx2_path_for(coef_count, coded_bits, quant_shift)(residuals, samples, count, coefs, coef_count,
                                                     Wrap(coded_bits), quant_shift);
}

void dynamic_predict_pair_avx2(const PredictorChannel& a, const PredictorChannel& b, int32_t count,
                               uint32_t coded_bits) {
  if (const PairFn pair = pair_path_for(a, b, coded_bits)) {
    pair(a, b, count, Wrap(coded_bits));
    return;
  }
  dynamic_predict_block_avx2(a.samples, a.samples, count, a.coefs, a.coef_count, coded_bits,
                             a.quant_shift);
  dynamic_predict_block_avx2(b.samples, b.samples, count, b.coefs, b.coef_count, coded_bits,
                             b.quant_shift);
}
