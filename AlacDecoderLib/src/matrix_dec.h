// Stereo unmixing and sample writers: put an element's rebuilt channels into the caller's output
// at the output width. 16- and 24-bit output is planar, 20- and 32-bit output interleaved with
// `stride` samples per frame. Outputs are little-endian; `out` needs no particular alignment.
// The writers trust count, stride and the buffers: bounds are the caller's.
//
// The module's words (the _q15 and _q27 writers, planar like the 16- and 24-bit ones): each
// value is first formed as by the packed writer of the stream's depth, then stored once as the
// word the host takes: Q27 is the depth's sign-extended sample times 2^(28 - depth) in 32 bits,
// Q15 the 24-bit sample's bits 8..23 in 16 bits. Like write_pair_16, the 16-bit forms merge no
// low bits.
#pragma once

#include <cstdint>

void write_pair_16(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                   uint8_t mix_shift, int8_t mix_weight);
void write_pair_20(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                   uint8_t mix_shift, int8_t mix_weight);
void write_pair_24(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                   uint8_t mix_shift, int8_t mix_weight, const uint16_t* low_bits_buf,
                   uint32_t shift_bytes);
void write_pair_32(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                   uint8_t mix_shift, int8_t mix_weight, const uint16_t* low_bits_buf,
                   uint32_t shift_bytes);
void write_single_20(const int32_t* a, void* out, uint32_t stride, int32_t count);
void write_single_24(const int32_t* a, void* out, uint32_t stride, int32_t count);
void write_single_24_lowbits(const int32_t* a, const uint16_t* low_bits_buf, void* out,
                             uint32_t stride, int32_t count, uint32_t shift_bytes);
void write_single_32(const int32_t* a, void* out, uint32_t stride, int32_t count);
void write_single_32_lowbits(const int32_t* a, const uint16_t* low_bits_buf, void* out,
                             uint32_t stride, int32_t count, uint32_t shift_bytes);

void write_pair_16_q27(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                       int32_t count, uint8_t mix_shift, int8_t mix_weight);
void write_pair_24_q15(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                       int32_t count, uint8_t mix_shift, int8_t mix_weight,
                       const uint16_t* low_bits_buf, uint32_t shift_bytes);
void write_pair_24_q27(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                       int32_t count, uint8_t mix_shift, int8_t mix_weight,
                       const uint16_t* low_bits_buf, uint32_t shift_bytes);
void write_single_16_q27(const int32_t* a, void* out, uint32_t stride, int32_t count);
void write_single_24_q15(const int32_t* a, const uint16_t* low_bits_buf, void* out, uint32_t stride,
                         int32_t count, uint32_t shift_bytes);
void write_single_24_q27(const int32_t* a, const uint16_t* low_bits_buf, void* out, uint32_t stride,
                         int32_t count, uint32_t shift_bytes);
