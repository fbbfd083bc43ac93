// Sample writers: unmixing, low-bits merge, encodings and placement, byte for byte, into an
// odd-aligned buffer whose untouched bytes must keep their canary.
#include "matrix_dec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A written byte equal to this value reads back as untouched, so expected samples must avoid the
// byte 0xCD: a case that expects it as data could not pass.
constexpr uint8_t kCanary = 0xCD;
// Lies outside 0..255, so it can't collide with a stored byte; this is why Bytes holds int rather
// than uint8_t.
constexpr int kUntouched = -1;
constexpr size_t kGuard = 8;

enum class Writer {
  kPair16,
  kPair20,
  kPair24,
  kPair32,
  kSingle20,
  kSingle24,
  kSingle24Low,
  kSingle32,
  kSingle32Low
};

using Bytes = std::vector<int>;

// Lowest byte first, whatever the machine's own order: le(0x683456, 3) gives 56 34 68. Bits above
// the n bytes are dropped, so le16(-70000), which is 0xFFFEEE90, gives 90 EE.
Bytes le(uint32_t v, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<int>((v >> (8 * i)) & 0xFF));
  return out;
}
Bytes le16(int32_t v) {
  return le(static_cast<uint32_t>(v), 2);
}
// A 20-bit sample sits in the top of a 3-byte word with its low four bits zero: -1 becomes F0 FF
// FF.
Bytes le20(int32_t v) {
  return le(static_cast<uint32_t>(v) << 4, 3);
}
Bytes le24(int32_t v) {
  return le(static_cast<uint32_t>(v), 3);
}
Bytes le32(int32_t v) {
  return le(static_cast<uint32_t>(v), 4);
}
// Counts bytes, not samples: a skipped 20-bit slot is gap(3), and the two slots skipped by a
// 32-bit single at stride 3 are gap(8).
Bytes gap(int n) {
  return Bytes(static_cast<size_t>(n), kUntouched);
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct WriterCase {
  const char* name;
  Writer writer;
  std::vector<int32_t> a;
  std::vector<int32_t> b;
  // One entry per sample for the single writers. Pairs interleave them as a[0], b[0], a[1], b[1].
  std::vector<uint16_t> low_bits;
  // Counted in samples, not bytes. The 16-bit and 24-bit cases expect packed output even at a
  // larger stride, with all of the first channel before the second; the 20-bit and 32-bit cases
  // expect one frame every stride slots.
  uint32_t stride;
  int32_t count;
  // For pairs the first output is a + b - ((b * weight) >> shift) and the second is the first
  // minus b. With a = 100, b = 7, shift 1 and weight 1 that is 107 - 3 = 104, then 97. Weight 0
  // passes a and b through.
  uint8_t mix_shift;
  int8_t mix_weight;
  // Number of low bytes appended below each sample: with 2, sample 0x12 and low bits 0x3456 give
  // 0x123456. With 0 the low bits must have no effect.
  uint32_t shift_bytes;
  Bytes expected;  // kUntouched: the canary stays
};

// Fields a writer doesn't take are ignored. An enumerator without a case here would write nothing,
// which the zero-count test would accept.
void run(const WriterCase& tc, void* out) {
  const int32_t* a = tc.a.data();
  const int32_t* b = tc.b.data();
  const uint16_t* low = tc.low_bits.data();
  switch (tc.writer) {
    case Writer::kPair16:
      write_pair_16(a, b, out, tc.stride, tc.count, tc.mix_shift, tc.mix_weight);
      break;
    case Writer::kPair20:
      write_pair_20(a, b, out, tc.stride, tc.count, tc.mix_shift, tc.mix_weight);
      break;
    case Writer::kPair24:
      write_pair_24(a, b, out, tc.stride, tc.count, tc.mix_shift, tc.mix_weight, low,
                    tc.shift_bytes);
      break;
    case Writer::kPair32:
      write_pair_32(a, b, out, tc.stride, tc.count, tc.mix_shift, tc.mix_weight, low,
                    tc.shift_bytes);
      break;
    case Writer::kSingle20:
      write_single_20(a, out, tc.stride, tc.count);
      break;
    case Writer::kSingle24:
      write_single_24(a, out, tc.stride, tc.count);
      break;
    case Writer::kSingle24Low:
      write_single_24_lowbits(a, low, out, tc.stride, tc.count, tc.shift_bytes);
      break;
    case Writer::kSingle32:
      write_single_32(a, out, tc.stride, tc.count);
      break;
    case Writer::kSingle32Low:
      write_single_32_lowbits(a, low, out, tc.stride, tc.count, tc.shift_bytes);
      break;
  }
}

// Writes into storage at an odd address; returns the bytes of the expected region, with the
// guard bytes on both sides required to keep the canary.
Bytes written(const WriterCase& tc) {
  // Nine canary bytes precede the region and eight follow it. The extra one makes the offset odd,
  // so a writer can't rely on aligned stores.
  std::vector<uint8_t> storage(tc.expected.size() + 2 * kGuard + 1, kCanary);
  uint8_t* out = storage.data() + kGuard + 1;
  run(tc, out);
  for (size_t i = 0; i < storage.size(); ++i) {
    const bool inside = i >= kGuard + 1 && i < kGuard + 1 + tc.expected.size();
    if (!inside) {
      // A non-fatal check, since a fatal one can't be used in a function that returns a value;
      // every damaged guard byte is reported and the region is still compared.
      EXPECT_EQ(storage[i], kCanary) << "guard byte " << i << " written";
    }
  }
  Bytes got;
  for (size_t i = 0; i < tc.expected.size(); ++i) {
    got.push_back(out[i] == kCanary ? kUntouched : out[i]);
  }
  return got;
}

// All entries are non-zero, so merging them by mistake would change the output. The case table
// copies this vector while it is initialized, so the definition has to stay above it.
const std::vector<uint16_t> kGarbageLowBits = {0xFFFF, 0xEEEE, 0xDDDD, 0xBBBB};

// clang-format off
const WriterCase kWriterCases[] = {
    {"Pair16UnmixWeight1Shift1", Writer::kPair16, {100, -1}, {7, 2}, {}, 5, 2, 1, 1, 0,
     cat({le16(104), le16(0), le16(97), le16(-2)})},
    {"Pair16CopyTruncatesWhateverTheShift", Writer::kPair16, {0x12345, -70000, 1}, {3, 4, -1}, {},
     9, 3, 200, 0, 0, cat({le16(0x2345), le16(-70000), le16(1), le16(3), le16(4), le16(-1)})},
    {"Pair20InterleavedStride3", Writer::kPair20, {1, -1}, {2, 0x7FFFF}, {}, 3, 2, 0, 0, 0,
     cat({le20(1), le20(2), gap(3), le20(-1), le20(0x7FFFF)})},
    {"Pair20UnmixWeightMinus1Shift0", Writer::kPair20, {5}, {3}, {}, 2, 1, 0, -1, 0,
     cat({le20(11), le20(8)})},
    {"Pair24PlanarIgnoresLowBitsWithoutShiftBytes", Writer::kPair24, {-2, 0x123456}, {1, -0x800000},
     kGarbageLowBits, 7, 2, 0, 0, 0, cat({le24(-2), le24(0x123456), le24(1), le24(-0x800000)})},
    {"Pair24UnmixAndMergeTwoBytes", Writer::kPair24, {100}, {7}, {0x3456, 0x0001}, 1, 1, 1, 1, 2,
     cat({le24(0x683456), le24(0x610001)})},
    {"Pair24MergeOneByteWithoutUnmix", Writer::kPair24, {0x12}, {-1}, {0x34, 0xAB}, 1, 1, 0, 0, 1,
     cat({le24(0x1234), le24(-85)})},
    {"Pair32InterleavedMergeOneByte", Writer::kPair32, {0x12, -1}, {0x7F, 0}, {0x34, 0xAB, 0xFF, 1},
     3, 2, 0, 0, 1, cat({le32(0x1234), le32(0x7FAB), gap(4), le32(-1), le32(1)})},
    // Shifts of 32 and more fill with the sign: (1 x -7) >> 40 is -1, (1 x 7) >> 40 is 0.
    {"Pair32MixShift40FillsTheSign", Writer::kPair32, {10, 10}, {-7, 7}, {}, 2, 2, 40, 1, 0,
     cat({le32(4), le32(11), le32(17), le32(10)})},
    {"Pair32MixShift255FillsTheSign", Writer::kPair32, {10}, {-7}, {}, 2, 1, 255, 1, 0,
     cat({le32(4), le32(11)})},
    {"Pair32UnmixIgnoresLowBitsWithoutShiftBytes", Writer::kPair32, {100}, {7}, kGarbageLowBits, 2,
     1, 1, 1, 0, cat({le32(104), le32(97)})},
    // 127 x 0x7FFFFFFF and the sums wrap in 32 bits.
    {"Pair32UnmixWraps", Writer::kPair32, {0x7FFFFFFF}, {0x7FFFFFFF}, {}, 2, 1, 0, 127, 0,
     cat({le32(static_cast<int32_t>(0x8000007Du)), le32(0x7E)})},
    {"Single20Stride3", Writer::kSingle20, {1, -1}, {}, {}, 3, 2, 0, 0, 0,
     cat({le20(1), gap(6), le20(-1)})},
    {"Single24Planar", Writer::kSingle24, {-2, 0x7FFFFF}, {}, {}, 4, 2, 0, 0, 0,
     cat({le24(-2), le24(0x7FFFFF)})},
    {"Single24MergeTwoBytes", Writer::kSingle24Low, {0x12}, {}, {0x3456}, 1, 1, 0, 0, 2,
     le24(0x123456)},
    {"Single24MergeOneByte", Writer::kSingle24Low, {0x12, -1}, {}, {0x34, 0x56}, 1, 2, 0, 0, 1,
     cat({le24(0x1234), le24(-170)})},
    {"Single24LowBitsShiftBytesZero", Writer::kSingle24Low, {0x12}, {}, {0x3456}, 1, 1, 0, 0, 0,
     le24(0x12)},
    {"Single32Stride3", Writer::kSingle32, {1, 2, 3}, {}, {}, 3, 3, 0, 0, 0,
     cat({le32(1), gap(8), le32(2), gap(8), le32(3)})},
    {"Single32MergeTwoBytesStride2", Writer::kSingle32Low, {0x12, -1}, {}, {0x3456, 0xFFFF}, 2, 2,
     0, 0, 2, cat({le32(0x123456), gap(4), le32(-1)})},
    {"Single32LowBitsShiftBytesZero", Writer::kSingle32Low, {-5}, {}, {0x1234}, 1, 1, 0, 0, 0,
     le32(-5)},
};
// clang-format on

void PrintTo(const WriterCase& c, std::ostream* os) {
  *os << c.name;
}

class WriterOutput : public testing::TestWithParam<WriterCase> {};

TEST_P(WriterOutput, WritesExactBytes) {
  const WriterCase& tc = GetParam();
  EXPECT_EQ(written(tc), tc.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterOutput, testing::ValuesIn(kWriterCases),
                         [](const testing::TestParamInfo<WriterCase>& param_info) {
                           // GoogleTest requires these names to be unique and made of letters,
                           // digits and underscores.
                           return std::string(param_info.param.name);
                         });

TEST(Writers, CountZeroOrNegativeWritesNothing) {
  const Writer kAll[] = {Writer::kPair16,      Writer::kPair20,   Writer::kPair24,
                         Writer::kPair32,      Writer::kSingle20, Writer::kSingle24,
                         Writer::kSingle24Low, Writer::kSingle32, Writer::kSingle32Low};
  for (Writer writer : kAll) {
    // The negative count catches a loop that stops only on reaching zero or that treats the count
    // as unsigned.
    for (int32_t count : {0, -3}) {
      // The cases here have an empty name, so the trace is what identifies a failing writer, by
      // its position in the enum.
      SCOPED_TRACE("writer " + std::to_string(static_cast<int>(writer)) + " count " +
                   std::to_string(count));
      // Real samples, a non-zero weight and one shift byte are supplied so that only the count can
      // hold a writer back. The 24 bytes are three frames of two 32-bit slots.
      const WriterCase tc{"", writer, {1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10, 11, 12}, 2, count,
                          1,  1,      1,         gap(24)};
      EXPECT_EQ(written(tc), gap(24));
    }
  }
}

}  // namespace
