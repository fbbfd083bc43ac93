// MP4 (.m4a) files holding ALAC audio; reading takes the first ALAC audio track.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "input_file.h"
#include "media_types.h"

namespace media {

// Reads the boxes up to the index ('moov') and builds the packet index (offsets in the file).
// A file whose 'mdat' comes first needs a seekable input. Afterwards `in` stands at the first
// packet (pipe) or anywhere (seekable: packets are read at their offsets). Problems come without
// the path.
bool open_mp4(InputFile* in, AlacTrack* index, std::string* error);

bool read_mp4(const std::string& path, AlacTrack* out, std::string* error);
bool parse_mp4(const uint8_t* data, size_t size, AlacTrack* out, std::string* error);
bool write_mp4(const std::string& path, const AlacTrack& track, std::string* error);

// Layout choices of the writer. write_mp4 uses the defaults: 'mdat' before 'moov', all packets
// in one chunk, 32-bit offsets and sizes unless the data needs more.
struct Mp4WriteOptions {
  bool moov_first = false;         // 'moov' ahead of 'mdat'
  uint32_t packets_per_chunk = 0;  // 0: every packet in one chunk
  bool force_co64 = false;         // 64-bit chunk offsets even when 32 bits would do
  bool force_large_mdat = false;   // 'mdat' with a 64-bit size even when 32 bits would do
};
// The bytes of an MP4 file holding the track.
bool build_mp4(const AlacTrack& track, const Mp4WriteOptions& options, std::vector<uint8_t>* out,
               std::string* error);

// Writes an MP4 file packet by packet, index first ("fast start"): 'ftyp', 'moov', then 'mdat'
// with a 64-bit size. The packets go to the output as they come, behind 'ftyp', and 'moov' is
// put in ahead of them at the end, which rewrites the data once; a sink that cannot be read back
// holds the packets in a spool until the index is known.
class Mp4Writer {
 public:
  [[nodiscard]] bool begin(ByteSink* sink, const StreamConfig& config, std::string* error);
  // The speaker layout (the sample entry's 'chan' box) and the tags ('udta'); set after begin().
  void set_info(const TrackInfo& info) { index_.info = info; }
  // The PCM's MD5, stored with the tags; known at the end, so set before finish().
  void set_md5(const std::string& md5) { index_.info.md5 = md5; }
  [[nodiscard]] bool add_packet(const uint8_t* bytes, uint32_t size, uint32_t frames,
                                std::string* error);
  [[nodiscard]] bool finish(std::string* error);

 private:
  ByteSink* sink_ = nullptr;
  AlacTrack index_;  // offsets from the first packet byte
  uint64_t mdat_at_ = 0;
  uint64_t data_start_ = 0;
  uint32_t largest_ = 0;
  Spool spool_;
};

}  // namespace media
