// Adaptive Golomb-Rice residual decoder: one channel's residual block per call, read straight
// from the frame's cursor, with escapes for large values and a zero-run mode for silence.
#pragma once

#include <cstdint>

#include "ALACBitUtilities.h"

struct EntropyParams {
  uint32_t history_seed;     // initial history as passed; not read while decoding
  uint32_t history_start;    // running history at the start of every block
  uint32_t history_gain;     // adaptation rate, in 512ths
  uint32_t rice_cap;         // largest Rice parameter of a residual code word
  uint32_t run_mask;         // 2^rice_cap - 1: masks the divisor of zero-run lengths
  uint32_t gain_complement;  // 512 - gain, mod 2^32; not read while decoding
  uint32_t frame_samples;    // not read while decoding
  uint32_t block_samples;    // not read while decoding
  uint32_t run_cap;          // longest zero run of the stream; not read while decoding
};
static_assert(sizeof(EntropyParams) == 36, "nine 32-bit fields, no padding");

void init_entropy_params(EntropyParams* params, uint32_t history, uint32_t gain, uint32_t rice_cap,
                         uint32_t frame_samples, uint32_t block_samples, uint32_t run_cap);

// Decodes sample_count residuals; residuals must hold that many. Moves the cursor past the
// block and stores the bits taken in *bits_used. ALAC_OK or ALAC_ERR_INVALID.
[[nodiscard]] int32_t decode_residual_block(const EntropyParams* params, BitCursor* cursor,
                                            int32_t* residuals, uint32_t sample_count,
                                            uint32_t coded_bits, uint32_t* bits_used);

// The same decoding with every window read through the checked byte-wise path: the oracle of
// the in-buffer loop.
[[nodiscard]] int32_t decode_residual_block_reference(const EntropyParams* params,
                                                      BitCursor* cursor, int32_t* residuals,
                                                      uint32_t sample_count, uint32_t coded_bits,
                                                      uint32_t* bits_used);
