// Fuzz target for the frame decoder: arbitrary bytes decoded under an arbitrary stream
// configuration (depths 16, 20, 24 and 32, any coder tuning), 1 to 8 channels and a requested
// sample count of 0..8191, over buffers sized exactly as the caller promises, so that any read
// past the frame or store past a work buffer or the sample buffer is caught by the sanitizer.
// A 16- or 24-bit frame is decoded again into the module's Q15 and Q27 words, each into a buffer
// of exactly its size: every word must be the packed sample at its place converted as the
// module once converted it (a difference is a crash).
//
// Input: an 8-byte header, then the frame.
//   byte 0: bits 0-1 depth (16, 20, 24, 32), bits 2-4 channels - 1, bit 5 odd output address
//   byte 1: history_mult   byte 2: history_init   byte 3: rice_limit
//   bytes 4-5: run_limit (little-endian)   bytes 6-7: req_samples (little-endian, low 13 bits)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "ALACBitUtilities.h"
#include "ALACDecoder.h"

namespace {

constexpr size_t kHeaderBytes = 8;
constexpr uint8_t kDepths[4] = {16, 20, 24, 32};
constexpr uint32_t kReqSamplesMask = 0x1FFF;  // 0..8191: both sides of the work-buffer size

size_t sample_size(uint32_t sample_bits) {
  return sample_bits == 16 ? 2 : sample_bits == 32 ? 4 : 3;
}

// The word the module delivers for the packed sample at p: a Q27 word is the sample times
// 2^(28 - depth), a Q15 word from 24 bits its bits 8..23, from 16 bits the sample.
uint32_t word_of_packed(const uint8_t* p, uint32_t sample_bits, alac::OutputWord word) {
  uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
  if (sample_bits == 24) v |= static_cast<uint32_t>(p[2]) << 16;
  const int32_t sample = static_cast<int32_t>(v << (32 - sample_bits)) >> (32 - sample_bits);
  if (word == alac::OutputWord::kQ27) return static_cast<uint32_t>(sample) << (28 - sample_bits);
  return static_cast<uint32_t>(sample_bits == 24 ? sample >> 8 : sample) & 0xFFFFu;
}

// Decodes the frame again into exact-size buffers of each module word and traps on any word
// that is not the packed output's, or on a different status or count.
void check_words(ALACDecoder* decoder, const uint8_t* frame, size_t frame_bytes,
                 const uint8_t* packed, uint32_t req_samples, uint32_t channels, int32_t status,
                 uint32_t decoded) {
  const uint32_t depth = decoder->config.sample_bits;
  const size_t items = channels * static_cast<size_t>(req_samples);
  for (alac::OutputWord word : {alac::OutputWord::kQ15, alac::OutputWord::kQ27}) {
    const size_t bytes = word == alac::OutputWord::kQ27 ? 4 : 2;
    std::unique_ptr<uint8_t[]> out(new uint8_t[items * bytes]);
    std::memset(out.get(), 0, items * bytes);
    decoder->set_output_word(word);
    BitCursor cursor;
    bits_init(&cursor, frame, static_cast<uint32_t>(frame_bytes));
    uint32_t words_decoded = 0;
    if (decoder->decode_frame(&cursor, out.get(), req_samples, channels, &words_decoded) !=
            status ||
        words_decoded != decoded) {
      __builtin_trap();
    }
    if (status != ALAC_OK) continue;
    for (size_t i = 0; i < items; ++i) {
      const uint8_t* q = out.get() + i * bytes;
      const uint32_t got =
          bytes == 4 ? static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) |
                           (static_cast<uint32_t>(q[2]) << 16) | (static_cast<uint32_t>(q[3]) << 24)
                     : static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8);
      if (got != word_of_packed(packed + i * sample_size(depth), depth, word)) __builtin_trap();
    }
  }
  decoder->set_output_word(alac::OutputWord::kPacked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) {
    return 0;
  }
  StreamConfig config{};
  config.sample_bits = kDepths[data[0] & 3u];
  const uint32_t channels = ((data[0] >> 2) & 7u) + 1;
  const size_t misalign = (data[0] >> 5) & 1u;
  config.history_mult = data[1];
  config.history_init = data[2];
  config.rice_limit = data[3];
  config.run_limit = static_cast<uint16_t>(data[4] | (data[5] << 8));
  const uint32_t req_samples = static_cast<uint32_t>(data[6] | (data[7] << 8)) & kReqSamplesMask;
  config.samples_per_frame = req_samples;
  config.channel_count = static_cast<uint8_t>(channels);

  // Exact-size copies: the sanitizer sees every byte outside what the caller promised.
  const size_t frame_bytes = size - kHeaderBytes;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[frame_bytes]);
  std::memcpy(frame.get(), data + kHeaderBytes, frame_bytes);
  std::unique_ptr<int32_t[]> chan_a(new int32_t[kWorkBufferSamples]);
  std::unique_ptr<int32_t[]> chan_b(new int32_t[kWorkBufferSamples]);
  std::unique_ptr<int32_t[]> residuals(new int32_t[kWorkBufferSamples]);
  const size_t out_bytes =
      channels * static_cast<size_t>(req_samples) * sample_size(config.sample_bits);
  std::unique_ptr<uint8_t[]> out_block(new uint8_t[out_bytes + misalign]);
  std::memset(out_block.get(), 0, out_bytes + misalign);  // places no element writes read as 0

  // low_bits_buf aliases residual_buf, as the module lays them out.
  ALACDecoder decoder(chan_a.get(), chan_b.get(), residuals.get(),
                      reinterpret_cast<uint16_t*>(residuals.get()));
  decoder.config = config;
  BitCursor cursor;
  bits_init(&cursor, frame.get(), static_cast<uint32_t>(frame_bytes));
  uint32_t decoded = 0;
  const int32_t status =
      decoder.decode_frame(&cursor, out_block.get() + misalign, req_samples, channels, &decoded);
  if (status != ALAC_OK && status != ALAC_ERR_INVALID) {
    __builtin_trap();
  }
  // The count reported never exceeds what the caller asked for.
  if (decoded > req_samples) {
    __builtin_trap();
  }
  if (config.sample_bits == 16 || config.sample_bits == 24) {
    check_words(&decoder, frame.get(), frame_bytes, out_block.get() + misalign, req_samples,
                channels, status, decoded);
  }
  return 0;
}
