// The files of a run, settled before any work: both tools refuse an input given twice and two
// outputs that name one file, up front, whatever -j and -f say, and leave everything as it was;
// '-' in and '-' out work together. Every case runs with one job and with eight, since jobs side
// by side are where a file named twice did its damage.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "channel_map.h"
#include "media_types.h"
#include "signals.h"
#include "wav.h"

namespace {

constexpr int kExitUsage = 2;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct BatchCase {
  const char* name;
  const char* setup;    // shell run first in the folder, or ""
  const char* command;  // ENC and DEC stand for the tools with -q and the case's -j
  int status;
  const char* message;  // what stderr must say, or "" (the run succeeds)
  const char* check;    // shell that must succeed afterwards in the folder
};
void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.name;
}

// The folder holds a/t.wav and b/t.wav (different audio), their encodings a/t.caf and b/t.caf,
// and one.wav with its encoding one.caf.
const BatchCase kCases[] = {
    {"EncodeOneNameFromTwoFolders", "", "ENC --output-dir o a/t.wav b/t.wav", kExitUsage,
     "o/t.m4a is named for two outputs, the encoding of a/t.wav and the encoding of b/t.wav",
     "test ! -e o/t.m4a"},
    {"ForceNeverLetsOneJobReplaceAnother", "echo keep > o/t.m4a",
     "ENC -f --output-dir o a/t.wav b/t.wav", kExitUsage, "is named for two outputs",
     "grep -q keep o/t.m4a"},
    {"EncodeStandardInputTwice", "", "ENC - - < one.wav > out.caf", kExitUsage,
     "'-' is given twice", "test ! -s out.caf"},
    {"EncodeOneFileSpelledTwice", "", "ENC one.wav ./one.wav", kExitUsage,
     "./one.wav and one.wav are one file, given twice", "test ! -e one.m4a"},
    {"EncodeOverAnotherJobsInput", "cp one.wav one.m4a", "ENC -f one.wav one.m4a a/t.wav",
     kExitUsage, "one.m4a is an input of this run and the output of another",
     "cmp one.wav one.m4a"},
    {"EncodeStandardInputToStandardOutput", "", "ENC - -o - < one.wav > piped.caf", 0, "",
     "head -c 4 piped.caf | grep -q caff"},
    {"DecodeOneNameFromTwoFolders", "", "DEC --output-dir o a/t.caf b/t.caf", kExitUsage,
     "o/t.wav is named for two outputs, the WAV of a/t.caf and the WAV of b/t.caf",
     "test ! -e o/t.wav"},
    {"DecodeStandardInputTwice", "", "DEC - - < one.caf > out.wav", kExitUsage,
     "'-' is given twice", "test ! -s out.wav"},
    {"DecodeOneFileThroughASymlink", "ln -s one.caf link.caf", "DEC -t one.caf link.caf",
     kExitUsage, "are one file, given twice", "true"},
    {"DecodeStandardInputToStandardOutput", "", "cat one.caf | DEC - -o - > piped.wav", 0, "",
     "cmp piped.wav one.wav"},
    {"RawAndWavNameOneFile", "", "DEC --raw o.wav one.caf o.wav", kExitUsage,
     "o.wav is named for two outputs, the WAV of one.caf and the raw words of one.caf",
     "test ! -e o.wav"},
    {"RawThroughADanglingSymlinkToTheWav", "ln -s x.wav raw.link",
     "DEC --raw raw.link one.caf x.wav", kExitUsage, "is named for two outputs", "test ! -e x.wav"},
    {"RawAndWavBothOnStandardOutput", "", "DEC --raw - -o - one.caf > out.bin", kExitUsage,
     "standard output ('-') is named for two outputs", "test ! -s out.bin"},
    {"RawOnDevStdoutAndWavOnStandardOutput", "", "DEC --raw /dev/stdout -o - one.caf > out.bin",
     kExitUsage, "is named for two outputs", "test ! -s out.bin"},
    {"StandardInputUnderTwoNames", "", "DEC -t - /dev/stdin < one.caf", kExitUsage,
     "are one file, given twice", "true"},
    {"StandardOutputOnTheNullDevice", "", "DEC --raw /dev/null -o - one.caf > /dev/null", 0, "",
     "true"},
    {"NullDeviceTakesAnyNumber", "", "DEC --raw /dev/null -o /dev/null one.caf", 0, "", "true"},
};

class ToolsBatch : public ::testing::TestWithParam<BatchCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/alac_batch_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(shell("mkdir a b o"), 0);
    const char* wavs[] = {"a/t", "b/t", "one"};
    for (uint32_t k = 0; k < 3; ++k) {
      media::PcmAudio pcm;
      pcm.channels = 2;
      pcm.bits_per_sample = 16;
      pcm.sample_rate = 44100;
      pcm.channel_mask = media::wav_channel_mask(2);
      pcm.samples = signals::noise(5000, 2, 16, 7 + k);
      std::string error;
      const std::string wav = dir_ + "/" + wavs[k] + ".wav";
      ASSERT_TRUE(media::write_wav(wav, pcm, &error)) << error;
      ASSERT_EQ(shell(std::string(ALAC_ENCODE_EXE) + " -q " + wavs[k] + ".wav " + wavs[k] + ".caf"),
                0);
    }
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  int shell(const std::string& command) const {
    const int raw = std::system(("cd '" + dir_ + "' && " + command).c_str());
    return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  std::string dir_;
};

std::string expand(std::string command, const std::string& jobs) {
  const struct {
    const char* word;
    std::string tool;
  } kTools[] = {{"ENC", std::string(ALAC_ENCODE_EXE) + " -q " + jobs},
                {"DEC", std::string(ALAC_DECODE_EXE) + " -q " + jobs}};
  for (const auto& t : kTools) {
    for (size_t at; (at = command.find(t.word)) != std::string::npos;) {
      command.replace(at, 3, t.tool);
    }
  }
  return command;
}

TEST_P(ToolsBatch, FilesNamedTwiceAreRefusedBeforeAnyWork) {
  const BatchCase& c = GetParam();
  for (const char* jobs : {"-j 1", "-j 8"}) {
    SCOPED_TRACE(jobs);
    ASSERT_EQ(shell("rm -rf o && mkdir o && rm -f *.m4a *.bin piped.* out.* o.wav x.wav *.link "
                    "link.caf"),
              0);
    if (*c.setup != '\0') {
      ASSERT_EQ(shell(c.setup), 0);
    }
    const int status = shell(expand(c.command, jobs) + " 2> err.txt");
    const std::string err = slurp(dir_ + "/err.txt");
    EXPECT_EQ(status, c.status) << err;
    if (*c.message != '\0') {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(shell(c.check), 0) << c.check << "\n" << err;
    EXPECT_EQ(shell("find . -name '*.partial*' | grep -q ."), 1) << "a temporary was left";
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ToolsBatch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BatchCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace

// The module's configuration lines come at error level; the print level is the process's, so a
// file that switched it while another was being set up let that file's lines through. Sixteen
// files on eight jobs, several times: none without --verbose, each file's once with it.
TEST(ToolsBatchMessages, ModuleLinesOfManyFilesFollowTheRunsLevel) {
  char tmpl[] = "/tmp/alac_batch_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  constexpr int kFiles = 16;
  std::string names;
  for (int k = 0; k < kFiles; ++k) {
    media::PcmAudio pcm;
    pcm.channels = 2;
    pcm.bits_per_sample = 16;
    pcm.sample_rate = 44100;
    pcm.channel_mask = media::wav_channel_mask(2);
    pcm.samples = signals::noise(3000, 2, 16, 40 + static_cast<uint32_t>(k));
    std::string error;
    ASSERT_TRUE(media::write_wav(dir + "/f" + std::to_string(k) + ".wav", pcm, &error)) << error;
    names += " f" + std::to_string(k) + ".m4a";
  }
  const std::string cd = "cd '" + dir + "' && ";
  ASSERT_EQ(std::system((cd + ALAC_ENCODE_EXE + " -q -j 8 f*.wav").c_str()), 0);
  auto lines_of = [&](const std::string& options, const std::string& text) {
    const int raw = std::system(
        (cd + ALAC_DECODE_EXE + " -t -j 8 --threads 2 " + options + names + " 2> err.txt").c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0);
    const std::string err = slurp(dir + "/err.txt");
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  for (int run = 0; run < 4; ++run) {
    EXPECT_EQ(lines_of("", "CAlacDecoderLib"), 0);
    EXPECT_EQ(lines_of("--verbose", "bits per sample 16"), kFiles);
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}
