// WAV reading and writing: every depth and channel count, both header forms, chunk skipping.
#include <gtest/gtest.h>

#include <random>

#include "media_test_util.h"
#include "wav.h"

namespace {

using media_test::find_wav_chunk;

// Builds WAV images from PCM samples, parses them back and compares, so that a change in either
// direction shows as a lost sample, a wrong header form or a wrong mask. Round trips start from
// seeded values made by make_pcm, while the layout tests use small samples or bytes set by hand
// whose encoding can be worked out on paper. Each test owns its audio, byte vector and error
// string, so the order of tests does not matter. Where files on disk are involved, a ScratchDir
// holds them and its listing shows what the writer left behind.
constexpr uint32_t kWavFormatTagOffset = 20;
// Both offsets count from the start of the file and hold only while fmt directly follows the
// 12-byte RIFF header: its body then starts at 12 + 8 = 20, with the valid bits at 18 and the mask
// at 20 within it.
constexpr uint32_t kExtensibleValidBitsOffset = 38;
constexpr uint32_t kExtensibleMaskOffset = 40;

// Random values over the depth's whole range, with both extremes in the first frame.
media::PcmAudio make_pcm(uint32_t channels, uint32_t bits, uint32_t frames, uint32_t seed) {
  media::PcmAudio pcm;
  pcm.channels = channels;
  pcm.bits_per_sample = bits;
  pcm.sample_rate = 48000;
  std::mt19937 rng(seed);
  // 64-bit arithmetic is needed for 32-bit samples, where the span is 2^32. For 16 bits lowest is
  // -32768 and span 65536, so the sum below runs from -32768 to 32767.
  const int64_t lowest = -(int64_t{1} << (bits - 1));
  const uint64_t span = uint64_t{1} << bits;
  for (uint64_t i = 0; i < uint64_t{frames} * channels; ++i) {
    pcm.samples.push_back(static_cast<int32_t>(lowest + static_cast<int64_t>(rng() % span)));
  }
  // Writing index 0 needs at least one channel and one frame. The top value, 32767 for 16 bits,
  // goes to the next slot if there is one.
  pcm.samples[0] = static_cast<int32_t>(lowest);
  if (pcm.samples.size() > 1) pcm.samples[1] = static_cast<int32_t>(-lowest - 1);
  return pcm;
}

struct DepthCase {
  uint32_t channels;
  uint32_t bits;
};

class WavRoundTrip : public testing::TestWithParam<DepthCase> {};

TEST_P(WavRoundTrip, KeepsEverySampleAndPicksTheHeaderForm) {
  const DepthCase c = GetParam();
  const uint32_t seed = c.channels * 100 + c.bits;
  // An odd frame count gives an odd data size for mono 24-bit and so a pad byte.
  const media::PcmAudio in = make_pcm(c.channels, c.bits, 37, seed);
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_wav(in, &file, &error)) << error;

  // The plain header is expected just for mono and stereo at 16 bits; one channel at 24 bits
  // already takes the extensible form.
  const bool extensible = c.channels > 2 || c.bits != 16;
  EXPECT_EQ(file[kWavFormatTagOffset] | (file[kWavFormatTagOffset + 1] << 8),
            extensible ? 0xFFFE : 1);
  if (extensible) {
    // A single byte is enough, since the depths here end at 32. At 20 bits this must read 20,
    // although a sample takes 3 bytes in the file.
    EXPECT_EQ(file[kExtensibleValidBitsOffset], c.bits);
    EXPECT_NE(file[kExtensibleMaskOffset] | (file[kExtensibleMaskOffset + 1] << 8), 0);
  }
  // Mono 24-bit makes 37 x 3 = 111 data bytes, an odd count that the pad byte evens out.
  EXPECT_EQ(file.size() % 2, 0u);

  media::PcmAudio out;
  ASSERT_TRUE(media::parse_wav(file.data(), file.size(), &out, &error)) << error;
  EXPECT_EQ(out.channels, c.channels);
  EXPECT_EQ(out.bits_per_sample, c.bits);
  EXPECT_EQ(out.sample_rate, in.sample_rate);
  EXPECT_EQ(out.samples, in.samples) << "seed " << seed;
}

std::vector<DepthCase> all_depths() {
  std::vector<DepthCase> cases;
  for (uint32_t bits : {16u, 20u, 24u, 32u}) {
    for (uint32_t channels = 1; channels <= 8; ++channels) cases.push_back({channels, bits});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllDepths, WavRoundTrip, testing::ValuesIn(all_depths()),
                         [](const testing::TestParamInfo<DepthCase>& p) {
                           return std::to_string(p.param.channels) + "ch_" +
                                  std::to_string(p.param.bits) + "bit";
                         });

// Each 20-bit value is shifted left by 4 into three little-endian bytes: 1 becomes 0x000010,
// stored as 10 00 00, and -0x80000 becomes 0x800000, stored as 00 00 80.
TEST(Wav, TwentyBitSamplesSitInTheTopOfTheirContainer) {
  media::PcmAudio in;
  in.channels = 1;
  in.bits_per_sample = 20;
  in.sample_rate = 8000;
  in.samples = {1, -1, 0x7FFFF, -0x80000};
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_wav(in, &file, &error)) << error;
  // The chunk's offset is that of its id; 8 more bytes skip the id and the size.
  const size_t data = find_wav_chunk(file, "data") + 8;
  const std::vector<uint8_t> expected = {0x10, 0x00, 0x00, 0xF0, 0xFF, 0xFF,
                                         0xF0, 0xFF, 0x7F, 0x00, 0x00, 0x80};
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + data, file.begin() + data + 12), expected);
}

TEST(Wav, ReadsAPlainHeaderForAnyDepthAndSkipsUnknownChunks) {
  // A plain 24-bit stereo file with an odd-sized chunk (and its pad byte) before fmt and
  // another after data, written by hand.
  std::vector<uint8_t> f = {
      'R',  'I',  'F',  'F',  0,    0,    0,    0,    'W', 'A', 'V', 'E', 'j', 'u', 'n', 'k', 3, 0,
      0,    0,    9,    9,    9,    0,    'f',  'm',  't', ' ', 16,  0,   0,   0,   1,   0,   2, 0,
      0x44, 0xAC, 0,    0,    0x98, 0x09, 0x04, 0,    6,   0,   24,  0,   'd', 'a', 't', 'a', 6, 0,
      0,    0,    0x01, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 'L', 'I', 'S', 'T', 2,   0,   0,   0,   0, 0};
  media_test::put_le32(&f, 4, static_cast<uint32_t>(f.size() - 8));
  media::PcmAudio out;
  std::string error;
  ASSERT_TRUE(media::parse_wav(f.data(), f.size(), &out, &error)) << error;
  EXPECT_EQ(out.channels, 2u);
  EXPECT_EQ(out.bits_per_sample, 24u);
  EXPECT_EQ(out.sample_rate, 44100u);
  EXPECT_EQ(out.channel_mask, 0u);
  // 01 00 80 reads as 0x800001, which sign-extends to -0x7FFFFF.
  EXPECT_EQ(out.samples, (std::vector<int32_t>{-0x7FFFFF, 0x7FFFFF}));
}

// Chunks that no output carries are named once each, in the order met, ahead of the samples
// and after them; padding and 'fact' carry nothing and are not named.
TEST(Wav, NamesTheChunksItDoesNotCarry) {
  media::PcmAudio pcm;
  pcm.channels = 2;
  pcm.bits_per_sample = 16;
  pcm.sample_rate = 48000;
  pcm.samples.assign(2 * 8, 7);
  std::vector<uint8_t> plain;
  std::string error;
  ASSERT_TRUE(media::build_wav(pcm, &plain, &error)) << error;
  auto chunk = [](const char* id, const std::string& body) {
    std::vector<uint8_t> c(id, id + 4);
    c.resize(8);
    // The stored size counts the body without its pad: "again" is stored as 5 and takes 8 + 5 + 1
    // = 14 bytes.
    media_test::put_le32(&c, 4, static_cast<uint32_t>(body.size()));
    c.insert(c.end(), body.begin(), body.end());
    if (body.size() % 2 != 0) c.push_back(0);
    return c;
  };
  std::vector<uint8_t> ahead;
  // The second bext must not add a second name, and LIST is reported with the type in its first
  // four body bytes, adtl.
  for (const auto& c : {chunk("bext", "origin"), chunk("JUNK", std::string(6, '\0')),
                        chunk("cue ", std::string(4, '\0')), chunk("fact", "1234"),
                        chunk("LIST", "adtlnote"), chunk("bext", "again")}) {
    ahead.insert(ahead.end(), c.begin(), c.end());
  }
  const std::vector<uint8_t> behind = chunk("iXML", "<x/>");
  const size_t data = find_wav_chunk(plain, "data");
  std::vector<uint8_t> f(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(data));
  f.insert(f.end(), ahead.begin(), ahead.end());
  f.insert(f.end(), plain.begin() + static_cast<std::ptrdiff_t>(data), plain.end());
  f.insert(f.end(), behind.begin(), behind.end());
  media_test::put_le32(&f, 4, static_cast<uint32_t>(f.size() - 8));

  media::InputFile in;
  in.open_memory(f.data(), f.size(), "chunks.wav");
  media::WavReader reader;
  ASSERT_TRUE(reader.open(&in, &error)) << error;
  // No sample has been read yet, so open alone must have walked past the data to find iXML.
  EXPECT_EQ(reader.dropped_chunks(),
            (std::vector<std::string>{"'bext'", "'cue '", "'LIST'/'adtl'", "'iXML'"}));
  EXPECT_EQ(reader.dropped_chunks_text(),
            "the chunks 'bext', 'cue ', 'LIST'/'adtl' and 'iXML' are not carried into the output");

  in.open_memory(plain.data(), plain.size(), "plain.wav");
  media::WavReader plain_reader;
  ASSERT_TRUE(plain_reader.open(&in, &error)) << error;
  EXPECT_EQ(plain_reader.dropped_chunks_text(), "");
}

TEST(Wav, KeepsACallersMaskThatNamesEveryChannel) {
  media::PcmAudio in = make_pcm(6, 24, 4, 1);
  // 0x60F has six bits set, one per channel, and differs from the standard 0x3F, so a writer that
  // replaced it would be noticed.
  in.channel_mask = 0x60F;  // 5.1 with side surrounds
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_wav(in, &file, &error)) << error;
  media::PcmAudio out;
  ASSERT_TRUE(media::parse_wav(file.data(), file.size(), &out, &error)) << error;
  EXPECT_EQ(out.channel_mask, 0x60Fu);

  in.channel_mask = 0x3;  // two speakers for six channels: replaced by the standard mask
  ASSERT_TRUE(media::build_wav(in, &file, &error)) << error;
  ASSERT_TRUE(media::parse_wav(file.data(), file.size(), &out, &error)) << error;
  EXPECT_EQ(out.channel_mask, 0x3Fu);
}

struct BadPcmCase {
  const char* name;
  uint32_t channels;
  uint32_t bits;
  uint32_t rate;
  std::vector<int32_t> samples;
  // Text that the error must contain, besides the path.
  const char* problem;
};

class WavRefusesToWrite : public testing::TestWithParam<BadPcmCase> {};

TEST_P(WavRefusesToWrite, WithAClearErrorAndNoFile) {
  const BadPcmCase& c = GetParam();
  media::PcmAudio pcm;
  pcm.channels = c.channels;
  pcm.bits_per_sample = c.bits;
  pcm.sample_rate = c.rate;
  pcm.samples = c.samples;
  media_test::ScratchDir dir;
  const std::string path = dir.file("out.wav");
  std::string error;
  EXPECT_FALSE(media::write_wav(path, pcm, &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find(c.problem), std::string::npos) << error;
  EXPECT_TRUE(dir.files().empty());
}

// Each entry breaks one rule and keeps the others: nine channels come with nine samples to make a
// whole frame, 40000 is above 32767, and -0x80001 is one below the 20-bit minimum.
const BadPcmCase kBadPcm[] = {
    {"NoChannels", 0, 16, 44100, {}, "channels"},
    {"NineChannels", 9, 16, 44100, std::vector<int32_t>(9), "channels"},
    {"EightBit", 1, 8, 44100, {0}, "8-bit"},
    {"ZeroRate", 1, 16, 0, {0}, "sample rate"},
    {"PartialFrame", 2, 16, 44100, {1, 2, 3}, "whole number of frames"},
    {"ValueTooWide", 1, 16, 44100, {40000}, "does not fit 16 bits"},
    {"TwentyBitOverflow", 1, 20, 44100, {-0x80001}, "does not fit 20 bits"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WavRefusesToWrite, testing::ValuesIn(kBadPcm),
                         [](const testing::TestParamInfo<BadPcmCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(Wav, WriteAndReadThroughFiles) {
  media_test::ScratchDir dir;
  const std::string path = dir.file("a.wav");
  const media::PcmAudio in = make_pcm(3, 24, 100, 5);
  std::string error;
  ASSERT_TRUE(media::write_wav(path, in, &error)) << error;
  EXPECT_EQ(dir.files(), std::vector<std::string>{"a.wav"});  // no temporary left
  media::PcmAudio out;
  ASSERT_TRUE(media::read_wav(path, &out, &error)) << error;
  EXPECT_EQ(out.samples, in.samples);
  // make_pcm sets no mask, so the writer supplies one: three channels take the lowest three bits.
  EXPECT_EQ(out.channel_mask, 0x7u);

  EXPECT_FALSE(media::read_wav(dir.file("missing.wav"), &out, &error));
  EXPECT_NE(error.find("missing.wav"), std::string::npos) << error;
}

}  // namespace
