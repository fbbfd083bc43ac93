// The 24-byte ALAC stream configuration as files store it: StreamConfig's fields in order,
// each big-endian at its own width.
#include "media_types.h"

#include "alac_intops.h"
#include "byte_reader.h"
#include "track_checks.h"
#ifdef ALAC_MEDIA_SSE2
#include "x86/interleave_sse2.h"
#endif

namespace media {

// Each put emits the low bytes of its value, most significant first, and moves at along. The
// widths add up to 4 + 6 x 1 + 2 + 3 x 4 = 24 bytes, exactly kAlacCookieBytes, which is why
// nothing checks at against the end of out; a changed width or an added field breaks that.
void write_alac_cookie(const StreamConfig& c, uint8_t out[kAlacCookieBytes]) {
  size_t at = 0;
  auto put = [&](uint32_t v, size_t bytes) {
    // Testing before the decrement lets the unsigned i reach 0 and stop there. A two-byte 0x0102
    // goes out as 01 then 02.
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

// The reads must keep the same order and widths as the puts in write_alac_cookie, since each one
// starts where the last ended. Values are taken as found; check_config judges them.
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

// Returning false lets a check report and leave in one statement. A null problem drops the text
// but still fails.
bool fail(const std::string& text, std::string* problem) {
  if (problem) *problem = text;
  return false;
}

}  // namespace

// The 0 for any other depth doubles as the "unsupported" answer that check_config tests for, so a
// depth added here is also accepted there.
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
  // With a length of 0, the range 1..samples_per_frame in check_track would admit no packet at
  // all.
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

// Stops at the first problem found. The configuration goes first because the packet checks measure
// against its samples_per_frame.
bool check_track(const AlacTrack& t, std::string* problem) {
  if (!check_config(t.config, problem)) return false;
  uint64_t frames = 0;
  for (size_t i = 0; i < t.packets.size(); ++i) {
    const PacketRecord& p = t.packets[i];
    // An empty data means that only the index is held and offsets refer to the file, so there is
    // no range to test. Comparing size with the room left after offset avoids a sum that could
    // wrap, and testing offset first keeps the subtraction from going below zero: with 100 bytes
    // held, offset 90 and size 20, 20 > 10 fails.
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
  // Packets of 4096 and 1000 frames must match, say, 5096 valid and 0 priming frames.
  // remainder_frames takes no part in the sum.
  if (frames != t.valid_frames + t.priming_frames) {
    return fail("packets carry " + std::to_string(frames) + " frames but the track claims " +
                    std::to_string(t.valid_frames) + " valid and " +
                    std::to_string(t.priming_frames) + " priming frames",
                problem);
  }
  return true;
}

// Turns an index of file offsets into a track held in memory. Packets of 10 and 20 bytes at file
// offsets 1000 and 5000 end up at offsets 0 and 10 of out->data. On failure out keeps only the
// packets before the bad one.
bool hold_packets(const uint8_t* data, size_t size, AlacTrack* out, std::string* problem) {
  std::vector<PacketRecord> index;
  // The old index has to move out first, because add_packet appends to out->packets while this
  // loop is still reading the file offsets.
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

// A little-endian word of kInBytes, sign-extended: 2 and 4 bytes by one unaligned load.
template <uint32_t kInBytes>
int32_t load_word(const uint8_t* p) {
  if constexpr (kInBytes == 2) {
    return static_cast<int16_t>(alac::load_le16(p));
  } else if constexpr (kInBytes == 4) {
    return static_cast<int32_t>(alac::load_le32(p));
  } else {
    const uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    // Moves the 24-bit sign bit up to bit 31 so that the shift back down copies it: FF FF FF
    // becomes 0xFFFFFF00, then -1.
    return static_cast<int32_t>(v << 8) >> 8;
  }
}

// Stores values already shifted into place, kBytes per sample, little-endian.
template <uint32_t kBytes>
void store_le(uint8_t* p, uint32_t v) {
  if constexpr (kBytes == 2) {
    alac::store_le16(p, v);
  } else if constexpr (kBytes == 4) {
    alac::store_le32(p, v);
  } else {
    for (uint32_t b = 0; b < kBytes; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

// Two planar channels of 16-bit words, interleaved: the usual stereo case, eight frames a step
// on x86-64.
void interleave_16(const uint8_t* first, const uint8_t* second, uint32_t count, uint8_t* out) {
  uint32_t i = 0;
#ifdef ALAC_MEDIA_SSE2
  // Returns how many frames it has done; the loop below finishes the rest, or does them all where
  // SSE2 is not built in.
  i = x86::interleave_16_sse2(first, second, count, out);
#endif
  for (; i < count; ++i) {
    store_le<2>(out + 4 * i, static_cast<uint32_t>(load_word<2>(first + 2 * i)));
    store_le<2>(out + 4 * i + 2, static_cast<uint32_t>(load_word<2>(second + 2 * i)));
  }
}

// One pass over a block of words, one loop per word width and output width so that the
// compiler unrolls the byte loads and stores. kShifted false: both shifts are 0 (words already
// at the sample's position and width, the usual case), and the loop moves the words as they are.
template <uint32_t kInBytes, uint32_t kOutBytes, bool kShifted>
void convert_block(const SampleWords& words, const uint32_t* source, uint32_t first, uint32_t count,
                   uint32_t up, uint8_t* out) {
  const uint32_t channels = words.channels;
  // For two planar channels of 4096 16-bit words, channel_step is 8192 and frame_step 2;
  // interleaved, they are 2 and 4. Widening to size_t comes before the multiplication, so large
  // blocks do not wrap in 32 bits.
  const size_t channel_step = words.planar ? size_t{words.frames} * kInBytes : kInBytes;
  const size_t frame_step = words.planar ? kInBytes : size_t{channels} * kInBytes;
  const uint32_t down = kShifted ? words.shift : 0;
  // Makes both shifts a known zero in this variant, whatever the caller passed.
  if (!kShifted) up = 0;
  const auto from = [source](uint32_t c) { return source != nullptr ? source[c] : c; };
  const uint8_t* base = words.data + size_t{first} * frame_step;
  if constexpr (kInBytes == 2 && kOutBytes == 2 && !kShifted) {
    if (channels == 2 && words.planar) {
      interleave_16(base + from(0) * channel_step, base + from(1) * channel_step, count, out);
      return;
    }
  }
  for (uint32_t c = 0; c < channels; ++c) {
    const uint8_t* src = base + from(c) * channel_step;
    uint8_t* dst = out + c * kOutBytes;
    for (uint32_t i = 0; i < count; ++i) {
      // The shift down is on the signed value and keeps the sign; the shift up is on the unsigned
      // one, where moving out high bits is well defined. With down and up both 4, 0x12345F becomes
      // 0x12345 and then 0x123450.
      const int32_t sample = load_word<kInBytes>(src) >> down;
      store_le<kOutBytes>(dst, static_cast<uint32_t>(sample) << up);
      src += frame_step;
      dst += size_t{channels} * kOutBytes;
    }
  }
}

using ConvertFn = void (*)(const SampleWords&, const uint32_t*, uint32_t, uint32_t, uint32_t,
                           uint8_t*);

// Together with converter, turns run-time widths into template arguments, so the choice is made
// once per call and not per sample. Any width other than 2 or 3 is handled as 4.
template <uint32_t kInBytes, bool kShifted>
ConvertFn converter_for_output(uint32_t out_bytes) {
  switch (out_bytes) {
    case 2:
      return convert_block<kInBytes, 2, kShifted>;
    case 3:
      return convert_block<kInBytes, 3, kShifted>;
    default:
      return convert_block<kInBytes, 4, kShifted>;
  }
}

template <bool kShifted>
ConvertFn converter(uint32_t in_bytes, uint32_t out_bytes) {
  switch (in_bytes) {
    case 2:
      return converter_for_output<2, kShifted>(out_bytes);
    case 3:
      return converter_for_output<3, kShifted>(out_bytes);
    default:
      return converter_for_output<4, kShifted>(out_bytes);
  }
}

}  // namespace

void words_to_le(const SampleWords& words, const uint32_t* source, uint32_t first, uint32_t count,
                 uint32_t out_bytes, uint32_t up, uint8_t* out) {
  // Either shift alone needs the shifting variant, as the other one ignores both. A mere change of
  // width does not count as a shift.
  const bool shifted = words.shift != 0 || up != 0;
  (shifted ? converter<true>(words.word_bytes, out_bytes)
           : converter<false>(words.word_bytes, out_bytes))(words, source, first, count, up, out);
}

int32_t word_sample(const SampleWords& words, uint32_t channel, uint32_t frame) {
  const size_t index = words.planar ? size_t{channel} * words.frames + frame
                                    : size_t{frame} * words.channels + channel;
  const uint8_t* p = words.data + index * words.word_bytes;
  uint32_t v = 0;
  // Builds the word byte by byte, so the result is the same on any host byte order.
  for (uint32_t b = 0; b < words.word_bytes; ++b) v |= uint32_t{p[b]} << (8 * b);
  // Sign-extend from the word's width, then take the sample out of the word's low bits.
  const uint32_t unused = 32 - 8 * words.word_bytes;
  // For the two bytes 00 80, unused is 16: 0x8000 moves up to 0x80000000 and comes back as -32768
  // before words.shift applies. For four-byte words unused is 0.
  return (static_cast<int32_t>(v << unused) >> unused) >> words.shift;
}

}  // namespace media
