// Round trips: encoder -> codec core -> the same PCM, bit for bit, at every depth and channel
// count, at each level and in exercise mode, over the signals that stress a lossless coder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "alac_encoder.h"
#include "encoder_decode_util.h"
#include "parallel_encoder.h"
#include "signals.h"

namespace {

using encoder::EncoderOptions;

// Encodes generated signals in memory, decodes them with CoreDecoder and demands the same samples
// back. The matrix, signal and seed suites each build PCM and options, through options_for, and
// hand both to expect_round_trip, which also checks the stream description against the options and
// packets. The thread suite decodes nothing: it compares ParallelEncoder's packets byte for byte
// with those of a single AlacEncoder given the same input and options. PCM is interleaved
// throughout, so a vector's size is frames times channels.
constexpr uint32_t kRate = 44100;

enum class Mode { kDefault, kFast, kBest, kExercise };

const char* mode_name(Mode m) {
  return m == Mode::kDefault ? "Default"
         : m == Mode::kFast  ? "Fast"
         : m == Mode::kBest  ? "Best"
                             : "Exercise";
}

EncoderOptions options_for(Mode mode, uint32_t frame_length, uint64_t seed = 1) {
  EncoderOptions o;
  o.frame_length = frame_length;
  o.level = mode == Mode::kFast   ? encoder::kFastestLevel
            : mode == Mode::kBest ? encoder::kBestLevel
                                  : encoder::kDefaultLevel;
  o.exercise = mode == Mode::kExercise;
  o.exercise_seed = seed;
  return o;
}

// Encodes, checks the stream description against the packets, decodes with the core and
// compares every sample.
void expect_round_trip(const std::vector<int32_t>& pcm, uint32_t channels, uint32_t bits,
                       const EncoderOptions& options) {
  const uint64_t frames = pcm.size() / channels;
  media::AlacTrack track;
  std::string error;
  // A failed ASSERT returns only from this void function, not from the test, so callers make the
  // call their last step.
  ASSERT_TRUE(
      encoder::encode_stream(pcm.data(), frames, channels, bits, kRate, options, &track, &error))
      << error;
  const StreamConfig& c = track.config;
  EXPECT_EQ(c.samples_per_frame, options.frame_length);
  EXPECT_EQ(c.sample_bits, bits);
  EXPECT_EQ(c.channel_count, channels);
  EXPECT_EQ(c.sampling_rate, kRate);
  EXPECT_EQ(c.history_mult, options.history_mult);
  EXPECT_EQ(c.history_init, options.history_init);
  EXPECT_EQ(c.rice_limit, options.rice_limit);
  EXPECT_EQ(c.run_limit, options.run_limit);
  ASSERT_FALSE(track.packets.empty());
  // The limit must equal the size of the largest packet. max_element's result is dereferenced,
  // which is why an empty packet list stops the test first.
  EXPECT_EQ(c.frame_byte_limit,
            std::max_element(track.packets.begin(), track.packets.end(),
                             [](const media::PacketRecord& a, const media::PacketRecord& b) {
                               return a.size < b.size;
                             })
                ->size);
  // Average bits per second, rounded down: 100000 bytes for 88200 frames at 44100 Hz last two
  // seconds, so 400000. The cast comes first because the product there, 35280000000, does not fit
  // in 32 bits.
  EXPECT_EQ(c.mean_bitrate, static_cast<uint64_t>(track.data.size()) * 8 * kRate / frames);
  EXPECT_EQ(track.valid_frames, frames);

  std::vector<int32_t> decoded;
  encoder_test::CoreDecoder decoder;
  ASSERT_TRUE(decoder.decode_track(track, &decoded, &error)) << error;
  // An index into interleaved samples: with 3 channels, 11 means frame 3, channel 2.
  const int64_t at = encoder_test::first_difference(pcm, decoded);
  ASSERT_EQ(at, -1) << "first difference at sample " << at / channels << " channel "
                    << at % channels
                    << (at >= 0 && static_cast<size_t>(at) < decoded.size()
                            ? ": got " + std::to_string(decoded[at]) + ", want " +
                                  std::to_string(pcm[at])
                            : std::string(": length differs"));
}

// Every depth, channel count and mode over a music-like signal, with a short last frame.
using MatrixParam = std::tuple<uint32_t, uint32_t, Mode>;
class EncoderMatrix : public testing::TestWithParam<MatrixParam> {};

TEST_P(EncoderMatrix, RoundTripsBitExact) {
  const auto [bits, channels, mode] = GetParam();
  constexpr uint32_t kFrameLength = 1024;
  const auto pcm = signals::music(3 * kFrameLength + 333, channels, bits, kRate, bits * channels);
  // Depth times 100 plus channels gives each pair its own seed, such as 2406 for 24 bits and 6
  // channels.
  expect_round_trip(pcm, channels, bits, options_for(mode, kFrameLength, bits * 100 + channels));
}

// Four depths, eight channel counts (the end of Range is excluded) and three modes give 96 tests,
// with names such as 24bit_6ch_Fast.
INSTANTIATE_TEST_SUITE_P(
    DepthsChannelsModes, EncoderMatrix,
    testing::Combine(testing::Values(16u, 20u, 24u, 32u), testing::Range(1u, 9u),
                     testing::Values(Mode::kDefault, Mode::kFast, Mode::kExercise)),
    [](const testing::TestParamInfo<MatrixParam>& p) {
      return std::to_string(std::get<0>(p.param)) + "bit_" + std::to_string(std::get<1>(p.param)) +
             "ch_" + mode_name(std::get<2>(p.param));
    });

// Signals and stream settings that each stress one part of the coder.
enum class Signal { kSilence, kSquare, kNoise, kSweep, kDcMax, kDcMin, kIdentical, kInverted };

struct SignalCase {
  const char* name;
  Signal signal;
  uint32_t bits;
  uint32_t channels;
  Mode mode;
  uint32_t frame_length;
  // Total length, not a per-packet count: 10000 frames at a frame length of 4096 give packets of
  // 4096, 4096 and 1808.
  uint32_t frames;
  // Stream tuning; -1 keeps the default.
  int32_t rice_limit = -1;
  // 0 is a setting under test, in HistoryMult0 and HistoryInit0, so the mark for a default has to
  // be negative. The signed 32-bit type keeps -1 apart from 255, which is tested too.
  int32_t history_mult = -1;
  int32_t history_init = -1;
  bool shift_24 = false;
};

std::vector<int32_t> make_signal(const SignalCase& c) {
  switch (c.signal) {
    case Signal::kSilence:
      return signals::silence(c.frames, c.channels);
    case Signal::kSquare:
      return signals::square(c.frames, c.channels, c.bits, 64);
    case Signal::kNoise:
      return signals::noise(c.frames, c.channels, c.bits, 7);
    case Signal::kSweep:
      return signals::sweep(c.frames, c.channels, c.bits, kRate, 20.0, 20000.0, 0.9);
    case Signal::kDcMax:
      return signals::dc(c.frames, c.channels, signals::max_value(c.bits));
    case Signal::kDcMin:
      return signals::dc(c.frames, c.channels, signals::min_value(c.bits));
    case Signal::kIdentical: {
      auto pcm = signals::music(c.frames, c.channels, c.bits, kRate, 3);
      signals::make_identical(&pcm, c.channels);
      return pcm;
    }
    case Signal::kInverted: {
      auto pcm = signals::square(c.frames, c.channels, c.bits, 10);
      signals::make_inverted(&pcm, c.channels, c.bits);
      return pcm;
    }
  }
  return {};
}

// Rows leave off trailing fields to take the defaults, so a row that sets a late field has to
// spell out the ones before it, as Shift24Music does with three -1s. Edge lengths: OneSample is a
// single packet of one frame, WholeFramesOnly is exactly eight packets of 256, and
// FrameLength17Exercise ends with 3 frames after 41 full packets.
const SignalCase kSignalCases[] = {
    {"Silence16Stereo", Signal::kSilence, 16, 2, Mode::kDefault, 4096, 10000},
    {"Silence24Surround", Signal::kSilence, 24, 6, Mode::kFast, 4096, 5000},
    {"SilenceExercise", Signal::kSilence, 24, 8, Mode::kExercise, 512, 4000},
    {"Square16Stereo", Signal::kSquare, 16, 2, Mode::kDefault, 4096, 9000},
    {"Square20Mono", Signal::kSquare, 20, 1, Mode::kDefault, 4096, 5000},
    {"Square24Stereo", Signal::kSquare, 24, 2, Mode::kFast, 4096, 5000},
    {"Square32Stereo", Signal::kSquare, 32, 2, Mode::kDefault, 4096, 5000},
    {"Noise16Stereo", Signal::kNoise, 16, 2, Mode::kDefault, 4096, 9000},
    {"Noise20Three", Signal::kNoise, 20, 3, Mode::kFast, 4096, 5000},
    {"Noise24Stereo", Signal::kNoise, 24, 2, Mode::kDefault, 4096, 5000},
    {"Noise32Mono", Signal::kNoise, 32, 1, Mode::kDefault, 4096, 5000},
    {"Noise32Exercise", Signal::kNoise, 32, 2, Mode::kExercise, 1000, 6000},
    {"Sweep24Stereo", Signal::kSweep, 24, 2, Mode::kDefault, 4096, 20000},
    {"Sweep16Exercise", Signal::kSweep, 16, 2, Mode::kExercise, 4096, 20000},
    {"DcMax16Mono", Signal::kDcMax, 16, 1, Mode::kDefault, 4096, 5000},
    {"DcMin24Stereo", Signal::kDcMin, 24, 2, Mode::kDefault, 4096, 5000},
    {"DcMin32Stereo", Signal::kDcMin, 32, 2, Mode::kFast, 4096, 5000},
    // Singles at width 32 meet a first residual of -2^31, which has no code: verbatim instead.
    {"DcMin32Exercise", Signal::kDcMin, 32, 1, Mode::kExercise, 64, 5000},
    {"Identical16Stereo", Signal::kIdentical, 16, 2, Mode::kDefault, 4096, 9000},
    {"Identical24Six", Signal::kIdentical, 24, 6, Mode::kDefault, 4096, 5000},
    {"Inverted16Stereo", Signal::kInverted, 16, 2, Mode::kDefault, 4096, 9000},
    {"Inverted32Stereo", Signal::kInverted, 32, 2, Mode::kDefault, 4096, 5000},
    {"FrameLength1", Signal::kSweep, 16, 2, Mode::kDefault, 1, 40},
    {"FrameLength17Exercise", Signal::kSweep, 24, 3, Mode::kExercise, 17, 700},
    {"OneSample", Signal::kNoise, 24, 8, Mode::kDefault, 4096, 1},
    {"WholeFramesOnly", Signal::kSweep, 16, 2, Mode::kDefault, 256, 2048},
    {"RiceLimit1", Signal::kSweep, 16, 2, Mode::kDefault, 4096, 5000, 1},
    {"RiceLimit31", Signal::kNoise, 24, 2, Mode::kExercise, 4096, 9000, 31},
    {"HistoryMult0", Signal::kSweep, 16, 2, Mode::kDefault, 4096, 5000, -1, 0},
    {"HistoryMult255Init255", Signal::kNoise, 24, 2, Mode::kExercise, 2048, 9000, -1, 255, 255},
    {"HistoryInit0", Signal::kSquare, 16, 2, Mode::kDefault, 4096, 5000, -1, -1, 0},
    {"Shift24Music", Signal::kIdentical, 24, 3, Mode::kDefault, 4096, 9000, -1, -1, -1, true},
    {"Shift24Noise", Signal::kNoise, 24, 2, Mode::kFast, 4096, 5000, -1, -1, -1, true},
};

class EncoderSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(EncoderSignals, RoundTripsBitExact) {
  const SignalCase& c = GetParam();
  EncoderOptions o = options_for(c.mode, c.frame_length, 99);
  // The sign is tested before the narrowing cast, since -1 as a uint8_t would become 255 and
  // replace the default.
  if (c.rice_limit >= 0) o.rice_limit = static_cast<uint8_t>(c.rice_limit);
  if (c.history_mult >= 0) o.history_mult = static_cast<uint8_t>(c.history_mult);
  if (c.history_init >= 0) o.history_init = static_cast<uint8_t>(c.history_init);
  o.shift_24 = c.shift_24;
  expect_round_trip(make_signal(c), c.channels, c.bits, o);
}

INSTANTIATE_TEST_SUITE_P(Signals, EncoderSignals, testing::ValuesIn(kSignalCases),
                         [](const testing::TestParamInfo<SignalCase>& p) {
                           return std::string(p.param.name);
                         });

// Every level over music, full-scale tones and padded input: each round-trips, no packet is
// larger than its samples plus a frame's few header bytes, and every level's packet is no larger
// than level 0's (every level sizes level 0's fixed predictors among its candidates).
enum class LevelInput { kMusic, kLoudTones, kPadded, kQuiet, kBandLimited };

struct LevelCase {
  const char* name;
  LevelInput input;
  uint32_t bits;
  uint32_t channels;
};

// Two tones at 0.9 of full scale in each channel, as a tone generator writes them: a loud
// 24-bit pair codes 25 bits, where a prediction sum at a 16-bit input's shift leaves 32 bits.
std::vector<int32_t> loud_tones(uint32_t frames, uint32_t channels, uint32_t bits, uint32_t rate) {
  std::vector<int32_t> pcm(size_t{frames} * channels);
  const double peak = 0.9 * signals::max_value(bits);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      const double f = 440.0 * (1.0 + 0.5 * c);
      pcm[size_t{i} * channels + c] =
          static_cast<int32_t>(std::lround(peak * std::sin(2.0 * M_PI * f * i / rate)));
    }
  }
  return pcm;
}

std::vector<int32_t> level_input(const LevelCase& c, uint32_t frames) {
  switch (c.input) {
    case LevelInput::kMusic:
      return signals::music(frames, c.channels, c.bits, kRate, 11);
    case LevelInput::kLoudTones:
      return loud_tones(frames, c.channels, c.bits, 96000);
    case LevelInput::kBandLimited:
      return signals::band_limited(frames, c.channels, c.bits, 14);
    case LevelInput::kQuiet: {
      // Silence with clicks, a constant most-negative value and quiet noise: channels whose
      // predictions cost next to nothing beside one that costs bits, where mixings that look
      // alike to an analysis differ in size.
      auto pcm = signals::noise(frames, c.channels, 6, 13);
      for (uint32_t i = 0; i < frames; ++i) {
        pcm[size_t{i} * c.channels] = i % 500 == 7 ? signals::max_value(c.bits) / 3 : 0;
        pcm[size_t{i} * c.channels + 1] = signals::min_value(c.bits);
      }
      return pcm;
    }
    case LevelInput::kPadded: {
      // 16-bit music in the top bits: the low bytes are 0 in every sample.
      auto pcm = signals::music(frames, c.channels, 16, kRate, 12);
      for (int32_t& v : pcm) v = static_cast<int32_t>(static_cast<uint32_t>(v) << (c.bits - 16));
      return pcm;
    }
  }
  return {};
}

const LevelCase kLevelCases[] = {
    {"Music16Stereo", LevelInput::kMusic, 16, 2},
    {"Music24Stereo", LevelInput::kMusic, 24, 2},
    {"Music20Three", LevelInput::kMusic, 20, 3},
    {"LoudTones24Stereo", LevelInput::kLoudTones, 24, 2},
    {"LoudTones32Mono", LevelInput::kLoudTones, 32, 1},
    {"Padded24Stereo", LevelInput::kPadded, 24, 2},
    {"Padded32Stereo", LevelInput::kPadded, 32, 2},
    {"Quiet16Three", LevelInput::kQuiet, 16, 3},
    {"Quiet24Stereo", LevelInput::kQuiet, 24, 2},
    {"BandLimited24Stereo", LevelInput::kBandLimited, 24, 2},
};

class EncoderLevels : public testing::TestWithParam<LevelCase> {};

media::AlacTrack encode_at(const std::vector<int32_t>& pcm, const LevelCase& c, uint32_t level) {
  EncoderOptions o;
  o.frame_length = 1024;
  o.level = level;
  media::AlacTrack track;
  std::string error;
  EXPECT_TRUE(encoder::encode_stream(pcm.data(), pcm.size() / c.channels, c.channels, c.bits, kRate,
                                     o, &track, &error))
      << error;
  return track;
}

TEST_P(EncoderLevels, EveryLevelRoundTripsWithinPcmAndLevelZero) {
  const LevelCase& c = GetParam();
  const auto pcm = level_input(c, 4 * 1024 + 100);
  const media::AlacTrack fastest = encode_at(pcm, c, encoder::kFastestLevel);
  // Element heads, the end tag and byte alignment: well under 8 bytes per element.
  const uint32_t frame_overhead = 8 * c.channels;
  for (uint32_t level = encoder::kFastestLevel; level <= encoder::kBestLevel; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    EncoderOptions o;
    o.frame_length = 1024;
    o.level = level;
    expect_round_trip(pcm, c.channels, c.bits, o);
    const media::AlacTrack track = encode_at(pcm, c, level);
    ASSERT_EQ(track.packets.size(), fastest.packets.size());
    for (size_t p = 0; p < track.packets.size(); ++p) {
      const uint64_t pcm_bytes = uint64_t{track.packets[p].frames} * c.channels * c.bits / 8;
      EXPECT_LE(track.packets[p].size, pcm_bytes + frame_overhead) << "packet " << p;
      EXPECT_LE(track.packets[p].size, fastest.packets[p].size) << "packet " << p;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, EncoderLevels, testing::ValuesIn(kLevelCases),
                         [](const testing::TestParamInfo<LevelCase>& p) {
                           return std::string(p.param.name);
                         });

// High-rate audio resampled from a lower rate needs large coefficients, which cap the shift and
// make the adaptation's steps coarse: the best level's finer shifts and wider order search on
// such blocks must pay there, against the level below, and decode bit-exactly.
TEST(EncoderBestLevel, BandLimitedInputGainsOverTheLevelBelow) {
  constexpr uint32_t kFrames = 4 * 4096;
  const auto pcm = signals::band_limited(kFrames, 2, 24, 14);
  size_t sizes[2] = {};
  for (uint32_t level : {encoder::kBestLevel - 1, encoder::kBestLevel}) {
    EncoderOptions o;
    o.level = level;
    media::AlacTrack track;
    std::string error;
    ASSERT_TRUE(encoder::encode_stream(pcm.data(), kFrames, 2, 24, 96000, o, &track, &error));
    sizes[level - (encoder::kBestLevel - 1)] = track.data.size();
  }
  EncoderOptions best;
  best.level = encoder::kBestLevel;
  expect_round_trip(pcm, 2, 24, best);
  // About 5 % here; without the band-limited search, the orders above 16 alone give under 2 %.
  EXPECT_LT(static_cast<double>(sizes[1]), 0.97 * static_cast<double>(sizes[0]));
}

// The default level on the inputs that used to fall apart: loud tones at 24 bits (sent whole
// before) and padded input (its zero low bytes coded as signal) compress.
TEST(EncoderDefaultLevel, LoudAndPaddedInputCompress) {
  struct Want {
    LevelCase input;
    double most_of_pcm;  // largest size as a fraction of the PCM
  };
  const Want wants[] = {
      {kLevelCases[3], 0.55},  // loud tones: about 10 bits a sample of 24
      // 16-bit music with its two zero low bytes sent raw: those 16 bits and the music's share.
      {kLevelCases[6], 0.5 + 0.4},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.input.name);
    const auto pcm = level_input(w.input, 8 * 1024);
    const media::AlacTrack track = encode_at(pcm, w.input, encoder::kDefaultLevel);
    EXPECT_LT(static_cast<double>(track.data.size()),
              w.most_of_pcm * static_cast<double>(pcm.size() * w.input.bits / 8));
  }
}

// Exercise mode over many seeds: each frame draws its own features, so seeds widen coverage.
class EncoderExerciseSeeds : public testing::TestWithParam<uint64_t> {};

TEST_P(EncoderExerciseSeeds, RoundTripsBitExact) {
  const uint64_t seed = GetParam();
  const uint32_t bits_options[] = {16, 20, 24, 32};
  // Both depth and channel count follow from the seed: 5 gives 20 bits and 6 channels. As 4
  // divides 8, a channel count goes with one fixed depth, so further seeds repeat the same eight
  // pairs.
  const uint32_t bits = bits_options[seed % 4];
  const uint32_t channels = 1 + static_cast<uint32_t>(seed % 8);
  auto pcm = signals::music(6000, channels, bits, kRate, seed);
  // Has the same length as pcm, so the copy below from one second half to the other lines up. With
  // 500-frame packets the change at frame 3000 falls between the sixth and seventh of twelve.
  const auto hiss = signals::noise(6000, channels, bits, seed);
  // The second half full-scale noise, to force escapes and verbatim-sized elements.
  std::copy(hiss.begin() + static_cast<long>(hiss.size() / 2), hiss.end(),
            pcm.begin() + static_cast<long>(pcm.size() / 2));
  // Adds the seed to failures reported inside expect_round_trip, which does not print it.
  SCOPED_TRACE("seed " + std::to_string(seed));
  expect_round_trip(pcm, channels, bits, options_for(Mode::kExercise, 500, seed));
}

// 0 to 23, since the end is excluded: three rounds of the eight depth and channel pairs.
INSTANTIATE_TEST_SUITE_P(Seeds, EncoderExerciseSeeds, testing::Range<uint64_t>(0, 24));

// Frames encoded on several threads, over several calls that end in a short frame, are the
// packets one encoder writes frame after frame: the same bytes in the same order, exercise
// mode's per-frame draws included.
struct ThreadsCase {
  const char* name;
  Mode mode;
  uint32_t threads;
  uint32_t channels;
  uint32_t frame_length;
};

const ThreadsCase kThreadsCases[] = {
    {"DefaultOneThread", Mode::kDefault, 1, 2, 256},
    {"DefaultThreeThreads", Mode::kDefault, 3, 2, 256},
    {"FastFourThreads", Mode::kFast, 4, 3, 100},
    {"BestTwoThreads", Mode::kBest, 2, 2, 300},
    {"ExerciseFiveThreads", Mode::kExercise, 5, 2, 64},
};

class EncoderThreads : public testing::TestWithParam<ThreadsCase> {};

TEST_P(EncoderThreads, GiveThePacketsOfOneEncoder) {
  const ThreadsCase& c = GetParam();
  constexpr uint32_t kBits = 16;
  const EncoderOptions o = options_for(c.mode, c.frame_length, 7);
  encoder::ParallelEncoder parallel;
  std::string error;
  ASSERT_TRUE(parallel.init(c.channels, kBits, kRate, o, c.threads, &error)) << error;
  ASSERT_EQ(parallel.threads(), c.threads);
  // Two and a half batches: two full calls, then a last call ending in a short frame.
  const uint32_t frames = parallel.batch_frames() * 2 + parallel.batch_frames() / 2 + 3;
  // The 3 extra frames keep the end off a packet boundary. If a batch were 256 frames, the total
  // would be 512 + 128 + 3 = 643.
  const std::vector<int32_t> pcm = signals::music(frames, c.channels, kBits, kRate, 5);

  encoder::AlacEncoder single;
  // One instance encodes all frames in order, so any state it carries from frame to frame runs on
  // through the whole signal.
  ASSERT_TRUE(single.init(c.channels, kBits, kRate, o, &error)) << error;
  std::vector<std::vector<uint8_t>> want;
  // The position counts frames, and size_t widens it before the multiplication by channels so the
  // offset is not computed in 32 bits. min shortens the last frame.
  for (uint32_t at = 0; at < frames; at += c.frame_length) {
    want.emplace_back();
    single.encode_frame(pcm.data() + size_t{at} * c.channels, std::min(c.frame_length, frames - at),
                        &want.back());
  }
  std::vector<std::vector<uint8_t>> got;
  // Calls start at multiples of the batch, so packets line up with the single encoder's only if a
  // batch is a whole number of frame lengths.
  for (uint32_t at = 0; at < frames; at += parallel.batch_frames()) {
    std::vector<std::vector<uint8_t>> packets;
    parallel.encode(pcm.data() + size_t{at} * c.channels,
                    std::min(parallel.batch_frames(), frames - at), &packets);
    got.insert(got.end(), packets.begin(), packets.end());
  }
  // Stops here on a count mismatch, because the loop below indexes got by want's length.
  ASSERT_EQ(got.size(), want.size());
  for (size_t f = 0; f < want.size(); ++f) ASSERT_EQ(got[f], want[f]) << "frame " << f;
}

INSTANTIATE_TEST_SUITE_P(Threads, EncoderThreads, testing::ValuesIn(kThreadsCases),
                         [](const testing::TestParamInfo<ThreadsCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
