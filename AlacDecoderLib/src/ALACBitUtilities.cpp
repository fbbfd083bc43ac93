// Bit reader: fixed windows of whole bytes, most significant bit first, with no end tests for
// the caller to pay for.
//
// The cursor may run past end_ptr (skips move it freely), so it is advanced and compared through
// uintptr_t, never through pointer arithmetic outside the buffer. A window is fetched straight
// from memory while it lies wholly inside the buffer; near the end a tail path loads only the
// bytes inside [start, end_ptr) and supplies zero for the rest. A read that lies inside the
// buffer therefore never depends on what lies beyond it, and a read that crosses the end sees
// zero bits past it.
#include "ALACBitUtilities.h"

#include <cassert>
#include <cstdint>

#include "alac_intops.h"

namespace {

// kByteOffsetMask masks bit_offset, 0..7.
using alac::kBitsPerByte;
using alac::kByteOffsetMask;
constexpr uint32_t kReadWindowBytes = 3;  // bits_read: b0 b1 b2
constexpr uint32_t kReadWindowBits = kReadWindowBytes * kBitsPerByte;
constexpr uint32_t kReadWindowMask = 0xFFFFFF;
[[maybe_unused]] constexpr uint32_t kReadMaxBits = 16;  // callers read at most 16 bits at once
constexpr uint32_t kSmallWindowBytes = 2;               // bits_read_small: b0 b1
constexpr uint32_t kSmallWindowBits = kSmallWindowBytes * kBitsPerByte;
constexpr uint32_t kSmallWindowMask = 0xFFFF;
[[maybe_unused]] constexpr uint32_t kSmallMaxBits = 8;
constexpr uint32_t kByteMask = 0xFF;

// Bytes that may still be fetched at byte_ptr: 0 once the cursor stands at or past end_ptr.
inline uintptr_t bytes_left(const BitCursor* cursor) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(cursor->byte_ptr);
  const uintptr_t e = reinterpret_cast<uintptr_t>(cursor->end_ptr);
  return p < e ? e - p : 0;
}

// Big-endian window of kBytes bytes at byte_ptr; bytes at or past end_ptr read as zero.
template <uint32_t kBytes>
inline uint32_t fetch_window(const BitCursor* cursor) {
  return alac::load_be_bounded<kBytes, uint32_t>(cursor->byte_ptr, 0, bytes_left(cursor));
}

// Moves the cursor num_bits forward; 64-bit so that offset + num_bits cannot wrap.
inline void advance(BitCursor* cursor, uint64_t num_bits) {
  const uint64_t t = cursor->bit_offset + num_bits;
  cursor->byte_ptr = reinterpret_cast<const uint8_t*>(
      reinterpret_cast<uintptr_t>(cursor->byte_ptr) + static_cast<uintptr_t>(t >> 3));
  cursor->bit_offset = static_cast<uint32_t>(t) & kByteOffsetMask;
}

}  // namespace

void bits_init(BitCursor* cursor, const uint8_t* buffer, uint32_t byte_count) {
  cursor->byte_ptr = buffer;
  cursor->end_ptr = buffer + byte_count;
  cursor->bit_offset = 0;
  cursor->byte_count = byte_count;
}

uint32_t bits_read(BitCursor* cursor, uint32_t num_bits) {
  assert(num_bits >= 1 && num_bits <= kReadMaxBits);
  const uint32_t w = fetch_window<kReadWindowBytes>(cursor);
  const uint32_t result =
      ((w << cursor->bit_offset) & kReadWindowMask) >> (kReadWindowBits - num_bits);
  advance(cursor, num_bits);
  return result;
}

uint8_t bits_read_small(BitCursor* cursor, uint8_t num_bits) {
  assert(num_bits >= 1 && num_bits <= kSmallMaxBits);
  const uint32_t w = fetch_window<kSmallWindowBytes>(cursor);
  const uint32_t result =
      (((w << cursor->bit_offset) & kSmallWindowMask) >> (kSmallWindowBits - num_bits)) & kByteMask;
  advance(cursor, num_bits);
  return static_cast<uint8_t>(result);
}

uint8_t bits_read_bit(BitCursor* cursor) {
  const uint32_t b = fetch_window<1>(cursor);
  const uint32_t result = (b >> (kByteOffsetMask - cursor->bit_offset)) & 1u;
  advance(cursor, 1);
  return static_cast<uint8_t>(result);
}

void bits_skip(BitCursor* cursor, uint32_t num_bits) {
  advance(cursor, num_bits);
}

void bits_align_byte(BitCursor* cursor) {
  if (cursor->bit_offset != 0) advance(cursor, kBitsPerByte - cursor->bit_offset);
}

uint32_t bits_position(const BitCursor* cursor) {
  // Start of the buffer is end_ptr - byte_count; the difference wraps modulo 2^32 on purpose.
  const uintptr_t consumed = reinterpret_cast<uintptr_t>(cursor->byte_ptr) -
                             reinterpret_cast<uintptr_t>(cursor->end_ptr) + cursor->byte_count;
  return static_cast<uint32_t>(consumed) * kBitsPerByte + cursor->bit_offset;
}
