// make-conformance: writes the conformance kit, the streams and their manifest.
//
//   make-conformance DIR      writes DIR/MANIFEST and DIR/streams/*.caf and *.m4a
//
// Every stream starts as source PCM made here with integer arithmetic only, so the kit comes out
// the same on every machine. Most streams are encoded by the project's encoder (its exercise mode
// draws every feature of the frame format); the rest are built element by element from the frame
// syntax with the test bit writer, which no encoder decision touches. The manifest's checksums
// are those of the source PCM under the module's output rule, never of a decoder's output.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "alac_encoder.h"
#include "alac_file.h"
#include "bit_writer.h"
#include "conformance.h"
#include "media_types.h"
#include "signals.h"

namespace {

using alac_test::BitWriter;

constexpr uint8_t kHistoryMult = 40;
constexpr uint8_t kHistoryInit = 10;
constexpr uint8_t kRiceLimit = 14;
constexpr uint16_t kRunLimit = 255;
constexpr const char* kManifest = "MANIFEST";

using signals::max_value;
using signals::min_value;

// A value in [lo, hi] from the generator's next draw.
int32_t in_range(signals::Noise& rng, int32_t lo, int32_t hi) {
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
  return static_cast<int32_t>(lo + static_cast<int64_t>(rng.next() % span));
}

// Signal kinds; channel c of a stream takes kind (first + c) % kKinds, so channels differ.
enum Kind : uint32_t {
  kSmooth,  // low-passed noise: what a predictor does well on
  kNoise,   // full-scale white noise: residuals as large as the depth allows
  kSquare,  // full-scale square: the extreme values, long flat runs
  kSwing,   // alternating extremes every sample: the largest steps there are
  kSaw,     // a ramp that wraps over the whole range
  kQuiet,   // silence with a few clicks: zero runs of every length
  kDcMin,   // constant at the most negative value
  kKinds
};

struct Generator {
  signals::Noise rng;
  int64_t state = 0;
  Kind kind;
  uint32_t bits;
  int32_t sample(uint64_t i) {
    const int32_t hi = max_value(bits);
    const int32_t lo = min_value(bits);
    switch (kind) {
      case kSmooth: {
        state += (in_range(rng, lo, hi) - state) / 16;
        return static_cast<int32_t>(state);
      }
      case kNoise:
        return in_range(rng, lo, hi);
      case kSquare:
        return (i / 50) % 2 == 0 ? hi : lo;
      case kSwing:
        return i % 2 == 0 ? hi : lo;
      case kSaw: {
        const uint32_t span = 1u << bits;
        const uint32_t v = static_cast<uint32_t>(i * (span / 97 + 1)) & (span - 1);
        return static_cast<int32_t>(v) + lo;
      }
      case kQuiet:
        return rng.next() % 300 == 0 ? in_range(rng, lo, hi) : 0;
      case kDcMin:
      default:
        return lo;
    }
  }
};

// Interleaved PCM in stream channel order.
std::vector<int32_t> make_pcm(uint64_t frames, uint32_t channels, uint32_t bits, uint32_t first,
                              uint64_t seed) {
  std::vector<Generator> gens;
  for (uint32_t c = 0; c < channels; ++c) {
    gens.push_back(
        {signals::Noise(seed * 131 + c), 0, static_cast<Kind>((first + c) % kKinds), bits});
  }
  std::vector<int32_t> pcm(frames * channels);
  for (uint64_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) pcm[i * channels + c] = gens[c].sample(i);
  }
  return pcm;
}

struct Stream {
  std::string name;
  std::string description;
  uint32_t bits;
  uint32_t channels;
  uint32_t rate;
  std::vector<int32_t> pcm;  // interleaved, stream channel order
  media::AlacTrack track;
  // CAF holds short packets only at the end; MP4 takes a frame count per packet.
  std::string container = ".caf";
};

StreamConfig base_config(uint32_t bits, uint32_t channels, uint32_t rate, uint32_t frame_length) {
  StreamConfig c{};
  c.samples_per_frame = frame_length;
  c.sample_bits = static_cast<uint8_t>(bits);
  c.history_mult = kHistoryMult;
  c.history_init = kHistoryInit;
  c.rice_limit = kRiceLimit;
  c.channel_count = static_cast<uint8_t>(channels);
  c.run_limit = kRunLimit;
  c.sampling_rate = rate;
  return c;
}

// A hand-built stream's configuration and the source PCM of all its frames.
void begin_hand_built(Stream* s, uint32_t frame_length, const std::vector<uint32_t>& frames,
                      Kind kind, uint64_t seed) {
  s->track.config = base_config(s->bits, s->channels, s->rate, frame_length);
  uint64_t total = 0;
  for (uint32_t n : frames) total += n;
  s->pcm = make_pcm(total, s->channels, s->bits, kind, seed);
}

void add_packet(media::AlacTrack* track, const std::vector<uint8_t>& frame, uint32_t samples) {
  track->add_packet(frame.data(), static_cast<uint32_t>(frame.size()), samples);
  track->valid_frames += samples;
  if (frame.size() > track->config.frame_byte_limit) {
    track->config.frame_byte_limit = static_cast<uint32_t>(frame.size());
  }
}

bool encoded(Stream* s, uint64_t frames, uint32_t first_kind, uint64_t seed,
             const encoder::EncoderOptions& options) {
  s->pcm = make_pcm(frames, s->channels, s->bits, first_kind, seed);
  std::string error;
  if (!encoder::encode_stream(s->pcm.data(), frames, s->channels, s->bits, s->rate, options,
                              &s->track, &error)) {
    std::fprintf(stderr, "make-conformance: %s: %s\n", s->name.c_str(), error.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Hand-built frames.

alac_test::AudioHeader header(uint32_t tag, uint32_t instance, uint32_t n, uint32_t frame_length,
                              uint32_t shift_bytes, bool verbatim) {
  alac_test::AudioHeader h;
  h.tag = tag;
  h.instance_tag = instance;
  h.has_sample_count = n != frame_length;
  h.sample_count = n;
  h.shift_bytes = shift_bytes;
  h.verbatim = verbatim;
  return h;
}

// 16-bit stereo of verbatim pairs, each frame behind data and fill elements of every count form
// (plain, escaped, aligned or not); frames alternate the pair's instance tag 0 and 15.
void verbatim_with_skipped_elements(Stream* s) {
  constexpr uint32_t kFrameLength = 64;
  const std::vector<uint32_t> frame_samples = {64, 64, 17, 64, 1, 64, 40};
  const uint32_t data_counts[] = {0, 1, 254, 255, 300, 510, 7};
  const uint32_t fill_counts[] = {0, 14, 15, 269, 3, 100, 0};
  begin_hand_built(s, kFrameLength, frame_samples, kSwing, 7);
  uint64_t at = 0;
  for (size_t f = 0; f < frame_samples.size(); ++f) {
    const uint32_t n = frame_samples[f];
    BitWriter w;
    alac_test::put_data_element(w, f % 2 == 0, data_counts[f]);
    alac_test::put_fill_element(w, fill_counts[f]);
    alac_test::put_audio_header(
        w, header(alac_test::kTagPair, f % 2 == 0 ? 0 : 15, n, kFrameLength, 0, true));
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t c = 0; c < 2; ++c) {
        w.put(static_cast<uint32_t>(s->pcm[(at + i) * 2 + c]), 16);
      }
    }
    alac_test::put_end(w);
    add_packet(&s->track, w.bytes(), n);
    at += n;
  }
}

// A compressed element that only copies its residuals: predictor order 0, mode 0.
alac_test::ChannelHeader copy_channel(uint32_t history_factor) {
  alac_test::ChannelHeader h;
  h.history_factor = history_factor;
  return h;
}

alac_test::EntropyTuning tuning(uint32_t history_factor) {
  alac_test::EntropyTuning t;
  t.history_init = kHistoryInit;
  t.gain = (kHistoryMult * history_factor) >> 2;
  t.rice_limit = kRiceLimit;
  return t;
}

// 24-bit mono, compressed single-channel elements (tags 0 and 3) whose low 8 or 16 bits are sent
// apart; the residuals run over the whole coded width, so large ones are escaped.
void single_24_with_low_bytes(Stream* s) {
  constexpr uint32_t kFrameLength = 128;
  const std::vector<uint32_t> frame_samples = {128, 128, 128, 128, 77};
  begin_hand_built(s, kFrameLength, frame_samples, kNoise, 11);
  // Every frame opens on the two extremes.
  uint64_t at = 0;
  for (uint32_t n : frame_samples) {
    s->pcm[at] = max_value(24);
    s->pcm[at + 1] = min_value(24);
    at += n;
  }
  at = 0;
  for (size_t f = 0; f < frame_samples.size(); ++f) {
    const uint32_t n = frame_samples[f];
    const uint32_t shift_bytes = f % 2 == 0 ? 1 : 2;
    const uint32_t low_width = 8 * shift_bytes;
    const uint32_t history_factor = static_cast<uint32_t>(f % 8);
    alac_test::CompressedBody body;
    body.mix_shift = static_cast<uint32_t>(37 * f) & 0xFFu;  // read and not used by a single
    body.mix_weight = -100;
    body.channels = {copy_channel(history_factor)};
    body.tunings = {tuning(history_factor)};
    body.low_bits_width = low_width;
    std::vector<int32_t> high(n);
    for (uint32_t i = 0; i < n; ++i) {
      const int32_t v = s->pcm[at + i];
      high[i] = v >> low_width;  // arithmetic: the value's upper bits, signed
      body.low_bits.push_back(static_cast<uint32_t>(v) & ((1u << low_width) - 1u));
    }
    body.residuals = {high};
    BitWriter w;
    alac_test::put_audio_header(
        w, header(f % 2 == 0 ? alac_test::kTagSingle : alac_test::kTagSingleAlt,
                  static_cast<uint32_t>(f), n, kFrameLength, shift_bytes, false));
    alac_test::put_compressed_body(w, body, 24 - low_width);
    alac_test::put_end(w);
    add_packet(&s->track, w.bytes(), n);
    at += n;
  }
}

// 16-bit stereo, compressed pairs with the channels matrixed: u = r + ((w x (l - r)) >> shift),
// v = l - r, undone by the decoder's unmixing; a frame with weight 0 sends l and r plainly.
void matrixed_pairs(Stream* s) {
  constexpr uint32_t kFrameLength = 256;
  struct Mix {
    uint32_t shift;
    int32_t weight;
  };
  const Mix mixes[] = {{1, 1}, {7, 64}, {0, 0}, {4, 8}, {7, -64}};
  const std::vector<uint32_t> frame_samples = {256, 256, 256, 256, 99};
  begin_hand_built(s, kFrameLength, frame_samples, kSmooth, 13);
  uint64_t at = 0;
  for (size_t f = 0; f < frame_samples.size(); ++f) {
    const uint32_t n = frame_samples[f];
    const Mix mix = mixes[f];
    alac_test::CompressedBody body;
    body.mix_shift = mix.shift;
    body.mix_weight = mix.weight;
    body.channels = {copy_channel(4), copy_channel(2)};
    body.tunings = {tuning(4), tuning(2)};
    std::vector<int32_t> u(n), v(n);
    for (uint32_t i = 0; i < n; ++i) {
      const int32_t l = s->pcm[(at + i) * 2];
      const int32_t r = s->pcm[(at + i) * 2 + 1];
      if (mix.weight == 0) {
        u[i] = l;
        v[i] = r;
      } else {
        v[i] = l - r;  // 17 bits: the pair's coded width
        u[i] = r + ((mix.weight * v[i]) >> mix.shift);
      }
    }
    body.residuals = {u, v};
    BitWriter w;
    alac_test::put_audio_header(w, header(alac_test::kTagPair, 0, n, kFrameLength, 0, false));
    alac_test::put_compressed_body(w, body, 17);
    alac_test::put_end(w);
    add_packet(&s->track, w.bytes(), n);
    at += n;
  }
}

// ---------------------------------------------------------------------------------------------

uint32_t checksum(const Stream& s, uint32_t output_bits) {
  conformance::Crc32 crc;
  const uint32_t bytes = output_bits / 8;
  uint64_t at = 0;
  for (const media::PacketRecord& packet : s.track.packets) {
    const uint32_t n = packet.frames;
    for (uint32_t c = 0; c < s.channels; ++c) {
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t sample = s.pcm[(at + i) * s.channels + c];
        crc.add_word(conformance::output_word(sample, s.bits, output_bits), bytes);
      }
    }
    at += n;
  }
  return crc.value();
}

std::vector<Stream> build_streams() {
  std::vector<Stream> out;
  const auto add = [&](std::string name, std::string description, uint32_t bits, uint32_t channels,
                       uint32_t rate) -> Stream& {
    out.push_back(
        Stream{std::move(name), std::move(description), bits, channels, rate, {}, {}, ".caf"});
    return out.back();
  };
  bool ok = true;

  // Every depth and channel count the module accepts, real encoder decisions, a short last frame.
  const uint32_t frame_lengths[] = {4096, 4096, 1024, 1024, 352, 512, 256, 4096};
  for (uint32_t bits : {16u, 24u}) {
    for (uint32_t ch = 1; ch <= 8; ++ch) {
      const uint32_t fl = frame_lengths[ch - 1];
      const uint64_t frames = ch <= 2 ? 2 * fl + fl / 3 + 1 : 3 * fl - 5;
      encoder::EncoderOptions o;
      o.frame_length = fl;
      o.shift_24 = bits == 24 && ch % 2 == 0;
      const std::string name = "s" + std::to_string(bits) + "c" + std::to_string(ch);
      ok &= encoded(&add(name,
                         std::to_string(bits) + "-bit, " + std::to_string(ch) +
                             (ch == 1 ? " channel" : " channels") + ", frames of " +
                             std::to_string(fl) + ", short last frame",
                         bits, ch, ch % 3 == 0 ? 96000 : 44100),
                    frames, ch + bits, bits * 10 + ch, o);
    }
  }

  // Exercise mode: per frame and from a seed, every element kind and instance tag, data and fill
  // elements, verbatim elements, sample counts, predictor orders 0..31 and both modes, shifts,
  // history factors, mixing, low bytes sent apart.
  struct Exercise {
    uint32_t bits, channels, frame_length, frames;
    uint64_t seed;
  };
  const Exercise exercises[] = {{16, 1, 256, 60 * 256 + 3, 1},   {16, 2, 512, 40 * 512 + 100, 2},
                                {24, 2, 384, 40 * 384 + 1, 3},   {24, 5, 128, 50 * 128 + 64, 4},
                                {16, 8, 160, 30 * 160 + 159, 5}, {24, 8, 96, 40 * 96 + 17, 6}};
  for (const Exercise& e : exercises) {
    encoder::EncoderOptions o;
    o.frame_length = e.frame_length;
    o.exercise = true;
    o.exercise_seed = e.seed;
    const std::string name = "x" + std::to_string(e.bits) + "c" + std::to_string(e.channels);
    Stream& s = add(name,
                    "exercise mode, seed " + std::to_string(e.seed) + ", frames of " +
                        std::to_string(e.frame_length),
                    e.bits, e.channels, 48000);
    if (e.seed % 2 == 0) s.container = ".m4a";
    ok &= encoded(&s, e.frames, static_cast<uint32_t>(e.seed), 100 + e.seed, o);
  }

  // Edge values: full-scale squares, extremes alternating every sample, a last frame of one
  // sample, silence and a constant most-negative value.
  {
    encoder::EncoderOptions o;
    o.frame_length = 4096;
    ok &= encoded(&add("e16c2-extremes",
                       "16-bit full-scale square and sample-by-sample swing, "
                       "last frame of one sample",
                       16, 2, 44100),
                  2 * 4096 + 1, kSquare, 21, o);
    ok &= encoded(&add("e24c2-extremes",
                       "24-bit full-scale square and sample-by-sample swing, "
                       "last frame of one sample",
                       24, 2, 48000),
                  2 * 4096 + 1, kSquare, 22, o);
    o.frame_length = 1024;
    ok &= encoded(
        &add("e16c3-quiet", "silence with clicks, constant most-negative value, smooth noise", 16,
             3, 32000),
        3 * 1024 + 500, kQuiet, 23, o);
    ok &= encoded(&add("e24c1-quiet", "24-bit silence with clicks", 24, 1, 8000), 2 * 1024 + 2,
                  kQuiet, 24, o);
  }

  // Built element by element.
  Stream& verbatim = add("h16c2-verbatim",
                         "hand-built: verbatim pairs at the extremes behind data and fill "
                         "elements, short frames inside the stream",
                         16, 2, 44100);
  verbatim.container = ".m4a";
  verbatim_with_skipped_elements(&verbatim);
  single_24_with_low_bytes(&add("h24c1-low-bytes",
                                "hand-built: 24-bit singles with 1 and 2 low bytes apart, escapes",
                                24, 1, 48000));
  matrixed_pairs(
      &add("h16c2-matrixed", "hand-built: matrixed pairs, five mixing weights", 16, 2, 44100));
  if (!ok) out.clear();
  return out;
}

// Writes the kit into dir; false after printing the reason.
bool write_kit(const std::string& dir, const std::vector<Stream>& streams,
               std::vector<std::string>* files) {
  mkdir(dir.c_str(), 0777);
  mkdir((dir + "/streams").c_str(), 0777);
  const std::string manifest_path = dir + "/" + kManifest;
  FILE* manifest = std::fopen(manifest_path.c_str(), "w");
  if (manifest == nullptr) {
    std::fprintf(stderr, "make-conformance: cannot write %s\n", manifest_path.c_str());
    return false;
  }
  files->push_back(kManifest);
  std::fprintf(manifest,
               "# ALAC decoder module conformance streams, written by make-conformance.\n"
               "# FILE BITS CHANNELS RATE SAMPLES Q15_CRC Q27_CRC DESCRIPTION\n"
               "# Each CRC-32 is that of the source PCM as the module delivers it: 16-bit Q15\n"
               "# or 32-bit Q27 words, little-endian, frame after frame, channel after channel.\n");
  for (const Stream& s : streams) {
    const std::string file = "streams/" + s.name + s.container;
    std::string error;
    if (!media::write_alac_file(dir + "/" + file, s.track, &error)) {
      std::fprintf(stderr, "make-conformance: %s: %s\n", file.c_str(), error.c_str());
      std::fclose(manifest);
      return false;
    }
    files->push_back(file);
    conformance::Entry e;
    e.file = file;
    e.bits = s.bits;
    e.channels = s.channels;
    e.rate = s.rate;
    e.samples = s.track.valid_frames;
    e.crc_q15 = checksum(s, conformance::kOutputBits16);
    e.crc_q27 = checksum(s, conformance::kOutputBits32);
    e.description = s.description;
    std::fprintf(manifest, "%s\n", conformance::format_entry(e).c_str());
  }
  return std::fclose(manifest) == 0;
}

bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 && !check) {
    std::fprintf(stderr,
                 "usage: make-conformance DIR          write the kit into DIR\n"
                 "       make-conformance --check DIR  compare the kit in DIR with a new one\n");
    return 2;
  }
  const std::string dir = argv[argc - 1];
  const std::vector<Stream> streams = build_streams();
  if (streams.empty()) return 1;
  std::vector<std::string> files;
  if (!check) return write_kit(dir, streams, &files) ? 0 : 1;

  const char* tmpdir = std::getenv("TMPDIR");
  std::string temp_name =
      std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp") + "/make-conformance-XXXXXX";
  std::vector<char> temp_chars(temp_name.begin(), temp_name.end());
  temp_chars.push_back('\0');
  char* temp = temp_chars.data();
  if (mkdtemp(temp) == nullptr) {
    std::fprintf(stderr, "make-conformance: cannot make a temporary folder\n");
    return 1;
  }
  bool same = write_kit(temp, streams, &files);
  for (const std::string& file : files) {
    std::string made, kept;
    read_file(std::string(temp) + "/" + file, &made);
    if (!read_file(dir + "/" + file, &kept) || made != kept) {
      std::printf("make-conformance: %s/%s differs from what the generator makes\n", dir.c_str(),
                  file.c_str());
      same = false;
    }
    std::remove((std::string(temp) + "/" + file).c_str());
  }
  rmdir((std::string(temp) + "/streams").c_str());
  rmdir(temp);
  if (same) std::printf("make-conformance: %s holds the kit as generated\n", dir.c_str());
  return same ? 0 : 1;
}
