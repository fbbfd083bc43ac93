// The stage table's init: the portable forms, then the forms of the build's processor.
#include "alac_stages.h"

#include "ag_dec.h"
#include "dp_dec.h"
#include "matrix_dec.h"

#if defined(ALAC_STAGES_X86)
#include "x86/stages_x86.h"
#endif
#if defined(ALAC_STAGES_ARM)
#include "arm/stages_arm.h"
#endif

void init_portable_stage_table(StageTable* table) {
  table->decode_residual_block = &decode_residual_block;
  table->dynamic_predict_block = &dynamic_predict_block;
  table->dynamic_predict_pair = &dynamic_predict_pair;
  table->write_pair_16 = &write_pair_16;
  table->write_pair_20 = &write_pair_20;
  table->write_pair_24 = &write_pair_24;
  table->write_pair_32 = &write_pair_32;
}

namespace {

// The pair writers that store the module's words in place of the packed ones.
void select_word_writers(StageTable* table, alac::OutputWord word) {
  switch (word) {
    case alac::OutputWord::kPacked:
      break;
    case alac::OutputWord::kQ15:
      // A 16-bit stream's packed samples are its Q15 words already.
      table->write_pair_24 = &write_pair_24_q15;
      break;
    case alac::OutputWord::kQ27:
      table->write_pair_16 = &write_pair_16_q27;
      table->write_pair_24 = &write_pair_24_q27;
      break;
  }
}

}  // namespace

void init_stage_table(StageTable* table, alac::OutputWord word) {
#if defined(ALAC_STAGES_ARM)
  // Every entry, without the portable forms it replaces (kept out of the -Os module).
  alac::arm::init_stage_table_arm(table);
#else
  init_portable_stage_table(table);
#endif
  select_word_writers(table, word);
#if defined(ALAC_STAGES_X86)
  alac::x86::init_stage_table_x86(table, alac::x86::cpu_features(), word);
#endif
}
