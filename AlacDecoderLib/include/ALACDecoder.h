// ALAC decoder instance and its frame decoder.
//
// The instance owns nothing: its owner supplies four work buffers (kWorkBufferSamples 32-bit
// samples each, low_bits_buf aliasing residual_buf) and writes `config` directly as one block.
// The constructor also fills the table of the stages' forms for the processor it runs on.
// decode_frame turns one compressed frame into PCM in the caller's buffer and allocates nothing:
// packed samples at the stream's width unless set_output_word asks for the module's words.
#pragma once

#include <cstdint>

#include "ALACBitUtilities.h"
#include "alac_format.h"  // StreamConfig
#include "alac_stages.h"

constexpr int32_t ALAC_OK = 0;
constexpr int32_t ALAC_ERR_INVALID = -50;

// Samples per channel that each work buffer holds (16,384 bytes of 32-bit values).
constexpr uint32_t kWorkBufferSamples = alac::kDefaultFrameLength;

class ALACDecoder {
 public:
  ALACDecoder(int32_t* chan_buf_a, int32_t* chan_buf_b, int32_t* residual_buf,
              uint16_t* low_bits_buf);
  ~ALACDecoder();

  // Decodes one frame into out (room for out_channels x req_samples samples of the configured
  // width, or of the output word's). On return *decoded_samples holds the sample count in force
  // after the last audio element, or req_samples when none was decoded.
  [[nodiscard]] int32_t decode_frame(BitCursor* cursor, uint8_t* out, uint32_t req_samples,
                                     uint32_t out_channels, uint32_t* decoded_samples);

  // What decode_frame stores for each sample of a 16- or 24-bit stream from now on, with the
  // stage table's writers for it. Meant for configuration time: it refills the table.
  void set_output_word(alac::OutputWord word);

  StreamConfig config;
  uint16_t seen_elements;        // bit i: an audio element with instance tag i was met this frame
  alac::OutputWord output_word;  // kPacked unless set_output_word says otherwise
  int32_t* chan_buf_a;
  int32_t* chan_buf_b;
  int32_t* residual_buf;
  uint16_t* low_bits_buf;  // same memory as residual_buf
  StageTable stages;       // the stages' forms for this processor, chosen at construction
};
static_assert(sizeof(void*) != 4 || sizeof(ALACDecoder) == 72, "ALACDecoder is 72 bytes");

// Parses and skips a data element (the cursor stands just after its tag).
[[nodiscard]] int32_t skip_data_element(BitCursor* cursor);
