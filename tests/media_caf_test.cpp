// CAF round trips and the layouts the reader accepts beyond the writer's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "caf.h"
#include "media_test_util.h"

namespace {

using media_test::find_caf_chunk;
using media_test::make_track;

// Builds tracks in memory, writes them as CAF, reads them back and requires the same
// configuration, packets, frame counts and trims. Further tests edit the writer's bytes, at
// offsets found by chunk name, to form layouts such as a data chunk of unknown size or a
// configuration wrapped in atoms. Numbers are big-endian, and a chunk starts with a 4-byte type
// and an 8-byte size, so its body begins 12 bytes after the offset find_caf_chunk gives.
void expect_same_track(const media::AlacTrack& a, const media::AlacTrack& b) {
  EXPECT_TRUE(media_test::same_config(a.config, b.config));
  EXPECT_EQ(media_test::packets_of(a), media_test::packets_of(b));
  EXPECT_EQ(media_test::frames_of(a), media_test::frames_of(b));
  EXPECT_EQ(a.valid_frames, b.valid_frames);
  EXPECT_EQ(a.priming_frames, b.priming_frames);
  EXPECT_EQ(a.remainder_frames, b.remainder_frames);
}

// Uses EXPECT because ASSERT can't leave a function that returns a value; after a failure the
// caller compares whatever t holds.
media::AlacTrack parse(const std::vector<uint8_t>& file) {
  media::AlacTrack t;
  std::string error;
  EXPECT_TRUE(media::parse_caf(file.data(), file.size(), &t, &error)) << error;
  return t;
}

struct CafCase {
  const char* name;
  uint32_t channels;
  uint32_t bits;
  uint32_t packets;
  uint32_t last_frames;  // 0: a full last packet
  uint32_t max_packet_bytes;
};

class CafRoundTrip : public testing::TestWithParam<CafCase> {};

TEST_P(CafRoundTrip, KeepsConfigurationPacketsAndFrames) {
  const CafCase& c = GetParam();
  const media::AlacTrack in = make_track(c.channels, c.bits, 4096, c.packets, c.last_frames,
                                         c.channels, c.max_packet_bytes);
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_caf(in, &file, &error)) << error;
  // The channel layout chunk is expected from three channels up; mono and stereo files go without
  // it.
  EXPECT_EQ(find_caf_chunk(file, "chan") != SIZE_MAX, c.channels > 2);
  expect_same_track(in, parse(file));
}

const CafCase kCafCases[] = {
    {"Mono16", 1, 16, 5, 1000, 300},
    {"Stereo20", 2, 20, 4, 1, 300},
    {"Three24", 3, 24, 3, 0, 300},
    {"Four32", 4, 32, 2, 4095, 300},
    {"Five16", 5, 16, 6, 17, 300},
    {"Six24", 6, 24, 1, 100, 300},
    {"Seven24", 7, 24, 3, 2000, 300},
    {"Eight32", 8, 32, 2, 1, 300},
    {"NoPackets", 2, 16, 0, 0, 300},
    // Packet sizes needing two and three bytes in the packet table.
    {"LargePackets", 2, 24, 20, 9, 40000},
};

INSTANTIATE_TEST_SUITE_P(Cases, CafRoundTrip, testing::ValuesIn(kCafCases),
                         [](const testing::TestParamInfo<CafCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(Caf, PacketSizesAtVariableLengthBoundaries) {
  media::AlacTrack in = make_track(1, 16, 4096, 6, 0, 3);
  // Sizes are stored seven bits to a byte, so their length grows at 2^7, 2^14 and 2^21: 127 takes
  // one byte, 128 and 16383 two, 16384 three and 2097152 four.
  const uint32_t sizes[] = {127, 128, 16383, 16384, 1, 2097152};
  in.data.clear();
  for (size_t i = 0; i < 6; ++i) {
    in.packets[i].offset = in.data.size();
    in.packets[i].size = sizes[i];
    // Each packet is filled with its own index, so a wrongly decoded size brings foreign bytes
    // into a packet and the comparison shows it.
    in.data.insert(in.data.end(), sizes[i], static_cast<uint8_t>(i));
  }
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_caf(in, &file, &error)) << error;
  // 1 + 2 + 2 + 3 + 1 + 4 bytes of sizes after the 24-byte table header.
  const size_t pakt = find_caf_chunk(file, "pakt");
  // Reads the low half of the chunk's 64-bit size.
  EXPECT_EQ(media_test::get_be32(file, pakt + 8), 24u + 13u);
  expect_same_track(in, parse(file));
}

// packets x frames per packet = valid + priming + remainder: the remainder fills the short last
// packet up to the frame length.
TEST(Caf, PrimingAndRemainderFramesFillThePacketsToTheFrameLength) {
  media::AlacTrack in = make_track(2, 16, 4096, 3, 1500, 4);
  // The 2 x 4096 + 1500 = 9692 frames are split anew into 200 priming and 9492 valid; with 2596
  // remainder they still make 3 x 4096 = 12288.
  in.valid_frames -= 200;
  in.priming_frames = 200;
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_caf(in, &file, &error)) << error;
  // Skips the type and size. The packet count and the valid frames are 64 bits wide and are read
  // by their low halves at 4 and 12; the other two fields have 32 bits.
  const size_t pakt = find_caf_chunk(file, "pakt") + 12;
  EXPECT_EQ(media_test::get_be32(file, pakt + 4), 3u);                 // packets
  EXPECT_EQ(media_test::get_be32(file, pakt + 12), 2 * 4096u + 1300);  // valid
  EXPECT_EQ(media_test::get_be32(file, pakt + 16), 200u);              // priming
  EXPECT_EQ(media_test::get_be32(file, pakt + 20), 4096u - 1500);      // remainder
  const media::AlacTrack out = parse(file);
  expect_same_track(in, out);
  EXPECT_EQ(out.packets.back().frames, 1500u);
}

TEST(Caf, ReadsADataChunkOfUnknownSize) {
  const media::AlacTrack in = make_track(2, 16, 4096, 4, 10, 5);
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_caf(in, &file, &error)) << error;
  const size_t data = find_caf_chunk(file, "data");
  // All ones is -1 as a signed size, which CAF allows for a data chunk that runs to the end of the
  // file.
  media_test::put_be64(&file, data + 4, UINT64_MAX);
  expect_same_track(in, parse(file));
}

// Replaces the kuki chunk's body.
std::vector<uint8_t> with_cookie(const std::vector<uint8_t>& file,
                                 const std::vector<uint8_t>& body) {
  const size_t kuki = find_caf_chunk(file, "kuki");
  std::vector<uint8_t> out(file.begin(), file.begin() + kuki + 4);
  // Makes room for the new size, which lands at kuki + 4 because the bytes before it are kept
  // unchanged.
  out.resize(out.size() + 8);
  media_test::put_be64(&out, kuki + 4, body.size());
  out.insert(out.end(), body.begin(), body.end());
  // Skips the old 12-byte chunk header and the 24-byte bare configuration; a kuki body of another
  // length would be cut in the wrong place.
  out.insert(out.end(), file.begin() + kuki + 12 + 24, file.end());
  return out;
}

// Sized once and filled in place: growing an 8-byte vector by insert() draws a false
// -Warray-bounds from GCC 12 at -O2 (it checks the reallocating path against the old size).
std::vector<uint8_t> atom(const char* type, const std::vector<uint8_t>& body) {
  constexpr size_t kAtomHeadBytes = 8;  // 32-bit size, 4-byte type
  std::vector<uint8_t> a(kAtomHeadBytes + body.size());
  // The size counts the 8-byte head as well.
  media_test::put_be32(&a, 0, static_cast<uint32_t>(a.size()));
  media_test::put_be32(&a, 4, media_test::code(type));
  std::copy(body.begin(), body.end(), a.begin() + kAtomHeadBytes);
  return a;
}

TEST(Caf, ReadsTheConfigurationWrappedInAtoms) {
  const media::AlacTrack in = make_track(6, 24, 4096, 3, 5, 6);
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_caf(in, &file, &error)) << error;
  std::vector<uint8_t> config(media::kAlacCookieBytes);
  media::write_alac_cookie(in.config, config.data());

  // Four bytes of version and flags come before the configuration in this atom.
  std::vector<uint8_t> alac_body = {0, 0, 0, 0};
  alac_body.insert(alac_body.end(), config.begin(), config.end());
  const std::vector<uint8_t> frma = atom("frma", {'a', 'l', 'a', 'c'});
  const std::vector<uint8_t> alac = atom("alac", alac_body);
  const std::vector<uint8_t> chan = atom("chan", std::vector<uint8_t>(16, 0));
  const std::vector<uint8_t> end = atom("\0\0\0\0", {});
  std::vector<uint8_t> wrapped = frma;
  wrapped.insert(wrapped.end(), alac.begin(), alac.end());
  // 12 bytes of frma and 8 + 4 + 24 = 36 of alac.
  ASSERT_EQ(wrapped.size(), 48u);
  expect_same_track(in, parse(with_cookie(file, wrapped)));

  wrapped.insert(wrapped.end(), chan.begin(), chan.end());
  wrapped.insert(wrapped.end(), end.begin(), end.end());
  expect_same_track(in, parse(with_cookie(file, wrapped)));

  // The bare configuration followed by a channel-layout atom.
  std::vector<uint8_t> bare = config;
  bare.insert(bare.end(), chan.begin(), chan.end());
  expect_same_track(in, parse(with_cookie(file, bare)));
}

TEST(Caf, RefusesShortPacketsBeforeTheLast) {
  media::AlacTrack in = make_track(2, 16, 4096, 3, 0, 7);
  in.packets[1].frames = 100;
  // Takes away the 4096 - 100 = 3996 frames the packet lost, so the totals agree and the short
  // middle packet is what gets refused.
  in.valid_frames -= 3996;
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_FALSE(media::build_caf(in, &file, &error));
  EXPECT_NE(error.find("short packet only at the end"), std::string::npos) << error;
}

TEST(Caf, WriteAndReadThroughFiles) {
  media_test::ScratchDir dir;
  const std::string path = dir.file("t.caf");
  const media::AlacTrack in = make_track(2, 16, 4096, 3, 7, 8);
  std::string error;
  ASSERT_TRUE(media::write_caf(path, in, &error)) << error;
  // Also shows that no temporary file remains beside the result.
  EXPECT_EQ(dir.files(), std::vector<std::string>{"t.caf"});
  media::AlacTrack out;
  ASSERT_TRUE(media::read_caf(path, &out, &error)) << error;
  expect_same_track(in, out);
}

}  // namespace
