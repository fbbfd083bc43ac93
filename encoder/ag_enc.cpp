// Adaptive Golomb residual coder. One template serves both the writer and the bit counter so
// that a block's counted size is, by construction, the size it is written with.
#include "ag_enc.h"

#include <cassert>
#include <cstdint>
#include <type_traits>

namespace encoder {
namespace {

constexpr uint32_t kEscapePrefix = 9;          // nine leading ones mark an escaped value
constexpr uint32_t kEscapeCode = 0x1FF;        // those nine ones
constexpr uint32_t kDecoderWindowBits = 25;    // bits the decoder's window holds at any offset
constexpr uint32_t kRunLengthEscapeBits = 16;  // an escaped zero run carries 16 raw bits
constexpr uint32_t kHistoryShift = 9;          // history is scaled by 512
constexpr uint32_t kRiceBias = 3;              // k = floor(log2((history >> 9) + 3))
constexpr uint32_t kLargeMagnitude = 65535;    // above this the history is reset, no run
constexpr uint32_t kHistoryAfterLarge = 65535;
constexpr uint32_t kRunThreshold = 512;     // (history << 2) below this starts a zero run
constexpr uint32_t kRunMaxHistory = 128;    // histories at or above it enter a run only by wrap
constexpr uint32_t kRunParameterBase = 24;  // kr = clz(history) - 24 + ((history + 16) >> 6)
constexpr uint32_t kRunParameterBias = 16;
constexpr uint32_t kRunParameterShift = 6;
constexpr int32_t kUnrepresentable = INT32_MIN;  // at a coded width of 32

inline uint32_t leading_zeros(uint32_t v) {
  return v == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(v));
}

inline uint32_t zigzag(int32_t r) {
  // 0, -1, +1, -2, +2 ... map to 0, 1, 2, 3, 4 ...
  const uint32_t u = static_cast<uint32_t>(r);
  return (u << 1) ^ (r < 0 ? 0xFFFFFFFFu : 0u);
}

// Writes a prefix of q ones and a k-bit field holding rem (rem + 1 when it is not 0), the form
// both the residual and the zero-run code words share: q = value / divisor, rem the remainder.
// Returns false when q is too long for the decoder to take it as anything but an escape (or
// its window would cut the field).
template <class Sink>
inline bool put_golomb_parts(Sink* sink, uint32_t q, uint32_t rem, uint32_t k) {
  if (q >= kEscapePrefix || q + 1 + k > kDecoderWindowBits) return false;
  const uint32_t ones = (1u << q) - 1u;
  if (rem == 0) {
    // The field is only k - 1 zero bits: the decoder's k-bit look reads 0 or 1 either way.
    sink->write(ones << k, q + k);
  } else {
    sink->write(((ones << 1) << k) | (rem + 1), q + 1 + k);
  }
  return true;
}

template <class Sink>
inline bool put_golomb(Sink* sink, uint32_t value, uint32_t divisor, uint32_t k) {
  const uint32_t q = value / divisor;
  return put_golomb_parts(sink, q, value - q * divisor, k);
}

// A residual's code word at Rice parameter k (1..31): q = m / (2^k - 1) ones, then a k-bit
// field holding the remainder + 1 (only k - 1 zero bits for a remainder of 0: the decoder's
// k-bit look reads 0 or 1 either way). Returns false for an escape: a quotient too long for the
// decoder to take as anything but one (or whose field its window would cut).
//
// Without a division or a branch on the data. Up to kReciprocalMaxK, q is m times a reciprocal
// of the divisor d rounded up, (m x ceil(2^32 / d)) >> 32: that is m / d plus less than m / 2^32,
// which is below 1 / d while m < 9 d (the quotients that are coded; a larger one only needs to be
// seen as 9 or more, and the rounding up never lowers it) and d^2 < 2^32 / 9, so q is exact. Above
// it, m = (m >> k) d + (m >> k) + (m mod 2^k), and while m >> k stays below kEscapePrefix the last
// two terms hold at most one divisor more.
constexpr uint32_t kReciprocalMaxK = 14;
static_assert(9ull * ((1ull << kReciprocalMaxK) - 1) * ((1ull << kReciprocalMaxK) - 1) <
                  (1ull << 32),
              "the reciprocal's error stays below one divisor's share");

struct Reciprocals {
  uint64_t of[kReciprocalMaxK + 1];
};
constexpr Reciprocals make_reciprocals() {
  Reciprocals r{};
  for (uint32_t k = 1; k <= kReciprocalMaxK; ++k) {
    const uint64_t d = (1ull << k) - 1;
    r.of[k] = ((1ull << 32) + d - 1) / d;
  }
  return r;
}
constexpr Reciprocals kReciprocals = make_reciprocals();

struct CodeWord {
  uint32_t bits;
  uint32_t length;
};

// kShortRice: k <= kReciprocalMaxK, where a coded quotient (below kEscapePrefix) always leaves
// its field inside the decoder's window.
static_assert(kEscapePrefix + kReciprocalMaxK <= kDecoderWindowBits, "short fields fit the window");

template <bool kShortRice>
inline bool magnitude_code(uint32_t m, uint32_t k, CodeWord* word) {
  const uint32_t divisor = (1u << k) - 1u;
  uint32_t q;
  if (kShortRice || k <= kReciprocalMaxK) {
    q = static_cast<uint32_t>((uint64_t{m} * kReciprocals.of[k]) >> 32);
  } else {
    q = m >> k;
    const uint32_t rem = (m & divisor) + q;
    q += rem >= divisor ? 1u : 0u;
  }
  if (q >= kEscapePrefix || (!kShortRice && q + 1 + k > kDecoderWindowBits)) {
    return false;
  }
  const uint32_t rem = m - q * divisor;
  const uint32_t nonzero = rem != 0 ? 1u : 0u;
  const uint32_t ones = (1u << q) - 1u;
  word->bits = (ones << (k + nonzero)) | ((rem + 1u) & (0u - nonzero));
  word->length = q + k + nonzero;
  return true;
}

template <bool kShortRice, class Sink>
inline void put_magnitude(Sink* sink, uint32_t m, uint32_t k, uint32_t coded_bits) {
  CodeWord word;
  if (magnitude_code<kShortRice>(m, k, &word)) {
    sink->write(word.bits, word.length);
    return;
  }
  sink->write(kEscapeCode, kEscapePrefix);
  sink->write(m, coded_bits);
}

// The writer takes an escape as one field, chosen without a branch.
template <bool kShortRice>
inline void put_magnitude(BitWriter* sink, uint32_t m, uint32_t k, uint32_t coded_bits) {
  static_assert(kEscapePrefix + 32 <= kMaxCleanBits, "an escape is one field");
  CodeWord word;
  const bool coded = magnitude_code<kShortRice>(m, k, &word);
  const uint64_t raw = coded_bits >= 32 ? m : m & ((1u << coded_bits) - 1u);
  const uint64_t escape = (uint64_t{kEscapeCode} << coded_bits) | raw;
  sink->write_clean(coded ? word.bits : escape, coded ? word.length : kEscapePrefix + coded_bits);
}

// The counter takes the length alone, chosen without a branch.
template <bool kShortRice>
inline void put_magnitude(BitCounter* sink, uint32_t m, uint32_t k, uint32_t coded_bits) {
  CodeWord word;
  const bool coded = magnitude_code<kShortRice>(m, k, &word);
  sink->write(0, coded ? word.length : kEscapePrefix + coded_bits);
}

// kShortRice: rice_limit <= kReciprocalMaxK; kWide: coded_bits 32, whose -2^31 has no code.
template <bool kShortRice, bool kWide, class Sink>
bool code_block_in(Sink* sink, const int32_t* residuals, uint32_t count, const AgParams& params,
                   uint32_t coded_bits) {
  const uint32_t gain = params.gain;
  const uint32_t rice_limit = params.rice_limit;
  const uint32_t run_mask = rice_limit >= 32 ? 0xFFFFFFFFu : (1u << rice_limit) - 1u;
  uint32_t history = params.history_init;
  uint32_t run_flag = 0;  // 1 for the one residual after a zero run
  uint32_t i = 0;
  while (i < count) {
    uint32_t k = 31u - leading_zeros((history >> kHistoryShift) + kRiceBias);
    if (k > rice_limit) k = rice_limit;
    // At width 32 the decoder's (t + 1) >> 1 wraps for t = 2^32 - 1: -2^31 decodes as 0.
    if (kWide && residuals[i] == kUnrepresentable) return false;
    const uint32_t t = zigzag(residuals[i]);
    // Runs are always taken whole, so the residual after one is never 0.
    assert(t >= run_flag);
    const uint32_t m = t - run_flag;
    put_magnitude<kShortRice>(sink, m, k, coded_bits);
    ++i;
    run_flag = 0;
    if (m > kLargeMagnitude) {
      history = kHistoryAfterLarge;
      continue;
    }
    history = history - ((history * gain) >> kHistoryShift) + t * gain;
    if (i < count && (history << 2) < kRunThreshold) {
      if (history >= kRunMaxHistory) return false;  // wrapped history: run parameter undefined
      const uint32_t kr = leading_zeros(history) - kRunParameterBase +
                          ((history + kRunParameterBias) >> kRunParameterShift);
      const uint32_t mask = ((1u << kr) - 1u) & run_mask;
      uint32_t run = 0;
      while (i + run < count && residuals[i + run] == 0) ++run;
      // Frames hold at most 16384 samples, so a run never reaches 65535 and always sets the flag.
      if (mask == 0 || !put_golomb(sink, run, mask, kr)) {
        sink->write(kEscapeCode, kEscapePrefix);
        sink->write(run, kRunLengthEscapeBits);
      }
      i += run;
      history = 0;
      run_flag = 1;
    }
  }
  return true;
}

// The sink's state in a local for the block (the compiler keeps it in registers; through the
// pointer, every write would go to memory), written back at the end, whatever the outcome.
template <class Sink>
bool code_block(Sink* sink, const int32_t* residuals, uint32_t count, const AgParams& params,
                uint32_t coded_bits) {
  Sink local = *sink;
  // The writer's loop runs slower in the short form: the counter alone takes it.
  const bool short_rice = std::is_same_v<Sink, BitCounter> && params.rice_limit <= kReciprocalMaxK;
  const bool wide = coded_bits >= 32;
  bool ok;
  if (short_rice) {
    ok = wide ? code_block_in<true, true>(&local, residuals, count, params, coded_bits)
              : code_block_in<true, false>(&local, residuals, count, params, coded_bits);
  } else {
    ok = wide ? code_block_in<false, true>(&local, residuals, count, params, coded_bits)
              : code_block_in<false, false>(&local, residuals, count, params, coded_bits);
  }
  *sink = local;
  return ok;
}

}  // namespace

bool encode_residual_block(BitWriter* writer, const int32_t* residuals, uint32_t count,
                           const AgParams& params, uint32_t coded_bits) {
  return code_block(writer, residuals, count, params, coded_bits);
}

bool count_residual_bits(const int32_t* residuals, uint32_t count, const AgParams& params,
                         uint32_t coded_bits, uint64_t* bits) {
  BitCounter counter;
  const bool ok = code_block(&counter, residuals, count, params, coded_bits);
  *bits = counter.bit_count();
  return ok;
}

}  // namespace encoder
