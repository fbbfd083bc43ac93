// The adaptive predictor's sign-sign coefficient update, the one scalar statement of the rule:
// the decoder's reference form and the encoder's residual former both adapt through it, so that
// the two sides of the stream cannot drift apart.
#pragma once

#include <cstdint>

namespace alac {

namespace detail {

// Visits taps order - 1 down to 0 until visit(k) returns true; kUnroll unrolls the walk (fully,
// where the caller's order is a constant).
template <bool kUnroll, typename Visit>
inline void walk_taps(int32_t order, Visit visit) {
  if constexpr (kUnroll) {
#pragma GCC unroll 32
    for (int32_t k = order - 1; k >= 0; --k) {
      if (visit(k)) break;
    }
  } else {
    for (int32_t k = order - 1; k >= 0; --k) {
      if (visit(k)) break;
    }
  }
}

}  // namespace detail

// After a sample whose residual is r, walks the coefficients from the oldest tap (k = order - 1,
// weight 1) to the newest (k = 0, weight order). With d = top - newest[-k] and s = sign(d), a
// positive r steps c[k] by -s and takes weight x ((s d) >> quant_shift) off r, a negative r steps
// it by +s and takes weight x ((-s d) >> quant_shift) off r (arithmetic shifts, so a negative r
// rounds its steps the other way); the walk stops, after the step, once r has reached or crossed
// 0. r = 0 changes nothing. Coefficients wrap in 16 bits; Coef is int16_t, or a wider integer
// that holds 16-bit values. All arithmetic wraps in 32 bits.
template <bool kUnroll, typename Coef>
inline void adapt_coefficients(Coef* c, const int32_t* newest, int32_t top, int32_t order,
                               int32_t r, uint32_t quant_shift) {
  const auto difference = [newest, top](int32_t k) {
    return static_cast<int32_t>(static_cast<uint32_t>(top) - static_cast<uint32_t>(newest[-k]));
  };
  const auto sign = [](int32_t v) { return (v > 0) - (v < 0); };
  const auto step = [c](int32_t k, int32_t delta) {
    c[k] = static_cast<Coef>(static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint32_t>(c[k]) + static_cast<uint32_t>(delta))));
  };
  // r less weight x ((s d) >> quant_shift).
  const auto spend = [quant_shift](int32_t budget, int32_t weight, int32_t s, int32_t d) {
    const int32_t taken =
        static_cast<int32_t>(static_cast<uint32_t>(s) * static_cast<uint32_t>(d)) >> quant_shift;
    return static_cast<int32_t>(static_cast<uint32_t>(budget) -
                                static_cast<uint32_t>(weight) * static_cast<uint32_t>(taken));
  };
  if (r > 0) {
    detail::walk_taps<kUnroll>(order, [&](int32_t k) {
      const int32_t d = difference(k);
      const int32_t s = sign(d);
      step(k, -s);
      r = spend(r, order - k, s, d);
      return r <= 0;
    });
  } else if (r < 0) {
    detail::walk_taps<kUnroll>(order, [&](int32_t k) {
      const int32_t d = difference(k);
      const int32_t s = sign(d);
      step(k, s);
      r = spend(r, order - k, -s, d);
      return r >= 0;
    });
  }
}

}  // namespace alac
