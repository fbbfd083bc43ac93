// ALAC encoder: turns interleaved PCM (stream channel order) into compressed frames.
//
// Each frame holds the elements the channel count calls for (1: single; 2: pair; 3: single,
// pair; 4: single, pair, single; 5: single, pair, pair; 6: single, pair, pair, single;
// 7: single, pair, pair, single, single; 8: single, pair, pair, pair, single), then the end
// element and zero fill to a byte. Every element is coded with a fixed or adaptive predictor and
// the adaptive Golomb coder, or sent verbatim when that is no larger. A frame shorter than
// the stream's frame length carries its own sample count.
//
// Levels 0..8 (as flac's: 0 fastest, 8 smallest, 5 the default) each try a set of candidates per
// element and channel (level 0's fixed predictors always among them, so no level is larger
// than level 0) and keep whichever the residual coder sizes smallest; an element no smaller
// than its samples goes verbatim. Low bytes that are 0 in every sample of a 24- or 32-bit
// element are sent apart. Exercise mode draws, per frame and from a seed, every feature the
// frame format has, so that its streams test a decoder thoroughly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alac_format.h"  // StreamConfig
#include "media_types.h"

namespace encoder {

using alac::kDefaultFrameLength;
using alac::kMaxChannels;
using alac::kMaxFrameLength;  // largest per-element sample count
using alac::kMinChannels;
constexpr uint8_t kDefaultHistoryMult = 40;
constexpr uint8_t kDefaultHistoryInit = 10;
constexpr uint8_t kDefaultRiceLimit = 14;
constexpr uint16_t kDefaultRunLimit = 255;
constexpr uint8_t kMinRiceLimit = 1;   // a Rice parameter of 0 has no code words
constexpr uint8_t kMaxRiceLimit = 31;  // 2^rice_limit - 1 must fit in 32 bits

constexpr uint32_t kFastestLevel = 0;  // --fast
constexpr uint32_t kDefaultLevel = 5;
constexpr uint32_t kBestLevel = 8;  // --best

struct EncoderOptions {
  uint32_t frame_length = kDefaultFrameLength;
  uint32_t level = kDefaultLevel;  // kFastestLevel..kBestLevel
  bool exercise = false;
  uint64_t exercise_seed = 0;
  bool shift_24 = false;  // always send the low byte of 24-bit samples apart
  uint8_t history_mult = kDefaultHistoryMult;
  uint8_t history_init = kDefaultHistoryInit;
  uint8_t rice_limit = kDefaultRiceLimit;
  uint16_t run_limit = kDefaultRunLimit;
};

class AlacEncoder {
 public:
  AlacEncoder();
  ~AlacEncoder();
  AlacEncoder(const AlacEncoder&) = delete;
  AlacEncoder& operator=(const AlacEncoder&) = delete;

  // Checks the format and the options; false with *error saying why.
  [[nodiscard]] bool init(uint32_t channels, uint32_t sample_bits, uint32_t sample_rate,
                          const EncoderOptions& options, std::string* error);

  // Appends one compressed frame of `frames` (1..frame_length) samples per channel, read
  // interleaved from pcm. Every value must lie in the signed range of sample_bits. Exercise
  // mode draws the frame's choices from the seed and the number of frames encoded so far.
  void encode_frame(const int32_t* pcm, uint32_t frames, std::vector<uint8_t>* out);

  // The number of frames encoded so far as exercise mode counts them: frames encoded apart
  // (on several encoders) draw the choices of their place in the stream.
  void set_frame_index(uint64_t index);

  // The stream configuration; frame_byte_limit and mean_bitrate are left 0 (a whole-stream
  // figure that encode_stream fills in).
  const StreamConfig& config() const { return config_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  StreamConfig config_{};
};

// Encodes a whole stream into track: packets, per-packet frame counts, and the configuration
// with frame_byte_limit (largest packet) and mean_bitrate. Checks that every sample fits the
// depth. False with *error saying why.
[[nodiscard]] bool encode_stream(const int32_t* pcm, uint64_t frames, uint32_t channels,
                                 uint32_t sample_bits, uint32_t sample_rate,
                                 const EncoderOptions& options, media::AlacTrack* track,
                                 std::string* error);

}  // namespace encoder
