// Frames and elements: layout by channel count, pair mixing, shifted bytes, the choice between
// a compressed and a verbatim element, the per-channel predictor search, and exercise mode.
#include "alac_encoder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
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

// Encoder choices. The levels: fast analyses up to kFastOrder and takes the highest order it
// reached; default analyses up to kSearchMaxOrder and takes the order that ranks best.
constexpr uint32_t kDefaultHistoryFactor = 4;  // gain = history_mult
constexpr int32_t kFastOrder = 4;
// A low order adapts too slowly at finer shifts: fast keeps one coarse shift.
constexpr uint32_t kFastQuantShift = 9;
constexpr int32_t kSearchMaxOrder = 12;
// Ranking charges each order a bit per 32 samples on top of its coefficients: the adaptive
// predictor gains less from a high order than the fixed analysis promises.
constexpr double kOrderBitsPerSample = 1.0 / 32.0;
// The quantisation shift is the widest of these at which no coefficient of the chosen order
// needs clamping to 16 bits: finer coefficients, unchanged shape.
constexpr uint32_t kMinSearchShift = 9;
constexpr uint32_t kMaxSearchShift = 12;
constexpr double kCoefLimit = 32767.0;
// Up to this order (ranked without the charge) the default level sizes a few candidates instead.
constexpr int32_t kTrialMaxOrder = 4;
constexpr uint32_t kTrialShifts[] = {9, 14};
constexpr double kMinErrorEnergy = 1e-3;  // keeps log2 finite for a perfect prediction
constexpr uint8_t kMixShift = 2;          // pair weights are quarters: 0/4 .. 4/4
constexpr int8_t kMixWeights[] = {1, 2, 3, 4};
constexpr uint32_t kShiftBytes32 = 1;  // 32-bit input: the low byte of every sample goes apart
constexpr uint32_t kShiftBytes24 = 1;  // with the shift_24 option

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

// Cheap size estimate used to rank pair mixings: the magnitude of a second difference.
//
// A pair's high parts have at most 24 bits, so their difference, a mix r + (w x diff) >> 2 for
// a weight up to 4, and any second difference of those stay far inside 32 bits: nothing here
// wraps, and plain 32-bit arithmetic (which the compiler vectorises) gives the exact sums.
[[maybe_unused]] constexpr uint32_t kMaxMixedBits = 25;  // a pair's coded width: 24 bits + 1
uint64_t second_difference_cost(const int32_t* x, uint32_t n) {
  uint64_t cost = 0;
  for (uint32_t j = 2; j < n; ++j) {
    const int32_t d = x[j] - 2 * x[j - 1] + x[j - 2];
    cost += static_cast<uint32_t>(d < 0 ? -d : d);
  }
  return cost;
}

struct ChannelCoding {
  uint32_t pred_mode = 0;
  uint32_t quant_shift = 0;
  uint32_t history_factor = kDefaultHistoryFactor;
  int32_t coef_count = 0;
  int16_t coefs[kRunningSumOrder] = {};
  bool codable = false;        // the residual block has a code
  uint64_t residual_bits = 0;  // the block's counted size (with the coefficients in a trial)
  std::vector<int32_t> residuals;
};

enum class ElementKind { kSingle, kPair };

}  // namespace

struct AlacEncoder::State {
  uint32_t channels = 0;
  uint32_t sample_bits = 0;
  EncoderOptions options;
  uint64_t frame_index = 0;
  Rng rng;
  LpcAnalysis lpc;
  std::vector<int32_t> input[2];  // the element's channels, full values
  std::vector<int32_t> coded[2];  // what the predictor codes: high parts, mixed for a pair
  std::vector<uint16_t> low[2];   // shifted-out low bytes
  std::vector<int32_t> trial;
  std::vector<int32_t> mix_diff;
  ChannelCoding coding[2];

  AgParams ag_params(uint32_t history_factor) const {
    return {options.history_init, history_gain(options.history_mult, history_factor),
            options.rice_limit};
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
    while (shift > kMinSearchShift && std::ldexp(largest, static_cast<int>(shift)) > kCoefLimit) {
      --shift;
    }
    return shift;
  }

  // Runs one predictor candidate into `trial` and keeps it in *best when it codes smaller.
  void try_candidate(const int32_t* x, uint32_t n, uint32_t coded_bits, int32_t order,
                     uint32_t quant_shift, ChannelCoding* best) {
    int16_t coefs[kRunningSumOrder] = {};
    lpc.quantise(order, quant_shift, coefs);
    int16_t initial[kRunningSumOrder];
    std::memcpy(initial, coefs, sizeof(coefs));
    predict_residuals(x, trial.data(), static_cast<int32_t>(n), coefs, order, coded_bits,
                      quant_shift);
    uint64_t bits = 0;
    if (!count_residual_bits(trial.data(), n, ag_params(kDefaultHistoryFactor), coded_bits,
                             &bits)) {
      return;
    }
    bits += static_cast<uint64_t>(kCoefBits) * static_cast<uint32_t>(order);
    if (best->codable && bits >= best->residual_bits) return;
    best->codable = true;
    best->residual_bits = bits;  // with the coefficients
    best->pred_mode = 0;
    best->quant_shift = quant_shift;
    best->history_factor = kDefaultHistoryFactor;
    best->coef_count = order;
    std::memcpy(best->coefs, initial, sizeof(initial));
    std::swap(trial, best->residuals);
  }

  // Where the analysis finds little to predict (noise-like channels), the adaptive predictor's
  // result is far from what the analysis expects and cheap to run: a coarse and a fine shift at
  // the best-ranked order, then twice that order at the better shift, each sized exactly.
  void trial_channel(const int32_t* x, uint32_t n, uint32_t coded_bits, int32_t order,
                     int32_t reached, ChannelCoding* out) {
    out->codable = false;
    for (uint32_t shift : kTrialShifts) try_candidate(x, n, coded_bits, order, shift, out);
    const int32_t doubled = std::min(reached, 2 * order);
    if (out->codable && doubled != order) {
      try_candidate(x, n, coded_bits, doubled, out->quant_shift, out);
    }
  }

  // Chooses one channel's predictor from the analysis alone and forms its residuals; whether
  // they code smaller than the verbatim element shows when the element is written.
  void plan_channel(const int32_t* x, uint32_t n, uint32_t coded_bits, ChannelCoding* out) {
    const bool fast = options.level == Level::kFast;
    const int32_t reached =
        lpc.analyse(x, static_cast<int32_t>(n), fast ? kFastOrder : kSearchMaxOrder);
    if (!fast && reached > 0) {
      const int32_t plain = ranked_order(reached, n, 0.0);
      if (plain <= kTrialMaxOrder) {
        trial_channel(x, n, coded_bits, plain, reached, out);
        if (out->codable) return;
      }
    }
    const int32_t order =
        fast || reached == 0 ? reached : ranked_order(reached, n, kOrderBitsPerSample);
    ChannelCoding& c = *out;
    c.pred_mode = 0;
    c.history_factor = kDefaultHistoryFactor;
    c.coef_count = order;
    c.quant_shift = order == 0 ? 0 : fast ? kFastQuantShift : widest_shift(order);
    std::fill(std::begin(c.coefs), std::end(c.coefs), static_cast<int16_t>(0));
    if (order > 0) lpc.quantise(order, c.quant_shift, c.coefs);
    int16_t coefs[kRunningSumOrder];
    std::memcpy(coefs, c.coefs, sizeof(coefs));
    predict_residuals(x, c.residuals.data(), static_cast<int32_t>(n), coefs, order, coded_bits,
                      c.quant_shift);
    c.codable = true;
  }

  // Exercise mode: a random order, shift, history factor and prediction mode.
  void exercise_channel(const int32_t* x, uint32_t n, uint32_t coded_bits, ChannelCoding* out) {
    ChannelCoding& c = *out;
    c.coef_count = static_cast<int32_t>(rng.range(0, kRunningSumOrder));
    c.quant_shift = rng.range(0, kMaxQuantShift);
    c.history_factor = rng.range(0, kMaxHistoryFactor);
    c.pred_mode = rng.chance(2) ? 0 : rng.range(1, kMaxPredMode);
    std::fill(std::begin(c.coefs), std::end(c.coefs), static_cast<int16_t>(0));
    if (c.coef_count >= 1 && c.coef_count <= kMaxPredictorOrder) {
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
    c.residuals.resize(trial.size());
    predict_residuals(x, c.residuals.data(), static_cast<int32_t>(n), coefs, c.coef_count,
                      coded_bits, c.quant_shift);
    if (c.pred_mode != 0) {
      first_order_residuals(c.residuals.data(), c.residuals.data(), static_cast<int32_t>(n),
                            coded_bits);
    }
    c.codable = count_residual_bits(c.residuals.data(), n, ag_params(c.history_factor), coded_bits,
                                    &c.residual_bits);
  }

  uint32_t shift_bytes_for(ElementKind kind) {
    if (sample_bits == 32) {
      if (options.exercise) return kind == ElementKind::kPair ? rng.range(1, 2) : rng.range(0, 2);
      return kShiftBytes32;
    }
    if (sample_bits == 24) {
      if (options.exercise) return rng.range(0, 2);
      return options.shift_24 ? kShiftBytes24 : 0;
    }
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
      uint64_t best = second_difference_cost(l, n) + second_difference_cost(r, n);
      const uint64_t diff_cost = second_difference_cost(diff.data(), n);
      int32_t* mixed = trial.data();  // scratch while choosing
      for (int8_t cand : kMixWeights) {
        if (diff_cost >= best) break;
        for (uint32_t k = 0; k < n; ++k) mixed[k] = r[k] + ((cand * diff[k]) >> kMixShift);
        const uint64_t cost = diff_cost + second_difference_cost(mixed, n);
        if (cost < best) {
          best = cost;
          shift = kMixShift;
          weight = cand;
        }
      }
    }
    *mix_shift = shift;
    *mix_weight = weight;
    if (weight == 0) return;  // the decoder copies both channels unchanged
    for (uint32_t k = 0; k < n; ++k) {
      coded[0][k] = wrap_add(r[k], wrap_mul(weight, diff[k]) >> shift);
      coded[1][k] = diff[k];
    }
  }

  void encode_element(BitWriter* w, ElementKind kind, uint32_t first_channel, const int32_t* pcm,
                      uint32_t n, bool write_count, uint32_t instance_tag) {
    const uint32_t nch = kind == ElementKind::kPair ? 2 : 1;
    for (uint32_t ch = 0; ch < nch; ++ch) {
      int32_t* dst = input[ch].data();
      const int32_t* src = pcm + first_channel + ch;
      for (uint32_t k = 0; k < n; ++k) dst[k] = src[static_cast<size_t>(k) * channels];
    }
    const uint32_t shift_bytes = shift_bytes_for(kind);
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
    uint8_t mix_shift = 0;
    int8_t mix_weight = 0;
    if (kind == ElementKind::kPair) mix_pair(n, coded_bits, &mix_shift, &mix_weight);
    if (options.exercise && kind == ElementKind::kSingle) {
      mix_shift = static_cast<uint8_t>(rng.below(256));  // read and ignored by the decoder
      mix_weight = static_cast<int8_t>(static_cast<int32_t>(rng.below(256)) - 128);
    }

    if (!options.exercise) {
      for (uint32_t ch = 0; ch < nch; ++ch)
        plan_channel(coded[ch].data(), n, coded_bits, &coding[ch]);
      // Written compressed first; when a block cannot be coded or the element comes out no
      // smaller than the samples themselves, it is written again, verbatim, from its start.
      const BitWriter::Mark start = w->mark();
      write_element_head(w, kind, instance_tag, write_count, shift_bytes, false, n);
      const bool compressed = write_compressed_body(w, nch, n, shift_bytes, low_bits, coded_bits,
                                                    mix_shift, mix_weight);
      const uint64_t verbatim_bits = static_cast<uint64_t>(n) * nch * sample_bits;
      if (compressed &&
          w->bit_count() - start.bit_count < element_head_bits(write_count) + verbatim_bits) {
        return;
      }
      w->rewind(start);
      write_element_head(w, kind, instance_tag, write_count, shift_bytes, true, n);
      write_verbatim_element(w, kind, n);
      return;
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
  s.trial.resize(n);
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
