// The streaming readers and writers: CAF packet tables built by hand from the format's
// definition (not by our writer), WAVs of unknown length, truncated and RF64, container fields
// that contradict the configuration, and packet claims that meet limits instead of allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "alac_file.h"
#include "caf.h"
#include "media_test_util.h"
#include "mp4.h"
#include "output_file.h"
#include "wav.h"

namespace {

using media_test::find_box;
using media_test::find_wav_chunk;
using media_test::put_be32;
using media_test::put_le32;

constexpr uint32_t kFpp = 4096;

// A CAF file written field by field from the format's definition.
struct HandCaf {
  double desc_rate = 44100.0;
  uint32_t desc_channels = 2;
  uint32_t cookie_rate = 44100;
  int64_t packets = 3;
  // Left at 0 this contradicts three packets of 4096 frames; consistent() sets it together with
  // priming and remainder.
  int64_t valid = 0;
  int32_t priming = 0;
  int32_t remainder = 0;
  std::vector<uint32_t> sizes = {10, 20, 30};
  // Equals 10 + 20 + 30, the sum of sizes; a case that changes one of them alone makes the table
  // and the data disagree.
  uint32_t data_bytes = 60;  // packet bytes in the data chunk
  bool table_after_data = false;
  bool data_size_unknown = false;
};

// Appends the low bytes of v, most significant first: be(out, 0x0102, 4) gives 00 00 01 02.
void be(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes a packet size in 7-bit groups, highest first, with bit 7 set on all but the last byte.
// 300 is split into 0x2C and 2 and comes out as 0x82 0x2C. Five groups hold any 32-bit value, and
// the do loop still gives a single byte for 0.
void varint(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = v & 0x7F;
    v >>= 7;
  } while (v != 0);
  while (n-- > 0) out->push_back(static_cast<uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
}

// The size counts the body alone, without the 12 bytes of type and size. All ones is -1, the
// format's mark for a data chunk that runs to the end of the file, so it suits only the last
// chunk.
void chunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& body,
           bool unknown_size = false) {
  out->insert(out->end(), type, type + 4);
  be(out, unknown_size ? UINT64_MAX : body.size(), 8);
  out->insert(out->end(), body.begin(), body.end());
}

// Writes desc, kuki, then pakt and data in the order the case asks for. Values go out as given,
// with no check that they agree, which is what lets a case build a contradictory file.
std::vector<uint8_t> build(const HandCaf& c) {
  std::vector<uint8_t> f = {'c', 'a', 'f', 'f', 0, 1, 0, 0};
  std::vector<uint8_t> desc;
  uint64_t rate_bits = 0;
  // Copies the bits rather than converting the value, so NaN and infinity reach the file
  // unchanged.
  std::memcpy(&rate_bits, &c.desc_rate, sizeof rate_bits);
  be(&desc, rate_bits, 8);
  desc.insert(desc.end(), {'a', 'l', 'a', 'c'});
  be(&desc, 1, 4);  // format flags: 16-bit source
  be(&desc, 0, 4);  // bytes per packet: variable
  be(&desc, kFpp, 4);
  be(&desc, c.desc_channels, 4);
  be(&desc, 0, 4);
  chunk(&f, "desc", desc);
  // The 24-byte configuration, big-endian, field by field.
  std::vector<uint8_t> kuki;
  be(&kuki, kFpp, 4);
  kuki.insert(kuki.end(), {0, 16, 40, 10, 14, 2});
  be(&kuki, 255, 2);
  be(&kuki, 0, 4);  // frame byte limit
  be(&kuki, 0, 4);  // mean bit rate
  be(&kuki, c.cookie_rate, 4);
  chunk(&f, "kuki", kuki);
  std::vector<uint8_t> pakt;
  be(&pakt, static_cast<uint64_t>(c.packets), 8);
  be(&pakt, static_cast<uint64_t>(c.valid), 8);
  be(&pakt, static_cast<uint32_t>(c.priming), 4);
  be(&pakt, static_cast<uint32_t>(c.remainder), 4);
  for (uint32_t s : c.sizes) varint(&pakt, s);
  std::vector<uint8_t> data = {0, 0, 0, 0};  // edit count
  // Byte i is 7 * i modulo 256, which lets the test tell from a packet's first byte where it was
  // read from.
  for (uint32_t i = 0; i < c.data_bytes; ++i) data.push_back(static_cast<uint8_t>(i * 7));
  if (!c.table_after_data) chunk(&f, "pakt", pakt);
  chunk(&f, "data", data, c.data_size_unknown);
  if (c.table_after_data) chunk(&f, "pakt", pakt);
  return f;
}

// Makes counts that add up: valid + priming + remainder = 3 * 4096 = 12288. consistent(3096) gives
// remainder 1000 and valid 11288; consistent(1000, 2112) gives 3096 and 7080. last_frames should
// be 1 to 4096, as 0 would make the remainder a whole packet.
HandCaf consistent(uint32_t last_frames, int32_t priming = 0) {
  HandCaf c;
  c.remainder = static_cast<int32_t>(kFpp - last_frames);
  c.priming = priming;
  c.valid = 3 * int64_t{kFpp} - c.remainder - priming;
  return c;
}

// problem is a piece of the expected message, not all of it; frames is the expected length of each
// packet, left empty for a refused file.
struct PaktCase {
  const char* name;
  HandCaf caf;
  const char* problem;  // nullptr: accepted
  std::vector<uint32_t> frames;
};

std::vector<PaktCase> pakt_cases() {
  std::vector<PaktCase> cases;
  cases.push_back({"ShortLastPacket", consistent(3096), nullptr, {4096, 4096, 3096}});
  cases.push_back({"PrimingAndRemainder", consistent(1000, 2112), nullptr, {4096, 4096, 1000}});
  cases.push_back({"WholePackets", consistent(kFpp), nullptr, {4096, 4096, 4096}});
  HandCaf after = consistent(5);
  after.table_after_data = true;
  cases.push_back({"TableAfterData", after, nullptr, {4096, 4096, 5}});
  HandCaf unknown = consistent(7);
  unknown.data_size_unknown = true;
  cases.push_back({"DataOfUnknownSize", unknown, nullptr, {4096, 4096, 7}});

  // Three packets hold 12288 frames but the counts add up to 11288 + 0 + 0, and the sum must be
  // exact.
  HandCaf no_remainder = consistent(3096);
  no_remainder.remainder = 0;  // a short last packet counted in the valid frames only
  cases.push_back({"ShortLastPacketWithoutRemainder",
                   no_remainder,
                   "packet table gives 3 packets of 4096 frames, but 11288 valid + 0 priming + 0 "
                   "remainder frames",
                   {}});
  HandCaf whole_remainder = consistent(kFpp);
  whole_remainder.remainder = kFpp;
  // Taking the same 4096 off valid keeps the sum at 8192 + 0 + 4096 = 12288, so only the size of
  // the remainder can be the reason for the refusal.
  whole_remainder.valid -= kFpp;
  cases.push_back({"RemainderOfAWholePacket", whole_remainder, "4096 remainder frames", {}});
  HandCaf zeroed = consistent(100);
  // The 60 data bytes stay, with no table entry left to describe them.
  zeroed.packets = zeroed.valid = zeroed.priming = zeroed.remainder = 0;
  zeroed.sizes.clear();
  cases.push_back(
      {"ZeroedTable", zeroed, "lists no packets but the data chunk holds 60 bytes", {}});
  HandCaf beyond = consistent(100);
  beyond.data_bytes = 50;
  cases.push_back(
      {"TableBeyondTheData", beyond, "covers 60 bytes but the data chunk holds 50", {}});
  HandCaf negative = consistent(100);
  negative.priming = -1;
  cases.push_back({"NegativeCount", negative, "negative count", {}});
  // The cookie stays at 44100 Hz, so 48000, a normal rate in itself, is refused only for
  // differing. The names below pair with these by index.
  const double rates[] = {0.0, std::nan(""), std::numeric_limits<double>::infinity(), -1.0,
                          48000.0};
  const char* rate_names[] = {"DescRateZero", "DescRateNaN", "DescRateInfinite", "DescRateNegative",
                              "DescRateDiffers"};
  for (int i = 0; i < 5; ++i) {
    HandCaf c = consistent(100);
    c.desc_rate = rates[i];
    cases.push_back({rate_names[i], c, "desc gives a sample rate of", {}});
  }
  HandCaf huge_rate = consistent(100);
  // Both places give the same rate, which a double holds exactly, so the refusal comes from the
  // rate's size and not from a mismatch.
  huge_rate.cookie_rate = 0xFFFFFFFFu;
  huge_rate.desc_rate = 4294967295.0;
  cases.push_back({"CookieRateBeyondPcm", huge_rate, "sample rate of 4294967295 Hz", {}});
  HandCaf channels = consistent(100);
  channels.desc_channels = 3;
  cases.push_back({"DescChannelsDiffer", channels, "desc gives 3 channels", {}});
  return cases;
}

class HandBuiltCaf : public testing::TestWithParam<PaktCase> {};

TEST_P(HandBuiltCaf, CountsDecideTheFramesOrTheRefusal) {
  const PaktCase& c = GetParam();
  const std::vector<uint8_t> file = build(c.caf);
  media::AlacReader reader;
  std::string error;
  const bool ok = reader.open_memory(file.data(), file.size(), "hand.caf", &error);
  if (c.problem == nullptr) {
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(media_test::frames_of(reader.track()), c.frames);
    EXPECT_EQ(reader.track().priming_frames, static_cast<uint32_t>(c.caf.priming));
    EXPECT_EQ(reader.track().valid_frames, static_cast<uint64_t>(c.caf.valid));
    // Every packet is fetched from its place in the data chunk.
    std::vector<uint8_t> packet;
    media::AlacReader::Packet status;
    uint32_t at = 0;
    for (size_t k = 0; k < c.caf.sizes.size(); ++k) {
      ASSERT_TRUE(reader.read_packet(k, &packet, &status, &error)) << error;
      ASSERT_EQ(status, media::AlacReader::Packet::kOk);
      ASSERT_EQ(packet.size(), c.caf.sizes[k]);
      // The packets start at 0, 10 and 30 in the data, so their first bytes are 0, 70 and 210.
      EXPECT_EQ(packet[0], static_cast<uint8_t>(at * 7));
      at += c.caf.sizes[k];
    }
  } else {
    ASSERT_FALSE(ok);
    EXPECT_EQ(error.rfind("hand.caf: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.problem), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(PacketTables, HandBuiltCaf, testing::ValuesIn(pakt_cases()),
                         [](const testing::TestParamInfo<PaktCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(HandBuiltCafTruncated, CompletePacketsAreThoseInsideTheFile) {
  std::vector<uint8_t> file = build(consistent(100));
  // The data chunk is last and its last packet is 30 bytes, so 15 of them remain; packets 0 and 1
  // are whole.
  file.resize(file.size() - 15);  // inside the last packet
  media::AlacReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_memory(file.data(), file.size(), "cut.caf", &error)) << error;
  EXPECT_EQ(reader.complete_packets(), 2u);
  std::vector<uint8_t> packet;
  media::AlacReader::Packet status;
  // A packet cut off is a status and not an error: the call still returns true.
  ASSERT_TRUE(reader.read_packet(2, &packet, &status, &error));
  EXPECT_EQ(status, media::AlacReader::Packet::kMissing);
}

// A packet claimed larger than any frame of the stream is not read, so no buffer is sized from
// the claim.
TEST(AlacReaderLimits, PacketsClaimedBeyondAnyFrameAreRefusedUnread) {
  media::AlacTrack track = media_test::make_track(2, 16, 4096, 3, 0, 9);
  std::vector<uint8_t> file;
  std::string error;
  media::Mp4WriteOptions moov_first;
  moov_first.moov_first = true;
  ASSERT_TRUE(media::build_mp4(track, moov_first, &file, &error)) << error;
  const size_t stsz = find_box(file, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
  // The table starts at 20, after 8 bytes of header, 4 of version and flags, the common size and
  // the count, with 4 bytes per entry. It exists only when the packet sizes differ.
  put_be32(&file, stsz + 20 + 4, 0x7FFFFFFF);  // packet 1
  media::AlacReader reader;
  ASSERT_TRUE(reader.open_memory(file.data(), file.size(), "big.m4a", &error)) << error;
  std::vector<uint8_t> packet;
  media::AlacReader::Packet status;
  ASSERT_TRUE(reader.read_packet(0, &packet, &status, &error)) << error;
  EXPECT_EQ(status, media::AlacReader::Packet::kOk);
  ASSERT_TRUE(reader.read_packet(1, &packet, &status, &error)) << error;
  EXPECT_EQ(status, media::AlacReader::Packet::kTooLarge);
  // The claim was 2147483647 bytes, so a capacity below 1 MiB shows that no buffer was made for
  // it.
  EXPECT_LT(packet.capacity(), 1u << 20);
}

// Channel count and sample size to write into the sample entry, while the configuration keeps its
// 2 channels of 16 bits. Each case changes just one of the two.
struct EntryCase {
  const char* name;
  uint32_t channels;
  uint32_t bits;
};

class Mp4SampleEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(Mp4SampleEntry, ThatContradictsTheConfigurationIsRefused) {
  const media::AlacTrack track = media_test::make_track(2, 16, 4096, 2, 0, 10);
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_mp4(track, media::Mp4WriteOptions(), &file, &error)) << error;
  // stsd: full box header, entry count, then the 'alac' entry: 8 header bytes, 16 fixed bytes,
  // channel count and sample size.
  const size_t entry = find_box(file, {"moov", "trak", "mdia", "minf", "stbl", "stsd"}) + 16;
  media_test::put_be16(&file, entry + 24, GetParam().channels);
  media_test::put_be16(&file, entry + 26, GetParam().bits);
  media::AlacTrack out;
  EXPECT_FALSE(media::parse_mp4(file.data(), file.size(), &out, &error));
  EXPECT_NE(error.find("the sample entry gives " + std::to_string(GetParam().channels) +
                       " channels of " + std::to_string(GetParam().bits) + " bits"),
            std::string::npos)
      << error;
}

const EntryCase kEntryCases[] = {
    {"ZeroChannels", 0, 16}, {"NineChannels", 9, 16},   {"ManyChannels", 255, 16},
    {"ZeroBits", 2, 0},      {"TwentyFourBits", 2, 24},
};

INSTANTIATE_TEST_SUITE_P(Fields, Mp4SampleEntry, testing::ValuesIn(kEntryCases),
                         [](const testing::TestParamInfo<EntryCase>& p) {
                           return std::string(p.param.name);
                         });

// WAVs from programs writing to pipes, and cut ones: read to their end, whole frames only.
media::PcmAudio wav_pcm() {
  // At 3 channels of 3 bytes a frame is 9 bytes, and 100 frames are 900, the figures behind the
  // cuts in kWavCases.
  media::PcmAudio pcm;
  pcm.channels = 3;
  pcm.bits_per_sample = 24;
  pcm.sample_rate = 48000;
  // Runs from -150000 to 149000, inside 24 bits, with no value twice, so a sample read from the
  // wrong place shows.
  for (int i = 0; i < 3 * 100; ++i) pcm.samples.push_back(i * 1000 - 150000);
  return pcm;
}

struct WavCase {
  const char* name;
  uint32_t riff_size;  // 1: left as written
  uint32_t data_size;  // 1: left as written
  size_t cut;          // bytes removed from the end
  uint64_t frames;
  bool truncated;
};

class WavStream : public testing::TestWithParam<WavCase> {};

TEST_P(WavStream, ReadsToTheEndOfTheInput) {
  const WavCase& c = GetParam();
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_wav(wav_pcm(), &file, &error)) << error;
  if (c.riff_size != 1) put_le32(&file, 4, c.riff_size);
  if (c.data_size != 1) put_le32(&file, find_wav_chunk(file, "data") + 4, c.data_size);
  file.resize(file.size() - c.cut);
  media::InputFile in;
  in.open_memory(file.data(), file.size(), "w.wav");
  media::WavReader reader;
  ASSERT_TRUE(reader.open(&in, &error)) << error;
  // Room for ten times the 100 frames written, so a reader that returns some too many fails the
  // count below.
  std::vector<int32_t> samples(3 * 1000);
  uint32_t got = 0;
  uint64_t frames = 0;
  do {
    // Blocks of 7 do not divide 100: fourteen full reads, one of 2 frames, then one of 0 that ends
    // the loop.
    ASSERT_TRUE(reader.read(samples.data() + frames * 3, 7, &got, &error)) << error;
    frames += got;
  } while (got != 0);
  EXPECT_EQ(frames, c.frames);
  EXPECT_EQ(reader.truncated(), c.truncated);
  const media::PcmAudio pcm = wav_pcm();
  for (uint64_t k = 0; k < frames * 3; ++k) ASSERT_EQ(samples[k], pcm.samples[k]) << k;
}

// 900 - 4 = 896 bytes are 99 frames and 5 bytes over; 900 - 90 = 810 are exactly 90 frames; 900 -
// 92 = 808 are 89 and 7 bytes over. With an unknown size only the broken frame tells of a cut;
// with a stated one, a cut between frames does too.
const WavCase kWavCases[] = {
    {"AsWritten", 1, 1, 0, 100, false},
    {"SizesUnknown", 0xFFFFFFFF, 0xFFFFFFFF, 0, 100, false},
    {"SizesZero", 0, 0, 0, 100, false},
    {"DataSizeUnknownOnly", 1, 0xFFFFFFFF, 0, 100, false},
    {"UnknownSizesEndInsideAFrame", 0xFFFFFFFF, 0xFFFFFFFF, 4, 99, true},
    {"TruncatedOnAFrameBoundary", 1, 1, 9 * 10, 90, true},
    {"TruncatedInsideAFrame", 1, 1, 9 * 10 + 2, 89, true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, WavStream, testing::ValuesIn(kWavCases),
                         [](const testing::TestParamInfo<WavCase>& p) {
                           return std::string(p.param.name);
                         });

// Output that would pass 4 GiB is RF64 from its first byte; the header is fixed at the end for
// the frames that came, and reads back.
TEST(WavWriterRf64, LongOutputIsRf64AndReadsBack) {
  media::WavFormat format;
  std::string error;
  ASSERT_TRUE(media::make_wav_format(6, 48000, 24, 0, &format, &error)) << error;
  std::vector<uint8_t> file;
  media::MemorySink sink(&file);
  media::WavWriter writer;
  // 5 GiB of frames, announced to begin(), which has to pick the header before any data comes.
  // Just 50 frames follow, so finish() has to replace the announced length.
  const uint64_t long_frames = (uint64_t{5} << 30) / format.block_align;
  ASSERT_TRUE(writer.begin(&sink, format, long_frames, &error)) << error;
  EXPECT_TRUE(writer.rf64());
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RF64");
  const std::vector<int32_t> samples(6 * 50, -77);
  ASSERT_TRUE(writer.write_interleaved(samples.data(), 50, &error)) << error;
  ASSERT_TRUE(writer.finish(&error)) << error;
  media::PcmAudio back;
  ASSERT_TRUE(media::parse_wav(file.data(), file.size(), &back, &error)) << error;
  EXPECT_EQ(back.frames(), 50u);
  EXPECT_EQ(back.samples, samples);
}

// Decoder words in every layout go into WAV channel order in one pass.
TEST(WavWriterWords, PlanarAndInterleavedWordsLandInWavOrder) {
  media::WavFormat format;
  std::string error;
  ASSERT_TRUE(media::make_wav_format(3, 44100, 24, 0, &format, &error)) << error;
  // Three stream channels (C L R) of 2 frames as planar Q27-like words (sample << 4).
  const int32_t planar[6] = {16, 32, -48, -64, 80, 96};
  const uint32_t source[3] = {1, 2, 0};  // WAV order L R C from stream order C L R
  std::vector<uint8_t> file;
  media::MemorySink sink(&file);
  media::WavWriter writer;
  ASSERT_TRUE(writer.begin(&sink, format, 1, &error)) << error;
  const media::SampleWords words{reinterpret_cast<const uint8_t*>(planar), 2, 3, 4, 4, true};
  ASSERT_TRUE(writer.write_words(words, source, 1, 1, &error)) << error;  // frame 1 only
  ASSERT_TRUE(writer.finish(&error)) << error;
  media::PcmAudio back;
  ASSERT_TRUE(media::parse_wav(file.data(), file.size(), &back, &error)) << error;
  // Frame 1 is C 2, L -4, R 6, so L R C reads -4, 6, 2.
  EXPECT_EQ(back.samples, (std::vector<int32_t>{-4, 6, 2}));
}

// Stereo 16-bit words take the interleaving fast path: whole steps of frames and a tail, from a
// frame inside the block, with the channels picked through the source map.
TEST(WavWriterWords, StereoSixteenBitWordsInterleaveWithTail) {
  media::WavFormat format;
  std::string error;
  ASSERT_TRUE(media::make_wav_format(2, 44100, 16, 0, &format, &error)) << error;
  constexpr uint32_t kFrames = 21;
  constexpr uint32_t kFirst = 3;
  std::vector<int16_t> planar(2 * kFrames);
  // The unsigned arithmetic wraps below zero and the cast brings back the signed value: i = 0
  // gives -20000, i = 41 gives 21000, all within 16 bits.
  for (uint32_t i = 0; i < 2 * kFrames; ++i) planar[i] = static_cast<int16_t>(1000 * i - 20000);
  const uint32_t source[2] = {1, 0};
  std::vector<uint8_t> file;
  media::MemorySink sink(&file);
  media::WavWriter writer;
  ASSERT_TRUE(writer.begin(&sink, format, kFrames - kFirst, &error)) << error;
  const media::SampleWords words{
      reinterpret_cast<const uint8_t*>(planar.data()), kFrames, 2, 2, 0, true};
  ASSERT_TRUE(writer.write_words(words, source, kFirst, kFrames - kFirst, &error)) << error;
  ASSERT_TRUE(writer.finish(&error)) << error;
  media::PcmAudio back;
  ASSERT_TRUE(media::parse_wav(file.data(), file.size(), &back, &error)) << error;
  std::vector<int32_t> expected;
  for (uint32_t i = kFirst; i < kFrames; ++i) {
    // The second channel starts at kFrames, and the map puts it first. The first pair is
    // planar[24] = 4000 and planar[3] = -17000.
    expected.push_back(planar[kFrames + i]);
    expected.push_back(planar[i]);
  }
  EXPECT_EQ(back.samples, expected);
}

}  // namespace

namespace {

// Writes and lent room in turn, of sizes that cross the output file's 1 MiB buffer several
// times and exceed it, must reach the file as one run of bytes in order.
TEST(OutputFileRoom, WritesAndLentRoomKeepTheBytesInOrder) {
  constexpr size_t kBuffer = size_t{1} << 20;
  // The first four come to 1000105 bytes, below 1 MiB, so lending a full buffer as the fifth needs
  // them written out first. Turns alternate, and the first block is lent.
  const size_t sizes[] = {100,   300000,      700000, 5, kBuffer, kBuffer + 7,
                          65536, kBuffer - 1, 1,      2, 0,       999999};
  media_test::ScratchDir dir;
  const std::string path = dir.file("out.bin");
  media::OutputFile file;
  std::string error;
  ASSERT_TRUE(file.open(path, media::OutputOptions{}, &error)) << error;
  std::vector<uint8_t> expected;
  uint32_t counter = 0;
  bool lend = false;
  for (const size_t size : sizes) {
    std::vector<uint8_t> bytes(size);
    // The counter runs on through all blocks, so a swapped or repeated block shows.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(++counter * 2654435761u >> 24);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    lend = !lend;
    // Stays null on a turn to write(), and that is what picks the branch below.
    uint8_t* room = nullptr;
    if (lend) {
      ASSERT_TRUE(file.room(size, &room, &error)) << error;
    }
    // Only a block larger than the buffer is refused room.
    EXPECT_EQ(lend && room == nullptr, lend && size > kBuffer) << size;
    if (room != nullptr) {
      // An empty vector may give a null data(), which memcpy must not be given even for 0 bytes.
      if (size > 0) std::memcpy(room, bytes.data(), size);
      file.wrote(size);
    } else {
      ASSERT_TRUE(file.write(bytes.data(), size, &error)) << error;
    }
    EXPECT_EQ(file.position(), expected.size());
  }
  ASSERT_TRUE(file.commit(&error)) << error;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // One byte more than expected, so a file that is too long is seen as such.
  std::vector<uint8_t> got(expected.size() + 1);
  const size_t have = std::fread(got.data(), 1, got.size(), f);
  std::fclose(f);
  got.resize(have);
  // Compared as a plain truth value, so a failure prints the two lengths and not the contents.
  EXPECT_TRUE(got == expected) << "file of " << have << " bytes, " << expected.size() << " written";
}

// Sinks of the three kinds a writer meets: a file it can read back (a temporary), a file it can
// only rewrite (standard output redirected to a file), a pipe.
class LimitedSink : public media::MemorySink {
 public:
  LimitedSink(std::vector<uint8_t>* out, bool seekable, bool readable)
      : MemorySink(out), seekable_(seekable), readable_(readable) {}
  bool seekable() const override { return seekable_; }
  bool readable() const override { return readable_; }

 private:
  bool seekable_;
  bool readable_;
};

struct IndexFirstCase {
  const char* name;
  media::Container container;
  bool seekable;
  bool readable;
  uint64_t expected_packets;  // announced to the writer; 0: unknown
};

const IndexFirstCase kIndexFirst[] = {
    {"CafFileUnannounced", media::Container::kCaf, true, true, 0},
    {"CafFileAnnouncedTooFew", media::Container::kCaf, true, true, 3},
    {"CafFileAnnounced", media::Container::kCaf, true, true, 40},
    {"CafRewritableOnlyUnannounced", media::Container::kCaf, true, false, 0},
    {"CafPipe", media::Container::kCaf, false, false, 0},
    {"Mp4File", media::Container::kMp4, true, true, 0},
    {"Mp4RewritableOnly", media::Container::kMp4, true, false, 0},
    {"Mp4Pipe", media::Container::kMp4, false, false, 0},
};

class IndexFirst : public testing::TestWithParam<IndexFirstCase> {};

// Whatever the output, the index comes ahead of the packets: the file reads back whole, and a
// copy cut inside its data still opens and gives the packets before the cut.
TEST_P(IndexFirst, TheIndexPrecedesTheDataSoACutFileDecodesUpToTheCut) {
  const IndexFirstCase& c = GetParam();
  media::AlacTrack track = media_test::make_track(2, 16, 4096, 40, 1000, 5, 3000);
  track.info.tags = {{"title", "t"}};
  std::vector<uint8_t> file;
  LimitedSink sink(&file, c.seekable, c.readable);
  media::AlacFileWriter writer;
  std::string error;
  ASSERT_TRUE(
      writer.begin(&sink, c.container, track.config, track.info, true, c.expected_packets, &error))
      << error;
  for (size_t k = 0; k < track.packets.size(); ++k) {
    ASSERT_TRUE(writer.add_packet(track.packet_data(k), track.packets[k].size,
                                  track.packets[k].frames, &error))
        << error;
  }
  writer.set_md5(std::string(32, 'a'));
  ASSERT_TRUE(writer.finish(&error)) << error;

  media::AlacTrack back;
  const bool caf = c.container == media::Container::kCaf;
  ASSERT_TRUE(caf ? media::parse_caf(file.data(), file.size(), &back, &error)
                  : media::parse_mp4(file.data(), file.size(), &back, &error))
      << error;
  EXPECT_EQ(media_test::packets_of(back), media_test::packets_of(track));
  EXPECT_EQ(back.info.md5, std::string(32, 'a'));
  const size_t index = caf ? media_test::find_caf_chunk(file, "pakt") : find_box(file, {"moov"});
  const size_t data = caf ? media_test::find_caf_chunk(file, "data") : find_box(file, {"mdat"});
  ASSERT_NE(index, SIZE_MAX);
  ASSERT_NE(data, SIZE_MAX);
  EXPECT_LT(index, data);

  const std::vector<uint8_t> cut(
      file.begin(), file.begin() + static_cast<std::ptrdiff_t>(data + (file.size() - data) / 2));
  media::AlacReader reader;
  ASSERT_TRUE(reader.open_memory(cut.data(), cut.size(), "cut", &error)) << error;
  EXPECT_GT(reader.complete_packets(), 10u);
  EXPECT_LT(reader.complete_packets(), track.packets.size());
  std::vector<uint8_t> packet;
  media::AlacReader::Packet status;
  ASSERT_TRUE(reader.read_packet(5, &packet, &status, &error)) << error;
  EXPECT_EQ(status, media::AlacReader::Packet::kOk);
  EXPECT_EQ(packet, media_test::packets_of(track)[5]);
}

INSTANTIATE_TEST_SUITE_P(Outputs, IndexFirst, testing::ValuesIn(kIndexFirst),
                         [](const testing::TestParamInfo<IndexFirstCase>& p) {
                           return std::string(p.param.name);
                         });

// Bytes put in ahead of data longer than the blocks it is moved in keep every byte in order.
TEST(InsertBefore, MovesDataOfSeveralBlocksBehindTheNewBytes) {
  std::vector<uint8_t> out(10);
  for (size_t i = 0; i < (size_t{5} << 19) + 77; ++i) out.push_back(static_cast<uint8_t>(i * 7));
  const std::vector<uint8_t> original = out;
  const std::vector<uint8_t> inserted(1000, 0xEE);
  media::MemorySink sink(&out);
  std::string error;
  ASSERT_TRUE(media::insert_before(&sink, 10, inserted, &error)) << error;
  std::vector<uint8_t> expected(original.begin(), original.begin() + 10);
  expected.insert(expected.end(), inserted.begin(), inserted.end());
  expected.insert(expected.end(), original.begin() + 10, original.end());
  EXPECT_TRUE(out == expected);
}

// Into memory, bytes longer than the data behind them (or with none behind) move it past the
// old end, which grows.
TEST(InsertBefore, BytesLongerThanTheDataBehindThemGrowMemory) {
  for (const size_t behind : {size_t{0}, size_t{3}}) {
    std::vector<uint8_t> out(10, 0x11);
    out.insert(out.end(), behind, 0x22);
    const std::vector<uint8_t> original = out;
    const std::vector<uint8_t> inserted(100, 0xEE);
    media::MemorySink sink(&out);
    std::string error;
    ASSERT_TRUE(media::insert_before(&sink, 10, inserted, &error)) << behind << ": " << error;
    std::vector<uint8_t> expected(original.begin(), original.begin() + 10);
    expected.insert(expected.end(), inserted.begin(), inserted.end());
    expected.insert(expected.end(), original.begin() + 10, original.end());
    EXPECT_TRUE(out == expected) << behind;
  }
}

}  // namespace
