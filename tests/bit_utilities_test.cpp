// Bit reader: field values, cursor movement, and never a byte outside the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ALACBitUtilities.h"
#include "test_seed.h"

namespace {

uintptr_t addr(const uint8_t* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// The buffer's own bytes in an allocation of exactly that size, so that ASan flags any byte
// fetched beyond it.
struct ExactBuffer {
  explicit ExactBuffer(const std::vector<uint8_t>& bytes)
      : size(static_cast<uint32_t>(bytes.size())), data(new uint8_t[bytes.size()]) {
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  BitCursor cursor() const {
    BitCursor c;
    bits_init(&c, data.get(), size);
    return c;
  }
  uint32_t size;
  std::unique_ptr<uint8_t[]> data;
};

TEST(BitReader, WorkedExample) {
  const ExactBuffer buf({0xA5, 0x3C, 0x0F});
  BitCursor c = buf.cursor();
  EXPECT_EQ(bits_position(&c), 0u);
  EXPECT_EQ(bits_read_small(&c, 3), 5u);
  EXPECT_EQ(bits_read(&c, 12), 0x29Eu);
  EXPECT_EQ(c.byte_ptr, buf.data.get() + 1);
  EXPECT_EQ(c.bit_offset, 7u);
  EXPECT_EQ(bits_position(&c), 15u);
  EXPECT_EQ(bits_read_bit(&c), 0u);
  EXPECT_EQ(c.byte_ptr, buf.data.get() + 2);
  EXPECT_EQ(c.bit_offset, 0u);
  EXPECT_EQ(bits_position(&c), 16u);

  // 16 bits at offset 7 come from three bytes.
  c = buf.cursor();
  bits_skip(&c, 7);
  EXPECT_EQ(bits_read(&c, 16), 0x9E07u);
  EXPECT_EQ(bits_position(&c), 23u);
}

TEST(BitReader, ReadSmallOfEightAtByteBoundaryTakesTheWholeByte) {
  const ExactBuffer buf({0x12, 0xC3});
  BitCursor c = buf.cursor();
  bits_skip(&c, 8);
  EXPECT_EQ(bits_read_small(&c, 8), 0xC3u);
  EXPECT_EQ(c.byte_ptr, c.end_ptr);
  EXPECT_EQ(c.bit_offset, 0u);
}

TEST(BitReader, AlignByte) {
  const ExactBuffer buf({0xFF, 0xFF});
  BitCursor c = buf.cursor();
  bits_align_byte(&c);
  EXPECT_EQ(bits_position(&c), 0u);
  bits_skip(&c, 3);
  bits_align_byte(&c);
  EXPECT_EQ(bits_position(&c), 8u);
  EXPECT_EQ(c.bit_offset, 0u);
  bits_align_byte(&c);
  EXPECT_EQ(bits_position(&c), 8u);
}

TEST(BitReader, SkipRunsPastTheEndAndKeepsCounting) {
  const ExactBuffer buf({0xAB, 0xCD});
  BitCursor c = buf.cursor();
  bits_skip(&c, 0);
  EXPECT_EQ(bits_position(&c), 0u);
  bits_skip(&c, 21);  // into the byte at end_ptr: not yet past it
  EXPECT_EQ(c.byte_ptr, c.end_ptr);
  EXPECT_EQ(c.bit_offset, 5u);
  bits_skip(&c, 4);
  EXPECT_GT(addr(c.byte_ptr), addr(c.end_ptr));
  EXPECT_EQ(c.bit_offset, 1u);
  EXPECT_EQ(bits_position(&c), 25u);
  EXPECT_GT(bits_position(&c), buf.size * 8);
  // Far beyond the buffer every read delivers zero bits and touches nothing.
  bits_skip(&c, 1000000);
  EXPECT_EQ(bits_read(&c, 16), 0u);
  EXPECT_EQ(bits_read_small(&c, 8), 0u);
  EXPECT_EQ(bits_read_bit(&c), 0u);
  bits_align_byte(&c);
  EXPECT_EQ(bits_position(&c), 1000056u);
}

// Bit i of the stream as the reader must see it: zero past the buffer's end.
uint32_t model_bits(const std::vector<uint8_t>& bytes, uint64_t pos, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t p = pos + i;
    const uint32_t bit = p < bytes.size() * 8u ? (bytes[p >> 3] >> (7 - (p & 7))) & 1u : 0u;
    v = (v << 1) | bit;
  }
  return v;
}

// Random mixes of every operation over short buffers, read both from an exact-size allocation
// and from one whose bytes past the end are all ones: every value and position must match the
// model, so nothing beyond the end ever reaches a result.
TEST(BitReader, RandomOperationsMatchModelNearAndPastTheEnd) {
  const uint32_t seed = alac_test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<uint8_t> bytes(rng() % 9);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    const ExactBuffer exact(bytes);
    std::vector<uint8_t> padded(bytes.size() + 4, 0xFF);
    std::copy(bytes.begin(), bytes.end(), padded.begin());

    BitCursor a = exact.cursor();
    BitCursor b;
    bits_init(&b, padded.data(), static_cast<uint32_t>(bytes.size()));
    uint64_t pos = 0;
    for (int op = 0; op < 24 && pos < 32 * 8; ++op) {
      const uint32_t kind = rng() % 5;
      uint32_t n = 0;
      uint32_t got_a = 0;
      uint32_t got_b = 0;
      if (kind == 0) {
        n = 1 + rng() % 16;
        got_a = bits_read(&a, n);
        got_b = bits_read(&b, n);
      } else if (kind == 1) {
        n = 1 + rng() % 8;
        got_a = bits_read_small(&a, static_cast<uint8_t>(n));
        got_b = bits_read_small(&b, static_cast<uint8_t>(n));
      } else if (kind == 2) {
        n = 1;
        got_a = bits_read_bit(&a);
        got_b = bits_read_bit(&b);
      } else if (kind == 3) {
        const uint32_t skip = rng() % 20;
        bits_skip(&a, skip);
        bits_skip(&b, skip);
        pos += skip;
      } else {
        bits_align_byte(&a);
        bits_align_byte(&b);
        pos = (pos + 7) & ~uint64_t{7};
      }
      if (kind <= 2) {
        const uint32_t want = model_bits(bytes, pos, n);
        ASSERT_EQ(got_a, want) << "trial " << trial << " op " << op << " pos " << pos;
        ASSERT_EQ(got_b, want) << "trial " << trial << " op " << op << " pos " << pos;
        pos += n;
      }
      ASSERT_EQ(bits_position(&a), pos);
      ASSERT_EQ(bits_position(&b), pos);
      ASSERT_EQ(a.bit_offset, pos & 7);
      ASSERT_EQ(addr(a.byte_ptr) - addr(exact.data.get()), pos >> 3);
    }
  }
}

// A copied cursor reads on independently of the original.
TEST(BitReader, CopiedCursorIsIndependent) {
  const ExactBuffer buf({0x5A, 0xF3, 0xC0});
  BitCursor c = buf.cursor();
  bits_skip(&c, 4);
  BitCursor copy = c;
  bits_skip(&c, 8);
  EXPECT_EQ(bits_read(&copy, 8), 0xAFu);
  EXPECT_EQ(bits_read(&c, 8), 0x3Cu);
  EXPECT_EQ(bits_position(&copy), 12u);
}

}  // namespace
