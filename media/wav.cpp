// WAV (RIFF/WAVE) PCM reading and writing.
//
// Samples sit little-endian in containers of 16, 24 or 32 bits; a depth below the container
// (20 in 24) occupies the container's top bits, so reading shifts it down arithmetically and
// writing shifts it up. Unknown chunks are skipped, each padded to an even size.
#include "wav.h"

#include "alac_format.h"
#include "byte_reader.h"
#include "byte_writer.h"
#include "channel_map.h"
#include "file_io.h"

namespace media {

namespace {

constexpr uint32_t kRiff = fourcc("RIFF");
constexpr uint32_t kWave = fourcc("WAVE");
constexpr uint32_t kFmt = fourcc("fmt ");
constexpr uint32_t kData = fourcc("data");

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint32_t kRiffHeaderBytes = 12;  // "RIFF", size, "WAVE"
constexpr uint32_t kChunkHeaderBytes = 8;  // id, little-endian size
constexpr uint32_t kPlainFmtBytes = 16;
constexpr uint32_t kExtensibleFmtBytes = 40;  // plain fields, cbSize, valid bits, mask, GUID
constexpr uint16_t kExtensionBytes = 22;      // cbSize of WAVE_FORMAT_EXTENSIBLE
using alac::kMaxChannels;
constexpr uint32_t kGuidBytes = 16;
// KSDATAFORMAT_SUBTYPE_PCM: the format tag 1 in the first two bytes, then a fixed tail.
constexpr uint8_t kPcmSubformat[kGuidBytes] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint64_t kMaxRiffBytes = 0xFFFFFFFFu;

bool fail(const std::string& problem, std::string* error) {
  if (error) *error = problem;
  return false;
}

bool supported_depth(uint32_t bits) {
  return bits == 16 || bits == 20 || bits == 24 || bits == 32;
}
uint32_t container_bits(uint32_t bits) {
  return bits == 20 ? 24 : bits;
}
uint32_t popcount(uint32_t v) {
  uint32_t n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

struct Format {
  uint16_t tag = 0;
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t block_align = 0;
  uint32_t container_bits = 0;
  uint32_t valid_bits = 0;
  uint32_t channel_mask = 0;
};

bool parse_fmt(ByteReader r, Format* f, std::string* error) {
  if (r.size() < kPlainFmtBytes) return fail("fmt chunk is shorter than 16 bytes", error);
  f->tag = r.le16();
  f->channels = r.le16();
  f->sample_rate = r.le32();
  r.le32();  // byte rate: derived, not trusted
  f->block_align = r.le16();
  const uint32_t bits = r.le16();
  f->valid_bits = bits;
  if (f->tag == kFormatExtensible) {
    if (r.size() < kExtensibleFmtBytes || r.le16() < kExtensionBytes) {
      return fail("WAVE_FORMAT_EXTENSIBLE fmt chunk is too short", error);
    }
    f->valid_bits = r.le16();
    f->channel_mask = r.le32();
    for (uint32_t i = 0; i < kGuidBytes; ++i) {
      if (r.u8() != kPcmSubformat[i]) return fail("sub-format is not integer PCM", error);
    }
    if (f->valid_bits == 0) f->valid_bits = bits;  // 0: every container bit is valid
  } else if (f->tag != kFormatPcm) {
    return fail("format tag " + std::to_string(f->tag) + " is not integer PCM", error);
  }
  if (f->channels == 0) return fail("fmt chunk gives zero channels", error);
  if (f->channels > kMaxChannels) {
    return fail(std::to_string(f->channels) + " channels (at most 8 are supported)", error);
  }
  if (f->sample_rate == 0) return fail("fmt chunk gives a sample rate of 0", error);
  // A plain header gives the depth; its container is the depth rounded up to whole bytes.
  f->container_bits = (bits + 7) / 8 * 8;
  if (f->container_bits != 16 && f->container_bits != 24 && f->container_bits != 32) {
    return fail(std::to_string(bits) + "-bit samples are not supported", error);
  }
  if (!supported_depth(f->valid_bits) || f->valid_bits > f->container_bits) {
    return fail(std::to_string(f->valid_bits) + " valid bits in " +
                    std::to_string(f->container_bits) + "-bit samples are not supported",
                error);
  }
  if (f->block_align != f->channels * f->container_bits / 8) {
    return fail("block align " + std::to_string(f->block_align) + " does not match " +
                    std::to_string(f->channels) + " channels of " +
                    std::to_string(f->container_bits) + " bits",
                error);
  }
  // The header's 32-bit byte rate must be able to hold rate x block size.
  if (uint64_t{f->sample_rate} * f->block_align > UINT32_MAX) {
    return fail("sample rate " + std::to_string(f->sample_rate) + " is too high", error);
  }
  return true;
}

}  // namespace

bool parse_wav(const uint8_t* data, size_t size, PcmAudio* out, std::string* error) {
  ByteReader file(data, size);
  if (size < kRiffHeaderBytes || file.be32() != kRiff) return fail("not a RIFF file", error);
  const uint32_t riff_bytes = file.le32();
  if (file.be32() != kWave) return fail("RIFF file is not WAVE", error);
  if (riff_bytes < 4)
    return fail("RIFF size " + std::to_string(riff_bytes) + " is too small", error);
  if (!file.has(riff_bytes - 4)) {
    return fail("RIFF size " + std::to_string(riff_bytes) + " runs past the end of the file",
                error);
  }
  ByteReader body = file.take(riff_bytes - 4);

  Format format;
  bool have_fmt = false;
  ByteReader samples;
  bool have_data = false;
  while (body.remaining() > 0) {
    if (!body.has(kChunkHeaderBytes)) return fail("truncated chunk header", error);
    const uint32_t id = body.be32();
    const uint32_t chunk_bytes = body.le32();
    if (!body.has(chunk_bytes)) {
      return fail(
          "chunk of " + std::to_string(chunk_bytes) + " bytes runs past the end of the file",
          error);
    }
    ByteReader chunk = body.take(chunk_bytes);
    // A pad byte follows an odd size; a missing one at the very end is tolerated.
    if ((chunk_bytes & 1) && body.remaining() > 0) body.skip(1);
    // The first fmt and data chunks count; others are skipped.
    if (id == kFmt && !have_fmt) {
      if (!parse_fmt(chunk, &format, error)) return false;
      have_fmt = true;
    } else if (id == kData && !have_data) {
      samples = chunk;
      have_data = true;
    }
  }
  if (!have_fmt) return fail("no fmt chunk", error);
  if (!have_data) return fail("no data chunk", error);

  const uint32_t container_bytes = format.container_bits / 8;
  const uint32_t down = format.container_bits - format.valid_bits;
  // A trailing partial frame is ignored.
  const size_t frames = samples.size() / format.block_align;
  out->channels = format.channels;
  out->sample_rate = format.sample_rate;
  out->bits_per_sample = format.valid_bits;
  out->channel_mask = format.channel_mask;
  out->samples.resize(frames * format.channels);
  const uint8_t* p = samples.data();
  for (int32_t& s : out->samples) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < container_bytes; ++b) v |= static_cast<uint32_t>(p[b]) << (8 * b);
    p += container_bytes;
    // Left-justify in 32 bits, then sign-extend down to the valid depth.
    const uint32_t left = v << (32 - format.container_bits);
    s = static_cast<int32_t>(left) >> (32 - format.container_bits + down);
  }
  return true;
}

bool read_wav(const std::string& path, PcmAudio* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, &bytes, error)) return false;
  std::string problem;
  if (!parse_wav(bytes.data(), bytes.size(), out, &problem)) {
    return file_error(path, problem, error);
  }
  return true;
}

bool build_wav(const PcmAudio& pcm, std::vector<uint8_t>* out, std::string* error) {
  if (pcm.channels == 0 || pcm.channels > kMaxChannels) {
    return fail(std::to_string(pcm.channels) + " channels (1 to 8 are supported)", error);
  }
  if (!supported_depth(pcm.bits_per_sample)) {
    return fail(std::to_string(pcm.bits_per_sample) + "-bit samples are not supported", error);
  }
  if (pcm.sample_rate == 0) return fail("sample rate of 0", error);
  if (pcm.samples.size() % pcm.channels != 0) {
    return fail("sample count is not a whole number of frames", error);
  }
  const uint32_t bits = pcm.bits_per_sample;
  const int64_t lowest = -(int64_t{1} << (bits - 1));
  const int64_t highest = (int64_t{1} << (bits - 1)) - 1;
  for (int32_t s : pcm.samples) {
    if (s < lowest || s > highest) {
      return fail(
          "sample value " + std::to_string(s) + " does not fit " + std::to_string(bits) + " bits",
          error);
    }
  }
  const uint32_t container = container_bits(bits);
  const uint32_t block_align = pcm.channels * container / 8;
  const uint64_t data_bytes = static_cast<uint64_t>(pcm.samples.size()) * (container / 8);
  const bool extensible = pcm.channels > 2 || bits != 16;
  const uint32_t fmt_bytes = extensible ? kExtensibleFmtBytes : kPlainFmtBytes;
  const uint64_t riff_bytes =
      4 + kChunkHeaderBytes + fmt_bytes + kChunkHeaderBytes + data_bytes + (data_bytes & 1);
  if (riff_bytes > kMaxRiffBytes) return fail("audio too long for a WAV file", error);
  const uint64_t byte_rate = uint64_t{pcm.sample_rate} * block_align;
  if (byte_rate > UINT32_MAX) return fail("sample rate too high for a WAV file", error);

  out->clear();
  out->reserve(static_cast<size_t>(riff_bytes + kChunkHeaderBytes));
  ByteWriter w(out);
  w.be32(kRiff);
  w.le32(static_cast<uint32_t>(riff_bytes));
  w.be32(kWave);
  w.be32(kFmt);
  w.le32(fmt_bytes);
  w.le16(extensible ? kFormatExtensible : kFormatPcm);
  w.le16(pcm.channels);
  w.le32(pcm.sample_rate);
  w.le32(static_cast<uint32_t>(byte_rate));
  w.le16(block_align);
  w.le16(container);
  if (extensible) {
    // The caller's mask when it names one speaker per channel, else the standard one.
    const bool mask_fits = popcount(pcm.channel_mask) == pcm.channels;
    w.le16(kExtensionBytes);
    w.le16(bits);
    w.le32(mask_fits ? pcm.channel_mask : wav_channel_mask(pcm.channels));
    w.bytes(kPcmSubformat, kGuidBytes);
  }
  w.be32(kData);
  w.le32(static_cast<uint32_t>(data_bytes));
  const uint32_t up = container - bits;
  for (int32_t s : pcm.samples) {
    const uint32_t v = static_cast<uint32_t>(s) << up;
    for (uint32_t b = 0; b < container / 8; ++b) w.u8(v >> (8 * b));
  }
  if (data_bytes & 1) w.u8(0);
  return true;
}

bool write_wav(const std::string& path, const PcmAudio& pcm, std::string* error) {
  std::vector<uint8_t> bytes;
  std::string problem;
  if (!build_wav(pcm, &bytes, &problem)) return file_error(path, problem, error);
  return write_file_atomic(path, bytes, error);
}

}  // namespace media
