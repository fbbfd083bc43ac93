// CAF files holding one ALAC track.
//
// Layout written: file header, 'desc', 'chan' (more than two channels), 'kuki' (the 24-byte
// configuration), 'pakt' (packet sizes as variable-length integers), 'data'. ALAC packets all
// hold frames_per_packet frames but the last, so the packet table carries sizes only; the
// last packet's frames follow from the frame totals.
#include "caf.h"

#include <cstring>

#include "byte_reader.h"
#include "byte_writer.h"
#include "channel_map.h"
#include "file_io.h"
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

constexpr uint16_t kCafVersion = 1;
constexpr uint32_t kFileHeaderBytes = 8;    // 'caff', version u16, flags u16
constexpr uint32_t kChunkHeaderBytes = 12;  // type, signed 64-bit size
constexpr uint32_t kDescBytes = 32;
constexpr uint32_t kChanBytes = 12;            // layout tag, bitmap, description count (0)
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

bool read_varint(ByteReader* r, uint32_t* value) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < kMaxVarintBytes; ++i) {
    if (!r->has(1)) return false;
    const uint8_t b = r->u8();
    v = (v << kVarintPayloadBits) | (b & (kVarintMoreFlag - 1));
    if (!(b & kVarintMoreFlag)) {
      if (v > UINT32_MAX) return false;
      *value = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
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

bool parse_pakt(ByteReader r, PacketTable* t, std::string* error) {
  if (r.size() < kPaktHeaderBytes) return fail("packet table is shorter than 24 bytes", error);
  const int64_t packets = static_cast<int64_t>(r.be64());
  const int64_t valid = static_cast<int64_t>(r.be64());
  const int32_t priming = static_cast<int32_t>(r.be32());
  const int32_t remainder = static_cast<int32_t>(r.be32());
  if (packets < 0 || valid < 0 || priming < 0 || remainder < 0) {
    return fail("packet table holds a negative count", error);
  }
  // Every packet size takes at least one byte.
  if (static_cast<uint64_t>(packets) > r.remaining()) {
    return fail("packet table claims " + std::to_string(packets) + " packets but holds " +
                    std::to_string(r.remaining()) + " bytes of sizes",
                error);
  }
  t->packets = static_cast<uint64_t>(packets);
  t->valid_frames = static_cast<uint64_t>(valid);
  t->priming = static_cast<uint32_t>(priming);
  t->remainder = static_cast<uint32_t>(remainder);
  t->sizes.resize(static_cast<size_t>(t->packets));
  for (uint32_t& size : t->sizes) {
    if (!read_varint(&r, &size)) return fail("packet table ends inside a packet size", error);
  }
  return true;
}

}  // namespace

bool parse_caf(const uint8_t* data, size_t size, AlacTrack* out, std::string* error) {
  ByteReader file(data, size);
  if (!file.has(kFileHeaderBytes) || file.be32() != kCaff) return fail("not a CAF file", error);
  const uint16_t version = file.be16();
  file.be16();  // flags
  if (version != kCafVersion) return fail("CAF version " + std::to_string(version), error);

  Desc desc;
  bool have_desc = false;
  bool have_cookie = false;
  StreamConfig config{};
  PacketTable table;
  bool have_pakt = false;
  ByteReader packets;
  bool have_data = false;
  while (file.remaining() > 0) {
    if (!file.has(kChunkHeaderBytes)) return fail("truncated chunk header", error);
    const uint32_t type = file.be32();
    const uint64_t chunk_bytes = file.be64();
    ByteReader chunk;
    if (chunk_bytes == kUnknownSize && type == kData) {
      chunk = file.take(file.remaining());
    } else if (chunk_bytes > INT64_MAX) {
      return fail("chunk " + fourcc_text(type) + " has a negative size", error);
    } else if (!file.has(chunk_bytes)) {
      return fail("chunk " + fourcc_text(type) + " of " + std::to_string(chunk_bytes) +
                      " bytes runs past the end of the file",
                  error);
    } else {
      chunk = file.take(chunk_bytes);
    }
    // The first chunk of each kind counts; unknown kinds are skipped.
    if (type == kDesc && !have_desc) {
      if (chunk.size() < kDescBytes) return fail("desc chunk is shorter than 32 bytes", error);
      chunk.be64();  // sample rate; the configuration carries it too
      desc.format = chunk.be32();
      desc.flags = chunk.be32();
      chunk.be32();  // bytes per packet: 0, packets vary
      desc.frames_per_packet = chunk.be32();
      desc.channels = chunk.be32();
      have_desc = true;
    } else if (type == kKuki && !have_cookie) {
      if (!parse_cookie(chunk, &config, error)) return false;
      have_cookie = true;
    } else if (type == kPakt && !have_pakt) {
      if (!parse_pakt(chunk, &table, error)) return false;
      have_pakt = true;
    } else if (type == kData && !have_data) {
      if (chunk.size() < kEditCountBytes) return fail("data chunk is shorter than 4 bytes", error);
      chunk.skip(kEditCountBytes);
      packets = chunk.take(chunk.remaining());
      have_data = true;
    }
  }
  if (!have_desc) return fail("no desc chunk", error);
  if (desc.format != kAlac)
    return fail("format " + fourcc_text(desc.format) + " is not ALAC", error);
  if (!have_cookie) return fail("no magic cookie (kuki chunk)", error);
  if (!have_pakt) return fail("no packet table (pakt chunk)", error);
  if (!have_data) return fail("no data chunk", error);
  if (!check_config(config, error)) return false;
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
  if (desc.flags != 0 && desc.flags != caf_format_flags(config.sample_bits)) {
    return fail("desc format flags " + std::to_string(desc.flags) + " disagree with a depth of " +
                    std::to_string(config.sample_bits) + " bits",
                error);
  }

  // Packets may not run past the data chunk; bytes after the last packet are ignored.
  uint64_t packet_bytes = 0;
  for (uint32_t s : table.sizes) {
    packet_bytes += s;
    if (packet_bytes > packets.size()) break;  // keeps the sum far from overflow
  }
  if (packet_bytes > packets.size()) {
    return fail("packet table covers " + std::to_string(packet_bytes) +
                    " bytes but the data chunk holds " + std::to_string(packets.size()),
                error);
  }
  // Frames in the packets: full packets, then a last one with 1..frames_per_packet.
  const uint64_t fpp = desc.frames_per_packet;
  const uint64_t total = table.valid_frames + table.priming + table.remainder;
  const uint64_t needed_packets = total == 0 ? 0 : (total - 1) / fpp + 1;
  if (needed_packets != table.packets) {
    return fail("packet table gives " + std::to_string(table.packets) + " packets for " +
                    std::to_string(total) + " frames of " + std::to_string(fpp) + " per packet",
                error);
  }

  out->config = config;
  out->data.assign(packets.data(), packets.data() + packet_bytes);
  out->packet_offsets.resize(table.sizes.size());
  out->packet_sizes = table.sizes;
  out->packet_frames.assign(table.sizes.size(), desc.frames_per_packet);
  uint64_t offset = 0;
  for (size_t i = 0; i < table.sizes.size(); ++i) {
    out->packet_offsets[i] = offset;
    offset += table.sizes[i];
  }
  if (!out->packet_frames.empty()) {
    out->packet_frames.back() = static_cast<uint32_t>(total - fpp * (table.packets - 1));
  }
  out->valid_frames = table.valid_frames;
  out->priming_frames = table.priming;
  out->remainder_frames = table.remainder;
  return check_track(*out, error);
}

bool read_caf(const std::string& path, AlacTrack* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, &bytes, error)) return false;
  std::string problem;
  if (!parse_caf(bytes.data(), bytes.size(), out, &problem))
    return file_error(path, problem, error);
  return true;
}

bool build_caf(const AlacTrack& track, std::vector<uint8_t>* out, std::string* error) {
  if (!check_track(track, error)) return false;
  const StreamConfig& c = track.config;
  for (size_t i = 0; i + 1 < track.packet_frames.size(); ++i) {
    if (track.packet_frames[i] != c.samples_per_frame) {
      return fail(
          "packet " + std::to_string(i) + " is short; CAF allows a short packet only at the end",
          error);
    }
  }
  if (track.priming_frames > INT32_MAX || track.remainder_frames > INT32_MAX) {
    return fail("priming or remainder frames exceed CAF's 32-bit fields", error);
  }
  out->clear();
  ByteWriter w(out);
  auto chunk = [&](uint32_t type, uint64_t bytes) {
    w.be32(type);
    w.be64(bytes);
  };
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

  if (c.channel_count > 2) {
    chunk(kChan, kChanBytes);
    w.be32(caf_channel_layout_tag(c.channel_count));
    w.be32(0);  // channel bitmap: unused with a layout tag
    w.be32(0);  // channel descriptions
  }

  chunk(kKuki, kAlacCookieBytes);
  uint8_t cookie[kAlacCookieBytes];
  write_alac_cookie(c, cookie);
  w.bytes(cookie, kAlacCookieBytes);

  const size_t pakt_at = w.pos();
  chunk(kPakt, 0);
  w.be64(track.packet_sizes.size());
  w.be64(track.valid_frames);
  w.be32(track.priming_frames);
  w.be32(track.remainder_frames);
  for (uint32_t s : track.packet_sizes) write_varint(&w, s);
  w.patch_be64(pakt_at + 4, w.pos() - pakt_at - kChunkHeaderBytes);

  uint64_t packet_bytes = 0;
  for (uint32_t s : track.packet_sizes) packet_bytes += s;
  chunk(kData, kEditCountBytes + packet_bytes);
  w.be32(0);  // edit count
  for (size_t i = 0; i < track.packet_sizes.size(); ++i) {
    w.bytes(track.data.data() + track.packet_offsets[i], track.packet_sizes[i]);
  }
  return true;
}

bool write_caf(const std::string& path, const AlacTrack& track, std::string* error) {
  std::vector<uint8_t> bytes;
  std::string problem;
  if (!build_caf(track, &bytes, &problem)) return file_error(path, problem, error);
  return write_file_atomic(path, bytes, error);
}

}  // namespace media
