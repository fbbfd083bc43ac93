// WAV (RIFF/WAVE and RF64) PCM reading and writing, front to back.
//
// Samples sit little-endian in containers of 16, 24 or 32 bits; a depth below the container
// (20 in 24) occupies the container's top bits, so reading shifts it down arithmetically and
// writing shifts it up. Unknown chunks are skipped, each padded to an even size. A size field
// of 0xFFFFFFFF (or 0 in a file whose RIFF size is unknown too), as programs writing to a pipe
// leave them, means the data runs to the end of the input. Output whose RIFF size would not fit
// 32 bits is written as RF64, its sizes in a 'ds64' chunk.
#include "wav.h"

#include <algorithm>
#include <cstring>

#include "alac_format.h"
#include "byte_reader.h"
#include "byte_writer.h"
#include "channel_map.h"
#include "file_io.h"
#include "tags.h"

namespace media {

namespace {

constexpr uint32_t kRiff = fourcc("RIFF");
constexpr uint32_t kRf64 = fourcc("RF64");
constexpr uint32_t kDs64 = fourcc("ds64");
constexpr uint32_t kWave = fourcc("WAVE");
constexpr uint32_t kFmt = fourcc("fmt ");
constexpr uint32_t kData = fourcc("data");
constexpr uint32_t kList = fourcc("LIST");
constexpr uint32_t kInfoList = fourcc("INFO");
// Chunks that carry nothing of the audio's: padding, and the sample count 'fact' repeats.
constexpr uint32_t kCarryNothing[] = {fourcc("JUNK"), fourcc("junk"), fourcc("PAD "),
                                      fourcc("FLLR"), fourcc("fact")};
// A tag list beyond this is skipped, not read: the tags themselves are bounded far below it.
constexpr uint32_t kMaxListBytes = 1u << 20;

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
constexpr uint32_t kUnknownSize32 = 0xFFFFFFFFu;
constexpr uint32_t kDs64Bytes = 28;  // RIFF size, data size, sample count (64 bits), table 0
// Chunks before the samples are small; one that claims more is skipped, not read.
constexpr uint32_t kMaxFmtBytes = 1024;
// Frames converted per read or write.
constexpr uint32_t kBlockFrames = 4096;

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

bool parse_fmt(ByteReader r, WavFormat* f, std::string* error) {
  if (r.size() < kPlainFmtBytes) return fail("fmt chunk is shorter than 16 bytes", error);
  const uint16_t tag = r.le16();
  f->channels = r.le16();
  f->sample_rate = r.le32();
  r.le32();  // byte rate: derived, not trusted
  f->block_align = r.le16();
  const uint32_t bits = r.le16();
  f->valid_bits = bits;
  if (tag == kFormatExtensible) {
    if (r.size() < kExtensibleFmtBytes || r.le16() < kExtensionBytes) {
      return fail("WAVE_FORMAT_EXTENSIBLE fmt chunk is too short", error);
    }
    f->valid_bits = r.le16();
    f->channel_mask = r.le32();
    for (uint32_t i = 0; i < kGuidBytes; ++i) {
      if (r.u8() != kPcmSubformat[i]) return fail("sub-format is not integer PCM", error);
    }
    if (f->valid_bits == 0) f->valid_bits = bits;  // 0: every container bit is valid
  } else if (tag != kFormatPcm) {
    return fail("format tag " + std::to_string(tag) + " is not integer PCM", error);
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

bool read_exact(InputFile* in, void* into, size_t n, bool* complete, std::string* error) {
  size_t got = 0;
  if (!in->read(into, n, &got, error)) return false;
  *complete = got == n;
  return true;
}

// The header of a file holding data_bytes of samples: plain RIFF, or RF64 with its ds64.
// `list` (a whole 'LIST' chunk, or nothing) goes between the format and the samples.
std::vector<uint8_t> wav_header(const WavFormat& f, uint64_t data_bytes, bool rf64,
                                const std::vector<uint8_t>& list) {
  const bool extensible = f.channels > 2 || f.valid_bits != 16;
  const uint32_t fmt_bytes = extensible ? kExtensibleFmtBytes : kPlainFmtBytes;
  const uint64_t riff_bytes = 4 + (rf64 ? kChunkHeaderBytes + kDs64Bytes : 0) + kChunkHeaderBytes +
                              fmt_bytes + list.size() + kChunkHeaderBytes + data_bytes +
                              (data_bytes & 1);
  std::vector<uint8_t> out;
  ByteWriter w(&out);
  w.be32(rf64 ? kRf64 : kRiff);
  w.le32(rf64 ? kUnknownSize32 : static_cast<uint32_t>(riff_bytes));
  w.be32(kWave);
  if (rf64) {
    const uint64_t frames = data_bytes / f.block_align;
    w.be32(kDs64);
    w.le32(kDs64Bytes);
    w.le32(static_cast<uint32_t>(riff_bytes));
    w.le32(static_cast<uint32_t>(riff_bytes >> 32));
    w.le32(static_cast<uint32_t>(data_bytes));
    w.le32(static_cast<uint32_t>(data_bytes >> 32));
    w.le32(static_cast<uint32_t>(frames));
    w.le32(static_cast<uint32_t>(frames >> 32));
    w.le32(0);  // table of other chunks' sizes: none
  }
  w.be32(kFmt);
  w.le32(fmt_bytes);
  w.le16(extensible ? kFormatExtensible : kFormatPcm);
  w.le16(f.channels);
  w.le32(f.sample_rate);
  w.le32(f.sample_rate * f.block_align);
  w.le16(f.block_align);
  w.le16(f.container_bits);
  if (extensible) {
    // The caller's mask when it names one speaker per channel (or none, when asked to), else
    // the standard one.
    const bool mask_fits =
        popcount(f.channel_mask) == f.channels || (f.channel_mask == 0 && f.unassigned_speakers);
    w.le16(kExtensionBytes);
    w.le16(f.valid_bits);
    w.le32(mask_fits ? f.channel_mask : wav_channel_mask(f.channels));
    w.bytes(kPcmSubformat, kGuidBytes);
  }
  w.bytes(list.data(), list.size());
  w.be32(kData);
  w.le32(rf64 ? kUnknownSize32 : static_cast<uint32_t>(data_bytes));
  return out;
}

}  // namespace

bool WavReader::open(InputFile* in, std::string* error) {
  tags_.clear();
  in_ = in;
  truncated_ = false;
  frames_read_ = 0;
  uint8_t head[kRiffHeaderBytes];
  bool complete = false;
  if (!read_exact(in, head, sizeof head, &complete, error)) return false;
  ByteReader file(head, complete ? sizeof head : 0);
  const uint32_t magic = file.be32();
  if (!complete || (magic != kRiff && magic != kRf64)) return fail("not a RIFF file", error);
  const uint32_t riff_bytes = file.le32();
  if (file.be32() != kWave) return fail("RIFF file is not WAVE", error);
  const bool rf64 = magic == kRf64;
  bool riff_unknown = riff_bytes == 0 || riff_bytes == kUnknownSize32;
  if (!riff_unknown && riff_bytes < 4) {
    return fail("RIFF size " + std::to_string(riff_bytes) + " is too small", error);
  }
  uint64_t ds64_data = 0;
  bool have_ds64 = false;
  bool have_fmt = false;
  for (;;) {
    uint8_t chunk_head[kChunkHeaderBytes];
    size_t got = 0;
    if (!in->read(chunk_head, sizeof chunk_head, &got, error)) return false;
    if (got < sizeof chunk_head)
      return fail(got == 0 ? "no data chunk" : "truncated chunk header", error);
    ByteReader h(chunk_head, sizeof chunk_head);
    const uint32_t id = h.be32();
    const uint32_t chunk_bytes = h.le32();
    if (id == kData) {
      if (!have_fmt) return fail("no fmt chunk before the data", error);
      if (rf64 && have_ds64 && chunk_bytes == kUnknownSize32) {
        data_bytes_ = ds64_data;
      } else if (chunk_bytes == kUnknownSize32 || (chunk_bytes == 0 && riff_unknown)) {
        data_bytes_ = UINT64_MAX;  // to the end of the input
      } else {
        data_bytes_ = chunk_bytes;
      }
      data_left_ = data_bytes_;
      // Tags after the samples, where many editors put them: a seekable file is looked at
      // behind its data and read from the data on.
      if (tags_.empty() && in->seekable() && data_bytes_ != UINT64_MAX) {
        const uint64_t start = in->position();
        if (!read_trailing_tags(in, start + data_bytes_ + (data_bytes_ & 1), error) ||
            !in->seek(start, error)) {
          return false;
        }
      }
      return true;
    }
    const uint64_t padded = uint64_t{chunk_bytes} + (chunk_bytes & 1);
    const bool wanted = (id == kFmt && !have_fmt) || (id == kDs64 && rf64 && !have_ds64) ||
                        (id == kList && chunk_bytes <= kMaxListBytes);
    if (wanted && (chunk_bytes <= kMaxFmtBytes || id == kList)) {
      std::vector<uint8_t> body;
      if (!in->read_growing(padded, &body, error)) return false;
      if (body.size() < chunk_bytes) {
        return fail(
            "chunk of " + std::to_string(chunk_bytes) + " bytes runs past the end of the file",
            error);
      }
      ByteReader chunk(body.data(), chunk_bytes);
      if (id == kList) {
        note_list(chunk);
        if (!parse_wav_info(chunk, &tags_, error)) return false;
      } else if (id == kFmt) {
        if (!parse_fmt(chunk, &format_, error)) return false;
        have_fmt = true;
      } else {
        if (chunk_bytes < kDs64Bytes) return fail("ds64 chunk is too short", error);
        chunk.skip(8);  // RIFF size
        const uint64_t low = chunk.le32();
        ds64_data = low | (uint64_t{chunk.le32()} << 32);
        have_ds64 = true;
      }
    } else {
      note_dropped(fourcc_text(id), id);
      uint64_t moved = 0;
      if (!in->skip(padded, &moved, error)) return false;
      if (moved < chunk_bytes) return fail("no data chunk", error);
    }
  }
}

void WavReader::note_dropped(const std::string& name, uint32_t id) {
  for (uint32_t nothing : kCarryNothing) {
    if (id == nothing) return;
  }
  for (const std::string& seen : dropped_) {
    if (seen == name) return;
  }
  dropped_.push_back(name);
}

void WavReader::note_list(ByteReader list) {
  // Only an 'INFO' list is carried (as tags); another kind ('adtl': cue labels) is named by it.
  const uint32_t type = list.be32();
  if (!list.failed() && type != kInfoList)
    note_dropped(fourcc_text(kList) + "/" + fourcc_text(type), kList);
}

std::string WavReader::dropped_chunks_text() const {
  if (dropped_.empty()) return "";
  std::string names;
  for (size_t i = 0; i < dropped_.size(); ++i) {
    names += i == 0 ? "" : i + 1 == dropped_.size() ? " and " : ", ";
    names += dropped_[i];
  }
  return std::string(dropped_.size() == 1 ? "the chunk " : "the chunks ") + names +
         (dropped_.size() == 1 ? " is" : " are") + " not carried into the output";
}

bool WavReader::read_trailing_tags(InputFile* in, uint64_t from, std::string* error) {
  if (from >= in->size() || !in->seek(from, error)) return true;
  for (;;) {
    uint8_t chunk_head[kChunkHeaderBytes];
    size_t got = 0;
    if (!in->read(chunk_head, sizeof chunk_head, &got, error)) return false;
    // Whatever follows that is not a whole chunk (padding, junk) ends the look.
    if (got < sizeof chunk_head) return true;
    ByteReader h(chunk_head, sizeof chunk_head);
    const uint32_t id = h.be32();
    const uint32_t chunk_bytes = h.le32();
    const uint64_t padded = uint64_t{chunk_bytes} + (chunk_bytes & 1);
    if (id == kList && chunk_bytes <= kMaxListBytes) {
      std::vector<uint8_t> body;
      if (!in->read_growing(chunk_bytes, &body, error)) return false;
      if (body.size() < chunk_bytes) return true;
      note_list(ByteReader(body.data(), body.size()));
      if (!parse_wav_info(ByteReader(body.data(), body.size()), &tags_, error)) return false;
      if ((chunk_bytes & 1) != 0) {
        uint64_t moved = 0;
        if (!in->skip(1, &moved, error)) return false;
      }
      continue;
    }
    uint64_t moved = 0;
    if (!in->skip(padded, &moved, error)) return false;
    if (moved < padded) return true;
    note_dropped(fourcc_text(id), id);
  }
}

namespace {

// Little-endian samples of kBytes bytes, left-justified in 32 bits and sign-extended down from
// the valid depth (32 - down bits). A fixed width lets the compiler vectorise the loop.
template <uint32_t kBytes>
void unpack_samples(const uint8_t* p, size_t values, uint32_t down, int32_t* out) {
  constexpr uint32_t kLeftShift = 32 - 8 * kBytes;
  for (size_t k = 0; k < values; ++k, p += kBytes) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < kBytes; ++b) v |= static_cast<uint32_t>(p[b]) << (8 * b);
    out[k] = static_cast<int32_t>(v << kLeftShift) >> down;
  }
}

}  // namespace

bool WavReader::read(int32_t* out, uint32_t max_frames, uint32_t* got, std::string* error) {
  *got = 0;
  const uint32_t block_align = format_.block_align;
  const uint64_t left_frames = data_left_ / block_align;
  uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(max_frames, left_frames));
  if (want == 0) {
    // A stated size with bytes short of one frame left: the partial frame is dropped.
    if (data_left_ != 0 && data_left_ != UINT64_MAX && data_bytes_ != UINT64_MAX) {
      truncated_ = true;
    }
    data_left_ = 0;
    return true;
  }
  bytes_.resize(size_t{want} * block_align);
  size_t have = 0;
  if (!in_->read(bytes_.data(), bytes_.size(), &have, error)) return false;
  if (data_left_ != UINT64_MAX) data_left_ -= have;
  const uint32_t frames = static_cast<uint32_t>(have / block_align);
  if (have < bytes_.size()) {
    if (data_bytes_ != UINT64_MAX || have % block_align != 0) truncated_ = true;
    data_left_ = 0;
  }
  const size_t values = size_t{frames} * format_.channels;
  const uint32_t down = 32 - format_.valid_bits;
  switch (format_.container_bits / 8) {
    case 2:
      unpack_samples<2>(bytes_.data(), values, down, out);
      break;
    case 3:
      unpack_samples<3>(bytes_.data(), values, down, out);
      break;
    default:
      unpack_samples<4>(bytes_.data(), values, down, out);
      break;
  }
  frames_read_ += frames;
  *got = frames;
  return true;
}

bool parse_wav(const uint8_t* data, size_t size, PcmAudio* out, std::string* error) {
  InputFile in;
  in.open_memory(data, size, "");
  WavReader reader;
  if (!reader.open(&in, error)) return false;
  const WavFormat& f = reader.format();
  out->channels = f.channels;
  out->sample_rate = f.sample_rate;
  out->bits_per_sample = f.valid_bits;
  out->channel_mask = f.channel_mask;
  out->tags = reader.tags();
  out->samples.clear();
  for (;;) {
    const size_t at = out->samples.size();
    out->samples.resize(at + size_t{kBlockFrames} * f.channels);
    uint32_t got = 0;
    if (!reader.read(out->samples.data() + at, kBlockFrames, &got, error)) return false;
    out->samples.resize(at + size_t{got} * f.channels);
    if (got == 0) return true;
  }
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

bool make_wav_format(uint32_t channels, uint32_t sample_rate, uint32_t bits, uint32_t channel_mask,
                     WavFormat* f, std::string* error) {
  if (channels == 0 || channels > kMaxChannels) {
    return fail(std::to_string(channels) + " channels (1 to 8 are supported)", error);
  }
  if (!supported_depth(bits)) {
    return fail(std::to_string(bits) + "-bit samples are not supported", error);
  }
  if (sample_rate == 0) return fail("sample rate of 0", error);
  f->channels = channels;
  f->sample_rate = sample_rate;
  f->valid_bits = bits;
  f->container_bits = container_bits(bits);
  f->block_align = channels * f->container_bits / 8;
  f->channel_mask = channel_mask;
  if (uint64_t{sample_rate} * f->block_align > UINT32_MAX) {
    return fail("sample rate too high for a WAV file", error);
  }
  return true;
}

void WavWriter::set_tags(const std::vector<Tag>& tags) {
  list_ = build_wav_info(tags);
}

bool WavWriter::begin(ByteSink* sink, const WavFormat& format, uint64_t expected_frames,
                      std::string* error) {
  sink_ = sink;
  format_ = format;
  frames_ = 0;
  header_stale_ = false;
  expected_frames_ = expected_frames;
  const uint64_t data_bytes = expected_frames * format.block_align;
  // RIFF's 32-bit size counts everything after itself; RF64 keeps the sizes in ds64.
  rf64_ =
      data_bytes > UINT32_MAX - 4 - 2 * kChunkHeaderBytes - kExtensibleFmtBytes - list_.size() - 1;
  const std::vector<uint8_t> header = wav_header(format_, data_bytes, rf64_, list_);
  header_at_ = sink->position();
  return sink->write(header.data(), header.size(), error);
}

bool WavWriter::write_interleaved(const int32_t* samples, uint32_t frames, std::string* error) {
  const uint32_t container = format_.container_bits / 8;
  const uint32_t up = format_.container_bits - format_.valid_bits;
  bytes_.resize(size_t{frames} * format_.block_align);
  uint8_t* p = bytes_.data();
  for (size_t k = 0; k < size_t{frames} * format_.channels; ++k) {
    const uint32_t v = static_cast<uint32_t>(samples[k]) << up;
    for (uint32_t b = 0; b < container; ++b) *p++ = static_cast<uint8_t>(v >> (8 * b));
  }
  frames_ += frames;
  return sink_->write(bytes_.data(), bytes_.size(), error);
}

bool WavWriter::write_words(const SampleWords& words, const uint32_t* source, uint32_t first,
                            uint32_t count, std::string* error) {
  if (words.channels != format_.channels || first > words.frames || count > words.frames - first) {
    return fail("decoded block does not fit the WAV format", error);
  }
  const uint32_t up = format_.container_bits - format_.valid_bits;
  const size_t size = size_t{count} * format_.block_align;
  // Straight into the sink's buffer where it lends one, else through our own.
  uint8_t* out = nullptr;
  if (!sink_->room(size, &out, error)) return false;
  const bool lent = out != nullptr;
  if (!lent) {
    bytes_.resize(size);
    out = bytes_.data();
  }
  words_to_le(words, source, first, count, format_.container_bits / 8, up, out);
  frames_ += count;
  last_bytes_ = out;
  if (lent) {
    sink_->wrote(size);
    return true;
  }
  return sink_->write(out, size, error);
}

bool WavWriter::write_silence(uint32_t frames, std::string* error) {
  bytes_.assign(size_t{frames} * format_.block_align, 0);
  frames_ += frames;
  return sink_->write(bytes_.data(), bytes_.size(), error);
}

bool WavWriter::finish(std::string* error) {
  const uint64_t data_bytes = frames_ * format_.block_align;
  if ((data_bytes & 1) != 0) {
    const uint8_t pad = 0;
    if (!sink_->write(&pad, 1, error)) return false;
  }
  if (frames_ == expected_frames_) return true;
  if (!sink_->seekable()) {
    // Readers of a pipe read to its end; the caller says that the sizes are stale.
    header_stale_ = true;
    return true;
  }
  const std::vector<uint8_t> header = wav_header(format_, data_bytes, rf64_, list_);
  return sink_->write_at(header_at_, header.data(), header.size(), error);
}

bool build_wav(const PcmAudio& pcm, std::vector<uint8_t>* out, std::string* error) {
  WavFormat format;
  if (!make_wav_format(pcm.channels, pcm.sample_rate, pcm.bits_per_sample, pcm.channel_mask,
                       &format, error)) {
    return false;
  }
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
  out->clear();
  MemorySink sink(out);
  WavWriter writer;
  writer.set_tags(pcm.tags);
  const uint64_t frames = pcm.frames();
  if (!writer.begin(&sink, format, frames, error)) return false;
  for (uint64_t f = 0; f < frames; f += kBlockFrames) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kBlockFrames, frames - f));
    if (!writer.write_interleaved(pcm.samples.data() + f * pcm.channels, n, error)) return false;
  }
  return writer.finish(error);
}

bool write_wav(const std::string& path, const PcmAudio& pcm, std::string* error) {
  std::vector<uint8_t> bytes;
  std::string problem;
  if (!build_wav(pcm, &bytes, &problem)) return file_error(path, problem, error);
  return write_file_atomic(path, bytes, error);
}

}  // namespace media
