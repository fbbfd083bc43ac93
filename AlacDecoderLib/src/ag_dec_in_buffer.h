// The residual decoder's in-buffer loop, a template over its processor form, and the pieces of
// the code words it shares with the checked loop: read by the portable decoder (ag_dec.cpp) and
// by the processor forms (x86/), which instantiate the loop with their own scans and stores.
//
// Positions are bit positions from the most significant bit of `base`, the cursor's byte_ptr
// on entry. All history, magnitude, position and count arithmetic is unsigned 32-bit and wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ALACBitUtilities.h"
#include "ALACDecoder.h"
#include "ag_dec.h"
#include "alac_intops.h"

namespace alac::ag {

constexpr uint32_t kWindowBytes = 4;
// An escape value starts at any bit offset (0..7) and is at most 32 bits: 40 bits, 5 bytes.
constexpr uint32_t kEscapeWindowBytes = 5;
constexpr uint32_t kEscapeWindowBits = kEscapeWindowBytes * kBitsPerByte;
constexpr uint64_t kEscapeWindowMask = (uint64_t{1} << kEscapeWindowBits) - 1;
constexpr uint32_t kEscapeMaxValueBits = 32;  // a magnitude is an unsigned 32-bit value

constexpr uint32_t kEscapePrefix = 9;  // nine leading ones open an escape
// ORed into the inverted window so that the count of leading ones stops at kEscapePrefix: only
// "below 9" or "9 or more" matters to the decoder.
constexpr uint32_t kPrefixStopBit = 1u << (kWordBits - 1 - kEscapePrefix);
constexpr uint32_t kRunEscapeBits = 16;  // an escaped zero-run length is 16 bits

constexpr uint32_t kHistoryShift = 9;          // the history is scaled by 512
constexpr uint32_t kRiceParamBias = 3;         // k = floor(log2((history >> 9) + 3))
constexpr uint32_t kLargeMagnitudeShift = 16;  // magnitudes above 65535 reset the history
constexpr uint32_t kLargestKeptMagnitude = (1u << kLargeMagnitudeShift) - 1u;
constexpr uint32_t kResetHistory = 65535;
constexpr uint32_t kRunHistoryShift = 2;
constexpr uint32_t kRunHistoryLimit = 512;  // (history << 2) below this opens a zero run
// (history << 2) < 512, as a 32-bit value, is bits 7..29 of the history all zero.
constexpr uint32_t kRunHistoryBits =
    (0xFFFFFFFFu >> kRunHistoryShift) & ~((kRunHistoryLimit >> kRunHistoryShift) - 1u);
static_assert(kRunHistoryBits == 0x3FFFFF80u, "bits 7..29");
constexpr uint32_t kRunParamBase = 24;
constexpr uint32_t kRunParamRound = 16;
constexpr uint32_t kRunParamShift = 6;
constexpr uint32_t kLongRun = 65535;  // a run this long does not set zero_run_flag
// Zero-run parameters above 32 come only from a history that wrapped (any history of 0..127
// gives 2..8); they are clamped to 32: mask all ones, value field the whole shifted window.
constexpr uint32_t kMaxRunParam = 32;

inline uint32_t count_leading_zeros(uint32_t v) {
  return v == 0 ? kWordBits : static_cast<uint32_t>(__builtin_clz(v));
}

// Index of the highest set bit of a non-zero v: 31 - clz(v), written so that it is one bit scan.
inline uint32_t highest_bit(uint32_t v) {
  return static_cast<uint32_t>(__builtin_clz(v)) ^ (kWordBits - 1);
}

// 2^bits - 1, all ones for 32 bits or more.
inline uint32_t low_mask(uint32_t bits) {
  return bits >= kWordBits ? 0xFFFFFFFFu : (1u << bits) - 1u;
}

// The block's bytes as seen from the cursor on entry: base .. base + avail - 1 lie inside the
// buffer (avail is 0 when the cursor already stands at or past end_ptr).
struct BlockBytes {
  const uint8_t* base;
  uintptr_t avail;

  // Big-endian window of N bytes starting at byte index idx; bytes past the buffer are zero.
  template <uint32_t N, typename Word>
  Word load(uint32_t idx) const {
    return alac::load_be_bounded<N, Word>(base, idx, avail);
  }

  uint32_t window(uint32_t pos) const {
    const uint32_t idx = pos >> 3;
    // The common case, a window wholly inside the buffer, is one unaligned load; its bytes are
    // big-endian in the stream.
    if (static_cast<uintptr_t>(idx) + kWindowBytes <= avail) {
      return alac::load_be32(base + idx) << (pos & kByteOffsetMask);
    }
    return load<kWindowBytes, uint32_t>(idx) << (pos & kByteOffsetMask);
  }

  // The width bits (0..32) at bit position pos, straight from the bytes.
  uint32_t field(uint32_t pos, uint32_t width) const {
    const uint64_t w = load<kEscapeWindowBytes, uint64_t>(pos >> 3);
    const uint64_t aligned = (w << (pos & kByteOffsetMask)) & kEscapeWindowMask;
    return static_cast<uint32_t>(aligned >> (kEscapeWindowBits - width));
  }
};

// Leading ones of the window, capped at kEscapePrefix.
inline uint32_t prefix_of(uint32_t window) {
  return static_cast<uint32_t>(__builtin_clz(~window | kPrefixStopBit));
}

// Length of a zero run with parameter kr (2..32) and divisor mask.
inline uint32_t decode_run_length(const BlockBytes& bytes, uint32_t* pos, uint32_t kr,
                                  uint32_t mask) {
  const uint32_t window = bytes.window(*pos);
  const uint32_t prefix = prefix_of(window);
  if (prefix >= kEscapePrefix) {
    *pos += kEscapePrefix + kRunEscapeBits;
    return (window << kEscapePrefix) >> (kWordBits - kRunEscapeBits);
  }
  const uint32_t v = static_cast<uint32_t>(uint64_t{window << (prefix + 1)} >> (kWordBits - kr));
  const uint32_t full = v > 1 ? 1u : 0u;
  *pos += prefix + kr + full;
  return prefix * mask + ((v - 1u) & (0u - full));
}

// The zero run that follows a residual whose history opened zero-run mode: its parameter from
// the history, its length from the bytes at *pos.
inline uint32_t zero_run_at(const BlockBytes& bytes, uint32_t* pos, uint32_t history,
                            uint32_t run_mask) {
  uint32_t kr =
      count_leading_zeros(history) - kRunParamBase + ((history + kRunParamRound) >> kRunParamShift);
  if (kr > kMaxRunParam) kr = kMaxRunParam;
  return decode_run_length(bytes, pos, kr, low_mask(kr) & run_mask);
}

// The residual of t = magnitude + zero_run_flag: t = 0, 1, 2, 3, 4 give 0, -1, +1, -2, +2.
inline int32_t residual_of(uint32_t t) {
  return static_cast<int32_t>((t >> 1) ^ (0u - (t & 1u)));
}

// The history's update for t = magnitude + zero_run_flag. A magnitude above 65535 resets the
// history to 65535 instead; the callers make that choice.
inline uint32_t next_history(uint32_t history, uint32_t t, uint32_t gain) {
  return history - ((history * gain) >> kHistoryShift) + t * gain;
}

// The running state of one block, in locals of the loops below.
struct BlockState {
  uint32_t pos;
  uint32_t history;
  uint32_t zero_run_flag;
  uint32_t count;
};

// The in-buffer loop runs while the 16 bytes from the current byte lie inside the buffer: every
// code word (at most 9 + 33 bits) and the zero-run word after it are then read without an end
// test, through the same 32-bit window as the checked loop (its bits past the fourth byte are
// zero, which decides code words longer than 25 bits at some offsets). It needs a rice_cap of 1
// or more and a coded_bits of 1..33, and leaves the buffer's last 16 bytes to the checked loop.
constexpr uint32_t kFastMarginBytes = 16;
// The in-buffer loop tests the end once per run of iterations. Every iteration of a run but the
// last is a code word alone (a zero run ends the run): a Rice code word of at most
// 8 + 1 + 23 bits (k is at most 23) or an escape of at most 9 + 33, both under 8 bytes. So from
// byte b, (last_fast_byte - b) / 8 + 1 iterations start at or before last_fast_byte: j of them
// take at most 42 j bits after the first's bit offset, which stay within 8 j bytes (and the
// division by 8 is a shift). The last iteration's code word and the zero run after it
// (8 + 1 + 32 bits) lie within the margin from any bit offset.
constexpr uint32_t kFastMaxCodedBits = 33;
constexpr uint32_t kMaxWordBits = kEscapePrefix + kFastMaxCodedBits;
constexpr uint32_t kIterationBytesBound = 8;
constexpr uint32_t kMaxRiceParam = 23;  // (history >> 9) + 3 is below 2^24
static_assert((kEscapePrefix - 1) + 1 + kMaxRiceParam <= kMaxWordBits,
              "an escape is the longest code word");
static_assert((kBitsPerByte - 1) + kMaxWordBits < kIterationBytesBound * kBitsPerByte,
              "j code words from any offset stay within 8 j bytes");
static_assert((kBitsPerByte - 1) + kEscapePrefix + kFastMaxCodedBits + (kEscapePrefix - 1) + 1 +
                      kMaxRunParam <=
                  kFastMarginBytes * kBitsPerByte,
              "an iteration and its zero run stay within the margin");

// Bit index, counted from the least significant bit, of the zero that ends the window's prefix
// of leading ones; kEscapeTop when the window opens an escape.
constexpr uint32_t kEscapeTop = kWordBits - 1 - kEscapePrefix;
constexpr uint32_t kEscapeWindows = ~(0xFFFFFFFFu >> kEscapePrefix);
inline uint32_t prefix_end_of(uint32_t window) {
  return highest_bit(~window | kPrefixStopBit);
}

// escape_value for a field whose bytes all lie inside the buffer, in 32-bit words: the four
// bytes at the field's first bit and the bits of the fifth that the offset brings in, with no
// bounded byte-wise load and no 64-bit window (register pairs at 32 bits). The field is 1..32
// bits wide (a coded_bits of 1..33).
inline uint32_t escape_in_buffer(const uint8_t* base, uint32_t pos, uint32_t coded_bits) {
  uint32_t value_pos = pos + kEscapePrefix;
  uint32_t width = coded_bits;
  if (width > kEscapeMaxValueBits) {
    value_pos += width - kEscapeMaxValueBits;
    width = kEscapeMaxValueBits;
  }
  const uint8_t* const p = base + (value_pos >> 3);
  const uint32_t offset = value_pos & kByteOffsetMask;
  const uint32_t word =
      (alac::load_be32(p) << offset) | (uint32_t{p[kWindowBytes]} >> (kBitsPerByte - offset));
  return word >> (kWordBits - width);
}

// What an iteration of the in-buffer loop leaves for the next: a plain code word (no zero run
// came before it), a code word after a zero run of 65535 (no flag), one that takes the zero-run
// flag (a shorter zero run came before it), or the end of an invalid block.
enum class Step { kPlain, kAfterRun, kFlagged, kInvalid };

// How an iteration reads the Rice parameter and the prefix off its bit scans. kHighestBit works
// with the index of the highest set bit, one instruction (bsr) on every x86; kLeadingZeros with
// the count of leading zeros, one instruction (lzcnt) where the processor has it, where the
// highest bit would cost a further one.
enum class Scan { kHighestBit, kLeadingZeros };

// The cap of the Rice parameter k in the two forms the scans compare against: k itself (1 or
// more in the in-buffer loop) and 31 - k. A cap of 31 or more gives a kz of 0, which never caps:
// k is at most 23 (kz 8 or more), as (history >> 9) + 3 is below 2^24.
struct RiceCap {
  uint32_t k;
  uint32_t kz;
};
inline RiceCap rice_cap_of(uint32_t rice_cap) {
  return RiceCap{rice_cap, rice_cap < kWordBits ? kWordBits - 1 - rice_cap : 0};
}

// The magnitude of the code word at *pos, whose bytes lie inside the buffer, and the position
// after it.
template <Scan kScan>
__attribute__((always_inline)) inline uint32_t in_buffer_magnitude(const uint8_t* base,
                                                                   uint32_t* pos, uint32_t history,
                                                                   RiceCap cap,
                                                                   uint32_t coded_bits) {
  const uint32_t window = alac::load_be32(base + (*pos >> 3)) << (*pos & kByteOffsetMask);
  const uint32_t scaled_history = (history >> kHistoryShift) + kRiceParamBias;
  if constexpr (kScan == Scan::kLeadingZeros) {
    const uint32_t kz_history = static_cast<uint32_t>(__builtin_clz(scaled_history));
    const uint32_t kz = kz_history > cap.kz ? kz_history : cap.kz;  // 31 - k
    // Nine leading ones, an escape, is a window of 0xFF800000 or more; below it the inverted
    // window is non-zero and its leading zeros are the prefix.
    if (__builtin_expect(window >= kEscapeWindows, 0)) {
      const uint32_t n = escape_in_buffer(base, *pos, coded_bits);
      *pos += kEscapePrefix + coded_bits;
      return n;
    }
    const uint32_t prefix = static_cast<uint32_t>(__builtin_clz(~window));
    // Shifted by the prefix, the window starts with the prefix's terminating zero and then the
    // k-bit field, so its top k + 1 bits are the field with no mask.
    const uint32_t divisor = 0x7FFFFFFFu >> kz;  // 2^k - 1
    uint32_t v = (window << prefix) >> kz;
    *pos += prefix + kWordBits - kz;  // prefix + 1 + k
    // A field of 0 or 1 was only k - 1 zero bits, and adds nothing: rare above the smallest k.
    if (__builtin_expect(v < 2, 0)) {
      v = 1;
      *pos -= 1;
    }
    return prefix * divisor + v - 1u;
  } else {
    const uint32_t k_history = highest_bit(scaled_history);
    const uint32_t k = k_history < cap.k ? k_history : cap.k;
    const uint32_t top = prefix_end_of(window);
    if (__builtin_expect(top == kEscapeTop, 0)) {
      const uint32_t n = escape_in_buffer(base, *pos, coded_bits);
      *pos += kEscapePrefix + coded_bits;
      return n;
    }
    // The value field is the k bits below the prefix's zero: top is 23..31, so the shift,
    // top - k, is never negative. The position advances by prefix + k + full, not by the
    // equal 31 - shift + full, which lengthens the chain through the position.
    const uint32_t shift = top - k;
    const uint32_t divisor = (1u << k) - 1u;
    const uint32_t v = (window >> shift) & divisor;
    // v of 0 or 1: the field was only k - 1 zero bits, and adds nothing.
    const uint32_t full = v > 1 ? 1u : 0u;
    const uint32_t field = full != 0 ? v : 1u;
    const uint32_t prefix = top ^ (kWordBits - 1);
    const uint32_t n = prefix * divisor + field - 1u;
    *pos += prefix + k + full;
    return n;
  }
}

// The form of the in-buffer loop: kScan, how a residual is stored (stored(t)) and what turns the
// stored values into residuals once the loop ends (finish(begin, end)).
// The in-buffer loop: every window is one unaligned load, all state stays in locals, and the
// end is tested once per run of iterations. Every zero run ends the inner loop, so that there
// the flag is no value of its own and every iteration stores exactly one residual; the code
// word after the run opens the next run of iterations. It stops, with ALAC_OK, where the
// checked loop must take over. kGain, when not 0, is the history gain known at compile time.
template <typename Form, uint32_t kGain = 0>
__attribute__((always_inline)) inline int32_t decode_in_buffer(
    const EntropyParams* params, const BlockBytes& bytes, int32_t* residuals, uint32_t sample_count,
    uint32_t coded_bits, BlockState* state) {
  if (params->rice_cap == 0 || coded_bits == 0 || coded_bits > kFastMaxCodedBits ||
      bytes.avail < kFastMarginBytes) {
    return ALAC_OK;
  }
  const uintptr_t last_fast_byte = bytes.avail - kFastMarginBytes;
  const uint8_t* const base = bytes.base;
  const uint32_t gain = kGain != 0 ? kGain : params->history_gain;
  const RiceCap cap = rice_cap_of(params->rice_cap);
  const uint32_t run_mask = params->run_mask;
  uint32_t pos = state->pos;
  uint32_t history = state->history;
  int32_t* out = residuals + state->count;
  int32_t* const block_end = residuals + sample_count;
  // The block's last residual is left to the checked loop, so that every residual stored here
  // is followed by another and the zero-run test needs no count test.
  int32_t* const last = block_end - 1;

  // Within a run of iterations the next residual is stop[at], `at` counting up from minus the
  // run's length to 0: one register is the store's index and the count.
  int32_t* stop = out;
  intptr_t at = 0;
  // One code word with the zero-run flag `flag` (0 or 1), and the zero run it may open. A plain
  // code word leaves `at` for the caller to step.
  const auto iteration = [&](uint32_t flag) __attribute__((always_inline)) {
    const uint32_t n = in_buffer_magnitude<Form::kScan>(base, &pos, history, cap, coded_bits);

    const uint32_t t = n + flag;
    stop[at] = Form::stored(t);
    history = next_history(history, t, gain);
    // A reset history of 65535 never opens a zero run below.
    if (n > kLargestKeptMagnitude) history = kResetHistory;

    if (__builtin_expect((history & kRunHistoryBits) == 0, 0)) {
      ++at;
      int32_t* const next = stop + at;
      const uint32_t run = zero_run_at(bytes, &pos, history, run_mask);
      if (run > static_cast<uintptr_t>(block_end - next)) return Step::kInvalid;
      std::memset(next, 0, static_cast<size_t>(run) * sizeof(int32_t));
      at += run;
      history = 0;
      return run < kLongRun ? Step::kFlagged : Step::kAfterRun;
    }
    return Step::kPlain;
  };

  Step step = state->zero_run_flag != 0 ? Step::kFlagged : Step::kPlain;
  while (step != Step::kInvalid) {
    const uintptr_t byte = pos >> 3;
    if (byte > last_fast_byte || out >= last) break;
    const uintptr_t iterations = (last_fast_byte - byte) / kIterationBytesBound + 1;
    // Each iteration that does not end the run of them stores one residual: at most room of
    // them start before last.
    const uintptr_t room = static_cast<uintptr_t>(last - out);
    const intptr_t left = static_cast<intptr_t>(iterations < room ? iterations : room);
    stop = out + left;
    at = -left;
    step = iteration(step == Step::kFlagged ? 1u : 0u);
    if (step == Step::kPlain) {
      while (++at != 0) {
        step = iteration(0);
        if (step != Step::kPlain) break;
      }
    }
    out = stop + at;
  }
  Form::finish(residuals + state->count, out);
  const uint32_t zero_run_flag = step == Step::kFlagged ? 1u : 0u;
  *state = BlockState{pos, history, zero_run_flag, static_cast<uint32_t>(out - residuals)};
  return step == Step::kInvalid ? ALAC_ERR_INVALID : ALAC_OK;
}

// An in-buffer loop as the decoder runs it: from *state on, up to where the checked loop must
// take over.
using InBufferLoop = int32_t (*)(const EntropyParams* params, const BlockBytes& bytes,
                                 int32_t* residuals, uint32_t sample_count, uint32_t coded_bits,
                                 BlockState* state);

// decode_residual_block through the in-buffer loop `loop` (none: the checked loop alone).
[[nodiscard]] int32_t decode_block(const EntropyParams* params, BitCursor* cursor,
                                   int32_t* residuals, uint32_t sample_count, uint32_t coded_bits,
                                   uint32_t* bits_used, InBufferLoop loop);

}  // namespace alac::ag
