// The residual decoder's in-buffer loop for processors with BMI2, LZCNT and MOVBE (three-operand
// shifts, a count of leading zeros and byte-swapping loads) and AVX2 (the residuals' signs).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ag_dec.h"
#include "ag_dec_in_buffer.h"
#include "x86/stages_x86.h"

namespace {

using namespace alac::ag;  // NOLINT: the code words' pieces
using alac::kBitsPerByte;
using alac::kByteOffsetMask;
using alac::kWordBits;

// Stores the code words' zig-zag values t and turns all it stored into residuals once the loop
// ends, with AVX2, eight at a time, which costs less than a sign per code word; zero runs store
// zeros, the residual of a t of 0, either way.
struct Bmi2Form {
  static constexpr Scan kScan = Scan::kLeadingZeros;
  static int32_t stored(uint32_t t) { return static_cast<int32_t>(t); }
  // The residuals of the zig-zag values in [begin, end), in place; one call per block. Sixteen
  // a step, as two vectors of eight, then one by one.
  __attribute__((target("avx2"))) static void finish(int32_t* begin, int32_t* end) {
    constexpr std::ptrdiff_t kLanes = 8;
    constexpr std::ptrdiff_t kStep = 2 * kLanes;
    int32_t* p = begin;
    int32_t* const steps_end = begin + (end - begin) / kStep * kStep;
    for (; p != steps_end; p += kStep) {
      residuals_of_lanes(p);
      residuals_of_lanes(p + kLanes);
    }
    for (; p < end; ++p) *p = residual_of(static_cast<uint32_t>(*p));
  }
  __attribute__((target("avx2"), always_inline)) static void residuals_of_lanes(int32_t* p) {
    __m256i* const lanes = static_cast<__m256i*>(static_cast<void*>(p));
    const __m256i t = _mm256_loadu_si256(lanes);
    const __m256i sign =
        _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(t, _mm256_set1_epi32(1)));
    _mm256_storeu_si256(lanes, _mm256_xor_si256(_mm256_srli_epi32(t, 1), sign));
  }
};

__attribute__((target("avx2,bmi,bmi2,lzcnt,movbe"))) int32_t decode_in_buffer_bmi2(
    const EntropyParams* params, const BlockBytes& bytes, int32_t* residuals, uint32_t sample_count,
    uint32_t coded_bits, BlockState* state) {
  // Nearly every stream's gain (a history multiplier of 40, a factor of 4) as a constant: its
  // products are address arithmetic, and the register the gain would hold keeps 2^31 - 1 for the
  // divisors.
  constexpr uint32_t kUsualGain = 40;
  if (params->history_gain == kUsualGain) {
    return decode_in_buffer<Bmi2Form, kUsualGain>(params, bytes, residuals, sample_count,
                                                  coded_bits, state);
  }
  return decode_in_buffer<Bmi2Form>(params, bytes, residuals, sample_count, coded_bits, state);
}

}  // namespace

int32_t decode_residual_block_bmi2(const EntropyParams* params, BitCursor* cursor,
                                   int32_t* residuals, uint32_t sample_count, uint32_t coded_bits,
                                   uint32_t* bits_used) {
  return decode_block(params, cursor, residuals, sample_count, coded_bits, bits_used,
                      &decode_in_buffer_bmi2);
}
