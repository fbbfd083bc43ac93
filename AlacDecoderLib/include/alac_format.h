// The ALAC frame format's definitions, in one place for the decoder, the encoder, the media
// files and the hosts: the stream configuration record, the element syntax (tags and field
// widths), the format's limits, and the rules for the PCM words the module delivers.
//
// Field widths are in bits; every field is an unsigned big-endian number, most significant bit
// first. Nothing here allocates or has state; the header needs only the standard library.
#pragma once

#include <cstdint>

// Stream configuration; field order and widths match the stream description the host sends
// (offsets 8..31 of the input media format) and the 24-byte configuration stored in files.
struct StreamConfig {
  uint32_t samples_per_frame;
  uint8_t format_version;
  uint8_t sample_bits;
  uint8_t history_mult;
  uint8_t history_init;
  uint8_t rice_limit;
  uint8_t channel_count;
  uint16_t run_limit;
  uint32_t frame_byte_limit;
  uint32_t mean_bitrate;
  uint32_t sampling_rate;
};
static_assert(sizeof(StreamConfig) == 24, "StreamConfig is a 24-byte record");

namespace alac {

constexpr uint32_t kBitsPerByte = 8;

// Element tags. Tags 2 and 5 have no element and are refused; 3 is decoded exactly as 0.
constexpr uint32_t kElementTagBits = 3;
constexpr uint32_t kTagSingle = 0;
constexpr uint32_t kTagPair = 1;
constexpr uint32_t kTagSingleAlt = 3;
constexpr uint32_t kTagData = 4;
constexpr uint32_t kTagFill = 6;
constexpr uint32_t kTagEnd = 7;

// Audio element header: instance tag, reserved zero bits, then has_sample_count (1),
// shift_bytes (2) and verbatim (1), and the 32-bit sample count when has_sample_count is set.
constexpr uint32_t kInstanceTagBits = 4;
constexpr uint32_t kMaxInstanceTag = (1u << kInstanceTagBits) - 1;
constexpr uint32_t kReservedBits = 12;   // must be zero
constexpr uint32_t kHeaderFlagBits = 1;  // has_sample_count, and verbatim
constexpr uint32_t kShiftBytesBits = 2;
constexpr uint32_t kAudioFlagsBits = kHeaderFlagBits + kShiftBytesBits + kHeaderFlagBits;
constexpr uint32_t kSampleCountBits = 32;
constexpr uint32_t kMaxShiftBytes = 2;  // low bytes sent apart: 0, 1 or 2; 3 is refused

// Compressed element: mix fields once, then per channel pred_mode and quant_shift (one byte),
// history_factor and coef_count (one byte) and coef_count 16-bit coefficients.
constexpr uint32_t kMixShiftBits = 8;
constexpr uint32_t kMixWeightBits = 8;
constexpr uint32_t kPredModeBits = 4;
constexpr uint32_t kQuantShiftBits = 4;
constexpr uint32_t kHistoryFactorBits = 3;
constexpr uint32_t kCoefCountBits = 5;
constexpr uint32_t kCoefBits = 16;
constexpr uint32_t kMaxCoefficients = (1u << kCoefCountBits) - 1;

// Data element: an align flag, an 8-bit byte count (255 adds a further 8-bit count), the bytes.
constexpr uint32_t kDataAlignBits = 1;
constexpr uint32_t kDataCountBits = 8;
constexpr uint32_t kDataCountEscape = 255;
// Fill element: a 4-bit byte count; 15 means 14 plus a further 8-bit value.
constexpr uint32_t kFillCountBits = 4;
constexpr uint32_t kFillCountEscape = 15;
constexpr uint32_t kFillExtensionBits = 8;
constexpr uint32_t kFillEscapeBase = kFillCountEscape - 1;

// Limits. Channel layouts exist for 1 to 8 channels.
constexpr uint32_t kMinChannels = 1;
constexpr uint32_t kMaxChannels = 8;
// The customary frame length, and the one the module's work buffers are sized for.
constexpr uint32_t kDefaultFrameLength = 4096;
// Largest per-element sample count the format allows.
constexpr uint32_t kMaxFrameLength = 16384;
// Sample depths of the format; the module admits 16 and 24.
constexpr uint32_t kDepth16 = 16;
constexpr uint32_t kDepth20 = 20;
constexpr uint32_t kDepth24 = 24;
constexpr uint32_t kDepth32 = 32;

// The module's PCM words: 16-bit words with 15 fractional bits (Q15) or 32-bit words with 27
// (Q27). A Q27 word holds a 16-bit sample shifted left by 12 and a 24-bit sample by 4; a Q15
// word is a Q27 word shifted right by 12.
constexpr uint32_t kOutputBits16 = 16;
constexpr uint32_t kOutputBits32 = 32;
constexpr uint32_t kQ15FractionBits = 15;
constexpr uint32_t kQ27FractionBits = 27;
constexpr uint32_t kQ27Shift16 = kQ27FractionBits - (kDepth16 - 1);
constexpr uint32_t kQ27Shift24 = kQ27FractionBits - (kDepth24 - 1);
constexpr uint32_t kQ27ToQ15Shift = kQ27FractionBits - kQ15FractionBits;
constexpr uint32_t kWord16Bytes = 2;
constexpr uint32_t kWord32Bytes = 4;

// What the frame decoder stores for each sample of a 16- or 24-bit stream (20- and 32-bit
// streams are always packed). kPacked: the stream's own width, 2 or 3 bytes, for the tools;
// kQ15 and kQ27: the module's words, so each sample is stored once as the host takes it.
enum class OutputWord : uint8_t { kPacked, kQ15, kQ27 };

// Bytes of one delivered word for a stream depth and the output bits asked for: a 24-bit
// stream gives Q15 words only when exactly 16 bits are asked for, a 16-bit stream Q27 words
// when 17 or more are.
constexpr uint32_t output_word_bytes(uint32_t sample_bits, uint32_t output_bits) {
  if (sample_bits == kDepth24) return output_bits == kOutputBits16 ? kWord16Bytes : kWord32Bytes;
  return output_bits > kOutputBits16 ? kWord32Bytes : kWord16Bytes;
}

// The word the module delivers for a stream depth and the output bits asked for.
constexpr OutputWord output_word_for(uint32_t sample_bits, uint32_t output_bits) {
  return output_word_bytes(sample_bits, output_bits) == kWord16Bytes ? OutputWord::kQ15
                                                                     : OutputWord::kQ27;
}

// Bytes per sample that the module asks of the output buffer: 4 for every 24-bit stream
// whatever is delivered, the room it announces (a 24-bit frame was once widened in place before
// any narrowing, and hosts size their buffers by the announcement).
constexpr uint32_t conversion_word_bytes(uint32_t sample_bits, uint32_t output_bits) {
  return sample_bits == kDepth24 ? kWord32Bytes : output_word_bytes(sample_bits, output_bits);
}

// Bytes per sample the module announces when the output width parameter is set: as
// conversion_word_bytes, except that a 16-bit stream counts 2 only for exactly 16 bits.
constexpr uint32_t announced_word_bytes(uint32_t sample_bits, uint32_t output_bits) {
  if (sample_bits == kDepth24) return kWord32Bytes;
  return output_bits == kOutputBits16 ? kWord16Bytes : kWord32Bytes;
}

}  // namespace alac
