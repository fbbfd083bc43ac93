// Adaptive Golomb residual coder: the exact inverse of the frame format's residual decoder.
//
// It tracks the decoder's running history, Rice parameter and zero-run state sample by sample,
// so every code word it emits decodes to the residual it was given. Residuals must lie in the
// signed range of coded_bits (the predictor's wrap guarantees it). A block fails when the
// history wraps into a state whose zero-run parameter the format cannot express, or when a
// residual is -2^31 at a coded width of 32 (the decoder maps its code back to 0); the caller
// then sends the element verbatim.
#pragma once

#include <cstdint>

#include "alac_format.h"
#include "bit_writer.h"

namespace encoder {

struct AgParams {
  uint32_t history_init;  // history at the start of every block
  uint32_t gain;          // (history_mult x history_factor) >> 2, in 512ths
  uint32_t rice_limit;    // largest Rice parameter, 1..31
};

using alac::kHistoryFactorBits;
constexpr uint32_t kHistoryGainShift = 2;  // gain = (history_mult x history_factor) >> 2

inline uint32_t history_gain(uint32_t history_mult, uint32_t history_factor) {
  return (history_mult * history_factor) >> kHistoryGainShift;
}

// Writes the code words of count residuals. False (with part of the block already written) when
// the block cannot be coded.
[[nodiscard]] bool encode_residual_block(BitWriter* writer, const int32_t* residuals,
                                         uint32_t count, const AgParams& params,
                                         uint32_t coded_bits);
// The exact size in bits of the same block, or false when it cannot be coded.
[[nodiscard]] bool count_residual_bits(const int32_t* residuals, uint32_t count,
                                       const AgParams& params, uint32_t coded_bits, uint64_t* bits);

}  // namespace encoder
