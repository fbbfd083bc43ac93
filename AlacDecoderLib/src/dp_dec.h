// Dynamic predictor: turns one block of residuals into samples with a sign-sign adaptive
// FIR filter of 16-bit coefficients (coef_count 1..30), a plain copy (0) or a first-order
// running sum (31). residuals and samples may be the same array.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alac_stages.h"  // PredictBlock

// The platform's size-checked copy: copies min(dst_size, src_size) bytes and returns that count.
extern "C" size_t memscpy(void* dst, size_t dst_size, const void* src, size_t src_size);

// The portable form: the scalar filter, per-order paths where the build affords their code.
// Processor forms of the same signature are chosen once per decoder (alac_stages.h).
void dynamic_predict_block(const int32_t* residuals, int32_t* samples, int32_t count,
                           int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                           uint32_t quant_shift);

// The same result through the loop form (orders 4 and 8 unrolled, the others with the order as
// a loop bound) and through its walk over every tap under masks, without a data-dependent
// branch: portable forms that a processor's table may choose.
PredictBlock dynamic_predict_block_loop;
PredictBlock dynamic_predict_block_masked;

// The same result through the literal adaptation rule: the oracle of the fast forms.
PredictBlock dynamic_predict_block_reference;

// One channel of a pair element for dynamic_predict_pair: its residuals in samples, replaced by
// its samples, and its filter.
struct PredictorChannel {
  int32_t* samples;
  int16_t* coefs;
  int32_t coef_count;
  uint32_t quant_shift;
};

// Both channels of a pair element, each with the result of dynamic_predict_block on it in place:
// the portable form filters one channel after the other; a processor's form may filter both
// together.
void dynamic_predict_pair(const PredictorChannel& a, const PredictorChannel& b, int32_t count,
                          uint32_t coded_bits);

// A pair predictor that filters one channel after the other through a block form: the pair
// entry of a processor that has a block form and no pair form.
template <PredictBlock* kBlock>
void predict_pair_by_blocks(const PredictorChannel& a, const PredictorChannel& b, int32_t count,
                            uint32_t coded_bits) {
  kBlock(a.samples, a.samples, count, a.coefs, a.coef_count, coded_bits, a.quant_shift);
  kBlock(b.samples, b.samples, count, b.coefs, b.coef_count, coded_bits, b.quant_shift);
}
