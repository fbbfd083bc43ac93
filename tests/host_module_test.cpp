// The substitute host against the real module: the events it records, the refusals it turns
// into reasons, the output words of every depth and width, and the packet faults it reports.
// Frames are built bit by bit as verbatim elements, so the expected words are known exactly.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "alac_file.h"
#include "bit_writer.h"
#include "caf.h"
#include "module_host.h"
#include "packet_decoder.h"

namespace {

using alac_host::ModuleHost;
using alac_test::AudioHeader;
using alac_test::BitWriter;

// Case names of the parameter tables.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  // Works for any case type with a name member. The names must be unique within a table and made
  // of letters, digits or underscores.
  return param.param.name;
}

constexpr uint32_t kSmallFrame = 16;  // frame length of the hand-built streams

StreamConfig make_config(uint32_t bits, uint32_t channels, uint32_t frame_length,
                         uint32_t rate = 48000) {
  // Fields not set below stay zero. Bits and channels are narrowed to 8 bits, which the values
  // used here fit.
  StreamConfig c{};
  c.samples_per_frame = frame_length;
  c.sample_bits = static_cast<uint8_t>(bits);
  // The three history and rice values tune the residual coder. Verbatim elements bypass it, so
  // these do not affect the expected output words.
  c.history_mult = 40;
  c.history_init = 10;
  c.rice_limit = 14;
  c.channel_count = static_cast<uint8_t>(channels);
  c.run_limit = 255;
  c.sampling_rate = rate;
  return c;
}

// One frame of verbatim elements: a pair for each two channels, a single for an odd last one.
// samples[c][i] is sample i of channel c; a count is sent when n differs from the frame length.
std::vector<uint8_t> verbatim_frame(const std::vector<std::vector<int32_t>>& samples, uint32_t bits,
                                    uint32_t frame_length) {
  // Needs at least one channel, and every channel as long as the first, because the first one's
  // length is used for all.
  BitWriter w;
  const uint32_t n = static_cast<uint32_t>(samples[0].size());
  for (size_t c = 0; c < samples.size(); c += 2) {
    const bool pair = c + 1 < samples.size();
    AudioHeader h;
    h.tag = pair ? alac_test::kTagPair : alac_test::kTagSingle;
    // Numbers the elements in order: three channels give a pair with tag 0 and a single with tag
    // 1.
    h.instance_tag = static_cast<uint32_t>(c / 2);
    h.has_sample_count = n != frame_length;
    h.sample_count = n;
    h.verbatim = true;
    alac_test::put_audio_header(w, h);
    for (uint32_t i = 0; i < n; ++i) {
      // The cast keeps the two's complement pattern of negative samples. In a pair the two
      // channels alternate sample by sample.
      w.put(static_cast<uint32_t>(samples[c][i]), bits);
      if (pair) {
        w.put(static_cast<uint32_t>(samples[c + 1][i]), bits);
      }
    }
  }
  alac_test::put_end(w);
  return w.bytes();
}

// One frame of compressed single-channel elements, one per channel, without prediction (the
// residuals are the samples) and with a gain of 0, so that the history stays below 128: every
// residual is an escape, and every one but a block's last is followed by a zero run of length 0
// in its longest form (nine ones and a 16-bit length). That spends 9 + depth + 25 bits on each
// sample, far more than the uncompressed frame's depth: a legal frame the residual coding bounds
// only by its code words. residuals[c] must be non-zero and below 32768 in magnitude.
std::vector<uint8_t> escape_frame(const std::vector<std::vector<int32_t>>& residuals,
                                  uint32_t bits) {
  BitWriter w;
  for (size_t c = 0; c < residuals.size(); ++c) {
    AudioHeader h;
    h.instance_tag = static_cast<uint32_t>(c);
    alac_test::put_audio_header(w, h);
    alac_test::put_mix(w, 0, 0);
    alac_test::put_channel_header(w, alac_test::ChannelHeader{});
    uint32_t run_flag = 0;  // set by each zero run: the next magnitude is one less
    for (size_t i = 0; i < residuals[c].size(); ++i) {
      alac_test::put_escape(w, alac_test::fold_residual(residuals[c][i]) - run_flag, bits);
      if (i + 1 < residuals[c].size()) {
        w.put_ones(9);
        w.put(0, 16);
        run_flag = 1;
      }
    }
  }
  alac_test::put_end(w);
  return w.bytes();
}

// Hooks of the platform library the host loaded, found without loading it a second time.
template <typename Fn>
Fn platform_hook(const char* name) {
  const alac_host::ModulePaths paths = alac_host::resolve_paths("", "");
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the hook reads
  // the counters the host is using. It needs the host to have loaded the same resolved path;
  // otherwise the result is null.
  void* handle = dlopen(paths.platform.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return nullptr;
  }
  Fn fn = reinterpret_cast<Fn>(dlsym(handle, name));
  // Drops only the reference taken by the dlopen above. The returned pointer stays usable because
  // the host still holds the library, and must not be called once that is gone.
  dlclose(handle);
  return fn;
}

// Each test gets a fresh host that is loaded and created but not configured. A failed ASSERT in
// SetUp keeps the test body from running on a host that is not ready.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.load(alac_host::resolve_paths("", ""), &error)) << error;
    host_.set_verbose(-1);  // the fault cases make the module log errors on purpose
    ASSERT_TRUE(host_.create(&error)) << error;
  }
  ModuleHost host_;
};

TEST_F(HostTest, RecordsEveryEventFromInitToConfigurationAndLeavesNoBlockAfterEnd) {
  // Must be fatal, since the next lines index the first two events.
  ASSERT_GE(host_.events().size(), 2u);
  EXPECT_EQ(host_.events()[0].id, LUMO_V2_EVENT_KPPS_CHANGE);
  EXPECT_EQ(host_.events()[1].id, LUMO_V2_EVENT_BW_CHANGE);
  EXPECT_EQ(host_.kpps(), 50000u);
  EXPECT_EQ(host_.bandwidth(), 1048576u);
  // The instance holds pointers, so its exact size is checked only where they are 4 bytes wide.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(host_.instance_size(), 140u);
  }

  std::string error;
  ASSERT_TRUE(host_.configure(make_config(16, 2, 4096), 16, &error)) << error;
  // The output threshold is one full frame: 4096 samples * 2 channels * 2 bytes = 16384. The input
  // threshold is 8 bytes per channel larger, here 16.
  EXPECT_EQ(host_.input_threshold(), 16400u);
  EXPECT_EQ(host_.output_threshold(), 16384u);
  ASSERT_TRUE(host_.has_output_format());
  EXPECT_EQ(host_.output_format().num_channels, 2u);
  EXPECT_EQ(host_.output_format().q_factor, 15u);
  EXPECT_EQ(host_.output_format().sample_rate, 48000u);
  EXPECT_EQ(host_.output_format().channel_type[0], 1u);
  EXPECT_EQ(host_.output_format().channel_type[1], 2u);

  // A 6-channel 24-bit stream above 48 kHz: bigger thresholds, Q27, the surround bandwidth.
  ASSERT_TRUE(host_.configure(make_config(24, 6, 4096, 96000), 32, &error)) << error;
  EXPECT_EQ(host_.input_threshold(), 98352u);
  // 4096 * 6 * 4 = 98304, and the input threshold adds 6 * 8 = 48. The instance is reconfigured
  // without being created again, so these values must replace the earlier ones.
  EXPECT_EQ(host_.output_threshold(), 98304u);
  EXPECT_EQ(host_.output_format().q_factor, 27u);
  EXPECT_EQ(host_.bandwidth(), 24117248u);
  EXPECT_EQ(host_.word_bytes(), 4u);

  using live_fn = uint32_t (*)();
  const auto live_blocks = platform_hook<live_fn>("tarn_platform_live_blocks");
  ASSERT_NE(live_blocks, nullptr);
  // A count above zero while the instance is alive shows that the hook really counts; without it,
  // the zero after end() would prove nothing.
  EXPECT_GT(live_blocks(), 0u);
  host_.end();
  EXPECT_EQ(live_blocks(), 0u);
}

struct RefusalCase {
  const char* name;
  uint32_t bits;
  uint32_t channels;
  uint32_t frame_length;
  // Only a part of the error text, looked up with find, so the host may word the rest freely.
  const char* reason;
};
// GoogleTest finds this overload by the argument's type and prints the name in place of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

// Each row has one value that is refused, with the others ones that are accepted elsewhere. 4097
// is a single sample above the 4096 that the event test configures.
const RefusalCase kRefusals[] = {
    {"Depth20", 20, 2, 4096, "unsupported bit depth 20"},
    {"Depth32", 32, 2, 4096, "unsupported bit depth 32"},
    {"NoChannels", 16, 0, 4096, "unsupported channel count 0"},
    {"NineChannels", 24, 9, 4096, "unsupported channel count 9"},
    {"FrameLength4097", 16, 2, 4097, "frame length 4097"},
    {"FrameLength8192", 24, 1, 8192, "frame length 8192"},
};

// HostTest derives from the plain Test class, so the parameter has to come in through
// WithParamInterface.
class HostRefusal : public HostTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HostRefusal, NamesTheReasonAndDecodesNothing) {
  const RefusalCase& c = GetParam();
  std::string error;
  EXPECT_FALSE(host_.configure(make_config(c.bits, c.channels, c.frame_length), 32, &error));
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  const uint8_t packet[8] = {};
  // After a refused configuration the host must also turn packets away, so that no data reaches a
  // module without a valid stream setup.
  EXPECT_FALSE(host_.process_packet(packet, sizeof packet, c.frame_length, &error));
}

INSTANTIATE_TEST_SUITE_P(Streams, HostRefusal, ::testing::ValuesIn(kRefusals),
                         case_name<RefusalCase>);

struct WordCase {
  const char* name;
  uint32_t bits;
  uint32_t output_bits;
  uint32_t channels;
  uint32_t frames;  // below kSmallFrame: a short frame carrying its own count
};
void PrintTo(const WordCase& c, std::ostream* os) {
  *os << c.name;
}

// The columns are bits, output_bits, channels and frames. The rows with 5 frames and 1 frame are
// short, so their elements carry a sample count.
const WordCase kWords[] = {
    {"Q15From16Mono", 16, 16, 1, kSmallFrame},        {"Q27From16Stereo", 16, 32, 2, kSmallFrame},
    {"Q15From16ShortFrame3Ch", 16, 16, 3, 5},         {"Q27From24Stereo", 24, 32, 2, kSmallFrame},
    {"NarrowedFrom24Stereo", 24, 16, 2, kSmallFrame}, {"Q27From24ShortFrameMono", 24, 32, 1, 1},
};

class HostWords : public HostTest, public ::testing::WithParamInterface<WordCase> {};

// The module's conversion rule: Q15 words are 16-bit samples as they are, Q27 words are 16-bit
// samples << 12 or 24-bit samples << 4, and a 24-bit stream narrowed to 16 bits keeps sample >> 8.
TEST_P(HostWords, FollowTheConversionRule) {
  const WordCase& c = GetParam();
  // The largest sample of the width: 32767 for 16 bits, 8388607 for 24.
  const int32_t top = (1 << (c.bits - 1)) - 1;
  const int32_t extremes[] = {top, -top - 1, -1, 1, 0, top / 3, -top / 5, 0x155};
  std::vector<std::vector<int32_t>> samples(c.channels);
  for (uint32_t ch = 0; ch < c.channels; ++ch) {
    for (uint32_t i = 0; i < c.frames; ++i) {
      // Each channel starts three places further on in the list, so sample 0 is top in channel 0
      // and 1 in channel 1. Swapped or mixed channels therefore show up.
      samples[ch].push_back(extremes[(i + 3 * ch) % 8]);
    }
  }
  const std::vector<uint8_t> frame = verbatim_frame(samples, c.bits, kSmallFrame);

  std::string error;
  ASSERT_TRUE(host_.configure(make_config(c.bits, c.channels, kSmallFrame), c.output_bits, &error))
      << error;
  ASSERT_TRUE(
      host_.process_packet(frame.data(), static_cast<uint32_t>(frame.size()), c.frames, &error))
      << error;
  const uint32_t word = host_.word_bytes();
  // Only the samples actually in the frame are output, so a short frame gives fewer bytes than the
  // configured length would.
  ASSERT_EQ(host_.output_bytes(), word * c.channels * c.frames);
  for (uint32_t ch = 0; ch < c.channels; ++ch) {
    for (uint32_t i = 0; i < c.frames; ++i) {
      const int32_t s = samples[ch][i];
      // The output is planar, and the channels lie c.frames apart, not kSmallFrame. With 3
      // channels of 5 two-byte words, sample 1 of channel 2 is at (2 * 5 + 1) * 2 = 22 bytes.
      const uint8_t* at = host_.output() + (static_cast<size_t>(ch) * c.frames + i) * word;
      int32_t got = 0;
      int32_t want = 0;
      if (word == 2) {
        int16_t v;
        std::memcpy(&v, at, sizeof v);
        got = v;
        // The shift drops the low byte without rounding: 0x155 becomes 1, 1 becomes 0, and -1
        // stays -1.
        want = c.bits == 24 ? s >> 8 : s;
      } else {
        std::memcpy(&got, at, sizeof got);
        // Shifted as unsigned because the samples can be negative. Both depths reach the same full
        // scale: -32768 << 12 and -8388608 << 4 are both -2^27.
        want = static_cast<int32_t>(static_cast<uint32_t>(s) << (c.bits == 24 ? 4 : 12));
      }
      EXPECT_EQ(got, want) << "channel " << ch << " sample " << i << " value " << s;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, HostWords, ::testing::ValuesIn(kWords), case_name<WordCase>);

class HostLargeFrames : public HostTest, public ::testing::WithParamInterface<uint32_t> {};

// Frames larger than the same samples sent uncompressed, at every depth the core decodes: the
// reader takes them as packets of the stream, and the module (16 and 24 bits) and the core give
// back every sample.
TEST_P(HostLargeFrames, DecodeExactlyThroughTheReaderTheModuleAndTheCore) {
  const uint32_t bits = GetParam();
  constexpr uint32_t kChannels = 2;
  constexpr uint32_t kFrames = alac::kDefaultFrameLength;
  StreamConfig config = make_config(bits, kChannels, kFrames);
  std::vector<std::vector<int32_t>> residuals(kChannels);
  for (uint32_t c = 0; c < kChannels; ++c) {
    for (uint32_t i = 0; i < kFrames; ++i) {
      const int32_t v = static_cast<int32_t>((i * 7919u + c * 104729u) % 60001u) - 30000;
      residuals[c].push_back(v != 0 ? v : 1);
    }
  }
  const std::vector<uint8_t> frame = escape_frame(residuals, bits);
  // Every sample at 32 bits with generous headers was the largest packet a reader took.
  EXPECT_GT(frame.size(), kFrames * kChannels * 4 + 64 * (kChannels + 1));
  EXPECT_LE(frame.size(), media::max_packet_bytes(config));

  media::AlacTrack track;
  track.config = config;
  track.add_packet(frame.data(), static_cast<uint32_t>(frame.size()), kFrames);
  track.valid_frames = kFrames;
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(media::build_caf(track, &file, &error)) << error;
  media::AlacReader reader;
  ASSERT_TRUE(reader.open_memory(file.data(), file.size(), "large.caf", &error)) << error;
  std::vector<uint8_t> packet;
  media::AlacReader::Packet status;
  ASSERT_TRUE(reader.read_packet(0, &packet, &status, &error)) << error;
  ASSERT_EQ(status, media::AlacReader::Packet::kOk);
  ASSERT_EQ(packet, frame);

  alac_host::PacketDecoder through_host;
  alac_host::PacketDecoder core_only;
  ASSERT_TRUE(through_host.configure(&host_, config, alac_host::kOutputBits32, &error)) << error;
  ASSERT_TRUE(core_only.configure(nullptr, config, alac_host::kOutputBits32, &error)) << error;
  EXPECT_EQ(through_host.path(), alac_host::decode_path_for(bits));
  // The input threshold the module announces is what it asks for, not a ceiling: the host
  // hands it the whole larger frame.
  if (through_host.path() == alac_host::DecodePath::kModule) {
    EXPECT_GT(frame.size(), host_.input_threshold());
  }
  for (alac_host::PacketDecoder* decoder : {&through_host, &core_only}) {
    SCOPED_TRACE(alac_host::decode_path_text(decoder->path()));
    alac_host::DecodedBlock block;
    ASSERT_TRUE(
        decoder->decode(packet.data(), static_cast<uint32_t>(packet.size()), &block, &error))
        << error;
    ASSERT_EQ(block.frames, kFrames);
    for (uint32_t c = 0; c < kChannels; ++c) {
      for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(media::word_sample(block, c, i), residuals[c][i]) << c << " " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, HostLargeFrames, ::testing::Values(16u, 20u, 24u, 32u));

// Describes how a good frame is damaged. trim and refused_tag are applied independently, and each
// row uses just one of them.
struct PacketFault {
  const char* name;
  int trim;          // bytes cut from the end of a good frame (negative: bytes appended)
  bool refused_tag;  // the first element's tag replaced by one the decoder refuses
  const char* message;
};
void PrintTo(const PacketFault& c, std::ostream* os) {
  *os << c.name;
}

const PacketFault kFaults[] = {
    {"RefusedElementTag", 0, true, "failed to decode the frame: result 1 (LUMO_FAILED)"},
    {"CutShort", 3, false, "runs past the end of its"},
    {"TrailingBytes", -4, false, "consumed"},
};

class HostPacketFault : public HostTest, public ::testing::WithParamInterface<PacketFault> {};

// The good packet goes to the same host with no new configuration in between, so a fault must not
// leave behind state that spoils the next decode.
TEST_P(HostPacketFault, IsReportedAndTheNextPacketStillDecodes) {
  const PacketFault& f = GetParam();
  const std::vector<std::vector<int32_t>> samples = {std::vector<int32_t>(kSmallFrame, 1234),
                                                     std::vector<int32_t>(kSmallFrame, -77)};
  const std::vector<uint8_t> good = verbatim_frame(samples, 16, kSmallFrame);
  std::vector<uint8_t> bad = good;
  if (f.trim > 0) {
    bad.resize(bad.size() - static_cast<size_t>(f.trim));
  } else {
    // Also taken when trim is 0, where it inserts nothing and the frame keeps its length.
    bad.insert(bad.end(), static_cast<size_t>(-f.trim), 0);
  }
  if (f.refused_tag) {
    // The tag is the top three bits of the first byte. The lower five are kept and the tag becomes
    // 2, so a pair's 0x20 turns into 0x40.
    bad[0] = static_cast<uint8_t>((bad[0] & 0x1F) | (2u << 5));
  }

  std::string error;
  ASSERT_TRUE(host_.configure(make_config(16, 2, kSmallFrame), 16, &error)) << error;
  EXPECT_FALSE(
      host_.process_packet(bad.data(), static_cast<uint32_t>(bad.size()), kSmallFrame, &error));
  EXPECT_NE(error.find(f.message), std::string::npos) << error;
  EXPECT_TRUE(
      host_.process_packet(good.data(), static_cast<uint32_t>(good.size()), kSmallFrame, &error))
      << error;
}

INSTANTIATE_TEST_SUITE_P(Packets, HostPacketFault, ::testing::ValuesIn(kFaults),
                         case_name<PacketFault>);

TEST(ModuleHostLoad, PathsComeFromTheOptionThenTheEnvironmentThenTheBuild) {
  // Cleared first because a value inherited from the shell would hide the built-in path.
  unsetenv(alac_host::kModuleEnv);
  unsetenv(alac_host::kPlatformEnv);
  const alac_host::ModulePaths built = alac_host::resolve_paths("", "");
  EXPECT_NE(built.module.find("alac_dec_lumo_v2.so"), std::string::npos);
  setenv(alac_host::kModuleEnv, "/env/module.so", 1);
  setenv(alac_host::kPlatformEnv, "/env/platform.so", 1);
  const alac_host::ModulePaths env = alac_host::resolve_paths("", "");
  EXPECT_EQ(env.module, "/env/module.so");
  EXPECT_EQ(env.platform, "/env/platform.so");
  // The platform path is the first argument and the module path the second. The environment is
  // still set here, so this also shows that an option wins over it.
  const alac_host::ModulePaths given = alac_host::resolve_paths("/opt/p.so", "/opt/m.so");
  EXPECT_EQ(given.module, "/opt/m.so");
  EXPECT_EQ(given.platform, "/opt/p.so");
  // The environment belongs to the whole process; if left set, later tests would try to load the
  // made-up paths.
  unsetenv(alac_host::kModuleEnv);
  unsetenv(alac_host::kPlatformEnv);
}

TEST(ModuleHostLoad, ReportsAMissingModuleByPath) {
  ModuleHost host;
  std::string error;
  alac_host::ModulePaths paths = alac_host::resolve_paths("", "");
  // Only the module path is replaced, so the platform path cannot be what makes the load fail.
  paths.module = "/nonexistent/alac_dec_lumo_v2.so";
  EXPECT_FALSE(host.load(paths, &error));
  EXPECT_NE(error.find("/nonexistent/alac_dec_lumo_v2.so"), std::string::npos) << error;
  // With nothing loaded, create() has to return false and not go on to use a missing module.
  EXPECT_FALSE(host.create(&error));
}

}  // namespace
