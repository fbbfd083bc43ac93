// Stereo unmixing and sample writers.
//
// One loop template serves every writer: the sample encoding, the placement and the two choices
// (unmix or copy, merge low bits or not) are template parameters, so each case is its own loop
// body without a branch per sample, and the choice is made once per call. Output goes through
// byte stores: `out` may have any alignment and is always little-endian. Arithmetic wraps in 32
// bits through uint32_t.
#include "matrix_dec.h"

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "alac_intops.h"
#include "matrix_dec_pair.h"

namespace {

[[maybe_unused]] constexpr uint32_t kMaxShiftBytes = alac::kMaxShiftBytes;  // sent apart
using alac::kBitsPerByte;
// The unmixing shift is arithmetic: shifts of 32 or more (mix_shift is an 8-bit field) fill
// with the sign, which is exactly what a shift by 31 gives.
constexpr uint32_t kMaxArithmeticShift = 31;
constexpr uint32_t k20BitAlignShift = 4;  // 20-bit samples sit in bits 4..23 of 3 bytes

using alac::s32;
using alac::u32;
inline uint8_t byte_of(uint32_t v, uint32_t index) {
  return static_cast<uint8_t>(v >> (kBitsPerByte * index));
}

struct Store16 {
  static constexpr size_t kBytes = 2;
  static void put(uint8_t* p, uint32_t x) { alac::store_le16(p, x); }
};
struct Store20 {
  static constexpr size_t kBytes = 3;
  static void put(uint8_t* p, uint32_t x) {
    const uint32_t v = x << k20BitAlignShift;
    alac::store_le16(p, v);
    p[2] = byte_of(v, 2);
  }
};
struct Store24 {
  static constexpr size_t kBytes = 3;
  static void put(uint8_t* p, uint32_t x) {
    alac::store_le16(p, x);
    p[2] = byte_of(x, 2);
  }
};
struct Store32 {
  static constexpr size_t kBytes = 4;
  static void put(uint8_t* p, uint32_t x) { alac::store_le32(p, x); }
};

// The module's words from a value formed at kDepth bits: the sample sign-extended from its
// depth, then placed with kFractionBits fractional bits in a 16- or 32-bit word. The left shift
// takes the sample's sign bit to bit 31, one arithmetic shift down gives the word.
template <uint32_t kDepth, uint32_t kFractionBits>
struct StoreWord {
  static constexpr size_t kBytes = kFractionBits > alac::kQ15FractionBits ? 4 : 2;
  static constexpr uint32_t kUp = alac::kWordBits - kDepth;
  static constexpr uint32_t kDown = alac::kWordBits - 1 - kFractionBits;
  static void put(uint8_t* p, uint32_t x) {
    const uint32_t word = u32(s32(x << kUp) >> kDown);
    if constexpr (kBytes == 4) {
      alac::store_le32(p, word);
    } else {
      alac::store_le16(p, word);
    }
  }
};
using StoreQ27From16 = StoreWord<alac::kDepth16, alac::kQ27FractionBits>;
using StoreQ15From24 = StoreWord<alac::kDepth24, alac::kQ15FractionBits>;
using StoreQ27From24 = StoreWord<alac::kDepth24, alac::kQ27FractionBits>;

// Planar: a channel's samples back to back, a pair's second block right after the first.
// Interleaved: sample k of a channel at k * stride, a pair's second channel one sample later.
enum class Placement { kPlanar, kInterleaved };

template <typename Store, Placement kPlace>
struct Layout {
  size_t step;            // bytes from one sample of a channel to the next
  size_t second_channel;  // byte offset of a pair's second channel
  Layout(uint32_t stride, size_t count)
      : step(kPlace == Placement::kPlanar ? Store::kBytes : size_t{stride} * Store::kBytes),
        second_channel(kPlace == Placement::kPlanar ? count * Store::kBytes : Store::kBytes) {}
};

// Frames begin..count - 1 of a pair.
using alac::matrix::PairArgs;

template <typename Store, Placement kPlace, bool kUnmix, bool kMerge>
void pair_loop(const PairArgs& args, size_t begin) {
  // A copy in locals: the byte stores could otherwise be taken to change the caller's record,
  // and make every frame load its fields again.
  const PairArgs p = args;
  const Layout<Store, kPlace> layout(p.stride, p.count);
  uint8_t* first = p.out;
  uint8_t* second = p.out + layout.second_channel;
  for (size_t k = begin; k < p.count; ++k) {
    uint32_t x = u32(p.a[k]);
    uint32_t y = u32(p.b[k]);
    if constexpr (kUnmix) {
      x = x + y - u32(s32(p.mix_weight * y) >> p.mix_shift);
      y = x - y;
    }
    if constexpr (kMerge) {
      x = (x << p.merge_shift) | p.low_bits[2 * k];
      y = (y << p.merge_shift) | p.low_bits[2 * k + 1];
    }
    Store::put(first + k * layout.step, x);
    Store::put(second + k * layout.step, y);
  }
}

// Frames begin..count - 1 of a pair, with the loop body for its choices.
template <typename Store, Placement kPlace, bool kMergeable>
void pair_from(const PairArgs& p, size_t begin) {
  const bool unmix = p.mix_weight != 0;
  if constexpr (kMergeable) {
    if (p.merge_shift != 0) {
      if (unmix) {
        pair_loop<Store, kPlace, true, true>(p, begin);
      } else {
        pair_loop<Store, kPlace, false, true>(p, begin);
      }
      return;
    }
  }
  if (unmix) {
    pair_loop<Store, kPlace, true, false>(p, begin);
  } else {
    pair_loop<Store, kPlace, false, false>(p, begin);
  }
}

// A whole pair writer: nothing for a count of 0 or less, else every frame from the first.
template <typename Store, Placement kPlace, bool kMergeable>
void write_pair(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                uint8_t mix_shift, int8_t mix_weight, const uint16_t* low_bits_buf,
                uint32_t shift_bytes) {
  if (count <= 0) return;
  pair_from<Store, kPlace, kMergeable>(
      alac::matrix::pair_args(a, b, out, stride, count, mix_shift, mix_weight, low_bits_buf,
                              shift_bytes),
      0);
}

template <typename Store, Placement kPlace, bool kMerge>
void single_loop(const int32_t* a, const uint16_t* low_bits, void* out, uint32_t stride,
                 int32_t count, uint32_t shift_bytes) {
  if (count <= 0) return;
  assert(shift_bytes <= kMaxShiftBytes);
  const size_t n = static_cast<size_t>(count);
  const Layout<Store, kPlace> layout(stride, n);
  const uint32_t merge_shift = kBitsPerByte * shift_bytes;
  uint8_t* dst = static_cast<uint8_t*>(out);
  for (size_t k = 0; k < n; ++k) {
    uint32_t x = u32(a[k]);
    if constexpr (kMerge) x = (x << merge_shift) | low_bits[k];
    Store::put(dst + k * layout.step, x);
  }
}

template <typename Store, Placement kPlace>
void single_lowbits(const int32_t* a, const uint16_t* low_bits, void* out, uint32_t stride,
                    int32_t count, uint32_t shift_bytes) {
  if (shift_bytes != 0) {
    single_loop<Store, kPlace, true>(a, low_bits, out, stride, count, shift_bytes);
  } else {
    single_loop<Store, kPlace, false>(a, nullptr, out, stride, count, 0);
  }
}

}  // namespace

namespace alac::matrix {

PairArgs pair_args(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                   uint8_t mix_shift, int8_t mix_weight, const uint16_t* low_bits_buf,
                   uint32_t shift_bytes) {
  assert(count > 0 && shift_bytes <= kMaxShiftBytes);
  return PairArgs{a,
                  b,
                  static_cast<uint8_t*>(out),
                  stride,
                  static_cast<size_t>(count),
                  mix_shift < kMaxArithmeticShift ? mix_shift : kMaxArithmeticShift,
                  u32(mix_weight),
                  low_bits_buf,
                  kBitsPerByte * shift_bytes};
}

void write_pair_16_from(const PairArgs& p, size_t begin) {
  pair_from<Store16, Placement::kPlanar, false>(p, begin);
}

void write_pair_24_from(const PairArgs& p, size_t begin) {
  pair_from<Store24, Placement::kPlanar, true>(p, begin);
}

void write_pair_24_q27_from(const PairArgs& p, size_t begin) {
  pair_from<StoreQ27From24, Placement::kPlanar, true>(p, begin);
}

}  // namespace alac::matrix

void write_pair_16(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                   uint8_t mix_shift, int8_t mix_weight) {
  write_pair<Store16, Placement::kPlanar, false>(a, b, out, stride, count, mix_shift, mix_weight,
                                                 nullptr, 0);
}

void write_pair_20(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                   uint8_t mix_shift, int8_t mix_weight) {
  write_pair<Store20, Placement::kInterleaved, false>(a, b, out, stride, count, mix_shift,
                                                      mix_weight, nullptr, 0);
}

void write_pair_24(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                   uint8_t mix_shift, int8_t mix_weight, const uint16_t* low_bits_buf,
                   uint32_t shift_bytes) {
  write_pair<Store24, Placement::kPlanar, true>(a, b, out, stride, count, mix_shift, mix_weight,
                                                low_bits_buf, shift_bytes);
}

void write_pair_32(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                   uint8_t mix_shift, int8_t mix_weight, const uint16_t* low_bits_buf,
                   uint32_t shift_bytes) {
  write_pair<Store32, Placement::kInterleaved, true>(a, b, out, stride, count, mix_shift,
                                                     mix_weight, low_bits_buf, shift_bytes);
}

void write_single_20(const int32_t* a, void* out, uint32_t stride, int32_t count) {
  single_loop<Store20, Placement::kInterleaved, false>(a, nullptr, out, stride, count, 0);
}

void write_single_24(const int32_t* a, void* out, uint32_t stride, int32_t count) {
  single_loop<Store24, Placement::kPlanar, false>(a, nullptr, out, stride, count, 0);
}

void write_single_24_lowbits(const int32_t* a, const uint16_t* low_bits_buf, void* out,
                             uint32_t stride, int32_t count, uint32_t shift_bytes) {
  single_lowbits<Store24, Placement::kPlanar>(a, low_bits_buf, out, stride, count, shift_bytes);
}

void write_single_32(const int32_t* a, void* out, uint32_t stride, int32_t count) {
  single_loop<Store32, Placement::kInterleaved, false>(a, nullptr, out, stride, count, 0);
}

void write_single_32_lowbits(const int32_t* a, const uint16_t* low_bits_buf, void* out,
                             uint32_t stride, int32_t count, uint32_t shift_bytes) {
  single_lowbits<Store32, Placement::kInterleaved>(a, low_bits_buf, out, stride, count,
                                                   shift_bytes);
}

void write_pair_16_q27(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                       int32_t count, uint8_t mix_shift, int8_t mix_weight) {
  write_pair<StoreQ27From16, Placement::kPlanar, false>(a, b, out, stride, count, mix_shift,
                                                        mix_weight, nullptr, 0);
}

void write_pair_24_q15(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                       int32_t count, uint8_t mix_shift, int8_t mix_weight,
                       const uint16_t* low_bits_buf, uint32_t shift_bytes) {
  write_pair<StoreQ15From24, Placement::kPlanar, true>(a, b, out, stride, count, mix_shift,
                                                       mix_weight, low_bits_buf, shift_bytes);
}

void write_pair_24_q27(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                       int32_t count, uint8_t mix_shift, int8_t mix_weight,
                       const uint16_t* low_bits_buf, uint32_t shift_bytes) {
  write_pair<StoreQ27From24, Placement::kPlanar, true>(a, b, out, stride, count, mix_shift,
                                                       mix_weight, low_bits_buf, shift_bytes);
}

void write_single_16_q27(const int32_t* a, void* out, uint32_t stride, int32_t count) {
  single_loop<StoreQ27From16, Placement::kPlanar, false>(a, nullptr, out, stride, count, 0);
}

void write_single_24_q15(const int32_t* a, const uint16_t* low_bits_buf, void* out, uint32_t stride,
                         int32_t count, uint32_t shift_bytes) {
  single_lowbits<StoreQ15From24, Placement::kPlanar>(a, low_bits_buf, out, stride, count,
                                                     shift_bytes);
}

void write_single_24_q27(const int32_t* a, const uint16_t* low_bits_buf, void* out, uint32_t stride,
                         int32_t count, uint32_t shift_bytes) {
  single_lowbits<StoreQ27From24, Placement::kPlanar>(a, low_bits_buf, out, stride, count,
                                                     shift_bytes);
}
