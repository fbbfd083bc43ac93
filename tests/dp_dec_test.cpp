// Dynamic predictor: worked cases, then the portable form against a plain model on random
// blocks. Every form against the reference: stage_forms_check.
#include "dp_dec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "predictor_model.h"
#include "test_seed.h"

namespace {

using alac_test::model_predict;
using alac_test::ModelStats;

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

// Every order, out of place into canary-filled output and in place, with coefficients near the
// 16-bit limits and residuals from small to full range: samples, the untouched canaries and the
// final coefficients must equal the model's. The unrolled orders 4 and 8 must meet both
// coefficient wraps and early walk stops.
TEST(Predictor, EveryPathMatchesTheModelOnRandomBlocks) {
  const uint32_t seed = alac_test::test_seed();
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

}  // namespace
