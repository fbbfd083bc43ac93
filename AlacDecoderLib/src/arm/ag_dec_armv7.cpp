// The residual decoder's in-buffer loop for ARMv7-A: the stretches of code words between zero
// runs in ARM code (C++ elsewhere, its twin step for step), with the Rice parameter and the
// prefix as counts of leading zeros (`clz`), the history gain in a register (the update is a
// `mul` and an `mla` for every gain, so one loop serves them all), one store pointer that is
// also the stretch's count, and no zero-run flag in the common word: the one word that takes
// the flag, the first after a zero run, is a stretch of its own whose residual and history are
// then taken again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ag_dec.h"
#include "ag_dec_in_buffer.h"
#include "arm/stages_arm.h"

namespace {

using namespace alac::ag;  // NOLINT: the code words' pieces
using alac::kByteOffsetMask;
using alac::kWordBits;

// What a stretch needs of the block's parameters besides the gain, packed into one register so
// that the loop keeps two constants in the others: 31 - rice_cap (0 for a cap of 31 or more;
// the floor of 31 - k) in bits 24..31, and for an escape the bits from the code word's first
// bit to its value field (bits 16..23), the code word's length (8..15) and the right shift
// that leaves the field (0..7, the byte that a shift by register reads). coded_bits above 32
// keep the field's last 32 bits, as escape_in_buffer does.
constexpr uint32_t kCapShift = 24;
constexpr uint32_t kSkipShift = 16;
constexpr uint32_t kAdvanceShift = 8;

inline uint32_t stretch_params_of(uint32_t rice_cap, uint32_t coded_bits) {
  const uint32_t width = coded_bits < kEscapeMaxValueBits ? coded_bits : kEscapeMaxValueBits;
  const uint32_t skip = kEscapePrefix + (coded_bits - width);
  const uint32_t advance = kEscapePrefix + coded_bits;
  return (rice_cap_of(rice_cap).kz << kCapShift) | (skip << kSkipShift) |
         (advance << kAdvanceShift) | (kWordBits - width);
}

// The state a stretch of code words moves on.
struct StretchState {
  uint32_t pos;
  uint32_t history;
  int32_t* out;
};

#if defined(__arm__) && !defined(__thumb__)
static_assert(kCapShift == 24 && kSkipShift == 16 && kAdvanceShift == 8,
              "the stretch's ARM code reads the packed fields at these bits");

// A stretch of code words in ARM code, where Clang spills the loop's state and keeps three
// counters: from s->out up to stop (at least one word), or up to the first residual whose history
// opens a zero run, whatever comes first. Every word's bytes lie inside the buffer. kz is 31 - k,
// at least cap_kz; the value field is the window shifted left by the prefix and right by kz
// (its top k + 1 bits, the prefix's zero first); a field of 0 or 1 was only k - 1 zero bits. The
// magnitude n goes to the store as its zig-zag value; the history's update is one `mul` and one
// `mla`, h - (h * gain >> 9) + n * gain, reset to 65535 for an n above 65535.
inline void run_stretch(const uint8_t* base, StretchState* s, const int32_t* stop, uint32_t gain,
                        uint32_t packed) {
  uint32_t pos = s->pos;
  uint32_t history = s->history;
  int32_t* out = s->out;
  uint32_t w;
  uint32_t kz;
  uint32_t p;
  uint32_t f;
  asm volatile(
      "1:\n\t"
      "ldr %[w], [%[base], %[pos], lsr #3]\n\t"
      "and %[kz], %[pos], #7\n\t"
      "rev %[w], %[w]\n\t"
      "lsl %[w], %[w], %[kz]\n\t"
      "add %[kz], %[three], %[h], lsr #9\n\t"
      "clz %[kz], %[kz]\n\t"
      // Nine leading ones, an escape, is a window of 0xFF800000 or more.
      "cmn %[w], #0x800000\n\t"
      "bhs 3f\n\t"
      "cmp %[kz], %[packed], lsr #24\n\t"
      "movlo %[kz], %[packed], lsr #24\n\t"
      "mvn %[p], %[w]\n\t"
      "clz %[p], %[p]\n\t"
      "lsl %[f], %[w], %[p]\n\t"
      "add %[pos], %[pos], %[p]\n\t"
      "lsr %[f], %[f], %[kz]\n\t"
      "sub %[pos], %[pos], %[kz]\n\t"
      "lsr %[w], %[ones31], %[kz]\n\t"
      "add %[pos], %[pos], #32\n\t"
      // The field less one, which is 0 or -1 exactly for a field of 0 or 1: out of line, as such
      // a field is rare above the smallest k.
      "subs %[f], %[f], #1\n\t"
      "ble 5f\n\t"
      "6:\n\t"
      "mla %[w], %[p], %[w], %[f]\n\t"
      "2:\n\t"
      "sbfx %[p], %[w], #0, #1\n\t"
      "mul %[f], %[h], %[g]\n\t"
      "eor %[p], %[p], %[w], lsr #1\n\t"
      "sub %[h], %[h], %[f], lsr #9\n\t"
      "str %[p], [%[out]], #4\n\t"
      "mla %[h], %[w], %[g], %[h]\n\t"
      "cmp %[w], #0x10000\n\t"
      "movwhs %[h], #65535\n\t"
      // Bits 7..29 of the history all zero, (h << 2) < 512: a zero run follows.
      "tst %[h], %[run_bits]\n\t"
      "cmpne %[out], %[stop]\n\t"
      "bne 1b\n\t"
      "b 4f\n\t"
      // The escape: the field's 32-bit window from the four bytes at its first bit and the bits
      // of the fifth that the offset brings in.
      "3:\n\t"
      "ubfx %[kz], %[packed], #16, #8\n\t"
      "add %[f], %[pos], %[kz]\n\t"
      "ldr %[w], [%[base], %[f], lsr #3]\n\t"
      "add %[p], %[base], %[f], lsr #3\n\t"
      "ldrb %[p], [%[p], #4]\n\t"
      "and %[f], %[f], #7\n\t"
      "rev %[w], %[w]\n\t"
      "lsl %[w], %[w], %[f]\n\t"
      "rsb %[f], %[f], #8\n\t"
      "orr %[w], %[w], %[p], lsr %[f]\n\t"
      "lsr %[w], %[w], %[packed]\n\t"
      "ubfx %[kz], %[packed], #8, #8\n\t"
      "add %[pos], %[pos], %[kz]\n\t"
      "b 2b\n\t"
      "5:\n\t"
      "mov %[f], #0\n\t"
      "sub %[pos], %[pos], #1\n\t"
      "b 6b\n\t"
      "4:\n\t"
      : [pos] "+r"(pos), [h] "+r"(history), [out] "+r"(out), [w] "=&r"(w), [kz] "=&r"(kz),
        [p] "=&r"(p), [f] "=&r"(f)
      : [base] "r"(base), [stop] "r"(stop), [g] "r"(gain), [packed] "r"(packed),
        [run_bits] "r"(kRunHistoryBits), [three] "r"(kRiceParamBias), [ones31] "r"(0x7FFFFFFFu)
      : "cc", "memory");
  *s = StretchState{pos, history, out};
}
#else
// The ARM stretch's C++ twin, step for step, so that the forms check runs its arithmetic on
// every build.
inline void run_stretch(const uint8_t* base, StretchState* s, const int32_t* stop, uint32_t gain,
                        uint32_t packed) {
  constexpr uint32_t kFieldMask = 0xFF;
  const uint32_t cap_kz = packed >> kCapShift;
  const uint32_t skip = (packed >> kSkipShift) & kFieldMask;
  const uint32_t advance = (packed >> kAdvanceShift) & kFieldMask;
  const uint32_t shift = packed & kFieldMask;
  uint32_t pos = s->pos;
  uint32_t history = s->history;
  int32_t* out = s->out;
  do {
    const uint32_t w = alac::load_be32(base + (pos >> 3)) << (pos & kByteOffsetMask);
    uint32_t n;
    if (w >= kEscapeWindows) {
      const uint32_t value_pos = pos + skip;
      const uint8_t* const q = base + (value_pos >> 3);
      const uint32_t offset = value_pos & kByteOffsetMask;
      // The fifth byte shifted right by 8 - offset: 8, at offset 0, leaves nothing of it.
      const uint32_t word =
          (alac::load_be32(q) << offset) | (uint32_t{q[kWindowBytes]} >> (8 - offset));
      n = word >> shift;
      pos += advance;
    } else {
      uint32_t kz =
          static_cast<uint32_t>(__builtin_clz((history >> kHistoryShift) + kRiceParamBias));
      if (kz < cap_kz) kz = cap_kz;
      const uint32_t p = static_cast<uint32_t>(__builtin_clz(~w));
      int32_t f = static_cast<int32_t>((w << p) >> kz) - 1;
      pos += p - kz + kWordBits;
      if (f <= 0) {
        f = 0;
        pos -= 1;
      }
      n = p * (0x7FFFFFFFu >> kz) + static_cast<uint32_t>(f);
    }
    const uint32_t sign = 0u - (n & 1u);
    *out++ = static_cast<int32_t>(sign ^ (n >> 1));
    history = next_history(history, n, gain);
    if (n >= kLargestKeptMagnitude + 1) history = kResetHistory;
  } while ((history & kRunHistoryBits) != 0 && out != stop);
  *s = StretchState{pos, history, out};
}
#endif

// The magnitude whose zig-zag value r is: zig-zag values are a bijection of the magnitudes.
inline uint32_t magnitude_of(int32_t r) {
  const uint32_t v = static_cast<uint32_t>(r);
  return (v << 1) ^ (0u - (v >> (kWordBits - 1)));
}

int32_t decode_in_buffer_armv7(const EntropyParams* params, const BlockBytes& bytes,
                               int32_t* residuals, uint32_t sample_count, uint32_t coded_bits,
                               BlockState* state) {
  if (params->rice_cap == 0 || coded_bits == 0 || coded_bits > kFastMaxCodedBits ||
      bytes.avail < kFastMarginBytes) {
    return ALAC_OK;
  }
  const uintptr_t last_fast_byte = bytes.avail - kFastMarginBytes;
  const uint8_t* const base = bytes.base;
  const uint32_t gain = params->history_gain;
  const uint32_t packed = stretch_params_of(params->rice_cap, coded_bits);
  const uint32_t run_mask = params->run_mask;
  StretchState s{state->pos, state->history, residuals + state->count};
  uint32_t flag = state->zero_run_flag;
  int32_t* const block_end = residuals + sample_count;
  // The block's last residual is left to the checked loop, so that every residual stored here
  // is followed by another and the zero-run test needs no count test.
  int32_t* const last = block_end - 1;
  int32_t status = ALAC_OK;

  for (;;) {
    const uintptr_t byte = s.pos >> 3;
    if (byte > last_fast_byte || s.out >= last) break;
    // A stretch has no end test: each of its words stores one residual, at most room of them
    // start before last, and a zero run ends it. The word after a zero run, the one that takes
    // the flag, is a stretch of its own, its residual and history then taken again for
    // t = n + 1.
    const uintptr_t iterations = (last_fast_byte - byte) / kIterationBytesBound + 1;
    const uintptr_t room = static_cast<uintptr_t>(last - s.out);
    const uintptr_t words = flag != 0 ? 1 : iterations < room ? iterations : room;
    const uint32_t history_before = s.history;
    run_stretch(base, &s, s.out + words, gain, packed);
    if (flag != 0) {
      flag = 0;
      const uint32_t n = magnitude_of(s.out[-1]);
      const uint32_t t = n + 1u;
      s.out[-1] = residual_of(t);
      s.history = n > kLargestKeptMagnitude ? kResetHistory : next_history(history_before, t, gain);
    }
    if (__builtin_expect((s.history & kRunHistoryBits) == 0, 0)) {
      const uint32_t run = zero_run_at(bytes, &s.pos, s.history, run_mask);
      if (run > static_cast<uintptr_t>(block_end - s.out)) {
        status = ALAC_ERR_INVALID;
        break;
      }
      std::memset(s.out, 0, static_cast<size_t>(run) * sizeof(int32_t));
      s.out += run;
      s.history = 0;
      flag = run < kLongRun ? 1u : 0u;
    }
  }
  *state = BlockState{s.pos, s.history, flag, static_cast<uint32_t>(s.out - residuals)};
  return status;
}

}  // namespace

int32_t decode_residual_block_armv7(const EntropyParams* params, BitCursor* cursor,
                                    int32_t* residuals, uint32_t sample_count, uint32_t coded_bits,
                                    uint32_t* bits_used) {
  return decode_block(params, cursor, residuals, sample_count, coded_bits, bits_used,
                      &decode_in_buffer_armv7);
}
