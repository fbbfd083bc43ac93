// Frame decoder: walks one compressed frame element by element and writes the PCM of the first
// out_channels channels straight into the caller's buffer.
//
// Audio elements (one channel or a pair) are either read verbatim or, per channel, entropy
// decoded into residual_buf and predicted into chan_buf_a / chan_buf_b; the low bits sent apart
// land in low_bits_buf; the writer for the stream's depth and the output word then stores the
// element. Data and fill elements are skipped, tags 2 and 5 refused, and the end element closes
// the frame. The instance owns nothing: the caller supplies the work buffers (kWorkBufferSamples
// each) and a sample buffer with room for out_channels x req_samples samples of the configured
// width, or of the output word for a 16- or 24-bit stream.
// Per-element state is a few fixed-size locals; nothing is allocated.
#include "ALACDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ag_dec.h"
#include "alac_intops.h"
#include "dp_dec.h"
#include "matrix_dec.h"

namespace {

using alac::kBitsPerByte;
using alac::kCoefBits;
using alac::kDataCountBits;
using alac::kDataCountEscape;
using alac::kElementTagBits;
using alac::kFillCountBits;
using alac::kFillCountEscape;
using alac::kFillExtensionBits;
using alac::kInstanceTagBits;
using alac::kMaxCoefficients;
using alac::kMixShiftBits;
using alac::kMixWeightBits;
using alac::kReservedBits;
using alac::kWordBits;
using alac::s32;
using alac::u32;

// Audio element header.
constexpr uint32_t kSampleCountHalfBits = alac::kSampleCountBits / 2;  // read as two halves
constexpr uint32_t kRefusedShiftBytes = alac::kMaxShiftBytes + 1;
constexpr uint32_t kShiftBytesMask = (1u << alac::kShiftBytesBits) - 1;
// Compressed element fields: the channel header comes as two bytes.
constexpr uint32_t kChannelHeaderByteBits = alac::kPredModeBits + alac::kQuantShiftBits;
constexpr uint32_t kQuantShiftMask = (1u << alac::kQuantShiftBits) - 1;
constexpr uint32_t kPredModeShift = alac::kQuantShiftBits;
constexpr uint32_t kCoefCountMask = (1u << alac::kCoefCountBits) - 1;
constexpr uint32_t kHistoryFactorShift = alac::kCoefCountBits;
// The in-place first-order pass that a non-zero pred_mode asks for.
constexpr int32_t kFirstOrderPassCount = 31;
// Largest field bits_read delivers at once; wider verbatim samples come in two reads.
constexpr uint32_t kMaxReadBits = 16;
constexpr uint32_t kMaxSampleBits = alac::kDepth32;

struct AudioHeader {
  uint32_t shift_bytes;
  bool verbatim;
};

struct ChannelHeader {
  uint32_t pred_mode;
  uint32_t quant_shift;
  uint32_t history_factor;
  int32_t coef_count;
  int16_t coefs[kMaxCoefficients];
};

inline bool past_end(const BitCursor* cursor) {
  return cursor->byte_ptr > cursor->end_ptr;
}

// A w-bit two's-complement value, w 0..32. A zero-width value (a single-channel element of a
// 16-bit stream with two shifted bytes) takes no bits and is 0.
int32_t read_signed(BitCursor* cursor, uint32_t width) {
  if (width == 0) {
    return 0;
  }
  if (width <= kMaxReadBits) {
    const uint32_t shift = kWordBits - width;
    return s32(bits_read(cursor, width) << shift) >> shift;
  }
  const uint32_t high = bits_read(cursor, kMaxReadBits);
  const uint32_t low = bits_read(cursor, width - kMaxReadBits);
  const int32_t high_part = s32(high << kMaxReadBits) >> (kWordBits - width);
  return s32(u32(high_part) | low);
}

// The signed value of width bits (1..32) at bit pos of bytes, whose 5-byte window (a bit offset
// of 0..7 plus up to 32 bits) lies inside the buffer.
inline int32_t windowed_value(const uint8_t* bytes, uint32_t pos, uint32_t width) {
  const uint8_t* q = bytes + (pos >> 3);
  const uint32_t off = pos & alac::kByteOffsetMask;
  const uint32_t w = (alac::load_be32(q) << off) | (u32(q[4]) >> (kBitsPerByte - off));
  return s32(w) >> (kWordBits - width);
}

// count verbatim values of width bits (0..32) into a[k], or alternately into a[k] and b[k] when
// b is given, as read_signed reads them: straight from memory while their windows lie inside
// the buffer, the last ones through read_signed, which reads zero bits past the end.
void read_verbatim(BitCursor* cursor, int32_t* a, int32_t* b, uint32_t count, uint32_t width) {
  constexpr uintptr_t kWindowBytes = 5;
  constexpr uintptr_t kMaxWindowed = uintptr_t{1} << 28;  // keeps the bit limit within 32 bits
  uint32_t k = 0;
  if (width != 0) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(cursor->byte_ptr);
    const uintptr_t e = reinterpret_cast<uintptr_t>(cursor->end_ptr);
    uintptr_t avail = p < e ? e - p : 0;
    avail = avail < kMaxWindowed ? avail : kMaxWindowed;
    // A value starting at bit pos has its window inside while pos < limit.
    const uint32_t limit = avail >= kWindowBytes
                               ? static_cast<uint32_t>(avail - (kWindowBytes - 1)) * kBitsPerByte
                               : 0;
    const uint8_t* bytes = cursor->byte_ptr;
    const uint32_t start = cursor->bit_offset;
    uint32_t pos = start;
    if (b == nullptr) {
      for (; k < count && pos < limit; ++k, pos += width) a[k] = windowed_value(bytes, pos, width);
    } else {
      for (; k < count && pos + width < limit; ++k, pos += 2 * width) {
        a[k] = windowed_value(bytes, pos, width);
        b[k] = windowed_value(bytes, pos + width, width);
      }
    }
    bits_skip(cursor, pos - start);
  }
  for (; k < count; ++k) {
    a[k] = read_signed(cursor, width);
    if (b != nullptr) b[k] = read_signed(cursor, width);
  }
}

void read_channel_header(BitCursor* cursor, ChannelHeader* header) {
  const uint32_t first = bits_read(cursor, kChannelHeaderByteBits);
  const uint32_t second = bits_read(cursor, kChannelHeaderByteBits);
  header->pred_mode = first >> kPredModeShift;
  header->quant_shift = first & kQuantShiftMask;
  header->history_factor = second >> kHistoryFactorShift;
  header->coef_count = static_cast<int32_t>(second & kCoefCountMask);
  for (int32_t i = 0; i < header->coef_count; ++i) {
    header->coefs[i] = static_cast<int16_t>(bits_read(cursor, kCoefBits));
  }
}

// Sample sizes in bytes of the output depths and words.
constexpr size_t kBytes16 = 2;
constexpr size_t kBytes20 = 3;
constexpr size_t kBytes24 = 3;
constexpr size_t kBytes32 = 4;
constexpr size_t kBytesQ15 = alac::kWord16Bytes;
constexpr size_t kBytesQ27 = alac::kWord32Bytes;

// Bytes of one stored sample of a planar depth (16, 24) for the output word.
size_t planar_sample_bytes(uint32_t sample_bits, alac::OutputWord word) {
  switch (word) {
    case alac::OutputWord::kQ15:
      return kBytesQ15;
    case alac::OutputWord::kQ27:
      return kBytesQ27;
    case alac::OutputWord::kPacked:
      break;
  }
  return sample_bits == alac::kDepth16 ? kBytes16 : kBytes24;
}

// Silence for channels first .. channels - 1, n samples each, in the depth's placement.
void write_silence(uint8_t* out, uint32_t sample_bits, alac::OutputWord word, uint32_t first,
                   uint32_t channels, uint32_t n) {
  if (first >= channels) {
    return;
  }
  const size_t missing = channels - first;
  switch (sample_bits) {
    case alac::kDepth16:
    case alac::kDepth24: {
      const size_t bytes = planar_sample_bytes(sample_bits, word);
      std::memset(out + bytes * first * n, 0, bytes * missing * n);
      break;
    }
    case alac::kDepth20:
      // Interleaved: clear the 3-byte slots 3 x (k x C + m) of each missing channel m.
      for (size_t k = 0; k < n; ++k) {
        std::memset(out + kBytes20 * (k * channels + first), 0, kBytes20 * missing);
      }
      break;
    case alac::kDepth32:
      for (size_t k = 0; k < n; ++k) {
        std::memset(out + kBytes32 * (k * channels + first), 0, kBytes32 * missing);
      }
      break;
    default:
      break;
  }
}

}  // namespace

ALACDecoder::ALACDecoder(int32_t* buf_a, int32_t* buf_b, int32_t* residuals, uint16_t* low_bits)
    : seen_elements(0),
      output_word(alac::OutputWord::kPacked),
      chan_buf_a(buf_a),
      chan_buf_b(buf_b),
      residual_buf(residuals),
      low_bits_buf(low_bits) {
  init_stage_table(&stages, output_word);
}

void ALACDecoder::set_output_word(alac::OutputWord word) {
  output_word = word;
  init_stage_table(&stages, word);
}

ALACDecoder::~ALACDecoder() = default;

int32_t skip_data_element(BitCursor* cursor) {
  const uint8_t align = bits_read_bit(cursor);
  uint32_t count = bits_read_small(cursor, kDataCountBits);
  if (count == kDataCountEscape) {
    count += bits_read_small(cursor, kDataCountBits);
  }
  if (align != 0) {
    bits_align_byte(cursor);
  }
  bits_skip(cursor, count * kBitsPerByte);
  return past_end(cursor) ? ALAC_ERR_INVALID : ALAC_OK;
}

namespace {

int32_t skip_fill_element(BitCursor* cursor) {
  uint32_t count = bits_read_small(cursor, kFillCountBits);
  if (count == kFillCountEscape) {
    count = alac::kFillEscapeBase + bits_read_small(cursor, kFillExtensionBits);
  }
  bits_skip(cursor, count * kBitsPerByte);
  return past_end(cursor) ? ALAC_ERR_INVALID : ALAC_OK;
}

// Frame decoding state shared by the element handlers of one decode_frame call.
struct FrameState {
  ALACDecoder* dec;
  BitCursor* cursor;
  uint8_t* out;
  uint32_t req_samples;
  uint32_t out_channels;
  uint32_t c;  // first output channel not yet decoded
  uint32_t n;  // sample count in force
};

// Where the element's samples start in the caller's buffer: its first channel's block for the
// planar depths (16, 24) at the output word's size, its first channel's slot of the first frame
// for the interleaved ones.
uint8_t* element_out(const FrameState* fs, size_t sample_bytes) {
  const ALACDecoder* dec = fs->dec;
  const uint32_t depth = dec->config.sample_bits;
  if (depth == alac::kDepth16 || depth == alac::kDepth24) {
    return fs->out + planar_sample_bytes(depth, dec->output_word) * fs->c * fs->n;
  }
  return fs->out + sample_bytes * fs->c;
}

int32_t read_audio_header(FrameState* fs, AudioHeader* header) {
  BitCursor* cursor = fs->cursor;
  const uint32_t instance_tag = bits_read_small(cursor, kInstanceTagBits);
  fs->dec->seen_elements = static_cast<uint16_t>(fs->dec->seen_elements | (1u << instance_tag));
  if (bits_read(cursor, kReservedBits) != 0) {
    return ALAC_ERR_INVALID;
  }
  const uint32_t flags = bits_read(cursor, alac::kAudioFlagsBits);
  const bool has_sample_count = (flags >> (alac::kShiftBytesBits + alac::kHeaderFlagBits)) != 0;
  header->shift_bytes = (flags >> alac::kHeaderFlagBits) & kShiftBytesMask;
  header->verbatim = (flags & 1u) != 0;
  if (header->shift_bytes == kRefusedShiftBytes) {
    return ALAC_ERR_INVALID;
  }
  if (has_sample_count) {
    const uint32_t high = bits_read(cursor, kSampleCountHalfBits);
    const uint32_t low = bits_read(cursor, kSampleCountHalfBits);
    fs->n = (high << kSampleCountHalfBits) | low;
  }
  // Nothing may be stored past the work buffers nor past req_samples per channel of the
  // caller's buffer: a count in force above either (so also a req_samples above
  // kWorkBufferSamples) is refused like one above the format's limit, and no silence is written.
  if (fs->n > alac::kMaxFrameLength || fs->n > kWorkBufferSamples || fs->n > fs->req_samples) {
    return ALAC_ERR_INVALID;
  }
  // The coded widths (sample_bits - 8 x shift_bytes, verbatim reads of up to 32 bits) must be
  // representable; this only refuses depths outside 16, 20, 24 and 32.
  const uint32_t sample_bits = fs->dec->config.sample_bits;
  if (sample_bits > kMaxSampleBits || sample_bits < kBitsPerByte * header->shift_bytes) {
    return ALAC_ERR_INVALID;
  }
  return ALAC_OK;
}

// Entropy decodes one channel's residuals into residuals, with the first-order pass of a
// nonzero prediction mode applied.
int32_t decode_residuals(FrameState* fs, const ChannelHeader* header, uint32_t coded_bits,
                         int32_t* residuals) {
  const StreamConfig& config = fs->dec->config;
  EntropyParams params;
  init_entropy_params(&params, config.history_init,
                      (static_cast<uint32_t>(config.history_mult) * header->history_factor) >> 2,
                      config.rice_limit, fs->n, fs->n, config.run_limit);
  uint32_t bits_used = 0;
  const StageTable& stages = fs->dec->stages;
  const int32_t status =
      stages.decode_residual_block(&params, fs->cursor, residuals, fs->n, coded_bits, &bits_used);
  if (status != ALAC_OK) {
    return status;
  }
  if (header->pred_mode != 0) {
    stages.dynamic_predict_block(residuals, residuals, static_cast<int32_t>(fs->n), nullptr,
                                 kFirstOrderPassCount, coded_bits, 0);
  }
  return ALAC_OK;
}

// Entropy decodes one channel into residual_buf and predicts it into dest.
int32_t decode_channel(FrameState* fs, ChannelHeader* header, uint32_t coded_bits, int32_t* dest) {
  int32_t* residuals = fs->dec->residual_buf;
  const int32_t status = decode_residuals(fs, header, coded_bits, residuals);
  if (status != ALAC_OK) {
    return status;
  }
  fs->dec->stages.dynamic_predict_block(residuals, dest, static_cast<int32_t>(fs->n), header->coefs,
                                        header->coef_count, coded_bits, header->quant_shift);
  return ALAC_OK;
}

// The count low-bits entries of shift_bytes whole bytes each (1 or 2): the bit offset stays the
// cursor's from one entry to the next, so while an entry's 32-bit window lies inside the buffer it
// is one load and two shifts; the last entries go through bits_read, which reads zero bits past
// the end. The cursor ends after the last entry either way.
void read_low_bits(BitCursor* cursor, uint16_t* out, uint32_t count, uint32_t shift_bytes) {
  constexpr uintptr_t kWindowBytes = sizeof(uint32_t);
  const uint32_t width = kBitsPerByte * shift_bytes;
  const uintptr_t p = reinterpret_cast<uintptr_t>(cursor->byte_ptr);
  const uintptr_t e = reinterpret_cast<uintptr_t>(cursor->end_ptr);
  const uintptr_t avail = p < e ? e - p : 0;
  // Entries k with k x shift_bytes + 4 <= avail; shift_bytes is 1 or 2.
  const uintptr_t inside =
      avail >= kWindowBytes ? ((avail - kWindowBytes) >> (shift_bytes - 1)) + 1 : 0;
  const uint32_t fast = inside < count ? static_cast<uint32_t>(inside) : count;
  const uint8_t* bytes = cursor->byte_ptr;
  const uint32_t offset = cursor->bit_offset;
  for (uint32_t k = 0; k < fast; ++k) {
    out[k] = static_cast<uint16_t>((alac::load_be32(bytes + k * shift_bytes) << offset) >>
                                   (kWordBits - width));
  }
  bits_skip(cursor, fast * width);
  for (uint32_t k = fast; k < count; ++k) {
    out[k] = static_cast<uint16_t>(bits_read(cursor, width));
  }
}

// A 24-bit single channel in the output word.
void write_single_24_word(FrameState* fs, uint32_t shift_bytes) {
  const ALACDecoder* dec = fs->dec;
  const uint32_t stride = fs->out_channels;
  const int32_t count = static_cast<int32_t>(fs->n);
  uint8_t* out = element_out(fs, kBytes24);
  switch (dec->output_word) {
    case alac::OutputWord::kQ15:
      write_single_24_q15(dec->chan_buf_a, dec->low_bits_buf, out, stride, count, shift_bytes);
      break;
    case alac::OutputWord::kQ27:
      write_single_24_q27(dec->chan_buf_a, dec->low_bits_buf, out, stride, count, shift_bytes);
      break;
    case alac::OutputWord::kPacked:
      if (shift_bytes != 0) {
        write_single_24_lowbits(dec->chan_buf_a, dec->low_bits_buf, out, stride, count,
                                shift_bytes);
      } else {
        write_single_24(dec->chan_buf_a, out, stride, count);
      }
      break;
  }
}

// A 16-bit single channel is stored here, not by a writer: its packed samples are their Q15
// words. Like write_pair_16, no low bits are merged.
void write_single_16(const int32_t* a, uint8_t* out, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    alac::store_le16(out + kBytes16 * k, u32(a[k]));
  }
}

void write_single(FrameState* fs, uint32_t shift_bytes) {
  const ALACDecoder* dec = fs->dec;
  const uint32_t stride = fs->out_channels;
  const int32_t count = static_cast<int32_t>(fs->n);
  const bool q27 = dec->output_word == alac::OutputWord::kQ27;
  switch (dec->config.sample_bits) {
    case alac::kDepth16:
      if (q27) {
        write_single_16_q27(dec->chan_buf_a, element_out(fs, kBytes16), stride, count);
      } else {
        write_single_16(dec->chan_buf_a, element_out(fs, kBytes16), fs->n);
      }
      break;
    case alac::kDepth20:
      write_single_20(dec->chan_buf_a, element_out(fs, kBytes20), stride, count);
      break;
    case alac::kDepth24:
      write_single_24_word(fs, shift_bytes);
      break;
    case alac::kDepth32:
      if (shift_bytes != 0) {
        write_single_32_lowbits(dec->chan_buf_a, dec->low_bits_buf, element_out(fs, kBytes32),
                                stride, count, shift_bytes);
      } else {
        write_single_32(dec->chan_buf_a, element_out(fs, kBytes32), stride, count);
      }
      break;
    default:
      break;
  }
}

void write_pair(FrameState* fs, uint8_t mix_shift, int8_t mix_weight, uint32_t shift_bytes) {
  const ALACDecoder* dec = fs->dec;
  const StageTable& stages = dec->stages;
  const uint32_t stride = fs->out_channels;
  const int32_t count = static_cast<int32_t>(fs->n);
  switch (dec->config.sample_bits) {
    case alac::kDepth16:
      stages.write_pair_16(dec->chan_buf_a, dec->chan_buf_b, element_out(fs, kBytes16), stride,
                           count, mix_shift, mix_weight);
      break;
    case alac::kDepth20:
      stages.write_pair_20(dec->chan_buf_a, dec->chan_buf_b, element_out(fs, kBytes20), stride,
                           count, mix_shift, mix_weight);
      break;
    case alac::kDepth24:
      stages.write_pair_24(dec->chan_buf_a, dec->chan_buf_b, element_out(fs, kBytes24), stride,
                           count, mix_shift, mix_weight, dec->low_bits_buf, shift_bytes);
      break;
    case alac::kDepth32:
      stages.write_pair_32(dec->chan_buf_a, dec->chan_buf_b, element_out(fs, kBytes32), stride,
                           count, mix_shift, mix_weight, dec->low_bits_buf, shift_bytes);
      break;
    default:
      break;
  }
}

// The low-bits block of an element lies ahead of its residuals: the cursor jumps over it now,
// and the copy returned reads it once the element's channels are predicted.
BitCursor skip_low_bits(BitCursor* cursor, uint32_t values, uint32_t width) {
  const BitCursor low_bits_cursor = *cursor;
  bits_skip(cursor, values * width);
  return low_bits_cursor;
}

int32_t decode_single_element(FrameState* fs, const AudioHeader& header) {
  ALACDecoder* dec = fs->dec;
  BitCursor* cursor = fs->cursor;
  const uint32_t n = fs->n;
  const uint32_t coded_bits = dec->config.sample_bits - kBitsPerByte * header.shift_bytes;
  if (header.verbatim) {
    read_verbatim(cursor, dec->chan_buf_a, nullptr, n, coded_bits);
    write_single(fs, 0);
    return ALAC_OK;
  }
  // A single-channel element carries the mix fields too; they are read and have no use here.
  static_cast<void>(bits_read(cursor, kMixShiftBits));
  static_cast<void>(bits_read(cursor, kMixWeightBits));
  ChannelHeader channel;
  read_channel_header(cursor, &channel);
  const uint32_t low_bits_width = kBitsPerByte * header.shift_bytes;
  BitCursor low_bits_cursor = skip_low_bits(cursor, n, low_bits_width);
  const int32_t status = decode_channel(fs, &channel, coded_bits, dec->chan_buf_a);
  if (status != ALAC_OK) {
    return status;
  }
  if (header.shift_bytes != 0) {
    // Relies on: low_bits_buf aliases residual_buf, whose residuals are no longer needed.
    read_low_bits(&low_bits_cursor, dec->low_bits_buf, n, header.shift_bytes);
  }
  write_single(fs, header.shift_bytes);
  return ALAC_OK;
}

int32_t decode_pair_element(FrameState* fs, const AudioHeader& header) {
  ALACDecoder* dec = fs->dec;
  BitCursor* cursor = fs->cursor;
  const uint32_t n = fs->n;
  if (header.verbatim) {
    // A pair's verbatim samples are sample_bits wide whatever shift_bytes says.
    const uint32_t width = dec->config.sample_bits;
    read_verbatim(cursor, dec->chan_buf_a, dec->chan_buf_b, n, width);
    write_pair(fs, 0, 0, 0);
    return ALAC_OK;
  }
  const uint8_t mix_shift = static_cast<uint8_t>(bits_read(cursor, kMixShiftBits));
  const int8_t mix_weight = static_cast<int8_t>(bits_read(cursor, kMixWeightBits));
  ChannelHeader first;
  ChannelHeader second;
  read_channel_header(cursor, &first);
  read_channel_header(cursor, &second);
  // The side channel of a matrixed pair needs one bit more than the samples.
  const uint32_t coded_bits = dec->config.sample_bits - kBitsPerByte * header.shift_bytes + 1;
  const uint32_t low_bits_width = kBitsPerByte * header.shift_bytes;
  BitCursor low_bits_cursor = skip_low_bits(cursor, 2 * n, low_bits_width);
  // Each channel's residuals are decoded into its own buffer and predicted there, both channels
  // at once where the predictor can.
  int32_t status = decode_residuals(fs, &first, coded_bits, dec->chan_buf_a);
  if (status != ALAC_OK) {
    return status;
  }
  status = decode_residuals(fs, &second, coded_bits, dec->chan_buf_b);
  if (status != ALAC_OK) {
    return status;
  }
  dec->stages.dynamic_predict_pair(
      {dec->chan_buf_a, first.coefs, first.coef_count, first.quant_shift},
      {dec->chan_buf_b, second.coefs, second.coef_count, second.quant_shift},
      static_cast<int32_t>(n), coded_bits);
  if (header.shift_bytes != 0) {
    // Relies on: low_bits_buf aliases residual_buf and holds 2 x kWorkBufferSamples entries;
    // it is filled only now, after both channels are predicted.
    // Entries alternate between the channels: 2k the first, 2k + 1 the second.
    read_low_bits(&low_bits_cursor, dec->low_bits_buf, 2 * n, header.shift_bytes);
  }
  write_pair(fs, mix_shift, mix_weight, header.shift_bytes);
  return ALAC_OK;
}

// An audio element: its header, then the body of a pair or of a single channel.
template <bool kPair>
int32_t decode_audio_element(FrameState* fs) {
  AudioHeader header;
  const int32_t status = read_audio_header(fs, &header);
  if (status != ALAC_OK) return status;
  return kPair ? decode_pair_element(fs, header) : decode_single_element(fs, header);
}

}  // namespace

int32_t ALACDecoder::decode_frame(BitCursor* cursor, uint8_t* out, uint32_t req_samples,
                                  uint32_t out_channels, uint32_t* decoded_samples) {
  if (out_channels == 0 || cursor == nullptr || out == nullptr || decoded_samples == nullptr) {
    return ALAC_ERR_INVALID;
  }
  seen_elements = 0;
  *decoded_samples = req_samples;
  FrameState fs{this, cursor, out, req_samples, out_channels, 0, req_samples};
  int32_t status = ALAC_OK;
  for (;;) {
    if (!(cursor->byte_ptr < cursor->end_ptr)) {
      return ALAC_ERR_INVALID;
    }
    const uint32_t tag = bits_read_small(cursor, kElementTagBits);
    switch (tag) {
      case alac::kTagSingle:
      case alac::kTagSingleAlt: {
        const int32_t element_status = decode_audio_element<false>(&fs);
        if (element_status != ALAC_OK) {
          return element_status;
        }
        fs.c += 1;
        *decoded_samples = fs.n;
        break;
      }
      case alac::kTagPair: {
        if (out_channels - fs.c < 2) {
          write_silence(out, config.sample_bits, output_word, fs.c, out_channels, fs.n);
          return ALAC_OK;
        }
        const int32_t element_status = decode_audio_element<true>(&fs);
        if (element_status != ALAC_OK) {
          return element_status;
        }
        fs.c += 2;
        *decoded_samples = fs.n;
        break;
      }
      case alac::kTagData:
        status = skip_data_element(cursor);
        break;
      case alac::kTagFill:
        status = skip_fill_element(cursor);
        break;
      case alac::kTagEnd:
        bits_align_byte(cursor);
        // Channels still missing at the end element get silence, like the other early exits.
        write_silence(out, config.sample_bits, output_word, fs.c, out_channels, fs.n);
        return ALAC_OK;
      default:
        status = ALAC_ERR_INVALID;
        break;
    }
    if (fs.c >= out_channels) {
      return status;
    }
    if (status != ALAC_OK) {
      write_silence(out, config.sample_bits, output_word, fs.c, out_channels, fs.n);
      return status;
    }
  }
}
