// End to end through the real module: WAV -> alac-encode -> CAF/M4A -> alac-decode -> WAV, bit
// for bit; --raw against the module's conversion rule; and the failures alac-decode reports
// (truncated and corrupt files, a refused depth, bad usage, a missing module) with their exit
// status and messages, never a crash and never a partial output file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "alac_file.h"
#include "channel_map.h"
#include "md5.h"
#include "media_types.h"
#include "wav.h"

namespace {

// Case names of the parameter tables.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// alac-decode's exit statuses.
constexpr int kExitInput = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDecode = 3;
constexpr int kExitOutput = 4;
constexpr int kExitModule = 5;
constexpr int kExitChecksum = 6;

struct Outcome {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Count of directory entries whose name contains `part` (leftover temporary files).
int count_named(const std::string& dir, const std::string& part) {
  const std::string list = dir + "/.list";
  const std::string cmd = "ls -a '" + dir + "' > '" + list + "'";
  if (std::system(cmd.c_str()) != 0) {
    return -1;
  }
  std::ifstream f(list);
  int n = 0;
  for (std::string line; std::getline(f, line);) {
    n += line.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

// Deterministic test signal, WAV channel order: a different tone per channel with noise, one
// full-scale square wave, one channel the negation of the first, and silence in an 8-channel
// stream, so that stereo decorrelation, escapes and zero runs all occur.
media::PcmAudio make_signal(uint32_t channels, uint32_t bits, uint32_t frames, uint32_t seed) {
  media::PcmAudio pcm;
  pcm.channels = channels;
  pcm.sample_rate = 44100;
  pcm.bits_per_sample = bits;
  pcm.channel_mask = media::wav_channel_mask(channels);
  pcm.samples.resize(static_cast<size_t>(frames) * channels);
  const int32_t top = static_cast<int32_t>((int64_t{1} << (bits - 1)) - 1);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> noise(-(top >> 6), top >> 6);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      int32_t v;
      if (c == 1 && channels > 2) {
        v = (i / 50) % 2 ? top : -top - 1;
      } else if (c == 2 && channels > 2) {
        v = -pcm.samples[static_cast<size_t>(i) * channels];
      } else if (c == 7) {
        v = 0;
      } else {
        const double phase = 2.0 * 3.14159265358979 * (110.0 * (c + 1)) * i / pcm.sample_rate;
        v = static_cast<int32_t>(0.6 * top * std::sin(phase)) + noise(rng);
      }
      pcm.samples[static_cast<size_t>(i) * channels + c] = v;
    }
  }
  return pcm;
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/alac_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  Outcome run(const std::string& args) const {
    Outcome r;
    const std::string out = path(".stdout");
    const std::string err = path(".stderr");
    const std::string cmd = args + " > '" + out + "' 2> '" + err + "'";
    const int raw = std::system(cmd.c_str());
    r.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  Outcome decode(const std::string& args) const {
    return run(std::string(ALAC_DECODE_EXE) + " " + args);
  }

  // Writes the signal and encodes it; returns the encoded file's path.
  std::string encode(const media::PcmAudio& pcm, const std::string& name,
                     const std::string& options) const {
    std::string error;
    const std::string wav = path(name + ".in.wav");
    EXPECT_TRUE(media::write_wav(wav, pcm, &error)) << error;
    const std::string encoded = path(name);
    const Outcome r =
        run(std::string(ALAC_ENCODE_EXE) + " " + options + " '" + wav + "' '" + encoded + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return encoded;
  }

  // Decoding must fail with `status`, name the file and say `what`, and leave no output.
  void expect_failure(const Outcome& r, int status, const std::string& file,
                      const std::string& what, const std::string& out) const {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_NE(r.err.find("alac-decode: " + file + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(count_named(dir_, ".partial"), 0);
  }

  std::string dir_;
};

struct RoundTrip {
  const char* name;
  uint32_t channels;
  uint32_t bits;
  const char* container;  // "caf" or "m4a"
  uint32_t frame_length;
  uint32_t frames;
  uint32_t exercise_seed;  // 0: the encoder's normal choices
  uint32_t output_bits;    // 0: alac-decode's default for the depth
  bool fast;
};
void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

const RoundTrip kRoundTrips[] = {
    {"Mono16CafShortLastFrame", 1, 16, "caf", 4096, 10000, 0, 0, false},
    {"Stereo16M4a", 2, 16, "m4a", 4096, 9000, 0, 0, false},
    {"Stereo16Q27Words", 2, 16, "caf", 4096, 9000, 0, 32, false},
    {"Stereo20Caf", 2, 20, "caf", 4096, 5000, 0, 0, false},
    {"Stereo24M4a", 2, 24, "m4a", 4096, 5000, 0, 0, false},
    {"Stereo32Caf", 2, 32, "caf", 4096, 5000, 0, 0, false},
    {"ThreeCh24Caf", 3, 24, "caf", 4096, 5000, 0, 0, false},
    {"FourCh24M4aFrame1024", 4, 24, "m4a", 1024, 3000, 0, 0, false},
    {"FiveCh16FastFrame2048", 5, 16, "caf", 2048, 4100, 0, 0, true},
    {"SixCh24M4aLastFrameOfOne", 6, 24, "m4a", 4096, 4097, 0, 32, false},
    {"SevenCh16M4aFrame512", 7, 16, "m4a", 512, 2000, 0, 32, false},
    {"EightCh24CafWholeFrames", 8, 24, "caf", 4096, 8192, 0, 0, false},
    {"Exercise16Stereo", 2, 16, "caf", 4096, 12000, 7, 0, false},
    {"Exercise24FiveChM4a", 5, 24, "m4a", 4096, 9000, 11, 0, false},
    {"Exercise16MonoQ27", 1, 16, "m4a", 1024, 6000, 23, 32, false},
};

class E2eRoundTrip : public E2eTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(E2eRoundTrip, DecodesBitExactInWavOrder) {
  const RoundTrip& c = GetParam();
  const media::PcmAudio pcm = make_signal(c.channels, c.bits, c.frames, c.channels * 31 + c.bits);
  std::string options = "--frame-length " + std::to_string(c.frame_length);
  if (c.exercise_seed != 0) {
    options += " --exercise " + std::to_string(c.exercise_seed);
  }
  if (c.fast) {
    options += " --fast";
  }
  const std::string encoded = encode(pcm, std::string(c.name) + "." + c.container, options);
  const std::string out = path("out.wav");
  const std::string bits = c.output_bits != 0 ? "--bits " + std::to_string(c.output_bits) : "";
  // Status 0 also says that the MD5 stored by the encoder matched the decoded audio.
  const Outcome r = decode(bits + " '" + encoded + "' '" + out + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // The summary goes to stderr; stdout is kept for data.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(std::to_string(c.frames) + " samples x " + std::to_string(c.channels)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("x real time"), std::string::npos) << r.err;

  media::PcmAudio got;
  std::string error;
  ASSERT_TRUE(media::read_wav(out, &got, &error)) << error;
  EXPECT_EQ(got.channels, c.channels);
  EXPECT_EQ(got.sample_rate, pcm.sample_rate);
  EXPECT_EQ(got.bits_per_sample, c.bits);
  if (c.channels > 2 || c.bits != 16) {
    EXPECT_EQ(got.channel_mask, media::wav_channel_mask(c.channels));
  }
  ASSERT_EQ(got.samples.size(), pcm.samples.size());
  for (size_t i = 0; i < pcm.samples.size(); ++i) {
    ASSERT_EQ(got.samples[i], pcm.samples[i])
        << "frame " << i / c.channels << " channel " << i % c.channels;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, E2eRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         case_name<RoundTrip>);

struct RawCase {
  const char* name;
  uint32_t channels;
  uint32_t bits;
  uint32_t output_bits;
};
void PrintTo(const RawCase& c, std::ostream* os) {
  *os << c.name;
}

const RawCase kRawCases[] = {
    {"Q15From16", 2, 16, 16},
    {"Q27From16", 3, 16, 32},
    {"Q27From24", 2, 24, 32},
    {"NarrowedFrom24", 1, 24, 16},
};

class E2eRaw : public E2eTest, public ::testing::WithParamInterface<RawCase> {};

// --raw holds, frame after frame, each channel's block of words: Q15 words are the 16-bit
// samples, Q27 words 16-bit samples << 12 or 24-bit samples << 4, and a 24-bit stream narrowed to
// 16 bits gives sample >> 8.
TEST_P(E2eRaw, HoldsThePlanarWordsOfTheConversionRule) {
  const RawCase& c = GetParam();
  constexpr uint32_t kFrameLength = 1024;
  constexpr uint32_t kFrames = 2500;  // two whole frames and a short one
  media::PcmAudio pcm = make_signal(c.channels, c.bits, kFrames, 5);
  const std::string encoded =
      encode(pcm, std::string(c.name) + ".caf", "--frame-length " + std::to_string(kFrameLength));
  const std::string raw = path("out.raw");
  const Outcome r =
      decode("--bits " + std::to_string(c.output_bits) + " --raw '" + raw + "' '" + encoded + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The summary counts what the words hold, though no WAV was written.
  EXPECT_NE(r.err.find(" -> " + raw + ": 3 frames, 2500 samples x " + std::to_string(c.channels) +
                       " channels, 0.057 s"),
            std::string::npos)
      << r.err;

  std::vector<int32_t> stream = pcm.samples;
  media::wav_to_stream_order(c.channels, &stream);
  const bool wide = c.output_bits == 32;
  std::string want;
  for (uint32_t start = 0; start < kFrames; start += kFrameLength) {
    const uint32_t n = std::min(kFrameLength, kFrames - start);
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t s = stream[static_cast<size_t>(start + i) * c.channels + ch];
        if (wide) {
          const uint32_t w = static_cast<uint32_t>(s) << (c.bits == 24 ? 4 : 12);
          want.append(reinterpret_cast<const char*>(&w), sizeof w);
        } else {
          const int16_t w = static_cast<int16_t>(c.bits == 24 ? s >> 8 : s);
          want.append(reinterpret_cast<const char*>(&w), sizeof w);
        }
      }
    }
  }
  const std::string got = slurp(raw);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Widths, E2eRaw, ::testing::ValuesIn(kRawCases), case_name<RawCase>);

// Speaker layouts survive WAV -> alac-encode -> CAF/M4A -> alac-decode -> WAV: every mask that
// sox and common players write for 3 to 8 channels comes back as it went in, with the samples
// at their speakers.
struct MaskCase {
  const char* name;
  uint32_t channels;
  uint32_t mask;
};
void PrintTo(const MaskCase& c, std::ostream* os) {
  *os << c.name;
}

const MaskCase kMasks[] = {
    {"Three30", 3, 0x7},      {"Four40Back", 4, 0x107},  {"Quad", 4, 0x33},
    {"Four31Side", 4, 0x603}, {"Five50", 5, 0x37},       {"Five50Side", 5, 0x607},
    {"Five41", 5, 0x10F},     {"Six51", 6, 0x3F},        {"Six51Side", 6, 0x60F},
    {"Seven61", 7, 0x13F},    {"Seven61Side", 7, 0x70F}, {"Eight71Wide", 8, 0xFF},
    {"Eight71", 8, 0x63F},
};

class E2eLayouts : public E2eTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(E2eLayouts, MaskAndSpeakersComeBack) {
  const MaskCase& c = GetParam();
  media::PcmAudio pcm = make_signal(c.channels, 16, 3000, c.mask);
  pcm.channel_mask = c.mask;
  for (const char* container : {"caf", "m4a"}) {
    SCOPED_TRACE(container);
    const std::string encoded = encode(pcm, std::string(c.name) + "." + container, "");
    const std::string out = path(std::string(c.name) + "." + container + ".wav");
    const Outcome r = decode("-f '" + encoded + "' '" + out + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    media::PcmAudio got;
    std::string error;
    ASSERT_TRUE(media::read_wav(out, &got, &error)) << error;
    EXPECT_EQ(got.channel_mask, c.mask);
    EXPECT_TRUE(got.samples == pcm.samples);
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, E2eLayouts, ::testing::ValuesIn(kMasks), case_name<MaskCase>);

// Layouts other writers put into the container, set by hand on a stream: a tag of another
// channel order is mapped to its speakers, descriptions name speakers one by one, and a layout
// that names none known is stated, with the channels kept and no speaker mask.
struct ForeignLayout {
  const char* name;
  media::ChannelLayout layout;
  uint32_t mask;                       // the WAV mask expected
  std::vector<uint32_t> wav_position;  // of each stream channel
  bool warned;
};
void PrintTo(const ForeignLayout& c, std::ostream* os) {
  *os << c.name;
}

const ForeignLayout kForeign[] = {
    {"Mpeg51A", {(121u << 16) | 6, 0, {}, true}, 0x3F, {0, 1, 2, 3, 4, 5}, false},
    {"Mpeg51B", {(122u << 16) | 6, 0, {}, true}, 0x3F, {0, 1, 4, 5, 2, 3}, false},
    {"Descriptions51Side", {0, 0, {3, 1, 2, 10, 11, 4}, true}, 0x60F, {2, 0, 1, 4, 5, 3}, false},
    {"Bitmap51Side", {1u << 16, 0x60F, {}, true}, 0x60F, {0, 1, 2, 3, 4, 5}, false},
    {"UnknownTag", {(200u << 16) | 6, 0, {}, true}, 0, {0, 1, 2, 3, 4, 5}, true},
    {"BitmapOfTooFewSpeakers", {1u << 16, 0x7, {}, true}, 0, {0, 1, 2, 3, 4, 5}, true},
};

class E2eForeignLayouts : public E2eTest, public ::testing::WithParamInterface<ForeignLayout> {};

TEST_P(E2eForeignLayouts, AreMappedOrStated) {
  const ForeignLayout& c = GetParam();
  const media::PcmAudio pcm = make_signal(6, 16, 2000, 11);
  for (const char* container : {"caf", "m4a"}) {
    SCOPED_TRACE(container);
    const std::string encoded = encode(pcm, std::string(c.name) + "." + container, "");
    media::AlacTrack track;
    std::string error;
    ASSERT_TRUE(media::read_alac_file(encoded, &track, &error)) << error;
    track.info.layout = c.layout;
    ASSERT_EQ(std::remove(encoded.c_str()), 0);
    ASSERT_TRUE(media::write_alac_file(encoded, track, &error)) << error;
    const std::string out = path(std::string(c.name) + "." + container + ".wav");
    const Outcome r = decode("-f '" + encoded + "' '" + out + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning: channel layout") != std::string::npos, c.warned) << r.err;
    media::PcmAudio got;
    ASSERT_TRUE(media::read_wav(out, &got, &error)) << error;
    EXPECT_EQ(got.channel_mask, c.mask);
    // The stream holds the signal in stream order (the encoder reordered the standard mask).
    std::vector<int32_t> stream = pcm.samples;
    media::wav_to_stream_order(6, &stream);
    ASSERT_EQ(got.samples.size(), stream.size());
    for (size_t f = 0; f < got.samples.size() / 6; ++f) {
      for (uint32_t ch = 0; ch < 6; ++ch) {
        ASSERT_EQ(got.samples[f * 6 + c.wav_position[ch]], stream[f * 6 + ch])
            << "frame " << f << " stream channel " << ch;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, E2eForeignLayouts, ::testing::ValuesIn(kForeign),
                         case_name<ForeignLayout>);

// Tags go WAV LIST/INFO -> MP4 ilst or CAF info -> WAV LIST/INFO, --tag over the WAV's own.
TEST_F(E2eTest, TagsTravelFromWavThroughEitherContainerBackToWav) {
  media::PcmAudio pcm = make_signal(2, 16, 3000, 4);
  pcm.tags = {{"title", "Old"}, {"artist", "A"}, {"album", "B"}, {"date", "1999"},
              {"comment", "c"}, {"track", "7"},  {"ISFT", "sox"}};
  const std::vector<media::Tag> expected = {{"artist", "A"},  {"album", "B"},   {"date", "1999"},
                                            {"comment", "c"}, {"track", "7/9"}, {"ISFT", "sox"},
                                            {"genre", "Jazz"}};
  for (const char* container : {"caf", "m4a"}) {
    SCOPED_TRACE(container);
    const std::string encoded = encode(pcm, std::string("tags.") + container,
                                       "--tag title= --tag TRACK=7/9 --tag genre=Jazz");
    const std::string out = path(std::string("tags.") + container + ".wav");
    const Outcome r = decode("'" + encoded + "' '" + out + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    media::PcmAudio got;
    std::string error;
    ASSERT_TRUE(media::read_wav(out, &got, &error)) << error;
    EXPECT_EQ(got.tags, expected);
    EXPECT_TRUE(got.samples == pcm.samples);
    // The decoder's --tag over the container's.
    ASSERT_EQ(decode("-f --tag album= --tag Artist=Z '" + encoded + "' '" + out + "'").status, 0);
    ASSERT_TRUE(media::read_wav(out, &got, &error)) << error;
    std::vector<media::Tag> changed = expected;
    changed[0].value = "Z";
    changed.erase(changed.begin() + 1);
    EXPECT_EQ(got.tags, changed);
  }
  EXPECT_EQ(run(std::string(ALAC_ENCODE_EXE) + " --tag colour=red x.wav").status, kExitUsage);
  EXPECT_EQ(decode("--tag nothing x.m4a").status, kExitUsage);
}

// An MD5 that the decoded audio does not match: exit 6 naming both digests; the WAV is kept,
// or, with --strict, nothing is left; -t says the same.
TEST_F(E2eTest, Md5MismatchIsAnErrorOfItsOwn) {
  const media::PcmAudio pcm = make_signal(3, 24, 5000, 8);
  for (const char* container : {"caf", "m4a"}) {
    SCOPED_TRACE(container);
    const std::string encoded = encode(pcm, std::string("md5.") + container, "");
    media::AlacTrack track;
    std::string error;
    ASSERT_TRUE(media::read_alac_file(encoded, &track, &error)) << error;
    ASSERT_EQ(track.info.md5.size(), 32u);
    track.info.md5[0] = track.info.md5[0] == '0' ? '1' : '0';
    ASSERT_EQ(std::remove(encoded.c_str()), 0);
    ASSERT_TRUE(media::write_alac_file(encoded, track, &error)) << error;
    const std::string out = path(std::string("md5.") + container + ".wav");
    Outcome r = decode("'" + encoded + "' '" + out + "'");
    EXPECT_EQ(r.status, kExitChecksum) << r.err;
    EXPECT_NE(r.err.find("MD5 mismatch"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(track.info.md5), std::string::npos) << r.err;
    EXPECT_TRUE(exists(out));
    std::remove(out.c_str());
    r = decode("--strict '" + encoded + "' '" + out + "'");
    EXPECT_EQ(r.status, kExitChecksum) << r.err;
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(count_named(dir_, ".partial"), 0);
    r = decode("-t '" + encoded + "'");
    EXPECT_EQ(r.status, kExitChecksum) << r.err;
  }
}

// The MD5 of a WAV's samples as the WAV holds them, as flac takes it (the data chunk's bytes,
// for depths that fill their containers).
std::string wav_data_md5(const std::string& wav) {
  const std::string bytes = slurp(wav);
  const size_t data = bytes.find("data");
  EXPECT_NE(data, std::string::npos);
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<uint8_t>(bytes[data + 4 + i]);
  media::Md5 md5;
  md5.update(bytes.data() + data + 8, size);
  return md5.finish_hex();
}

// The stored MD5 is the one flac gives the same WAV (WAV channel order); a file of an earlier
// version, whose MD5 was taken in stream channel order under the older name, still verifies.
TEST_F(E2eTest, Md5IsTakenInWavOrderAndEarlierFilesStillVerify) {
  const media::PcmAudio pcm = make_signal(6, 24, 5000, 12);
  for (const char* container : {"caf", "m4a"}) {
    SCOPED_TRACE(container);
    const std::string name = std::string("order.") + container;
    const std::string encoded = encode(pcm, name, "");
    media::AlacTrack track;
    std::string error;
    ASSERT_TRUE(media::read_alac_file(encoded, &track, &error)) << error;
    EXPECT_TRUE(track.info.md5_wav_order);
    EXPECT_EQ(track.info.md5, wav_data_md5(path(name + ".in.wav")));
    Outcome r = decode("-t '" + encoded + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("MD5 of the audio matches"), std::string::npos) << r.err;

    std::vector<int32_t> stream = pcm.samples;
    media::wav_to_stream_order(6, &stream);
    std::string le;
    for (int32_t v : stream) {
      for (int b = 0; b < 3; ++b) le += static_cast<char>(static_cast<uint32_t>(v) >> (8 * b));
    }
    media::Md5 legacy;
    legacy.update(le.data(), le.size());
    const std::string wav_order = track.info.md5;
    track.info.md5 = legacy.finish_hex();
    track.info.md5_wav_order = false;
    ASSERT_EQ(std::remove(encoded.c_str()), 0);
    ASSERT_TRUE(media::write_alac_file(encoded, track, &error)) << error;
    r = decode("-t '" + encoded + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("MD5 of the audio matches"), std::string::npos) << r.err;
    // The order is what the name says: the WAV-order digest under the older name is wrong.
    track.info.md5 = wav_order;
    ASSERT_EQ(std::remove(encoded.c_str()), 0);
    ASSERT_TRUE(media::write_alac_file(encoded, track, &error)) << error;
    EXPECT_EQ(decode("-t '" + encoded + "'").status, kExitChecksum);
  }
  // Where the orders are one, the name earlier versions read is kept.
  media::AlacTrack stereo;
  std::string error;
  ASSERT_TRUE(
      media::read_alac_file(encode(make_signal(2, 16, 3000, 3), "order2.caf", ""), &stereo, &error))
      << error;
  EXPECT_FALSE(stereo.info.md5_wav_order);
  EXPECT_EQ(stereo.info.md5, wav_data_md5(path("order2.caf.in.wav")));
}

// --info for people and --info --json for scripts, over files whose container facts are set by
// hand: a tag with a quote and a terminal escape, a speaker bitmap, an MD5 or none.
struct InfoCase {
  const char* name;
  const char* container;
  uint32_t channels;
  uint32_t bitmap;  // 0: the standard layout
  bool md5;
  std::vector<const char*> text;  // lines --info must hold
  std::vector<const char*> json;  // pieces --info --json must hold
};
void PrintTo(const InfoCase& c, std::ostream* os) {
  *os << c.name;
}

const InfoCase kInfoCases[] = {
    {"TaggedM4a",
     "m4a",
     2,
     0,
     true,
     {"  container    MP4, ", "  duration     0:00:00.068 (3000 samples per channel)",
      "  layout       FL FR (WAV mask 0x3)", "  tag          title=Say \"hi\"\\x1B[31m",
      "  tag          artist=caf\xC3\xA9 \\u0085\\u202Eevil\\xFF\\xE2\\x80",
      "  tag          track=2/5", ", stored; alac-decode and -t check it"},
     {"\"container\": \"MP4\"", "\"samples\": 3000", "\"title\": \"Say \\\"hi\\\"\\u001b[31m\"",
      "\"artist\": \"caf\xC3\xA9 \\u0085\\u202eevil\\ufffd\\ufffd\\ufffd\"", "\"track\": \"2/5\"",
      "\"speakers\": [\"FL\", \"FR\"]", "\"decoded_by\": \"module\""}},
    {"SideSurroundCafWithoutMd5",
     "caf",
     6,
     0x60F,
     false,
     {"  container    CAF, ",
      "  layout       FL FR FC LFE SL SR (WAV mask 0x60F), from speaker bitmap",
      "  MD5          none stored"},
     {"\"container\": \"CAF\"", "\"wav_mask\": 1551", "\"md5\": null", "\"tags\": {}",
      "\"source\": \"speaker bitmap\""}},
};

class E2eInfo : public E2eTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(E2eInfo, TellsWhatAUserAsksAndScriptsRead) {
  const InfoCase& c = GetParam();
  const media::PcmAudio pcm = make_signal(c.channels, 16, 3000, 2);
  const std::string file = encode(pcm, std::string(c.name) + "." + c.container, "");
  media::AlacTrack track;
  std::string error;
  ASSERT_TRUE(media::read_alac_file(file, &track, &error)) << error;
  if (c.bitmap != 0) track.info.layout = media::ChannelLayout{1u << 16, c.bitmap, {}, true};
  if (!c.md5) track.info.md5.clear();
  // A terminal escape, C1 NEL, a right-to-left override, a stray byte and a cut sequence.
  if (c.md5) {
    track.info.tags = {{"title", "Say \"hi\"\x1b[31m"},
                       {"artist",
                        "caf\xC3\xA9 \xC2\x85\xE2\x80\xAE"
                        "evil\xFF\xE2\x80"},
                       {"track", "2/5"}};
  }
  ASSERT_EQ(std::remove(file.c_str()), 0);
  ASSERT_TRUE(media::write_alac_file(file, track, &error)) << error;
  uint64_t payload = 0;
  for (const media::PacketRecord& p : track.packets) payload += p.size;
  char rate[64];
  std::snprintf(rate, sizeof rate, "\"bit_rate\": %.0f",
                static_cast<double>(payload) * 8 * 44100 / 3000);

  const Outcome text = decode("--info '" + file + "'");
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line : c.text) EXPECT_NE(text.out.find(line), std::string::npos) << line;
  for (const char* raw : {"\x1b", "\xC2\x85", "\xE2\x80\xAE", "\xFF"}) {
    EXPECT_EQ(text.out.find(raw), std::string::npos) << "raw bytes reached the terminal";
  }

  // A second copy under a name that holds an escape sequence and an override.
  const std::string hostile = path(std::string("x\x1b[2J\xE2\x80\xAE"
                                               "4pm.") +
                                   c.container);
  ASSERT_EQ(std::system(("cp '" + file + "' '" + hostile + "'").c_str()), 0);
  const Outcome json = decode("--info --json '" + file + "' '" + hostile + "'");
  std::ofstream(path("json.txt"), std::ios::binary) << json.out;
  EXPECT_EQ(std::system(("python3 -c 'import json, sys\nfor l in open(sys.argv[1], \"rb\").read()"
                         ".decode(\"utf-8\").splitlines(): json.loads(l)' '" +
                         path("json.txt") + "'")
                            .c_str()),
            0)
      << "not valid UTF-8 JSON: " << json.out;
  EXPECT_NE(json.out.find(std::string("x\\u001b[2J\\u202e4pm.") + c.container + "\""),
            std::string::npos)
      << json.out;
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 2) << "one line per file";
  EXPECT_EQ(json.out.compare(0, 9, "{\"file\": "), 0) << json.out;
  for (const char* piece : c.json) EXPECT_NE(json.out.find(piece), std::string::npos) << piece;
  EXPECT_NE(json.out.find(rate), std::string::npos) << rate << "\n" << json.out;
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(count_named(dir_, ".wav"), 1);  // only the encoder's input: nothing decoded
}

INSTANTIATE_TEST_SUITE_P(Files, E2eInfo, ::testing::ValuesIn(kInfoCases), case_name<InfoCase>);

TEST_F(E2eTest, NarrowedTwentyFourBitStreamIsWrittenAsSixteenBitWithANote) {
  const media::PcmAudio pcm = make_signal(2, 24, 3000, 9);
  const std::string encoded = encode(pcm, "narrow.caf", "");
  const Outcome r = decode("--bits 16 '" + encoded + "' '" + path("out.wav") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("16-bit WAV"), std::string::npos) << r.err;
  media::PcmAudio got;
  std::string error;
  ASSERT_TRUE(media::read_wav(path("out.wav"), &got, &error)) << error;
  ASSERT_EQ(got.bits_per_sample, 16u);
  ASSERT_EQ(got.samples.size(), pcm.samples.size());
  for (size_t i = 0; i < pcm.samples.size(); ++i) {
    ASSERT_EQ(got.samples[i], pcm.samples[i] >> 8) << "sample " << i;
  }
}

// A stereo 16-bit stream of three packets, the middle one then damaged in each test.
class E2eFaults : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    pcm_ = make_signal(2, 16, 3 * 4096, 3);
    caf_ = encode(pcm_, "good.caf", "");
    std::string error;
    ASSERT_TRUE(media::read_alac_file(caf_, &track_, &error)) << error;
    ASSERT_EQ(track_.packets.size(), 3u);
  }
  std::string write_track(const media::AlacTrack& track, const std::string& name) {
    std::string error;
    EXPECT_TRUE(media::write_alac_file(path(name), track, &error)) << error;
    return path(name);
  }
  media::PcmAudio pcm_;
  std::string caf_;
  media::AlacTrack track_;
};

// With --strict the first bad packet ends the decode and nothing is left; without it, see the
// damage table below.
TEST_F(E2eFaults, StrictStopsAtACorruptPacketAndLeavesNothing) {
  media::AlacTrack bad = track_;
  uint8_t& first = bad.data[static_cast<size_t>(bad.packets[1].offset)];
  first = static_cast<uint8_t>((first & 0x1F) | (2u << 5));  // an element tag the decoder refuses
  const std::string file = write_track(bad, "corrupt.caf");
  const std::string out = path("out.wav");
  const Outcome r = decode("--strict --raw '" + path("out.raw") + "' '" + file + "' '" + out + "'");
  expect_failure(r, kExitDecode, file, "packet 2 of 3 (at 0.093 s): ", out);
  EXPECT_NE(r.err.find("result 1 (LUMO_FAILED)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--strict"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(path("out.raw")));
}

// The module takes 16 and 24 bits; the codec core decodes 20 and 32 in-process, and says so.
TEST_F(E2eTest, TwentyAndThirtyTwoBitStreamsDecodeThroughTheCodecCore) {
  for (const uint32_t bits : {20u, 32u}) {
    for (const char* container : {"caf", "m4a"}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + container);
      const media::PcmAudio pcm = make_signal(3, bits, 5000, bits);
      const std::string encoded =
          encode(pcm, "deep" + std::to_string(bits) + "." + container, "--frame-length 1024");
      const std::string out = path("deep.wav");
      const Outcome r = decode("-f '" + encoded + "' '" + out + "'");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("decoded by the codec core in this process"), std::string::npos)
          << r.err;
      media::PcmAudio got;
      std::string error;
      ASSERT_TRUE(media::read_wav(out, &got, &error)) << error;
      EXPECT_EQ(got.bits_per_sample, bits);
      EXPECT_TRUE(got.samples == pcm.samples);
      const Outcome info = decode("--info '" + encoded + "'");
      EXPECT_EQ(info.status, 0) << info.err;
      EXPECT_NE(info.out.find("decoded by the codec core"), std::string::npos) << info.out;
    }
  }
}

TEST_F(E2eFaults, TruncatedFilesAreReportedAsInputErrors) {
  const std::string whole = slurp(caf_);
  std::string m4a_bytes;
  {
    const std::string m4a = write_track(track_, "good.m4a");
    m4a_bytes = slurp(m4a);
  }
  const struct {
    const char* name;
    const std::string* bytes;
    size_t keep;
  } cuts[] = {
      // The encoder puts CAF's packet table first and MP4's index last: these cuts lose it.
      {"caf-header", &whole, 12},
      {"caf-inside-the-table", &whole, 95},
      {"m4a-header", &m4a_bytes, 12},
      {"m4a-half", &m4a_bytes, m4a_bytes.size() / 2},
      {"m4a-last-byte", &m4a_bytes, m4a_bytes.size() - 1},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const std::string file = path(std::string(cut.name) + (cut.name[0] == 'c' ? ".caf" : ".m4a"));
    std::ofstream(file, std::ios::binary)
        .write(cut.bytes->data(), static_cast<std::streamsize>(cut.keep));
    const std::string out = path("out.wav");
    expect_failure(decode("'" + file + "' '" + out + "'"), kExitInput, file, "", out);
  }
}

// Damage anywhere in the file: alac-decode either decodes, or reports an input or decode error;
// it never dies on a signal or a sanitizer report, and leaves no partial file.
TEST_F(E2eFaults, RandomDamageNeverCrashes) {
  const std::string whole = slurp(caf_);
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::string bytes = whole;
    const uint32_t flips = 1 + rng() % 8;
    for (uint32_t k = 0; k < flips; ++k) {
      bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    const std::string file = path("damaged.caf");
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string out = path("out.wav");
    const Outcome r = decode("--quiet '" + file + "' '" + out + "'");
    EXPECT_TRUE(r.status == 0 || r.status == kExitInput || r.status == kExitDecode ||
                r.status == kExitChecksum)
        << r.status << " " << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    // A damaged packet leaves silence in a WAV that is still written (exit 3), audio that
    // decodes but is not what was encoded is kept and named (exit 6).
    EXPECT_EQ(exists(out), r.status == 0 || r.status == kExitDecode || r.status == kExitChecksum);
    if (r.status == 0) {
      // Success means the samples are right: the stored MD5 stands behind it.
      media::PcmAudio got;
      std::string error;
      ASSERT_TRUE(media::read_wav(out, &got, &error)) << error;
      EXPECT_TRUE(got.samples == pcm_.samples);
    }
    EXPECT_EQ(count_named(dir_, ".partial"), 0);
    std::remove(out.c_str());
  }
}

TEST_F(E2eFaults, InfoDescribesTheStreamAndTheModulesEventsWithoutDecoding) {
  const Outcome r = decode("--info '" + caf_ + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("16-bit, 2 channels, 44100 Hz, frame length 4096"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("KPPS 50000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("threshold input port 0: 16400 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("threshold output port 0: 16384 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 channels, 16 bits, q15, 44100 Hz"), std::string::npos) << r.out;
  EXPECT_EQ(count_named(dir_, ".wav"), 1);  // only the encoder's input
}

TEST_F(E2eFaults, FallbackPrintServiceAndVerboseShowTheModulesDiagnostics) {
  const std::string out = path("out.wav");
  const Outcome r = decode(std::string("--verbose --platform '") + ALAC_PLATFORM_NOV2_LIB + "' '" +
                           caf_ + "' '" + out + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("samples generated  CAlacDecoder::Process = 4096"), std::string::npos)
      << r.err;
  media::PcmAudio got;
  std::string error;
  ASSERT_TRUE(media::read_wav(out, &got, &error)) << error;
  EXPECT_TRUE(got.samples == pcm_.samples);
}

// flac's habits: -t checks and writes nothing, -j decodes several files at once with one summary
// line each on stderr, the worst status wins, --version prints what help2man reads. Each case
// runs in a folder holding a.m4a, b.caf, plain.caf (without an MD5) and bad.caf (not a CAF).
struct HabitCase {
  const char* name;
  const char* args;
  int status;
  const char* check;  // shell that must succeed in the folder
  int summary_lines;  // lines on stderr that name a file and end a summary
};
void PrintTo(const HabitCase& c, std::ostream* os) {
  *os << c.name;
}

const HabitCase kHabitCases[] = {
    {"TestWritesNothing", "-t a.m4a b.caf", 0, "! ls | grep -q wav", 2},
    {"TestChecksTheMd5", "-t a.m4a b.caf", 0,
     "test \"$(grep -c 'MD5 of the audio matches' .err)\" = 2", 2},
    {"TestWithoutMd5SaysWhatWasChecked", "-t plain.caf", 0,
     "grep -q 'ok: frame structure checked; not verified: no MD5 stored' .err", 1},
    {"DecodeWithoutMd5SaysSo", "plain.caf", 0,
     "grep -q 'x real time, not verified: no MD5 stored$' .err", 1},
    {"DecodeWithMd5SaysNothingOfIt", "b.caf", 0, "! grep -q 'not verified' .err", 1},
    {"TestQuietSaysNothing", "-q -t a.m4a b.caf", 0, "test ! -s .err", 0},
    {"TestTakesNoOutput", "-t -o x.wav a.m4a", kExitUsage, "! test -e x.wav", 0},
    {"JobsDecodeEveryFile", "-j 2 a.m4a b.caf", 0, "test -s a.wav && test -s b.wav", 2},
    {"JobsWorstStatusWins", "-j3 a.m4a bad.caf b.caf", kExitInput,
     "test -s a.wav && test -s b.wav && ! test -e bad.wav", 2},
    {"JobsNeedACount", "--jobs=x a.m4a", kExitUsage, "! test -e a.wav", 0},
    {"VersionForHelp2man", "--version", 0,
     "grep -Eq '^alac-decode \\(alac-tools\\) [0-9]+\\.[0-9]+' .out && ! test -e a.wav", 0},
    // The command line as getopt_long reads it, as flac's and sox's are.
    {"ShortOptionsCombine", "-qt a.m4a b.caf", 0, "test ! -s .err", 0},
    {"ShortOptionsCombineWithAValue", "-fj2 a.m4a b.caf", 0, "test -s a.wav && test -s b.wav", 2},
    {"OptionsAfterTheNames", "a.m4a -t --jobs=2 b.caf -q", 0, "! ls | grep -q wav", 0},
    {"DashDashBeforeANameLikeAnOption", "-t -- -x.caf", kExitInput,
     "grep -q 'alac-decode: -x.caf: ' .err", 0},
    {"UnknownLetterInACluster", "-qz a.m4a", kExitUsage,
     "grep -q 'unknown option -z (see --help)' .err", 0},
    {"UnknownLetterOpeningAClusterAfterALongOption", "--force -zq a.m4a", kExitUsage,
     "grep -q 'unknown option -z (see --help)' .err", 0},
    {"LongOptionGivenAValueItTakesNot", "--force=yes a.m4a", kExitUsage,
     "grep -q -- '--force takes no value' .err", 0},
    {"ValueMissingAtTheEnd", "a.m4a --bits", kExitUsage, "grep -q -- '--bits takes 16 or 32' .err",
     0},
};

class E2eHabits : public E2eTest, public ::testing::WithParamInterface<HabitCase> {};

TEST_P(E2eHabits, BehaveAsFlacDoes) {
  const HabitCase& c = GetParam();
  const media::PcmAudio pcm = make_signal(2, 16, 5000, 3);
  std::string error;
  ASSERT_TRUE(media::write_wav(path("src.wav"), pcm, &error)) << error;
  ASSERT_EQ(run(std::string(ALAC_ENCODE_EXE) + " -q '" + path("src.wav") + "' '" + path("a.m4a") +
                "' && " + ALAC_ENCODE_EXE + " -q '" + path("src.wav") + "' '" + path("b.caf") +
                "' && echo x > '" + path("bad.caf") + "' && rm '" + path("src.wav") + "'")
                .status,
            0);
  media::AlacTrack plain;
  ASSERT_TRUE(media::read_alac_file(path("b.caf"), &plain, &error)) << error;
  ASSERT_FALSE(plain.info.md5.empty());
  plain.info.md5.clear();
  ASSERT_TRUE(media::write_alac_file(path("plain.caf"), plain, &error)) << error;
  const std::string cd = "cd '" + dir_ + "' && ";
  const Outcome r = run(cd + ALAC_DECODE_EXE + " " + c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  const std::string check = cd + "{ cat > .out; } < '" + path(".stdout") + "'; cp '" +
                            path(".stderr") + "' .err; " + c.check;
  EXPECT_EQ(std::system(check.c_str()), 0) << c.check << "\n" << r.err;
  if (c.summary_lines > 0) {
    EXPECT_EQ(r.out, "");
    int summaries = 0;
    for (size_t at = r.err.find("x real time"); at != std::string::npos;
         at = r.err.find("x real time", at + 1)) {
      ++summaries;
    }
    EXPECT_EQ(summaries, c.summary_lines) << r.err;
  }
  EXPECT_EQ(count_named(dir_, ".partial"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cli, E2eHabits, ::testing::ValuesIn(kHabitCases), case_name<HabitCase>);

// What the tools print on standard output is their output: a full disk (/dev/full) under
// --help, --version or --info is a failed run with a message, as a WAV that cannot be written is.
TEST_F(E2eFaults, StandardOutputThatCannotBeWrittenIsAnError) {
  const std::string dec = ALAC_DECODE_EXE;
  const std::string enc = ALAC_ENCODE_EXE;
  for (const std::string& command :
       {dec + " --help", dec + " --version", dec + " --info '" + caf_ + "'",
        dec + " --info --json '" + caf_ + "'", enc + " --help", enc + " --version"}) {
    SCOPED_TRACE(command);
    const std::string err = path(".full.err");
    const int raw = std::system((command + " > /dev/full 2> '" + err + "'").c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, kExitInput);
    EXPECT_NE(slurp(err).find(": standard output: write failed: No space left on device"),
              std::string::npos)
        << slurp(err);
  }
}

TEST_F(E2eFaults, UsageAndLoadingErrors) {
  EXPECT_EQ(decode("").status, kExitUsage);
  EXPECT_EQ(decode("--bits 24 '" + caf_ + "' '" + path("o.wav") + "'").status, kExitUsage);
  EXPECT_EQ(decode("--frobnicate '" + caf_ + "' '" + path("o.wav") + "'").status, kExitUsage);
  for (const char* threads : {"257", "-1", "x", ""}) {
    const Outcome r = decode(std::string("--threads '") + threads + "' '" + caf_ + "'");
    EXPECT_EQ(r.status, kExitUsage) << threads;
    EXPECT_NE(r.err.find("--threads needs a number from 0 to 256"), std::string::npos) << r.err;
  }
  const Outcome help = decode("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--raw OUT"), std::string::npos);

  const std::string out = path("o.wav");
  const Outcome r = decode("--module /nonexistent/module.so '" + caf_ + "' '" + out + "'");
  expect_failure(r, kExitModule, caf_, "/nonexistent/module.so", out);
  const Outcome missing = decode("'" + path("absent.caf") + "' '" + out + "'");
  expect_failure(missing, kExitInput, path("absent.caf"), "", out);
  // A name that holds a terminal escape is shown escaped in messages, by both tools.
  for (const std::string& tool : {std::string(ALAC_DECODE_EXE), std::string(ALAC_ENCODE_EXE)}) {
    const Outcome hostile = run(tool + " '" + path("no\x1b[2Jsuch") + "'");
    EXPECT_EQ(hostile.status, kExitInput) << hostile.err;
    EXPECT_NE(hostile.err.find("no\\x1B[2Jsuch: "), std::string::npos) << hostile.err;
    EXPECT_EQ(hostile.err.find('\x1b'), std::string::npos) << hostile.err;
  }
}

}  // namespace

namespace {

// Damage built from a good file, one case per row: the outcome by default and with --strict.
struct DamageCase {
  const char* name;
  const char* container;  // "caf": packet table first; "m4a": index first
  // Changes the good file's bytes; packets[] gives each packet's offset in the file.
  void (*damage)(std::string* file, const std::vector<uint64_t>& packets);
  int status;          // without --strict
  const char* report;  // what stderr must say
  int silent_packet;   // packet replaced by silence, -1: none
  int kept_packets;    // whole packets in the WAV (silence included), -1: no output
};
void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

void break_packet_one(std::string* file, const std::vector<uint64_t>& packets) {
  char& first = (*file)[static_cast<size_t>(packets[1])];
  first = static_cast<char>((first & 0x1F) | (2 << 5));  // an element tag the decoder refuses
}
void cut_inside_last_packet(std::string* file, const std::vector<uint64_t>& packets) {
  file->resize(static_cast<size_t>(packets[2]) + 5);
}
void cut_inside_packet_one(std::string* file, const std::vector<uint64_t>& packets) {
  file->resize(static_cast<size_t>(packets[1]) + 5);
}
void zero_packet_table(std::string* file, const std::vector<uint64_t>&) {
  const size_t pakt = file->find("pakt");
  for (size_t i = pakt + 12; i < pakt + 12 + 24; ++i) (*file)[i] = 0;
}

const DamageCase kDamage[] = {
    // Packets are counted from 1 in messages: packets[1] is "packet 2 of 3".
    {"BadPacketCaf", "caf", break_packet_one, kExitDecode, "packet 2 of 3 (at 0.093 s)", 1, 3},
    {"BadPacketM4a", "m4a", break_packet_one, kExitDecode, "packet 2 of 3 (at 0.093 s)", 1, 3},
    {"TruncatedCaf", "caf", cut_inside_last_packet, kExitDecode,
     "ends inside packet 3 of 3 (at 0.186 s); decoded up to the last complete packet", -1, 2},
    {"TruncatedM4a", "m4a", cut_inside_packet_one, kExitDecode,
     "the file is cut short; the output holds the audio up to the cut", -1, 1},
    {"ZeroedPacketTable", "caf", zero_packet_table, kExitInput, "packet table", -1, -1},
};

class E2eDamage : public E2eFaults, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(E2eDamage, EveryGoodPacketIsKeptAndTheDamageReported) {
  const DamageCase& c = GetParam();
  // Index first in both containers, so that a cut file still has its index.
  std::vector<uint8_t> bytes;
  std::string error;
  media::Mp4WriteOptions moov_first;
  moov_first.moov_first = true;
  const bool caf = std::string(c.container) == "caf";
  ASSERT_TRUE(caf ? media::build_caf(track_, &bytes, &error)
                  : media::build_mp4(track_, moov_first, &bytes, &error))
      << error;
  std::string file(bytes.begin(), bytes.end());
  media::AlacReader reader;
  ASSERT_TRUE(reader.open_memory(bytes.data(), bytes.size(), "good", &error)) << error;
  std::vector<uint64_t> offsets;
  for (const media::PacketRecord& p : reader.track().packets) offsets.push_back(p.offset);
  c.damage(&file, offsets);
  const std::string damaged = path(std::string("damaged.") + c.container);
  std::ofstream(damaged, std::ios::binary)
      .write(file.data(), static_cast<std::streamsize>(file.size()));

  const std::string out = path("out.wav");
  const Outcome r = decode("--quiet '" + damaged + "' '" + out + "'");
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
  EXPECT_EQ(count_named(dir_, ".partial"), 0);
  ASSERT_EQ(exists(out), c.kept_packets >= 0);
  if (c.kept_packets >= 0) {
    media::PcmAudio got;
    ASSERT_TRUE(media::read_wav(out, &got, &error)) << error;
    ASSERT_EQ(got.frames(), 4096u * c.kept_packets);
    for (size_t i = 0; i < got.samples.size(); ++i) {
      const bool silent = static_cast<int>(i / (2 * 4096)) == c.silent_packet;
      ASSERT_EQ(got.samples[i], silent ? 0 : pcm_.samples[i]) << "sample " << i;
    }
  }
  std::remove(out.c_str());
  const Outcome strict = decode("--quiet --strict '" + damaged + "' '" + out + "'");
  EXPECT_EQ(strict.status, c.status) << strict.err;
  EXPECT_FALSE(exists(out));
  EXPECT_EQ(count_named(dir_, ".partial"), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, E2eDamage, ::testing::ValuesIn(kDamage), case_name<DamageCase>);

// The packets of a file decoded on several threads against --threads 1: the same WAV bytes
// (or the same words on standard output), the same stderr line for line (the module's own
// messages in packet order among the reports), the same exit status. 40 packets, so that the
// window of packets read ahead runs over several times.
struct ThreadCase {
  const char* name;
  const char* file;  // "good", "damaged" (bad packets) or "cut" (ends inside packet 31)
  // More options, RAW standing for a file of the words; "STDIN" reads the file from a pipe and
  // writes standard output.
  const char* args;
};
void PrintTo(const ThreadCase& c, std::ostream* os) {
  *os << c.name;
}

const ThreadCase kThreadCases[] = {
    {"Clean", "good", ""},
    {"CleanTest", "good", "-t"},
    {"Damaged", "damaged", ""},
    {"DamagedVerbose", "damaged", "--verbose"},
    {"DamagedStrict", "damaged", "--strict"},
    {"DamagedTest", "damaged", "-t"},
    {"DamagedRawWords", "damaged", "--raw RAW"},
    {"Cut", "cut", ""},
    {"CutStrict", "cut", "--strict"},
    {"StdinToStdout", "good", "STDIN"},
    {"DamagedStdinToStdout", "damaged", "STDIN"},
    {"CutStdinToStdout", "cut", "STDIN"},
};

class E2eThreads : public E2eTest, public ::testing::WithParamInterface<ThreadCase> {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    const media::PcmAudio pcm = make_signal(2, 16, 40 * 1024 - 300, 11);
    const std::string good = encode(pcm, "good.caf", "--frame-length 1024");
    media::AlacTrack track;
    std::string error;
    ASSERT_TRUE(media::read_alac_file(good, &track, &error)) << error;
    ASSERT_EQ(track.packets.size(), 40u);
    media::AlacTrack damaged = track;
    for (const size_t k : {0u, 3u, 4u, 21u, 39u}) {
      uint8_t& first = damaged.data[static_cast<size_t>(damaged.packets[k].offset)];
      first = static_cast<uint8_t>((first & 0x1F) | (2u << 5));  // a refused element tag
    }
    for (const size_t k : {9u, 30u}) {
      damaged.data[static_cast<size_t>(damaged.packets[k].offset) + 20] ^= 0x5A;
    }
    ASSERT_TRUE(media::write_alac_file(path("damaged.caf"), damaged, &error)) << error;
    std::vector<uint8_t> bytes;  // packet table first: a cut file keeps its index
    ASSERT_TRUE(media::build_caf(damaged, &bytes, &error)) << error;
    media::AlacReader reader;
    ASSERT_TRUE(reader.open_memory(bytes.data(), bytes.size(), "cut", &error)) << error;
    std::ofstream(path("cut.caf"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(reader.track().packets[31].offset + 7));
  }
  Outcome decode_with(const ThreadCase& c, const std::string& threads) {
    const std::string in = path(std::string(c.file) + ".caf");
    const std::string out = path("out.wav");
    const std::string raw = path("out.raw");
    std::remove(out.c_str());
    std::remove(raw.c_str());
    std::string args = c.args;
    if (args.find("RAW") != std::string::npos) args.replace(args.find("RAW"), 3, "'" + raw + "'");
    const std::string dec = std::string(ALAC_DECODE_EXE) + " --threads " + threads + " ";
    Outcome r =
        args == "STDIN"
            ? run("cat '" + in + "' | " + dec + "- -o -")
            : run(dec + args + " '" + in + "'" + (args == "-t" ? std::string() : " '" + out + "'"));
    if (exists(out)) r.out += "\nWAV:" + slurp(out);
    if (exists(raw)) r.out += "\nRAW:" + slurp(raw);
    // The speed in the summary is the one figure that differs from run to run.
    for (size_t at; (at = r.err.find("x real time")) != std::string::npos;) {
      size_t from = at;
      while (from > 0 && (std::isdigit(static_cast<unsigned char>(r.err[from - 1])) != 0 ||
                          r.err[from - 1] == '.')) {
        --from;
      }
      r.err.replace(from, at + 11 - from, "SPEED");
    }
    return r;
  }
};

TEST_P(E2eThreads, GiveWhatOneThreadGives) {
  const ThreadCase& c = GetParam();
  const Outcome one = decode_with(c, "1");
  EXPECT_NE(one.status, -1);
  for (const char* threads : {"2", "7"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const Outcome many = decode_with(c, threads);
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.err, one.err);
    EXPECT_TRUE(many.out == one.out) << many.out.size() << " bytes, not " << one.out.size();
  }
  if (std::string(c.file) != "good") {
    EXPECT_NE(one.err.find("packet "), std::string::npos) << one.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, E2eThreads, ::testing::ValuesIn(kThreadCases),
                         case_name<ThreadCase>);

// Output paths: what is there before, the command, and what must hold after.
struct PathCase {
  const char* name;
  const char* setup;  // shell run in the scratch folder first; IN is the encoded file
  const char* args;   // decoder arguments, IN replaced by the input's path
  int status;
  const char* check;  // shell that must succeed afterwards in the scratch folder
};
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

const PathCase kPaths[] = {
    {"DefaultName", "", "IN", 0, "test -s good.wav"},
    {"TwoInputsEachToItsName", "cp good.caf second.caf", "IN second.caf", 0,
     "test -s good.wav && test -s second.wav && head -c 4 second.caf | grep -q caff"},
    {"OutputDir", "mkdir outs", "--output-dir outs IN", 0, "test -s outs/good.wav"},
    {"ExistingOutputRefused", "echo keep > good.wav", "IN", kExitOutput, "grep -q keep good.wav"},
    // As with flac, an output takes its input's permission bits and times...
    {"OutputTakesTheInputsModeAndTime",
     "chmod 640 good.caf && touch -d '2001-02-03 04:05:06' good.caf", "IN o.wav", 0,
     "test $(stat -c %a o.wav) = 640 && test $(stat -c %Y o.wav) = $(stat -c %Y good.caf)"},
    {"ForceTakesTheInputsModeOverTheReplacedFiles",
     "echo keep > o.wav && chmod 600 o.wav && chmod 640 good.caf", "-f IN o.wav", 0,
     "test $(stat -c %a o.wav) = 640 && ! grep -q keep o.wav"},
    {"RawWordsTakeTheInputsTimeToo", "touch -d '2001-02-03' good.caf", "--raw w.raw IN", 0,
     "test $(stat -c %Y w.raw) = $(stat -c %Y good.caf)"},
    {"NoSetIdBitsFromTheInput", "chmod 4755 good.caf", "IN o.wav", 0,
     "test $(stat -c %a o.wav) = 755"},
    // ... standard input has none to give, and --no-preserve-modtime keeps them apart.
    {"StandardInputGivesNoTime", "touch -d '2001-02-03' good.caf", "-o o.wav - < good.caf", 0,
     "test $(stat -c %Y o.wav) -gt $(stat -c %Y good.caf)"},
    {"NoPreserveModtimeKeepsTheReplacedFilesMode",
     "echo keep > o.wav && chmod 600 o.wav && touch -d '2001-02-03' good.caf",
     "--no-preserve-modtime -f IN o.wav", 0,
     "test $(stat -c %a o.wav) = 600 && test $(stat -c %Y o.wav) -gt $(stat -c %Y good.caf)"},
    {"NewFileFollowsTheUmask", "chmod 600 good.caf", "--no-preserve-modtime -o new.wav IN", 0,
     "test \"$(stat -c %a new.wav)\" = 644"},
    {"OutputIsTheInput", "", "-f -o IN IN", kExitOutput, "head -c 4 good.caf | grep -q caff"},
    {"OutputIsTheInputThroughASymlink", "ln -s good.caf link.wav", "-f IN link.wav", kExitOutput,
     "head -c 4 good.caf | grep -q caff"},
    {"SymlinkWrittenThrough", "echo x > target.wav && ln -s target.wav link.wav", "-f IN link.wav",
     0, "test -L link.wav && head -c 4 target.wav | grep -q RIFF"},
    {"DevNullWrittenInPlace", "", "-o /dev/null IN", 0, "test -c /dev/null"},
    {"DirectoryRefused", "mkdir d.wav", "-f IN d.wav", kExitOutput, "test -d d.wav"},
    {"MissingFolder", "", "-o nowhere/x.wav IN", kExitOutput, "test ! -e nowhere"},
    {"RawExistingRefused", "echo keep > w.raw", "--raw w.raw IN", kExitOutput,
     "grep -q keep w.raw"},
    {"OutputOfSeveralInputs", "cp good.caf second.caf", "-o x.wav IN second.caf", kExitUsage,
     "test ! -e x.wav"},
};

class E2ePaths : public E2eFaults, public ::testing::WithParamInterface<PathCase> {};

TEST_P(E2ePaths, NothingIsDestroyed) {
  const PathCase& c = GetParam();
  auto expand = [&](std::string s) {
    for (size_t at; (at = s.find("IN")) != std::string::npos;) s.replace(at, 2, "good.caf");
    return s;
  };
  const std::string setup = *c.setup != '\0' ? c.setup : "true";
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && umask 022 && " + setup).c_str()), 0);
  const Outcome r =
      run("cd '" + dir_ + "' && umask 022 && " + ALAC_DECODE_EXE + " --quiet " + expand(c.args));
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(std::system(("cd '" + dir_ + "' && " + std::string(c.check)).c_str()), 0) << r.err;
  EXPECT_EQ(count_named(dir_, ".partial"), 0);
  if (c.status == kExitOutput) {
    // The message names the user's path, never a temporary one.
    EXPECT_EQ(r.err.find(".partial"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, E2ePaths, ::testing::ValuesIn(kPaths), case_name<PathCase>);

// Pipes and FIFOs: both tools read '-' and write '-', and a FIFO is written in place.
TEST_F(E2eFaults, PipesAndFifosCarryTheWholeStream) {
  const std::string wav = path("good.caf.in.wav");
  const std::string enc = ALAC_ENCODE_EXE;
  const std::string dec = ALAC_DECODE_EXE;
  // WAV -> encoder -> decoder through two pipes.
  Outcome r = run("(cat '" + wav + "' | " + enc + " -q - -o - | " + dec + " -q - -o - > '" +
                  path("piped.wav") + "')");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(path("piped.wav")) == slurp(wav));
  // Through FIFOs: the encoder writes CAF into one, the decoder reads it and writes into another.
  ASSERT_EQ(std::system(("mkfifo '" + path("fifo.caf") + "' '" + path("wav.fifo") + "'").c_str()),
            0);
  r = run("cd '" + dir_ + "' && (timeout 20 " + enc + " -q '" + wav + "' -o fifo.caf &) && (" +
          "timeout 20 " + dec +
          " -q fifo.caf -o wav.fifo &) && (timeout 20 cat wav.fifo > fifo.wav)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(path("fifo.wav")) == slurp(wav));
  struct stat st;
  ASSERT_EQ(stat(path("wav.fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // MP4 into a FIFO comes index first, and so reads back through a pipe.
  ASSERT_EQ(std::system(("mkfifo '" + path("fifo.m4a") + "'").c_str()), 0);
  r = run("cd '" + dir_ + "' && (timeout 20 " + enc + " -q '" + wav + "' -o fifo.m4a &) && " +
          "(timeout 20 cat fifo.m4a > piped.m4a) && (cat piped.m4a | " + dec +
          " -q - -o - > piped-m4a.wav)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(path("piped.m4a")).substr(32, 4), "moov");
  EXPECT_TRUE(slurp(path("piped-m4a.wav")) == slurp(wav));
  // A cut file through pipes: the frames before the cut come out, and the header written for
  // the whole stream is said to be stale.
  std::vector<uint8_t> table_first;
  std::string error;
  ASSERT_TRUE(media::build_caf(track_, &table_first, &error)) << error;
  std::ofstream(path("cut.caf"), std::ios::binary)
      .write(reinterpret_cast<const char*>(table_first.data()),
             static_cast<std::streamsize>(table_first.size() - 100));
  r = run("(cat '" + path("cut.caf") + "' | (" + dec + " -q - -o -; echo $? > '" +
          path("cut.status") + "') | cat > '" + path("cut.wav") + "')");
  EXPECT_EQ(slurp(path("cut.status")), std::to_string(kExitDecode) + "\n") << r.err;
  EXPECT_NE(r.err.find("the WAV header gives 12288 frames, but 8192 were written"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(path("cut.wav")).size(), slurp(wav).size() - 4096 * 4);
  // An MP4 whose index follows its data cannot come through a pipe: said plainly.
  const std::string m4a = write_track(track_, "late-index.m4a");
  r = run("cat '" + m4a + "' | " + dec + " - -o '" + path("no.wav") + "'");
  EXPECT_EQ(r.status, kExitInput);
  EXPECT_NE(r.err.find("give the file's name instead"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(path("no.wav")));
}

// A WAV written to a pipe by another program leaves its sizes unknown; a cut one is read to its
// last whole frame with a warning.
// The CAF chunks of a file in order, each with its header, and the file header.
std::vector<std::string> caf_chunks(const std::string& file, std::string* head) {
  *head = file.substr(0, 8);
  std::vector<std::string> chunks;
  for (size_t at = 8; at + 12 <= file.size();) {
    uint64_t size = 0;
    for (size_t i = 0; i < 8; ++i) size = (size << 8) | static_cast<uint8_t>(file[at + 4 + i]);
    chunks.push_back(file.substr(at, 12 + size));
    at += 12 + size;
  }
  return chunks;
}

// A CAF whose packet table follows its audio comes through a pipe all the same: its frames are
// found one after the other by decoding them, on the module's path and the core's, and a cut
// copy gives the frames before the cut.
TEST_F(E2eTest, CafWithItsPacketTableAfterTheAudioDecodesFromAPipe) {
  for (const uint32_t bits : {16u, 20u}) {
    SCOPED_TRACE(bits);
    const std::string name = "late" + std::to_string(bits) + ".caf";
    const std::string encoded = encode(make_signal(2, bits, 3 * 4096 + 100, bits), name, "");
    std::string head;
    std::string late;
    std::string table;
    for (const std::string& chunk : caf_chunks(slurp(encoded), &head)) {
      (chunk.compare(0, 4, "pakt") == 0 ? table : late) += chunk;
    }
    ASSERT_FALSE(table.empty());
    std::ofstream(path(name + ".late"), std::ios::binary) << head << late << table;
    const std::string from_file = path(name + ".file.wav");
    ASSERT_EQ(decode("-q '" + encoded + "' '" + from_file + "'").status, 0);
    const std::string piped = path(name + ".piped.wav");
    Outcome r =
        run("cat '" + path(name + ".late") + "' | " + ALAC_DECODE_EXE + " - -o '" + piped + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the packet table follows the audio"), std::string::npos) << r.err;
    EXPECT_TRUE(slurp(piped) == slurp(from_file));
    // Cut inside the third frame: the two before it come out, and the cut is reported.
    std::ofstream(path(name + ".cut"), std::ios::binary)
        << head << late.substr(0, late.size() - 1000);
    r = run("cat '" + path(name + ".cut") + "' | " + ALAC_DECODE_EXE + " -q - -o '" +
            path(name + ".cut.wav") + "'");
    EXPECT_EQ(r.status, kExitDecode) << r.err;
    media::PcmAudio cut;
    std::string error;
    ASSERT_TRUE(media::read_wav(path(name + ".cut.wav"), &cut, &error)) << error;
    EXPECT_EQ(cut.frames(), 2u * 4096);
  }
}

TEST_F(E2eFaults, EncoderReadsWavsOfUnknownLengthAndCutOnes) {
  std::string wav = slurp(path("good.caf.in.wav"));
  std::string unknown = wav;
  for (const size_t at : {size_t{4}, wav.find("data") + 4}) {
    for (size_t i = 0; i < 4; ++i) unknown[at + i] = '\xFF';
  }
  std::ofstream(path("unknown.wav"), std::ios::binary) << unknown;
  std::ofstream(path("cut.wav"), std::ios::binary) << wav.substr(0, wav.size() - 4 * 1000);
  const std::string enc = ALAC_ENCODE_EXE;
  Outcome r = run(enc + " -q - -o '" + path("unknown.caf") + "' < '" + path("unknown.wav") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = run(enc + " -q '" + path("cut.wav") + "' '" + path("cut.m4a") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: the data ends before the size its header gives"),
            std::string::npos)
      << r.err;
  for (const char* name : {"unknown", "cut"}) {
    SCOPED_TRACE(name);
    const std::string encoded = path(std::string(name) + (name[0] == 'u' ? ".caf" : ".m4a"));
    r = decode("-q '" + encoded + "' -o '" + path(std::string(name) + ".out.wav") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    media::PcmAudio got;
    std::string error;
    ASSERT_TRUE(media::read_wav(path(std::string(name) + ".out.wav"), &got, &error)) << error;
    const size_t frames = name[0] == 'u' ? pcm_.frames() : pcm_.frames() - 1000;
    ASSERT_EQ(got.frames(), frames);
    EXPECT_TRUE(std::equal(got.samples.begin(), got.samples.end(), pcm_.samples.begin()));
  }
}

// Interrupted while the packets arrive: the temporary output is removed, nothing is left.
TEST_F(E2eFaults, InterruptedDecodeLeavesNothingBehind) {
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(media::build_caf(track_, &bytes, &error)) << error;  // packet table first
  std::ofstream(path("head.caf"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size() - 100));
  ASSERT_EQ(std::system(("mkfifo '" + path("in.fifo") + "'").c_str()), 0);
  // The file's head goes in, then the writer holds the FIFO open while the decoder waits for
  // the rest; SIGTERM arrives then.
  const std::string script = path("interrupt.sh");
  std::ofstream(script) << "cd '" << dir_ << "'\n"
                        << "{ (cat head.caf; sleep 3) > in.fifo & }\n"
                        << ALAC_DECODE_EXE << " -q in.fifo -o out.wav &\n"
                        << "pid=$!\nsleep 1\nls -a > during\nkill -TERM $pid\n"
                        << "wait $pid\necho $? > status\n";
  ASSERT_EQ(std::system(("bash '" + script + "'").c_str()), 0);
  EXPECT_NE(slurp(path("during")).find("out.wav.partial-"), std::string::npos)
      << "the decoder had its temporary open";
  EXPECT_EQ(slurp(path("status")), "130\n");
  EXPECT_FALSE(exists(path("out.wav")));
  EXPECT_EQ(count_named(dir_, ".partial"), 0);
}

}  // namespace
