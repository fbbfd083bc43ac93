// Dynamic predictor: sign-sign adaptive FIR of 16-bit coefficients over one block.
//
// Three kinds of pass: a plain copy (coef_count 0), a first-order running sum (31) and the
// adaptive filter of order N. The filter has a general path, which reads and writes the
// coefficient array directly and is the reference, and fully unrolled order-4 and order-8 paths
// that keep the coefficients in locals for the whole block and store them back once at the end.
// All three give identical samples and coefficients.
//
// Samples, sums, differences and products are 32-bit two's complement that wraps: they go
// through uint32_t. Coefficients wrap in 16 bits. samples may alias residuals: residuals[j] is
// always read before samples[j] is written, and only earlier samples are read back.
#include "dp_dec.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "alac_intops.h"

namespace {

constexpr int32_t kNoPrediction = 0;
constexpr int32_t kFirstOrderSum = 31;
using alac::kWordBits;
[[maybe_unused]] constexpr uint32_t kMaxQuantShift = (1u << alac::kQuantShiftBits) - 1;
// Orders with an unrolled path of their own.
constexpr int32_t kUnrolledOrder4 = 4;
constexpr int32_t kUnrolledOrder8 = 8;

using alac::s32;
using alac::u32;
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

// The reference filter of any order, literally the adaptation rule with its two cases.
void predict_general(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                     int32_t order, Wrap wrap, uint32_t quant_shift) {
  warm_up(residuals, samples, count, order, wrap);
  const uint32_t bias = bias_of(quant_shift);
  for (int32_t j = order + 1; j < count; ++j) {
    const int32_t* newest = samples + j - 1;
    const int32_t top = samples[j - order - 1];
    uint32_t sum = 0;
    for (int32_t k = 0; k < order; ++k) sum += u32(coefs[k]) * (u32(newest[-k]) - u32(top));
    int32_t r = residuals[j];
    samples[j] = wrap(u32(r) + u32(top) + u32(s32(sum + bias) >> quant_shift));

    if (r > 0) {
      for (int32_t k = order - 1; k >= 0; --k) {
        const int32_t d = s32(u32(top) - u32(newest[-k]));
        const int32_t s = sign_of(d);
        coefs[k] = step_coef(coefs[k], -s);
        r = s32(u32(r) - u32(order - k) * u32(s32(u32(s) * u32(d)) >> quant_shift));
        if (r <= 0) break;
      }
    } else if (r < 0) {
      for (int32_t k = order - 1; k >= 0; --k) {
        const int32_t d = s32(u32(top) - u32(newest[-k]));
        const int32_t s = sign_of(d);
        coefs[k] = step_coef(coefs[k], s);
        r = s32(u32(r) - u32(order - k) * u32(s32(u32(-s) * u32(d)) >> quant_shift));
        if (r >= 0) break;
      }
    }
  }
}

// Order-N filter unrolled at compile time, coefficients in locals. Both adaptation cases run as
// one walk with rs = sign(r): coefficient -= rs * s, r -= m * ((rs * s * d) >> quant_shift),
// and the walk stops once r no longer has the sign rs.
template <int32_t N, size_t... I>
void predict_fixed(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                   Wrap wrap, uint32_t quant_shift, std::index_sequence<I...>) {
  int16_t c[N] = {coefs[I]...};
  warm_up(residuals, samples, count, N, wrap);
  const uint32_t bias = bias_of(quant_shift);
  for (int32_t j = N + 1; j < count; ++j) {
    const int32_t* newest = samples + j - 1;
    const uint32_t top = u32(samples[j - N - 1]);
    const uint32_t sum = ((u32(c[I]) * (u32(newest[-static_cast<int32_t>(I)]) - top)) + ...);
    int32_t r = residuals[j];
    samples[j] = wrap(u32(r) + top + u32(s32(sum + bias) >> quant_shift));

    const int32_t rs = sign_of(r);
    if (rs == 0) continue;
    auto step = [&](auto index) {
      constexpr int32_t k = decltype(index)::value;
      const int32_t d = s32(top - u32(newest[-k]));
      const int32_t dir = rs * sign_of(d);
      c[k] = step_coef(c[k], -dir);
      r = s32(u32(r) - u32(N - k) * u32(s32(u32(dir) * u32(d)) >> quant_shift));
      return sign_of(r) == rs;
    };
    // Oldest coefficient first; && stops the walk early.
    (step(std::integral_constant<int32_t, N - 1 - static_cast<int32_t>(I)>{}) && ...);
  }
  ((coefs[I] = c[I]), ...);
}

}  // namespace

void dynamic_predict_block(const int32_t* residuals, int32_t* samples, int32_t count,
                           int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                           uint32_t quant_shift) {
  assert(quant_shift <= kMaxQuantShift);
  samples[0] = residuals[0];  // never wrapped
  const Wrap wrap(coded_bits);
  switch (coef_count) {
    case kNoPrediction:
      if (samples != residuals && count > 1) {
        const size_t bytes = static_cast<size_t>(count - 1) * sizeof(int32_t);
        memscpy(samples + 1, bytes, residuals + 1, bytes);
      }
      return;
    case kFirstOrderSum:
      predict_first_order(residuals, samples, count, wrap);
      return;
    case kUnrolledOrder4:
      predict_fixed<kUnrolledOrder4>(residuals, samples, count, coefs, wrap, quant_shift,
                                     std::make_index_sequence<kUnrolledOrder4>{});
      return;
    case kUnrolledOrder8:
      predict_fixed<kUnrolledOrder8>(residuals, samples, count, coefs, wrap, quant_shift,
                                     std::make_index_sequence<kUnrolledOrder8>{});
      return;
    default:
      assert(coef_count > 0);
      predict_general(residuals, samples, count, coefs, coef_count, wrap, quant_shift);
      return;
  }
}
