// Heap use of a live instance: the module takes its two blocks at init and nothing afterwards.
// Each case encodes a real signal, creates an instance through the substitute host and decodes
// 1,000 frames with the platform allocator counting every call; the decoded words are checked
// too, so that the calls really decode.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alac_encoder.h"
#include "conformance.h"
#include "module_host.h"
#include "signals.h"
#include "tarn_platform_test.h"

namespace {

// The encoder must yield exactly this many packets, which the test asserts, because the decode
// loop indexes packets by call number.
constexpr uint32_t kProcessCalls = 1000;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kInitBlocks = 2;  // the work block and the decoder object
// Equals three regions of 4 x 4096 bytes: 3 x 16384 = 49152.
constexpr uint32_t kWorkBlockBytes = 49152;

// The platform's hooks, from the library the host loaded RTLD_GLOBAL.
template <typename Fn>
Fn hook(const char* name) {
  // dlsym returns null for a name it cannot find, so the test asserts on the four results before
  // it calls through one of them.
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

struct HeapCase {
  const char* name;
  uint32_t bits;
  uint32_t channels;
  uint32_t frame_length;
  uint32_t output_bits;
  bool exercise;
};

class ModuleHeap : public ::testing::TestWithParam<HeapCase> {};

TEST_P(ModuleHeap, NoCallBetweenInitAndEnd) {
  const HeapCase& c = GetParam();
  // A whole multiple of the frame length, so the last packet is full too: 1000 x 256 = 256,000
  // samples per channel in the first case.
  const uint32_t frames = kProcessCalls * c.frame_length;
  const std::vector<int32_t> pcm = signals::music(frames, c.channels, c.bits, kRate, 11);
  encoder::EncoderOptions options;
  options.frame_length = c.frame_length;
  options.exercise = c.exercise;
  options.exercise_seed = 0x5EED;
  media::AlacTrack track;
  std::string error;
  ASSERT_TRUE(encoder::encode_stream(pcm.data(), frames, c.channels, c.bits, kRate, options, &track,
                                     &error))
      << error;
  ASSERT_EQ(track.packets.size(), kProcessCalls);

  alac_host::ModuleHost host;
  ASSERT_TRUE(host.load(alac_host::resolve_paths("", ""), &error)) << error;
  host.set_verbose(-1);
  // The operand of decltype is not evaluated, so the test needs the declaration for its type but
  // no link-time reference to the function.
  const auto count =
      hook<decltype(&tarn_platform_allocation_count)>("tarn_platform_allocation_count");
  const auto at = hook<decltype(&tarn_platform_allocation_at)>("tarn_platform_allocation_at");
  const auto reset =
      hook<decltype(&tarn_platform_reset_allocations)>("tarn_platform_reset_allocations");
  const auto live = hook<decltype(&tarn_platform_live_blocks)>("tarn_platform_live_blocks");
  ASSERT_TRUE(count != nullptr && at != nullptr && reset != nullptr && live != nullptr);

  // Taken after the load and before create, so that blocks held by then do not count as the
  // instance's own.
  const uint32_t live_before = live();
  reset();
  ASSERT_TRUE(host.create(&error)) << error;
  ASSERT_EQ(count(), kInitBlocks);
  EXPECT_EQ(at(0)->bytes, kWorkBlockBytes);
  EXPECT_EQ(live(), live_before + kInitBlocks);

  // Restarts the count ahead of configure, so the later zero covers configuration as well as the
  // 1,000 decodes.
  reset();
  ASSERT_TRUE(host.configure(track.config, c.output_bits, &error)) << error;
  uint64_t mismatches = 0;
  for (uint32_t k = 0; k < kProcessCalls; ++k) {
    ASSERT_TRUE(host.process_packet(track.packet_data(k), track.packets[k].size,
                                    track.packets[k].frames, &error))
        << "packet " << k << ": " << error;
    const uint32_t n = track.packets[k].frames;
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      for (uint32_t i = 0; i < n; ++i) {
        // Output is planar and channels lie n items apart, n being this packet's own length: with
        // n = 256, sample 3 of channel 1 is item 259.
        const size_t item = static_cast<size_t>(ch) * n + i;
        // The source is interleaved, unlike the output: packet 1, sample 0, channel 1 of a stereo
        // stream with 256-sample frames is pcm[513].
        const int32_t want = conformance::output_word(
            pcm[(static_cast<size_t>(k) * c.frame_length + i) * c.channels + ch], c.bits,
            c.output_bits);
        int32_t got = 0;
        // Two-byte words go through int16_t so that the sign extends before the comparison with a
        // 32-bit value.
        if (host.word_bytes() == 2) {
          int16_t w;
          std::memcpy(&w, host.output() + 2 * item, sizeof w);
          got = w;
        } else {
          std::memcpy(&got, host.output() + 4 * item, sizeof got);
        }
        mismatches += got != want ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(count(), 0u) << "heap calls after init";
  EXPECT_EQ(live(), live_before + kInitBlocks);

  host.end();
  // The count has run on since before configure, so this zero spans decoding and end together.
  EXPECT_EQ(count(), 0u) << "end allocates nothing";
  EXPECT_EQ(live(), live_before) << "end gives both blocks back";
}

const HeapCase kHeapCases[] = {
    {"Stereo16Q15Exercise", 16, 2, 256, alac_host::kOutputBits16, true},
    {"Mono16Q27", 16, 1, 352, alac_host::kOutputBits32, false},
    {"Six24Q27Exercise", 24, 6, 96, alac_host::kOutputBits32, true},
    {"Eight24NarrowedQ15", 24, 8, 64, alac_host::kOutputBits16, false},
};
// GoogleTest builds the test names from these strings, so they must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Streams, ModuleHeap, ::testing::ValuesIn(kHeapCases),
                         [](const ::testing::TestParamInfo<HeapCase>& p) { return p.param.name; });

}  // namespace
