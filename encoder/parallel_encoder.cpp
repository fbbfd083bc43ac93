// Frames handed out to threads from a shared counter: frame costs vary with the predictor each
// chooses, so a fixed split would leave threads idle.
#include "parallel_encoder.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace encoder {
namespace {

constexpr uint32_t kFramesPerThread = 8;  // frames per thread in one batch

}  // namespace

bool ParallelEncoder::init(uint32_t channels, uint32_t sample_bits, uint32_t sample_rate,
                           const EncoderOptions& options, uint32_t threads, std::string* error) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  encoders_.clear();
  for (uint32_t t = 0; t < threads; ++t) {
    encoders_.push_back(std::make_unique<AlacEncoder>());
    if (!encoders_.back()->init(channels, sample_bits, sample_rate, options, error)) return false;
  }
  channels_ = channels;
  frame_length_ = options.frame_length;
  batch_frames_ = frame_length_ * kFramesPerThread * threads;
  frames_done_ = 0;
  return true;
}

void ParallelEncoder::encode(const int32_t* pcm, uint32_t frames,
                             std::vector<std::vector<uint8_t>>* packets) {
  const uint32_t count = (frames + frame_length_ - 1) / frame_length_;
  packets->resize(count);
  std::atomic<uint32_t> next{0};
  auto work = [&](AlacEncoder* enc) {
    for (uint32_t f = next++; f < count; f = next++) {
      const uint32_t first = f * frame_length_;
      std::vector<uint8_t>& packet = (*packets)[f];
      packet.clear();
      enc->set_frame_index(frames_done_ + f);
      enc->encode_frame(pcm + size_t{first} * channels_, std::min(frame_length_, frames - first),
                        &packet);
    }
  };
  const uint32_t helpers = std::min(threads(), count) - 1;  // the caller is one of the threads
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (uint32_t t = 1; t <= helpers; ++t) pool.emplace_back(work, encoders_[t].get());
  work(encoders_[0].get());
  for (std::thread& t : pool) t.join();
  frames_done_ += count;
}

}  // namespace encoder
