// The x86-64 forms of the stages, each with the signature of its stage's portable entry point,
// and the init that puts those the processor runs into a decoder's table. Each form covers the
// blocks its instruction set pays for and hands every other block to the portable form (or to
// the next form down: AVX2 to AVX), so a form is a drop-in replacement of its stage's entry.
#pragma once

#include <cstdint>

#include "ALACBitUtilities.h"
#include "ag_dec.h"
#include "dp_dec.h"

struct StageTable;

namespace alac::x86 {

// What the processor offers the forms below, as read by cpu_features().
constexpr uint32_t kCpuAvx = 1u << 0;   // AVX with its register state saved by the OS
constexpr uint32_t kCpuAvx2 = 1u << 1;  // AVX2 and BMI2, with kCpuAvx
constexpr uint32_t kCpuBmi2 = 1u << 2;  // BMI1, BMI2, LZCNT and MOVBE: scalar, no OS state
uint32_t cpu_features();

// Fills the x86-64 entries of a table that holds the portable forms, for a processor with
// `features`.
void init_stage_table_x86(StageTable* table, uint32_t features);

}  // namespace alac::x86

// Predictor (dp_dec.h): SSE2, every x86-64 processor; AVX, the same in the VEX encoding; AVX2
// with BMI2, four, eight and twelve 32-bit lanes, and both channels of a pair at once.
void dynamic_predict_block_sse2(const int32_t* residuals, int32_t* samples, int32_t count,
                                int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                uint32_t quant_shift);
void dynamic_predict_block_avx(const int32_t* residuals, int32_t* samples, int32_t count,
                               int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                               uint32_t quant_shift);
void dynamic_predict_block_avx2(const int32_t* residuals, int32_t* samples, int32_t count,
                                int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                uint32_t quant_shift);
void dynamic_predict_pair_avx2(const PredictorChannel& a, const PredictorChannel& b, int32_t count,
                               uint32_t coded_bits);

// Residual decoder (ag_dec.h): BMI2, LZCNT and MOVBE for the code words, AVX2 for the signs.
[[nodiscard]] int32_t decode_residual_block_bmi2(const EntropyParams* params, BitCursor* cursor,
                                                 int32_t* residuals, uint32_t sample_count,
                                                 uint32_t coded_bits, uint32_t* bits_used);

// Planar pair writers (matrix_dec.h): eight frames a step with AVX2.
void write_pair_16_avx2(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                        int32_t count, uint8_t mix_shift, int8_t mix_weight);
void write_pair_24_avx2(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                        int32_t count, uint8_t mix_shift, int8_t mix_weight,
                        const uint16_t* low_bits_buf, uint32_t shift_bytes);
