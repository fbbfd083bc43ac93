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
#include <type_traits>

#include "alac_intops.h"

// ALAC_MATRIX_SIMD_AVX2: 1 also builds AVX2 forms of the 16- and 24-bit pair writers (eight
// frames a step), chosen at run time on processors with AVX2; 0 leaves only the portable loops,
// which every build has and which write the tail of a block in any case.
#ifndef ALAC_MATRIX_SIMD_AVX2
#if defined(__x86_64__) && defined(__GNUC__)
#define ALAC_MATRIX_SIMD_AVX2 1
#else
#define ALAC_MATRIX_SIMD_AVX2 0
#endif
#endif

#if ALAC_MATRIX_SIMD_AVX2
#include <immintrin.h>

#include "alac_cpu.h"
#endif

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

struct PairArgs {
  const int32_t* a;
  const int32_t* b;
  uint8_t* out;
  uint32_t stride;
  size_t count;
  uint32_t mix_shift;
  uint32_t mix_weight;
  const uint16_t* low_bits;  // entries 2k (first channel) and 2k + 1 (second)
  uint32_t merge_shift;
};

// Frames begin..count - 1 of a pair.
template <typename Store, Placement kPlace, bool kUnmix, bool kMerge>
void pair_loop(const PairArgs& p, size_t begin) {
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

#if ALAC_MATRIX_SIMD_AVX2
constexpr size_t kAvx2Frames = 8;

#define ALAC_AVX2_WRITER __attribute__((target("avx2")))

// Eight samples at p in 16 bits: bytes 0, 1 of each 32-bit lane gathered into the low 8 bytes of
// each 128-bit half, then the two halves' low quadwords joined.
ALAC_AVX2_WRITER inline void store_lanes(Store16, uint8_t* p, __m256i v) {
  // clang-format off
  const __m256i gather = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,
                                          0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  // clang-format on
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, gather), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

// Eight samples at p in 24 bits: bytes 0..2 of each lane gathered into the low 12 bytes of each
// half, stored as two 16-byte stores 12 bytes apart. Each store runs 4 bytes past its samples,
// which the caller leaves room for.
constexpr size_t kStore24HalfBytes = 4 * Store24::kBytes;
constexpr size_t kStore24Overrun = sizeof(__m128i) - kStore24HalfBytes;
ALAC_AVX2_WRITER inline void store_lanes(Store24, uint8_t* p, __m256i v) {
  // clang-format off
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  // clang-format on
  const __m256i packed = _mm256_shuffle_epi8(v, gather);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + kStore24HalfBytes),
                   _mm256_extracti128_si256(packed, 1));
}

// The first n frames (a multiple of 8) of pair_loop for a planar layout, with the same 32-bit
// wrapping arithmetic: mullo keeps the low 32 bits of the product, sra shifts arithmetically by
// mix_shift (at most 31), and each 32-bit lane of the low bits holds a frame's two entries.
template <typename Store, bool kUnmix, bool kMerge>
ALAC_AVX2_WRITER void pair_avx2(const PairArgs& p, size_t n) {
  const __m256i weight = _mm256_set1_epi32(s32(p.mix_weight));
  const __m128i mix_shift = _mm_cvtsi32_si128(s32(p.mix_shift));
  const __m128i merge_shift = _mm_cvtsi32_si128(s32(p.merge_shift));
  const __m256i low_half = _mm256_set1_epi32(0xFFFF);
  // The channels' pointers in locals: the stores through `first` and `second` could otherwise
  // be taken to change the record, and make every step load them again.
  const int32_t* const a = p.a;
  const int32_t* const b = p.b;
  const uint16_t* const low_bits = p.low_bits;
  uint8_t* first = p.out;
  uint8_t* second = p.out + p.count * Store::kBytes;
  for (size_t k = 0; k < n; k += kAvx2Frames) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
    if constexpr (kUnmix) {
      const __m256i scaled = _mm256_sra_epi32(_mm256_mullo_epi32(weight, y), mix_shift);
      x = _mm256_sub_epi32(_mm256_add_epi32(x, y), scaled);
      y = _mm256_sub_epi32(x, y);
    }
    if constexpr (kMerge) {
      const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low_bits + 2 * k));
      x = _mm256_or_si256(_mm256_sll_epi32(x, merge_shift), _mm256_and_si256(low, low_half));
      y = _mm256_or_si256(_mm256_sll_epi32(y, merge_shift), _mm256_srli_epi32(low, 16));
    }
    store_lanes(Store{}, first + k * Store::kBytes, x);
    store_lanes(Store{}, second + k * Store::kBytes, y);
  }
}

// Writes whole runs of 8 frames with AVX2 where the processor has it and returns how many
// frames it wrote. 24-bit runs stop at least two frames short of the block's end (the 4 bytes
// their last store runs over), so those bytes are frames that the portable loop writes next.
template <typename Store, bool kMerge>
size_t pair_vector_part(const PairArgs& p, bool unmix) {
  if ((alac::cpu_features() & alac::kCpuAvx2) == 0) return 0;
  const size_t room = std::is_same<Store, Store24>::value ? kStore24Overrun : 0;
  const size_t frames_of_room = (room + Store::kBytes - 1) / Store::kBytes;
  if (p.count < frames_of_room) return 0;
  const size_t usable = p.count - frames_of_room;
  const size_t n = usable - usable % kAvx2Frames;
  if (unmix) {
    pair_avx2<Store, true, kMerge>(p, n);
  } else {
    pair_avx2<Store, false, kMerge>(p, n);
  }
  return n;
}
#endif

template <typename Store, Placement kPlace, bool kMergeable>
void write_pair(const int32_t* a, const int32_t* b, void* out, uint32_t stride, int32_t count,
                uint8_t mix_shift, int8_t mix_weight, const uint16_t* low_bits_buf,
                uint32_t shift_bytes) {
  if (count <= 0) return;
  assert(shift_bytes <= kMaxShiftBytes);
  const PairArgs p{a,
                   b,
                   static_cast<uint8_t*>(out),
                   stride,
                   static_cast<size_t>(count),
                   mix_shift < kMaxArithmeticShift ? mix_shift : kMaxArithmeticShift,
                   u32(mix_weight),
                   low_bits_buf,
                   kBitsPerByte * shift_bytes};
  const bool unmix = mix_weight != 0;
  const bool merge = kMergeable && shift_bytes != 0;
  // The vector form covers the planar layouts (16- and 24-bit output).
  size_t begin = 0;
#if ALAC_MATRIX_SIMD_AVX2
  if constexpr (kPlace == Placement::kPlanar) {
    begin = merge ? pair_vector_part<Store, kMergeable>(p, unmix)
                  : pair_vector_part<Store, false>(p, unmix);
  }
#endif
  if constexpr (kMergeable) {
    if (merge) {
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
