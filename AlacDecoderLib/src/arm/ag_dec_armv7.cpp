// The residual decoder's in-buffer loop for ARMv7-A: the Rice parameter and the prefix as counts
// of leading zeros, which `clz` gives in one instruction (the portable form's highest set bit
// costs a further one, and its prefix a stop bit), and the usual history gain as a constant.
#include <cstdint>

#include "ag_dec.h"
#include "ag_dec_in_buffer.h"
#include "arm/stages_arm.h"

namespace {

using namespace alac::ag;  // NOLINT: the code words' pieces

// Residuals stored as they are decoded: ARM has no vector pass that would pay for the signs.
struct ArmForm {
  static constexpr Scan kScan = Scan::kLeadingZeros;
  static int32_t stored(uint32_t t) { return residual_of(t); }
  static void finish(int32_t*, int32_t*) {}
};

int32_t decode_in_buffer_armv7(const EntropyParams* params, const BlockBytes& bytes,
                               int32_t* residuals, uint32_t sample_count, uint32_t coded_bits,
                               BlockState* state) {
  // Nearly every stream's gain (a history multiplier of 40, a factor of 4): its products become
  // shifts and adds, and its register is free for the loop.
  constexpr uint32_t kUsualGain = 40;
  if (params->history_gain == kUsualGain) {
    return decode_in_buffer<ArmForm, kUsualGain>(params, bytes, residuals, sample_count, coded_bits,
                                                 state);
  }
  return decode_in_buffer<ArmForm>(params, bytes, residuals, sample_count, coded_bits, state);
}

}  // namespace

int32_t decode_residual_block_armv7(const EntropyParams* params, BitCursor* cursor,
                                    int32_t* residuals, uint32_t sample_count, uint32_t coded_bits,
                                    uint32_t* bits_used) {
  return decode_block(params, cursor, residuals, sample_count, coded_bits, bits_used,
                      &decode_in_buffer_armv7);
}
