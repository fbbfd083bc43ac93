// The ARMv7-A forms of the stages (no NEON: the DSP's own vector unit is not ARM's), each with
// the signature of its stage's portable entry point, and the init that puts them into a
// decoder's table. The choice is the build's: an ARMv7-A build has these instructions, so
// nothing is detected at run time.
#pragma once

#include <cstdint>

#include "ALACBitUtilities.h"
#include "ag_dec.h"
#include "dp_dec.h"

struct StageTable;

namespace alac::arm {

// Fills every entry of a table: the ARM forms, and the portable ones of the other stages.
void init_stage_table_arm(StageTable* table);

}  // namespace alac::arm

// Predictor (dp_dec.h): orders 1..30 at coded widths up to 26 bits, over stretches of 32-bit
// coefficients that cannot reach a 16-bit limit; every other block through the reference.
void dynamic_predict_block_armv7(const int32_t* residuals, int32_t* samples, int32_t count,
                                 int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                 uint32_t quant_shift);
// The same with the run-time order's loop for every order (the DSP build's path for the orders
// it does not unroll), for the forms check.
void dynamic_predict_block_armv7_loop(const int32_t* residuals, int32_t* samples, int32_t count,
                                      int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                      uint32_t quant_shift);

// Residual decoder (ag_dec.h): the stretches of code words between zero runs in ARM code, the
// Rice parameter and the prefix by `clz`, the history gain in a register.
[[nodiscard]] int32_t decode_residual_block_armv7(const EntropyParams* params, BitCursor* cursor,
                                                  int32_t* residuals, uint32_t sample_count,
                                                  uint32_t coded_bits, uint32_t* bits_used);
