// Bit reader over one compressed frame held in memory, most significant bit first.
//
// The cursor is a plain value: copying it gives an independent second reader over the same
// bytes. No operation reports running past the end; callers compare byte_ptr with end_ptr at
// element boundaries. Bits that lie beyond end_ptr read as zero, and no operation ever touches
// memory outside [end_ptr - byte_count, end_ptr).
#pragma once

#include <cstdint>

struct BitCursor {
  const uint8_t* byte_ptr;  // byte holding the next unread bit; may run past end_ptr
  const uint8_t* end_ptr;   // one past the last byte of the buffer
  uint32_t bit_offset;      // bits of *byte_ptr already consumed, 0..7, from the MSB
  uint32_t byte_count;      // size of the buffer as given to bits_init
};
static_assert(sizeof(void*) != 4 || sizeof(BitCursor) == 16, "four words on a 32-bit target");

void bits_init(BitCursor* cursor, const uint8_t* buffer, uint32_t byte_count);
// Next num_bits (1..16) bits as an unsigned big-endian number.
uint32_t bits_read(BitCursor* cursor, uint32_t num_bits);
// Next num_bits (1..8) bits.
uint8_t bits_read_small(BitCursor* cursor, uint8_t num_bits);
uint8_t bits_read_bit(BitCursor* cursor);
// Advances without fetching; any size.
void bits_skip(BitCursor* cursor, uint32_t num_bits);
void bits_align_byte(BitCursor* cursor);
// Bits consumed since the start of the buffer; keeps counting past the end.
uint32_t bits_position(const BitCursor* cursor);
