// ALAC files of either container: a demuxer that hands out packets as they are decoded, and
// whole-file reading and writing for tracks held in memory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "caf.h"
#include "input_file.h"
#include "media_types.h"
#include "mp4.h"

namespace media {

enum class Container { kCaf, kMp4 };

// Finds where a frame ends, for a stream whose packet sizes are not known ahead (a CAF read from
// a pipe with its packet table after its audio): ALAC frames are self-delimiting, and decoding
// one tells the bytes it took.
class FrameWalker {
 public:
  virtual ~FrameWalker() = default;
  // The bytes and the samples per channel of the frame at the start of data (size bytes, at
  // most max_packet_bytes of the stream); false, with *why, when no frame decodes there.
  [[nodiscard]] virtual bool frame_at(const StreamConfig& config, const uint8_t* data, size_t size,
                                      uint32_t* bytes, uint32_t* frames, std::string* why) = 0;
};

// Reads the container's index at open and then one packet at a time, so memory holds the index
// and one packet whatever the file's length. Packets are fetched in order.
class AlacReader {
 public:
  enum class Packet {
    kOk,
    kMissing,  // the file ends before the packet's last byte
    kTooLarge  // larger than any frame of the stream can be
  };

  // Lets open() take a CAF from a pipe whose packet table follows its audio: its packets are
  // then found by walking the frames with `walker`, which must outlive the reader.
  void set_frame_walker(FrameWalker* walker) { walker_ = walker; }
  // "-" reads standard input. On failure *error reads "<path>: <problem>".
  [[nodiscard]] bool open(const std::string& path, std::string* error);
  // The same over memory the caller keeps alive.
  [[nodiscard]] bool open_memory(const uint8_t* data, size_t size, const std::string& name,
                                 std::string* error);

  const AlacTrack& track() const { return track_; }
  Container container() const { return container_; }
  const InputFile& input() const { return in_; }
  // Packets of the index that lie wholly inside the file (all of them for a pipe, where the
  // end is found by reading).
  size_t complete_packets() const { return complete_; }
  // True when the packets are found by walking the frames: track() then lists the packets found
  // so far, holds no valid or priming frame count (the packet table is never reached, so
  // priming frames, if any, are kept), and packet_count() is SIZE_MAX until the walk reaches the
  // end of the audio. Packets are then read strictly one after the other.
  bool walking() const { return walking_; }
  size_t packet_count() const { return walking_ ? walk_count_ : track_.packets.size(); }

  // Reads packet k (k at or after the previous one) into *bytes.
  [[nodiscard]] bool read_packet(size_t k, std::vector<uint8_t>* bytes, Packet* status,
                                 std::string* error);

 private:
  bool finish_open(std::string* error);
  bool read_walked(size_t k, std::vector<uint8_t>* bytes, Packet* status, std::string* error);
  bool fill_walk(std::string* error);

  InputFile in_;
  FrameWalker* walker_ = nullptr;
  bool walking_ = false;
  size_t walk_count_ = SIZE_MAX;
  std::vector<uint8_t> walk_buffer_;  // bytes of the audio read ahead of the next frame
  size_t walk_at_ = 0;                // where the next frame starts in walk_buffer_
  uint64_t walk_offset_ = 0;          // and in the file
  AlacTrack track_;
  Container container_ = Container::kCaf;
  uint64_t data_end_ = UINT64_MAX;
  size_t complete_ = 0;
};

// Longest frame of audio elements the stream's configuration allows: every sample coded with
// the longest residual code word and a zero-run word, each channel in an element of its own
// with the longest header. The residual coding bounds a code word, not a frame, so a compressed
// frame can outgrow the frame of uncompressed samples.
uint64_t audio_frame_bytes(const StreamConfig& config);
// Largest packet a reader takes for the stream: audio_frame_bytes, or the configuration's
// frame_byte_limit when that is larger.
uint64_t max_packet_bytes(const StreamConfig& config);

bool read_alac_file(const std::string& path, AlacTrack* out, std::string* error);
// Chooses the container by the extension of path: .caf or .m4a/.mp4.
bool write_alac_file(const std::string& path, const AlacTrack& track, std::string* error);
// The container an output name asks for; false for other extensions.
bool container_for_name(const std::string& path, Container* container);

// Writes a track packet by packet into either container.
class AlacFileWriter {
 public:
  // expected_packets (0: unknown) lets CAF keep room for its packet table ahead of the data.
  // info's layout and tags go into the container; with_md5 keeps a place for the PCM's MD5,
  // which set_md5() gives before finish().
  [[nodiscard]] bool begin(ByteSink* sink, Container container, const StreamConfig& config,
                           const TrackInfo& info, bool with_md5, uint64_t expected_packets,
                           std::string* error);
  void set_md5(const std::string& md5);
  [[nodiscard]] bool add_packet(const uint8_t* bytes, uint32_t size, uint32_t frames,
                                std::string* error);
  [[nodiscard]] bool finish(std::string* error);

 private:
  Container container_ = Container::kCaf;
  CafWriter caf_;
  Mp4Writer mp4_;
};

}  // namespace media
