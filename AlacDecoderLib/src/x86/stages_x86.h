// The x86-64 forms of the stages, each with the signature of its stage's portable entry point,
// and the init that puts those the processor runs into a decoder's table. Each form covers the
// blocks its instruction set pays for and hands every other block to the portable form (or to
// the next form down: AVX2 to AVX), so a form is a drop-in replacement of its stage's entry.
#pragma once

#include <cstdint>

#include "alac_stages.h"

namespace alac::x86 {

// What the processor offers the forms below, as read by cpu_features().
constexpr uint32_t kCpuAvx = 1u << 0;   // AVX with its register state saved by the OS
constexpr uint32_t kCpuAvx2 = 1u << 1;  // AVX2 and BMI2, with kCpuAvx
constexpr uint32_t kCpuBmi2 = 1u << 2;  // BMI1, BMI2, LZCNT and MOVBE: scalar, no OS state
uint32_t cpu_features();

// Fills the x86-64 entries of a table that holds the portable forms (with the pair writers for
// `word`), for a processor with `features`.
void init_stage_table_x86(StageTable* table, uint32_t features, alac::OutputWord word);

}  // namespace alac::x86

// Predictor (dp_dec.h): SSE2, every x86-64 processor; AVX, the same in the VEX encoding; AVX2
// with BMI2, four, eight and twelve 32-bit lanes, and both channels of a pair at once.
PredictBlock dynamic_predict_block_sse2;
PredictBlock dynamic_predict_block_avx;
PredictBlock dynamic_predict_block_avx2;
PredictPair dynamic_predict_pair_avx2;

// Residual decoder (ag_dec.h): BMI2, LZCNT and MOVBE for the code words, AVX2 for the signs.
[[nodiscard]] ResidualBlock decode_residual_block_bmi2;

// Planar pair writers (matrix_dec.h): eight frames a step with AVX2.
PairWriter write_pair_16_avx2;
PairLowBitsWriter write_pair_24_avx2;
PairLowBitsWriter write_pair_24_q27_avx2;  // a 24-bit stream's Q27 words
