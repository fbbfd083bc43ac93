// Frames and elements: layout by channel count, pair mixing, shifted bytes, the choice between
// a compressed and a verbatim element, the per-channel predictor search, and exercise mode.
#include "alac_encoder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "ag_enc.h"
#include "bit_writer.h"
#include "lpc_enc.h"

namespace encoder {
namespace {

// Element syntax.
using alac::kCoefBits;
using alac::kCoefCountBits;
using alac::kDataCountBits;
using alac::kDataCountEscape;  // a further 8-bit count is added: 255..510
using alac::kFillCountBits;
using alac::kFillCountEscape;  // count becomes 14 + a further 8-bit value
using alac::kFillEscapeBase;
using alac::kInstanceTagBits;
using alac::kMaxInstanceTag;
using alac::kMixShiftBits;
using alac::kMixWeightBits;
using alac::kPredModeBits;
using alac::kQuantShiftBits;
using alac::kReservedBits;  // always 0
using alac::kSampleCountBits;
using alac::kShiftBytesBits;
using alac::kTagData;
using alac::kTagEnd;
using alac::kTagFill;
using alac::kTagPair;
using alac::kTagSingle;
using alac::kTagSingleAlt;  // decoded exactly as kTagSingle
constexpr uint32_t kTagBits = alac::kElementTagBits;
constexpr uint32_t kFlagBits = alac::kHeaderFlagBits;
constexpr uint32_t kMaxPredMode = (1u << kPredModeBits) - 1;
constexpr uint32_t kMaxHistoryFactor = (1u << kHistoryFactorBits) - 1;
constexpr uint32_t kBitsPerShiftedByte = alac::kBitsPerByte;
constexpr uint32_t kMaxDataBytes = kDataCountEscape + ((1u << kDataCountBits) - 1);
constexpr uint32_t kMaxFillBytes = kFillEscapeBase + ((1u << alac::kFillExtensionBits) - 1);

// Encoder choices.
constexpr uint32_t kDefaultHistoryFactor = 4;  // gain = history_mult
// A low order adapts too slowly at finer shifts: the unranked levels keep one coarse shift.
constexpr uint32_t kCoarseQuantShift = 9;
// Ranking charges each order a bit per 32 samples on top of its coefficients: the adaptive
// predictor gains less from a high order than the fixed analysis promises.
constexpr double kOrderBitsPerSample = 1.0 / 32.0;
// The quantisation shift is the widest up to this one at which no coefficient of the chosen
// order needs clamping to 16 bits: finer coefficients, unchanged shape.
constexpr uint32_t kMaxSearchShift = 12;
// From this level the coefficients are rounded against the block's covariance (see
// LpcAnalysis::quantise_shaped), not each to its nearest value.
constexpr uint32_t kShapedLevel = 6;
// A band-limited block (high-rate audio) needs large coefficients, which cap the shift at this
// or below. The sign-sign walk's steps are then coarse, and its size varies with the order and
// the shift more than the analysis ranks them: from kBandLimitedLevel such a block's filters
// are also sized at the next finer shift (coefficients moved inside 16 bits), and at the order
// ranked without the charge and the orders down from the highest reached in steps.
// Only where the coded width is above a 16-bit pair's: 16-bit samples' own rounding leaves
// a residual that such a search hardly reduces.
constexpr uint32_t kBandLimitedShift = 9;
constexpr uint32_t kBandLimitedLevel = 8;
constexpr uint32_t kBandLimitedMinCodedBits = 18;
constexpr int32_t kSpreadOrderStep = 3;
constexpr int32_t kMinSpreadOrder = 5;
constexpr double kCoefLimit = 32767.0;
// Up to this order (ranked without the charge) a level with trials sizes a few candidates.
constexpr int32_t kTrialMaxOrder = 4;
constexpr uint32_t kTrialShifts[] = {9, 14};
constexpr double kMinErrorEnergy = 1e-3;  // keeps log2 finite for a perfect prediction
// The predictor sums coefficient x difference in 32 bits, wrapping (the decoder's arithmetic):
// a sum beyond 31 bits predicts garbage, so the shift keeps the prediction, with room for an
// overshoot, inside them.
constexpr double kPredictionSumLimit = 2147483648.0;  // 2^31
constexpr double kPredictionOvershoot = 2.0;
// Other history factors a level with the history search sizes (0..7; gain = mult x f / 4).
constexpr uint32_t kHistoryFactors[] = {1, 2, 3, 5, 6, 7};
constexpr uint8_t kMixShift = 2;  // pair weights are quarters: 0/4 .. 4/4
constexpr int8_t kMixWeights[] = {1, 2, 3, 4};
constexpr int32_t kChooseWeight = -1;     // no weight forced on the mixing
constexpr uint32_t kNoLevel = ~0u;        // plan at the encoder's own level
constexpr uint32_t kMinShiftBytes32 = 1;  // a 32-bit pair's coded width must stay within 32 bits
constexpr uint32_t kShiftBytes24 = 1;     // with the shift_24 option, or where it pays
constexpr uint32_t kMaxShiftBytes = 2;    // shift_bytes 3 is refused by the decoder

// Fixed predictors, no coefficients to adapt: pred_mode not 0 runs a first-order running sum
// over the residuals before the filter, and coef_count 31 is itself a running sum, so
// residuals of the samples themselves, their first or their second difference decode with
// (pred_mode, coef_count) = (0, 0), (1, 0) or (1, 31). coef_count 31 carries 31 unused
// coefficients.
constexpr uint32_t kFixedPredMode = 1;
constexpr uint32_t kRunningSumHeaderBits = kRunningSumOrder * kCoefBits;

// What each level tries per channel: the fixed predictors always, then adaptive filters.
struct LevelChoices {
  int32_t max_order;        // the analysis' limit; 0: the fixed predictors alone
  bool ranked;              // the order the analysis ranks best, else the highest it reached
  bool low_order_trials;    // a coarse and a fine shift, then twice the order, for low orders
  bool history_search;      // the residual coder's other history factors
  bool shift_bytes_search;  // 24-bit: the low byte sent apart as well as not
  int32_t wide_order;       // also the order ranked best up to this one (0: none)
  bool mix_search;          // a pair's second-ranked mixing sized as well
  int32_t mix_order;        // the analysis order that ranks mixings (0: second differences)
};

// --help describes each in the same words.
constexpr LevelChoices kLevels[kBestLevel + 1] = {
    {0, false, false, false, false, 0, false, 0},  // fixed predictors only
    {4, false, false, false, false, 0, false, 4},  // -0 and an adaptive filter of order up to 4
    {8, true, false, false, false, 0, false, 4},   // -0 and the order ranked best up to 8
    {8, true, false, false, true, 0, false, 4},    // -2, and a 24-bit low byte apart if smaller
    {12, true, false, false, true, 0, false, 4},   // -3 with orders up to 12
    {12, true, true, false, true, 0, false, 4},    // -4, more shifts and orders where needed
    {12, true, true, true, true, 0, false, 4},     // -5, sizing the coder's history factors
    {16, true, true, true, true, 0, false, 8},     // -6 with orders up to 16
    // -7, the best order up to 30 and the second-ranked mixing
    {16, true, true, true, true, kMaxPredictorOrder, true, 8},
};

uint64_t splitmix64(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class Rng {
 public:
  void seed(uint64_t s) { state_ = s; }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(splitmix64(&state_) % n); }
  uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
  bool chance(uint32_t one_in) { return below(one_in) == 0; }

 private:
  uint64_t state_ = 0;
};

inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrap_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

inline bool fits(int32_t v, uint32_t bits) {
  return wrap_to(v, bits) == v;
}

// Cheap size estimates that rank a pair's mixings, from one pass: the magnitudes of the second
// differences of both channels, of their difference, and of the mix r + (w x diff) >> 2 for
// each weight, taken as (4 r'' + w diff'') / 4 (the shift's rounding moves a mix by under one a
// sample).
//
// A pair's high parts have at most 24 bits, so a second difference has at most 27 and
// 4 r'' + 4 diff'' at most 30: nothing here wraps, and plain 32-bit arithmetic (which the
// compiler vectorises) gives the exact sums.
[[maybe_unused]] constexpr uint32_t kMaxMixedBits = 25;  // a pair's coded width: 24 bits + 1
struct MixCosts {
  uint64_t plain = 0;  // both channels as they are
  uint64_t diff = 0;
  uint64_t mixed[std::size(kMixWeights)] = {};  // 4 x the mix of each weight
};

inline uint32_t magnitude(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return v < 0 ? 0u - u : u;
}

// The planning's passes over whole blocks are plain loops that the compiler vectorises; on
// x86-64 each is also built for AVX2 (twice the lanes, and 32-bit minimum and maximum), taken
// where the AVX2 forms are (a choice made in code: a resolver run by the loader, as compiler
// clones use, runs before a sanitizer's runtime is ready).
#define ALAC_ENC_BLOCK_LOOP __attribute__((always_inline)) inline

ALAC_ENC_BLOCK_LOOP MixCosts mix_costs_in(const int32_t* l, const int32_t* r, uint32_t n) {
  static_assert(std::size(kMixWeights) == 4 && kMixWeights[0] == 1 && kMixWeights[3] == 4,
                "the weights summed below");
  MixCosts c;
  for (uint32_t j = 2; j < n; ++j) {
    const int32_t a = l[j] - 2 * l[j - 1] + l[j - 2];
    const int32_t b = r[j] - 2 * r[j - 1] + r[j - 2];
    const int32_t d = a - b;
    const int32_t m = 4 * b;
    c.plain += magnitude(a) + magnitude(b);
    c.diff += magnitude(d);
    c.mixed[0] += magnitude(m + d);
    c.mixed[1] += magnitude(m + 2 * d);
    c.mixed[2] += magnitude(m + 3 * d);
    c.mixed[3] += magnitude(m + 4 * d);
  }
  return c;
}

// The magnitudes of the samples and of their first and second differences, from one pass.
ALAC_ENC_BLOCK_LOOP void fixed_sums_in(const int32_t* x, uint32_t n, uint32_t coded_bits,
                                       uint64_t* sums) {
  for (uint32_t j = 2; j < n; ++j) {
    const int32_t once = wrap_to(wrap_sub(x[j], x[j - 1]), coded_bits);
    const int32_t before = wrap_to(wrap_sub(x[j - 1], x[j - 2]), coded_bits);
    sums[0] += magnitude(x[j]);
    sums[1] += magnitude(once);
    sums[2] += magnitude(wrap_to(wrap_sub(once, before), coded_bits));
  }
}

// A block's range and its largest step between neighbours (which fits 32 bits unsigned), in
// loops without a carried branch.
struct BlockExtent {
  int64_t range;
  uint32_t step;
};
ALAC_ENC_BLOCK_LOOP BlockExtent block_extent_in(const int32_t* x, uint32_t n) {
  int32_t lo = n ? x[0] : 0;
  int32_t hi = lo;
  for (uint32_t j = 0; j < n; ++j) {
    lo = std::min(lo, x[j]);
    hi = std::max(hi, x[j]);
  }
  uint32_t step = 0;
  for (uint32_t j = 1; j < n; ++j) {
    const uint32_t a = static_cast<uint32_t>(x[j]);
    const uint32_t b = static_cast<uint32_t>(x[j - 1]);
    step = std::max(step, x[j] > x[j - 1] ? a - b : b - a);
  }
  return {int64_t{hi} - int64_t{lo}, step};
}

#ifdef ALAC_ENCODER_SSE2
__attribute__((target("avx2"))) MixCosts mix_costs_avx2(const int32_t* l, const int32_t* r,
                                                        uint32_t n) {
  return mix_costs_in(l, r, n);
}
__attribute__((target("avx2"))) void fixed_sums_avx2(const int32_t* x, uint32_t n,
                                                     uint32_t coded_bits, uint64_t* sums) {
  fixed_sums_in(x, n, coded_bits, sums);
}
__attribute__((target("avx2"))) BlockExtent block_extent_avx2(const int32_t* x, uint32_t n) {
  return block_extent_in(x, n);
}
#endif

MixCosts mix_costs(const int32_t* l, const int32_t* r, uint32_t n) {
#ifdef ALAC_ENCODER_SSE2
  if (avx2_forms_in_use()) return mix_costs_avx2(l, r, n);
#endif
  return mix_costs_in(l, r, n);
}

void fixed_sums(const int32_t* x, uint32_t n, uint32_t coded_bits, uint64_t* sums) {
#ifdef ALAC_ENCODER_SSE2
  if (avx2_forms_in_use()) {
    fixed_sums_avx2(x, n, coded_bits, sums);
    return;
  }
#endif
  fixed_sums_in(x, n, coded_bits, sums);
}

BlockExtent block_extent(const int32_t* x, uint32_t n) {
#ifdef ALAC_ENCODER_SSE2
  if (avx2_forms_in_use()) return block_extent_avx2(x, n);
#endif
  return block_extent_in(x, n);
}

struct ChannelCoding {
  uint32_t pred_mode = 0;
  uint32_t quant_shift = 0;
  uint32_t history_factor = kDefaultHistoryFactor;
  int32_t coef_count = 0;
  int16_t coefs[kRunningSumOrder] = {};
  bool codable = false;        // the residual block has a code (or, unsized, may have)
  bool sized = true;           // residual_bits holds the exact size
  uint64_t residual_bits = 0;  // the block's counted size with its coefficients
  std::vector<int32_t> residuals;
  // The residual block's code words as the writer emits them (code_bits bits, then zeros to a
  // byte), where the candidate was coded rather than counted: written by copying them.
  bool coded = false;
  uint64_t code_bits = 0;
  std::vector<uint8_t> code;
};

enum class ElementKind { kSingle, kPair };

// The residual coder's tuning of the run's options at one history factor.
AgParams ag_params_of(const EncoderOptions& options, uint32_t history_factor) {
  return {options.history_init, history_gain(options.history_mult, history_factor),
          options.rice_limit};
}

// Plans one channel: the level's candidates, each sized exactly, the smallest kept.
struct ChannelPlanner {
  struct Candidate {
    int32_t order = 0;
    uint32_t quant_shift = 0;
  };
  const EncoderOptions* options = nullptr;
  uint32_t plan_level = 0;  // the level whose candidates are tried
  bool size_fixed = false;  // size level 0's candidate exactly even at level 0
  // A pair's difference channel is the same block under every nonzero mixing: level 0's plan
  // keeps its sized fixed candidate (keep_fixed), and the level's plan of the same element takes
  // it back instead of forming and sizing it again. fixed_key names the block (the shifted
  // bytes; -1: not a difference channel), last_fixed_key the one kept.
  int64_t fixed_key = -1;
  int64_t last_fixed_key = -1;
  bool keep_fixed = false;
  struct FixedResult {
    bool codable = false;
    uint64_t bits = 0;
    uint32_t pred_mode = 0;
    int32_t coef_count = 0;
    std::vector<int32_t> residuals;
  } last_fixed;
  LpcAnalysis lpc;
  std::vector<int32_t> trial;
  std::vector<uint8_t> trial_code;  // trial's code words, where it was coded
  uint64_t trial_code_bits = 0;
  double block_range = 0.0;  // of the channel being planned, for safe_shift
  double block_step = 0.0;
  int32_t analysed_order = 0;  // the analysis' orders, the level's share and the order chosen
  int32_t reached_order = 0;
  int32_t chosen_order = 0;

  void init(const EncoderOptions* o, size_t frame_length) {
    options = o;
    trial.resize(frame_length);
  }

  AgParams ag_params(uint32_t history_factor) const {
    return ag_params_of(*options, history_factor);
  }

  // The order whose expected size ranks best: half a bit per sample per halving of the
  // analysis' error energy, plus the coefficients and the order's charge.
  int32_t ranked_order(int32_t reached, uint32_t n, double charge_per_sample) const {
    int32_t best_order = 1;
    double best_estimate = 0.0;
    const double per_order = kCoefBits + charge_per_sample * n;
    for (int32_t p = 1; p <= reached; ++p) {
      const double estimate =
          0.5 * n * std::log2(std::max(lpc.error(p), kMinErrorEnergy)) + per_order * p;
      if (p == 1 || estimate < best_estimate) {
        best_estimate = estimate;
        best_order = p;
      }
    }
    return best_order;
  }

  uint32_t widest_shift(int32_t order) const {
    const double largest = lpc.largest_coefficient(order);
    uint32_t shift = kMaxSearchShift;
    while (shift > 0 && std::ldexp(largest, static_cast<int>(shift)) > kCoefLimit) {
      --shift;
    }
    return shift;
  }

  // The widest shift, up to `wanted`, at which the prediction sum cannot leave 32 bits. The
  // terms may wrap (the arithmetic is modulo 2^32) but the sum itself predicts x[j] - top, a
  // difference across N + 1 samples, bounded by N + 1 of the block's largest steps and by its
  // range; twice that, scaled, must stay below 2^31. Loud wide input (a full-scale 24-bit pair
  // codes 25 bits) needs coarser coefficients than 16-bit input.
  uint32_t safe_shift(int32_t order, uint32_t wanted) const {
    const double span = std::min(block_range, block_step * static_cast<double>(order + 1));
    uint32_t shift = wanted;
    while (shift > 0 && std::ldexp(kPredictionOvershoot * span, static_cast<int>(shift)) >=
                            kPredictionSumLimit) {
      --shift;
    }
    return shift;
  }

  // The block's range and largest step, for safe_shift.
  void measure_block(const int32_t* x, uint32_t n) {
    const BlockExtent extent = block_extent(x, n);
    block_range = static_cast<double>(extent.range);
    block_step = static_cast<double>(extent.step);
  }

  // Keeps `trial` as *best's residuals when it codes smaller (bits with the channel header).
  void keep_if_smaller(uint64_t bits, uint32_t pred_mode, uint32_t quant_shift, int32_t order,
                       const int16_t* coefs, ChannelCoding* best, bool coded = false) {
    if (best->codable && bits >= best->residual_bits) return;
    best->coded = coded;
    if (coded) {
      std::swap(trial_code, best->code);
      best->code_bits = trial_code_bits;
    }
    best->codable = true;
    best->residual_bits = bits;
    best->pred_mode = pred_mode;
    best->quant_shift = quant_shift;
    best->history_factor = kDefaultHistoryFactor;
    best->coef_count = order;
    best->sized = true;
    std::fill(std::begin(best->coefs), std::end(best->coefs), static_cast<int16_t>(0));
    if (coefs != nullptr) std::copy(coefs, coefs + order, best->coefs);
    std::swap(trial, best->residuals);
  }

  void quantise(int32_t order, uint32_t quant_shift, int16_t* coefs) const {
    if (plan_level >= kShapedLevel) {
      lpc.quantise_shaped(order, quant_shift, coefs);
    } else {
      lpc.quantise(order, quant_shift, coefs);
    }
  }

  // An order at the next finer shift than its largest coefficient allows, where that shift is
  // searched: its coefficients are moved inside 16 bits, and the prediction sum may wrap now
  // and then (sized exactly, as every candidate).
  void try_finer_shift(const int32_t* x, uint32_t n, uint32_t coded_bits, int32_t order,
                       ChannelCoding* best) {
    const uint32_t widest = widest_shift(order);
    if (widest < kMaxSearchShift) size_candidate(x, n, coded_bits, order, widest + 1, best);
  }

  void try_wide_order(const int32_t* x, uint32_t n, uint32_t coded_bits, int32_t order, bool finer,
                      ChannelCoding* best) {
    try_candidate(x, n, coded_bits, order, widest_shift(order), best);
    if (finer) try_finer_shift(x, n, coded_bits, order, best);
  }

  // Runs one predictor candidate into `trial` and keeps it in *best when it codes smaller.
  void size_candidate(const int32_t* x, uint32_t n, uint32_t coded_bits, int32_t order,
                      uint32_t quant_shift, ChannelCoding* best, bool code = false) {
    int16_t coefs[kRunningSumOrder] = {};
    quantise(order, quant_shift, coefs);
    int16_t initial[kRunningSumOrder];
    std::memcpy(initial, coefs, sizeof(coefs));
    predict_residuals(x, trial.data(), static_cast<int32_t>(n), coefs, order, coded_bits,
                      quant_shift);
    keep_counted(n, coded_bits, order, quant_shift, initial, best, code);
  }

  // Sizes the filter's residuals in `trial` and keeps them when they code smaller. With `code`,
  // the size comes from coding them, and the code words are kept with them: the likely winner
  // then costs one pass of the coder, not a count and a write.
  void keep_counted(uint32_t n, uint32_t coded_bits, int32_t order, uint32_t quant_shift,
                    const int16_t* initial, ChannelCoding* best, bool code = false) {
    if (code) {
      trial_code.clear();
      BitWriter w(&trial_code);
      if (!encode_residual_block(&w, trial.data(), n, ag_params(kDefaultHistoryFactor),
                                 coded_bits)) {
        return;
      }
      trial_code_bits = w.bit_count();
      w.align_byte();
      w.flush();
      const uint64_t bits =
          trial_code_bits + static_cast<uint64_t>(kCoefBits) * static_cast<uint32_t>(order);
      keep_if_smaller(bits, 0, quant_shift, order, initial, best, true);
      return;
    }
    uint64_t bits = 0;
    if (!count_residual_bits(trial.data(), n, ag_params(kDefaultHistoryFactor), coded_bits,
                             &bits)) {
      return;
    }
    bits += static_cast<uint64_t>(kCoefBits) * static_cast<uint32_t>(order);
    keep_if_smaller(bits, 0, quant_shift, order, initial, best);
  }

  // An order at a shift, and at the safe shift too where that is coarser: the bound is a worst
  // case, and a rare wrap may cost less than coarser coefficients everywhere.
  void try_candidate(const int32_t* x, uint32_t n, uint32_t coded_bits, int32_t order,
                     uint32_t quant_shift, ChannelCoding* best, bool code = false) {
    const uint32_t safe = safe_shift(order, quant_shift);
    if (safe < quant_shift) size_candidate(x, n, coded_bits, order, quant_shift, best);
    size_candidate(x, n, coded_bits, order, safe, best, code);
  }

  // The fixed predictor whose residuals are smallest in magnitude: residuals in `trial`, and
  // sized exactly when `sized` (else the element is sized as it is written).
  void fixed_candidate(const int32_t* x, uint32_t n, uint32_t coded_bits, bool sized,
                       ChannelCoding* best) {
    if (sized && fixed_key >= 0 && fixed_key == last_fixed_key) {
      if (!last_fixed.codable) return;
      std::copy(last_fixed.residuals.begin(), last_fixed.residuals.begin() + n, trial.begin());
      keep_if_smaller(last_fixed.bits, last_fixed.pred_mode, 0, last_fixed.coef_count, nullptr,
                      best);
      best->sized = true;
      return;
    }
    uint64_t sums[3] = {};
    fixed_sums(x, n, coded_bits, sums);
    // Estimated bits: a code word of about log2 of the mean magnitude per sample.
    auto estimate = [n](uint64_t sum, double header_bits) {
      return n * std::log2(1.0 + static_cast<double>(sum) / std::max(n, 1u)) + header_bits;
    };
    const double plain = estimate(sums[0], 0.0);
    const double once = estimate(sums[1], 0.0);
    const double twice = estimate(sums[2], kRunningSumHeaderBits);
    uint32_t pred_mode = kFixedPredMode;
    int32_t coef_count = 0;
    const int32_t count = static_cast<int32_t>(n);
    if (twice < once && twice < plain) {
      first_order_residuals(x, trial.data(), count, coded_bits);
      first_order_residuals(trial.data(), trial.data(), count, coded_bits);
      coef_count = kRunningSumOrder;
    } else if (plain <= once) {
      std::copy(x, x + n, trial.data());
      pred_mode = 0;
    } else {
      first_order_residuals(x, trial.data(), count, coded_bits);
    }
    uint64_t bits = 0;
    const bool codable =
        !sized ||
        count_residual_bits(trial.data(), n, ag_params(kDefaultHistoryFactor), coded_bits, &bits);
    bits += static_cast<uint64_t>(kCoefBits) * static_cast<uint32_t>(coef_count);
    if (sized && keep_fixed && fixed_key >= 0) {
      last_fixed_key = fixed_key;
      last_fixed.codable = codable;
      last_fixed.bits = bits;
      last_fixed.pred_mode = pred_mode;
      last_fixed.coef_count = coef_count;
      last_fixed.residuals.assign(trial.begin(), trial.begin() + n);
    }
    if (!codable) return;
    keep_if_smaller(bits, pred_mode, 0, coef_count, nullptr, best);
    best->sized = sized;
  }

  // Where the analysis finds little to predict (noise-like channels), the adaptive predictor's
  // result is far from what the analysis expects and cheap to run: a coarse and a fine shift at
  // the best-ranked order, then twice that order at the better shift, each sized exactly.
  void trial_channel(const int32_t* x, uint32_t n, uint32_t coded_bits, int32_t order,
                     int32_t reached, ChannelCoding* out) {
    for (uint32_t shift : kTrialShifts) try_candidate(x, n, coded_bits, order, shift, out);
    const int32_t doubled = std::min(reached, 2 * order);
    if (out->coef_count == order && out->pred_mode == 0 && doubled != order) {
      try_candidate(x, n, coded_bits, doubled, out->quant_shift, out);
    }
  }

  // The kept residuals sized at the other history factors.
  void search_history(uint32_t n, uint32_t coded_bits, ChannelCoding* c) {
    const uint64_t coef_bits =
        static_cast<uint64_t>(kCoefBits) * static_cast<uint32_t>(c->coef_count);
    uint64_t best = c->residual_bits - coef_bits;
    for (uint32_t factor : kHistoryFactors) {
      uint64_t bits = 0;
      if (count_residual_bits(c->residuals.data(), n, ag_params(factor), coded_bits, &bits) &&
          bits < best) {
        best = bits;
        c->history_factor = factor;
        c->coded = false;
      }
    }
    c->residual_bits = best + coef_bits;
  }

  // The level's candidates up to the main adaptive one, which *main receives (order 0: none
  // left to size; trials already sized).
  void begin_channel(const int32_t* x, uint32_t n, uint32_t coded_bits, ChannelCoding* out,
                     Candidate* main) {
    const LevelChoices& level = kLevels[plan_level];
    *main = Candidate{};
    analysed_order = reached_order = chosen_order = 0;
    out->codable = false;
    // Level 0's one candidate is sized as the element is written.
    fixed_candidate(x, n, coded_bits, level.max_order > 0 || size_fixed, out);
    if (level.max_order == 0) return;
    analysed_order =
        lpc.analyse(x, static_cast<int32_t>(n), std::max(level.max_order, level.wide_order));
    reached_order = std::min(analysed_order, level.max_order);
    if (reached_order <= 0) return;
    measure_block(x, n);
    if (!level.ranked) {
      *main = {reached_order, kCoarseQuantShift};
      chosen_order = reached_order;
      return;
    }
    // The trials come on top of the level below's candidate, so the level never does worse.
    const int32_t plain = ranked_order(reached_order, n, 0.0);
    if (level.low_order_trials && plain <= kTrialMaxOrder) {
      trial_channel(x, n, coded_bits, plain, reached_order, out);
    }
    chosen_order = ranked_order(reached_order, n, kOrderBitsPerSample);
    *main = {chosen_order, widest_shift(chosen_order)};
  }

  // The candidates after the main one: the wide order, a band-limited block's further orders
  // and shifts, and the history factors.
  void end_channel(const int32_t* x, uint32_t n, uint32_t coded_bits, ChannelCoding* out) {
    const LevelChoices& level = kLevels[plan_level];
    const bool band_limited = plan_level >= kBandLimitedLevel && chosen_order > 0 &&
                              coded_bits >= kBandLimitedMinCodedBits &&
                              widest_shift(chosen_order) <= kBandLimitedShift;
    if (band_limited) try_finer_shift(x, n, coded_bits, chosen_order, out);
    int32_t wide = chosen_order;
    int32_t uncharged = chosen_order;
    if (reached_order > 0 && analysed_order > reached_order) {
      wide = ranked_order(analysed_order, n, kOrderBitsPerSample);
      uncharged = band_limited ? ranked_order(analysed_order, n, 0.0) : wide;
      if (wide != chosen_order) try_wide_order(x, n, coded_bits, wide, band_limited, out);
      if (uncharged != chosen_order && uncharged != wide) {
        try_wide_order(x, n, coded_bits, uncharged, band_limited, out);
      }
    }
    if (band_limited) {
      for (int32_t order = analysed_order; order >= kMinSpreadOrder; order -= kSpreadOrderStep) {
        if (order == chosen_order || order == wide || order == uncharged) continue;
        size_candidate(x, n, coded_bits, order, widest_shift(order), out);
        try_finer_shift(x, n, coded_bits, order, out);
      }
    }
    if (level.history_search && out->codable) search_history(n, coded_bits, out);
  }

  // The main candidate, which usually wins, is coded rather than counted where nothing sized
  // after it can change its code words (the history search codes at other factors).
  bool code_main() const { return !kLevels[plan_level].history_search; }

  // Chooses one channel's predictor among the level's candidates, sizing each exactly, and
  // leaves its residuals in out; codable false when none has a code.
  void plan_channel(const int32_t* x, uint32_t n, uint32_t coded_bits, ChannelCoding* out) {
    Candidate main;
    begin_channel(x, n, coded_bits, out, &main);
    if (main.order > 0) {
      try_candidate(x, n, coded_bits, main.order, main.quant_shift, out, code_main());
    }
    end_channel(x, n, coded_bits, out);
  }

  // A pair's main candidates at once, each at its safe shift (a coarser one's extra candidate
  // alone): the residuals and choices of planning each channel alone.
  static void plan_pair(ChannelPlanner* p, const int32_t* const* x, uint32_t n, uint32_t coded_bits,
                        ChannelCoding* out) {
    Candidate main[2];
    for (int ch = 0; ch < 2; ++ch) p[ch].begin_channel(x[ch], n, coded_bits, &out[ch], &main[ch]);
    if (main[0].order > 0 && main[1].order > 0) {
      int16_t coefs[2][kRunningSumOrder] = {};
      int16_t initial[2][kRunningSumOrder] = {};
      PredictJob jobs[2];
      for (int ch = 0; ch < 2; ++ch) {
        const uint32_t safe = p[ch].safe_shift(main[ch].order, main[ch].quant_shift);
        if (safe < main[ch].quant_shift) {
          p[ch].size_candidate(x[ch], n, coded_bits, main[ch].order, main[ch].quant_shift,
                               &out[ch]);
        }
        main[ch].quant_shift = safe;
        p[ch].quantise(main[ch].order, safe, coefs[ch]);
        std::memcpy(initial[ch], coefs[ch], sizeof(coefs[ch]));
        jobs[ch] = {x[ch], p[ch].trial.data(), coefs[ch], main[ch].order, safe};
      }
      predict_residuals_pair(jobs[0], jobs[1], static_cast<int32_t>(n), coded_bits);
      for (int ch = 0; ch < 2; ++ch) {
        p[ch].keep_counted(n, coded_bits, main[ch].order, main[ch].quant_shift, initial[ch],
                           &out[ch], p[ch].code_main());
      }
    } else {
      for (int ch = 0; ch < 2; ++ch) {
        if (main[ch].order > 0) {
          p[ch].try_candidate(x[ch], n, coded_bits, main[ch].order, main[ch].quant_shift, &out[ch],
                              p[ch].code_main());
        }
      }
    }
    for (int ch = 0; ch < 2; ++ch) p[ch].end_channel(x[ch], n, coded_bits, &out[ch]);
  }
};

}  // namespace

struct AlacEncoder::State {
  uint32_t channels = 0;
  uint32_t sample_bits = 0;
  EncoderOptions options;
  uint64_t frame_index = 0;
  Rng rng;
  ChannelPlanner planner[2];
  std::vector<int32_t> input[2];  // the element's channels, full values
  std::vector<int32_t> coded[2];  // what the predictor codes: high parts, mixed for a pair
  std::vector<uint16_t> low[2];   // shifted-out low bytes
  std::vector<int32_t> mix_diff;
  int32_t forced_weight = kChooseWeight;  // a pair's weight given to mix_pair, or choose one
  int32_t runner_up_weight = 0;           // the mixing ranked second by analysed_mix_weight
  int32_t fastest_weight = 0;             // the mixing level 0 takes
  ChannelCoding coding[2];

  AgParams ag_params(uint32_t history_factor) const {
    return ag_params_of(options, history_factor);
  }

  // Exercise mode: a random order, shift, history factor and prediction mode.
  void exercise_channel(const int32_t* x, uint32_t n, uint32_t coded_bits, ChannelCoding* out) {
    ChannelCoding& c = *out;
    c.coded = false;
    c.coef_count = static_cast<int32_t>(rng.range(0, kRunningSumOrder));
    c.quant_shift = rng.range(0, kMaxQuantShift);
    c.history_factor = rng.range(0, kMaxHistoryFactor);
    c.pred_mode = rng.chance(2) ? 0 : rng.range(1, kMaxPredMode);
    std::fill(std::begin(c.coefs), std::end(c.coefs), static_cast<int16_t>(0));
    if (c.coef_count >= 1 && c.coef_count <= kMaxPredictorOrder) {
      LpcAnalysis& lpc = planner[0].lpc;
      const int32_t reached = lpc.analyse(x, static_cast<int32_t>(n), c.coef_count);
      if (reached > 0) lpc.quantise(reached, c.quant_shift, c.coefs);
      if (rng.chance(4)) {
        // Arbitrary coefficients, including the 16-bit extremes, to drive the adaptation's wrap.
        for (int32_t k = 0; k < c.coef_count; ++k) {
          c.coefs[k] = static_cast<int16_t>(static_cast<uint16_t>(rng.below(65536)));
        }
      }
    }
    int16_t coefs[kRunningSumOrder];
    std::memcpy(coefs, c.coefs, sizeof(coefs));
    c.residuals.resize(planner[0].trial.size());
    predict_residuals(x, c.residuals.data(), static_cast<int32_t>(n), coefs, c.coef_count,
                      coded_bits, c.quant_shift);
    if (c.pred_mode != 0) {
      first_order_residuals(c.residuals.data(), c.residuals.data(), static_cast<int32_t>(n),
                            coded_bits);
    }
    c.codable = count_residual_bits(c.residuals.data(), n, ag_params(c.history_factor), coded_bits,
                                    &c.residual_bits);
  }

  // Exercise mode's shifted bytes: any the depth allows (a 32-bit pair needs at least one).
  uint32_t shift_bytes_for(ElementKind kind) {
    if (sample_bits == 32) return kind == ElementKind::kPair ? rng.range(1, 2) : rng.range(0, 2);
    if (sample_bits == 24) return rng.range(0, 2);
    // At 16 and 20 bits the decoder reads shifted bytes but never merges them back.
    return 0;
  }

  void write_data_or_fill(BitWriter* w) {
    if (rng.chance(2)) {
      uint32_t count = rng.chance(3) ? rng.range(kDataCountEscape, kMaxDataBytes) : rng.below(40);
      const uint32_t align = rng.below(2);
      w->write(kTagData, kTagBits);
      w->write(align, alac::kDataAlignBits);
      if (count >= kDataCountEscape) {
        w->write(kDataCountEscape, kDataCountBits);
        w->write(count - kDataCountEscape, kDataCountBits);
      } else {
        w->write(count, kDataCountBits);
      }
      if (align) w->align_byte();
      for (uint32_t i = 0; i < count; ++i) w->write(rng.below(256), 8);
    } else {
      const uint32_t count =
          rng.chance(3) ? rng.range(kFillEscapeBase, kMaxFillBytes) : rng.below(kFillCountEscape);
      w->write(kTagFill, kTagBits);
      if (count >= kFillCountEscape || (count == kFillEscapeBase && rng.chance(2))) {
        w->write(kFillCountEscape, kFillCountBits);
        w->write(count - kFillEscapeBase, alac::kFillExtensionBits);
      } else {
        w->write(count, kFillCountBits);
      }
      for (uint32_t i = 0; i < count; ++i) w->write(rng.below(256), 8);
    }
  }

  void write_verbatim_element(BitWriter* w, ElementKind kind, uint32_t n) {
    const uint32_t width = sample_bits;
    if (kind == ElementKind::kSingle) {
      for (uint32_t k = 0; k < n; ++k) w->write(static_cast<uint32_t>(input[0][k]), width);
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        w->write(static_cast<uint32_t>(input[0][k]), width);
        w->write(static_cast<uint32_t>(input[1][k]), width);
      }
    }
  }

  // Level 0's choice of a pair's mixing: the one whose second differences are smallest.
  static int8_t estimated_mix_weight(const int32_t* l, const int32_t* r, uint32_t n) {
    const MixCosts costs = mix_costs(l, r, n);
    uint64_t best = costs.plain;
    int8_t weight = 0;
    for (size_t w = 0; w < std::size(kMixWeights); ++w) {
      const uint64_t cost = costs.diff + costs.mixed[w] / 4;
      if (cost < best) {
        best = cost;
        weight = kMixWeights[w];
      }
    }
    return weight;
  }

  // The levels with adaptive filters choose the mixing whose two channels the analysis predicts
  // best (their error energies at the level's mix_order): a second difference ranks
  // what a fixed predictor leaves, and misjudges what the filters leave by several percent of
  // the size on some music.
  int8_t analysed_mix_weight(const int32_t* l, const int32_t* r, uint32_t n) {
    // Mixes as a l + b r: both channels, their difference, and r + w (l - r) / 4 for each w.
    constexpr size_t kWeights = std::size(kMixWeights);
    double mixes[2 + 1 + kWeights][2] = {{1.0, 0.0}, {0.0, 1.0}, {1.0, -1.0}};
    for (size_t w = 0; w < kWeights; ++w) {
      const double share = kMixWeights[w] / static_cast<double>(1 << kMixShift);
      mixes[3 + w][0] = share;
      mixes[3 + w][1] = 1.0 - share;
    }
    double errors[std::size(mixes)];
    planner[0].lpc.mix_errors(l, r, static_cast<int32_t>(n), kLevels[options.level].mix_order,
                              mixes, std::size(mixes), errors);
    // About the bits a sample the analysis expects: silence costs nothing.
    auto bits = [n](double energy) { return std::log2(1.0 + energy / std::max(n, 1u)); };
    double best = bits(errors[0]) + bits(errors[1]);
    const double diff = bits(errors[2]);
    double second = std::numeric_limits<double>::infinity();
    int8_t weight = 0;
    runner_up_weight = 0;
    for (size_t w = 0; w < kWeights; ++w) {
      const double cost = diff + bits(errors[3 + w]);
      if (cost < best) {
        second = best;
        runner_up_weight = weight;
        best = cost;
        weight = kMixWeights[w];
      } else if (cost < second) {
        second = cost;
        runner_up_weight = kMixWeights[w];
      }
    }
    return weight;
  }

  // Chooses the pair's mixing and forms coded[0], coded[1] from the high parts.
  void mix_pair(uint32_t n, uint32_t coded_bits, uint8_t* mix_shift, int8_t* mix_weight) {
    const int32_t* l = coded[0].data();
    const int32_t* r = coded[1].data();
    std::vector<int32_t>& diff = mix_diff;
    for (uint32_t k = 0; k < n; ++k) diff[k] = wrap_sub(l[k], r[k]);

    uint8_t shift = 0;
    int8_t weight = 0;
    if (options.exercise && rng.chance(3)) {
      shift = static_cast<uint8_t>(rng.range(0, 8));
      weight = rng.chance(4) ? 0 : static_cast<int8_t>(static_cast<int32_t>(rng.below(256)) - 128);
      if (weight != 0) {
        for (uint32_t k = 0; k < n && weight != 0; ++k) {
          const int32_t v = wrap_add(r[k], wrap_mul(weight, diff[k]) >> shift);
          if (!fits(v, coded_bits)) weight = 0;
        }
      }
    } else {
      assert(coded_bits <= kMaxMixedBits);
      (void)coded_bits;
      if (forced_weight != kChooseWeight) {
        weight = static_cast<int8_t>(forced_weight);
      } else {
        fastest_weight = estimated_mix_weight(l, r, n);
        weight = kLevels[options.level].mix_order > 0 ? analysed_mix_weight(l, r, n)
                                                      : static_cast<int8_t>(fastest_weight);
      }
      shift = weight == 0 ? 0 : kMixShift;
    }
    *mix_shift = shift;
    *mix_weight = weight;
    if (weight == 0) return;  // the decoder copies both channels unchanged
    for (uint32_t k = 0; k < n; ++k) {
      coded[0][k] = wrap_add(r[k], wrap_mul(weight, diff[k]) >> shift);
      coded[1][k] = diff[k];
    }
  }

  // Splits the element's channels into the high parts the predictor codes and the low bytes
  // sent apart, and mixes a pair; returns the coded width.
  uint32_t prepare_element(ElementKind kind, uint32_t n, uint32_t shift_bytes, uint8_t* mix_shift,
                           int8_t* mix_weight) {
    const uint32_t nch = kind == ElementKind::kPair ? 2 : 1;
    const uint32_t low_bits = kBitsPerShiftedByte * shift_bytes;
    const uint32_t coded_bits = sample_bits - low_bits + (kind == ElementKind::kPair ? 1u : 0u);
    for (uint32_t ch = 0; ch < nch; ++ch) {
      const int32_t* src = input[ch].data();
      int32_t* hi = coded[ch].data();
      if (shift_bytes == 0) {
        std::copy(src, src + n, hi);
      } else {
        uint16_t* lo = low[ch].data();
        const uint32_t mask = (1u << low_bits) - 1u;
        for (uint32_t k = 0; k < n; ++k) {
          hi[k] = src[k] >> low_bits;
          lo[k] = static_cast<uint16_t>(static_cast<uint32_t>(src[k]) & mask);
        }
      }
    }
    *mix_shift = 0;
    *mix_weight = 0;
    if (kind == ElementKind::kPair) mix_pair(n, coded_bits, mix_shift, mix_weight);
    return coded_bits;
  }

  // Low bytes that are 0 in every sample of the element (none for digital silence, whose
  // residuals cost next to nothing while shifted bytes are sent raw).
  uint32_t zero_low_bytes(uint32_t nch, uint32_t n) const {
    if (sample_bits < 24) return 0;  // 16 and 20 bits: the decoder never merges low bytes
    uint32_t bits = 0;
    for (uint32_t ch = 0; ch < nch; ++ch) {
      const int32_t* x = input[ch].data();
      for (uint32_t k = 0; k < n; ++k) bits |= static_cast<uint32_t>(x[k]);
    }
    if (bits == 0) return 0;
    return std::min(static_cast<uint32_t>(__builtin_ctz(bits)) / kBitsPerShiftedByte,
                    kMaxShiftBytes);
  }

  // Bits of the compressed element after its head, from the planned channels; UINT64_MAX when a
  // channel has no code.
  uint64_t compressed_body_bits(uint32_t nch, uint32_t n, uint32_t shift_bytes) const {
    uint64_t bits = kMixShiftBits + kMixWeightBits;
    for (uint32_t ch = 0; ch < nch; ++ch) {
      if (!coding[ch].codable) return std::numeric_limits<uint64_t>::max();
      bits += kPredModeBits + kQuantShiftBits + kHistoryFactorBits + kCoefCountBits +
              coding[ch].residual_bits;
    }
    return bits + static_cast<uint64_t>(n) * nch * kBitsPerShiftedByte * shift_bytes;
  }

  // One way to code an element, planned: its body's bits and the choices behind them.
  struct ElementPlan {
    uint64_t body = 0;
    uint32_t shift_bytes = 0;
    uint32_t coded_bits = 0;
    uint8_t mix_shift = 0;
    int8_t mix_weight = 0;
  };

  // Prepares and plans the element with shift_bytes (and, for a pair, the weight
  // forced_weight unless it is kChooseWeight).
  ElementPlan plan_element(ElementKind kind, uint32_t n, uint32_t shift_bytes,
                           int32_t forced = kChooseWeight, uint32_t level = kNoLevel) {
    const uint32_t nch = kind == ElementKind::kPair ? 2 : 1;
    ElementPlan plan;
    plan.shift_bytes = shift_bytes;
    forced_weight = forced;
    for (ChannelPlanner& p : planner) {
      p.plan_level = level == kNoLevel ? options.level : level;
      p.size_fixed = level != kNoLevel;
    }
    plan.coded_bits = prepare_element(kind, n, shift_bytes, &plan.mix_shift, &plan.mix_weight);
    planner[0].fixed_key = -1;
    planner[1].fixed_key =
        kind == ElementKind::kPair && plan.mix_weight != 0 ? int64_t{shift_bytes} : -1;
    planner[1].keep_fixed = level == kFastestLevel;
    if (kind == ElementKind::kPair) {
      const int32_t* x[2] = {coded[0].data(), coded[1].data()};
      ChannelPlanner::plan_pair(planner, x, n, plan.coded_bits, coding);
    } else {
      planner[0].plan_channel(coded[0].data(), n, plan.coded_bits, &coding[0]);
    }
    plan.body = compressed_body_bits(nch, n, shift_bytes);
    return plan;
  }

  // Level 0's plan of the element, sized exactly, with the weight level 0 chose.
  ElementPlan plan_fastest(ElementKind kind, uint32_t n, uint32_t shift_bytes, int32_t weight) {
    return plan_element(kind, n, shift_bytes, weight, kFastestLevel);
  }

  // Plans the alternative and keeps it when smaller; else plans *best again, so that the
  // state holds the plan kept.
  void keep_smaller_plan(ElementKind kind, uint32_t n, uint32_t shift_bytes, int32_t weight,
                         ElementPlan* best) {
    const ElementPlan other = plan_element(kind, n, shift_bytes, weight);
    if (other.body < best->body) {
      *best = other;
    } else {
      *best = plan_element(kind, n, best->shift_bytes, best->mix_weight);
    }
  }

  // The element at the level's choices: the low bytes that are always 0 go apart (32-bit input
  // always sends at least one), the level may size sending a 24-bit low byte apart as well and
  // a pair's second-ranked mixing, and the element goes verbatim when no compressed form is
  // smaller.
  void encode_planned_element(BitWriter* w, ElementKind kind, uint32_t n, bool write_count,
                              uint32_t instance_tag) {
    const uint32_t nch = kind == ElementKind::kPair ? 2 : 1;
    const LevelChoices& level = kLevels[options.level];
    uint32_t floor_bytes = 0;
    if (sample_bits == 32) floor_bytes = kMinShiftBytes32;
    if (sample_bits == 24 && options.shift_24) floor_bytes = kShiftBytes24;
    const uint32_t first_bytes = std::max(floor_bytes, zero_low_bytes(nch, n));
    planner[1].last_fixed_key = -1;  // a new element
    ElementPlan plan;
    ElementPlan fastest;  // level 0's plan where its mixing differs from this level's
    fastest.body = std::numeric_limits<uint64_t>::max();
    if (kind == ElementKind::kPair && level.mix_order > 0) {
      // The ranking alone first. Level 0 ranks mixings otherwise: where it takes another, its
      // plan is sized too, so that no level is larger than level 0. Then the runner-up (-8)
      // and the first planned, the latter last, so that the state holds it unless another is
      // smaller.
      uint8_t ranked_shift = 0;
      int8_t ranked_weight = 0;
      forced_weight = kChooseWeight;
      prepare_element(kind, n, first_bytes, &ranked_shift, &ranked_weight);
      const int32_t second = runner_up_weight;
      const int32_t level0_weight = fastest_weight;
      if (level0_weight != ranked_weight)
        fastest = plan_fastest(kind, n, first_bytes, level0_weight);
      ElementPlan other;
      other.body = std::numeric_limits<uint64_t>::max();
      if (level.mix_search && second != ranked_weight) {
        other = plan_element(kind, n, first_bytes, second);
      }
      plan = plan_element(kind, n, first_bytes, ranked_weight);
      if (other.body < plan.body) plan = plan_element(kind, n, first_bytes, second);
    } else {
      plan = plan_element(kind, n, first_bytes);
    }
    const uint32_t other =
        plan.shift_bytes == floor_bytes && sample_bits == 24 ? kShiftBytes24 : floor_bytes;
    if (level.shift_bytes_search && other != plan.shift_bytes) {
      keep_smaller_plan(kind, n, other, kChooseWeight, &plan);
    }
    if (fastest.body < plan.body) plan = plan_fastest(kind, n, first_bytes, fastest.mix_weight);
    const uint32_t shift_bytes = plan.shift_bytes;
    const uint32_t coded_bits = plan.coded_bits;
    const uint8_t mix_shift = plan.mix_shift;
    const int8_t mix_weight = plan.mix_weight;
    const uint64_t body = plan.body;
    const uint64_t verbatim_body = static_cast<uint64_t>(n) * nch * sample_bits;
    if (!coding[0].sized || (nch == 2 && !coding[1].sized)) {
      // Written compressed first; when a block cannot be coded or the element comes out no
      // smaller than the samples themselves, it is written again, verbatim, from its start.
      const BitWriter::Mark start = w->mark();
      write_element_head(w, kind, instance_tag, write_count, shift_bytes, false, n);
      const bool compressed =
          write_compressed_body(w, nch, n, shift_bytes, kBitsPerShiftedByte * shift_bytes,
                                coded_bits, mix_shift, mix_weight);
      if (compressed &&
          w->bit_count() - start.bit_count < element_head_bits(write_count) + verbatim_body) {
        return;
      }
      w->rewind(start);
    } else if (body < verbatim_body) {
      [[maybe_unused]] const uint64_t start = w->bit_count();
      write_element_head(w, kind, instance_tag, write_count, shift_bytes, false, n);
      const bool compressed =
          write_compressed_body(w, nch, n, shift_bytes, kBitsPerShiftedByte * shift_bytes,
                                coded_bits, mix_shift, mix_weight);
      assert(compressed && w->bit_count() - start == element_head_bits(write_count) + body);
      (void)compressed;  // sized exactly while planning, with the same parameters
      return;
    }
    write_element_head(w, kind, instance_tag, write_count, shift_bytes, true, n);
    write_verbatim_element(w, kind, n);
  }

  void encode_element(BitWriter* w, ElementKind kind, uint32_t first_channel, const int32_t* pcm,
                      uint32_t n, bool write_count, uint32_t instance_tag) {
    const uint32_t nch = kind == ElementKind::kPair ? 2 : 1;
    for (uint32_t ch = 0; ch < nch; ++ch) {
      int32_t* dst = input[ch].data();
      const int32_t* src = pcm + first_channel + ch;
      for (uint32_t k = 0; k < n; ++k) dst[k] = src[static_cast<size_t>(k) * channels];
    }
    if (!options.exercise) {
      encode_planned_element(w, kind, n, write_count, instance_tag);
      return;
    }
    const uint32_t shift_bytes = shift_bytes_for(kind);
    const uint32_t low_bits = kBitsPerShiftedByte * shift_bytes;
    uint8_t mix_shift = 0;
    int8_t mix_weight = 0;
    const uint32_t coded_bits = prepare_element(kind, n, shift_bytes, &mix_shift, &mix_weight);
    if (kind == ElementKind::kSingle) {
      mix_shift = static_cast<uint8_t>(rng.below(256));  // read and ignored by the decoder
      mix_weight = static_cast<int8_t>(static_cast<int32_t>(rng.below(256)) - 128);
    }

    bool verbatim = rng.chance(8);
    if (!verbatim) {
      for (uint32_t ch = 0; ch < nch && !verbatim; ++ch) {
        ChannelCoding& c = coding[ch];
        exercise_channel(coded[ch].data(), n, coded_bits, &c);
        if (!c.codable) verbatim = true;
      }
    }
    write_element_head(w, kind, instance_tag, write_count, shift_bytes, verbatim, n);
    if (verbatim) {
      write_verbatim_element(w, kind, n);
      return;
    }
    const bool compressed =
        write_compressed_body(w, nch, n, shift_bytes, low_bits, coded_bits, mix_shift, mix_weight);
    (void)compressed;  // counted as codable above with the same parameters
  }

  static uint64_t element_head_bits(bool write_count) {
    return kTagBits + kInstanceTagBits + kReservedBits + kFlagBits + kShiftBytesBits + kFlagBits +
           (write_count ? kSampleCountBits : 0u);
  }

  void write_element_head(BitWriter* w, ElementKind kind, uint32_t instance_tag, bool write_count,
                          uint32_t shift_bytes, bool verbatim, uint32_t n) {
    w->write(kind == ElementKind::kPair            ? kTagPair
             : (options.exercise && rng.chance(2)) ? kTagSingleAlt
                                                   : kTagSingle,
             kTagBits);
    w->write(instance_tag, kInstanceTagBits);
    w->write(0, kReservedBits);
    w->write(write_count ? 1u : 0u, kFlagBits);
    w->write(verbatim ? 0u : shift_bytes, kShiftBytesBits);
    w->write(verbatim ? 1u : 0u, kFlagBits);
    if (write_count) w->write(n, kSampleCountBits);
  }

  // Everything of a compressed element after its head; false when a residual block cannot be
  // coded (the writer then holds part of it).
  [[nodiscard]] bool write_compressed_body(BitWriter* w, uint32_t nch, uint32_t n,
                                           uint32_t shift_bytes, uint32_t low_bits,
                                           uint32_t coded_bits, uint8_t mix_shift,
                                           int8_t mix_weight) {
    w->write(mix_shift, kMixShiftBits);
    w->write(static_cast<uint8_t>(mix_weight), kMixWeightBits);
    for (uint32_t ch = 0; ch < nch; ++ch) {
      const ChannelCoding& c = coding[ch];
      w->write(c.pred_mode, kPredModeBits);
      w->write(c.quant_shift, kQuantShiftBits);
      w->write(c.history_factor, kHistoryFactorBits);
      w->write(static_cast<uint32_t>(c.coef_count), kCoefCountBits);
      // coef_count 31 carries its 31 coefficients although the decoder never uses them.
      for (int32_t k = 0; k < c.coef_count; ++k) {
        w->write(static_cast<uint16_t>(c.coefs[k]), kCoefBits);
      }
    }
    if (shift_bytes != 0) {
      for (uint32_t k = 0; k < n; ++k) {
        for (uint32_t ch = 0; ch < nch; ++ch) w->write(low[ch][k], low_bits);
      }
    }
    for (uint32_t ch = 0; ch < nch; ++ch) {
      const ChannelCoding& c = coding[ch];
      if (c.coded) {
        w->append(c.code.data(), c.code_bits);
        continue;
      }
      if (!encode_residual_block(w, c.residuals.data(), n, ag_params(c.history_factor),
                                 coded_bits)) {
        return false;
      }
    }
    return true;
  }
};

AlacEncoder::AlacEncoder() = default;
AlacEncoder::~AlacEncoder() = default;

bool AlacEncoder::init(uint32_t channels, uint32_t sample_bits, uint32_t sample_rate,
                       const EncoderOptions& options, std::string* error) {
  if (channels < kMinChannels || channels > kMaxChannels) {
    *error = "unsupported channel count " + std::to_string(channels) + " (1 to 8)";
    return false;
  }
  if (sample_bits != 16 && sample_bits != 20 && sample_bits != 24 && sample_bits != 32) {
    *error = "unsupported sample depth " + std::to_string(sample_bits) + " bits (16, 20, 24, 32)";
    return false;
  }
  if (sample_rate == 0) {
    *error = "sample rate 0";
    return false;
  }
  if (options.frame_length < 1 || options.frame_length > kMaxFrameLength) {
    *error = "frame length " + std::to_string(options.frame_length) + " outside 1..16384";
    return false;
  }
  if (options.level > kBestLevel) {
    *error = "level " + std::to_string(options.level) + " outside 0..8";
    return false;
  }
  if (options.rice_limit < kMinRiceLimit || options.rice_limit > kMaxRiceLimit) {
    *error = "rice limit " + std::to_string(options.rice_limit) + " outside 1..31";
    return false;
  }
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.channels = channels;
  s.sample_bits = sample_bits;
  s.options = options;
  const size_t n = options.frame_length;
  for (int i = 0; i < 2; ++i) {
    s.input[i].resize(n);
    s.coded[i].resize(n);
    s.low[i].resize(n);
    s.coding[i].residuals.resize(n);
  }
  for (ChannelPlanner& p : s.planner) p.init(&s.options, n);
  s.mix_diff.resize(n);

  config_ = StreamConfig{};
  config_.samples_per_frame = options.frame_length;
  config_.format_version = 0;
  config_.sample_bits = static_cast<uint8_t>(sample_bits);
  config_.history_mult = options.history_mult;
  config_.history_init = options.history_init;
  config_.rice_limit = options.rice_limit;
  config_.channel_count = static_cast<uint8_t>(channels);
  config_.run_limit = options.run_limit;
  config_.sampling_rate = sample_rate;
  return true;
}

void AlacEncoder::set_frame_index(uint64_t index) {
  state_->frame_index = index;
}

void AlacEncoder::encode_frame(const int32_t* pcm, uint32_t frames, std::vector<uint8_t>* out) {
  State& s = *state_;
  assert(frames >= 1 && frames <= s.options.frame_length);
  if (s.options.exercise) {
    uint64_t seed = s.options.exercise_seed ^ (s.frame_index * 0xD1B54A32D192ED03ull);
    s.rng.seed(splitmix64(&seed));
  }
  ++s.frame_index;

  // Element kinds in stream order, by channel count (index 0 unused).
  static constexpr const char* kLayouts[kMaxChannels + 1] = {"",    "S",    "P",     "SP",   "SPS",
                                                             "SPP", "SPPS", "SPPSS", "SPPPS"};
  const char* layout = kLayouts[s.channels];
  const size_t elements = std::strlen(layout);

  BitWriter w(out);
  uint32_t channel = 0;
  uint32_t singles = 0;
  uint32_t pairs = 0;
  const bool short_frame = frames != s.options.frame_length;
  for (size_t e = 0; e < elements; ++e) {
    const ElementKind kind = layout[e] == 'P' ? ElementKind::kPair : ElementKind::kSingle;
    uint32_t tag = kind == ElementKind::kPair ? pairs++ : singles++;
    bool write_count = short_frame && e == 0;
    if (s.options.exercise) {
      // Data and fill elements only in front of an audio element: the decoder stops reading
      // right after the element that completes the last channel.
      while (s.rng.chance(3)) s.write_data_or_fill(&w);
      tag = s.rng.range(0, kMaxInstanceTag);
      write_count = write_count || s.rng.chance(4);
    }
    s.encode_element(&w, kind, channel, pcm, frames, write_count, tag);
    channel += kind == ElementKind::kPair ? 2 : 1;
  }
  w.write(kTagEnd, kTagBits);
  w.align_byte();
  w.flush();
}

bool encode_stream(const int32_t* pcm, uint64_t frames, uint32_t channels, uint32_t sample_bits,
                   uint32_t sample_rate, const EncoderOptions& options, media::AlacTrack* track,
                   std::string* error) {
  AlacEncoder enc;
  if (!enc.init(channels, sample_bits, sample_rate, options, error)) return false;
  const uint64_t values = frames * channels;
  // One pass without an early exit (the compiler vectorises it), then the culprit for the
  // message.
  uint32_t misfit = 0;  // any bit a sample has outside the depth
  for (uint64_t i = 0; i < values; ++i) {
    misfit |= static_cast<uint32_t>(wrap_to(pcm[i], sample_bits) ^ pcm[i]);
  }
  for (uint64_t i = 0; misfit != 0 && i < values; ++i) {
    if (!fits(pcm[i], sample_bits)) {
      *error = "sample value " + std::to_string(pcm[i]) + " does not fit " +
               std::to_string(sample_bits) + " bits";
      return false;
    }
  }
  *track = media::AlacTrack{};
  const uint32_t frame_length = options.frame_length;
  uint32_t largest = 0;
  for (uint64_t f = 0; f < frames; f += frame_length) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frame_length, frames - f));
    const size_t offset = track->data.size();
    enc.encode_frame(pcm + f * channels, n, &track->data);
    const uint32_t size = static_cast<uint32_t>(track->data.size() - offset);
    track->packets.push_back(media::PacketRecord{offset, size, n});
    largest = std::max(largest, size);
  }
  track->config = enc.config();
  track->config.frame_byte_limit = largest;
  if (frames != 0) {
    const uint64_t bitrate = track->data.size() * 8ull * sample_rate / frames;
    track->config.mean_bitrate =
        static_cast<uint32_t>(std::min<uint64_t>(bitrate, std::numeric_limits<uint32_t>::max()));
  }
  track->valid_frames = frames;
  track->priming_frames = 0;
  // The last packet carries its own, shorter count; the remainder fills it to a whole frame.
  track->remainder_frames =
      static_cast<uint32_t>(track->packets.size() * uint64_t{frame_length} - frames);
  return true;
}

}  // namespace encoder
