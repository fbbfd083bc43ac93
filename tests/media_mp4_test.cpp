// MP4 round trips over the writer's layouts, and files the reader must take beyond them.
#include <gtest/gtest.h>

#include "media_test_util.h"
#include "mp4.h"

namespace {

using media_test::find_box;
using media_test::make_track;

// Compares by content: configuration, packets, frame counts and the total of valid frames. Where
// the packets lie in each track's data and what tags it carries are not compared, so a change
// there passes unseen. The checks are EXPECTs, so one call reports each part that differs.
void expect_same_track(const media::AlacTrack& a, const media::AlacTrack& b) {
  EXPECT_TRUE(media_test::same_config(a.config, b.config));
  EXPECT_EQ(media_test::packets_of(a), media_test::packets_of(b));
  EXPECT_EQ(media_test::frames_of(a), media_test::frames_of(b));
  EXPECT_EQ(a.valid_frames, b.valid_frames);
}

// A function that returns a value cannot use ASSERT, so a refused file is recorded as a failure
// here and the caller still gets a track to compare.
media::AlacTrack parse(const std::vector<uint8_t>& file) {
  media::AlacTrack t;
  std::string error;
  EXPECT_TRUE(media::parse_mp4(file.data(), file.size(), &t, &error)) << error;
  return t;
}

const std::vector<const char*> kStbl = {"moov", "trak", "mdia", "minf", "stbl"};

// Copies the shared path before adding to it, so kStbl stays as it is for the next call.
std::vector<const char*> stbl_child(const char* name) {
  std::vector<const char*> path = kStbl;
  path.push_back(name);
  return path;
}

struct LayoutCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // characters gtest takes there (no spaces or dashes).
  const char* name;
  uint32_t channels;
  uint32_t bits;
  uint32_t packets;
  uint32_t last_frames;
  media::Mp4WriteOptions options;
};

class Mp4RoundTrip : public testing::TestWithParam<LayoutCase> {};

// Checks the file's layout before parsing it, because a writer that ignored an option would still
// give a track that reads back equal.
TEST_P(Mp4RoundTrip, KeepsConfigurationPacketsAndFrames) {
  const LayoutCase& c = GetParam();
  const media::AlacTrack in = make_track(c.channels, c.bits, 4096, c.packets, c.last_frames, 11);
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_mp4(in, c.options, &file, &error)) << error;

  EXPECT_EQ(find_box(file, {"moov"}) < find_box(file, {"mdat"}), c.options.moov_first);
  // find_box gives SIZE_MAX for a box that is absent. Together the two checks demand exactly one
  // kind of chunk offset table: co64 with 64-bit offsets or stco with 32-bit ones.
  EXPECT_EQ(find_box(file, stbl_child("co64")) != SIZE_MAX, c.options.force_co64);
  EXPECT_EQ(find_box(file, stbl_child("stco")) != SIZE_MAX, !c.options.force_co64);
  // A 32-bit size of 1 says that the real size follows the type as a 64-bit field.
  EXPECT_EQ(media_test::get_be32(file, find_box(file, {"mdat"})) == 1, c.options.force_large_mdat);
  expect_same_track(in, parse(file));
}

media::Mp4WriteOptions layout(bool moov_first, uint32_t per_chunk, bool co64, bool large) {
  media::Mp4WriteOptions o;
  o.moov_first = moov_first;
  o.packets_per_chunk = per_chunk;
  o.force_co64 = co64;
  o.force_large_mdat = large;
  return o;
}

// The rows vary the last packet from 1 frame to 4095 of 4096, and the chunking from one packet
// each to 8 packets in chunks of 4, which leaves no short chunk. The last row has no packets at
// all.
const LayoutCase kLayouts[] = {
    {"Mono16", 1, 16, 5, 1000, layout(false, 0, false, false)},
    {"Stereo20", 2, 20, 4, 1, layout(false, 0, false, false)},
    {"Three24MoovFirst", 3, 24, 3, 0, layout(true, 0, false, false)},
    {"Four32Co64", 4, 32, 2, 4095, layout(false, 0, true, false)},
    {"Five16LargeMdat", 5, 16, 6, 17, layout(false, 0, false, true)},
    {"Six24MoovFirstCo64LargeMdat", 6, 24, 7, 100, layout(true, 0, true, true)},
    // Ten packets in chunks of three: one stsc run over three chunks, then a short chunk.
    {"Seven24ChunksOfThree", 7, 24, 10, 2000, layout(false, 3, false, false)},
    {"Eight32ChunksOfOneMoovFirst", 8, 32, 4, 1, layout(true, 1, false, false)},
    {"ChunksThatDivideEvenly", 2, 16, 8, 5, layout(false, 4, false, false)},
    {"NoPackets", 2, 16, 0, 0, layout(false, 0, false, false)},
};

INSTANTIATE_TEST_SUITE_P(Layouts, Mp4RoundTrip, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(Mp4, SeveralChunksPerRunGiveTheExpectedSampleToChunkTable) {
  const media::AlacTrack in = make_track(2, 16, 4096, 10, 3, 12);
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_mp4(in, layout(false, 3, false, false), &file, &error)) << error;
  const size_t stsc = find_box(file, stbl_child("stsc"));
  ASSERT_NE(stsc, SIZE_MAX);
  std::vector<uint32_t> fields;
  // The fields start at 12, after 8 bytes of box header and 4 of version and flags.
  for (size_t i = 0; i < 7; ++i) fields.push_back(media_test::get_be32(file, stsc + 12 + 4 * i));
  // Ten packets fall into chunks of 3, 3, 3 and 1. That takes 2 entries, each a first chunk,
  // packets per chunk and description index: from chunk 1 three packets, from chunk 4 one.
  EXPECT_EQ(fields, (std::vector<uint32_t>{2, 1, 3, 1, 4, 1, 1}));
  const size_t stco = find_box(file, stbl_child("stco"));
  EXPECT_EQ(media_test::get_be32(file, stco + 12), 4u);
}

TEST(Mp4, EqualPacketSizesUseOneSizeForAll) {
  media::AlacTrack in = make_track(1, 16, 4096, 5, 0, 13);
  // Points the packets at neighbouring 10-byte slices, 0 to 40, of the data already made, which
  // must therefore hold at least 50 bytes.
  for (size_t i = 0; i < 5; ++i) {
    in.packets[i].offset = 10 * i;
    in.packets[i].size = 10;
  }
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_mp4(in, media::Mp4WriteOptions(), &file, &error)) << error;
  const size_t stsz = find_box(file, stbl_child("stsz"));
  EXPECT_EQ(media_test::get_be32(file, stsz + 12), 10u);
  // 8 bytes of header, 4 of version and flags, 4 for the common size and 4 for the count make 20.
  EXPECT_EQ(media_test::get_be32(file, stsz), 20u);  // no table
  expect_same_track(in, parse(file));
}

// Inserts a copy of the file's track ahead of it, made into another kind of track by patch.
std::vector<uint8_t> with_track_before(const std::vector<uint8_t>& file,
                                       void (*patch)(std::vector<uint8_t>* trak)) {
  const size_t moov = find_box(file, {"moov"});
  const size_t trak = find_box(file, {"moov", "trak"});
  std::vector<uint8_t> copy(file.begin() + trak,
                            file.begin() + trak + media_test::get_be32(file, trak));
  patch(&copy);
  std::vector<uint8_t> out(file.begin(), file.begin() + trak);
  out.insert(out.end(), copy.begin(), copy.end());
  out.insert(out.end(), file.begin() + trak, file.end());
  // Of the boxes around the copy only moov encloses it, so only its size grows. Chunk offsets are
  // left alone, so the file must have its mdat ahead of moov.
  media_test::put_be32(&out, moov, media_test::get_be32(file, moov) + copy.size());
  return out;
}

void make_video_handler(std::vector<uint8_t>* trak) {
  // The path starts at trak because the buffer holds that box alone. The handler type lies at 16,
  // after the header, version and flags, and a 4-byte field.
  const size_t hdlr = find_box(*trak, {"trak", "mdia", "hdlr"});
  media_test::put_be32(trak, hdlr + 16, media_test::code("vide"));
}

// Retypes the sample entry, then sets byte 9 of the configuration, the channel count, to 1 where
// the test's track has 2. No size changes.
void make_other_codec(std::vector<uint8_t>* trak) {
  const size_t entry = find_box(*trak, {"trak", "mdia", "minf", "stbl", "stsd", "alac"});
  media_test::put_be32(trak, entry + 4, media_test::code("mp4a"));
  // A different configuration too, so that taking this track would show.
  const size_t cookie = entry + 36 + 12;
  (*trak)[cookie + 9] = 1;
}

TEST(Mp4, TakesTheFirstAlacAudioTrack) {
  const media::AlacTrack in = make_track(2, 16, 4096, 4, 9, 14);
  std::vector<uint8_t> file;
  std::string error;
  // 'mdat' first, so that growing 'moov' moves no sample.
  ASSERT_TRUE(media::build_mp4(in, media::Mp4WriteOptions(), &file, &error)) << error;
  expect_same_track(in, parse(with_track_before(file, make_video_handler)));
  expect_same_track(in, parse(with_track_before(file, make_other_codec)));

  std::vector<uint8_t> only_other = with_track_before(file, make_other_codec);
  const size_t second = find_box(only_other, {"moov", "trak"}) +
                        media_test::get_be32(only_other, find_box(only_other, {"moov", "trak"}));
  // Retyping the real track as free keeps its length, so nothing moves and only the track of the
  // other codec is left.
  media_test::put_be32(&only_other, second + 4, media_test::code("free"));
  media::AlacTrack out;
  EXPECT_FALSE(media::parse_mp4(only_other.data(), only_other.size(), &out, &error));
  EXPECT_NE(error.find("no ALAC audio track"), std::string::npos) << error;
}

TEST(Mp4, ReadsOlderSoundDescriptionVersions) {
  const media::AlacTrack in = make_track(2, 16, 4096, 3, 9, 17);
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_mp4(in, media::Mp4WriteOptions(), &file, &error)) << error;
  std::vector<const char*> entry_path = stbl_child("stsd");
  entry_path.push_back("alac");
  const size_t entry = find_box(file, entry_path);
  // Version 1 adds 16 bytes of fields, version 2 36, between the sample rate and the children.
  for (const auto& [version, extra] : {std::pair<uint8_t, size_t>{1, 16}, {2, 36}}) {
    std::vector<uint8_t> f = file;
    // The low byte of the 16-bit version, after the entry's 8-byte header and 8 more bytes.
    f[entry + 8 + 8 + 1] = version;
    // The filler is 0xEE rather than zeros, so the reader must step over these fields whatever
    // they hold and find the configuration behind them.
    media_test::insert_in_box(&f, entry_path, entry + 36, std::vector<uint8_t>(extra, 0xEE));
    expect_same_track(in, parse(f));
  }
}

TEST(Mp4, ATopLevelBoxOfSizeZeroRunsToTheEnd) {
  const media::AlacTrack in = make_track(2, 24, 4096, 3, 9, 15);
  std::vector<uint8_t> file;
  std::string error;
  // With moov first, mdat is the last box, the only place where size 0 can stand without
  // swallowing another box.
  ASSERT_TRUE(media::build_mp4(in, layout(true, 0, false, false), &file, &error)) << error;
  media_test::put_be32(&file, find_box(file, {"mdat"}), 0);
  expect_same_track(in, parse(file));
}

// The children of the tag list are kept whole whatever their types, so a deep nest of boxes
// there, of the list itself or of the containers that lead back to it, is held, not walked.
TEST(Mp4, BoxesNestedDeepInTheTagListAreKeptWhole) {
  struct Nest {
    const char* name;
    std::vector<const char*> repeat;
  };
  const Nest kNests[] = {{"IlstInIlst", {"ilst"}},
                         {"MoovInIlst", {"moov", "udta", "meta", "ilst"}}};
  constexpr size_t kLevels = 50000;
  const media::AlacTrack in = make_track(2, 24, 4096, 3, 9, 15);
  for (const Nest& n : kNests) {
    std::vector<const char*> levels = {"udta", "meta", "ilst"};
    while (levels.size() < kLevels) levels.insert(levels.end(), n.repeat.begin(), n.repeat.end());
    // Each box holds nothing but the next one, so its size is the sum of its own header and those
    // after it. For IlstInIlst the 50000 headers take 400004 bytes: udta gets 400004, meta 399996,
    // the first ilst 399984, and the innermost 8. A reader that called itself for each level would
    // go that deep on the stack.
    std::vector<uint32_t> header(levels.size());
    for (size_t i = 0; i < levels.size(); ++i)
      header[i] = std::string(levels[i]) == "meta" ? 12 : 8;  // 'meta' is a full box
    std::vector<uint8_t> nest;
    uint64_t size = 0;
    for (uint32_t h : header) size += h;
    for (size_t i = 0; i < levels.size(); ++i) {
      const size_t at = nest.size();
      nest.resize(at + header[i]);
      media_test::put_be32(&nest, at, static_cast<uint32_t>(size));
      media_test::put_be32(&nest, at + 4, media_test::code(levels[i]));
      size -= header[i];
    }
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(media::build_mp4(in, layout(false, 0, false, false), &file, &error)) << error;
    const size_t moov = find_box(file, {"moov"});
    // Goes in at the end of moov, which lies after mdat here, so the chunk offsets still hold.
    media_test::insert_in_box(&file, {"moov"}, moov + media_test::get_be32(file, moov), nest);
    SCOPED_TRACE(n.name);
    expect_same_track(in, parse(file));
  }
}

TEST(Mp4, WriteAndReadThroughFiles) {
  media_test::ScratchDir dir;
  const std::string path = dir.file("t.m4a");
  const media::AlacTrack in = make_track(2, 16, 4096, 3, 7, 16);
  std::string error;
  ASSERT_TRUE(media::write_mp4(path, in, &error)) << error;
  // The finished file must be alone in the directory, with no temporary left beside it.
  EXPECT_EQ(dir.files(), std::vector<std::string>{"t.m4a"});
  media::AlacTrack out;
  ASSERT_TRUE(media::read_mp4(path, &out, &error)) << error;
  expect_same_track(in, out);
}

}  // namespace
