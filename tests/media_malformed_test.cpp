// Malformed and hostile files: each gives a clear error, never a crash or a read outside the
// file (the ASan build checks the latter on every case).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "caf.h"
#include "media_test_util.h"
#include "mp4.h"
#include "wav.h"

namespace {

using media_test::find_box;
using media_test::find_caf_chunk;
using media_test::find_wav_chunk;
using media_test::put_be32;
using media_test::put_be64;
using media_test::put_le16;
using media_test::put_le32;

// Picks the parser that parse() runs, so that the tables below can mix formats.
enum class Container { kWav, kCaf, kMp4 };

// Parses a copy of exactly the given bytes, so that ASan sees any read past them.
bool parse(Container kind, const std::vector<uint8_t>& bytes, std::string* error) {
  // A vector that was shrunk with resize keeps its old capacity, and a read past its size could
  // land in that spare memory unnoticed. The fresh copy is allocated for its own size.
  std::vector<uint8_t> copy(bytes);
  // An empty vector's data() may or may not be null. Passing null explicitly gives the zero-length
  // cut in the truncation test one fixed form.
  const uint8_t* p = copy.empty() ? nullptr : copy.data();
  media::PcmAudio pcm;
  media::AlacTrack track;
  switch (kind) {
    case Container::kWav:
      return media::parse_wav(p, copy.size(), &pcm, error);
    case Container::kCaf:
      return media::parse_caf(p, copy.size(), &track, error);
    case Container::kMp4:
      return media::parse_mp4(p, copy.size(), &track, error);
  }
  return false;
}

// 3 channels of 24 bits make a block of 9 bytes, and 20 frames make 180 bytes of samples. The
// cases below that change the block align and the frame counts of the truncation test rest on
// these numbers.
std::vector<uint8_t> base_wav() {
  media::PcmAudio pcm;
  pcm.channels = 3;
  pcm.bits_per_sample = 24;
  pcm.sample_rate = 44100;
  pcm.samples.assign(3 * 20, -5);
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_TRUE(media::build_wav(pcm, &file, &error)) << error;
  return file;
}

// Five packets, of which the last has 100 frames: 4 * 4096 + 100 = 16484 valid frames, and 4096 -
// 100 = 3996 remainder frames in the packet table.
std::vector<uint8_t> base_caf() {
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_TRUE(media::build_caf(media_test::make_track(3, 16, 4096, 5, 100, 31), &file, &error))
      << error;
  return file;
}

// The same shape of track as in base_caf. With two packets per chunk the five fall into three
// chunks of 2, 2 and 1, so stsc has two runs and stco three offsets. stts also has two runs: four
// packets of 4096 frames and one of 100.
std::vector<uint8_t> base_mp4(bool moov_first = false) {
  media::Mp4WriteOptions options;
  options.moov_first = moov_first;
  options.packets_per_chunk = 2;
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_TRUE(
      media::build_mp4(media_test::make_track(3, 16, 4096, 5, 100, 32), options, &file, &error))
      << error;
  return file;
}

const std::vector<const char*> kStbl = {"moov", "trak", "mdia", "minf", "stbl"};
// Gives the offset of the box's size field; its type follows at +4, the version and flags at +8,
// and the table's fields from +12.
size_t stbl_box(const std::vector<uint8_t>& f, const char* name) {
  std::vector<const char*> path = kStbl;
  path.push_back(name);
  return find_box(f, path);
}

// 12 bytes of RIFF header and 8 of chunk header come first, which holds only while fmt is the
// first chunk. From here the cases use +2 for channels, +4 for the rate, +12 for the block align,
// +18 for the valid bits and +24 for the sub-format.
constexpr size_t kFmt = 20;  // WAV fmt fields start here in the writer's files

// make starts from a fresh valid file and damages it, so the error can be put down to that damage.
// problem is a part of the expected message, not the whole of it.
struct MalformedCase {
  const char* name;
  Container kind;
  std::function<std::vector<uint8_t>()> make;
  const char* problem;
};

const MalformedCase kMalformed[] = {
    // WAV
    {"WavNotRiff", Container::kWav, [] { return std::vector<uint8_t>(44, 'x'); }, "not a RIFF"},
    {"WavZeroChannels", Container::kWav,
     [] {
       auto f = base_wav();
       put_le16(&f, kFmt + 2, 0);
       return f;
     },
     "zero channels"},
    {"WavNineChannels", Container::kWav,
     [] {
       // The block align still says 9 bytes, which doesn't fit nine channels of 24 bits either.
       // The expected text therefore also requires the channel count to be judged first.
       auto f = base_wav();
       put_le16(&f, kFmt + 2, 9);
       return f;
     },
     "at most 8"},
    {"WavRateTooHighForItsBlockSize", Container::kWav,
     [] {
       // 0xFFFF0000 is 4294901760; times the 9-byte block, the bytes per second no longer fit in
       // 32 bits.
       auto f = base_wav();
       put_le32(&f, kFmt + 4, 0xFFFF0000);
       return f;
     },
     "sample rate 4294901760 is too high"},
    {"WavBlockAlignMismatch", Container::kWav,
     [] {
       auto f = base_wav();
       put_le16(&f, kFmt + 12, 7);
       return f;
     },
     "block align"},
    {"WavFloatSubformat", Container::kWav,
     [] {
       // The first byte of the sub-format GUID carries the format code: 1 is integer PCM and 3 is
       // IEEE float.
       auto f = base_wav();
       f[kFmt + 24] = 3;
       return f;
     },
     "not integer PCM"},
    {"WavTwelveBits", Container::kWav,
     [] {
       auto f = base_wav();
       put_le16(&f, kFmt + 18, 12);
       return f;
     },
     "valid bits"},
    {"WavNoData", Container::kWav,
     [] {
       // Only the first letter of the chunk's name changes. Its size stays right, so the chunk can
       // still be stepped over as an unknown one and the complaint is that data is absent.
       auto f = base_wav();
       f[find_wav_chunk(f, "data")] = 'x';
       return f;
     },
     "no data chunk"},
    {"WavNoFmt", Container::kWav,
     [] {
       auto f = base_wav();
       f[find_wav_chunk(f, "fmt ")] = 'x';
       return f;
     },
     "no fmt chunk"},
    // CAF
    {"CafNotCaf", Container::kCaf, [] { return std::vector<uint8_t>(64, 0); }, "not a CAF"},
    {"CafChunkPastEnd", Container::kCaf,
     [] {
       auto f = base_caf();
       // A CAF chunk header is a 4-byte type and a signed 8-byte size, so the size is at +4 and
       // the body starts at +12.
       put_be64(&f, find_caf_chunk(f, "pakt") + 4, 1u << 30);
       return f;
     },
     "'pakt' of 1073741824 bytes runs past the end"},
    {"CafNegativeChunkSize", Container::kCaf,
     [] {
       auto f = base_caf();
       // Read as a signed number this is -2.
       put_be64(&f, find_caf_chunk(f, "kuki") + 4, UINT64_MAX - 1);
       return f;
     },
     "negative size"},
    {"CafUnknownSizeOnlyForData", Container::kCaf,
     [] {
       auto f = base_caf();
       // This is -1, which CAF reserves for a data chunk of unknown size. On the cookie it has to
       // count as any other negative size.
       put_be64(&f, find_caf_chunk(f, "kuki") + 4, UINT64_MAX);
       return f;
     },
     "negative size"},
    {"CafNotAlac", Container::kCaf,
     [] {
       auto f = base_caf();
       // The body of desc starts at +12 with an 8-byte sample rate, which puts the format code at
       // +20.
       put_be32(&f, find_caf_chunk(f, "desc") + 20, media_test::code("lpcm"));
       return f;
     },
     "'lpcm' is not ALAC"},
    {"CafLayoutClaimsMoreDescriptionsThanItHolds", Container::kCaf,
     [] {
       auto f = base_caf();
       // The count of descriptions follows the 4-byte layout tag and the 4-byte bitmap. Nothing
       // follows it in the chunk, hence the 0 bytes in the message.
       put_be32(&f, find_caf_chunk(f, "chan") + 12 + 8, 5);
       return f;
     },
     "channel layout claims 5 channel descriptions in 0 bytes"},
    {"CafZeroChannels", Container::kCaf,
     [] {
       auto f = base_caf();
       // Byte 9 of the ALAC configuration is the channel count, after the 4-byte frame length and
       // five single-byte fields.
       f[find_caf_chunk(f, "kuki") + 12 + 9] = 0;
       return f;
     },
     "gives 0 channels"},
    {"CafDescDisagreesOnChannels", Container::kCaf,
     [] {
       auto f = base_caf();
       // The cookie still gives 3 channels, so the two places that state the count now contradict
       // each other.
       put_be32(&f, find_caf_chunk(f, "desc") + 12 + 24, 2);
       return f;
     },
     "desc gives 2 channels"},
    {"CafAbsurdPacketCount", Container::kCaf,
     [] {
       auto f = base_caf();
       put_be64(&f, find_caf_chunk(f, "pakt") + 12, uint64_t{1} << 40);
       return f;
     },
     "packet table claims 1099511627776 packets"},
    {"CafPacketsExceedData", Container::kCaf,
     [] {
       auto f = base_caf();
       // The data chunk keeps 10 bytes of its packets.
       const size_t data = find_caf_chunk(f, "data");
       // The chunk's size and the end of the file shrink together: 4 bytes of edit count and 10 of
       // packets. If only one of them changed, the error would be about the chunk's bounds and not
       // about the packet table.
       put_be64(&f, data + 4, 4 + 10);
       f.resize(data + 12 + 4 + 10);
       return f;
     },
     "packet table covers"},
    {"CafFramesDisagreeWithPackets", Container::kCaf,
     [] {
       auto f = base_caf();
       // 4096 * 7 is 28672 valid frames, and with the 3996 remainder frames that makes 31668. Five
       // packets of 4096 hold only 20480.
       put_be64(&f, find_caf_chunk(f, "pakt") + 12 + 8, 4096 * 7);
       return f;
     },
     "packet table gives 5 packets of 4096 frames, but 28672 valid + 0 priming + 3996 remainder"},
    {"CafPacketTableCutShort", Container::kCaf,
     [] {
       auto f = base_caf();
       const size_t pakt = find_caf_chunk(f, "pakt");
       // The packet table's header takes 24 bytes, then each size is stored in 7-bit groups whose
       // high bit says that another byte follows. The +4 reaches the fifth size because the sizes
       // before it take one byte each.
       f[pakt + 12 + 24 + 4] |= 0x80;  // the last packet size never ends
       return f;
     },
     "ends inside a packet size"},
    {"CafBrokenCookieAtom", Container::kCaf,
     [] {
       auto f = base_caf();
       const size_t kuki = find_caf_chunk(f, "kuki");
       // The first 8 bytes of the cookie turn into the header of a wrapping atom that claims 200
       // bytes, more than the cookie has.
       put_be32(&f, kuki + 12, 200);
       put_be32(&f, kuki + 16, media_test::code("frma"));
       return f;
     },
     "magic cookie atom at byte 0 is malformed"},
    {"CafNoPacketTable", Container::kCaf,
     [] {
       auto f = base_caf();
       f[find_caf_chunk(f, "pakt")] = 'x';
       return f;
     },
     "no packet table"},
    // MP4
    {"Mp4NoMoov", Container::kMp4,
     [] {
       auto f = base_mp4();
       f[find_box(f, {"moov"}) + 4] = 'x';
       return f;
     },
     "no 'moov' box"},
    {"Mp4BoxSmallerThanHeader", Container::kMp4,
     [] {
       auto f = base_mp4();
       // A box's size includes its own 8-byte header, so 4 can't be valid, and a reader that
       // advanced by it would land inside the header.
       put_be32(&f, stbl_box(f, "stts"), 4);
       return f;
     },
     "'stts' has size 4, smaller than its header"},
    {"Mp4BoxPastItsContainer", Container::kMp4,
     [] {
       auto f = base_mp4();
       put_be32(&f, stbl_box(f, "stsz"), 1000);
       return f;
     },
     "'stsz' of 1000 bytes runs past the end of its container"},
    {"Mp4LargeSizePastEnd", Container::kMp4,
     [] {
       // With moov first, mdat comes last, so the file can be cut at it and given a new header
       // while the sample tables stay whole.
       auto f = base_mp4(true);
       const size_t mdat = find_box(f, {"mdat"});
       std::vector<uint8_t> large(16);
       // A 32-bit size of 1 means that the real size follows the type as 64 bits. That size is so
       // near 2^64 that adding it to the box's offset wraps round to a small number, which a plain
       // sum would take for a box inside the file.
       put_be32(&large, 0, 1);
       put_be32(&large, 4, media_test::code("mdat"));
       put_be64(&large, 8, UINT64_MAX - 3);
       f.resize(mdat);
       f.insert(f.end(), large.begin(), large.end());
       return f;
     },
     "runs past the end"},
    {"Mp4AbsurdSampleCount", Container::kMp4,
     [] {
       auto f = base_mp4();
       // 0x40000000 entries of 4 bytes come to 2^32 bytes, which is 0 in 32-bit arithmetic. The
       // message shows that the count is held against the 5 samples of stts.
       put_be32(&f, stbl_box(f, "stsz") + 16, 0x40000000);
       return f;
     },
     "stsz gives 1073741824 samples but stts covers 5"},
    {"Mp4SampleCountBeyondTheDuration", Container::kMp4,
     [] {
       // stts agrees with the count (its first run grown by as much), mdhd does not.
       auto f = base_mp4();
       const size_t stts = stbl_box(f, "stts");
       // The first run goes from 4 to 0x3FFFFFFF samples, and the last run's single sample brings
       // the total to 0x40000000. stsz and stts now agree, which leaves the duration in mdhd, 4 *
       // 4096 + 100 = 16484 frames, as the check that catches it.
       put_be32(&f, stts + 16, media_test::get_be32(f, stts + 16) + 0x40000000 - 5);
       put_be32(&f, stbl_box(f, "stsz") + 16, 0x40000000);
       return f;
     },
     "more than the 16484 frames of the media's duration"},
    {"Mp4AbsurdUniformSampleCount", Container::kMp4,
     [] {
       auto f = base_mp4();
       // A nonzero size at +12 applies to every sample and needs no table of sizes, so the length
       // of the box puts no bound on the count.
       put_be32(&f, stbl_box(f, "stsz") + 12, 2);
       put_be32(&f, stbl_box(f, "stsz") + 16, 0xFFFFFFFF);
       return f;
     },
     "stsz gives 4294967295 samples but stts covers 5"},
    {"Mp4DurationsDisagreeWithSizes", Container::kMp4,
     [] {
       auto f = base_mp4();
       const size_t stts = stbl_box(f, "stts");
       // The first run drops from 4 samples to 3, and with the last run's one sample stts covers
       // 4.
       put_be32(&f, stts + 16, media_test::get_be32(f, stts + 16) - 1);
       return f;
     },
     "stsz gives 5 samples but stts covers 4"},
    {"Mp4DurationsCoverTooMany", Container::kMp4,
     [] {
       auto f = base_mp4();
       // The first run becomes 4294967280 samples and the total 4294967281. The expected text
       // stops after the leading digits.
       put_be32(&f, stbl_box(f, "stts") + 16, 0xFFFFFFF0);
       return f;
     },
     "but stts covers 42949672"},
    {"Mp4ChunkOffsetPastEnd", Container::kMp4,
     [] {
       auto f = base_mp4();
       // Offsets begin at +16, so this is the second chunk's.
       put_be32(&f, stbl_box(f, "stco") + 16 + 4, 0xFFFFFF00);
       return f;
     },
     "runs past the end of the file"},
    {"Mp4Co64OffsetOverflow", Container::kMp4,
     [] {
       // The 32-bit offset table widened to a 64-bit one whose last offset is near 2^64.
       auto f = base_mp4();
       // The offsets are saved before the table is widened, because the insertion moves them. stco
       // itself stays valid, as the new bytes go in after it. In this base mdat precedes moov, so
       // growing moov doesn't shift the packets that the offsets point to.
       const size_t stco = stbl_box(f, "stco");
       const uint32_t chunks = media_test::get_be32(f, stco + 12);
       std::vector<uint64_t> offsets;
       for (uint32_t i = 0; i < chunks; ++i) {
         offsets.push_back(media_test::get_be32(f, stco + 16 + 4 * i));
       }
       offsets.back() = UINT64_MAX - 2;
       std::vector<const char*> path = kStbl;
       path.push_back("stco");
       // Each of the three entries grows by 4 bytes, 12 in all. This has to come before the type
       // changes to co64, since the path still looks the box up as stco.
       media_test::insert_in_box(&f, path, stco + 16, std::vector<uint8_t>(4 * chunks));
       put_be32(&f, stco + 4, media_test::code("co64"));
       for (uint32_t i = 0; i < chunks; ++i) put_be64(&f, stco + 16 + 8 * i, offsets[i]);
       return f;
     },
     "sample 4 at byte 18446744073709551613 runs past the end"},
    {"Mp4ChunkRunsOutOfOrder", Container::kMp4,
     [] {
       auto f = base_mp4();
       // An stsc entry is three 32-bit fields: first chunk, samples per chunk and description
       // index. The first entry is at +16 and the second at +28.
       put_be32(&f, stbl_box(f, "stsc") + 16, 2);  // first run must start at chunk 1
       return f;
     },
     "stsc entry 0 starts at chunk 2"},
    {"Mp4ChunksHoldTooManySamples", Container::kMp4,
     [] {
       auto f = base_mp4();
       put_be32(&f, stbl_box(f, "stsc") + 16 + 4, 0xFFFFFFFF);
       return f;
     },
     "stsc places more samples"},
    {"Mp4ChunksHoldTooFewSamples", Container::kMp4,
     [] {
       auto f = base_mp4();
       // The second run's samples per chunk. The two full chunks place 2 * 2 = 4 samples, and the
       // fifth has no chunk.
       put_be32(&f, stbl_box(f, "stsc") + 16 + 12 + 4, 0);  // the short last chunk holds none
       return f;
     },
     "stsc places 4 samples but stsz holds 5"},
    {"Mp4TimescaleIsNotTheRate", Container::kMp4,
     [] {
       auto f = base_mp4();
       // In a version 0 mdhd the timescale follows the version and flags and two 4-byte times, at
       // +20.
       put_be32(&f, find_box(f, {"moov", "trak", "mdia", "mdhd"}) + 20, 1000);
       return f;
     },
     "timescale 1000 differs"},
    {"Mp4PacketOfTooManyFrames", Container::kMp4,
     [] {
       auto f = base_mp4();
       // The first run's duration, one more than the 4096 frames that a packet of this track may
       // hold.
       put_be32(&f, stbl_box(f, "stts") + 16 + 4, 4097);
       return f;
     },
     "carries 4097 frames"},
    {"Mp4ZeroChannels", Container::kMp4,
     [] {
       auto f = base_mp4();
       // The sample entry starts after stsd's 16 bytes. Its own header and audio fields take 36,
       // the inner cookie box's header, version and flags take 12, and the channel count is byte 9
       // of the configuration.
       const size_t entry = stbl_box(f, "stsd") + 16;
       f[entry + 36 + 12 + 9] = 0;
       return f;
     },
     "gives 0 channels"},
    {"Mp4CookieBoxTooShort", Container::kMp4,
     [] {
       auto f = base_mp4();
       const size_t entry = stbl_box(f, "stsd") + 16;
       // 20 bytes less the 12 of header, version and flags leave 8 for a configuration that needs
       // 24.
       put_be32(&f, entry + 36, 20);  // the rest of the entry becomes a second, odd box
       return f;
     },
     "is too short"},
};

// The instantiation below names this suite Cases/Malformed, so the plain TESTs that also use the
// name Malformed form a suite of their own and don't use this fixture.
class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, GivesAClearError) {
  const MalformedCase& c = GetParam();
  std::string error;
  // The file is built here and not when the table is initialised, so the expectations inside the
  // base_ functions run within a test and are reported against it.
  EXPECT_FALSE(parse(c.kind, c.make(), &error));
  EXPECT_NE(error.find(c.problem), std::string::npos) << "error: " << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, Malformed, testing::ValuesIn(kMalformed),
                         [](const testing::TestParamInfo<MalformedCase>& p) {
                           return std::string(p.param.name);
                         });

// There is no expected message here, because which error a cut gives depends on where it falls.
struct TruncationCase {
  const char* name;
  Container kind;
  std::function<std::vector<uint8_t>()> make;
};

const TruncationCase kTruncations[] = {
    {"Wav", Container::kWav, [] { return base_wav(); }},
    {"Caf", Container::kCaf, [] { return base_caf(); }},
    {"Mp4MdatFirst", Container::kMp4, [] { return base_mp4(false); }},
    {"Mp4MoovFirst", Container::kMp4, [] { return base_mp4(true); }},
};

class Truncated : public testing::TestWithParam<TruncationCase> {};

// A track held in memory needs every packet; a WAV cut inside its samples gives the whole frames
// before the cut (the streaming readers warn of it), a cut before them an error.
TEST_P(Truncated, AtEveryLengthGivesAnErrorOrTheWholeFramesBeforeTheCut) {
  const std::vector<uint8_t> file = GetParam().make();
  std::string error;
  // The whole file must parse first; otherwise the failures expected in the loop would prove
  // nothing about the cuts.
  ASSERT_TRUE(parse(GetParam().kind, file, &error)) << error;
  const bool wav = GetParam().kind == Container::kWav;
  // Samples start after the data chunk's 8-byte header. For CAF and MP4 the value is the file's
  // size, which length doesn't reach in the loop, so those cuts all go to the error checks.
  const size_t samples_at = wav ? find_wav_chunk(file, "data") + 8 : file.size();
  constexpr size_t kWavBlockAlign = 9;  // base_wav: 3 channels of 24 bits
  for (size_t length = 0; length < file.size(); ++length) {
    error.clear();
    const std::vector<uint8_t> cut(file.begin(), file.begin() + length);
    if (length >= samples_at) {
      media::PcmAudio pcm;
      ASSERT_TRUE(media::parse_wav(cut.data(), cut.size(), &pcm, &error)) << error;
      // The division drops a partial frame: a cut 20 bytes into the samples gives 2 frames and
      // leaves 2 bytes over. A cut exactly at samples_at succeeds with 0 frames.
      EXPECT_EQ(pcm.frames(), (length - samples_at) / kWavBlockAlign) << "length " << length;
      continue;
    }
    EXPECT_FALSE(parse(GetParam().kind, cut, &error)) << "length " << length;
    EXPECT_FALSE(error.empty()) << "length " << length;
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, Truncated, testing::ValuesIn(kTruncations),
                         [](const testing::TestParamInfo<TruncationCase>& p) {
                           return std::string(p.param.name);
                         });

// Random byte damage: any outcome but a crash or a read outside the copy.
TEST(Malformed, RandomlyDamagedFilesAreHandled) {
  const std::pair<Container, std::vector<uint8_t>> bases[] = {
      {Container::kWav, base_wav()}, {Container::kCaf, base_caf()}, {Container::kMp4, base_mp4()}};
  // The seed is fixed and the standard defines the sequence of mt19937, so a failing round comes
  // back on the next run. The message gives seed and round to find it.
  const uint32_t seed = 0x5EED;
  std::mt19937 rng(seed);
  for (const auto& [kind, file] : bases) {
    for (int round = 0; round < 2000; ++round) {
      std::vector<uint8_t> damaged = file;
      // One to four bytes are hit. A position can repeat and a new byte can equal the old one, so
      // some copies may still be valid, and success is accepted as well as failure.
      const int hits = 1 + static_cast<int>(rng() % 4);
      for (int h = 0; h < hits; ++h) damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
      std::string error;
      // The content of the results isn't checked. The one firm demand is that a refusal comes with
      // a message.
      if (!parse(kind, damaged, &error)) {
        ASSERT_FALSE(error.empty()) << "seed " << seed << " round " << round;
      }
    }
  }
}

TEST(Malformed, FileReadersNameTheFile) {
  media_test::ScratchDir dir;
  const std::string path = dir.file("cut");
  std::vector<uint8_t> caf = base_caf();
  // Half a CAF keeps its opening type code, so read_caf gets as far as a chunk that the cut leaves
  // incomplete.
  caf.resize(caf.size() / 2);
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(caf.data(), 1, caf.size(), f);
    // Closing flushes the buffered bytes, so the readers below see the complete half.
    fclose(f);
  }
  std::string error;
  media::AlacTrack track;
  media::PcmAudio pcm;
  EXPECT_FALSE(media::read_caf(path, &track, &error));
  // rfind with start position 0 can match only at the very beginning, so this checks that the
  // message starts with the path.
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_NE(error.find("runs past the end of the file"), std::string::npos) << error;
  // The same CAF bytes are given to the MP4 reader, and only the path prefix is fixed here, not
  // which problem it meets first.
  EXPECT_FALSE(media::read_mp4(path, &track, &error));
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_FALSE(media::read_wav(path, &pcm, &error));
  EXPECT_EQ(error, path + ": not a RIFF file");
}

}  // namespace
