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
constexpr int kExitModule = 5;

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
  const Outcome r = decode(bits + " '" + encoded + "' '" + out + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::to_string(c.frames) + " samples x " + std::to_string(c.channels)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("x real time"), std::string::npos) << r.out;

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
  const Outcome r = decode("--quiet --bits " + std::to_string(c.output_bits) + " --raw '" + raw +
                           "' '" + encoded + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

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
  const Outcome r =
      decode("--strict --raw '" + path("out.raw") + "' '" + file + "' '" + out + "'");
  expect_failure(r, kExitDecode, file, "packet 1 of 3 (at 0.093 s): ", out);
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
      {"caf-header", &whole, 12},
      {"caf-half", &whole, whole.size() / 2},
      {"caf-last-byte", &whole, whole.size() - 1},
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
    EXPECT_TRUE(r.status == 0 || r.status == kExitInput || r.status == kExitDecode)
        << r.status << " " << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    // A damaged packet leaves silence in a WAV that is still written (exit 3).
    EXPECT_EQ(exists(out), r.status == 0 || r.status == kExitDecode);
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

TEST_F(E2eFaults, UsageAndLoadingErrors) {
  EXPECT_EQ(decode("").status, kExitUsage);
  EXPECT_EQ(decode("--bits 24 '" + caf_ + "' '" + path("o.wav") + "'").status, kExitUsage);
  EXPECT_EQ(decode("--frobnicate '" + caf_ + "' '" + path("o.wav") + "'").status, kExitUsage);
  const Outcome help = decode("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--raw OUT"), std::string::npos);

  const std::string out = path("o.wav");
  const Outcome r = decode("--module /nonexistent/module.so '" + caf_ + "' '" + out + "'");
  expect_failure(r, kExitModule, caf_, "/nonexistent/module.so", out);
  const Outcome missing = decode("'" + path("absent.caf") + "' '" + out + "'");
  expect_failure(missing, kExitInput, path("absent.caf"), "", out);
}

}  // namespace
