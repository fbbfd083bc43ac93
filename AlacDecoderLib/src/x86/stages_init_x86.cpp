// The x86-64 forms a decoder uses, by the processor's features: SSE2 is part of x86-64, so its
// predictor form is always taken; AVX, AVX2 and BMI2 forms where the processor has them.
#include <cstdint>

#include "alac_stages.h"
#include "dp_dec.h"
#include "x86/stages_x86.h"

namespace alac::x86 {

namespace {

// The AVX2 pair writers for an output word; a 24-bit stream's Q15 words keep the portable one.
void select_avx2_writers(StageTable* table, alac::OutputWord word) {
  switch (word) {
    case alac::OutputWord::kPacked:
      table->write_pair_16 = &write_pair_16_avx2;
      table->write_pair_24 = &write_pair_24_avx2;
      break;
    case alac::OutputWord::kQ15:
      // A 16-bit stream's packed samples are its Q15 words.
      table->write_pair_16 = &write_pair_16_avx2;
      break;
    case alac::OutputWord::kQ27:
      table->write_pair_24 = &write_pair_24_q27_avx2;
      break;
  }
}

}  // namespace

void init_stage_table_x86(StageTable* table, uint32_t features, alac::OutputWord word) {
  table->dynamic_predict_block = &dynamic_predict_block_sse2;
  table->dynamic_predict_pair = &predict_pair_by_blocks<&dynamic_predict_block_sse2>;
  if ((features & kCpuAvx) != 0) {
    table->dynamic_predict_block = &dynamic_predict_block_avx;
    table->dynamic_predict_pair = &predict_pair_by_blocks<&dynamic_predict_block_avx>;
  }
  if ((features & kCpuAvx2) != 0) {
    table->dynamic_predict_block = &dynamic_predict_block_avx2;
    table->dynamic_predict_pair = &dynamic_predict_pair_avx2;
    select_avx2_writers(table, word);
    if ((features & kCpuBmi2) != 0) table->decode_residual_block = &decode_residual_block_bmi2;
  }
}

}  // namespace alac::x86
