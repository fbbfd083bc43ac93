// Tags and the MD5 through each container's own record (WAV LIST/INFO, MP4 udta/ilst, CAF
// info), and the hostile records each parser must refuse without reading outside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alac_file.h"
#include "caf.h"
#include "media_test_util.h"
#include "mp4.h"
#include "tags.h"
#include "wav.h"

namespace {

using media_test::find_box;
using media_test::find_caf_chunk;
using media_test::put_be32;

// Builds tagged CAF, MP4 and WAV files in memory, parses them back and compares tags, MD5 and
// samples, then damages such files and expects a refusal. The round trip compares whole vectors,
// so the order of kAllTags counts as well as its content. For CAF and MP4 damage, tagged_track()
// fixes the content, a function in kHostile patches the built file, and HostileTags parses it and
// looks for the problem text. The patches go by byte offset and so depend on the layout the
// writers produce.
const std::vector<media::Tag> kAllTags = {
    {"title", "Étude in C"}, {"artist", "Someone"}, {"album", "Pieces"},    {"date", "2024"},
    {"comment", "take 2"},   {"track", "3/12"},     {"genre", "Classical"}, {"ISFT", "sox 14"},
};
const char kMd5[] = "0123456789abcdef0123456789abcdef";

TEST(Tags, EveryContainerKeepsEveryTagAndTheMd5) {
  media::AlacTrack track = media_test::make_track(2, 16, 4096, 3, 100, 7);
  track.info.tags = kAllTags;
  track.info.md5 = kMd5;
  std::string error;
  std::vector<uint8_t> caf;
  ASSERT_TRUE(media::build_caf(track, &caf, &error)) << error;
  std::vector<uint8_t> mp4;
  ASSERT_TRUE(media::build_mp4(track, media::Mp4WriteOptions(), &mp4, &error)) << error;
  for (const auto* bytes : {&caf, &mp4}) {
    media::AlacTrack back;
    const bool ok = bytes == &caf ? media::parse_caf(bytes->data(), bytes->size(), &back, &error)
                                  : media::parse_mp4(bytes->data(), bytes->size(), &back, &error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(back.info.tags, kAllTags) << (bytes == &caf ? "caf" : "mp4");
    EXPECT_EQ(back.info.md5, kMd5);
  }
  media::PcmAudio pcm;
  pcm.channels = 2;
  pcm.sample_rate = 44100;
  pcm.bits_per_sample = 16;
  pcm.samples.assign(2 * 101, 3);  // an odd count of frames: data padded after the list
  pcm.tags = kAllTags;
  std::vector<uint8_t> wav;
  ASSERT_TRUE(media::build_wav(pcm, &wav, &error)) << error;
  media::PcmAudio back;
  ASSERT_TRUE(media::parse_wav(wav.data(), wav.size(), &back, &error)) << error;
  EXPECT_EQ(back.tags, kAllTags);
  EXPECT_EQ(back.samples, pcm.samples);
}

// Editors often put LIST after the samples: a seekable file is read there too, and the samples
// still come from the data chunk.
TEST(Tags, WavListAfterTheSamplesIsRead) {
  media::PcmAudio pcm;
  pcm.channels = 1;
  pcm.sample_rate = 8000;
  pcm.bits_per_sample = 16;
  pcm.samples = {1, -2, 3};  // 6 bytes of data
  std::vector<uint8_t> wav;
  std::string error;
  ASSERT_TRUE(media::build_wav(pcm, &wav, &error)) << error;
  // build_wav_info() gives a complete LIST chunk, header included, so it can go straight after the
  // samples. The 6 data bytes are an even count, so no pad byte is due between them.
  std::vector<uint8_t> list = media::build_wav_info({{"title", "After"}, {"ISFT", "ed"}});
  wav.insert(wav.end(), list.begin(), list.end());
  // The RIFF size counts everything after the file's first 8 bytes and has to cover the appended
  // list.
  media_test::put_le32(&wav, 4, static_cast<uint32_t>(wav.size() - 8));
  media::PcmAudio back;
  ASSERT_TRUE(media::parse_wav(wav.data(), wav.size(), &back, &error)) << error;
  EXPECT_EQ(back.tags, (std::vector<media::Tag>{{"title", "After"}, {"ISFT", "ed"}}));
  EXPECT_EQ(back.samples, pcm.samples);
  // Junk shorter than a chunk header after the list ends the look quietly.
  wav.push_back(0x55);
  ASSERT_TRUE(media::parse_wav(wav.data(), wav.size(), &back, &error)) << error;
  // back still held two tags from the parse before: a count of 2 rather than 4 shows that parsing
  // replaces them.
  EXPECT_EQ(back.tags.size(), 2u);
}

// MP4 holds a track number as two 16-bit fields: another value is refused, naming it, by every
// MP4 writer; CAF keeps it as text.
TEST(Tags, TrackNumbersMp4CannotHoldAreRefusedNotDropped) {
  const struct {
    const char* value;
    bool fits;
  } kCases[] = {{"3", true},      {"3/12", true},    {"65535/65535", true}, {"abc", false},
                {"99999", false}, {"side B", false}, {"3/99999", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    media::AlacTrack track = media_test::make_track(1, 16, 4096, 1, 10, 1);
    track.info.tags = {{"title", "x"}, {"track", c.value}};
    std::vector<uint8_t> mp4;
    std::string error;
    EXPECT_EQ(media::build_mp4(track, media::Mp4WriteOptions(), &mp4, &error), c.fits);
    std::vector<uint8_t> streamed;
    media::MemorySink sink(&streamed);
    media::AlacFileWriter writer;
    std::string begin_error;
    EXPECT_EQ(writer.begin(&sink, media::Container::kMp4, track.config, track.info, false, 0,
                           &begin_error),
              c.fits);
    if (!c.fits) {
      EXPECT_NE(error.find(std::string("track=") + c.value), std::string::npos) << error;
      EXPECT_NE(begin_error.find("cannot be stored in MP4"), std::string::npos) << begin_error;
      EXPECT_TRUE(streamed.empty());
    }
    std::vector<uint8_t> caf;
    ASSERT_TRUE(media::build_caf(track, &caf, &error)) << error;
    media::AlacTrack back;
    ASSERT_TRUE(media::parse_caf(caf.data(), caf.size(), &back, &error)) << error;
    EXPECT_EQ(back.info.tags, track.info.tags);
  }
}

TEST(Tags, PrintableEscapesControlCharacters) {
  // Only the control bytes change, each to \x and two upper-case hex digits; the "[2J" after the
  // escape byte stays as it is.
  EXPECT_EQ(media::printable("a\x1b[2Jb\n"), "a\\x1B[2Jb\\x0A");
}

// Hostile records: each is refused with its problem.
struct HostileCase {
  // Also the suffix of the test's name, and its prefix picks the parser: "Caf" means parse_caf,
  // anything else parse_mp4.
  const char* name;
  // A function rather than ready bytes, so the file is built while the test runs and a failing
  // build is reported there.
  std::vector<uint8_t> (*make)();
  const char* problem;
};

media::AlacTrack tagged_track() {
  media::AlacTrack track = media_test::make_track(2, 16, 4096, 2, 100, 5);
  track.info.tags = {{"title", "abc"}, {"track", "1/2"}};
  track.info.md5 = kMd5;
  return track;
}
std::vector<uint8_t> tagged_caf() {
  std::vector<uint8_t> f;
  std::string error;
  EXPECT_TRUE(media::build_caf(tagged_track(), &f, &error)) << error;
  return f;
}
std::vector<uint8_t> tagged_mp4() {
  std::vector<uint8_t> f;
  std::string error;
  EXPECT_TRUE(media::build_mp4(tagged_track(), media::Mp4WriteOptions(), &f, &error)) << error;
  return f;
}
// The path ends at meta because find_box does not skip the version word that follows meta's
// header.
size_t meta_at(const std::vector<uint8_t>& f) {
  return find_box(f, {"moov", "udta", "meta"});
}

const HostileCase kHostile[] = {
    {"CafInfoClaimsManyEntries",
     [] {
       auto f = tagged_caf();
       // A CAF chunk header is a 4-byte type and an 8-byte size, so the entry count is at 12 and
       // the first key at 16.
       put_be32(&f, find_caf_chunk(f, "info") + 12, 0x7FFFFFFF);
       return f;
     },
     "info chunk claims 2147483647 entries"},
    {"CafInfoStringWithoutItsEnd",
     [] {
       auto f = tagged_caf();
       const size_t info = find_caf_chunk(f, "info");
       f[info + 12 + 4 + 5] = 'x';  // "title" then its NUL: the NUL replaced
       // With that NUL gone, title's key and value merge into one string, and the later strings
       // pair up one place off.
       put_be32(&f, info + 12, 3);
       // The last string's NUL goes too: nothing ends the third entry.
       const size_t size = media_test::get_be32(f, info + 8);
       f[info + 12 + size - 1] = 'x';
       return f;
     },
     "info chunk ends inside entry"},
    {"CafMd5NotHex",
     [] {
       auto f = tagged_caf();
       const size_t info = find_caf_chunk(f, "info");
       const size_t size = media_test::get_be32(f, info + 8);
       // The chunk ends with the MD5's NUL at size - 1, so size - 2 is its last hex digit.
       f[info + 12 + size - 2] = 'Z';
       return f;
     },
     "MD5 entry is not 32 hex digits"},
    {"Mp4TagBoxPastItsParent",
     [] {
       auto f = tagged_mp4();
       // meta's first child (hdlr, after meta's header and version word) claims more than
       // meta holds.
       put_be32(&f, meta_at(f) + 12, 0x00FFFFFF);
       return f;
     },
     "runs past the end of its container"},
};

class HostileTags : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileTags, AreRefusedCleanly) {
  const HostileCase& c = GetParam();
  std::vector<uint8_t> bytes = c.make();
  // An exact-size copy, so that ASan sees any read past it.
  std::vector<uint8_t> copy(bytes);
  media::AlacTrack track;
  std::string error;
  const bool caf = std::string(c.name).rfind("Caf", 0) == 0;
  const bool ok = caf ? media::parse_caf(copy.data(), copy.size(), &track, &error)
                      : media::parse_mp4(copy.data(), copy.size(), &track, &error);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find(c.problem), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Records, HostileTags, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<HostileCase>& p) {
                           return std::string(p.param.name);
                         });

// A plain TEST can share the fixture's name, since the parameterised suite is registered as
// Records/HostileTags.
TEST(HostileTags, WavListItemPastItsListIsRefused) {
  media::PcmAudio pcm;
  pcm.channels = 1;
  pcm.sample_rate = 8000;
  pcm.bits_per_sample = 16;
  pcm.samples.assign(10, 1);
  pcm.tags = {{"title", "abc"}};
  std::vector<uint8_t> wav;
  std::string error;
  ASSERT_TRUE(media::build_wav(pcm, &wav, &error)) << error;
  const size_t list = media_test::find_wav_chunk(wav, "LIST");
  // Without a list, SIZE_MAX + 16 would wrap round to 15 and the patch below would overwrite the
  // wrong bytes.
  ASSERT_NE(list, SIZE_MAX);
  // The LIST id, its size and the INFO type take 12 bytes and the INAM id 4 more. 1000 is larger
  // than this whole file.
  media_test::put_le32(&wav, list + 12 + 4, 1000);  // INAM's size
  media::PcmAudio back;
  EXPECT_FALSE(media::parse_wav(wav.data(), wav.size(), &back, &error));
  EXPECT_NE(error.find("runs past its list"), std::string::npos) << error;
}

}  // namespace
