// Dynamic predictor: turns one block of residuals into samples with a sign-sign adaptive
// FIR filter of 16-bit coefficients (coef_count 1..30), a plain copy (0) or a first-order
// running sum (31). residuals and samples may be the same array.
#pragma once

#include <cstddef>
#include <cstdint>

// The platform's size-checked copy: copies min(dst_size, src_size) bytes and returns that count.
extern "C" size_t memscpy(void* dst, size_t dst_size, const void* src, size_t src_size);

void dynamic_predict_block(const int32_t* residuals, int32_t* samples, int32_t count,
                           int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                           uint32_t quant_shift);

// The same result through the portable scalar form only (what 32-bit and DSP builds run).
void dynamic_predict_block_scalar(const int32_t* residuals, int32_t* samples, int32_t count,
                                  int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                  uint32_t quant_shift);

// The same result through the literal adaptation rule: the oracle of the fast paths.
void dynamic_predict_block_reference(const int32_t* residuals, int32_t* samples, int32_t count,
                                     int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                     uint32_t quant_shift);

// One channel of a pair element for dynamic_predict_pair: its residuals in samples, replaced by
// its samples, and its filter.
struct PredictorChannel {
  int32_t* samples;
  int16_t* coefs;
  int32_t coef_count;
  uint32_t quant_shift;
};

// Both channels of a pair element, each with the result of dynamic_predict_block on it in place.
// Where the build has a form for the two channels' orders and widths (on x86-64 with AVX2: orders
// 3..12 that take as many four-lane vectors, any quantisation shifts), they are filtered
// together.
void dynamic_predict_pair(const PredictorChannel& a, const PredictorChannel& b, int32_t count,
                          uint32_t coded_bits);
