// A pair writer's arguments as its loops take them, and the portable loops of the planar pair
// writers from any frame on: what a processor's pair writer (x86/) needs to write the frames it
// leaves over, the tail of a block, exactly as the portable writer does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace alac::matrix {

struct PairArgs {
  const int32_t* a;
  const int32_t* b;
  uint8_t* out;
  uint32_t stride;
  size_t count;
  uint32_t mix_shift;        // 0..31: a shift of 32 or more fills with the sign, as 31 does
  uint32_t mix_weight;       // the signed weight as 32 bits; 0: the channels are copied
  const uint16_t* low_bits;  // entries 2k (first channel) and 2k + 1 (second)
  uint32_t merge_shift;      // 8 x shift_bytes; 0: no low bits are merged
};

// The arguments of a pair writer for a count of 1 or more.
PairArgs pair_args(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                   uint8_t mix_shift, int8_t mix_weight, const uint16_t* low_bits_buf,
                   uint32_t shift_bytes);

// Frames begin..count - 1 of write_pair_16, write_pair_24 and write_pair_24_q27.
void write_pair_16_from(const PairArgs& p, size_t begin);
void write_pair_24_from(const PairArgs& p, size_t begin);
void write_pair_24_q27_from(const PairArgs& p, size_t begin);

}  // namespace alac::matrix
