// Adaptive Golomb-Rice residual decoder.
//
// Decodes one channel's residual block straight from the frame's cursor. The cursor's state is
// copied into locals for the whole block: `base` is byte_ptr on entry and `pos` the bit position
// from the most significant bit of *base; the cursor is moved once, at the end. Every code word
// is read through a 32-bit big-endian window at base + (pos >> 3), shifted left by pos & 7 with
// zero bits entering from the right.
//
// Bounds: no byte outside [buffer, end_ptr) is ever touched, whatever the block holds. While 16
// bytes remain after the current byte, an in-buffer loop (ag_dec_in_buffer.h) reads the code
// words without any end test; the checked loop, which is also the reference of the in-buffer
// loop, takes over for the rest: it tests the end before every code word and loads windows
// through a byte-wise tail path near the end, where bytes past end_ptr read as zero. A code word
// that lies inside the buffer is therefore decoded the same whatever lies beyond it.
//
// All history, magnitude, position and count arithmetic is unsigned 32-bit and wraps.
#include "ag_dec.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ALACBitUtilities.h"
#include "ALACDecoder.h"
#include "ag_dec_in_buffer.h"
#include "alac_intops.h"

namespace {

using namespace alac::ag;  // NOLINT: the code words' pieces
using alac::kBitsPerByte;
using alac::kByteOffsetMask;
using alac::kWordBits;

// The magnitude of an escape whose nine ones start at pos. coded_bits above 32 (pair elements
// of 32-bit samples without shifted bytes) keep the low 32 bits of the field, that is its last
// 32 bits; the position still advances over the whole field.
inline uint32_t escape_value(const BlockBytes& bytes, uint32_t pos, uint32_t coded_bits) {
  uint32_t value_pos = pos + kEscapePrefix;
  uint32_t width = coded_bits;
  if (width > kEscapeMaxValueBits) {
    value_pos += width - kEscapeMaxValueBits;
    width = kEscapeMaxValueBits;
  }
  return bytes.field(value_pos, width);
}

// One magnitude code word with Rice parameter k (0..23). k = 1 needs no case of its own: its
// one-bit value field is always 0 or 1, so the word is the prefix and its terminating zero.
// k = 0 (a rice_cap of 0) has an empty value field and a divisor of 0: the magnitude is 0 and
// only the prefix is consumed, the terminating zero staying for the next code word.
inline uint32_t decode_magnitude(const BlockBytes& bytes, uint32_t* pos, uint32_t k,
                                 uint32_t coded_bits) {
  const uint32_t window = bytes.window(*pos);
  const uint32_t prefix = prefix_of(window);
  if (prefix >= kEscapePrefix) {
    const uint32_t n = escape_value(bytes, *pos, coded_bits);
    *pos += kEscapePrefix + coded_bits;
    return n;
  }
  const uint32_t divisor = (1u << k) - 1u;
  // (x >> 1) >> (31 - k) is x >> (32 - k) for k of 1..23 and 0 for k = 0, with no 32-bit shift.
  const uint32_t v = ((window << (prefix + 1)) >> 1) >> (kWordBits - 1 - k);
  const uint32_t full = v > 1 ? 1u : 0u;  // v of 0 or 1: the field was only k - 1 zero bits
  *pos += prefix + k + full;
  return prefix * divisor + ((v - 1u) & (0u - full));
}

}  // namespace

void init_entropy_params(EntropyParams* params, uint32_t history, uint32_t gain, uint32_t rice_cap,
                         uint32_t frame_samples, uint32_t block_samples, uint32_t run_cap) {
  params->history_seed = history;
  params->history_start = history;
  params->history_gain = gain;
  params->rice_cap = rice_cap;
  // A rice_cap of 32 or more has no 32-bit 2^rice_cap - 1: the mask is then all ones.
  params->run_mask = low_mask(rice_cap);
  params->gain_complement = (1u << kHistoryShift) - gain;
  params->frame_samples = frame_samples;
  params->block_samples = block_samples;
  params->run_cap = run_cap;
}

namespace {

// The portable form of the in-buffer loop stores each residual as it decodes it.
struct PortableForm {
  static constexpr Scan kScan = Scan::kHighestBit;
  static int32_t stored(uint32_t t) { return residual_of(t); }
  static void finish(int32_t*, int32_t*) {}
};

int32_t decode_in_buffer_portable(const EntropyParams* params, const BlockBytes& bytes,
                                  int32_t* residuals, uint32_t sample_count, uint32_t coded_bits,
                                  BlockState* state) {
  return decode_in_buffer<PortableForm>(params, bytes, residuals, sample_count, coded_bits, state);
}

// The checked loop, the reference of the in-buffer loop: decodes code words from *state on to
// the end of the block, testing the end before every code word and reading every window
// through BlockBytes.
int32_t decode_checked(const EntropyParams* params, const BlockBytes& bytes, int32_t* residuals,
                       uint32_t sample_count, uint32_t coded_bits, BlockState* state) {
  // A copy of the record, so that no store to residuals makes its fields be read again.
  const EntropyParams tuning = *params;
  uint32_t pos = state->pos;
  uint32_t history = state->history;
  uint32_t zero_run_flag = state->zero_run_flag;
  uint32_t count = state->count;
  int32_t status = ALAC_OK;

  while (count < sample_count) {
    // pos >> 3 >= avail is pos >= 8 * avail without the product overflowing.
    if ((pos >> 3) >= bytes.avail) {
      status = ALAC_ERR_INVALID;
      break;
    }
    const uint32_t k_history =
        kWordBits - 1 - count_leading_zeros((history >> kHistoryShift) + kRiceParamBias);
    const uint32_t k = k_history < tuning.rice_cap ? k_history : tuning.rice_cap;
    const uint32_t n = decode_magnitude(bytes, &pos, k, coded_bits);

    const uint32_t t = n + zero_run_flag;
    residuals[count] = residual_of(t);
    ++count;
    zero_run_flag = 0;

    if ((n >> kLargeMagnitudeShift) != 0) {
      history = kResetHistory;
      continue;
    }
    history = next_history(history, t, tuning.history_gain);

    if (count < sample_count && (history << kRunHistoryShift) < kRunHistoryLimit) {
      const uint32_t run = zero_run_at(bytes, &pos, history, tuning.run_mask);
      // Compared against the samples left, so that no run length can wrap the count.
      if (run > sample_count - count) {
        status = ALAC_ERR_INVALID;
        break;
      }
      std::memset(residuals + count, 0, static_cast<size_t>(run) * sizeof(int32_t));
      count += run;
      zero_run_flag = run < kLongRun ? 1u : 0u;
      history = 0;
    }
  }
  *state = BlockState{pos, history, zero_run_flag, count};
  return status;
}

}  // namespace

namespace alac::ag {

// Decodes the block through the in-buffer loop first, when there is one, then through the checked
// loop, which reads every window through BlockBytes.
int32_t decode_block(const EntropyParams* params, BitCursor* cursor, int32_t* residuals,
                     uint32_t sample_count, uint32_t coded_bits, uint32_t* bits_used,
                     InBufferLoop loop) {
  if (cursor == nullptr || residuals == nullptr || bits_used == nullptr) return ALAC_ERR_INVALID;
  *bits_used = 0;
  int32_t status = ALAC_OK;

  const uintptr_t p = reinterpret_cast<uintptr_t>(cursor->byte_ptr);
  const uintptr_t e = reinterpret_cast<uintptr_t>(cursor->end_ptr);
  const bool entered_past_end = p > e;
  const BlockBytes bytes{cursor->byte_ptr, p < e ? e - p : 0};
  const uint32_t start = cursor->bit_offset;
  BlockState state{start, 0, 0, 0};

  if (sample_count != 0) {
    state.history = params->history_start;
    if (loop != nullptr) status = loop(params, bytes, residuals, sample_count, coded_bits, &state);
    if (status == ALAC_OK) {
      status = decode_checked(params, bytes, residuals, sample_count, coded_bits, &state);
    }
  }

  const uint32_t used = state.pos - start;
  *bits_used = used;
  bits_skip(cursor, used);
  // The end test in byte indices from the entry cursor, so that no pointer comparison depends
  // on how far the position ran.
  if (entered_past_end || ((uint64_t{start} + used) >> 3) > bytes.avail) status = ALAC_ERR_INVALID;
  return status;
}

}  // namespace alac::ag

int32_t decode_residual_block(const EntropyParams* params, BitCursor* cursor, int32_t* residuals,
                              uint32_t sample_count, uint32_t coded_bits, uint32_t* bits_used) {
  return decode_block(params, cursor, residuals, sample_count, coded_bits, bits_used,
                      &decode_in_buffer_portable);
}

int32_t decode_residual_block_reference(const EntropyParams* params, BitCursor* cursor,
                                        int32_t* residuals, uint32_t sample_count,
                                        uint32_t coded_bits, uint32_t* bits_used) {
  return decode_block(params, cursor, residuals, sample_count, coded_bits, bits_used, nullptr);
}
