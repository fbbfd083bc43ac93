// Encoding speed of the encoder library over 44.1 kHz stereo 16-bit music-like audio, as a
// multiple of real time on one core (the counter "x_realtime"), at every level -0 .. -8.
#include <benchmark/benchmark.h>

#include <vector>

#include "alac_encoder.h"
#include "signals.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBits = 16;
constexpr uint32_t kSeconds = 10;

const std::vector<int32_t>& music() {
  static const std::vector<int32_t> pcm =
      signals::music(kRate * kSeconds, kChannels, kBits, kRate, 2024);
  return pcm;
}

void encode_level(benchmark::State& state, uint32_t level) {
  const std::vector<int32_t>& pcm = music();
  const uint64_t frames = pcm.size() / kChannels;
  encoder::EncoderOptions options;
  options.level = level;
  encoder::AlacEncoder enc;
  std::string error;
  if (!enc.init(kChannels, kBits, kRate, options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<uint8_t> out;
  out.reserve(pcm.size() * sizeof(int16_t));
  for (auto _ : state) {
    out.clear();
    for (uint64_t f = 0; f < frames; f += options.frame_length) {
      const uint64_t left = frames - f;
      const uint32_t n =
          left < options.frame_length ? static_cast<uint32_t>(left) : options.frame_length;
      enc.encode_frame(pcm.data() + f * kChannels, n, &out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Seconds of audio per second of encoding: one iteration encodes kSeconds of audio.
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
  state.counters["ratio_pct"] =
      100.0 * static_cast<double>(out.size()) / static_cast<double>(pcm.size() * sizeof(int16_t));
}

// Every level, -0 .. -8.
void BM_EncodeLevel(benchmark::State& state) {
  encode_level(state, static_cast<uint32_t>(state.range(0)));
}

BENCHMARK(BM_EncodeLevel)
    ->DenseRange(encoder::kFastestLevel, encoder::kBestLevel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
