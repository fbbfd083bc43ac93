// The adaptive predictor's sign-sign coefficient update, the one scalar statement of the rule:
// the decoder's reference form and the encoder's residual former both adapt through it, so that
// the two sides of the stream cannot drift apart.
#pragma once

#include <cstdint>

namespace alac {

namespace detail {

// One tap of the walk: steps c[k] by toward x sign(d[k]) and takes weight x ((-toward sign(d[k])
// d[k]) >> quant_shift) off r.
template <typename Coef>
__attribute__((always_inline)) inline int32_t visit_tap(Coef* c, const int32_t* d, int32_t k,
                                                        int32_t order, int32_t toward, int32_t r,
                                                        uint32_t quant_shift) {
  const int32_t s = (d[k] > 0) - (d[k] < 0);
  c[k] = static_cast<Coef>(static_cast<int16_t>(
      static_cast<uint16_t>(static_cast<uint32_t>(c[k]) + static_cast<uint32_t>(toward * s))));
  const int32_t taken =
      static_cast<int32_t>(static_cast<uint32_t>(-toward * s) * static_cast<uint32_t>(d[k])) >>
      quant_shift;
  return static_cast<int32_t>(static_cast<uint32_t>(r) -
                              static_cast<uint32_t>(order - k) * static_cast<uint32_t>(taken));
}

}  // namespace detail

// After a sample whose residual is r, walks the coefficients from the oldest tap (k = order - 1,
// weight 1) to the newest (k = 0, weight order). d[k] is top - the sample k + 1 places back, top
// being the sample before the oldest tap's. With s = sign(d[k]), a positive r steps c[k] by -s
// and takes weight x ((s d[k]) >> quant_shift) off r, a negative r steps it by +s and takes
// weight x ((-s d[k]) >> quant_shift) off r (arithmetic shifts, so a negative r
// rounds its steps the other way); the walk stops, after the step, once r has reached or crossed
// 0. r = 0 changes nothing. Coefficients wrap in 16 bits; Coef is int16_t, or a wider integer
// that holds 16-bit values. All arithmetic wraps in 32 bits. Always inlined: with kUnroll and a
// constant order the walk unrolls fully into the caller's loop.
template <bool kUnroll, typename Coef>
__attribute__((always_inline)) inline void adapt_coefficients(Coef* c, const int32_t* d,
                                                              int32_t order, int32_t r,
                                                              uint32_t quant_shift) {
  if (r > 0) {
    if constexpr (kUnroll) {
#pragma GCC unroll 32
      for (int32_t k = order - 1; k >= 0; --k) {
        r = detail::visit_tap(c, d, k, order, -1, r, quant_shift);
        if (r <= 0) break;
      }
    } else {
      for (int32_t k = order - 1; k >= 0; --k) {
        r = detail::visit_tap(c, d, k, order, -1, r, quant_shift);
        if (r <= 0) break;
      }
    }
  } else if (r < 0) {
    if constexpr (kUnroll) {
#pragma GCC unroll 32
      for (int32_t k = order - 1; k >= 0; --k) {
        r = detail::visit_tap(c, d, k, order, 1, r, quant_shift);
        if (r >= 0) break;
      }
    } else {
      for (int32_t k = order - 1; k >= 0; --k) {
        r = detail::visit_tap(c, d, k, order, 1, r, quant_shift);
        if (r >= 0) break;
      }
    }
  }
}

}  // namespace alac
