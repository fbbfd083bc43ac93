// Decoding speed over encoder-made streams of music-like audio (10 s, 44.1 kHz, default level):
// stereo 16-bit, stereo 24-bit and 6-channel 16-bit.
//
// Core: ALACDecoder::decode_frame over every frame, with the module's buffer layout (three
// 4096-sample work buffers, low_bits_buf aliasing residual_buf) and an output buffer of
// channels x 4096 samples of the core's output width. Module: the real alac_dec_lumo_v2.so and
// platform library loaded with dlopen by the substitute host, one process call per packet, at
// 16-bit and at 32-bit output; the host's copy of each packet into its input block is timed too.
//
// Counters: "x_realtime" is seconds of audio per second of decoding on one core; the core cases
// also give items_per_second, samples of all channels per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ALACBitUtilities.h"
#include "ALACDecoder.h"
#include "alac_encoder.h"
#include "media_types.h"
#include "module_host.h"
#include "signals.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kSeconds = 10;
constexpr uint64_t kSignalSeed = 2024;
constexpr uint32_t kWorkBuffers = 3;  // chan_buf_a, chan_buf_b, residual_buf
constexpr uint8_t kOutputFill = 0xA5;

struct StreamCase {
  uint32_t channels;
  uint32_t bits;
};
constexpr StreamCase kStereo16{2, 16};
constexpr StreamCase kStereo24{2, 24};
constexpr StreamCase kSurround16{6, 16};

struct Stream {
  media::AlacTrack track;
  std::string error;  // empty when the stream was made
};

// Encoded once per case and kept for the whole run.
const Stream& stream_for(const StreamCase& sc) {
  static std::map<std::pair<uint32_t, uint32_t>, Stream> cache;
  const auto key = std::make_pair(sc.channels, sc.bits);
  auto found = cache.find(key);
  if (found != cache.end()) {
    return found->second;
  }
  Stream& s = cache[key];
  const uint64_t frames = uint64_t{kRate} * kSeconds;
  const std::vector<int32_t> pcm =
      signals::music(static_cast<uint32_t>(frames), sc.channels, sc.bits, kRate, kSignalSeed);
  if (!encoder::encode_stream(pcm.data(), frames, sc.channels, sc.bits, kRate,
                              encoder::EncoderOptions{}, &s.track, &s.error) &&
      s.error.empty()) {
    s.error = "encode_stream failed";
  }
  return s;
}

// Bytes per sample that decode_frame writes for a depth (20 and 24 bits: 3).
uint32_t core_sample_bytes(uint32_t bits) {
  return bits <= 16 ? 2u : bits <= 24 ? 3u : 4u;
}

void set_realtime_counter(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
}

void BM_CoreDecode(benchmark::State& state, StreamCase sc) {
  const Stream& s = stream_for(sc);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const media::AlacTrack& track = s.track;
  std::vector<int32_t> work(size_t{kWorkBuffers} * kWorkBufferSamples);
  ALACDecoder decoder(work.data(), work.data() + kWorkBufferSamples,
                      work.data() + 2 * kWorkBufferSamples,
                      reinterpret_cast<uint16_t*>(work.data() + 2 * kWorkBufferSamples));
  decoder.config = track.config;
  const uint32_t channels = track.config.channel_count;
  const uint32_t req = track.config.samples_per_frame;
  std::vector<uint8_t> out(
      size_t{channels} * kWorkBufferSamples * core_sample_bytes(track.config.sample_bits),
      kOutputFill);
  const size_t packets = track.packets.size();

  // One untimed pass checks every frame, so that a failing stream is not timed.
  for (size_t i = 0; i < packets; ++i) {
    BitCursor cursor;
    bits_init(&cursor, track.packet_data(i), track.packets[i].size);
    uint32_t decoded = 0;
    const int32_t status = decoder.decode_frame(&cursor, out.data(), req, channels, &decoded);
    if (status != ALAC_OK || decoded != track.packets[i].frames) {
      state.SkipWithError(("packet " + std::to_string(i) + " does not decode").c_str());
      return;
    }
  }

  for (auto _ : state) {
    for (size_t i = 0; i < packets; ++i) {
      BitCursor cursor;
      bits_init(&cursor, track.packet_data(i), track.packets[i].size);
      uint32_t decoded = 0;
      const int32_t status = decoder.decode_frame(&cursor, out.data(), req, channels, &decoded);
      benchmark::DoNotOptimize(status);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(track.valid_frames * channels));
  set_realtime_counter(state);
  state.counters["bytes_per_frame"] =
      static_cast<double>(track.data.size()) / static_cast<double>(packets);
}

void BM_ModuleDecode(benchmark::State& state, StreamCase sc, uint32_t output_bits) {
  const Stream& s = stream_for(sc);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const media::AlacTrack& track = s.track;
  alac_host::ModuleHost host;
  std::string error;
  if (!host.load(alac_host::resolve_paths("", ""), &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The module reports each configuration through the print services; keep the table clean.
  host.set_verbose(-1);
  if (!host.create(&error) || !host.configure(track.config, output_bits, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const size_t packets = track.packets.size();
  for (auto _ : state) {
    for (size_t i = 0; i < packets; ++i) {
      if (!host.process_packet(track.packet_data(i), track.packets[i].size, track.packets[i].frames,
                               &error)) {
        state.SkipWithError(("packet " + std::to_string(i) + ": " + error).c_str());
        return;
      }
      benchmark::DoNotOptimize(host.output());
    }
    benchmark::ClobberMemory();
  }
  set_realtime_counter(state);
}

BENCHMARK_CAPTURE(BM_CoreDecode, stereo16, kStereo16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CoreDecode, stereo24, kStereo24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CoreDecode, ch6_16, kSurround16)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_ModuleDecode, stereo16_out16, kStereo16, alac_host::kOutputBits16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ModuleDecode, stereo16_out32, kStereo16, alac_host::kOutputBits32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ModuleDecode, stereo24_out16, kStereo24, alac_host::kOutputBits16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ModuleDecode, stereo24_out32, kStereo24, alac_host::kOutputBits32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ModuleDecode, ch6_16_out16, kSurround16, alac_host::kOutputBits16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ModuleDecode, ch6_16_out32, kSurround16, alac_host::kOutputBits32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
