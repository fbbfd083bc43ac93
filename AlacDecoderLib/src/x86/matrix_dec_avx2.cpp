// The planar pair writers (16- and 24-bit output, and a 24-bit stream's Q27 words) for processors
// with AVX2: eight frames a step, the frames left over by the portable loop.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "alac_intops.h"
#include "matrix_dec_pair.h"
#include "x86/stages_x86.h"

namespace {

using alac::s32;
using alac::matrix::PairArgs;

// The sample encodings of the planar pair writers.
struct Store16 {
  static constexpr size_t kBytes = 2;
};
struct Store24 {
  static constexpr size_t kBytes = 3;
};
struct StoreQ27From24 {
  static constexpr size_t kBytes = 4;
};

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

// Eight 24-bit samples at p as Q27 words: the sample's sign bit taken to bit 31, then an
// arithmetic shift down to 27 fractional bits, as the portable writer forms them.
constexpr int kQ27Up = 32 - 24;
constexpr int kQ27Down = 32 - 1 - 27;
ALAC_AVX2_WRITER inline void store_lanes(StoreQ27From24, uint8_t* p, __m256i v) {
  const __m256i word = _mm256_srai_epi32(_mm256_slli_epi32(v, kQ27Up), kQ27Down);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), word);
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

// Writes whole runs of 8 frames and returns how many frames it wrote. 24-bit runs stop at least two
// frames short of the block's end (the 4 bytes their last store runs over), so those bytes are
// frames that the portable loop writes next.
template <typename Store, bool kMerge>
size_t pair_vector_part(const PairArgs& p, bool unmix) {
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

}  // namespace

void write_pair_16_avx2(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                        int32_t count, uint8_t mix_shift, int8_t mix_weight) {
  if (count <= 0) return;
  const PairArgs p =
      alac::matrix::pair_args(a, b, out, stride, count, mix_shift, mix_weight, nullptr, 0);
  alac::matrix::write_pair_16_from(p, pair_vector_part<Store16, false>(p, mix_weight != 0));
}

namespace {

// A pair writer with low bits: the AVX2 runs, then the portable loop `tail` from where they end.
template <typename Store, void (*tail)(const PairArgs&, size_t)>
void write_pair_low_bits_avx2(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                              int32_t count, uint8_t mix_shift, int8_t mix_weight,
                              const uint16_t* low_bits_buf, uint32_t shift_bytes) {
  if (count <= 0) return;
  const PairArgs p = alac::matrix::pair_args(a, b, out, stride, count, mix_shift, mix_weight,
                                             low_bits_buf, shift_bytes);
  const bool unmix = mix_weight != 0;
  const size_t begin = shift_bytes != 0 ? pair_vector_part<Store, true>(p, unmix)
                                        : pair_vector_part<Store, false>(p, unmix);
  tail(p, begin);
}

}  // namespace

void write_pair_24_avx2(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                        int32_t count, uint8_t mix_shift, int8_t mix_weight,
                        const uint16_t* low_bits_buf, uint32_t shift_bytes) {
  write_pair_low_bits_avx2<Store24, &alac::matrix::write_pair_24_from>(
      a, b, out, stride, count, mix_shift, mix_weight, low_bits_buf, shift_bytes);
}

void write_pair_24_q27_avx2(const int32_t* a, const int32_t* b, void* out, uint32_t stride,
                            int32_t count, uint8_t mix_shift, int8_t mix_weight,
                            const uint16_t* low_bits_buf, uint32_t shift_bytes) {
  write_pair_low_bits_avx2<StoreQ27From24, &alac::matrix::write_pair_24_q27_from>(
      a, b, out, stride, count, mix_shift, mix_weight, low_bits_buf, shift_bytes);
}
