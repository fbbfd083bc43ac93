// ALAC files by contents and extension, and what the writers leave behind when they fail.
#include <gtest/gtest.h>

#include <fstream>

#include "alac_file.h"
#include "media_test_util.h"

namespace {

using media_test::make_track;

// Writes a track through the entry point that goes by extension, reads it back through the one
// that goes by contents, and then provokes failures to see what is left on disk. The checks rest
// on a scratch directory whose listing must show finished files and nothing else, and on error
// texts that name the path.
struct ExtensionCase {
  const char* name;
  const char* file;
  const char* first_box;  // what the file must open with
};

class AlacFileByExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(AlacFileByExtension, WritesTheContainerAndReadsItBackByContents) {
  const ExtensionCase& c = GetParam();
  media_test::ScratchDir dir;
  const std::string path = dir.file(c.file);
  const media::AlacTrack in = make_track(3, 24, 4096, 4, 33, 21);
  std::string error;
  ASSERT_TRUE(media::write_alac_file(path, in, &error)) << error;
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> head(8);
  f.read(reinterpret_cast<char*>(head.data()), 8);
  // A CAF file opens with its type, an MP4 file with a 32-bit box size and then the type, so the
  // code is looked for at both places.
  EXPECT_TRUE(media_test::get_be32(head, 0) == media_test::code(c.first_box) ||
              media_test::get_be32(head, 4) == media_test::code(c.first_box));
  media::AlacTrack out;
  ASSERT_TRUE(media::read_alac_file(path, &out, &error)) << error;
  EXPECT_TRUE(media_test::same_config(in.config, out.config));
  EXPECT_EQ(media_test::packets_of(in), media_test::packets_of(out));
  EXPECT_EQ(media_test::frames_of(in), media_test::frames_of(out));
}

const ExtensionCase kExtensions[] = {
    {"Caf", "a.caf", "caff"},
    {"UpperCaseCaf", "a.CAF", "caff"},
    {"M4a", "a.m4a", "ftyp"},
    {"LastExtensionCounts", "a.caf.mp4", "ftyp"},
};

INSTANTIATE_TEST_SUITE_P(Extensions, AlacFileByExtension, testing::ValuesIn(kExtensions),
                         [](const testing::TestParamInfo<ExtensionCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(AlacFile, FailedWritesLeaveNothingBehind) {
  media_test::ScratchDir dir;
  const media::AlacTrack good = make_track(2, 16, 4096, 2, 0, 22);
  media::AlacTrack bad = good;
  bad.packets[1].size = 100000;  // past the end of data
  std::string error;
  for (const char* name : {"x.caf", "x.m4a"}) {
    EXPECT_FALSE(media::write_alac_file(dir.file(name), bad, &error));
    EXPECT_NE(error.find(name), std::string::npos) << error;
    EXPECT_NE(error.find("outside the track data"), std::string::npos) << error;
  }
  // From here on the track is valid, so the extension and then the missing directory are the
  // causes of failure.
  EXPECT_FALSE(media::write_alac_file(dir.file("x.flac"), good, &error));
  EXPECT_NE(error.find("extension"), std::string::npos) << error;
  EXPECT_FALSE(media::write_alac_file(dir.file("no/such/dir/x.caf"), good, &error));
  EXPECT_NE(error.find("no/such/dir/x.caf"), std::string::npos) << error;
  // One check after four failed writes: none may leave a partial or temporary file.
  EXPECT_TRUE(dir.files().empty());
}

TEST(AlacFile, AnExistingFileSurvivesAFailedWrite) {
  media_test::ScratchDir dir;
  const std::string path = dir.file("keep.caf");
  const media::AlacTrack good = make_track(2, 16, 4096, 2, 0, 23);
  media::AlacTrack bad = good;
  // Zero channels make the second write fail on the same path as the first; the reader must then
  // still find the old packets.
  bad.config.channel_count = 0;
  std::string error;
  ASSERT_TRUE(media::write_alac_file(path, good, &error)) << error;
  EXPECT_FALSE(media::write_alac_file(path, bad, &error));
  media::AlacTrack out;
  ASSERT_TRUE(media::read_alac_file(path, &out, &error)) << error;
  EXPECT_EQ(media_test::packets_of(out), media_test::packets_of(good));
  EXPECT_EQ(dir.files(), std::vector<std::string>{"keep.caf"});
}

TEST(AlacFile, RefusesOtherContentsNamingTheFile) {
  media_test::ScratchDir dir;
  const std::string path = dir.file("text.caf");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << "this is not audio";
  media::AlacTrack out;
  std::string error;
  EXPECT_FALSE(media::read_alac_file(path, &out, &error));
  EXPECT_EQ(error, path + ": neither a CAF nor an MP4 file");
}

}  // namespace
