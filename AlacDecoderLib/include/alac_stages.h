// The stage entry points that have processor forms: one table per decoder, filled when the
// decoder is constructed, so that no stage tests the processor per call. Each entry has the
// signature and the result of its stage's portable entry point; init_stage_table puts the
// portable forms in and lets the build's processor init replace those it has forms of:
//
//   x86-64 (x86/stages_init_x86.cpp): by the features cpuid reports, read at construction.
//
// Builds without a processor init (the 32-bit and DSP builds) run the portable forms and link no
// detection code. The module reads no environment and no file to choose.
#pragma once

#include <cstdint>

#include "ALACBitUtilities.h"
#include "alac_format.h"  // OutputWord

struct EntropyParams;     // ag_dec.h
struct PredictorChannel;  // dp_dec.h

// The signatures of the entries, which every form of a stage has.
using ResidualBlock = int32_t(const EntropyParams* params, BitCursor* cursor, int32_t* residuals,
                              uint32_t sample_count, uint32_t coded_bits, uint32_t* bits_used);
using PredictBlock = void(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                          int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift);
using PredictPair = void(const PredictorChannel& a, const PredictorChannel& b, int32_t count,
                         uint32_t coded_bits);
using PairWriter = void(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                        int32_t count, uint8_t mix_shift, int8_t mix_weight);
using PairLowBitsWriter = void(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                               int32_t count, uint8_t mix_shift, int8_t mix_weight,
                               const uint16_t* low_bits_buf, uint32_t shift_bytes);

using ResidualBlockFn = ResidualBlock*;
using PredictBlockFn = PredictBlock*;
using PredictPairFn = PredictPair*;
using PairWriterFn = PairWriter*;
using PairLowBitsWriterFn = PairLowBitsWriter*;

struct StageTable {
  ResidualBlockFn decode_residual_block;  // ag_dec.h
  PredictBlockFn dynamic_predict_block;   // dp_dec.h; also the in-place first-order pass
  PredictPairFn dynamic_predict_pair;     // dp_dec.h
  PairWriterFn write_pair_16;             // matrix_dec.h; a 16-bit stream's pairs, any word
  PairWriterFn write_pair_20;
  PairLowBitsWriterFn write_pair_24;  // a 24-bit stream's pairs, any word
  PairLowBitsWriterFn write_pair_32;
};

// The portable forms alone: what every processor runs.
void init_portable_stage_table(StageTable* table);

// The forms of the processor this runs on, with the pair writers for the output word: of the
// writers of the module's words (kQ15 from 24 bits, kQ27) only the 24-bit stream's Q27 one has
// a processor form (x86-64 AVX2); a 16-bit stream's Q15 words are its packed samples.
void init_stage_table(StageTable* table, alac::OutputWord word = alac::OutputWord::kPacked);
