// WAV reading and writing: PCM at 16, 20 (in 24-bit containers), 24 and 32 bits, 1 to 8
// channels, plain and WAVE_FORMAT_EXTENSIBLE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "byte_sink.h"
#include "input_file.h"
#include "media_types.h"

namespace media {

struct WavFormat {
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t block_align = 0;
  uint32_t container_bits = 0;  // 16, 24 or 32
  uint32_t valid_bits = 0;      // 16, 20, 24 or 32
  uint32_t channel_mask = 0;    // 0 when the file gave none
  // Writing: mask 0 is written as 0 (channels with no speaker assigned) instead of the
  // standard mask for the channel count.
  bool unassigned_speakers = false;
};
// Checks the values and fills the derived fields; false with *error saying why.
bool make_wav_format(uint32_t channels, uint32_t sample_rate, uint32_t bits, uint32_t channel_mask,
                     WavFormat* format, std::string* error);

// Reads a WAV (or RF64) file front to back: open() walks the chunks up to the samples, read()
// hands out frames. Data of unknown length runs to the end of the input; data cut short, or
// ending inside a frame, sets truncated(). Problems come without the path.
class WavReader {
 public:
  [[nodiscard]] bool open(InputFile* in, std::string* error);
  const WavFormat& format() const { return format_; }
  // Frames the data chunk claims, or UINT64_MAX when it runs to the end of the input.
  uint64_t claimed_frames() const {
    return data_bytes_ == UINT64_MAX ? UINT64_MAX : data_bytes_ / format_.block_align;
  }
  // Up to max_frames interleaved frames in WAV order; *got is 0 at the end.
  [[nodiscard]] bool read(int32_t* out, uint32_t max_frames, uint32_t* got, std::string* error);
  bool truncated() const { return truncated_; }
  uint64_t frames_read() const { return frames_read_; }
  // The 'LIST'/'INFO' tags, ahead of the samples or, in a seekable file, after them.
  const std::vector<Tag>& tags() const { return tags_; }
  // Chunks met that no output carries ('cue ', 'bext', 'iXML', a 'LIST' other than 'INFO'...),
  // each named once; padding and 'fact' are not counted. dropped_chunks_text() says it in one
  // sentence for a warning, "" when there are none.
  const std::vector<std::string>& dropped_chunks() const { return dropped_; }
  std::string dropped_chunks_text() const;

 private:
  bool read_trailing_tags(InputFile* in, uint64_t from, std::string* error);
  void note_dropped(const std::string& name, uint32_t id);
  void note_list(ByteReader list);

  InputFile* in_ = nullptr;
  std::vector<Tag> tags_;
  std::vector<std::string> dropped_;
  WavFormat format_;
  uint64_t data_bytes_ = 0;
  uint64_t data_left_ = 0;
  uint64_t frames_read_ = 0;
  bool truncated_ = false;
  std::vector<uint8_t> bytes_;
};

// Writes a WAV file as the samples come. The header is written first for the frames expected
// (RF64 when they need it) and rewritten at the end if fewer came, where the output allows.
class WavWriter {
 public:
  // Tags written as a 'LIST'/'INFO' chunk ahead of the samples; set before begin().
  void set_tags(const std::vector<Tag>& tags);
  [[nodiscard]] bool begin(ByteSink* sink, const WavFormat& format, uint64_t expected_frames,
                           std::string* error);
  // Interleaved samples in WAV order.
  [[nodiscard]] bool write_interleaved(const int32_t* samples, uint32_t frames, std::string* error);
  // Frames first..first+count of decoder words, WAV channel c taken from channel source[c], in
  // one pass.
  [[nodiscard]] bool write_words(const SampleWords& words, const uint32_t* source, uint32_t first,
                                 uint32_t count, std::string* error);
  [[nodiscard]] bool write_silence(uint32_t frames, std::string* error);
  [[nodiscard]] bool finish(std::string* error);
  uint64_t frames() const { return frames_; }
  const WavFormat& format() const { return format_; }
  // The sample bytes the last write_words() wrote, valid until the next call on the sink.
  const uint8_t* last_bytes() const { return last_bytes_; }
  bool rf64() const { return rf64_; }
  // After finish(): fewer frames came than the header gives, and the output could not be
  // rewritten (a pipe).
  bool header_stale() const { return header_stale_; }

 private:
  ByteSink* sink_ = nullptr;
  WavFormat format_;
  uint64_t header_at_ = 0;
  uint64_t frames_ = 0;
  uint64_t expected_frames_ = 0;
  bool rf64_ = false;
  bool header_stale_ = false;
  std::vector<uint8_t> list_;
  std::vector<uint8_t> bytes_;
  const uint8_t* last_bytes_ = nullptr;
};

// Channels stay in the file's (WAV) order. On failure *error names the file and the problem.
bool read_wav(const std::string& path, PcmAudio* out, std::string* error);
bool parse_wav(const uint8_t* data, size_t size, PcmAudio* out, std::string* error);
// Writes WAVE_FORMAT_EXTENSIBLE when there are more than two channels or the depth is not 16.
bool write_wav(const std::string& path, const PcmAudio& pcm, std::string* error);
// The bytes write_wav would write.
bool build_wav(const PcmAudio& pcm, std::vector<uint8_t>* out, std::string* error);

}  // namespace media
