// The 24-byte ALAC stream configuration as files store it: StreamConfig's fields in order,
// each big-endian at its own width.
#include "media_types.h"

#include "byte_reader.h"
#include "track_checks.h"

namespace media {

void write_alac_cookie(const StreamConfig& c, uint8_t out[kAlacCookieBytes]) {
  size_t at = 0;
  auto put = [&](uint32_t v, size_t bytes) {
    for (size_t i = bytes; i-- > 0;) out[at++] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(c.samples_per_frame, 4);
  put(c.format_version, 1);
  put(c.sample_bits, 1);
  put(c.history_mult, 1);
  put(c.history_init, 1);
  put(c.rice_limit, 1);
  put(c.channel_count, 1);
  put(c.run_limit, 2);
  put(c.frame_byte_limit, 4);
  put(c.mean_bitrate, 4);
  put(c.sampling_rate, 4);
}

StreamConfig read_alac_cookie(const uint8_t in[kAlacCookieBytes]) {
  ByteReader r(in, kAlacCookieBytes);
  StreamConfig c{};
  c.samples_per_frame = r.be32();
  c.format_version = r.u8();
  c.sample_bits = r.u8();
  c.history_mult = r.u8();
  c.history_init = r.u8();
  c.rice_limit = r.u8();
  c.channel_count = r.u8();
  c.run_limit = r.be16();
  c.frame_byte_limit = r.be32();
  c.mean_bitrate = r.be32();
  c.sampling_rate = r.be32();
  return c;
}

namespace {

bool fail(const std::string& text, std::string* problem) {
  if (problem) *problem = text;
  return false;
}

}  // namespace

uint32_t caf_format_flags(uint32_t sample_bits) {
  switch (sample_bits) {
    case 16:
      return 1;
    case 20:
      return 2;
    case 24:
      return 3;
    case 32:
      return 4;
    default:
      return 0;
  }
}

bool check_config(const StreamConfig& config, std::string* problem) {
  if (config.channel_count == 0 || config.channel_count > alac::kMaxChannels) {
    return fail("stream configuration gives " + std::to_string(config.channel_count) +
                    " channels (1 to 8 are supported)",
                problem);
  }
  if (caf_format_flags(config.sample_bits) == 0) {
    return fail("stream configuration gives an unsupported depth of " +
                    std::to_string(config.sample_bits) + " bits",
                problem);
  }
  if (config.samples_per_frame == 0) {
    return fail("stream configuration gives a frame length of 0", problem);
  }
  if (config.sampling_rate == 0 || config.sampling_rate > kMaxSampleRate) {
    return fail("stream configuration gives a sample rate of " +
                    std::to_string(config.sampling_rate) + " Hz (1 to " +
                    std::to_string(kMaxSampleRate) + " can be written to PCM files)",
                problem);
  }
  return true;
}

bool check_track(const AlacTrack& t, std::string* problem) {
  if (!check_config(t.config, problem)) return false;
  uint64_t frames = 0;
  for (size_t i = 0; i < t.packets.size(); ++i) {
    const PacketRecord& p = t.packets[i];
    if (!t.data.empty() && (p.offset > t.data.size() || p.size > t.data.size() - p.offset)) {
      return fail("packet " + std::to_string(i) + " lies outside the track data", problem);
    }
    if (p.frames == 0 || p.frames > t.config.samples_per_frame) {
      return fail("packet " + std::to_string(i) + " carries " + std::to_string(p.frames) +
                      " frames, outside 1.." + std::to_string(t.config.samples_per_frame),
                  problem);
    }
    frames += p.frames;
  }
  if (frames != t.valid_frames + t.priming_frames) {
    return fail("packets carry " + std::to_string(frames) + " frames but the track claims " +
                    std::to_string(t.valid_frames) + " valid and " +
                    std::to_string(t.priming_frames) + " priming frames",
                problem);
  }
  return true;
}

bool hold_packets(const uint8_t* data, size_t size, AlacTrack* out, std::string* problem) {
  std::vector<PacketRecord> index;
  index.swap(out->packets);
  out->data.clear();
  for (size_t i = 0; i < index.size(); ++i) {
    const PacketRecord& p = index[i];
    if (p.offset > size || p.size > size - p.offset) {
      return fail("packet " + std::to_string(i) + " at byte " + std::to_string(p.offset) +
                      " runs past the end of the file",
                  problem);
    }
    out->add_packet(data + p.offset, p.size, p.frames);
  }
  return true;
}

}  // namespace media
