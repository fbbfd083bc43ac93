// Throughput of the codec core's hot stages over 4096-sample blocks, in samples per second:
// the residual decoder on speech-like residuals, on near-silence and on the residuals of a
// music-like signal (and its checked reference loop), the predictor at every order 1..30 in the
// build's fastest form, its portable scalar form and the reference, and two writers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ALACBitUtilities.h"
#include "ALACDecoder.h"
#include "ag_dec.h"
#include "alac_stages.h"
#include "bit_writer.h"
#include "dp_dec.h"
#include "lpc_enc.h"
#include "matrix_dec.h"
#include "signals.h"
#include "stage_forms.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kCodedBits = 16;

// Residuals of a predicted signal: mostly small, some large, with a few short silences.
std::vector<int32_t> make_residuals(uint32_t spread, uint32_t silence_every, uint64_t seed) {
  signals::Noise noise(seed);
  std::vector<int32_t> r(kBlock);
  for (uint32_t i = 0; i < kBlock; ++i) {
    const bool silent = silence_every != 0 && (i / 64) % silence_every == 0;
    const int32_t a =
        static_cast<int32_t>(noise.next() % (2 * spread + 1)) - static_cast<int32_t>(spread);
    const int32_t b =
        static_cast<int32_t>(noise.next() % (2 * spread + 1)) - static_cast<int32_t>(spread);
    r[i] = silent ? 0 : (a + b) / 2;  // triangular: more small values than large
  }
  return r;
}

using alac_test::stages;

using ResidualFn = int32_t (*)(const EntropyParams*, BitCursor*, int32_t*, uint32_t, uint32_t,
                               uint32_t*);

void residual_decode(benchmark::State& state, const std::vector<int32_t>& residuals,
                     ResidualFn fn = nullptr) {
  if (fn == nullptr) fn = stages().decode_residual_block;
  alac_test::EntropyTuning tune;
  tune.history_init = 10;
  tune.gain = (40u * 4u) >> 2;
  tune.rice_limit = 14;
  alac_test::BitWriter w;
  alac_test::put_residuals(w, residuals, tune, kCodedBits);
  const std::vector<uint8_t> bytes = w.bytes();
  EntropyParams params;
  init_entropy_params(&params, tune.history_init, tune.gain, tune.rice_limit, kBlock, kBlock, 255);
  std::vector<int32_t> out(kBlock);
  for (auto _ : state) {
    BitCursor c;
    bits_init(&c, bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint32_t used = 0;
    const int32_t status = fn(&params, &c, out.data(), kBlock, kCodedBits, &used);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  state.counters["bits_per_sample"] = static_cast<double>(w.bit_count()) / kBlock;
}

// The residuals of one block of the music-like test signal (16 bits) at order 8, as the
// encoder's analysis predicts it with a quantisation shift of 9.
std::vector<int32_t> music_residuals() {
  constexpr int32_t kOrder = 8;
  constexpr uint32_t kShift = 9;
  const std::vector<int32_t> x = signals::music(kBlock, 1, kCodedBits, 44100, 11);
  encoder::LpcAnalysis lpc;
  std::vector<int16_t> coefs(kOrder);
  if (lpc.analyse(x.data(), kBlock, kOrder) == kOrder) lpc.quantise(kOrder, kShift, coefs.data());
  std::vector<int32_t> residuals(kBlock);
  encoder::predict_residuals(x.data(), residuals.data(), kBlock, coefs.data(), kOrder, kCodedBits,
                             kShift);
  return residuals;
}

void BM_ResidualDecodeSpeech(benchmark::State& state) {
  residual_decode(state, make_residuals(600, 0, 7));
}
void BM_ResidualDecodeSpeechReference(benchmark::State& state) {
  residual_decode(state, make_residuals(600, 0, 7), &decode_residual_block_reference);
}
BENCHMARK(BM_ResidualDecodeSpeechReference);
void BM_ResidualDecodeQuietWithRuns(benchmark::State& state) {
  residual_decode(state, make_residuals(3, 3, 7));
}
void BM_ResidualDecodeMusic(benchmark::State& state) {
  residual_decode(state, music_residuals());
}
BENCHMARK(BM_ResidualDecodeSpeech);
BENCHMARK(BM_ResidualDecodeQuietWithRuns);
BENCHMARK(BM_ResidualDecodeMusic);

using PredictFn = PredictBlockFn;

// One block of the music-like test signal (16 bits), coded at the order in range(0) with the
// encoder's analysis and a quantisation shift of 9, through a predictor form: the walks stop
// where music makes them stop.
void predict(benchmark::State& state, PredictFn fn) {
  constexpr uint32_t kShift = 9;
  constexpr uint32_t kRate = 44100;
  const int32_t order = static_cast<int32_t>(state.range(0));
  const std::vector<int32_t> x = signals::music(kBlock, 1, kCodedBits, kRate, 11);
  encoder::LpcAnalysis lpc;
  std::vector<int16_t> start(static_cast<size_t>(order));
  if (lpc.analyse(x.data(), kBlock, order) == order) lpc.quantise(order, kShift, start.data());
  std::vector<int16_t> coefs(start);
  std::vector<int32_t> residuals(kBlock);
  encoder::predict_residuals(x.data(), residuals.data(), kBlock, coefs.data(), order, kCodedBits,
                             kShift);
  std::vector<int32_t> out(kBlock);
  for (auto _ : state) {
    coefs = start;
    fn(residuals.data(), out.data(), kBlock, coefs.data(), order, kCodedBits, kShift);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(coefs.data());
  }
  if (out != x) state.SkipWithError("the predictor did not rebuild the signal");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
void BM_Predict(benchmark::State& state) {
  predict(state, stages().dynamic_predict_block);
}
void BM_PredictScalar(benchmark::State& state) {
  predict(state, &dynamic_predict_block);
}
void BM_PredictReference(benchmark::State& state) {
  predict(state, &dynamic_predict_block_reference);
}
BENCHMARK(BM_Predict)->DenseRange(1, 30);

// Two channels of the music-like signal at one order, through dynamic_predict_pair (both at once
// where the build can) or through dynamic_predict_block on each in place; per sample of both.
void predict_pair(benchmark::State& state, bool together) {
  constexpr uint32_t kShift = 9;
  constexpr uint32_t kRate = 44100;
  const int32_t order = static_cast<int32_t>(state.range(0));
  std::vector<int32_t> x[2], residuals[2], out[2];
  std::vector<int16_t> start[2], coefs[2];
  for (int c = 0; c < 2; ++c) {
    x[c] = signals::music(kBlock, 1, kCodedBits, kRate, 11 + static_cast<uint32_t>(c));
    encoder::LpcAnalysis lpc;
    start[c].assign(static_cast<size_t>(order), 0);
    if (lpc.analyse(x[c].data(), kBlock, order) == order) {
      lpc.quantise(order, kShift, start[c].data());
    }
    coefs[c] = start[c];
    residuals[c].resize(kBlock);
    encoder::predict_residuals(x[c].data(), residuals[c].data(), kBlock, coefs[c].data(), order,
                               kCodedBits, kShift);
  }
  for (auto _ : state) {
    for (int c = 0; c < 2; ++c) {
      coefs[c] = start[c];
      out[c] = residuals[c];
    }
    if (together) {
      stages().dynamic_predict_pair({out[0].data(), coefs[0].data(), order, kShift},
                                    {out[1].data(), coefs[1].data(), order, kShift}, kBlock,
                                    kCodedBits);
    } else {
      for (int c = 0; c < 2; ++c) {
        stages().dynamic_predict_block(out[c].data(), out[c].data(), kBlock, coefs[c].data(), order,
                                       kCodedBits, kShift);
      }
    }
    benchmark::DoNotOptimize(out[0].data());
    benchmark::DoNotOptimize(out[1].data());
  }
  if (out[0] != x[0] || out[1] != x[1]) state.SkipWithError("the pair was not rebuilt");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2 * kBlock);
}
void BM_PredictPair(benchmark::State& state) {
  predict_pair(state, true);
}
void BM_PredictPairApart(benchmark::State& state) {
  predict_pair(state, false);
}
BENCHMARK(BM_PredictPair)->Arg(4)->Arg(8)->Arg(12);
BENCHMARK(BM_PredictPairApart)->Arg(4)->Arg(8)->Arg(12);
BENCHMARK(BM_PredictScalar)->DenseRange(1, 30);
BENCHMARK(BM_PredictReference)->DenseRange(1, 30);

void BM_WritePair16Unmix(benchmark::State& state) {
  const std::vector<int32_t> a = make_residuals(20000, 0, 1);
  const std::vector<int32_t> b = make_residuals(20000, 0, 2);
  std::vector<uint8_t> out(2 * kBlock * 2 + 1);
  for (auto _ : state) {
    stages().write_pair_16(a.data(), b.data(), out.data() + 1, 2, kBlock, 2, 3);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_WritePair16Unmix);

void BM_WritePair24UnmixMerge(benchmark::State& state) {
  const std::vector<int32_t> a = make_residuals(20000, 0, 3);
  const std::vector<int32_t> b = make_residuals(20000, 0, 4);
  const std::vector<uint16_t> low(2 * kBlock, 0xA5);
  std::vector<uint8_t> out(2 * kBlock * 3 + 1);
  for (auto _ : state) {
    stages().write_pair_24(a.data(), b.data(), out.data() + 1, 2, kBlock, 2, 3, low.data(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_WritePair24UnmixMerge);

// The module's words from the same 24-bit pair: Arg 0 Q15, 1 Q27, as the module's table holds
// them.
void BM_WritePair24Word(benchmark::State& state) {
  const alac::OutputWord word =
      state.range(0) == 0 ? alac::OutputWord::kQ15 : alac::OutputWord::kQ27;
  StageTable table;
  init_stage_table(&table, word);
  const std::vector<int32_t> a = make_residuals(20000, 0, 3);
  const std::vector<int32_t> b = make_residuals(20000, 0, 4);
  const std::vector<uint16_t> low(2 * kBlock, 0xA5);
  std::vector<uint8_t> out(2 * kBlock * 4 + 1);
  for (auto _ : state) {
    table.write_pair_24(a.data(), b.data(), out.data() + 1, 2, kBlock, 2, 3, low.data(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_WritePair24Word)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
