// The encoder's stages against the core's decoding stages: the residual coder against the
// residual decoder, the encoder's predictor against the dynamic predictor, and a walk over
// exercise-mode frames that proves they use every feature of the frame format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ALACBitUtilities.h"
#include "ALACDecoder.h"
#include "ag_dec.h"
#include "ag_enc.h"
#include "alac_encoder.h"
#include "bit_writer.h"
#include "dp_dec.h"
#include "lpc_enc.h"
#include "signals.h"

namespace {

using encoder::AgParams;
using encoder::wrap_to;

// Residual patterns, each aimed at one part of the coder.
enum class Pattern {
  // Each residual is 0, so the whole block is a single run of zeros with no sample to end it.
  kAllZero,
  // About one residual in 97 is non-zero, which makes the coder enter and leave zero runs many
  // times in a block.
  kSparse,
  // Cycles through the largest value, the smallest codable value and 0, so the running mean is
  // pushed hard and then pulled back.
  kExtremes,
  // A residual v is coded as 2v when positive and as 2|v| - 1 when negative. That makes 32767,
  // -32768 and 32768 the codes 65534, 65535 and 65536, on both sides of the 16-bit limit at which
  // the coder clamps its mean.
  kAround65535,
  // Signed values whose scale is drawn anew for each sample, so small magnitudes are the most
  // frequent.
  kLaplacian,
  // The largest possible magnitude doubles step by step through the block, so the adaptation has
  // to keep following it.
  kRisingScale,
  // One non-zero residual, then zeros up to the last sample: the final run is ended by the block
  // and not by a value.
  kRunToEnd
};

// One row of the residual tests. coded_bits is the width that residuals are wrapped to and that
// coder and decoder are both told; the two must agree or the bits are read differently.
struct AgCase {
  const char* name;
  Pattern pattern;
  uint32_t count;
  uint32_t coded_bits;
  AgParams params;  // history_init, gain, rice_limit
};

// Builds the block for one row. The result depends only on the row and the seed, so a failure can
// be repeated from the seed in the trace. kAllZero, kExtremes and kRunToEnd draw no random numbers
// and give the same block for every seed.
std::vector<int32_t> make_residuals(const AgCase& c, uint64_t seed) {
  signals::Noise rng(seed);
  std::vector<int32_t> r(c.count, 0);
  const int32_t hi = signals::max_value(c.coded_bits);
  const int32_t lo = signals::min_value(c.coded_bits);
  for (uint32_t i = 0; i < c.count; ++i) {
    // Held in 64 bits so that the products and offsets below can't overflow before the value is
    // narrowed at the end of the loop.
    int64_t v = 0;
    switch (c.pattern) {
      case Pattern::kAllZero:
        break;
      case Pattern::kSparse:
        // A draw from 0..2000 less 1000 gives -1000..1000, so a chosen sample can still turn out
        // to be 0.
        v = rng.next() % 97 == 0 ? static_cast<int64_t>(rng.next() % 2001) - 1000 : 0;
        break;
      case Pattern::kExtremes:
        // -2^31 has no code at width 32 (see WidthThirtyTwoRefusesMinusTwoToThe31).
        v = (i % 3 == 0) ? hi : (i % 3 == 1) ? (c.coded_bits == 32 ? lo + 1 : lo) : 0;
        break;
      case Pattern::kAround65535: {
        const int64_t picks[] = {32767, -32768, 32768, -32767, 32769, 0, 1, -1};
        v = picks[rng.next() % 8];
        break;
      }
      case Pattern::kLaplacian: {
        // The scale is 0..11, so the modulus below runs from 2 to 2049: scale 0 gives a magnitude
        // of 0 or 1, scale 11 anything up to 2048.
        const uint32_t scale = static_cast<uint32_t>(rng.next() % 12);
        v = static_cast<int64_t>(rng.next() % ((1u << scale) + 1)) * ((rng.next() & 1) ? 1 : -1);
        break;
      }
      case Pattern::kRisingScale:
        // The exponent climbs from 1 to 30. With 4096 samples, i = 0 allows 0 or 1, and i = 4095
        // gives 1 + 29 = 30, which allows values up to 2^30 - 1. At a width of 24 the later values
        // are wrapped, which also makes some of them negative.
        v = static_cast<int64_t>(rng.next() % (1ull << std::min(30u, 1 + i * 30 / c.count)));
        break;
      case Pattern::kRunToEnd:
        v = i == 0 ? 5 : 0;
        break;
    }
    // Narrowing goes through uint32_t to keep the low 32 bits, then the value is wrapped to the
    // coded width. A residual outside that width could not come back equal from the decoder.
    r[i] = wrap_to(static_cast<int32_t>(static_cast<uint32_t>(v)), c.coded_bits);
  }
  return r;
}

// The last column is history_init, gain and rice_limit. The gain is the value after the history
// factor is applied, as walk_frame computes it: 40 * 4 >> 2 = 40, while 255 * 7 >> 2 = 446 is the
// most that an 8-bit multiplier and a 3-bit factor can give. Block lengths go down to one sample.
const AgCase kAgCases[] = {
    {"AllZero16", Pattern::kAllZero, 4096, 16, {10, 40, 14}},
    {"AllZeroMax", Pattern::kAllZero, 16384, 24, {10, 40, 14}},
    {"Sparse16", Pattern::kSparse, 4096, 16, {10, 40, 14}},
    {"SparseRice1", Pattern::kSparse, 4096, 17, {10, 40, 1}},
    {"Extremes16", Pattern::kExtremes, 999, 16, {10, 40, 14}},
    {"Extremes25", Pattern::kExtremes, 999, 25, {10, 40, 14}},
    {"Extremes32", Pattern::kExtremes, 999, 32, {0, 446, 31}},
    {"Around65535", Pattern::kAround65535, 3000, 24, {10, 40, 14}},
    {"LaplacianGain0", Pattern::kLaplacian, 4096, 16, {10, 0, 14}},
    {"LaplacianInit0", Pattern::kLaplacian, 4096, 17, {0, 40, 14}},
    {"LaplacianBigGain", Pattern::kLaplacian, 4096, 24, {255, 446, 31}},
    {"LaplacianRice5", Pattern::kLaplacian, 4096, 16, {128, 10, 5}},
    {"RisingScale32", Pattern::kRisingScale, 4096, 32, {10, 40, 31}},
    {"RisingScale24", Pattern::kRisingScale, 4096, 24, {10, 40, 14}},
    {"RunToEnd", Pattern::kRunToEnd, 4096, 16, {10, 40, 14}},
    {"OneSample", Pattern::kExtremes, 1, 16, {10, 40, 14}},
};

class AgCoder : public testing::TestWithParam<AgCase> {};

// Three bit counts have to agree for each block: the one predicted without writing, the one
// written, and the one the decoder consumes. The residuals must come back unchanged as well.
TEST_P(AgCoder, DecoderReadsBackEveryResidualAndTheCountedBits) {
  const AgCase& c = GetParam();
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<int32_t> residuals = make_residuals(c, seed);
    uint64_t counted = 0;
    ASSERT_TRUE(
        encoder::count_residual_bits(residuals.data(), c.count, c.params, c.coded_bits, &counted));
    std::vector<uint8_t> bytes;
    encoder::BitWriter w(&bytes);
    ASSERT_TRUE(
        encoder::encode_residual_block(&w, residuals.data(), c.count, c.params, c.coded_bits));
    // Compared before the guard byte is written, because that byte adds to the writer's own count.
    EXPECT_EQ(w.bit_count(), counted);
    w.write(0x5A, 8);  // bits after the block must not be taken
    // The byte vector is read only after the partial byte is padded and the writer flushed; before
    // that its size and last bits may be incomplete.
    w.align_byte();
    w.flush();

    EntropyParams p;
    init_entropy_params(&p, c.params.history_init, c.params.gain, c.params.rice_limit, c.count,
                        c.count, 255);
    BitCursor cursor;
    bits_init(&cursor, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Filled with a value that is not zero, so a sample the decoder never wrote shows up even in
    // the all-zero blocks.
    std::vector<int32_t> decoded(c.count, 0x7EADBEEF);
    uint32_t used = 0;
    ASSERT_EQ(decode_residual_block(&p, &cursor, decoded.data(), c.count, c.coded_bits, &used),
              ALAC_OK);
    // Equal counts also show that the decoder stopped at the end of the block and did not eat into
    // the guard byte.
    EXPECT_EQ(used, counted);
    ASSERT_EQ(decoded, residuals);
  }
}

// The row's name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Patterns, AgCoder, testing::ValuesIn(kAgCases),
                         [](const testing::TestParamInfo<AgCase>& p) {
                           return std::string(p.param.name);
                         });

// The code for -2^31 would be 2 * 2^31 - 1 = 2^32 - 1, and adding 1 to that in 32 bits gives 0.
// The counter and the writer must both refuse, since a caller may rely on either one.
TEST(AgCoder, WidthThirtyTwoRefusesMinusTwoToThe31) {
  // The decoder forms the residual as (t + 1) >> 1 in 32 bits, so the code for -2^31 comes back
  // as 0; the coder must report the block as uncodable so that the element goes verbatim.
  const int32_t residuals[] = {3, INT32_MIN, 7};
  // The parameters are ordinary ones and the neighbours 3 and 7 are codable, so only the middle
  // value can cause the refusal.
  const AgParams params{10, 40, 14};
  uint64_t bits = 0;
  EXPECT_FALSE(encoder::count_residual_bits(residuals, 3, params, 32, &bits));
  std::vector<uint8_t> bytes;
  encoder::BitWriter w(&bytes);
  EXPECT_FALSE(encoder::encode_residual_block(&w, residuals, 3, params, 32));
}

// The encoder's predictor against the core's: same samples back, same final coefficients.
struct PredictCase {
  const char* name;
  uint32_t coded_bits;
  bool random_coefs;  // arbitrary 16-bit coefficients instead of analysed ones
};

// The widths 17 and 25 are 16 and 24 bits plus the extra bit that a channel pair gets in
// walk_frame.
const PredictCase kPredictCases[] = {
    {"Coded16", 16, false},      {"Coded17Random", 17, true}, {"Coded25", 25, false},
    {"Coded32Random", 32, true}, {"Coded8Random", 8, true},   {"Coded24", 24, false},
};

// Both TEST_P bodies on this fixture run for each width; random_coefs matters only to the first.
class Predictor : public testing::TestWithParam<PredictCase> {};

// A filter's initial coefficients: arbitrary 16-bit values, or those the analysis of x gives.
void choose_coefs(const std::vector<int32_t>& x, int32_t order, uint32_t shift, bool random,
                  signals::Noise* rng, int16_t* coefs) {
  if (random) {
    for (int32_t k = 0; k < order; ++k) {
      // Each draw is cut to its low 16 bits and taken as signed, so the coefficients can be far
      // from any stable filter. The two predictors must agree on these too.
      coefs[k] = static_cast<int16_t>(static_cast<uint16_t>(rng->next()));
    }
    return;
  }
  encoder::LpcAnalysis lpc;
  // The analysis may stop below the requested order, and only the order it reached is quantised.
  // The callers pass a zeroed array, so when nothing is reached the filter starts from all zeros.
  const int32_t reached = lpc.analyse(x.data(), static_cast<int32_t>(x.size()), order);
  if (reached > 0) lpc.quantise(reached, shift, coefs);
}

// Both predictors adapt their coefficients as they go, so one different step would spoil the
// samples after it. Comparing the final coefficients also catches a difference that has not yet
// reached a sample.
TEST_P(Predictor, CoreRebuildsTheSamplesAndEndsWithTheSameCoefficients) {
  const PredictCase& pc = GetParam();
  const uint32_t bits = pc.coded_bits;
  for (int32_t order = 0; order <= encoder::kRunningSumOrder; ++order) {
    for (uint32_t shift = 0; shift <= encoder::kMaxQuantShift; shift += 3) {
      // Derived from the loop variables so that each combination has its own repeatable signal:
      // order 2, shift 3 and width 16 give 262 + 21 + 16 = 299.
      const uint64_t seed = static_cast<uint64_t>(order) * 131 + shift * 7 + bits;
      SCOPED_TRACE("order " + std::to_string(order) + " shift " + std::to_string(shift) + " seed " +
                   std::to_string(seed));
      signals::Noise rng(seed);
      const uint32_t n = 600;
      // A full-scale sweep with noise on top, wrapped into the coded width.
      std::vector<int32_t> x = signals::sweep(n, 1, bits, 44100, 200.0, 15000.0, 1.0);
      for (int32_t& v : x) {
        // The sum is formed unsigned because at 32 bits a full-scale sweep plus noise can pass the
        // signed range. Wrapping then brings it back into the coded width, leaving occasional
        // jumps that predict badly.
        v = wrap_to(static_cast<int32_t>(static_cast<uint32_t>(v) +
                                         static_cast<uint32_t>(rng.sample(bits) >> 4)),
                    bits);
      }
      int16_t coefs[encoder::kRunningSumOrder] = {};
      // Order 0 and orders above kMaxPredictorOrder keep the zeroed coefficients.
      if (order >= 1 && order <= encoder::kMaxPredictorOrder) {
        choose_coefs(x, order, shift, pc.random_coefs, &rng, coefs);
      }
      int16_t enc_coefs[encoder::kRunningSumOrder];
      int16_t dec_coefs[encoder::kRunningSumOrder];
      // Each side gets its own copy because the coefficients are updated in place; sharing one
      // array would start the decoder from the encoder's final state.
      std::copy(coefs, coefs + encoder::kRunningSumOrder, enc_coefs);
      std::copy(coefs, coefs + encoder::kRunningSumOrder, dec_coefs);
      std::vector<int32_t> residuals(n);
      encoder::predict_residuals(x.data(), residuals.data(), static_cast<int32_t>(n), enc_coefs,
                                 order, bits, shift);
      // The residual coder accepts values of the coded width only, so a residual must already
      // equal its own wrapped form.
      for (int32_t r : residuals) ASSERT_EQ(wrap_to(r, bits), r) << "residual outside the width";
      std::vector<int32_t> out(n, 0x7EADBEEF);
      dynamic_predict_block(residuals.data(), out.data(), static_cast<int32_t>(n), dec_coefs, order,
                            bits, shift);
      ASSERT_EQ(out, x);
      // The whole array is compared, so entries past the order must match as well.
      ASSERT_TRUE(std::equal(enc_coefs, enc_coefs + encoder::kRunningSumOrder, dec_coefs));
    }
  }
}

// The filter predicts x[j] - top from x[j - 1 - k] - top: the analysis' coefficients must be
// of that form. A loud low tone has a predictable first difference; coefficients of a plain
// predictor of the samples would leave (1 - their sum) x top, about 2^16 at this level, in
// every residual.
TEST(Analysis, CoefficientsPredictInTheFiltersForm) {
  constexpr int32_t kCount = 4096;
  constexpr uint32_t kCodedBits = 24;
  constexpr uint32_t kQuantShift = 9;
  std::vector<int32_t> x(kCount);
  for (int32_t i = 0; i < kCount; ++i) {
    x[i] = static_cast<int32_t>(
        std::lround(0.9 * 8388607.0 * std::sin(2.0 * M_PI * 440.0 * i / 96000.0)));
  }
  for (int32_t order : {2, 4, 8}) {
    SCOPED_TRACE("order " + std::to_string(order));
    encoder::LpcAnalysis lpc;
    ASSERT_EQ(lpc.analyse(x.data(), kCount, order), order);
    int16_t coefs[encoder::kMaxPredictorOrder] = {};
    lpc.quantise(order, kQuantShift, coefs);
    std::vector<int32_t> residuals(kCount);
    encoder::predict_residuals(x.data(), residuals.data(), kCount, coefs, order, kCodedBits,
                               kQuantShift);
    int32_t largest = 0;
    for (int32_t j = 64; j < kCount; ++j) largest = std::max(largest, std::abs(residuals[j]));
    EXPECT_LT(largest, 1 << 12) << largest;
  }
}

// The analysis takes its correlations from vector forms: with the AVX2 forms and without, every
// order's error and coefficients and every mix's error are the same figures, bit for bit (the
// forms add the same products in the same order).
TEST(Analysis, VectorFormsGiveTheSameFigures) {
  constexpr int32_t kCount = 4096;
  signals::Noise rng(99);
  std::vector<int32_t> l = signals::sweep(kCount, 1, 16, 44100, 100.0, 12000.0, 0.7);
  std::vector<int32_t> r(kCount);
  for (int32_t i = 0; i < kCount; ++i) {
    l[i] += rng.sample(10);
    r[i] = l[i] / 2 + rng.sample(12);
  }
  const double mixes[][2] = {{1.0, 0.0}, {0.0, 1.0}, {1.0, -1.0}, {0.25, 0.75}};
  auto figures = [&](bool avx2) {
    encoder::allow_avx2_forms(avx2);
    std::vector<double> f;
    for (int32_t max_order : {4, 7, 12, 15, 30}) {
      encoder::LpcAnalysis lpc;
      const int32_t reached = lpc.analyse(l.data(), kCount, max_order);
      for (int32_t p = 0; p <= reached; ++p) f.push_back(lpc.error(p));
      for (int32_t p = 1; p <= reached; ++p) {
        for (int32_t k = 0; k < p; ++k) f.push_back(lpc.coefficient(p, k));
      }
    }
    for (int32_t order : {4, 8}) {
      encoder::LpcAnalysis lpc;
      double errors[std::size(mixes)];
      lpc.mix_errors(l.data(), r.data(), kCount, order, mixes, std::size(mixes), errors);
      f.insert(f.end(), std::begin(errors), std::end(errors));
    }
    encoder::allow_avx2_forms(true);
    return f;
  };
  const std::vector<double> widest = figures(true);
  const std::vector<double> sse2 = figures(false);
  ASSERT_EQ(widest.size(), sse2.size());
  ASSERT_EQ(std::memcmp(widest.data(), sse2.data(), widest.size() * sizeof(double)), 0);
}

// A band-limited 24-bit block: many tones below 10 kHz at 96 kHz, more than a predictor can
// cancel, over a floor of a few steps and nothing between.
std::vector<int32_t> band_limited_block(int32_t count) {
  constexpr int kTones = 40;
  constexpr double kToneLevel = 1.0e5;
  constexpr double kFloorSteps = 4.0;
  signals::Noise rng(29);
  double step[kTones];
  double phase[kTones];
  for (int t = 0; t < kTones; ++t) {
    step[t] = 2.0 * M_PI * (50.0 + 9950.0 * rng.unit()) / 96000.0;
    phase[t] = 2.0 * M_PI * rng.unit();
  }
  std::vector<int32_t> x(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    double v = 0.0;
    for (int t = 0; t < kTones; ++t) v += std::sin(step[t] * i + phase[t]);
    x[static_cast<size_t>(i)] =
        static_cast<int32_t>(std::lround(kToneLevel * v + kFloorSteps * (rng.unit() - 0.5)));
  }
  return x;
}

// The filter's prediction error energy with its coefficients held (no adaptation), the
// prediction unrounded: what the initial coefficients alone are worth.
double fixed_error_energy(const std::vector<int32_t>& x, const int16_t* coefs, int32_t order,
                          uint32_t shift) {
  const double scale = std::ldexp(1.0, -static_cast<int>(shift));
  double energy = 0.0;
  for (size_t j = static_cast<size_t>(order) + 1; j < x.size(); ++j) {
    const double top = x[j - static_cast<size_t>(order) - 1];
    double pred = 0.0;
    for (int32_t k = 0; k < order; ++k) pred += coefs[k] * scale * (x[j - 1 - k] - top);
    const double e = x[j] - top - pred;
    energy += e * e;
  }
  return energy;
}

int32_t largest_magnitude(const int16_t* coefs, int32_t order) {
  int32_t largest = 0;
  for (int32_t k = 0; k < order; ++k) largest = std::max(largest, std::abs(int32_t{coefs[k]}));
  return largest;
}

// On a band-limited block, rounding each of a high order's coefficients to its nearest value
// leaves an error spread over the whole band, most of it where the block has no energy to hide
// it: the shaped rounding must leave far less. At a shift finer than the largest coefficient
// allows, clamping to 16 bits ruins the filter; the shaped form moves the coefficients inside 16
// bits, short of the extremes (room for the adaptation), and keeps it close to the unclamped one.
TEST(Analysis, ShapedRoundingLeavesLessErrorOnBandLimitedBlocks) {
  constexpr int32_t kCount = 4096;
  // Its predictors need coefficients in the tens, which cap the shift.
  const std::vector<int32_t> x = band_limited_block(kCount);
  for (int32_t order : {24, 30}) {
    SCOPED_TRACE("order " + std::to_string(order));
    encoder::LpcAnalysis lpc;
    ASSERT_EQ(lpc.analyse(x.data(), kCount, order), order);
    uint32_t widest = encoder::kMaxQuantShift;
    while (widest > 0 &&
           std::ldexp(lpc.largest_coefficient(order), static_cast<int>(widest)) > 32767.0) {
      --widest;
    }
    ASSERT_LE(widest, 11u) << "the block needs large coefficients";
    int16_t nearest[encoder::kMaxPredictorOrder] = {};
    int16_t shaped[encoder::kMaxPredictorOrder] = {};
    lpc.quantise(order, widest, nearest);
    lpc.quantise_shaped(order, widest, shaped);
    const double nearest_energy = fixed_error_energy(x, nearest, order, widest);
    const double shaped_energy = fixed_error_energy(x, shaped, order, widest);
    EXPECT_LT(shaped_energy, 0.5 * nearest_energy);

    const uint32_t finer = widest + 1;
    lpc.quantise(order, finer, nearest);
    lpc.quantise_shaped(order, finer, shaped);
    EXPECT_GE(largest_magnitude(nearest, order), 32767) << "the finer shift must clamp";
    EXPECT_LT(largest_magnitude(shaped, order), 32767 - 255);
    EXPECT_LT(fixed_error_energy(x, shaped, order, finer),
              0.01 * fixed_error_energy(x, nearest, order, finer));
  }
}

// The fastest form of the predictor (vectors, where the build has them) against the portable
// scalar form: the same residuals and final coefficients at every order, shift and width the
// vector form covers and a little beyond, over signals that stop the adaptation walk early, late
// and never, and over blocks too short for a vector.
// Every vector form the processor runs: the widest, then the SSE2 forms alone.
class PredictorForms : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { encoder::allow_avx2_forms(GetParam()); }
  void TearDown() override { encoder::allow_avx2_forms(true); }
};

TEST_P(PredictorForms, FastFormMatchesTheScalarForm) {
  enum class Kind { kFullScaleNoise, kQuietSweep, kExtremes };
  const uint32_t widths[] = {1, 2, 8, 16, 17, 20, 21, 22, 23};
  for (uint32_t bits : widths) {
    for (int32_t order = 1; order <= encoder::kMaxPredictorOrder; ++order) {
      for (uint32_t shift = 0; shift <= encoder::kMaxQuantShift; ++shift) {
        const uint64_t seed = (static_cast<uint64_t>(bits) * 64 + order) * 16 + shift;
        signals::Noise rng(seed);
        const Kind kind = static_cast<Kind>(seed % 3);
        // Mostly whole blocks; every seventh a length around where the vector form starts.
        const uint32_t n = seed % 7 == 0 ? static_cast<uint32_t>(order) + 1 + seed % 5 : 400;
        std::vector<int32_t> x(n);
        for (uint32_t j = 0; j < n; ++j) {
          switch (kind) {
            case Kind::kFullScaleNoise:
              x[j] = rng.sample(bits);
              break;
            case Kind::kQuietSweep:
              x[j] = wrap_to(static_cast<int32_t>(std::lround(
                                 std::ldexp(std::sin(0.001 * j * j), static_cast<int>(bits) - 2))) +
                                 (bits > 4 ? rng.sample(bits - 4) : 0),
                             bits);
              break;
            case Kind::kExtremes:
              x[j] = rng.next() % 2 ? signals::max_value(bits) : signals::min_value(bits);
              break;
          }
        }
        int16_t coefs[encoder::kRunningSumOrder] = {};
        choose_coefs(x, order, shift, seed % 2 == 0, &rng, coefs);
        int16_t fast_coefs[encoder::kRunningSumOrder];
        int16_t scalar_coefs[encoder::kRunningSumOrder];
        std::copy(std::begin(coefs), std::end(coefs), fast_coefs);
        std::copy(std::begin(coefs), std::end(coefs), scalar_coefs);
        std::vector<int32_t> fast(n, 0x7EADBEEF);
        std::vector<int32_t> scalar(n, 0x7EADBEEF);
        encoder::predict_residuals(x.data(), fast.data(), static_cast<int32_t>(n), fast_coefs,
                                   order, bits, shift);
        encoder::predict_residuals_scalar(x.data(), scalar.data(), static_cast<int32_t>(n),
                                          scalar_coefs, order, bits, shift);
        ASSERT_EQ(fast, scalar) << "width " << bits << " order " << order << " shift " << shift;
        ASSERT_TRUE(std::equal(fast_coefs, fast_coefs + order, scalar_coefs))
            << "width " << bits << " order " << order << " shift " << shift;
      }
    }
  }
}

// The pair form runs two blocks in one loop: each must come out as the scalar form makes it,
// whatever the other's order (in the same number of vectors or not), shift and length.
TEST_P(PredictorForms, PairFormMatchesTheScalarFormOnEachBlock) {
  const uint32_t widths[] = {16, 17, 21, 22, 25};
  const int32_t orders[][2] = {{4, 4},   {3, 4}, {8, 5},  {12, 9}, {12, 11}, {16, 4}, {8, 12},
                               {30, 29}, {2, 8}, {30, 1}, {4, 16}, {24, 21}, {16, 13}};
  uint64_t seed = 1;
  for (uint32_t bits : widths) {
    for (const auto& pair : orders) {
      for (uint32_t shift : {0u, 5u, 9u, 12u, 15u}) {
        ++seed;
        signals::Noise rng(seed);
        const uint32_t n = seed % 5 == 0 ? 20 + static_cast<uint32_t>(seed % 17) : 500;
        std::vector<int32_t> x[2];
        int16_t coefs[2][encoder::kRunningSumOrder] = {};
        int16_t scalar_coefs[2][encoder::kRunningSumOrder] = {};
        std::vector<int32_t> got[2];
        std::vector<int32_t> want[2];
        const uint32_t shifts[2] = {shift, (shift + 3) % (encoder::kMaxQuantShift + 1)};
        for (int ch = 0; ch < 2; ++ch) {
          x[ch].resize(n);
          for (uint32_t j = 0; j < n; ++j) {
            x[ch][j] =
                wrap_to(static_cast<int32_t>(std::lround(std::ldexp(
                            std::sin(0.002 * (ch + 1) * j * j), static_cast<int>(bits) - 2))) +
                            rng.sample(bits - 6),
                        bits);
          }
          choose_coefs(x[ch], pair[ch], shifts[ch], ch == 0, &rng, coefs[ch]);
          std::copy(std::begin(coefs[ch]), std::end(coefs[ch]), scalar_coefs[ch]);
          got[ch].assign(n, 0x7EADBEEF);
          want[ch].assign(n, 0x7EADBEEF);
          encoder::predict_residuals_scalar(x[ch].data(), want[ch].data(), static_cast<int32_t>(n),
                                            scalar_coefs[ch], pair[ch], bits, shifts[ch]);
        }
        encoder::predict_residuals_pair({x[0].data(), got[0].data(), coefs[0], pair[0], shifts[0]},
                                        {x[1].data(), got[1].data(), coefs[1], pair[1], shifts[1]},
                                        static_cast<int32_t>(n), bits);
        for (int ch = 0; ch < 2; ++ch) {
          const std::string where = "width " + std::to_string(bits) + " orders " +
                                    std::to_string(pair[0]) + "," + std::to_string(pair[1]) +
                                    " shift " + std::to_string(shift) + " block " +
                                    std::to_string(ch);
          ASSERT_EQ(got[ch], want[ch]) << where;
          ASSERT_TRUE(std::equal(coefs[ch], coefs[ch] + pair[ch], scalar_coefs[ch])) << where;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widest, PredictorForms, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Avx2WhereRun" : "Sse2");
                         });

TEST_P(Predictor, FirstOrderPassUndoesThePredictionModePass) {
  const uint32_t bits = GetParam().coded_bits;
  const uint32_t n = 500;
  const std::vector<int32_t> x = signals::noise(n, 1, bits, bits);
  std::vector<int32_t> d(n);
  encoder::first_order_residuals(x.data(), d.data(), static_cast<int32_t>(n), bits);
  std::vector<int32_t> in_place = x;  // exercise mode runs the pass over its own residuals
  encoder::first_order_residuals(in_place.data(), in_place.data(), static_cast<int32_t>(n), bits);
  EXPECT_EQ(in_place, d);
  dynamic_predict_block(d.data(), d.data(), static_cast<int32_t>(n), nullptr,
                        encoder::kRunningSumOrder, bits, 0);
  EXPECT_EQ(d, x);
}

INSTANTIATE_TEST_SUITE_P(Widths, Predictor, testing::ValuesIn(kPredictCases),
                         [](const testing::TestParamInfo<PredictCase>& p) {
                           return std::string(p.param.name);
                         });

// Walks exercise-mode frames with the core's bit reader and residual decoder and records which
// features of the frame format they use.
struct Features {
  // Distinct values met in compressed elements; verbatim elements add nothing here. walk_frame
  // only ever adds to a Features, so one object can gather a whole stream.
  std::set<uint32_t> orders, shifts, factors, shift_bytes;
  bool pred_mode = false, verbatim_single = false, verbatim_pair = false, alt_tag = false;
  bool own_count = false, mixed = false;
  bool data_aligned = false, data_unaligned = false, data_long = false, fill_short = false,
       fill_long = false;
};

// An ASSERT here leaves only this function, so callers must check HasFatalFailure() after each
// call. The frame's sample count must not exceed kMaxFrameLength, the size of the scratch buffer.
void walk_frame(const StreamConfig& cfg, const uint8_t* data, uint32_t size, Features* f) {
  BitCursor c;
  bits_init(&c, data, size);
  std::vector<int32_t> scratch(encoder::kMaxFrameLength);
  // Starts as the stream's frame length. A count read from an element replaces it and stays in
  // force for the later elements of the frame.
  uint32_t n = cfg.samples_per_frame;
  uint32_t channels = 0;
  // Only audio elements add channels, so the loop runs until the configured number is reached,
  // however many data or fill elements lie between.
  while (channels < cfg.channel_count) {
    ASSERT_LT(c.byte_ptr, c.end_ptr);
    const uint32_t tag = bits_read_small(&c, 3);
    if (tag == 4) {
      const uint32_t align = bits_read_bit(&c);
      uint32_t count = bits_read_small(&c, 8);
      // 255 announces a second byte that is added to it, which gives counts from 255 to 510.
      if (count == 255) count += bits_read_small(&c, 8);
      if (align) bits_align_byte(&c);
      bits_skip(&c, count * 8);
      (align ? f->data_aligned : f->data_unaligned) = true;
      f->data_long = f->data_long || count >= 255;
      continue;
    }
    if (tag == 6) {
      uint32_t count = bits_read_small(&c, 4);
      if (count == 15) {
        // 15 announces an extension byte, and the total is one less than their sum: an extension
        // of 10 means 15 + 10 - 1 = 24 bytes.
        count = 15 + bits_read_small(&c, 8) - 1;
        f->fill_long = true;
      } else {
        f->fill_short = true;
      }
      bits_skip(&c, count * 8);
      continue;
    }
    // Tag 3 is parsed as a single channel like tag 0. An end tag that arrives before all channels
    // were seen fails here.
    ASSERT_TRUE(tag == 0 || tag == 1 || tag == 3) << "tag " << tag;
    f->alt_tag = f->alt_tag || tag == 3;
    const uint32_t nch = tag == 1 ? 2 : 1;
    bits_read_small(&c, 4);
    ASSERT_EQ(bits_read(&c, 12), 0u);
    const uint32_t has_count = bits_read(&c, 1);
    const uint32_t sb = bits_read(&c, 2);
    const uint32_t verbatim = bits_read(&c, 1);
    if (has_count) {
      // The 32-bit count is read as two 16-bit halves, high half first.
      n = bits_read(&c, 16) << 16;
      n |= bits_read(&c, 16);
      f->own_count = true;
    }
    if (verbatim) {
      (nch == 2 ? f->verbatim_pair : f->verbatim_single) = true;
      // A single element leaves out the shifted bytes but a pair keeps its full width: at 24 bits
      // with sb = 1, a single takes 16 bits a sample and a pair 24 for each channel.
      bits_skip(&c, n * nch * (cfg.sample_bits - (nch == 1 ? 8 * sb : 0)));
    } else {
      f->shift_bytes.insert(sb);
      bits_read(&c, 8);  // mix_shift
      const uint32_t weight = bits_read(&c, 8);
      f->mixed = f->mixed || (nch == 2 && weight != 0);
      // Kept for both channels because the two predictor headers come before either residual
      // block.
      uint32_t factor[2] = {};
      for (uint32_t ch = 0; ch < nch; ++ch) {
        const uint32_t mode = bits_read(&c, 4);
        f->pred_mode = f->pred_mode || mode != 0;
        f->shifts.insert(bits_read(&c, 4));
        factor[ch] = bits_read(&c, 3);
        f->factors.insert(factor[ch]);
        const uint32_t order = bits_read(&c, 5);
        f->orders.insert(order);
        bits_skip(&c, 16 * order);
      }
      // The low bytes split off the samples come before the residual blocks: 64 samples of a pair
      // with sb = 1 take 64 * 2 * 8 = 1024 bits.
      bits_skip(&c, n * nch * 8 * sb);
      // For example, a 24-bit pair with sb = 1 is coded at 24 - 8 + 1 = 17 bits, and a 32-bit
      // single with sb = 2 at 16.
      const uint32_t coded = cfg.sample_bits - 8 * sb + (nch == 2 ? 1 : 0);
      for (uint32_t ch = 0; ch < nch; ++ch) {
        EntropyParams p;
        // The factor scales the gain in quarters, so 4 leaves history_mult as it is. The block's
        // length is not stored, so decoding it is the only way to find where the next one begins;
        // the residuals themselves are thrown away.
        init_entropy_params(&p, cfg.history_init, (cfg.history_mult * factor[ch]) >> 2,
                            cfg.rice_limit, n, n, cfg.run_limit);
        uint32_t used = 0;
        ASSERT_EQ(decode_residual_block(&p, &c, scratch.data(), n, coded, &used), ALAC_OK);
      }
    }
    channels += nch;
  }
  EXPECT_EQ(bits_read_small(&c, 3), 7u) << "the end element follows the last channel";
  bits_align_byte(&c);
  // Checks that the packet size has no spare bytes after the end element and that no earlier skip
  // ran too far.
  EXPECT_EQ(bits_position(&c), size * 8) << "the frame ends with the end element's zero fill";
}

TEST(ExerciseMode, FramesUseEveryFeatureOfTheFrameFormat) {
  for (uint32_t bits : {24u, 32u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    const uint32_t channels = 8;
    // 300 full frames of 64 samples and a last one of 17, which has to carry its own count.
    const auto pcm = signals::music(64 * 300 + 17, channels, bits, 44100, 5);
    encoder::EncoderOptions o;
    o.exercise = true;
    o.exercise_seed = 12345;
    o.frame_length = 64;
    media::AlacTrack track;
    std::string error;
    ASSERT_TRUE(encoder::encode_stream(pcm.data(), pcm.size() / channels, channels, bits, 44100, o,
                                       &track, &error))
        << error;
    Features f;
    for (size_t i = 0; i < track.packets.size(); ++i) {
      walk_frame(track.config, track.packet_data(i), track.packets[i].size, &f);
      ASSERT_FALSE(HasFatalFailure()) << "packet " << i;
    }
    // The order, shift and factor fields have 5, 4 and 3 bits, so 32, 16 and 8 distinct values
    // mean that every possible value occurred.
    EXPECT_EQ(f.orders.size(), 32u) << "predictor orders 0..31";
    EXPECT_EQ(f.shifts.size(), 16u) << "quantisation shifts 0..15";
    EXPECT_EQ(f.factors.size(), 8u) << "history factors 0..7";
    // The field could also hold 3; comparing the exact set proves that it is not used.
    EXPECT_EQ(f.shift_bytes, (std::set<uint32_t>{0, 1, 2}));
    EXPECT_TRUE(f.pred_mode);
    EXPECT_TRUE(f.verbatim_single);
    EXPECT_TRUE(f.verbatim_pair);
    EXPECT_TRUE(f.alt_tag);
    EXPECT_TRUE(f.own_count);
    EXPECT_TRUE(f.mixed);
    EXPECT_TRUE(f.data_aligned);
    EXPECT_TRUE(f.data_unaligned);
    EXPECT_TRUE(f.data_long);
    EXPECT_TRUE(f.fill_short);
    EXPECT_TRUE(f.fill_long);
  }
}

}  // namespace

namespace {

// Frames longer than the core's 4096-sample work buffers cannot go through decode_frame; the
// walk checks that every element parses, its residual blocks decode, and the end element follows.
TEST(LongFrames, ParseToTheEndElement) {
  for (const bool exercise : {false, true}) {
    SCOPED_TRACE(exercise ? "exercise" : "default");
    const uint32_t channels = 3;
    // Two full frames and 99 samples make the three packets expected below. With three channels,
    // at least one element must be a single.
    const auto pcm = signals::music(2 * encoder::kMaxFrameLength + 99, channels, 24, 44100, 8);
    encoder::EncoderOptions o;
    o.frame_length = encoder::kMaxFrameLength;
    o.exercise = exercise;
    media::AlacTrack track;
    std::string error;
    ASSERT_TRUE(encoder::encode_stream(pcm.data(), pcm.size() / channels, channels, 24, 44100, o,
                                       &track, &error))
        << error;
    ASSERT_EQ(track.packets.size(), 3u);
    Features f;
    for (size_t i = 0; i < track.packets.size(); ++i) {
      walk_frame(track.config, track.packet_data(i), track.packets[i].size, &f);
      ASSERT_FALSE(HasFatalFailure()) << "packet " << i;
    }
  }
}

}  // namespace
