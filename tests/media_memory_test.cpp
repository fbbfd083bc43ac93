// Memory follows the stream, not what a file claims: small crafted files (sparse on disk, or a
// few header bytes followed by zeros on a pipe) whose indexes claim millions of entries or
// gigabytes of boxes are refused, or read past, with a peak resident set far below what the
// claims would take. The peak is the kernel's high-water mark, reset before each case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "alac_file.h"
#include "caf.h"
#include "media_test_util.h"
#include "mp4.h"

namespace {

using media_test::find_box;
using media_test::find_caf_chunk;
using media_test::get_be32;
using media_test::put_be32;
using media_test::put_be64;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kPeakLimit = 64 * kMiB;

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
uint64_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == std::string(field) + ":") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    std::getline(status, key);
  }
  return 0;
}

// Resets the high-water mark to the present resident set; false where the kernel does not
// allow it.
bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// Writes the pieces at their offsets and extends the file to `size`: what lies between them is
// a hole, zeros that take no disk.
void write_sparse(const std::string& path,
                  const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& pieces,
                  uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& piece : pieces) {
    ASSERT_EQ(
        ::pwrite(fd, piece.second.data(), piece.second.size(), static_cast<off_t>(piece.first)),
        static_cast<ssize_t>(piece.second.size()));
  }
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::vector<uint8_t> small_m4a() {
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_TRUE(media::build_mp4(media_test::make_track(2, 16, 4096, 5, 100, 7),
                               media::Mp4WriteOptions(), &file, &error))
      << error;
  return file;
}

struct Outcome {
  bool opened = false;
  std::string error;
  uint64_t peak = 0;  // growth of the resident set while opening and reading every packet
};

// Opens the file and reads every packet the index lists, measuring the peak.
Outcome open_and_read(const std::string& path, media::FrameWalker* walker = nullptr) {
  Outcome out;
  const uint64_t base = status_bytes("VmRSS");
  media::AlacReader reader;
  reader.set_frame_walker(walker);
  out.opened = reader.open(path, &out.error);
  if (out.opened) {
    std::vector<uint8_t> packet;
    media::AlacReader::Packet status;
    for (size_t k = 0; k < reader.track().packets.size(); ++k) {
      if (!reader.read_packet(k, &packet, &status, &out.error)) break;
    }
  }
  const uint64_t high = status_bytes("VmHWM");
  out.peak = high > base ? high - base : 0;
  return out;
}

// Feeds a pipe with `head` and then `zeros` zero bytes from a thread; the reader opens the
// pipe by its /dev/fd name and may stop early.
Outcome open_pipe(const std::vector<uint8_t>& head, uint64_t zeros,
                  media::FrameWalker* walker = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  ::signal(SIGPIPE, SIG_IGN);  // a reader that stops early ends the feed with EPIPE
  std::thread feed([&] {
    bool ok = ::write(fds[1], head.data(), head.size()) == static_cast<ssize_t>(head.size());
    const std::vector<uint8_t> block(kMiB, 0);
    for (uint64_t left = zeros; ok && left > 0;) {
      const size_t n = static_cast<size_t>(left < block.size() ? left : block.size());
      const ssize_t w = ::write(fds[1], block.data(), n);
      ok = w > 0;
      if (ok) left -= static_cast<uint64_t>(w);
    }
    ::close(fds[1]);
  });
  Outcome out = open_and_read("/dev/fd/" + std::to_string(fds[0]), walker);
  ::close(fds[0]);
  feed.join();
  return out;
}

class CraftedIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!reset_peak()) GTEST_SKIP() << "the kernel does not let the peak be reset";
    ASSERT_FALSE(dir_.path().empty());
  }
  std::string file(const char* name) const { return dir_.path() + "/" + name; }
  media_test::ScratchDir dir_;
};

TEST_F(CraftedIndex, Mp4SampleSizeTableOf64MEntriesInASparseFileIsRefused) {
  std::vector<uint8_t> m4a = small_m4a();
  const size_t stsz = find_box(m4a, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
  put_be32(&m4a, stsz + 12, 1);          // one size for all: 1 byte
  put_be32(&m4a, stsz + 16, 64 * kMiB);  // 64M samples, as many as the file has bytes
  const std::string path = file("stsz.m4a");
  write_sparse(path, {{0, m4a}}, 64 * kMiB);
  const Outcome out = open_and_read(path);
  EXPECT_FALSE(out.opened);
  EXPECT_NE(out.error.find("stsz gives 67108864 samples but stts covers 5"), std::string::npos)
      << out.error;
  EXPECT_LT(out.peak, kPeakLimit);
}

TEST_F(CraftedIndex, AGibibyteFreeBoxInsideMoovIsSkippedUnread) {
  const std::vector<uint8_t> m4a = small_m4a();
  const size_t moov = find_box(m4a, {"moov"});
  ASSERT_EQ(moov + get_be32(m4a, moov), m4a.size());  // moov last: no offset moves
  constexpr uint64_t kFree = uint64_t{1} << 30;
  // moov grows to 64-bit size: its header, then a 'free' box of 1 GiB, then its own children.
  std::vector<uint8_t> head(m4a.begin(), m4a.begin() + static_cast<std::ptrdiff_t>(moov));
  const uint64_t old_body = get_be32(m4a, moov) - 8;
  std::vector<uint8_t> boxes(16 + 16, 0);
  put_be32(&boxes, 0, 1);
  put_be32(&boxes, 4, media_test::code("moov"));
  put_be64(&boxes, 8, 16 + 16 + kFree + old_body);
  put_be32(&boxes, 16, 1);
  put_be32(&boxes, 20, media_test::code("free"));
  put_be64(&boxes, 24, 16 + kFree);
  head.insert(head.end(), boxes.begin(), boxes.end());
  const std::vector<uint8_t> children(m4a.begin() + static_cast<std::ptrdiff_t>(moov + 8),
                                      m4a.end());
  const std::string path = file("free.m4a");
  write_sparse(path, {{0, head}, {head.size() + kFree, children}},
               head.size() + kFree + children.size());
  const Outcome out = open_and_read(path);
  EXPECT_TRUE(out.opened) << out.error;
  EXPECT_LT(out.peak, kPeakLimit);
}

TEST_F(CraftedIndex, CafPacketTableOf64MZeroSizesIsRefused) {
  std::vector<uint8_t> caf;
  std::string error;
  ASSERT_TRUE(media::build_caf(media_test::make_track(2, 16, 4096, 5, 0, 3), &caf, &error))
      << error;
  const size_t pakt = find_caf_chunk(caf, "pakt");
  constexpr uint64_t kPackets = 64 * kMiB;
  // The table grows to 64M sizes of 0 (a hole), counts to match; the rest of the file follows.
  std::vector<uint8_t> head(caf.begin(), caf.begin() + static_cast<std::ptrdiff_t>(pakt + 12));
  put_be64(&head, pakt + 4, 24 + kPackets);
  std::vector<uint8_t> counts(24, 0);
  put_be64(&counts, 0, kPackets);
  put_be64(&counts, 8, kPackets * 4096);
  head.insert(head.end(), counts.begin(), counts.end());
  const uint64_t old_pakt_bytes =
      (uint64_t{get_be32(caf, pakt + 4)} << 32) | get_be32(caf, pakt + 8);
  const uint64_t old_pakt_end = pakt + 12 + old_pakt_bytes;
  const std::vector<uint8_t> rest(caf.begin() + static_cast<std::ptrdiff_t>(old_pakt_end),
                                  caf.end());
  const std::string path = file("pakt.caf");
  const uint64_t rest_at = head.size() + kPackets;
  write_sparse(path, {{0, head}, {rest_at, rest}}, rest_at + rest.size());
  const Outcome out = open_and_read(path);
  EXPECT_FALSE(out.opened);
  EXPECT_NE(out.error.find("packet table claims 67108864 packets but the file holds"),
            std::string::npos)
      << out.error;
  EXPECT_LT(out.peak, kPeakLimit);
}

// A 48-byte CAF head whose packet table claims 2^62 bytes, then zeros on a pipe.
TEST_F(CraftedIndex, CafPacketTableClaimingExabytesOnAPipeIsRefusedAtItsCounts) {
  std::vector<uint8_t> head(48, 0);
  put_be32(&head, 0, media_test::code("caff"));
  head[5] = 1;  // version 1
  put_be32(&head, 8, media_test::code("pakt"));
  put_be64(&head, 12, uint64_t{1} << 62);
  const Outcome out = open_pipe(head, uint64_t{1} << 30);
  EXPECT_FALSE(out.opened);
  EXPECT_NE(out.error.find("out of proportion to its 0 packets"), std::string::npos) << out.error;
  EXPECT_LT(out.peak, kPeakLimit);
}

// The same table of 64M sizes on a pipe, where nothing bounds it yet but a day of packets.
TEST_F(CraftedIndex, CafPacketTableOf64MSizesOnAPipeIsRefusedAtItsCounts) {
  std::vector<uint8_t> head(8 + 12 + 24, 0);
  put_be32(&head, 0, media_test::code("caff"));
  head[5] = 1;
  put_be32(&head, 8, media_test::code("pakt"));
  put_be64(&head, 12, 24 + 64 * kMiB);
  put_be64(&head, 20, 64 * kMiB);
  put_be64(&head, 28, 64 * kMiB * 4096);
  const Outcome out = open_pipe(head, 64 * kMiB);
  EXPECT_FALSE(out.opened);
  EXPECT_NE(out.error.find("more than an index read from a pipe may list"), std::string::npos)
      << out.error;
  EXPECT_LT(out.peak, kPeakLimit);
}

// An MP4 'moov' of size 0 (to the end) or 2^62, then zeros on a pipe: the zeros are read
// through as boxes of no interest, never held.
TEST_F(CraftedIndex, Mp4MoovToTheEndOrOfExabytesOnAPipeIsReadThroughNotHeld) {
  for (const uint64_t moov_size : {uint64_t{0}, uint64_t{1} << 62}) {
    SCOPED_TRACE(moov_size);
    ASSERT_TRUE(reset_peak());
    std::vector<uint8_t> head(16 + 16, 0);
    put_be32(&head, 0, 16);
    put_be32(&head, 4, media_test::code("ftyp"));
    put_be32(&head, 8, media_test::code("M4A "));
    const size_t moov = 16;
    put_be32(&head, moov + 4, media_test::code("moov"));
    if (moov_size == 0) {
      head.resize(moov + 8);
    } else {
      put_be32(&head, moov, 1);
      put_be64(&head, moov + 8, moov_size);
    }
    const Outcome out = open_pipe(head, 256 * kMiB);
    EXPECT_FALSE(out.opened);
    EXPECT_LT(out.peak, kPeakLimit);
  }
}

// Finds no frame: walking is refused before any is looked for.
class NoFrames : public media::FrameWalker {
 public:
  bool frame_at(const StreamConfig&, const uint8_t*, size_t, uint32_t*, uint32_t*,
                std::string* why) override {
    *why = "no frame";
    return false;
  }
};

// A CAF on a pipe with its packet table after the data, walked, whose frames are longer than the
// core decodes and whose largest frame claims 4 GiB: refused before reading ahead by that much.
TEST_F(CraftedIndex, CafWalkedFramesLongerThanTheCoreDecodesAreRefused) {
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_caf(media_test::make_track(2, 16, 4096, 5, 100, 7), &file, &error))
      << error;
  const size_t pakt = find_caf_chunk(file, "pakt");
  ASSERT_NE(pakt, SIZE_MAX);
  const size_t pakt_end = pakt + 12 + get_be32(file, pakt + 8);  // a small table
  std::vector<uint8_t> table(file.begin() + static_cast<std::ptrdiff_t>(pakt),
                             file.begin() + static_cast<std::ptrdiff_t>(pakt_end));
  file.erase(file.begin() + static_cast<std::ptrdiff_t>(pakt),
             file.begin() + static_cast<std::ptrdiff_t>(pakt_end));
  file.insert(file.end(), table.begin(), table.end());
  const size_t desc = find_caf_chunk(file, "desc");
  const size_t kuki = find_caf_chunk(file, "kuki");
  put_be32(&file, desc + 12 + 20, 8192);        // frames per packet
  put_be32(&file, kuki + 12, 8192);             // the cookie's frame length
  put_be32(&file, kuki + 12 + 12, UINT32_MAX);  // its largest frame
  NoFrames walker;
  const Outcome out = open_pipe(file, 0, &walker);
  EXPECT_FALSE(out.opened);
  EXPECT_NE(out.error.find("cannot be walked"), std::string::npos) << out.error;
}

}  // namespace
