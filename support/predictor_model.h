// A plain transcription of the adaptive predictor for tests, in 64-bit arithmetic reduced to 32
// bits after every step, counting the events that the fast forms must get right, and the block
// generator of the predictor's sweeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace alac_test {

struct ModelStats {
  uint64_t early_stops = 0;  // walks that ended before the last coefficient
  uint64_t coef_wraps = 0;   // coefficient steps past +-32767
  // walks that stopped at walk position p (0: oldest tap), for a positive [0] and a negative [1]
  // residual, whose walks the scalar form runs apart
  uint64_t stop_at[2][30] = {};
};

inline int32_t to_i32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

inline int32_t model_wrap(int64_t v, uint32_t coded_bits) {
  if (coded_bits == 0) return 0;
  if (coded_bits >= 32) return to_i32(v);
  const int64_t span = int64_t{1} << coded_bits;
  int64_t low = static_cast<int64_t>(static_cast<uint64_t>(v) & static_cast<uint64_t>(span - 1));
  if (low >= span / 2) low -= span;
  return static_cast<int32_t>(low);
}

inline int16_t model_step(int16_t c, int32_t delta, ModelStats* stats) {
  const int32_t v = c + delta;
  if (v > 32767 || v < -32768) ++stats->coef_wraps;
  return static_cast<int16_t>(v > 32767 ? v - 65536 : v < -32768 ? v + 65536 : v);
}

inline int32_t sign(int32_t v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}

inline void model_predict(const std::vector<int32_t>& residuals, std::vector<int32_t>& s,
                          int32_t count, std::vector<int16_t>& c, int32_t order, uint32_t cb,
                          uint32_t qs, ModelStats* stats) {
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

// The coded widths of the sweeps: those of 16-, 20-, 24- and 32-bit streams (a pair's side
// channel one bit wider) and the widths around the fast paths' limits.
constexpr uint32_t kSweepCodedBits[] = {16, 17, 20, 21, 22, 23, 24, 25, 26, 27, 32, 33};

// A block for the sweeps: residuals of a slow random walk against a first-order guess (one
// block in four with full-range residuals and one in eight with 32-bit ones), and coefficients
// small, at the 16-bit limits, within a block's steps of them (where a form that keeps wider
// coefficients must see a wrap coming part-way through the block), or anywhere.
inline void make_block(std::mt19937* rng, int32_t order, uint32_t cb, int32_t count,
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

}  // namespace alac_test
