// The ARMv7-A init of the stage table. It fills every entry, the portable forms where ARM has
// none, so that the portable predictor it replaces is not referenced and stays out of the
// module (its text counts against the DSP build's budget).
#include "ag_dec.h"
#include "alac_stages.h"
#include "arm/stages_arm.h"
#include "matrix_dec.h"

namespace alac::arm {

void init_stage_table_arm(StageTable* table) {
  table->decode_residual_block = &decode_residual_block_armv7;
  table->dynamic_predict_block = &dynamic_predict_block_armv7;
  table->dynamic_predict_pair = &predict_pair_by_blocks<&dynamic_predict_block_armv7>;
  table->write_pair_16 = &write_pair_16;
  table->write_pair_20 = &write_pair_20;
  table->write_pair_24 = &write_pair_24;
  table->write_pair_32 = &write_pair_32;
}

}  // namespace alac::arm
