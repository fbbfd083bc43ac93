// ALAC files of either container: the contents choose the reader, the extension the writer.
#include "alac_file.h"

#include <cctype>

#include "byte_reader.h"
#include "file_io.h"
#include "tags.h"
#include "track_checks.h"

namespace media {

namespace {

constexpr size_t kSniffBytes = 8;

// The longest code words of the residual coding. An escape is nine ones and the magnitude in the
// channel's coded width, which is the depth, plus one for the second channel of a pair. A Rice
// word below the escape prefix is at most eight ones, its zero and a value field of k bits, k
// capped by the stream's Rice limit and by 31. After every residual but a block's last a zero
// run may be coded, at most nine ones and a 16-bit length.
constexpr uint64_t kEscapePrefixBits = 9;
constexpr uint64_t kMaxRiceFieldBits = 31;
constexpr uint64_t kPairExtraCodedBits = 1;
constexpr uint64_t kMaxRunWordBits = kEscapePrefixBits + 16;
// An audio element's header with its sample count, the mixing fields and one channel header of
// 31 coefficients: a single-channel element per channel is the most a frame can spend on them.
constexpr uint64_t kMaxElementHeaderBits =
    alac::kElementTagBits + alac::kInstanceTagBits + alac::kReservedBits + alac::kAudioFlagsBits +
    alac::kSampleCountBits + alac::kMixShiftBits + alac::kMixWeightBits + alac::kPredModeBits +
    alac::kQuantShiftBits + alac::kHistoryFactorBits + alac::kCoefCountBits +
    uint64_t{alac::kMaxCoefficients} * alac::kCoefBits;
constexpr uint64_t kEndElementBits = alac::kElementTagBits + (alac::kBitsPerByte - 1);
// Walking finds each frame's end by decoding it with the core, whose work buffers hold this many
// samples: a longer frame cannot be walked, and its bound would only set the look-ahead higher.
constexpr uint32_t kMaxWalkedFrameLength = alac::kDefaultFrameLength;
// The most read ahead of a walked frame. frame_byte_limit may claim up to 4 GiB, which memory
// should not follow; this passes any frame of audio elements by far, and twice it (the buffer
// before it is compacted) still fits uint32_t packet sizes and a 32-bit size_t.
constexpr uint64_t kMaxWalkLookAhead = uint64_t{1} << 30;
static_assert(2 * kMaxWalkLookAhead < UINT32_MAX, "walked sizes must fit uint32_t");

std::string lower_extension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a directory, so "dir.v2/track" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Top-level box types an MP4 file may open with.
bool mp4_first_box(uint32_t type) {
  return type == fourcc("ftyp") || type == fourcc("moov") || type == fourcc("mdat") ||
         type == fourcc("free") || type == fourcc("skip") || type == fourcc("wide");
}

uint64_t walk_look_ahead(const StreamConfig& c) {
  const uint64_t longest = max_packet_bytes(c);
  return longest < kMaxWalkLookAhead ? longest : kMaxWalkLookAhead;
}

}  // namespace

uint64_t audio_frame_bytes(const StreamConfig& c) {
  const uint64_t rice_bits = c.rice_limit < kMaxRiceFieldBits ? c.rice_limit : kMaxRiceFieldBits;
  const uint64_t escape_bits = uint64_t{c.sample_bits} + kPairExtraCodedBits;
  // Low bits sent apart come out of the coded width, so they add nothing to this bound.
  const uint64_t sample_bits =
      kEscapePrefixBits + (escape_bits > rice_bits ? escape_bits : rice_bits) + kMaxRunWordBits;
  const uint64_t channel_bits = uint64_t{c.samples_per_frame} * sample_bits + kMaxElementHeaderBits;
  return (channel_bits * c.channel_count + kEndElementBits) / alac::kBitsPerByte;
}

uint64_t max_packet_bytes(const StreamConfig& c) {
  // Data and fill elements lengthen a frame without limit; the stream's own figure for its
  // largest frame then vouches for such packets.
  const uint64_t audio = audio_frame_bytes(c);
  return audio > c.frame_byte_limit ? audio : c.frame_byte_limit;
}

bool AlacReader::open(const std::string& path, std::string* error) {
  return in_.open(path, error) && finish_open(error);
}

bool AlacReader::open_memory(const uint8_t* data, size_t size, const std::string& name,
                             std::string* error) {
  in_.open_memory(data, size, name);
  return finish_open(error);
}

bool AlacReader::finish_open(std::string* error) {
  uint8_t head[kSniffBytes];
  size_t got = 0;
  if (!in_.peek(head, sizeof head, &got, error)) return false;
  ByteReader sniff(head, got);
  const uint32_t first = sniff.be32();
  const uint32_t second = sniff.be32();
  std::string problem;
  bool ok = false;
  data_end_ = UINT64_MAX;
  walking_ = false;
  walk_count_ = SIZE_MAX;
  walk_buffer_.clear();
  walk_at_ = 0;
  if (first == fourcc("caff")) {
    container_ = Container::kCaf;
    ok = open_caf(&in_, &track_, &data_end_, &problem, walker_ != nullptr ? &walking_ : nullptr);
  } else if (!sniff.failed() && mp4_first_box(second)) {
    container_ = Container::kMp4;
    ok = open_mp4(&in_, &track_, &problem);
  } else {
    problem = "neither a CAF nor an MP4 file";
  }
  if (!ok) return file_error(in_.path(), problem, error);
  if (walking_) {
    if (track_.config.samples_per_frame > kMaxWalkedFrameLength) {
      return file_error(in_.path(),
                        "frames of " + std::to_string(track_.config.samples_per_frame) +
                            " samples cannot be walked (at most " +
                            std::to_string(kMaxWalkedFrameLength) + ")",
                        error);
    }
    walk_offset_ = in_.position();
    return fill_walk(error);
  }
  // What the file holds decides how many packets are complete; a pipe tells only by ending.
  complete_ = track_.packets.size();
  if (in_.size_known()) {
    const uint64_t end = data_end_ < in_.size() ? data_end_ : in_.size();
    complete_ = 0;
    for (const PacketRecord& p : track_.packets) {
      if (p.offset > end || p.size > end - p.offset) break;
      ++complete_;
    }
  }
  return true;
}

// Keeps walk_buffer_ holding the longest packet the stream allows (up to kMaxWalkLookAhead) from
// the next frame on, or all that is left of the audio; the walk's end is known once nothing is
// left.
bool AlacReader::fill_walk(std::string* error) {
  // Frames taken are dropped from the front only once they fill more than half the buffer: the
  // bytes moved then are fewer than those taken since the last move, so the walk stays linear.
  if (walk_at_ > walk_buffer_.size() / 2) {
    walk_buffer_.erase(walk_buffer_.begin(),
                       walk_buffer_.begin() + static_cast<std::ptrdiff_t>(walk_at_));
    walk_at_ = 0;
  }
  const uint64_t held = walk_buffer_.size() - walk_at_;
  const uint64_t longest = walk_look_ahead(track_.config);
  const uint64_t left_in_data = data_end_ > walk_offset_ ? data_end_ - walk_offset_ : 0;
  const uint64_t want = longest < left_in_data ? longest : left_in_data;
  if (held < want && !in_.read_growing(want - held, &walk_buffer_, error)) return false;
  if (walk_buffer_.size() == walk_at_) walk_count_ = track_.packets.size();
  return true;
}

bool AlacReader::read_walked(size_t k, std::vector<uint8_t>* bytes, Packet* status,
                             std::string* error) {
  bytes->clear();
  *status = Packet::kMissing;
  // At most kMaxWalkLookAhead bytes: fill_walk reads no further ahead.
  const size_t held = walk_buffer_.size() - walk_at_;
  if (k != track_.packets.size() || held == 0) return true;
  const uint8_t* frame = walk_buffer_.data() + walk_at_;
  uint32_t size = 0;
  uint32_t frames = 0;
  std::string why;
  if (!walker_->frame_at(track_.config, frame, held, &size, &frames, &why) || size == 0 ||
      size > held) {
    // Without a frame's length the next one cannot be found: the audio ends here for the walk.
    // Where the input ended before the data chunk did, that is a cut; else a bad frame.
    const uint64_t held_to = walk_offset_ + held;
    const bool cut =
        held < walk_look_ahead(track_.config) && (data_end_ == UINT64_MAX || held_to < data_end_);
    walk_count_ = track_.packets.size() + (cut ? 0 : 1);
    if (!cut) {
      bytes->assign(frame, frame + held);
      track_.packets.push_back(
          PacketRecord{walk_offset_, static_cast<uint32_t>(held), track_.config.samples_per_frame});
      *status = Packet::kOk;  // the decoder reports it as the bad packet it is
    }
    walk_buffer_.clear();
    walk_at_ = 0;
    return true;
  }
  bytes->assign(frame, frame + size);
  track_.packets.push_back(PacketRecord{walk_offset_, size, frames});
  track_.valid_frames += frames;
  walk_offset_ += size;
  walk_at_ += size;
  *status = Packet::kOk;
  return fill_walk(error);
}

bool AlacReader::read_packet(size_t k, std::vector<uint8_t>* bytes, Packet* status,
                             std::string* error) {
  if (walking_) return read_walked(k, bytes, status, error);
  const PacketRecord& p = track_.packets[k];
  *status = Packet::kOk;
  if (p.size > max_packet_bytes(track_.config)) {
    bytes->clear();
    *status = Packet::kTooLarge;
    // A pipe still has to move past it to reach the next packet.
    if (!in_.seekable() && p.offset >= in_.position()) {
      uint64_t moved = 0;
      if (!in_.seek(p.offset, error) || !in_.skip(p.size, &moved, error)) return false;
      if (moved < p.size) *status = Packet::kMissing;
    }
    return true;
  }
  if (in_.size_known() && k >= complete_) {
    bytes->clear();
    *status = Packet::kMissing;
    return true;
  }
  if (!in_.seekable() && p.offset > in_.position()) {
    uint64_t moved = 0;
    if (!in_.skip(p.offset - in_.position(), &moved, error)) return false;
  }
  if (!in_.seek(p.offset, error)) {
    bytes->clear();
    *status = Packet::kMissing;
    return true;
  }
  size_t got = 0;
  if (in_.size_known()) {
    // Resized, not cleared first: the caller's buffer is reused packet after packet, and only
    // its growth is zero-filled before the read overwrites it. The file holds the whole packet.
    bytes->resize(p.size);
    if (!in_.read(bytes->data(), p.size, &got, error)) return false;
  } else {
    // A pipe's packet may claim up to the stream's own frame_byte_limit: memory follows the
    // bytes that arrive, not the claim.
    bytes->clear();
    if (!in_.read_growing(p.size, bytes, error)) return false;
    got = bytes->size();
  }
  if (got < p.size) {
    bytes->resize(got);
    *status = Packet::kMissing;
  }
  return true;
}

bool read_alac_file(const std::string& path, AlacTrack* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, &bytes, error)) return false;
  std::string problem;
  bool ok = false;
  ByteReader head(bytes.data(), bytes.size() < kSniffBytes ? bytes.size() : kSniffBytes);
  const uint32_t first = head.be32();
  const uint32_t second = head.be32();
  if (first == fourcc("caff")) {
    ok = parse_caf(bytes.data(), bytes.size(), out, &problem);
  } else if (!head.failed() && mp4_first_box(second)) {
    ok = parse_mp4(bytes.data(), bytes.size(), out, &problem);
  } else {
    problem = "neither a CAF nor an MP4 file";
  }
  return ok || file_error(path, problem, error);
}

bool container_for_name(const std::string& path, Container* container) {
  const std::string ext = lower_extension(path);
  if (ext == ".caf") {
    *container = Container::kCaf;
    return true;
  }
  if (ext == ".m4a" || ext == ".mp4") {
    *container = Container::kMp4;
    return true;
  }
  return false;
}

bool write_alac_file(const std::string& path, const AlacTrack& track, std::string* error) {
  Container container = Container::kCaf;
  if (!container_for_name(path, &container)) {
    return file_error(path, "unknown extension: use .caf, .m4a or .mp4", error);
  }
  return container == Container::kCaf ? write_caf(path, track, error)
                                      : write_mp4(path, track, error);
}

bool AlacFileWriter::begin(ByteSink* sink, Container container, const StreamConfig& config,
                           const TrackInfo& info, bool with_md5, uint64_t expected_packets,
                           std::string* error) {
  container_ = container;
  if (container == Container::kCaf) {
    caf_.set_info(info, with_md5);
    return caf_.begin(sink, config, error, false, expected_packets);
  }
  if (!mp4_tags_ok(info.tags, error) || !mp4_.begin(sink, config, error)) return false;
  mp4_.set_info(info);
  return true;
}

void AlacFileWriter::set_md5(const std::string& md5) {
  if (container_ == Container::kCaf) {
    caf_.set_md5(md5);
  } else {
    mp4_.set_md5(md5);
  }
}

bool AlacFileWriter::add_packet(const uint8_t* bytes, uint32_t size, uint32_t frames,
                                std::string* error) {
  return container_ == Container::kCaf ? caf_.add_packet(bytes, size, frames, error)
                                       : mp4_.add_packet(bytes, size, frames, error);
}

bool AlacFileWriter::finish(std::string* error) {
  // Zero priming frames: the CAF packet table then counts all added frames as valid audio.
  return container_ == Container::kCaf ? caf_.finish(0, error) : mp4_.finish(error);
}

}  // namespace media
