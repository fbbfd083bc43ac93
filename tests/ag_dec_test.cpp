// Residual decoder: code words, zero runs, block ends and bounds, through the portable form.
// Every form against the checked reference loop: stage_forms_check.
#include "ag_dec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ALACBitUtilities.h"
#include "ALACDecoder.h"
#include "bit_writer.h"
#include "stage_forms.h"
#include "test_seed.h"

namespace {

using alac_test::BitWriter;

constexpr int32_t kCanary = alac_test::kResidualCanary;

// "110 x1234/16": binary digits, and xHEX/BITS for a value of BITS bits.
std::vector<uint8_t> bits_of(const std::string& text, uint32_t* bit_count = nullptr) {
  BitWriter w;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    if (token[0] == 'x') {
      const size_t slash = token.find('/');
      w.put(static_cast<uint32_t>(std::stoul(token.substr(1, slash - 1), nullptr, 16)),
            static_cast<uint32_t>(std::stoul(token.substr(slash + 1))));
    } else {
      for (char ch : token) w.put_bit(ch == '1' ? 1u : 0u);
    }
  }
  if (bit_count != nullptr) *bit_count = w.bit_count();
  return w.bytes();
}

using alac_test::Decoded;
using alac_test::params_for;

using DecodeFn = ResidualBlockFn;

Decoded decode(const std::vector<uint8_t>& bytes, uint32_t lead, const EntropyParams& params,
               uint32_t count, uint32_t coded_bits, DecodeFn fn = &decode_residual_block) {
  const Decoded d = alac_test::decode_with(fn, bytes, lead, params, count, coded_bits);
  EXPECT_EQ(d.after, kCanary) << "stored past the block";
  return d;
}

TEST(ResidualDecoder, InitFillsEveryField) {
  EntropyParams p;
  init_entropy_params(&p, 10, 40, 14, 4096, 1024, 255);
  EXPECT_EQ(p.history_seed, 10u);
  EXPECT_EQ(p.history_start, 10u);
  EXPECT_EQ(p.history_gain, 40u);
  EXPECT_EQ(p.rice_cap, 14u);
  EXPECT_EQ(p.run_mask, 0x3FFFu);
  EXPECT_EQ(p.gain_complement, 472u);
  EXPECT_EQ(p.frame_samples, 4096u);
  EXPECT_EQ(p.block_samples, 1024u);
  EXPECT_EQ(p.run_cap, 255u);
  // 512 - gain wraps; rice caps of 32 and more give an all-ones run mask.
  init_entropy_params(&p, 0, 600, 0, 0, 0, 0);
  EXPECT_EQ(p.gain_complement, 0xFFFFFFA8u);
  EXPECT_EQ(p.run_mask, 0u);
  for (uint32_t cap : {31u, 32u, 40u}) {
    init_entropy_params(&p, 0, 0, cap, 0, 0, 0);
    EXPECT_EQ(p.run_mask, cap == 31 ? 0x7FFFFFFFu : 0xFFFFFFFFu) << "rice_cap " << cap;
  }
}

struct BlockCase {
  const char* name;
  uint32_t history;
  uint32_t gain;
  uint32_t rice_cap;
  uint32_t coded_bits;
  uint32_t lead;  // bits skipped before the block
  const char* bits;
  std::vector<int32_t> residuals;  // kCanary: left unwritten
  uint32_t bits_used;
  int32_t status;
};

// clang-format off
const BlockCase kBlockCases[] = {
    // k = 1 with any history below 512.
    {"K1Zero", 10, 0, 14, 16, 0, "0", {0}, 1, ALAC_OK},
    {"K1MinusOne", 10, 0, 14, 16, 0, "10", {-1}, 2, ALAC_OK},
    {"K1PlusOne", 10, 0, 14, 16, 0, "110", {1}, 3, ALAC_OK},
    {"K1LongestPrefix", 200, 0, 14, 16, 0, "111111110", {4}, 9, ALAC_OK},
    // History 2560 gives k = 3, 512 gives k = 2.
    {"K3FullField", 2560, 0, 14, 16, 0, "0101", {2}, 4, ALAC_OK},
    {"K3ShortFieldNextBitZero", 2560, 0, 14, 16, 0, "0000", {0}, 3, ALAC_OK},
    {"K3ShortFieldNextBitOne", 2560, 0, 14, 16, 0, "0001", {0}, 3, ALAC_OK},
    {"K2WithPrefix", 512, 0, 14, 16, 0, "1011", {-3}, 4, ALAC_OK},
    {"RiceCapLimitsK", 2560, 0, 2, 16, 0, "011", {1}, 3, ALAC_OK},
    // rice_cap 0: k = 0, magnitude 0, the terminating zero stays unread.
    {"RiceCapZero", 2560, 0, 0, 16, 0, "1100", {0}, 2, ALAC_OK},
    {"Escape16", 10, 0, 14, 16, 0, "111111111 x1234/16", {0x91A}, 25, ALAC_OK},
    {"Escape16AtOffset5", 10, 0, 14, 16, 5, "10101 111111111 xFFFF/16", {-32768}, 25, ALAC_OK},
    {"Escape32AtOffset7", 10, 0, 14, 32, 7, "1010101 111111111 x80000001/32", {-1073741825}, 41,
     ALAC_OK},
    {"Escape32Largest", 10, 0, 14, 32, 3, "000 111111111 xFFFFFFFE/32", {2147483647}, 41, ALAC_OK},
    {"EscapeWidthZero", 10, 0, 14, 0, 0, "111111111 1", {0}, 9, ALAC_OK},
    // A 33-bit escape keeps the low 32 bits of its field.
    {"Escape33KeepsLow32Bits", 10, 0, 14, 33, 2, "00 111111111 1 x00000005/32", {-3}, 42, ALAC_OK},
    // A magnitude of 65535 updates the history (k = 12 next); 65536 resets it to 65535 (k = 7).
    {"Magnitude65535KeepsHistory", 10, 40, 14, 20, 0, "111111111 x0FFFF/20 x0/12", {-32768, 0}, 41,
     ALAC_OK},
    {"Magnitude65536ResetsHistory", 10, 40, 14, 20, 0, "111111111 x10000/20 x0/12", {32768, 0}, 36,
     ALAC_OK},
    {"WorkedBlock", 10, 40, 14, 16, 0, "110 010 0 00 10", {1, 0, -1, 1}, 11, ALAC_OK},
    {"ZeroBitsAreNotZeroResiduals", 10, 40, 14, 16, 0, "x0/24", {0, -1, -1, -1, -1, -1}, 18,
     ALAC_OK},
    // History 10, gain 0: a zero run with kr = 4 follows every code word but the last.
    {"ZeroRunFillsTheBlock", 10, 0, 14, 16, 0, "0 00100", {0, 0, 0, 0}, 6, ALAC_OK},
    {"ZeroRunOneTooLong", 10, 0, 14, 16, 0, "0 00100", {0, kCanary, kCanary}, 6, ALAC_ERR_INVALID},
    {"ZeroRunOfZeroSetsTheFlag", 10, 0, 14, 16, 0, "0 0000 0", {0, -1}, 6, ALAC_OK},
    // History 2^30 wraps (history << 2) to 0: a zero run with its parameter clamped to 32 and an
    // all-ones mask, whose length 2^32 - 1 must not wrap the count.
    {"ZeroRunLengthCannotWrapTheCount", 1u << 30, 0, 32, 16, 0, "111111111 x0/16 10 x0/32",
     {0, kCanary, kCanary, kCanary}, 58, ALAC_ERR_INVALID},
    // Running out of input: a byte of zero bits holds eight residuals of k = 1.
    {"InputEndsBeforeTheBlock", 200, 0, 14, 16, 0, "x00/8",
     {0, 0, 0, 0, 0, 0, 0, 0, kCanary, kCanary}, 8, ALAC_ERR_INVALID},
    // A code word that crosses the end sees zero bits, and ending inside the byte at end_ptr is
    // accepted.
    {"CodeWordCrossingTheEndEndsOnEndByte", 200, 0, 14, 16, 0, "11111111", {4}, 9, ALAC_OK},
    {"EscapeRunningPastTheEnd", 200, 0, 14, 16, 0, "111111111 0000000", {0}, 25, ALAC_ERR_INVALID},
};
// clang-format on

void PrintTo(const BlockCase& c, std::ostream* os) {
  *os << c.name;
}

class ResidualBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(ResidualBlock, Decodes) {
  const BlockCase& tc = GetParam();
  const Decoded d = decode(bits_of(tc.bits), tc.lead, params_for(tc.history, tc.gain, tc.rice_cap),
                           static_cast<uint32_t>(tc.residuals.size()), tc.coded_bits);
  EXPECT_EQ(d.status, tc.status);
  EXPECT_EQ(d.residuals, tc.residuals);
  EXPECT_EQ(d.bits_used, tc.bits_used);
  EXPECT_EQ(d.position, tc.lead + tc.bits_used);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResidualBlock, testing::ValuesIn(kBlockCases),
                         [](const testing::TestParamInfo<BlockCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// An escaped run of 65535 leaves zero_run_flag clear, one of 65534 sets it.
TEST(ResidualDecoder, LongRunsAndTheFlag) {
  for (uint32_t run : {65534u, 65535u}) {
    SCOPED_TRACE("run " + std::to_string(run));
    BitWriter w;
    w.put_bit(0);  // residual 0 at history 10
    w.put_ones(9);
    w.put(run, 16);
    w.put_bit(0);  // k = 1 after the run
    const uint32_t count = run + 2;
    const Decoded d = decode(w.bytes(), 0, params_for(10, 0, 14), count, 16);
    ASSERT_EQ(d.status, ALAC_OK);
    EXPECT_EQ(d.bits_used, 27u);
    EXPECT_EQ(d.residuals.back(), run == 65535 ? 0 : -1);
    for (uint32_t i = 0; i + 1 < count; ++i) ASSERT_EQ(d.residuals[i], 0) << "index " << i;

    // The same with code words of zero bits after it, enough of them that the in-buffer loop
    // decodes the run and the word after it: against the checked reference loop.
    std::vector<uint8_t> longer = w.bytes();
    longer.resize(longer.size() + 24, 0);
    const uint32_t longer_count = count + 40;
    const Decoded fast = decode(longer, 0, params_for(10, 0, 14), longer_count, 16);
    const Decoded ref = decode(longer, 0, params_for(10, 0, 14), longer_count, 16,
                               &decode_residual_block_reference);
    ASSERT_EQ(fast.status, ref.status);
    ASSERT_EQ(fast.residuals, ref.residuals);
    ASSERT_EQ(fast.bits_used, ref.bits_used);
    ASSERT_EQ(fast.position, ref.position);
    EXPECT_EQ(fast.residuals[count - 1], run == 65535 ? 0 : -1);
  }
}

TEST(ResidualDecoder, EmptyBlockAndBadArguments) {
  const EntropyParams p = params_for(10, 40, 14);
  const std::vector<uint8_t> bytes = {0xFF, 0xFF};
  Decoded d = decode(bytes, 3, p, 0, 16);
  EXPECT_EQ(d.status, ALAC_OK);
  EXPECT_EQ(d.bits_used, 0u);
  EXPECT_EQ(d.position, 3u);
  // Standing inside the byte at end_ptr is not past the end; one byte further is.
  d = decode(bytes, 17, p, 0, 16);
  EXPECT_EQ(d.status, ALAC_OK);
  d = decode(bytes, 25, p, 0, 16);
  EXPECT_EQ(d.status, ALAC_ERR_INVALID);
  EXPECT_EQ(d.position, 25u);

  int32_t out = kCanary;
  uint32_t used = 7;
  BitCursor c;
  bits_init(&c, bytes.data(), 2);
  EXPECT_EQ(decode_residual_block(&p, nullptr, &out, 1, 16, &used), ALAC_ERR_INVALID);
  EXPECT_EQ(decode_residual_block(&p, &c, nullptr, 1, 16, &used), ALAC_ERR_INVALID);
  EXPECT_EQ(decode_residual_block(&p, &c, &out, 1, 16, nullptr), ALAC_ERR_INVALID);
  EXPECT_EQ(out, kCanary);
  EXPECT_EQ(used, 7u);
  EXPECT_EQ(bits_position(&c), 0u);
}

// Random residuals, coded by the test encoder with many tunings, several blocks back to back at
// arbitrary bit offsets, decoded from an exact-size buffer and again from one whose bytes past
// the end are all ones: every residual, every bit count and the record itself must come back.
TEST(ResidualDecoder, RandomBlocksRoundTrip) {
  const uint32_t seed = alac_test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const uint32_t kHistories[] = {0, 10, 40, 127, 200, 1000, 20000, 70000};
  const uint32_t kRiceLimits[] = {1, 2, 5, 14, 31, 32};
  const uint32_t kCodedBits[] = {16, 17, 20, 24, 25, 32};
  for (int trial = 0; trial < 60; ++trial) {
    alac_test::EntropyTuning tune;
    tune.history_init = kHistories[rng() % 8];
    tune.gain = (40u * (rng() % 8)) >> 2;
    tune.rice_limit = kRiceLimits[rng() % 6];
    const uint32_t coded_bits = kCodedBits[rng() % 6];
    const EntropyParams params = params_for(tune.history_init, tune.gain, tune.rice_limit);

    BitWriter w;
    const uint32_t lead = rng() % 8;
    w.put(0, lead);
    std::vector<std::vector<int32_t>> blocks(1 + rng() % 3);
    std::vector<uint32_t> block_bits;
    for (auto& block : blocks) {
      block.resize(1 + rng() % 600);
      const int64_t big = static_cast<int64_t>((1ull << (coded_bits - 1)) - 1);
      for (size_t i = 0; i < block.size(); ++i) {
        const uint32_t kind = rng() % 10;
        if (kind < 2) {
          const size_t run = rng() % 80;
          for (size_t j = 0; j < run && i < block.size(); ++j) block[i++] = 0;
          if (i == block.size()) break;
        }
        if (kind < 7) {
          block[i] = static_cast<int32_t>(rng() % 41) - 20;
        } else {
          block[i] = static_cast<int32_t>(static_cast<int64_t>(rng() % (2 * big)) - big);
        }
      }
      const uint32_t before = w.bit_count();
      alac_test::put_residuals(w, block, tune, coded_bits);
      block_bits.push_back(w.bit_count() - before);
    }
    const std::vector<uint8_t> bytes = w.bytes();
    std::vector<uint8_t> padded(bytes.size() + 8, 0xFF);
    std::copy(bytes.begin(), bytes.end(), padded.begin());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());

    for (const uint8_t* base :
         {static_cast<const uint8_t*>(exact.get()), static_cast<const uint8_t*>(padded.data())}) {
      BitCursor c;
      bits_init(&c, base, static_cast<uint32_t>(bytes.size()));
      bits_skip(&c, lead);
      for (size_t b = 0; b < blocks.size(); ++b) {
        std::unique_ptr<int32_t[]> out(new int32_t[blocks[b].size()]);
        uint32_t used = 0;
        const EntropyParams before = params;
        ASSERT_EQ(decode_residual_block(&params, &c, out.get(),
                                        static_cast<uint32_t>(blocks[b].size()), coded_bits, &used),
                  ALAC_OK)
            << "trial " << trial << " block " << b;
        ASSERT_EQ(used, block_bits[b]) << "trial " << trial << " block " << b;
        ASSERT_EQ(std::vector<int32_t>(out.get(), out.get() + blocks[b].size()), blocks[b])
            << "trial " << trial << " block " << b;
        ASSERT_EQ(std::memcmp(&before, &params, sizeof(params)), 0);
      }
    }
  }
}

}  // namespace
