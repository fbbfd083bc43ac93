// The 24-byte ALAC stream configuration as files store it: StreamConfig's fields in order,
// each big-endian at its own width.
#include "media_types.h"

#include "byte_reader.h"
#include "track_checks.h"

namespace media {

// Writes through a running index, so the order of the put calls is the stored layout and must
// match read_alac_cookie call for call. The widths add up to 4 + 6 x 1 + 2 + 3 x 4 = 24, which is
// kAlacCookieBytes; out must have room for all of them.
void write_alac_cookie(const StreamConfig& c, uint8_t out[kAlacCookieBytes]) {
  size_t at = 0;
  auto put = [&](uint32_t v, size_t bytes) {
    // i runs from bytes - 1 down to 0, so the top byte goes out first: 4096 in 4 bytes becomes 00
    // 00 10 00. Bits above the given width are dropped.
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

// Only unpacks. No value is judged here, so a caller passes the result to check_config before
// relying on it, as parse_alac_entry does.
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

// Returns false so that a check can report and leave in one statement. A null problem drops the
// text.
bool fail(const std::string& text, std::string* problem) {
  if (problem) *problem = text;
  return false;
}

}  // namespace

// The 0 for other depths doubles as the mark of an unsupported one: check_config uses it as its
// depth test, so a depth added here is also admitted there.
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
  // check_track needs 1..samples_per_frame frames in each packet, a range that would be empty with
  // a length of 0.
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
    // Byte ranges are tested only when data is held; an index that points into a file passes.
    // Comparing size with what is left after offset avoids the wrap that offset + size could hit.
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
  // The sum must match exactly: packets of 4096, 4096 and 1000 frames need valid and priming
  // frames that add up to 9192.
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
  // The old index is moved aside because add_packet rebuilds packets with offsets counted in
  // out->data. The input must not point into out->data, which is emptied next. On failure out
  // keeps just the packets copied so far.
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

namespace {

template <uint32_t kInBytes>
int32_t load_word(const uint8_t* p) {
  uint32_t v = 0;
  for (uint32_t b = 0; b < kInBytes; ++b) v |= uint32_t{p[b]} << (8 * b);
  constexpr uint32_t kUnused = 32 - 8 * kInBytes;
  // Moves the word to the top of the 32 bits so that the signed right shift copies its sign bit
  // down: the 3-byte word FF FF FF becomes 0xFFFFFF00 and then -1.
  return static_cast<int32_t>(v << kUnused) >> kUnused;
}

// One loop per word width and output width, so the compiler unrolls the byte loads and stores.
template <uint32_t kInBytes, uint32_t kOutBytes>
void words_to_le_of(const SampleWords& words, uint32_t first, uint32_t count, uint8_t* out) {
  // With 2 channels of 4096 frames in 3-byte words, planar data steps 12288 bytes between channels
  // and 3 between frames; interleaved data steps 3 and 6. The size_t factors keep the products
  // from wrapping at 32 bits.
  const size_t channel_step = words.planar ? size_t{words.frames} * kInBytes : kInBytes;
  const size_t frame_step = words.planar ? kInBytes : size_t{words.channels} * kInBytes;
  for (uint32_t i = first; i < first + count; ++i) {
    const uint8_t* frame = words.data + size_t{i} * frame_step;
    for (uint32_t c = 0; c < words.channels; ++c) {
      const auto v =
          static_cast<uint32_t>(load_word<kInBytes>(frame + c * channel_step) >> words.shift);
      // Stores the low kOutBytes bytes, lowest first, so a sample must fit that width to survive;
      // a wider output gets copies of the sign.
      for (uint32_t b = 0; b < kOutBytes; ++b) out[b] = static_cast<uint8_t>(v >> (8 * b));
      out += kOutBytes;
    }
  }
}

template <uint32_t kInBytes>
void words_to_le_from(const SampleWords& words, uint32_t first, uint32_t count, uint32_t out_bytes,
                      uint8_t* out) {
  // Turns the run-time width into a template argument. Anything but 2 or 3 is handled as 4, and
  // out must hold count x channels x out_bytes bytes.
  switch (out_bytes) {
    case 2:
      return words_to_le_of<kInBytes, 2>(words, first, count, out);
    case 3:
      return words_to_le_of<kInBytes, 3>(words, first, count, out);
    default:
      return words_to_le_of<kInBytes, 4>(words, first, count, out);
  }
}

}  // namespace

void words_to_le(const SampleWords& words, uint32_t first, uint32_t count, uint32_t out_bytes,
                 uint8_t* out) {
  switch (words.word_bytes) {
    case 2:
      return words_to_le_from<2>(words, first, count, out_bytes, out);
    case 3:
      return words_to_le_from<3>(words, first, count, out_bytes, out);
    default:
      return words_to_le_from<4>(words, first, count, out_bytes, out);
  }
}

int32_t word_sample(const SampleWords& words, uint32_t channel, uint32_t frame) {
  // Finds one sample by the same layout rule as words_to_le_of, but with the width read at run
  // time, so it suits single lookups rather than bulk copying.
  const size_t index = words.planar ? size_t{channel} * words.frames + frame
                                    : size_t{frame} * words.channels + channel;
  const uint8_t* p = words.data + index * words.word_bytes;
  uint32_t v = 0;
  for (uint32_t b = 0; b < words.word_bytes; ++b) v |= uint32_t{p[b]} << (8 * b);
  // Sign-extend from the word's width, then take the sample out of the word's low bits.
  const uint32_t unused = 32 - 8 * words.word_bytes;
  return (static_cast<int32_t>(v << unused) >> unused) >> words.shift;
}

}  // namespace media
