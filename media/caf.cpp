// CAF files holding one ALAC track.
//
// Every packet of an ALAC stream holds frames_per_packet frames, so the packet table carries
// sizes only, and its counts obey: packets x frames_per_packet = priming + valid + remainder
// frames. The remainder frames are those by which the last packet falls short of a full frame
// (the frame itself says so with its own sample count); the priming frames open the stream and
// are decoded but not part of the audio.
//
// Layout written: file header, 'desc', 'chan' (more than two channels), 'kuki' (the 24-byte
// configuration), 'pakt', then 'data': the packet table always comes ahead of the audio, so
// that a reader that cannot seek, or a file cut short, finds it. On a seekable output the table
// goes into room kept for the packets announced, or is put in ahead of the data at the end where
// the output can be read back; an output that can do neither holds the packets in a spool.
#include "caf.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "byte_reader.h"
#include "byte_writer.h"
#include "channel_map.h"
#include "file_io.h"
#include "md5.h"
#include "output_file.h"
#include "tags.h"
#include "track_checks.h"

namespace media {

namespace {

constexpr uint32_t kCaff = fourcc("caff");
constexpr uint32_t kDesc = fourcc("desc");
constexpr uint32_t kKuki = fourcc("kuki");
constexpr uint32_t kChan = fourcc("chan");
constexpr uint32_t kPakt = fourcc("pakt");
constexpr uint32_t kData = fourcc("data");
constexpr uint32_t kAlac = fourcc("alac");
constexpr uint32_t kFrma = fourcc("frma");
constexpr uint32_t kFree = fourcc("free");
constexpr uint32_t kInfo = fourcc("info");

constexpr uint16_t kCafVersion = 1;
constexpr uint32_t kFileHeaderBytes = 8;    // 'caff', version u16, flags u16
constexpr uint32_t kChunkHeaderBytes = 12;  // type, signed 64-bit size
constexpr uint32_t kDescBytes = 32;
constexpr uint32_t kPaktHeaderBytes = 24;      // packets i64, valid i64, priming i32, remainder i32
constexpr uint32_t kEditCountBytes = 4;        // leads the data chunk
constexpr uint64_t kUnknownSize = UINT64_MAX;  // size -1: data runs to the end of the file
// Cookie atoms: u32 size, type; the wrapped 'alac' atom adds version/flags before the config.
constexpr uint32_t kAtomHeaderBytes = 8;
constexpr uint32_t kFullAtomHeaderBytes = 12;
constexpr uint32_t kVarintPayloadBits = 7;
constexpr uint32_t kVarintMoreFlag = 0x80;
constexpr uint32_t kMaxVarintBytes = 5;  // enough for 32 bits

bool fail(const std::string& problem, std::string* error) {
  if (error) *error = problem;
  return false;
}

bool parse_cookie(ByteReader kuki, StreamConfig* config, std::string* error) {
  if (kuki.size() < kAlacCookieBytes) return fail("magic cookie is shorter than 24 bytes", error);
  const uint32_t second_word = ByteReader(kuki.data() + 4, 4).be32();
  if (second_word != kFrma && second_word != kAlac) {
    // The bare configuration; anything after it (a channel-layout atom) is not needed.
    *config = read_alac_cookie(kuki.data());
    return true;
  }
  while (kuki.remaining() > 0) {
    const size_t start = kuki.pos();
    const uint32_t atom_bytes = kuki.be32();
    const uint32_t type = kuki.be32();
    if (kuki.failed() || atom_bytes < kAtomHeaderBytes ||
        !kuki.has(atom_bytes - kAtomHeaderBytes)) {
      return fail("magic cookie atom at byte " + std::to_string(start) + " is malformed", error);
    }
    if (type == 0) break;  // terminator
    if (type == kAlac) {
      if (atom_bytes < kFullAtomHeaderBytes + kAlacCookieBytes) {
        return fail("magic cookie 'alac' atom is too short", error);
      }
      *config = read_alac_cookie(kuki.data() + start + kFullAtomHeaderBytes);
      return true;
    }
    kuki.skip(atom_bytes - kAtomHeaderBytes);
  }
  return fail("magic cookie holds no 'alac' atom", error);
}

void write_varint(ByteWriter* w, uint32_t v) {
  uint32_t groups = 1;
  while (groups < kMaxVarintBytes && (v >> (kVarintPayloadBits * groups)) != 0) ++groups;
  for (uint32_t g = groups; g-- > 0;) {
    const uint32_t payload = (v >> (kVarintPayloadBits * g)) & (kVarintMoreFlag - 1);
    w->u8(payload | (g ? kVarintMoreFlag : 0));
  }
}

struct Desc {
  double sample_rate = 0;
  uint32_t format = 0;
  uint32_t flags = 0;
  uint32_t frames_per_packet = 0;
  uint32_t channels = 0;
};

struct PacketTable {
  uint64_t packets = 0;
  uint64_t valid_frames = 0;
  uint32_t priming = 0;
  uint32_t remainder = 0;
  std::vector<uint32_t> sizes;
};

constexpr uint32_t kDescFlagsUnknown = 0;
// Bytes a packet table may carry beyond its sizes at their longest, as padding.
constexpr uint64_t kPaktSlackBytes = uint64_t{1} << 16;
constexpr size_t kTableReadBlock = size_t{1} << 16;

// Reads the packet table of chunk_bytes from `in`, holding no more than its sizes. Its count is
// weighed against what the stream can hold before any size is kept: every size takes at least a
// byte of the table, and every packet at least a byte of audio, in the data chunk when that came
// first (data_bytes, else UINT64_MAX), else in the file after the table; from a pipe at most
// kMaxUnsizedPackets. Bytes of the table past its sizes are skipped.
bool read_pakt(InputFile* in, uint64_t chunk_bytes, uint64_t data_bytes, PacketTable* t,
               std::string* error) {
  if (chunk_bytes < kPaktHeaderBytes) return fail("packet table is shorter than 24 bytes", error);
  uint8_t header[kPaktHeaderBytes];
  size_t got = 0;
  if (!in->read(header, sizeof header, &got, error)) return false;
  if (got < sizeof header) return fail("packet table runs past the end of the file", error);
  ByteReader r(header, sizeof header);
  const int64_t packets = static_cast<int64_t>(r.be64());
  const int64_t valid = static_cast<int64_t>(r.be64());
  const int32_t priming = static_cast<int32_t>(r.be32());
  const int32_t remainder = static_cast<int32_t>(r.be32());
  if (packets < 0 || valid < 0 || priming < 0 || remainder < 0) {
    return fail("packet table holds a negative count", error);
  }
  const auto count = static_cast<uint64_t>(packets);
  const uint64_t size_bytes = chunk_bytes - kPaktHeaderBytes;
  if (count > size_bytes) {
    return fail("packet table claims " + std::to_string(count) + " packets but holds " +
                    std::to_string(size_bytes) + " bytes of sizes",
                error);
  }
  if (size_bytes > kMaxVarintBytes * count + kPaktSlackBytes) {
    return fail("packet table of " + std::to_string(chunk_bytes) +
                    " bytes is out of proportion "
                    "to its " +
                    std::to_string(count) + " packets",
                error);
  }
  const uint64_t after_table = in->size_known() ? in->size() - in->position() - size_bytes : 0;
  const bool data_first = data_bytes != UINT64_MAX;
  const uint64_t room = data_first         ? data_bytes
                        : in->size_known() ? after_table
                                           : kMaxUnsizedPackets;
  if (count > room) {
    const std::string where =
        data_first         ? " but the data chunk holds " + std::to_string(room) + " bytes"
        : in->size_known() ? " but the file holds " + std::to_string(room) + " bytes after it"
                           : ", more than an index read from a pipe may list (" +
                                 std::to_string(room) + "); give the file's name instead";
    return fail("packet table claims " + std::to_string(count) + " packets" + where, error);
  }
  t->packets = count;
  t->valid_frames = static_cast<uint64_t>(valid);
  t->priming = static_cast<uint32_t>(priming);
  t->remainder = static_cast<uint32_t>(remainder);
  t->sizes.clear();
  t->sizes.reserve(static_cast<size_t>(count));
  // Sizes are read a block at a time; a size may straddle two blocks.
  uint8_t block[kTableReadBlock];
  uint64_t left = size_bytes;
  uint64_t value = 0;
  uint32_t size_length = 0;
  while (t->sizes.size() < count) {
    const size_t want = static_cast<size_t>(left < sizeof block ? left : sizeof block);
    if (want == 0) return fail("packet table ends inside a packet size", error);
    if (!in->read(block, want, &got, error)) return false;
    if (got < want) return fail("packet table runs past the end of the file", error);
    left -= want;
    size_t at = 0;
    for (; at < want && t->sizes.size() < count; ++at) {
      value = (value << kVarintPayloadBits) | (block[at] & (kVarintMoreFlag - 1));
      ++size_length;
      if ((block[at] & kVarintMoreFlag) != 0) {
        if (size_length == kMaxVarintBytes) {
          return fail("packet table ends inside a packet size", error);
        }
        continue;
      }
      if (value > UINT32_MAX) return fail("packet table ends inside a packet size", error);
      t->sizes.push_back(static_cast<uint32_t>(value));
      value = 0;
      size_length = 0;
    }
  }
  // The block's bytes past the last size were padding; the rest of it is skipped unread.
  uint64_t moved = 0;
  if (!in->skip(left, &moved, error)) return false;
  if (moved < left) return fail("packet table runs past the end of the file", error);
  return true;
}

bool read_exact(InputFile* in, void* into, size_t n, bool* complete, std::string* problem) {
  size_t got = 0;
  if (!in->read(into, n, &got, problem)) return false;
  *complete = got == n;
  return true;
}

double be_double(ByteReader* r) {
  const uint64_t bits = r->be64();
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Checks desc and the configuration against each other.
bool check_desc(const Desc& desc, const StreamConfig& config, std::string* error) {
  if (desc.format != kAlac)
    return fail("format " + fourcc_text(desc.format) + " is not ALAC", error);
  if (!check_config(config, error)) return false;
  if (!std::isfinite(desc.sample_rate) || desc.sample_rate <= 0 ||
      desc.sample_rate != static_cast<double>(config.sampling_rate)) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%g", desc.sample_rate);
    return fail(std::string("desc gives a sample rate of ") + rate +
                    " Hz but the stream configuration " + std::to_string(config.sampling_rate),
                error);
  }
  if (desc.channels != config.channel_count) {
    return fail("desc gives " + std::to_string(desc.channels) +
                    " channels but the stream configuration " +
                    std::to_string(config.channel_count),
                error);
  }
  if (desc.frames_per_packet != config.samples_per_frame) {
    return fail("desc gives " + std::to_string(desc.frames_per_packet) +
                    " frames per packet but the stream configuration " +
                    std::to_string(config.samples_per_frame),
                error);
  }
  // Flags 0 name no source depth; any other value must agree with the configuration.
  if (desc.flags != kDescFlagsUnknown && desc.flags != caf_format_flags(config.sample_bits)) {
    return fail("desc format flags " + std::to_string(desc.flags) + " disagree with a depth of " +
                    std::to_string(config.sample_bits) + " bits",
                error);
  }
  return true;
}

// Checks desc, the configuration and the packet table against each other and builds the index:
// every packet holds frames_per_packet frames but the last, short by the remainder.
bool build_index(const Desc& desc, const StreamConfig& config, const PacketTable& table,
                 uint64_t data_start, uint64_t data_bytes, AlacTrack* out, std::string* error) {
  if (!check_desc(desc, config, error)) return false;
  const uint64_t fpp = desc.frames_per_packet;
  const uint64_t claimed = table.valid_frames + table.priming + table.remainder;
  const bool fits = table.packets <= UINT64_MAX / fpp;
  if (!fits || table.packets * fpp != claimed || (table.packets > 0 && table.remainder >= fpp)) {
    return fail("packet table gives " + std::to_string(table.packets) + " packets of " +
                    std::to_string(fpp) + " frames, but " + std::to_string(table.valid_frames) +
                    " valid + " + std::to_string(table.priming) + " priming + " +
                    std::to_string(table.remainder) + " remainder frames",
                error);
  }
  uint64_t packet_bytes = 0;
  for (uint32_t s : table.sizes) packet_bytes += s;  // at most 2^63 sizes of 2^32 bytes: no wrap
  if (table.packets == 0 && data_bytes != 0) {
    return fail("packet table lists no packets but the data chunk holds " +
                    std::to_string(data_bytes) + " bytes",
                error);
  }
  if (data_bytes != UINT64_MAX && packet_bytes > data_bytes) {
    return fail("packet table covers " + std::to_string(packet_bytes) +
                    " bytes but the data chunk holds " + std::to_string(data_bytes),
                error);
  }
  out->config = config;
  out->data.clear();
  out->packets.resize(table.sizes.size());
  uint64_t offset = data_start;
  for (size_t i = 0; i < table.sizes.size(); ++i) {
    out->packets[i] = PacketRecord{offset, table.sizes[i], desc.frames_per_packet};
    offset += table.sizes[i];
  }
  if (!out->packets.empty()) out->packets.back().frames -= table.remainder;
  out->valid_frames = table.valid_frames;
  out->priming_frames = table.priming;
  out->remainder_frames = table.remainder;
  return check_track(*out, error);
}

}  // namespace

bool open_caf(InputFile* in, AlacTrack* out, uint64_t* data_end, std::string* error, bool* walk) {
  if (walk != nullptr) *walk = false;
  uint8_t header[kFileHeaderBytes];
  bool complete = false;
  if (!read_exact(in, header, sizeof header, &complete, error)) return false;
  ByteReader file(header, complete ? sizeof header : 0);
  if (!complete || file.be32() != kCaff) return fail("not a CAF file", error);
  const uint16_t version = file.be16();
  if (version != kCafVersion) return fail("CAF version " + std::to_string(version), error);

  Desc desc;
  bool have_desc = false;
  bool have_cookie = false;
  StreamConfig config{};
  PacketTable table;
  ChannelLayout layout;
  TrackInfo info;
  bool have_info = false;
  bool have_pakt = false;
  bool have_data = false;
  uint64_t data_start = 0;
  uint64_t data_bytes = 0;
  for (;;) {
    uint8_t chunk_header[kChunkHeaderBytes];
    size_t got = 0;
    if (!in->read(chunk_header, sizeof chunk_header, &got, error)) return false;
    if (got == 0) break;
    if (got < sizeof chunk_header) return fail("truncated chunk header", error);
    ByteReader h(chunk_header, sizeof chunk_header);
    const uint32_t type = h.be32();
    const uint64_t chunk_bytes = h.be64();
    const bool to_end = chunk_bytes == kUnknownSize && type == kData;
    if (!to_end && chunk_bytes > INT64_MAX) {
      return fail("chunk " + fourcc_text(type) + " has a negative size", error);
    }
    if (!to_end && in->size_known() && chunk_bytes > in->size() - in->position()) {
      // A data chunk cut short is a truncated file, decoded as far as it goes.
      if (type != kData) {
        return fail("chunk " + fourcc_text(type) + " of " + std::to_string(chunk_bytes) +
                        " bytes runs past the end of the file",
                    error);
      }
    }
    // The first chunk of each kind counts; unknown kinds are skipped.
    const bool describing = (type == kDesc && !have_desc) || (type == kKuki && !have_cookie) ||
                            (type == kChan && !layout.present) || (type == kInfo && !have_info);
    if (type == kPakt && !have_pakt) {
      if (!read_pakt(in, chunk_bytes, have_data ? data_bytes : UINT64_MAX, &table, error)) {
        return false;
      }
      have_pakt = true;
    } else if (describing) {
      if (chunk_bytes > kMaxDescribingChunk) {
        return fail(
            "chunk " + fourcc_text(type) + " claims " + std::to_string(chunk_bytes) + " bytes",
            error);
      }
      std::vector<uint8_t> body;
      if (!in->read_growing(chunk_bytes, &body, error)) return false;
      if (body.size() != chunk_bytes) {
        return fail("chunk " + fourcc_text(type) + " of " + std::to_string(chunk_bytes) +
                        " bytes runs past the end of the file",
                    error);
      }
      ByteReader chunk(body.data(), body.size());
      if (type == kDesc) {
        if (chunk.size() < kDescBytes) return fail("desc chunk is shorter than 32 bytes", error);
        desc.sample_rate = be_double(&chunk);
        desc.format = chunk.be32();
        desc.flags = chunk.be32();
        chunk.be32();  // bytes per packet: 0, packets vary
        desc.frames_per_packet = chunk.be32();
        desc.channels = chunk.be32();
        have_desc = true;
      } else if (type == kKuki) {
        if (!parse_cookie(chunk, &config, error)) return false;
        have_cookie = true;
      } else if (type == kChan) {
        if (!parse_channel_layout(chunk, &layout, error)) return false;
      } else {
        if (!parse_caf_info(chunk, &info, error)) return false;
        have_info = true;
      }
    } else if (type == kData && !have_data) {
      if (to_end || chunk_bytes >= kEditCountBytes) {
        uint8_t edits[kEditCountBytes];
        if (!read_exact(in, edits, sizeof edits, &complete, error)) return false;
        if (!complete) return fail("data chunk ends inside its edit count", error);
      } else {
        return fail("data chunk is shorter than 4 bytes", error);
      }
      have_data = true;
      data_start = in->position();
      data_bytes = to_end ? (in->size_known() ? in->size() - data_start : UINT64_MAX)
                          : chunk_bytes - kEditCountBytes;
      *data_end = to_end ? UINT64_MAX : data_start + data_bytes;
      if (have_pakt) break;  // the packets follow: read them from here
      if (!in->seekable() && walk != nullptr) {
        // The packet table comes after the audio, which a pipe cannot go back to: the caller
        // finds the packets by walking the frames, from here to the data's end.
        if (!have_desc) return fail("no desc chunk before the data", error);
        if (!have_cookie) return fail("no magic cookie (kuki chunk) before the data", error);
        if (!check_desc(desc, config, error)) return false;
        *out = AlacTrack();
        out->config = config;
        out->info = info;
        out->info.layout = layout;
        *walk = true;
        return true;
      }
      if (!in->seekable()) {
        return fail(
            "the packet table comes after the audio data, which a pipe cannot go back to; "
            "give the file's name instead",
            error);
      }
      if (to_end) break;
      uint64_t moved = 0;
      if (!in->skip(data_bytes, &moved, error)) return false;
      if (moved < data_bytes) break;
    } else {
      uint64_t moved = 0;
      if (!in->skip(to_end ? UINT64_MAX : chunk_bytes, &moved, error)) return false;
      if (moved < chunk_bytes) break;
    }
  }
  if (!have_desc) return fail("no desc chunk", error);
  if (!have_cookie) return fail("no magic cookie (kuki chunk)", error);
  if (!have_pakt) return fail("no packet table (pakt chunk)", error);
  if (!have_data) return fail("no data chunk", error);
  if (!build_index(desc, config, table, data_start, data_bytes, out, error)) return false;
  out->info = info;
  out->info.layout = layout;
  return in->seek(data_start, error);
}

bool parse_caf(const uint8_t* data, size_t size, AlacTrack* out, std::string* error) {
  InputFile in;
  in.open_memory(data, size, "");
  uint64_t data_end = 0;
  return open_caf(&in, out, &data_end, error) && hold_packets(data, size, out, error);
}

bool read_caf(const std::string& path, AlacTrack* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, &bytes, error)) return false;
  std::string problem;
  if (!parse_caf(bytes.data(), bytes.size(), out, &problem))
    return file_error(path, problem, error);
  return true;
}

bool CafWriter::begin(ByteSink* sink, const StreamConfig& config, std::string* error,
                      bool table_first, uint64_t expected_packets) {
  if (!check_config(config, error)) return false;
  sink_ = sink;
  config_ = config;
  // Streamed into the output when the table can be put ahead of the data afterwards: into room
  // kept for the packets announced, or by moving the data where the output can be read back.
  streaming_ = sink->seekable() && !table_first && (expected_packets != 0 || sink->readable());
  expected_packets_ = expected_packets;
  reserved_bytes_ = 0;
  data_bytes_ = frames_ = 0;
  largest_ = 0;
  short_seen_ = false;
  sizes_.clear();
  spool_.close();
  // A pipe cannot take the packet table after the data: the packets wait in a spool.
  if (!streaming_) return spool_.open(error);
  return write_head(error);
}

bool CafWriter::write_head(std::string* error) {
  std::vector<uint8_t> bytes;
  ByteWriter w(&bytes);
  auto chunk = [&](uint32_t type, uint64_t size) {
    w.be32(type);
    w.be64(size);
  };
  const StreamConfig& c = config_;
  w.be32(kCaff);
  w.be16(kCafVersion);
  w.be16(0);

  chunk(kDesc, kDescBytes);
  const double rate = static_cast<double>(c.sampling_rate);
  uint64_t rate_bits = 0;
  std::memcpy(&rate_bits, &rate, sizeof(rate_bits));
  w.be64(rate_bits);
  w.be32(kAlac);
  w.be32(caf_format_flags(c.sample_bits));
  w.be32(0);  // bytes per packet: variable
  w.be32(c.samples_per_frame);
  w.be32(c.channel_count);
  w.be32(0);  // bits per channel: none for a compressed format

  if (info_.layout.present || c.channel_count > 2) {
    ChannelLayout layout = info_.layout;
    if (!layout.present) layout.tag = caf_channel_layout_tag(c.channel_count);
    std::vector<uint8_t> body;
    write_channel_layout(layout, &body);
    chunk(kChan, body.size());
    w.bytes(body.data(), body.size());
  }

  md5_at_ = 0;
  if (!info_.tags.empty() || !info_.md5.empty() || reserve_md5_) {
    size_t md5_in_body = 0;
    const std::vector<uint8_t> body = build_caf_info(info_, reserve_md5_, &md5_in_body);
    chunk(kInfo, body.size());
    if (reserve_md5_) md5_at_ = sink_->position() + w.pos() + md5_in_body;
    w.bytes(body.data(), body.size());
  }

  chunk(kKuki, kAlacCookieBytes);
  cookie_at_ = sink_->position() + w.pos();
  uint8_t cookie[kAlacCookieBytes];
  write_alac_cookie(c, cookie);
  w.bytes(cookie, kAlacCookieBytes);
  if (streaming_ && expected_packets_ != 0) {
    // Room for the packet table ahead of the data, so that a reader that cannot seek finds it
    // first: each size takes at most kMaxVarintBytes, and a 'free' chunk takes what is left.
    reserved_at_ = sink_->position() + w.pos();
    reserved_bytes_ =
        2 * kChunkHeaderBytes + kPaktHeaderBytes + kMaxVarintBytes * expected_packets_;
    chunk(kFree, reserved_bytes_ - kChunkHeaderBytes);
    w.zeros(static_cast<size_t>(reserved_bytes_ - kChunkHeaderBytes));
  }
  if (streaming_) {
    data_chunk_at_ = sink_->position() + w.pos();
    data_size_at_ = data_chunk_at_ + 4;
    chunk(kData, kEditCountBytes);
    w.be32(0);  // edit count
  }
  return sink_->write(bytes.data(), bytes.size(), error);
}

bool CafWriter::add_packet(const uint8_t* bytes, uint32_t size, uint32_t frames,
                           std::string* error) {
  if (frames == 0 || frames > config_.samples_per_frame || short_seen_) {
    return fail("packet " + std::to_string(sizes_.size()) + " carries " + std::to_string(frames) +
                    " frames; CAF allows a short packet only at the end",
                error);
  }
  short_seen_ = frames < config_.samples_per_frame;
  sizes_.push_back(size);
  data_bytes_ += size;
  frames_ += frames;
  if (size > largest_) largest_ = size;
  if (spool_.is_open()) return spool_.write(bytes, size, error);
  return sink_->write(bytes, size, error);
}

std::vector<uint8_t> CafWriter::packet_table(uint32_t priming) const {
  std::vector<uint8_t> bytes;
  ByteWriter w(&bytes);
  const uint64_t packets = sizes_.size();
  const uint64_t full = packets * config_.samples_per_frame;
  w.be32(kPakt);
  w.be64(0);
  w.be64(packets);
  w.be64(frames_ - priming);
  w.be32(priming);
  w.be32(static_cast<uint32_t>(full - frames_));
  for (uint32_t s : sizes_) write_varint(&w, s);
  w.patch_be64(4, bytes.size() - kChunkHeaderBytes);
  return bytes;
}

bool CafWriter::write_packet_table(uint32_t priming, std::string* error) {
  // Into the room kept ahead of the data, the rest of it a 'free' chunk; else after the data.
  std::vector<uint8_t> table = packet_table(priming);
  if (reserved_bytes_ != 0) {
    const bool fits = table.size() + kChunkHeaderBytes <= reserved_bytes_;
    const uint64_t free_at = fits ? table.size() : 0;
    std::vector<uint8_t> room = fits ? table : std::vector<uint8_t>();
    ByteWriter w(&room);
    w.be32(kFree);
    w.be64(reserved_bytes_ - free_at - kChunkHeaderBytes);
    room.resize(static_cast<size_t>(reserved_bytes_), 0);
    if (!sink_->write_at(reserved_at_, room.data(), room.size(), error)) return false;
    if (fits) return true;
  }
  if (streaming_ && sink_->readable()) {
    // Ahead of the data chunk, which moves up by the table's size.
    if (!insert_before(sink_, data_chunk_at_, table, error)) return false;
    data_size_at_ += table.size();
    return true;
  }
  return sink_->write(table.data(), table.size(), error);
}

bool CafWriter::finish(uint32_t priming, std::string* error) {
  if (priming > frames_ || priming > INT32_MAX) {
    return fail("priming frames exceed the stream or CAF's 32-bit field", error);
  }
  // The whole-stream figures of the configuration: largest packet and mean bit rate.
  config_.frame_byte_limit = largest_;
  if (frames_ != 0) {
    const uint64_t bitrate = data_bytes_ * 8 * config_.sampling_rate / frames_;
    config_.mean_bitrate = static_cast<uint32_t>(bitrate < UINT32_MAX ? bitrate : UINT32_MAX);
  }
  uint8_t cookie[kAlacCookieBytes];
  write_alac_cookie(config_, cookie);
  if (streaming_) {
    uint8_t size[8];
    const uint64_t data_chunk = kEditCountBytes + data_bytes_;
    for (int i = 0; i < 8; ++i) size[i] = static_cast<uint8_t>(data_chunk >> (56 - 8 * i));
    const bool md5_due = md5_at_ != 0 && info_.md5.size() == Md5::kHexDigits;
    return write_packet_table(priming, error) &&
           sink_->write_at(data_size_at_, size, sizeof size, error) &&
           (!md5_due || sink_->write_at(md5_at_, info_.md5.data(), info_.md5.size(), error)) &&
           sink_->write_at(cookie_at_, cookie, sizeof cookie, error);
  }
  if (!write_head(error) || !write_packet_table(priming, error)) return false;
  std::vector<uint8_t> bytes;
  ByteWriter w(&bytes);
  w.be32(kData);
  w.be64(kEditCountBytes + data_bytes_);
  w.be32(0);  // edit count
  return sink_->write(bytes.data(), bytes.size(), error) && spool_.drain_into(sink_, error);
}

bool build_caf(const AlacTrack& track, std::vector<uint8_t>* out, std::string* error) {
  if (!check_track(track, error)) return false;
  out->clear();
  MemorySink sink(out);
  CafWriter writer;
  writer.set_info(track.info);
  // Packet table first: the layout readers that cannot seek take.
  if (!writer.begin(&sink, track.config, error, true)) return false;
  for (size_t i = 0; i < track.packets.size(); ++i) {
    const PacketRecord& p = track.packets[i];
    if (!writer.add_packet(track.packet_data(i), p.size, p.frames, error)) return false;
  }
  if (!writer.finish(track.priming_frames, error)) return false;
  // The writer fills in the whole-stream figures; a track in memory keeps its own.
  const size_t at = static_cast<size_t>(writer.cookie_offset());
  write_alac_cookie(track.config, out->data() + at);
  return true;
}

bool write_caf(const std::string& path, const AlacTrack& track, std::string* error) {
  std::vector<uint8_t> bytes;
  std::string problem;
  if (!build_caf(track, &bytes, &problem)) return file_error(path, problem, error);
  return write_file_atomic(path, bytes, error);
}

}  // namespace media
