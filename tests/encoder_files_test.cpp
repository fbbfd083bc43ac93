// Encoder output through files: CAF and MP4 written and read back with the media library, then
// decoded; and the alac-encode command line, both its round trip from a WAV (channel order
// included) and its failures (one line naming the file, non-zero status, no output left).
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "alac_encoder.h"
#include "alac_file.h"
#include "channel_map.h"
#include "encoder_decode_util.h"
#include "signals.h"
#include "wav.h"

namespace {

// Puts encoded streams through real files, with a fresh scratch folder for each test. The
// container test calls the library directly: it encodes, writes, reads back, compares the stream
// description and packet list, then decodes what was read. The command-line tests build shell
// commands around ALAC_ENCODE_PATH and judge the exit status, the captured text and the files left
// in the folder. Apart from the help test, each test body runs once per row of a case table.
// Because leftovers are part of the verdict, whatever a helper puts in the folder must be removed
// again or allowed for by the test.
constexpr uint32_t kRate = 48000;

// Owns one scratch folder for the length of a test and deletes it at the end. Pass it by
// reference: the destructor of a copy would delete the folder while the test still uses it.
class TempDir {
 public:
  TempDir() {
    // The testing:: qualifier is needed, since plain TempDir here means this class. mkdtemp
    // replaces the six X characters with a unique suffix.
    std::string pattern = testing::TempDir() + "/alac_encoder_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp edits its argument in place, so it needs a writable array that ends in a null byte.
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    path_ = made ? made : "";
  }
  // rmdir only takes an empty folder, so the entries go first. There is no recursion: a subfolder
  // that still holds files would survive and keep the scratch folder alive, which is why the
  // OutputDir case ends its check with "rm -r o".
  ~TempDir() {
    for (const std::string& name : entries()) std::remove((path_ + "/" + name).c_str());
    rmdir(path_.c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Lists the bare names, without the path and in no set order, hidden files included. A folder
  // that cannot be opened gives an empty list.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          names.push_back(e->d_name);
        }
      }
      closedir(d);
    }
    return names;
  }

 private:
  std::string path_;
};

bool file_exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// A file that cannot be opened reads as an empty string, so a caller that needs to tell the two
// apart must check separately.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// ---- Containers ----

struct ContainerCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits or underscores, as GoogleTest requires. The same goes for the other case
  // tables.
  const char* name;
  const char* extension;
  uint32_t bits;
  uint32_t channels;
  bool exercise;
};

// Each container meets all four depths, and each depth runs in exercise mode in exactly one of the
// two: 16 and 20 bits in M4A, 24 and 32 bits in CAF.
const ContainerCase kContainerCases[] = {
    {"Caf16Stereo", ".caf", 16, 2, false}, {"Caf24Surround", ".caf", 24, 6, true},
    {"Caf20Mono", ".caf", 20, 1, false},   {"Caf32Eight", ".caf", 32, 8, true},
    {"M4a16Stereo", ".m4a", 16, 2, true},  {"M4a24Three", ".m4a", 24, 3, false},
    {"M4a20Seven", ".m4a", 20, 7, true},   {"M4a32Mono", ".m4a", 32, 1, false},
};

class EncoderContainers : public testing::TestWithParam<ContainerCase> {};

TEST_P(EncoderContainers, WrittenFileReadsBackAndDecodesBitExact) {
  const ContainerCase& c = GetParam();
  // 9426 samples per channel is no multiple of 4096, so with 4096-sample packets the stream ends
  // in a short one of 1234, whose length the container has to carry too.
  const auto pcm = signals::music(2 * 4096 + 1234, c.channels, c.bits, kRate, c.channels);
  encoder::EncoderOptions o;
  o.exercise = c.exercise;
  // A fixed seed keeps exercise mode's draws the same from run to run, so a failure can be
  // repeated.
  o.exercise_seed = 77;
  media::AlacTrack track;
  std::string error;
  ASSERT_TRUE(encoder::encode_stream(pcm.data(), pcm.size() / c.channels, c.channels, c.bits, kRate,
                                     o, &track, &error))
      << error;
  TempDir dir;
  const std::string path = dir.file(std::string("track") + c.extension);
  ASSERT_TRUE(media::write_alac_file(path, track, &error)) << error;
  media::AlacTrack back;
  ASSERT_TRUE(media::read_alac_file(path, &back, &error)) << error;
  // Compares the whole structure, so fields derived from the packets, such as frame_byte_limit and
  // mean_bitrate, must survive the container as well as the format itself.
  EXPECT_EQ(std::memcmp(&back.config, &track.config, sizeof(StreamConfig)), 0);
  // Covers the packet table only. The packet bytes are checked by decoding below, which is why
  // that step takes the track read back and not the one encoded.
  EXPECT_EQ(back.packets, track.packets);
  std::vector<int32_t> decoded;
  encoder_test::CoreDecoder decoder;
  ASSERT_TRUE(decoder.decode_track(back, &decoded, &error)) << error;
  // No channel reordering is needed: encode_stream was given samples in stream order, and the
  // decoder returns them in that order.
  EXPECT_EQ(encoder_test::first_difference(pcm, decoded), -1);
}

INSTANTIATE_TEST_SUITE_P(Files, EncoderContainers, testing::ValuesIn(kContainerCases),
                         [](const testing::TestParamInfo<ContainerCase>& p) {
                           return std::string(p.param.name);
                         });

// ---- Command line ----

struct ToolRun {
  // Stays -1 when the command did not exit normally, which matches none of the statuses the cases
  // expect.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool through the shell with both output streams sent to files in the scratch folder.
// The arguments are not quoted, so the shell splits one options string into several arguments, and
// paths must not contain spaces.
ToolRun run_encoder(const TempDir& dir, const std::string& args) {
  const std::string out = dir.file("stdout.txt");
  const std::string err = dir.file("stderr.txt");
  const std::string cmd = std::string(ALAC_ENCODE_PATH) + " " + args + " >" + out + " 2>" + err;
  ToolRun r;
  const int raw = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code: an exit code of 2 has to be unpacked with
  // WEXITSTATUS, which is only meaningful after WIFEXITED.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_text(out);
  r.err = read_text(err);
  // Both captures are removed before returning, or the error cases would count them as files the
  // tool left behind.
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

struct CliCase {
  const char* name;
  uint32_t channels;
  uint32_t bits;
  const char* options;
  const char* extension;
};

// Files are 3000 samples long, so frame lengths 1000 and 300 divide them evenly, while 700 gives
// four full packets and a short one of 200.
const CliCase kCliCases[] = {
    {"Stereo16Caf", 2, 16, "", ".caf"},
    {"Surround24M4a", 6, 24, "--shift-24", ".m4a"},
    {"Eight24ExerciseCaf", 8, 24, "--exercise 9 --frame-length 1000", ".caf"},
    {"Five16FastM4a", 5, 16, "--fast --frame-length 300", ".m4a"},
    {"Stereo24BestCaf", 2, 24, "--best --frame-length 700", ".caf"},
    {"Three32LevelOneCaf", 3, 32, "-1", ".caf"},
    {"Mono20Tuned", 1, 20, "--history-mult 20 --history-init 0 --rice-limit 9 --run-limit 9",
     ".caf"},
};

class EncoderCli : public testing::TestWithParam<CliCase> {};

TEST_P(EncoderCli, EncodesAWavIntoAStreamInStreamChannelOrder) {
  const CliCase& c = GetParam();
  TempDir dir;
  media::PcmAudio wav;
  wav.channels = c.channels;
  wav.bits_per_sample = c.bits;
  wav.sample_rate = kRate;
  // Every channel distinct, so that a wrong channel order shows.
  wav.samples = signals::noise(3000, c.channels, c.bits - 2, c.channels);
  // Halving makes room for an offset of 1000 per channel. At 16 bits with five channels, 14-bit
  // noise lies within about 8192 either way, 4096 after halving, and the last channel's offset of
  // 4000 brings the peak to about 8096, well inside 16 bits.
  for (size_t i = 0; i < wav.samples.size(); ++i) {
    wav.samples[i] = wav.samples[i] / 2 + static_cast<int32_t>(i % c.channels) * 1000;
  }
  std::string error;
  ASSERT_TRUE(media::write_wav(dir.file("in.wav"), wav, &error)) << error;
  const std::string out = dir.file(std::string("out") + c.extension);
  const ToolRun r = run_encoder(dir, std::string(c.options) + " " + dir.file("in.wav") + " " + out);
  ASSERT_EQ(r.status, 0) << r.err;
  // One summary line, on stderr: stdout is kept for data.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // The summary must begin with the output path, a colon and a space, hence the two extra
  // characters.
  EXPECT_EQ(r.err.compare(0, out.size() + 2, out + ": "), 0) << r.err;

  media::AlacTrack track;
  ASSERT_TRUE(media::read_alac_file(out, &track, &error)) << error;
  std::vector<int32_t> decoded;
  encoder_test::CoreDecoder decoder;
  ASSERT_TRUE(decoder.decode_track(track, &decoded, &error)) << error;
  // The WAV holds its channels in WAV order and the stream in its own, so the decoded samples are
  // put back into WAV order before the comparison.
  media::stream_to_wav_order(c.channels, &decoded);
  EXPECT_EQ(encoder_test::first_difference(wav.samples, decoded), -1);
}

INSTANTIATE_TEST_SUITE_P(Cli, EncoderCli, testing::ValuesIn(kCliCases),
                         [](const testing::TestParamInfo<CliCase>& p) {
                           return std::string(p.param.name);
                         });

// An 8-bit PCM WAV: well-formed, but a depth the encoder cannot take.
std::vector<uint8_t> wav_8bit() {
  std::vector<uint8_t> b;
  // WAV fields are little-endian, so the low byte goes first: 16 is written as 10 00 00 00 in hex.
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  tag("RIFF");
  // The RIFF size counts everything after itself: 4 for "WAVE", 24 for the fmt chunk, 8 for the
  // data chunk's head, then 4 bytes of samples. That is 40 of the file's 48 bytes.
  put32(36 + 4);
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(1);     // PCM
  put16(1);     // channels
  put32(8000);  // sample rate
  put32(8000);  // byte rate
  put16(1);     // block align
  put16(8);     // bits
  tag("data");
  put32(4);
  // Four samples at 0x80, the midpoint of unsigned 8-bit PCM, so the data is silence.
  put32(0x80808080u);
  return b;
}

// A stereo 16-bit WAV of noise.
bool write_noise_wav(const std::string& path, uint32_t frames, uint32_t seed) {
  media::PcmAudio wav;
  wav.channels = 2;
  wav.bits_per_sample = 16;
  wav.sample_rate = kRate;
  wav.samples = signals::noise(frames, 2, 16, seed);
  std::string error;
  return media::write_wav(path, wav, &error);
}

struct CliErrorCase {
  const char* name;
  const char* input;   // "text", "wav8", "missing" or "wav16"
  const char* args;    // before the file names
  const char* output;  // output file name
  // In these cases 1 goes with an input that cannot be read or encoded, and 2 with a command line
  // that is refused.
  int status;
  const char* names;  // the file the message must name: "in" or "out"
};

// The rows expecting status 2 all use a good 16-bit WAV, so only the command line can cause the
// failure.
const CliErrorCase kCliErrorCases[] = {
    {"NotAWav", "text", "", "out.caf", 1, "in"},
    {"EightBitWav", "wav8", "", "out.m4a", 1, "in"},
    {"MissingInput", "missing", "", "out.caf", 1, "in"},
    {"UnknownExtension", "wav16", "-o", "out.wav", 2, "out"},
    {"FrameLengthZero", "wav16", "--frame-length 0", "out.caf", 2, ""},
    {"FrameLengthTooLong", "wav16", "--frame-length 16385", "out.caf", 2, ""},
    {"FrameLengthNoDecoderTakes", "wav16", "--frame-length 4097", "out.caf", 2, ""},
    {"RiceLimitZero", "wav16", "--rice-limit 0", "out.caf", 2, ""},
    {"SeedNotANumber", "wav16", "--exercise x", "out.caf", 2, ""},
    {"UnknownOption", "wav16", "--loud", "out.caf", 2, ""},
    {"LevelNine", "wav16", "-9", "out.caf", 2, ""},
};

class EncoderCliErrors : public testing::TestWithParam<CliErrorCase> {};

TEST_P(EncoderCliErrors, FailWithOneLineAndLeaveNoOutput) {
  const CliErrorCase& c = GetParam();
  TempDir dir;
  const std::string in = dir.file("in.wav");
  // "missing" matches none of the branches below, so no input file is created for it.
  const std::string input = c.input;
  if (input == "text") {
    write_bytes(in, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
  } else if (input == "wav8") {
    write_bytes(in, wav_8bit());
  } else if (input == "wav16") {
    ASSERT_TRUE(write_noise_wav(in, 100, 1));
  }
  const std::string out = dir.file(c.output);
  // "-o" takes the output's name; other cases use the two-name form.
  const bool named_output = std::string(c.args) == "-o";
  const ToolRun r = run_encoder(
      dir, named_output ? "-o " + out + " " + in : std::string(c.args) + " " + in + " " + out);
  EXPECT_EQ(r.status, c.status);
  // Must stop the test here: on an empty string find returns npos and size() - 1 wraps round to
  // the same value, so the one-line check below would pass.
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  // rfind with position 0 can only match at the very start, which makes it a prefix test.
  EXPECT_EQ(r.err.rfind("alac-encode: ", 0), 0u) << r.err;
  const std::string named = c.names;
  if (!named.empty()) {
    EXPECT_NE(r.err.find(named == "in" ? in : out), std::string::npos) << r.err;
  }
  EXPECT_FALSE(file_exists(out));
  // Looks at the whole folder, so a temporary file under another name fails the test too, not just
  // the output itself.
  std::vector<std::string> left = dir.entries();
  left.erase(std::remove(left.begin(), left.end(), "in.wav"), left.end());
  EXPECT_TRUE(left.empty()) << "left behind: " << (left.empty() ? "" : left[0]);
}

INSTANTIATE_TEST_SUITE_P(Cli, EncoderCliErrors, testing::ValuesIn(kCliErrorCases),
                         [](const testing::TestParamInfo<CliErrorCase>& p) {
                           return std::string(p.param.name);
                         });

// Each entry is searched for as plain text anywhere in what --help prints to stdout, so the layout
// and order of the help can change freely.
TEST(EncoderCliHelp, ExplainsEveryOption) {
  TempDir dir;
  const ToolRun r = run_encoder(dir, "--help");
  EXPECT_EQ(r.status, 0);
  for (const char* option :
       {"-0 .. -8", "-5", "--fast", "--best", "--frame-length", "--exercise", "--shift-24",
        "--history-mult", "--history-init", "--rice-limit", "--run-limit", "--threads",
        "--no-preserve-modtime", "--help", ".caf", ".m4a"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

// Output names and what stands at them, as with flac: each case starts from in.wav in the
// scratch folder, runs a setup and the encoder there, then a check that must hold.
struct NamingCase {
  const char* name;
  const char* setup;  // shell, or ""
  const char* args;
  int status;
  const char* check;  // shell that must succeed
};

// Checks tell formats apart by their first four bytes, "caff" for CAF and "RIFF" for WAV. Where a
// file already stands at the output name, the word "keep" inside it shows whether it was replaced.
const NamingCase kNamingCases[] = {
    {"DefaultName", "", "in.wav", 0, "test -s in.m4a"},
    {"TwoWavsEachToItsName", "cp in.wav two.wav", "in.wav two.wav", 0,
     "test -s in.m4a && test -s two.m4a && head -c 4 two.wav | grep -q RIFF"},
    {"TwoNameShorthand", "", "in.wav out.caf", 0, "head -c 4 out.caf | grep -q caff"},
    {"OutputDir", "mkdir o", "--output-dir o in.wav", 0, "test -s o/in.m4a && rm -r o"},
    {"ExistingOutputRefused", "echo keep > in.m4a", "in.wav", 1, "grep -q keep in.m4a"},
    {"ForceReplaces", "echo keep > in.m4a", "-f in.wav", 0, "! grep -q keep in.m4a"},
    {"OutputTakesTheInputsModeAndTime", "chmod 640 in.wav && touch -d '2001-02-03 04:05:06' in.wav",
     "in.wav", 0,
     "test $(stat -c %a in.m4a) = 640 && test $(stat -c %Y in.m4a) = $(stat -c %Y in.wav)"},
    {"NoPreserveModtime", "touch -d '2001-02-03' in.wav", "--no-preserve-modtime in.wav", 0,
     "test $(stat -c %Y in.m4a) -gt $(stat -c %Y in.wav)"},
    {"OutputIsTheInput", "cp in.wav same.caf", "-f -o same.caf same.caf", 1,
     "head -c 4 same.caf | grep -q RIFF"},
    {"ToStandardOutput", "", "-o - in.wav > piped.caf", 0, "head -c 4 piped.caf | grep -q caff"},
    {"TestWritesNothing", "cp in.wav two.wav", "-t in.wav two.wav", 0,
     "test \"$(ls | grep -c -e m4a -e caf)\" = 0"},
    {"TestTakesNoOutput", "", "-t -o x.caf in.wav", 2, "! test -e x.caf"},
    {"JobsEncodeEveryFile", "cp in.wav b.wav && cp in.wav c.wav", "-j 2 in.wav b.wav c.wav", 0,
     "test -s in.m4a && test -s b.m4a && test -s c.m4a"},
    {"JobsWorstStatusWins", "cp in.wav b.wav && echo x > c.wav", "-j3 in.wav c.wav b.wav", 1,
     "test -s in.m4a && test -s b.m4a && ! test -e c.m4a"},
    {"JobsNeedACount", "", "-j 0 in.wav", 2, "! test -e in.m4a"},
    {"ShortOptionsCombine", "echo keep > in.m4a", "-fj1 in.wav", 0, "! grep -q keep in.m4a"},
    {"OptionsAfterTheNames", "", "in.wav --fast -o out.caf", 0, "head -c 4 out.caf | grep -q caff"},
    {"VersionForHelp2man", "", "--version > v.txt", 0,
     "grep -Eq '^alac-encode \\(alac-tools\\) [0-9]+\\.[0-9]+' v.txt && ! test -e in.m4a"},
};

class EncoderNaming : public testing::TestWithParam<NamingCase> {};

TEST_P(EncoderNaming, OutputsAreNamedAndNothingIsDestroyed) {
  const NamingCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(write_noise_wav(dir.file("in.wav"), 5000, 3));
  // Every std::system call starts a new shell, so the change of folder has to be repeated in front
  // of each command. ALAC_ENCODE_PATH must therefore still resolve from inside the scratch folder.
  const std::string cd = "cd '" + dir.file("") + "' && ";
  // An empty setup is skipped because a command ending in "&&" is a shell syntax error.
  if (*c.setup != '\0') {
    ASSERT_EQ(std::system((cd + c.setup).c_str()), 0);
  }
  // Only stderr is redirected here, after the case's arguments, so a case can send stdout to a
  // file of its own, as ToStandardOutput does with piped.caf.
  const std::string cmd = cd + ALAC_ENCODE_PATH + " -q " + c.args + " 2> err.txt";
  const int raw = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, c.status) << read_text(dir.file("err.txt"));
  EXPECT_EQ(std::system((cd + c.check).c_str()), 0) << read_text(dir.file("err.txt"));
  // No ".partial" name may remain after any case, whether the run succeeded, was refused or failed
  // on one of several inputs.
  for (const std::string& name : dir.entries()) {
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, EncoderNaming, testing::ValuesIn(kNamingCases),
                         [](const testing::TestParamInfo<NamingCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
