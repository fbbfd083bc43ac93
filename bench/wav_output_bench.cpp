// The tools' output path: a decoded block of words into WAV bytes in WAV channel order, in one
// pass (the WAV writer's write_words), for the layouts the packet decoder hands out. Reported as
// frames per second; a 4096-frame block per iteration into a sink that keeps nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "channel_map.h"
#include "wav.h"

namespace {

constexpr uint32_t kFrames = 4096;

// Counts bytes and keeps none, so that only the conversion is measured.
class NullSink : public media::ByteSink {
 public:
  bool write(const void*, size_t size, std::string*) override {
    position_ += size;
    return true;
  }
  bool write_at(uint64_t, const void*, size_t, std::string*) override { return true; }
  bool seekable() const override { return true; }
  uint64_t position() const override { return position_; }

 private:
  uint64_t position_ = 0;
};

// Channels, stream depth, word bytes and shift of the words, planar or interleaved.
void BM_WriteWords(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  const auto bits = static_cast<uint32_t>(state.range(1));
  const auto word_bytes = static_cast<uint32_t>(state.range(2));
  const auto shift = static_cast<uint32_t>(state.range(3));
  const bool planar = state.range(4) != 0;
  std::vector<uint8_t> words(size_t{kFrames} * channels * word_bytes);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint8_t>(i * 37 + 11);
  media::WavFormat format;
  std::string error;
  if (!media::make_wav_format(channels, 48000, bits, 0, &format, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  uint32_t source[8];
  media::wav_sources(channels, source);
  NullSink sink;
  media::WavWriter writer;
  if (!writer.begin(&sink, format, 0, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const media::SampleWords block{words.data(), kFrames, channels, word_bytes, shift, planar};
  for (auto _ : state) {
    if (!writer.write_words(block, source, 0, kFrames, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}

// Stereo Q15 words (the module's 16-bit output), six channels of Q27 words holding 24-bit
// samples (its 32-bit output), and the codec core's interleaved 20- and 32-bit words.
BENCHMARK(BM_WriteWords)
    ->ArgNames({"ch", "bits", "word", "shift", "planar"})
    ->Args({2, 16, 2, 0, 1})
    ->Args({2, 16, 4, 12, 1})
    ->Args({6, 24, 4, 4, 1})
    ->Args({8, 24, 4, 4, 1})
    ->Args({2, 20, 3, 4, 0})
    ->Args({6, 32, 4, 0, 0});

}  // namespace

BENCHMARK_MAIN();
