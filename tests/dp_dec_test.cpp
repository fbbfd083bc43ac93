// Dynamic predictor: worked cases, then every path against a plain model on random blocks.
#include "dp_dec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kCanary = 0x5EEDF00D;
constexpr size_t kGuard = 4;  // canary entries after the block

struct PredictCase {
  const char* name;
  std::vector<int32_t> residuals;
  std::vector<int16_t> coefs;  // empty: pass null
  int32_t coef_count;
  uint32_t coded_bits;
  uint32_t quant_shift;
  std::vector<int32_t> samples;
  std::vector<int16_t> final_coefs;
};

// clang-format off
const PredictCase kPredictCases[] = {
    {"WorkedExampleOrder2", {100, 20, -10, -30, 5, 0}, {64, 32}, 2, 16, 6,
     {100, 120, 110, 90, 91, 82}, {62, 30}},
    {"Order1", {10, 2, 3, 1}, {256}, 1, 16, 8, {10, 12, 15, 16}, {258}},
    {"FirstOrderSum", {5, 3, -2}, {}, 31, 16, 0, {5, 8, 6}, {}},
    {"FirstOrderSumWraps", {10000, 30000}, {}, 31, 16, 0, {10000, -25536}, {}},
    {"CopyKeepsValuesOutsideTheWidth", {40000, 70000, -70000}, {}, 0, 16, 0, {40000, 70000, -70000},
     {}},
    // The first sample is never wrapped; the next one is formed from it and wrapped.
    {"FirstSampleUnwrappedOrder31", {40000, 0}, {}, 31, 16, 0, {40000, -25536}, {}},
    {"FirstSampleUnwrappedOrder2", {40000, 0}, {7, 7}, 2, 16, 0, {40000, -25536}, {7, 7}},
    {"FirstSampleUnwrappedOrder4", {40000, 0}, {1, 2, 3, 4}, 4, 16, 0, {40000, -25536},
     {1, 2, 3, 4}},
    {"FirstSampleUnwrappedOrder8", {40000, 0}, {1, 2, 3, 4, 5, 6, 7, 8}, 8, 16, 0, {40000, -25536},
     {1, 2, 3, 4, 5, 6, 7, 8}},
    // count <= N + 1: warm-up only, coefficients untouched.
    {"ShortBlockOrder4", {1, 2, 3, 4, 5}, {9, -9, 9, -9}, 4, 16, 3, {1, 3, 6, 10, 15},
     {9, -9, 9, -9}},
    {"ShortBlockOrder8", {1, 2, 3}, {1, 1, 1, 1, 1, 1, 1, 1}, 8, 16, 3, {1, 3, 6},
     {1, 1, 1, 1, 1, 1, 1, 1}},
    // A step up from 32767 wraps to -32768.
    {"CoefficientWrapsUp", {10, -5, -1}, {32767}, 1, 32, 0, {10, 5, -163826}, {-32768}},
    // quant_shift 0: the first step moves r = 5 by 10 to -5 and stops the walk.
    {"QuantShiftZeroStopsEarly", {0, 10, 20, 5}, {1, 0}, 2, 16, 0, {0, 10, 30, 35}, {1, 1}},
    // |d| = 5 with a shift of 2: r < 0 gains 2 (stops at 0), r > 0 loses 1 (walks on).
    {"NegativeResidualStepRoundsDown", {0, 5, 5, -2}, {0, 0}, 2, 16, 2, {0, 5, 10, -2}, {0, -1}},
    {"PositiveResidualWalksOn", {0, 5, 5, 2}, {0, 0}, 2, 16, 2, {0, 5, 10, 2}, {1, 1}},
};
// clang-format on

void PrintTo(const PredictCase& c, std::ostream* os) {
  *os << c.name;
}

class PredictBlock : public testing::TestWithParam<PredictCase> {};

TEST_P(PredictBlock, Predicts) {
  const PredictCase& tc = GetParam();
  std::vector<int16_t> coefs = tc.coefs;
  std::vector<int32_t> out(tc.residuals.size() + kGuard, kCanary);
  dynamic_predict_block(tc.residuals.data(), out.data(), static_cast<int32_t>(tc.residuals.size()),
                        coefs.empty() ? nullptr : coefs.data(), tc.coef_count, tc.coded_bits,
                        tc.quant_shift);
  std::vector<int32_t> want = tc.samples;
  want.resize(out.size(), kCanary);
  EXPECT_EQ(out, want);
  EXPECT_EQ(coefs, tc.final_coefs);
}

INSTANTIATE_TEST_SUITE_P(Cases, PredictBlock, testing::ValuesIn(kPredictCases),
                         [](const testing::TestParamInfo<PredictCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(Predictor, CountZeroOrOneWritesOnlyTheFirstSample) {
  for (int32_t order : {0, 1, 2, 4, 8, 30, 31}) {
    for (int32_t count : {0, 1}) {
      SCOPED_TRACE("order " + std::to_string(order) + " count " + std::to_string(count));
      const int32_t residuals[3] = {40000, 1, 2};
      std::vector<int16_t> coefs(30, 5);
      int32_t out[3] = {kCanary, kCanary, kCanary};
      dynamic_predict_block(residuals, out, count, coefs.data(), order, 16, 4);
      EXPECT_EQ(out[0], 40000);
      EXPECT_EQ(out[1], kCanary);
      EXPECT_EQ(out[2], kCanary);
      EXPECT_EQ(coefs, std::vector<int16_t>(30, 5));
    }
  }
}

// Plain transcription of the predictor, in 64-bit arithmetic reduced to 32 bits after every
// step, counting the events the fast paths must get right.
struct ModelStats {
  uint64_t early_stops = 0;  // walks that ended before the last coefficient
  uint64_t coef_wraps = 0;   // coefficient steps past +-32767
  // walks that stopped at walk position p (0: oldest tap), for a positive [0] and a negative [1]
  // residual, whose walks the scalar form runs apart
  uint64_t stop_at[2][30] = {};
};

int32_t to_i32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

int32_t model_wrap(int64_t v, uint32_t coded_bits) {
  if (coded_bits == 0) return 0;
  if (coded_bits >= 32) return to_i32(v);
  const int64_t span = int64_t{1} << coded_bits;
  int64_t low = static_cast<int64_t>(static_cast<uint64_t>(v) & static_cast<uint64_t>(span - 1));
  if (low >= span / 2) low -= span;
  return static_cast<int32_t>(low);
}

int16_t model_step(int16_t c, int32_t delta, ModelStats* stats) {
  const int32_t v = c + delta;
  if (v > 32767 || v < -32768) ++stats->coef_wraps;
  return static_cast<int16_t>(v > 32767 ? v - 65536 : v < -32768 ? v + 65536 : v);
}

int32_t sign(int32_t v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}

void model_predict(const std::vector<int32_t>& residuals, std::vector<int32_t>& s, int32_t count,
                   std::vector<int16_t>& c, int32_t order, uint32_t cb, uint32_t qs,
                   ModelStats* stats) {
  s[0] = residuals[0];
  if (order == 0) {
    for (int32_t j = 1; j < count; ++j) s[j] = residuals[j];
    return;
  }
  if (order == 31) {
    for (int32_t j = 1; j < count; ++j) s[j] = model_wrap(int64_t{residuals[j]} + s[j - 1], cb);
    return;
  }
  for (int32_t j = 1; j <= order && j < count; ++j) {
    s[j] = model_wrap(int64_t{residuals[j]} + s[j - 1], cb);
  }
  const int64_t bias = qs == 0 ? 0 : int64_t{1} << (qs - 1);
  for (int32_t j = order + 1; j < count; ++j) {
    const int32_t top = s[j - order - 1];
    int64_t sum = 0;
    for (int32_t k = 0; k < order; ++k) sum += int64_t{c[k]} * to_i32(int64_t{s[j - 1 - k]} - top);
    const int32_t scaled = to_i32(sum + bias) >> qs;
    int32_t r = residuals[j];
    s[j] = model_wrap(int64_t{r} + top + scaled, cb);
    if (r == 0) continue;
    const bool positive = r > 0;
    for (int32_t k = order - 1; k >= 0; --k) {
      const int32_t d = to_i32(int64_t{top} - s[j - 1 - k]);
      const int32_t sd = sign(d);
      const int64_t m = order - k;
      if (positive) {
        c[k] = model_step(c[k], -sd, stats);
        r = to_i32(r - m * (to_i32(int64_t{sd} * d) >> qs));
      } else {
        c[k] = model_step(c[k], sd, stats);
        r = to_i32(r - m * (to_i32(-int64_t{sd} * d) >> qs));
      }
      if (positive ? r <= 0 : r >= 0) {
        if (k > 0) ++stats->early_stops;
        ++stats->stop_at[positive ? 0 : 1][order - 1 - k];
        break;
      }
    }
  }
}

// Every order, out of place into canary-filled output and in place, with coefficients near the
// 16-bit limits and residuals from small to full range: samples, the untouched canaries and the
// final coefficients must equal the model's. The unrolled orders 4 and 8 must meet both
// coefficient wraps and early walk stops.
TEST(Predictor, EveryPathMatchesTheModelOnRandomBlocks) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const uint32_t kCodedBits[] = {16, 17, 20, 24, 25, 32, 33, 0};
  ModelStats stats[32];
  for (int trial = 0; trial < 6000; ++trial) {
    const uint32_t pick = rng() % 4;
    const int32_t order = pick == 0   ? 4
                          : pick == 1 ? 8
                                      : static_cast<int32_t>(rng() % 32);  // 0..31 otherwise
    const int32_t count = static_cast<int32_t>(rng() % 4 == 0 ? rng() % 400 : rng() % 48);
    const uint32_t cb = kCodedBits[rng() % (trial % 50 == 0 ? 8 : 7)];
    const uint32_t qs = rng() % 16;
    const bool in_place = rng() % 2 == 0;

    std::vector<int16_t> coefs(order == 0 || order == 31 ? 0 : order);
    const uint32_t coef_mode = rng() % 3;
    for (int16_t& c : coefs) {
      if (coef_mode == 0) {
        c = static_cast<int16_t>(static_cast<int32_t>(rng() % 4001) - 2000);
      } else if (coef_mode == 1) {
        c = static_cast<int16_t>(rng() % 2 ? 32767 - static_cast<int32_t>(rng() % 4)
                                           : -32768 + static_cast<int32_t>(rng() % 4));
      } else {
        c = static_cast<int16_t>(rng());
      }
    }
    std::vector<int32_t> residuals(static_cast<size_t>(count < 1 ? 1 : count));
    const uint32_t res_mode = rng() % 3;
    for (int32_t& r : residuals) {
      if (res_mode == 0) {
        r = static_cast<int32_t>(rng() % 101) - 50;
      } else if (res_mode == 1) {
        r = static_cast<int32_t>(rng() % 200001) - 100000;
      } else {
        r = static_cast<int32_t>(static_cast<uint32_t>(rng()));
      }
    }

    std::vector<int32_t> want(residuals.size() + kGuard, kCanary);
    std::vector<int16_t> want_coefs = coefs;
    model_predict(residuals, want, count, want_coefs, order, cb, qs, &stats[order]);

    std::vector<int32_t> got(residuals.size() + kGuard, kCanary);
    std::vector<int16_t> got_coefs = coefs;
    int16_t* coef_ptr = got_coefs.empty() ? nullptr : got_coefs.data();
    if (in_place) {
      std::copy(residuals.begin(), residuals.end(), got.begin());
      dynamic_predict_block(got.data(), got.data(), count, coef_ptr, order, cb, qs);
    } else {
      dynamic_predict_block(residuals.data(), got.data(), count, coef_ptr, order, cb, qs);
    }
    ASSERT_EQ(got, want) << "trial " << trial << " order " << order << " count " << count
                         << " coded_bits " << cb << " quant_shift " << qs
                         << (in_place ? " in place" : "");
    ASSERT_EQ(got_coefs, want_coefs) << "trial " << trial << " order " << order;
  }
  for (int32_t order : {4, 8}) {
    EXPECT_GT(stats[order].coef_wraps, 0u) << "order " << order;
    EXPECT_GT(stats[order].early_stops, 0u) << "order " << order;
  }
}

// Runs one block through the model, the reference path, the portable scalar path and the
// build's fastest path (out of place into canary-filled output, and in place) and requires
// identical samples, canaries and coefficients.
void expect_fast_matches_reference(const std::vector<int32_t>& residuals, int32_t count,
                                   const std::vector<int16_t>& coefs, int32_t order, uint32_t cb,
                                   uint32_t qs, ModelStats* stats, const std::string& where) {
  std::vector<int32_t> want(residuals.size() + kGuard, kCanary);
  std::vector<int16_t> want_coefs = coefs;
  model_predict(residuals, want, count, want_coefs, order, cb, qs, stats);

  std::vector<int32_t> ref(residuals.size() + kGuard, kCanary);
  std::vector<int16_t> ref_coefs = coefs;
  dynamic_predict_block_reference(residuals.data(), ref.data(), count, ref_coefs.data(), order, cb,
                                  qs);
  ASSERT_EQ(ref, want) << where << " (reference)";
  ASSERT_EQ(ref_coefs, want_coefs) << where << " (reference)";

  std::vector<int32_t> scalar(residuals.size() + kGuard, kCanary);
  std::vector<int16_t> scalar_coefs = coefs;
  dynamic_predict_block_scalar(residuals.data(), scalar.data(), count, scalar_coefs.data(), order,
                               cb, qs);
  ASSERT_EQ(scalar, ref) << where << " (scalar)";
  ASSERT_EQ(scalar_coefs, ref_coefs) << where << " (scalar)";

  std::vector<int32_t> fast(residuals.size() + kGuard, kCanary);
  std::vector<int16_t> fast_coefs = coefs;
  dynamic_predict_block(residuals.data(), fast.data(), count, fast_coefs.data(), order, cb, qs);
  ASSERT_EQ(fast, ref) << where;
  ASSERT_EQ(fast_coefs, ref_coefs) << where;

  std::vector<int32_t> in_place(residuals.size() + kGuard, kCanary);
  std::copy(residuals.begin(), residuals.end(), in_place.begin());
  std::vector<int16_t> in_place_coefs = coefs;
  dynamic_predict_block(in_place.data(), in_place.data(), count, in_place_coefs.data(), order, cb,
                        qs);
  ASSERT_EQ(in_place, ref) << where << " in place";
  ASSERT_EQ(in_place_coefs, ref_coefs) << where << " in place";
}

// The coded widths of the sweeps: those of 16-, 20-, 24- and 32-bit streams (a pair's side
// channel one bit wider) and the widths around the fast paths' limits.
constexpr uint32_t kSweepCodedBits[] = {16, 17, 20, 21, 22, 23, 24, 25, 26, 27, 32, 33};

// A block for the sweeps: residuals of a slow random walk against a first-order guess (one
// block in four with full-range residuals and one in eight with 32-bit ones), and coefficients
// small, at the 16-bit limits, within a block's steps of them (where a form that keeps wider
// coefficients must see a wrap coming part-way through the block), or anywhere.
void make_block(std::mt19937* rng, int32_t order, uint32_t cb, int32_t count,
                std::vector<int32_t>* residuals, std::vector<int16_t>* coefs) {
  std::mt19937& r = *rng;
  // Room for the first sample, which every count (0 too) writes.
  residuals->assign(static_cast<size_t>(std::max(count, 1)), 0);
  const uint32_t mode = r() % 8;
  const uint32_t span = cb >= 32 ? 1u << 30 : 1u << (cb - 1);
  const uint32_t step = mode < 4 ? 1u + r() % 512 : span;
  for (int32_t& v : *residuals) {
    v = mode == 7 ? static_cast<int32_t>(r())
                  : static_cast<int32_t>(r() % (2 * step + 1)) - static_cast<int32_t>(step);
  }
  coefs->assign(static_cast<size_t>(order), 0);
  const uint32_t coef_mode = r() % 4;
  for (int16_t& c : *coefs) {
    const int32_t near = static_cast<int32_t>(r() % (coef_mode == 1 ? 3 : 160));
    c = coef_mode == 0   ? static_cast<int16_t>(static_cast<int32_t>(r() % 2049) - 1024)
        : coef_mode <= 2 ? static_cast<int16_t>(r() % 2 ? 32767 - near : -32768 + near)
                         : static_cast<int16_t>(r());
  }
}

// Every order 1..30 at every quantisation shift and the coded widths of 16-, 20-, 24- and 32-bit
// streams (a pair's side channel one bit wider), plus the widths around the fast paths' limits:
// smooth signals with small and full-range residuals and coefficients near the 16-bit limits.
// Every order must see coefficient wraps and walks stopping at each of its taps, for either sign
// of the residual.
TEST(Predictor, FastPathsMatchTheReferenceAtEveryOrderShiftAndWidth) {
  const uint32_t seed = std::random_device{}();
  std::printf("predictor sweep seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  ModelStats stats[31];
  for (int32_t order = 1; order <= 30; ++order) {
    for (uint32_t qs = 0; qs <= 15; ++qs) {
      for (uint32_t cb : kSweepCodedBits) {
        const int32_t count = static_cast<int32_t>(order + 2 + rng() % 160);
        std::vector<int32_t> residuals;
        std::vector<int16_t> coefs;
        make_block(&rng, order, cb, count, &residuals, &coefs);
        const std::string where = "order " + std::to_string(order) + " quant_shift " +
                                  std::to_string(qs) + " coded_bits " + std::to_string(cb);
        expect_fast_matches_reference(residuals, count, coefs, order, cb, qs, &stats[order], where);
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

// Both channels of a pair element through dynamic_predict_pair, in place with canaries after
// them, against the reference on each: orders it filters together (3..12, as many four-lane
// vectors in both, the same or different) at every quantisation shift and width, with equal and
// with different shifts, and pairs it leaves to one channel after the other.
TEST(Predictor, PairMatchesTheReferenceOnEachChannel) {
  const uint32_t seed = std::random_device{}();
  std::printf("predictor pair seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const int32_t kOrders[][2] = {{4, 4}, {8, 8}, {12, 12}, {12, 11}, {10, 12}, {9, 11}, {5, 8},
                                {7, 6}, {3, 4}, {3, 3},   {4, 12},  {2, 2},   {1, 12}};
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
          std::vector<int32_t> got[2];
          std::vector<int16_t> got_coefs[2];
          for (int c = 0; c < 2; ++c) {
            make_block(&rng, orders[c], cb, count, &residuals[c], &coefs[c]);
            got[c].assign(residuals[c].size() + kGuard, kCanary);
            std::copy(residuals[c].begin(), residuals[c].end(), got[c].begin());
            got_coefs[c] = coefs[c];
          }
          dynamic_predict_pair({got[0].data(), got_coefs[0].data(), orders[0], qs},
                               {got[1].data(), got_coefs[1].data(), orders[1], qs_b}, count, cb);
          for (int c = 0; c < 2; ++c) {
            std::vector<int32_t> want(residuals[c].size() + kGuard, kCanary);
            std::vector<int16_t> want_coefs = coefs[c];
            dynamic_predict_block_reference(residuals[c].data(), want.data(), count,
                                            want_coefs.data(), orders[c], cb, c == 0 ? qs : qs_b);
            const std::string where = "channel " + std::to_string(c) + " orders " +
                                      std::to_string(orders[0]) + "/" + std::to_string(orders[1]) +
                                      " quant_shift " + std::to_string(qs) + "/" +
                                      std::to_string(qs_b) + " coded_bits " + std::to_string(cb) +
                                      " count " + std::to_string(count);
            ASSERT_EQ(got[c], want) << where;
            ASSERT_EQ(got_coefs[c], want_coefs) << where;
          }
        }
      }
    }
  }
}

}  // namespace
