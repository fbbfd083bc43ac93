// Fuzz target for the frame decoder: arbitrary bytes decoded under an arbitrary stream
// configuration (depths 16, 20, 24 and 32, any coder tuning), 1 to 8 channels and a requested
// sample count of 0..8191, over buffers sized exactly as the caller promises, so that any read
// past the frame or store past a work buffer or the sample buffer is caught by the sanitizer.
//
// Input: an 8-byte header, then the frame.
//   byte 0: bits 0-1 depth (16, 20, 24, 32), bits 2-4 channels - 1, bit 5 odd output address
//   byte 1: history_mult   byte 2: history_init   byte 3: rice_limit
//   bytes 4-5: run_limit (little-endian)   bytes 6-7: req_samples (little-endian, low 13 bits)
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  return 0;
}
