// CAF files holding one ALAC track.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "input_file.h"
#include "media_types.h"

namespace media {

// Chunks that describe the track (all but the packet table) are small; one that claims more is
// refused before it is read.
constexpr uint64_t kMaxDescribingChunk = uint64_t{1} << 24;

// Reads the chunks that describe the track and builds its packet index (offsets in the file),
// leaving `in` at the first packet. A packet table after the audio data needs a seekable input,
// or a caller that walks the frames (walk given): on a pipe the index is then left empty, `in`
// at the first packet, and *walk true. *data_end is the end of the data chunk as the file gives
// it (UINT64_MAX: to the end of the file). Problems come without the path.
bool open_caf(InputFile* in, AlacTrack* index, uint64_t* data_end, std::string* problem,
              bool* walk = nullptr);

bool read_caf(const std::string& path, AlacTrack* out, std::string* error);
bool parse_caf(const uint8_t* data, size_t size, AlacTrack* out, std::string* error);
bool write_caf(const std::string& path, const AlacTrack& track, std::string* error);
// The bytes write_caf would write.
bool build_caf(const AlacTrack& track, std::vector<uint8_t>* out, std::string* error);

// Writes a CAF file packet by packet, the packet table ahead of the data. On a seekable sink the
// table goes into room kept ahead of the data chunk when the packets were announced, else (or
// when more came) it is put in ahead of the data at the end where the sink can be read back,
// after the data only where it cannot; the data size and the configuration's frame_byte_limit
// and mean_bitrate are fixed at the end. Elsewhere (or when asked) the packets wait in a spool
// file until finish().
class CafWriter {
 public:
  // table_first puts the packet table ahead of the data on a seekable sink too, by holding the
  // packets; expected_packets (0: unknown) keeps room for the table ahead of the data instead,
  // used when the packets come as expected or fewer.
  [[nodiscard]] bool begin(ByteSink* sink, const StreamConfig& config, std::string* error,
                           bool table_first = false, uint64_t expected_packets = 0);
  [[nodiscard]] bool add_packet(const uint8_t* bytes, uint32_t size, uint32_t frames,
                                std::string* error);
  [[nodiscard]] bool finish(uint32_t priming_frames, std::string* error);
  // The speaker layout written in 'chan' (without one, the standard tag for more than two
  // channels) and the tags written in 'info'; set before begin(). reserve_md5 keeps room in
  // 'info' for the PCM's MD5, given by set_md5() before finish().
  void set_info(const TrackInfo& info, bool reserve_md5 = false) {
    info_ = info;
    reserve_md5_ = reserve_md5;
  }
  void set_md5(const std::string& md5) { info_.md5 = md5; }
  // Where the configuration lies in the output.
  uint64_t cookie_offset() const { return cookie_at_; }

 private:
  bool write_head(std::string* error);
  std::vector<uint8_t> packet_table(uint32_t priming) const;
  bool write_packet_table(uint32_t priming, std::string* error);

  ByteSink* sink_ = nullptr;
  StreamConfig config_{};
  TrackInfo info_;
  bool reserve_md5_ = false;
  uint64_t md5_at_ = 0;     // where the reserved MD5's digits lie in the output; 0: none
  bool streaming_ = false;  // data chunk written as packets come
  uint64_t cookie_at_ = 0;
  uint64_t data_chunk_at_ = 0;
  uint64_t data_size_at_ = 0;
  uint64_t expected_packets_ = 0;
  uint64_t reserved_at_ = 0;     // room kept for the packet table
  uint64_t reserved_bytes_ = 0;  // 0: none
  uint64_t data_bytes_ = 0;
  uint64_t frames_ = 0;
  uint32_t largest_ = 0;
  bool short_seen_ = false;
  std::vector<uint32_t> sizes_;
  Spool spool_;  // packets for a sink that cannot seek
};

}  // namespace media
