// Every form of every stage in the decoder's table that this processor runs, portable ones
// included, against the stage's reference on the same inputs: the residual decoder against its
// checked loop, the predictor against its literal adaptation rule, the pair writers against
// their rule written out here. Random inputs come from one seed, printed at the start; `--seed
// N` (or ALAC_TEST_SEED=N) replays a run. A new form is one line in its stage's list below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ALACBitUtilities.h"
#include "ALACDecoder.h"
#include "ag_dec.h"
#include "alac_stages.h"
#include "bit_writer.h"
#include "dp_dec.h"
#include "matrix_dec.h"
#include "predictor_model.h"
#include "stage_forms.h"
#include "test_seed.h"

#if defined(ALAC_STAGES_X86)
#include "x86/stages_x86.h"
#endif
#if defined(ALAC_STAGES_ARM) || defined(ALAC_CHECK_ARM_FORMS)
#include "arm/stages_arm.h"
#endif

namespace {

using alac_test::BitWriter;

template <typename Fn>
struct Form {
  const char* name;
  Fn fn;
};

#if defined(ALAC_STAGES_X86)
bool has(uint32_t features) {
  return (alac::x86::cpu_features() & features) == features;
}
#endif

// The forms of each table entry that this processor runs, the portable one first.
std::vector<Form<ResidualBlockFn>> residual_forms() {
  std::vector<Form<ResidualBlockFn>> forms{{"portable", &decode_residual_block}};
#if defined(ALAC_STAGES_X86)
  if (has(alac::x86::kCpuBmi2 | alac::x86::kCpuAvx2)) {
    forms.push_back({"bmi2", &decode_residual_block_bmi2});
  }
#endif
#if defined(ALAC_STAGES_ARM) || defined(ALAC_CHECK_ARM_FORMS)
  forms.push_back({"armv7", &decode_residual_block_armv7});
#endif
  return forms;
}

std::vector<Form<PredictBlockFn>> predictor_forms() {
  std::vector<Form<PredictBlockFn>> forms{{"portable", &dynamic_predict_block},
                                          {"loop", &dynamic_predict_block_loop},
                                          {"masked", &dynamic_predict_block_masked}};
#if defined(ALAC_STAGES_X86)
  forms.push_back({"sse2", &dynamic_predict_block_sse2});
  if (has(alac::x86::kCpuAvx)) forms.push_back({"avx", &dynamic_predict_block_avx});
  if (has(alac::x86::kCpuAvx2)) forms.push_back({"avx2", &dynamic_predict_block_avx2});
#endif
#if defined(ALAC_STAGES_ARM) || defined(ALAC_CHECK_ARM_FORMS)
  forms.push_back({"armv7", &dynamic_predict_block_armv7});
  forms.push_back({"armv7 loop", &dynamic_predict_block_armv7_loop});
#endif
  return forms;
}

std::vector<Form<PredictPairFn>> pair_predictor_forms() {
  std::vector<Form<PredictPairFn>> forms{{"portable", &dynamic_predict_pair}};
#if defined(ALAC_STAGES_X86)
  forms.push_back({"sse2", &predict_pair_by_blocks<&dynamic_predict_block_sse2>});
  if (has(alac::x86::kCpuAvx)) {
    forms.push_back({"avx", &predict_pair_by_blocks<&dynamic_predict_block_avx>});
  }
  if (has(alac::x86::kCpuAvx2)) forms.push_back({"avx2", &dynamic_predict_pair_avx2});
#endif
#if defined(ALAC_STAGES_ARM) || defined(ALAC_CHECK_ARM_FORMS)
  forms.push_back({"armv7", &predict_pair_by_blocks<&dynamic_predict_block_armv7>});
#endif
  return forms;
}

// The pair writers of one output width and word: those without low bits (16, 20) or with them
// (24, 32). The module's words (kQ15, kQ27) have writers for the 16- and 24-bit streams.
struct PairWriterForms {
  uint32_t width;
  alac::OutputWord word;
  std::vector<Form<PairWriterFn>> plain;
  std::vector<Form<PairLowBitsWriterFn>> low_bits;
};

constexpr alac::OutputWord kPacked = alac::OutputWord::kPacked;
constexpr alac::OutputWord kQ15 = alac::OutputWord::kQ15;
constexpr alac::OutputWord kQ27 = alac::OutputWord::kQ27;

std::vector<PairWriterForms> pair_writer_forms() {
  std::vector<PairWriterForms> widths{
      {16, kPacked, {{"portable", &write_pair_16}}, {}},
      {20, kPacked, {{"portable", &write_pair_20}}, {}},
      {24, kPacked, {}, {{"portable", &write_pair_24}}},
      {32, kPacked, {}, {{"portable", &write_pair_32}}},
      {16, kQ27, {{"portable", &write_pair_16_q27}}, {}},
      {24, kQ15, {}, {{"portable", &write_pair_24_q15}}},
      {24, kQ27, {}, {{"portable", &write_pair_24_q27}}},
  };
#if defined(ALAC_STAGES_X86)
  if (has(alac::x86::kCpuAvx2)) {
    widths[0].plain.push_back({"avx2", &write_pair_16_avx2});
    widths[2].low_bits.push_back({"avx2", &write_pair_24_avx2});
    widths[6].low_bits.push_back({"avx2", &write_pair_24_q27_avx2});
  }
#endif
  return widths;
}

// The forms of a width's pair writer for a word; a 16-bit stream's Q15 words are its packed
// samples.
const PairWriterForms& writers_for(const std::vector<PairWriterForms>& all, uint32_t width,
                                   alac::OutputWord word) {
  if (width == 16 && word == kQ15) word = kPacked;
  if (width == 20 || width == 32) word = kPacked;
  for (const PairWriterForms& w : all) {
    if (w.width == width && w.word == word) return w;
  }
  ADD_FAILURE() << "no forms for width " << width;
  return all.front();
}

template <typename Fn>
bool listed(const std::vector<Form<Fn>>& forms, Fn fn) {
  return std::any_of(forms.begin(), forms.end(), [fn](const Form<Fn>& f) { return f.fn == fn; });
}

// The table a decoder fills, for each output word, holds only forms that this program checks.
TEST(StageTable, HoldsCheckedForms) {
  const std::vector<PairWriterForms> writers = pair_writer_forms();
  for (alac::OutputWord word : {kPacked, kQ15, kQ27}) {
    StageTable table;
    init_stage_table(&table, word);
    SCOPED_TRACE("output word " + std::to_string(static_cast<int>(word)));
    EXPECT_TRUE(listed(residual_forms(), table.decode_residual_block));
    EXPECT_TRUE(listed(predictor_forms(), table.dynamic_predict_block));
    EXPECT_TRUE(listed(pair_predictor_forms(), table.dynamic_predict_pair));
    EXPECT_TRUE(listed(writers_for(writers, 16, word).plain, table.write_pair_16));
    EXPECT_TRUE(listed(writers_for(writers, 20, word).plain, table.write_pair_20));
    EXPECT_TRUE(listed(writers_for(writers, 24, word).low_bits, table.write_pair_24));
    EXPECT_TRUE(listed(writers_for(writers, 32, word).low_bits, table.write_pair_32));
  }
  // A decoder's own table is the packed one.
  const StageTable& table = alac_test::stages();
  EXPECT_TRUE(listed(writers[0].plain, table.write_pair_16));
  EXPECT_TRUE(listed(writers[2].low_bits, table.write_pair_24));
}

// ---- Residual decoder ----

using alac_test::Decoded;
using alac_test::params_for;

Decoded decode(ResidualBlockFn fn, const std::vector<uint8_t>& bytes, uint32_t lead,
               const EntropyParams& params, uint32_t count, uint32_t coded_bits) {
  return alac_test::decode_with(fn, bytes, lead, params, count, coded_bits);
}

// Every residual form on one block against the checked reference loop.
void expect_residual_forms_agree(const std::vector<uint8_t>& bytes, uint32_t lead,
                                 const EntropyParams& params, uint32_t count, uint32_t coded_bits,
                                 const std::string& where) {
  const Decoded ref =
      decode(&decode_residual_block_reference, bytes, lead, params, count, coded_bits);
  for (const auto& form : residual_forms()) {
    const Decoded got = decode(form.fn, bytes, lead, params, count, coded_bits);
    ASSERT_EQ(got.status, ref.status) << form.name << ": " << where;
    ASSERT_EQ(got.residuals, ref.residuals) << form.name << ": " << where;
    ASSERT_EQ(got.after, alac_test::kResidualCanary) << form.name << ": " << where;
    ASSERT_EQ(got.bits_used, ref.bits_used) << form.name << ": " << where;
    ASSERT_EQ(got.position, ref.position) << form.name << ": " << where;
  }
}

// The bytes of a writer, the bits after its last one taken from fill, then tail_bytes of fill.
std::vector<uint8_t> filled_after(const BitWriter& w, uint8_t fill, size_t tail_bytes) {
  std::vector<uint8_t> bytes = w.bytes();
  if (fill == 0xFF && w.bit_count() % 8 != 0) {
    bytes.back() |= static_cast<uint8_t>(0xFFu >> (w.bit_count() % 8));
  }
  bytes.resize(bytes.size() + tail_bytes, fill);
  return bytes;
}

// Every code-word shape inside the buffer: each Rice parameter 1..23 (from the history, or
// capped by rice_cap), each prefix 0..8 with value fields of 0, 1, 2 and all ones, and the
// escape, at every bit offset, followed by bytes of all zeros or all ones, so that the in-buffer
// loops decode the first code word.
TEST(ResidualForms, CodeWordsMatchTheReference) {
  constexpr uint32_t kCount = 3;
  constexpr size_t kTailBytes = 24;  // past the in-buffer loop's margin
  for (uint32_t k = 1; k <= 23; ++k) {
    // (history >> 9) + 3 = 2^k: k from the history; a rice_cap of k - 1 caps it.
    const uint32_t history = k == 1 ? 0 : ((1u << k) - 3u) << 9;
    for (uint32_t rice_cap : {k, k - 1, 32u}) {
      if (rice_cap == 0) continue;
      const EntropyParams params = params_for(history, 40, rice_cap);
      const uint32_t width = std::min(k, rice_cap);
      for (uint32_t prefix = 0; prefix <= 9; ++prefix) {
        for (uint32_t v : {0u, 1u, 2u, (1u << width) - 1u}) {
          for (uint32_t lead = 0; lead < 8; ++lead) {
            for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
              BitWriter w;
              w.put(0, lead);
              w.put_ones(prefix);
              if (prefix < 9) {
                w.put_bit(0);
                w.put(v, width);
              } else {
                w.put(v, 16);  // an escape's 16-bit field
              }
              const std::string where =
                  "k " + std::to_string(k) + " rice_cap " + std::to_string(rice_cap) + " prefix " +
                  std::to_string(prefix) + " v " + std::to_string(v) + " lead " +
                  std::to_string(lead) + " fill " + std::to_string(fill);
              expect_residual_forms_agree(filled_after(w, fill, kTailBytes), lead, params, kCount,
                                          16, where);
              if (testing::Test::HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

// Escapes inside the buffer: every value width the in-buffer loops take (1..33 bits; of 33 the
// last 32 are the magnitude) at every bit offset, with values whose first and last bits are set,
// followed by bytes of all zeros or all ones, so that a field reaching into a fifth byte is read
// from it and nothing past the field decides it.
TEST(ResidualForms, EscapesMatchTheReference) {
  constexpr uint32_t kCount = 3;
  constexpr size_t kTailBytes = 24;
  const EntropyParams params = params_for(10, 40, 14);
  for (uint32_t coded_bits : {1u, 2u, 8u, 16u, 17u, 24u, 25u, 31u, 32u, 33u}) {
    const uint32_t width = std::min(coded_bits, 32u);
    const uint32_t ones = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
    for (uint32_t value : {0u, 1u, ones, ones & 0xA5C3E187u, ones & ~1u}) {
      for (uint32_t lead = 0; lead < 8; ++lead) {
        for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
          BitWriter w;
          w.put(0, lead);
          w.put_ones(9);
          if (coded_bits > 32) w.put_bit(1);  // the field's first bit, not kept
          w.put(value, width);
          const std::vector<uint8_t> bytes = filled_after(w, fill, kTailBytes);
          const std::string where = "coded_bits " + std::to_string(coded_bits) + " value " +
                                    std::to_string(value) + " lead " + std::to_string(lead) +
                                    " fill " + std::to_string(fill);
          expect_residual_forms_agree(bytes, lead, params, kCount, coded_bits, where);
          if (testing::Test::HasFatalFailure()) return;
          // The magnitude is the field itself: its residual comes first.
          const Decoded ref =
              decode(&decode_residual_block_reference, bytes, lead, params, kCount, coded_bits);
          ASSERT_EQ(static_cast<uint32_t>(ref.residuals[0]), (value >> 1) ^ (0u - (value & 1u)))
              << where;
        }
      }
    }
  }
}

// Encoder-made blocks cut at random lengths, and raw random bytes (escapes, long runs, runs too
// long for the block), with every Rice limit 0..32, coded widths up to 33 and histories that
// wrap. Status, canary-filled residuals, bits used and the cursor must agree exactly.
TEST(ResidualForms, RandomBlocksMatchTheReference) {
  std::mt19937 rng(alac_test::test_seed());
  const uint32_t kHistories[] = {0, 10, 127, 200, 1000, 20000, 70000, 0xFFFFFFFF};
  for (int trial = 0; trial < 3000; ++trial) {
    const uint32_t rice_cap = rng() % 33;
    const uint32_t coded_bits = 1 + rng() % 33;
    const uint32_t history = kHistories[rng() % 8];
    const uint32_t gain = rng() % 3 == 0 ? rng() % 512 : (40u * (rng() % 8)) >> 2;
    const EntropyParams params = params_for(history, gain, rice_cap);
    const uint32_t count = 1 + rng() % 700;

    std::vector<uint8_t> bytes;
    if (rng() % 2 == 0 && rice_cap >= 1 && coded_bits <= 32) {
      alac_test::EntropyTuning tune;
      tune.history_init = history;
      tune.gain = gain;
      tune.rice_limit = rice_cap;
      std::vector<int32_t> block(count);
      const int64_t big = static_cast<int64_t>((1ull << (coded_bits - 1)) - 1);
      for (int32_t& r : block) {
        const uint32_t kind = rng() % 10;
        r = kind < 3   ? 0
            : kind < 8 ? static_cast<int32_t>(rng() % 41) - 20
                       : static_cast<int32_t>(static_cast<int64_t>(rng() % (2 * big + 1)) - big);
      }
      BitWriter w;
      w.put(0, rng() % 8);
      alac_test::put_residuals(w, block, tune, coded_bits);
      bytes = w.bytes();
      bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), rng() % 24));
    } else {
      bytes.resize(rng() % 2048);
      const uint32_t density = rng() % 4;  // how often a byte is all ones (escapes, long prefixes)
      for (uint8_t& b : bytes) b = rng() % 4 < density ? 0xFF : static_cast<uint8_t>(rng());
    }
    const uint32_t lead = rng() % 8;
    const std::string where = "trial " + std::to_string(trial) + " rice_cap " +
                              std::to_string(rice_cap) + " coded_bits " +
                              std::to_string(coded_bits) + " bytes " + std::to_string(bytes.size());
    expect_residual_forms_agree(bytes, lead, params, count, coded_bits, where);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// ---- Predictor ----

constexpr int32_t kSampleCanary = 0x5EEDF00D;
constexpr size_t kSampleGuard = 4;  // canary entries after the block
// The coded widths of the sweeps: those of 16-, 20-, 24- and 32-bit streams (a pair's side
// channel one bit wider), the widths around the fast forms' limits, and 0.
constexpr uint32_t kSweepCodedBits[] = {16, 17, 20, 21, 22, 23, 24, 25, 26, 27, 32, 33, 0};

// Every predictor form on one block, out of place into canary-filled output and in place,
// against the reference.
void expect_predictor_forms_agree(const std::vector<int32_t>& residuals, int32_t count,
                                  const std::vector<int16_t>& coefs, int32_t order, uint32_t cb,
                                  uint32_t qs, const std::string& where) {
  std::vector<int32_t> ref(residuals.size() + kSampleGuard, kSampleCanary);
  std::vector<int16_t> ref_coefs = coefs;
  int16_t* ref_coef_ptr = ref_coefs.empty() ? nullptr : ref_coefs.data();
  dynamic_predict_block_reference(residuals.data(), ref.data(), count, ref_coef_ptr, order, cb, qs);
  for (const auto& form : predictor_forms()) {
    for (const bool in_place : {false, true}) {
      std::vector<int32_t> got(residuals.size() + kSampleGuard, kSampleCanary);
      std::vector<int16_t> got_coefs = coefs;
      int16_t* coef_ptr = got_coefs.empty() ? nullptr : got_coefs.data();
      if (in_place) {
        std::copy(residuals.begin(), residuals.end(), got.begin());
        form.fn(got.data(), got.data(), count, coef_ptr, order, cb, qs);
      } else {
        form.fn(residuals.data(), got.data(), count, coef_ptr, order, cb, qs);
      }
      ASSERT_EQ(got, ref) << form.name << (in_place ? " in place: " : ": ") << where;
      ASSERT_EQ(got_coefs, ref_coefs) << form.name << (in_place ? " in place: " : ": ") << where;
    }
  }
}

// Every order 0..31 at every quantisation shift and the sweep's coded widths: smooth signals with
// small and full-range residuals and coefficients near the 16-bit limits, blocks shorter than
// the forms' warm-up too. Every filter order must meet coefficient wraps and walks stopping at
// each of its taps for either sign of the residual (counted on the model, which sees the same
// blocks).
TEST(PredictorForms, MatchTheReferenceAtEveryOrderShiftAndWidth) {
  std::mt19937 rng(alac_test::test_seed());
  alac_test::ModelStats stats[32];
  for (int32_t order = 0; order <= 31; ++order) {
    for (uint32_t qs = 0; qs <= 15; ++qs) {
      for (uint32_t cb : kSweepCodedBits) {
        const bool short_block = rng() % 16 == 0;
        const int32_t count = static_cast<int32_t>(
            short_block ? rng() % static_cast<uint32_t>(std::min(order, 30) + 3)
                        : std::min(order, 30) + 2 + rng() % 160);
        std::vector<int32_t> residuals;
        std::vector<int16_t> coefs;
        alac_test::make_block(&rng, order == 31 ? 0 : order, cb == 0 ? 16 : cb, count, &residuals,
                              &coefs);
        std::vector<int32_t> model(residuals.size(), 0);
        std::vector<int16_t> model_coefs = coefs;
        if (cb != 0) {
          alac_test::model_predict(residuals, model, count, model_coefs, order, cb, qs,
                                   &stats[order]);
        }
        const std::string where = "order " + std::to_string(order) + " quant_shift " +
                                  std::to_string(qs) + " coded_bits " + std::to_string(cb) +
                                  " count " + std::to_string(count);
        expect_predictor_forms_agree(residuals, count, coefs, order, cb, qs, where);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
  for (int32_t order = 1; order <= 30; ++order) {
    EXPECT_GT(stats[order].coef_wraps, 0u) << "order " << order;
    for (int32_t p = 0; p < order; ++p) {
      EXPECT_GT(stats[order].stop_at[0][p], 0u) << "order " << order << " r > 0 stop at tap " << p;
      EXPECT_GT(stats[order].stop_at[1][p], 0u) << "order " << order << " r < 0 stop at tap " << p;
    }
  }
}

// Both channels of a pair element through every pair form, in place with canaries after them,
// against the reference on each: orders that the AVX2 form filters together (3..12, as many
// four-lane vectors in both, the same or different) at every quantisation shift and width, with
// equal and with different shifts, and pairs that go one channel after the other.
TEST(PredictorForms, PairsMatchTheReferenceOnEachChannel) {
  std::mt19937 rng(alac_test::test_seed() + 1);
  const int32_t kOrders[][2] = {{4, 4}, {8, 8}, {12, 12}, {12, 11}, {10, 12}, {9, 11}, {5, 8},
                                {7, 6}, {3, 4}, {3, 3},   {4, 12},  {2, 2},   {1, 12}, {0, 31}};
  const std::vector<Form<PredictPairFn>> forms = pair_predictor_forms();
  for (const auto& orders : kOrders) {
    for (uint32_t qs = 0; qs <= 15; ++qs) {
      for (uint32_t cb : kSweepCodedBits) {
        for (int trial = 0; trial < 3; ++trial) {
          // Shorter blocks than the filter's start too, and every other time another shift on b.
          const int32_t longest = std::max(orders[0], orders[1]);
          const int32_t count = static_cast<int32_t>(
              trial == 0 ? rng() % static_cast<uint32_t>(longest + 4) : longest + 2 + rng() % 300);
          const uint32_t qs_b = rng() % 2 == 0 ? (qs + 1 + rng() % 15) % 16 : qs;
          std::vector<int32_t> residuals[2];
          std::vector<int16_t> coefs[2];
          std::vector<int32_t> want[2];
          std::vector<int16_t> want_coefs[2];
          for (int c = 0; c < 2; ++c) {
            alac_test::make_block(&rng, orders[c] == 31 ? 0 : orders[c], cb == 0 ? 16 : cb, count,
                                  &residuals[c], &coefs[c]);
            want[c].assign(residuals[c].size() + kSampleGuard, kSampleCanary);
            want_coefs[c] = coefs[c];
            dynamic_predict_block_reference(residuals[c].data(), want[c].data(), count,
                                            want_coefs[c].empty() ? nullptr : want_coefs[c].data(),
                                            orders[c], cb, c == 0 ? qs : qs_b);
          }
          for (const auto& form : forms) {
            std::vector<int32_t> got[2];
            std::vector<int16_t> got_coefs[2];
            for (int c = 0; c < 2; ++c) {
              got[c].assign(residuals[c].size() + kSampleGuard, kSampleCanary);
              std::copy(residuals[c].begin(), residuals[c].end(), got[c].begin());
              got_coefs[c] = coefs[c];
            }
            const auto coef_ptr = [](std::vector<int16_t>& c) {
              return c.empty() ? nullptr : c.data();
            };
            form.fn({got[0].data(), coef_ptr(got_coefs[0]), orders[0], qs},
                    {got[1].data(), coef_ptr(got_coefs[1]), orders[1], qs_b}, count, cb);
            for (int c = 0; c < 2; ++c) {
              const std::string where =
                  std::string(form.name) + ": channel " + std::to_string(c) + " orders " +
                  std::to_string(orders[0]) + "/" + std::to_string(orders[1]) + " quant_shift " +
                  std::to_string(qs) + "/" + std::to_string(qs_b) + " coded_bits " +
                  std::to_string(cb) + " count " + std::to_string(count);
              ASSERT_EQ(got[c], want[c]) << where;
              ASSERT_EQ(got_coefs[c], want_coefs[c]) << where;
            }
          }
        }
      }
    }
  }
}

// ---- Pair writers ----

constexpr uint8_t kOutputCanary = 0xCD;
constexpr size_t kOutputGuard = 4;  // canary bytes on either side of the output

// The output of a pair writer, by the writers' rule: unmix (when the weight is not 0) in 32-bit
// wrapping arithmetic with an arithmetic shift of at most 31, merge the low bits, then place
// each value at the width: 16 and 24 bits planar, 20 and 32 bits interleaved at `stride`
// samples a frame, the 20-bit values shifted left by 4. The module's words are planar: the
// width's sample sign-extended, then times 2^(28 - width) in 32 bits (Q27) or, from 24 bits,
// shifted right by 8 into 16 bits (Q15).
std::vector<uint8_t> pair_by_the_rule(uint32_t width, alac::OutputWord word,
                                      const std::vector<int32_t>& a, const std::vector<int32_t>& b,
                                      const std::vector<uint16_t>& low_bits, uint32_t stride,
                                      uint8_t shift, int8_t weight, uint32_t shift_bytes,
                                      uint8_t fill) {
  const size_t count = a.size();
  const bool planar = width == 16 || width == 24;
  const size_t packed_bytes = width == 16 ? 2 : width == 32 ? 4 : 3;
  const size_t bytes = word == kQ27 ? 4 : word == kQ15 ? 2 : packed_bytes;
  const size_t span = planar ? 2 * count * bytes : (count - 1) * stride * bytes + 2 * bytes;
  std::vector<uint8_t> out(span, fill);
  for (size_t k = 0; k < count; ++k) {
    uint32_t x = static_cast<uint32_t>(a[k]);
    uint32_t y = static_cast<uint32_t>(b[k]);
    if (weight != 0) {
      const int32_t scaled =
          static_cast<int32_t>(static_cast<uint32_t>(weight) * y) >> (shift < 31 ? shift : 31);
      x = x + y - static_cast<uint32_t>(scaled);
      y = x - y;
    }
    if (shift_bytes != 0) {
      x = (x << (8 * shift_bytes)) | low_bits[2 * k];
      y = (y << (8 * shift_bytes)) | low_bits[2 * k + 1];
    }
    if (width == 20) {
      x <<= 4;
      y <<= 4;
    }
    if (word != kPacked) {
      const auto as_word = [&](uint32_t v) {
        const int64_t sample = static_cast<int32_t>(v << (32 - width)) >> (32 - width);
        const int64_t q = word == kQ27 ? sample * (int64_t{1} << (28 - width)) : sample >> 8;
        return static_cast<uint32_t>(q);
      };
      x = as_word(x);
      y = as_word(y);
    }
    const size_t first = planar ? k * bytes : k * stride * bytes;
    const size_t second = planar ? (count + k) * bytes : first + bytes;
    for (size_t i = 0; i < bytes; ++i) {
      out[first + i] = static_cast<uint8_t>(x >> (8 * i));
      out[second + i] = static_cast<uint8_t>(y >> (8 * i));
    }
  }
  return out;
}

// Every pair writer form at its width: every count around the vector forms' runs of 8 frames,
// full-range samples, every kind of weight, shifts past 31, low bits of 0..2 bytes where the
// width takes them, at an odd address between canaries. Random bytes may equal a canary, so each
// block is written over two different fills.
TEST(PairWriterForms, FollowTheRule) {
  std::mt19937 rng(alac_test::test_seed() + 2);
  const int8_t kWeights[] = {0, 1, 2, -1, 127, -128};
  const uint8_t kShifts[] = {0, 1, 9, 31, 40, 255};
  const uint8_t kFills[] = {kOutputCanary, 0x32};
  constexpr uint32_t kStride = 3;  // interleaved: one channel more between frames
  for (const PairWriterForms& writers : pair_writer_forms()) {
    const bool merges = writers.width == 24 || writers.width == 32;
    for (uint32_t shift_bytes = 0; shift_bytes <= (merges ? 2u : 0u); ++shift_bytes) {
      for (int32_t count = 1; count <= 41; ++count) {
        for (int8_t weight : kWeights) {
          const uint8_t shift = kShifts[rng() % std::size(kShifts)];
          std::vector<int32_t> a(static_cast<size_t>(count));
          std::vector<int32_t> b(static_cast<size_t>(count));
          std::vector<uint16_t> low_bits(2 * static_cast<size_t>(count));
          for (int32_t& x : a) x = static_cast<int32_t>(rng());
          for (int32_t& y : b) y = static_cast<int32_t>(rng());
          for (uint16_t& l : low_bits) l = static_cast<uint16_t>(rng());
          for (uint8_t fill : kFills) {
            std::vector<uint8_t> expected(kOutputGuard + 1, fill);
            const std::vector<uint8_t> body =
                pair_by_the_rule(writers.width, writers.word, a, b, low_bits, kStride, shift,
                                 weight, shift_bytes, fill);
            expected.insert(expected.end(), body.begin(), body.end());
            expected.resize(expected.size() + kOutputGuard, fill);
            const auto where = [&](const char* name) {
              return std::string(name) + ": width " + std::to_string(writers.width) + " word " +
                     std::to_string(static_cast<int>(writers.word)) + " shift bytes " +
                     std::to_string(shift_bytes) + " count " + std::to_string(count) + " weight " +
                     std::to_string(weight) + " shift " + std::to_string(shift);
            };
            for (const auto& form : writers.plain) {
              std::vector<uint8_t> out(expected.size(), fill);
              form.fn(a.data(), b.data(), out.data() + kOutputGuard + 1, kStride, count, shift,
                      weight);
              ASSERT_EQ(out, expected) << where(form.name);
            }
            for (const auto& form : writers.low_bits) {
              std::vector<uint8_t> out(expected.size(), fill);
              form.fn(a.data(), b.data(), out.data() + kOutputGuard + 1, kStride, count, shift,
                      weight, low_bits.data(), shift_bytes);
              ASSERT_EQ(out, expected) << where(form.name);
            }
          }
        }
      }
    }
  }
}

// The forms this run checks, one line per table entry.
template <typename Fn>
void print_forms(const char* entry, const std::vector<Form<Fn>>& forms) {
  std::printf("%-22s", entry);
  for (const auto& form : forms) std::printf(" %s", form.name);
  std::printf("\n");
}

void print_checked_forms() {
  print_forms("decode_residual_block", residual_forms());
  print_forms("dynamic_predict_block", predictor_forms());
  print_forms("dynamic_predict_pair", pair_predictor_forms());
  for (const PairWriterForms& writers : pair_writer_forms()) {
    const char* suffix = writers.word == kQ27 ? "_q27" : writers.word == kQ15 ? "_q15" : "";
    const std::string entry = "write_pair_" + std::to_string(writers.width) + suffix;
    if (writers.plain.empty()) {
      print_forms(entry.c_str(), writers.low_bits);
    } else {
      print_forms(entry.c_str(), writers.plain);
    }
  }
}

}  // namespace

// `--seed N` or `--seed=N` fixes the seed; every other argument goes to GoogleTest.
int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) {
      alac_test::set_test_seed(static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0)));
    } else if (arg.rfind("--seed=", 0) == 0) {
      alac_test::set_test_seed(static_cast<uint32_t>(std::strtoul(arg.c_str() + 7, nullptr, 0)));
    } else {
      args.push_back(argv[i]);
    }
  }
  int gtest_argc = static_cast<int>(args.size());
  args.push_back(nullptr);  // argv[argc], which GoogleTest moves with the arguments it takes
  testing::InitGoogleTest(&gtest_argc, args.data());
  alac_test::test_seed();  // printed before any test runs
  print_checked_forms();
  return RUN_ALL_TESTS();
}
