// The demuxer's CAF index, built from the file's chunks as a framework delivers them: by ranges
// the element pulls, or by bytes pushed in order.
//
// The builder asks for one range at a time (the file header, a chunk header, the body of a chunk
// that describes the track), skipping the chunks it does not need, the audio data among them.
// Once it has the description and the packet table, it reassembles those chunks in front of an
// empty data chunk that declares the real data size, and hands that to the media library's CAF
// reader, so the demuxer checks a file exactly as alac-decode does; the packets' offsets are
// then moved back onto the real data chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media_types.h"

namespace lumo_gst {

class CafIndexBuilder {
 public:
  // A range of the file: bytes [offset, offset + size).
  struct Range {
    uint64_t offset = 0;
    uint32_t size = 0;
  };
  enum class State { kNeedBytes, kDone, kFailed };

  // file_size: the input's size in bytes, or UINT64_MAX when upstream cannot tell.
  explicit CafIndexBuilder(uint64_t file_size);

  State state() const { return state_; }
  // What give() wants next (meaningful in kNeedBytes).
  Range wanted() const { return wanted_; }
  // The wanted range, or its first `got` bytes when the file ends inside it (got 0: the file
  // ends at its start).
  State give(const uint8_t* bytes, size_t got);

  // In kFailed: why.
  const std::string& problem() const { return problem_; }
  // In kDone: the track, its packets' offsets in the file.
  const media::AlacTrack& track() const { return track_; }

 private:
  enum class Step { kFileHeader, kChunkHeader, kChunkBody };
  State fail(const std::string& problem);
  State finish();
  void want(uint64_t offset, uint64_t size);

  uint64_t file_size_;
  State state_ = State::kNeedBytes;
  Step step_ = Step::kFileHeader;
  Range wanted_{};
  std::string problem_;
  uint32_t body_type_ = 0;
  std::vector<uint8_t> kept_;  // the describing chunks, headers included, in file order
  uint32_t seen_ = 0;          // bit per describing kind already kept
  bool have_data_ = false;
  bool data_to_end_ = false;
  uint64_t data_chunk_bytes_ = 0;
  bool table_after_data_ = false;
  uint64_t data_start_ = 0;
  media::AlacTrack track_;
};

}  // namespace lumo_gst
