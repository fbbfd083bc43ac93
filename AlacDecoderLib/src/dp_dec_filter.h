// The adaptive filter's arithmetic, shared by the predictor's portable forms (dp_dec.cpp) and
// its processor forms (x86/): the wrap into the coded width, the rounding offset, the warm-up
// and the reference step, which every form takes for the samples it does not cover.
//
// Samples, sums, differences and products are 32-bit two's complement that wraps: they go
// through uint32_t. Coefficients wrap in 16 bits.
#pragma once

#include <cstdint>

#include "alac_intops.h"

namespace alac::dp {

constexpr int32_t kNoPrediction = 0;
constexpr int32_t kFirstOrderSum = 31;
constexpr int32_t kMaxOrder = 30;  // the filter orders are 1..30
constexpr uint32_t kMaxQuantShift = (1u << kQuantShiftBits) - 1;
// Widest coded width for which the fast forms' adaptation cannot wrap: samples from index 1 on
// are wrapped into the width, so |s - top| < 2^26 and no step reaches 2^31.
constexpr uint32_t kFastMaxCodedBits = 26;
static_assert(uint64_t{kMaxOrder} * ((uint64_t{1} << kFastMaxCodedBits) + (1u << kMaxQuantShift)) <
                  (uint64_t{1} << 31),
              "one adaptation step of the fast forms stays below 2^31");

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
  int32_t operator()(uint32_t x) const { return nonzero_width(x) & keep_; }
  // The same for a width known not to be 0.
  int32_t nonzero_width(uint32_t x) const { return s32(x << shift_) >> shift_; }
  // The left and then arithmetic right shift that wrap into a width other than 0.
  uint32_t shift() const { return shift_; }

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

// Sample j (> order) of the reference filter and its adaptation of the coefficients c: the
// adaptation rule as it reads, with its two cases and its early stop. Out of line (dp_dec.cpp):
// every form takes it for a few samples per block only.
void reference_step(const int32_t* residuals, int32_t* samples, int32_t j, int16_t* c,
                    int32_t order, Wrap wrap, uint32_t quant_shift);

// The filter of one order over a block, after samples[0] is set: what a form's table of paths
// by order holds.
using FilterFn = void (*)(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                          int32_t order, Wrap wrap, uint32_t quant_shift);

}  // namespace alac::dp
