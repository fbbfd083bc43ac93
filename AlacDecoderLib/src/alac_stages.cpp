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

void init_stage_table(StageTable* table) {
#if defined(ALAC_STAGES_ARM)
  // Every entry, without the portable forms it replaces (kept out of the -Os module).
  alac::arm::init_stage_table_arm(table);
#else
  init_portable_stage_table(table);
#endif
#if defined(ALAC_STAGES_X86)
  alac::x86::init_stage_table_x86(table, alac::x86::cpu_features());
#endif
}
