// Encodes the frames of one stream on several threads. Frames are independent (every frame
// starts its predictor and residual coder afresh), so each thread runs its own encoder on whole
// frames and the packets come out exactly as one encoder would write them, in stream order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alac_encoder.h"

namespace encoder {

class ParallelEncoder {
 public:
  // threads 0: one per hardware thread.
  [[nodiscard]] bool init(uint32_t channels, uint32_t sample_bits, uint32_t sample_rate,
                          const EncoderOptions& options, uint32_t threads, std::string* error);

  uint32_t threads() const { return static_cast<uint32_t>(encoders_.size()); }
  // Samples per channel that one encode() call takes at most: a few frames per thread, so that
  // every thread stays busy while the caller reads and writes around the calls.
  uint32_t batch_frames() const { return batch_frames_; }
  const StreamConfig& config() const { return encoders_.front()->config(); }

  // Encodes frames (1..batch_frames()) samples per channel, interleaved in stream order, as
  // consecutive frames of frame_length samples (the last may be shorter); packets receives
  // one packet per frame. Only the last call of a stream may end in a short frame.
  void encode(const int32_t* pcm, uint32_t frames, std::vector<std::vector<uint8_t>>* packets);

 private:
  std::vector<std::unique_ptr<AlacEncoder>> encoders_;
  uint32_t channels_ = 0;
  uint32_t frame_length_ = 0;
  uint32_t batch_frames_ = 0;
  uint64_t frames_done_ = 0;  // frames encoded by earlier calls
};

}  // namespace encoder
