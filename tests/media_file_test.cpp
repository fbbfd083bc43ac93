// ALAC files by contents and extension, and what the writers leave behind when they fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "alac_file.h"
#include "media_test_util.h"
#include "output_file.h"

namespace {

using media_test::make_track;

// The name becomes the test's suffix through the generator passed to the instantiation below, so
// it has to be unique and made of letters and digits. The file is taken inside a scratch
// directory.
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
  // A CAF opens with its type code at byte 0. An MP4 box opens with a 32-bit size, which puts
  // 'ftyp' at byte 4. Accepting either place lets one check serve both containers.
  EXPECT_TRUE(media_test::get_be32(head, 0) == media_test::code(c.first_box) ||
              media_test::get_be32(head, 4) == media_test::code(c.first_box));
  media::AlacTrack out;
  ASSERT_TRUE(media::read_alac_file(path, &out, &error)) << error;
  EXPECT_TRUE(media_test::same_config(in.config, out.config));
  EXPECT_EQ(media_test::packets_of(in), media_test::packets_of(out));
  EXPECT_EQ(media_test::frames_of(in), media_test::frames_of(out));
}

// The last two kinds of row pin down how the extension is chosen: its case is ignored, and in
// a.caf.mp4 only the part after the final dot counts, which gives an MP4.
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

// Three failures at different stages: a packet that doesn't fit its data, an extension with no
// container, and a directory that doesn't exist. The single listing at the end covers them all, so
// one leftover from any of them fails the test.
TEST(AlacFile, FailedWritesLeaveNothingBehind) {
  media_test::ScratchDir dir;
  const media::AlacTrack good = make_track(2, 16, 4096, 2, 0, 22);
  // The damage goes into a copy, so that the calls with the good track further down can fail only
  // because of their path.
  media::AlacTrack bad = good;
  bad.packets[1].size = 100000;  // past the end of data
  std::string error;
  for (const char* name : {"x.caf", "x.m4a"}) {
    EXPECT_FALSE(media::write_alac_file(dir.file(name), bad, &error));
    EXPECT_NE(error.find(name), std::string::npos) << error;
    EXPECT_NE(error.find("outside the track data"), std::string::npos) << error;
  }
  EXPECT_FALSE(media::write_alac_file(dir.file("x.flac"), good, &error));
  EXPECT_NE(error.find("extension"), std::string::npos) << error;
  EXPECT_FALSE(media::write_alac_file(dir.file("no/such/dir/x.caf"), good, &error));
  EXPECT_NE(error.find("no/such/dir/x.caf"), std::string::npos) << error;
  EXPECT_TRUE(dir.files().empty());
}

// The second write fails on a track with zero channels. Reading the packets back shows that the
// first contents are intact, and the listing shows that no temporary stayed beside them.
TEST(AlacFile, AnExistingFileSurvivesAFailedWrite) {
  media_test::ScratchDir dir;
  const std::string path = dir.file("keep.caf");
  const media::AlacTrack good = make_track(2, 16, 4096, 2, 0, 23);
  media::AlacTrack bad = good;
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
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << "this is not audio";
  media::AlacTrack out;
  std::string error;
  EXPECT_FALSE(media::read_alac_file(path, &out, &error));
  EXPECT_EQ(error, path + ": neither a CAF nor an MP4 file");
}

// Reads up to the end of the stream or an error. On a pipe the end comes only once no write end is
// open, so the caller must close its own first or this blocks.
std::string read_all(int fd) {
  std::string text;
  char block[256];
  ssize_t n = 0;
  while ((n = ::read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
  return text;
}

// The stream buffer iterators skip no whitespace, so the text is byte for byte what the file
// holds. A file that can't be opened gives an empty string.
std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The names of a descriptor already open are written in place on it, whatever it is: a pipe
// streamed, a regular file at its start written as a file (rewritable), nothing created beside.
TEST(OutputFile, DescriptorNamesAreWrittenInPlace) {
  media_test::ScratchDir dir;
  for (const char* form : {"/dev/fd/", "/proc/self/fd/", "/dev/stdout"}) {
    SCOPED_TRACE(form);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const bool is_stdout = std::string(form) == "/dev/stdout";
    // For /dev/stdout the pipe has to sit on descriptor 1 itself, so the real standard output is
    // kept aside in a duplicate and put back once the write is over.
    const int saved = is_stdout ? ::dup(STDOUT_FILENO) : -1;
    if (is_stdout) ::dup2(fds[1], STDOUT_FILENO);
    const std::string name = is_stdout ? form : form + std::to_string(fds[1]);
    media::OutputFile out;
    std::string error;
    // Outcomes are collected in flags while standard output may be the pipe. An assertion failing
    // here would print into the pipe, and a fatal one would return before standard output is
    // restored.
    const bool opened = out.open(name, media::OutputOptions(), &error);
    const bool streamed = opened && !out.seekable();
    const bool written = opened && out.write("pipe", 4, &error) && out.commit(&error);
    if (is_stdout) {
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
    }
    ::close(fds[1]);
    EXPECT_TRUE(opened && streamed && written) << error;
    // The test's own write ends are closed by now, so read_all meets the end of the pipe. The four
    // bytes fit in the pipe's buffer, which is why writing them before anyone reads doesn't block.
    EXPECT_EQ(read_all(fds[0]), "pipe");
    ::close(fds[0]);

    // Each form reuses this path, and O_TRUNC empties what the round before left. The /dev/stdout
    // round only creates the file, and the listing check still applies to it.
    const std::string path = dir.file("regular");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    if (!is_stdout) {
      media::OutputFile file;
      ASSERT_TRUE(file.open(form + std::to_string(fd), media::OutputOptions(), &error)) << error;
      EXPECT_TRUE(file.seekable() && file.readable());
      char back[2] = {};
      // Writes "file", then replaces byte 0 to give "File", and reads two bytes from offset 2,
      // which are "le". The && chain stops at the first failure, so error holds that one's
      // message.
      EXPECT_TRUE(file.write("file", 4, &error) && file.write_at(0, "F", 1, &error) &&
                  file.read_at(2, back, 2, &error) && file.commit(&error))
          << error;
      EXPECT_EQ(std::string(back, 2), "le");
      EXPECT_EQ(file_text(path), "File");
    }
    ::close(fd);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"regular"});
  }
}

// Past the file size limit (ulimit -f) a write fails with EFBIG instead of the process being
// killed: the error says so, the temporary goes, the file it would have replaced stays.
TEST(OutputFile, AFileSizeLimitIsAWriteErrorThatKeepsTheOldOutput) {
  media_test::ScratchDir dir;
  const std::string path = dir.file("out.caf");
  { std::ofstream(path, std::ios::binary) << "old output"; }
  // The limit applies to a whole process, so it is set in a child. The test process keeps its own
  // limit and can examine the files afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    media::remove_temporaries_on_signals(9);
    media::OutputFile out;
    media::OutputOptions options;
    options.force = true;
    std::string error;
    // One block is 65536 bytes, exactly the limit, so the first fits and anything beyond it can't.
    // Eight blocks make 512 KiB, and commit is part of the chain in case the failure shows only
    // there.
    const std::vector<uint8_t> block(size_t{1} << 16, 0x5A);
    bool ok = out.open(path, options, &error);
    for (int i = 0; ok && i < 8; ++i) ok = out.write(block.data(), block.size(), &error);
    ok = ok && out.commit(&error);
    const bool reported = !ok && error.find("File too large") != std::string::npos &&
                          error.find("ulimit -f") != std::string::npos &&
                          error.find(path) != std::string::npos;
    // _exit runs no destructors, so the output is given up explicitly before the child ends. The
    // exit status is the child's only way to report, since its assertions wouldn't reach the
    // parent.
    out.abandon();
    ::_exit(reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // SIGXFSZ kills a process by default when it passes the limit. In that case WIFEXITED is false,
  // so this tells a reported write error from a killed child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(file_text(path), "old output");
  EXPECT_EQ(dir.files(), std::vector<std::string>{"out.caf"});
}

}  // namespace
