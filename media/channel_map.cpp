// Channel order of the stream against WAV's canonical speaker order.
//
// Each channel count has one table: the WAV speaker of every stream channel, in stream order.
// The WAV mask is the union of those speakers, and a speaker's WAV position is its rank among
// the mask's bits (WAV stores channels by ascending speaker bit). Both directions come from
// the same table.
#include "channel_map.h"

#include <array>
#include <cstddef>

#include "alac_format.h"

namespace media {

namespace {

// WAV speaker bits.
constexpr uint32_t kFrontLeft = 0x1;
constexpr uint32_t kFrontRight = 0x2;
constexpr uint32_t kFrontCenter = 0x4;
constexpr uint32_t kLowFrequency = 0x8;
constexpr uint32_t kBackLeft = 0x10;
constexpr uint32_t kBackRight = 0x20;
constexpr uint32_t kFrontLeftOfCenter = 0x40;
constexpr uint32_t kFrontRightOfCenter = 0x80;
constexpr uint32_t kBackCenter = 0x100;

using alac::kMaxChannels;

using SpeakerList = std::array<uint32_t, kMaxChannels>;

// Stream order: 1 C; 2 L R; 3 C L R; 4 C L R Cs; 5 C L R Ls Rs; 6 C L R Ls Rs LFE;
// 7 C L R Ls Rs Cs LFE; 8 C Lc Rc L R Ls Rs LFE. Surrounds map to the back pair.
constexpr std::array<SpeakerList, kMaxChannels + 1> kStreamSpeakers = {{
    {},
    {kFrontCenter},
    {kFrontLeft, kFrontRight},
    {kFrontCenter, kFrontLeft, kFrontRight},
    {kFrontCenter, kFrontLeft, kFrontRight, kBackCenter},
    {kFrontCenter, kFrontLeft, kFrontRight, kBackLeft, kBackRight},
    {kFrontCenter, kFrontLeft, kFrontRight, kBackLeft, kBackRight, kLowFrequency},
    {kFrontCenter, kFrontLeft, kFrontRight, kBackLeft, kBackRight, kBackCenter, kLowFrequency},
    {kFrontCenter, kFrontLeftOfCenter, kFrontRightOfCenter, kFrontLeft, kFrontRight, kBackLeft,
     kBackRight, kLowFrequency},
}};

// CAF layout tags: (layout number << 16) | channel count, each naming the stream order above.
constexpr std::array<uint32_t, kMaxChannels + 1> kCafLayoutTags = {{
    0,
    (100u << 16) | 1,  // mono
    (101u << 16) | 2,  // stereo
    (113u << 16) | 3,  // C L R
    (116u << 16) | 4,  // C L R Cs
    (120u << 16) | 5,  // C L R Ls Rs
    (124u << 16) | 6,  // C L R Ls Rs LFE
    (142u << 16) | 7,  // C L R Ls Rs Cs LFE
    (127u << 16) | 8,  // C Lc Rc L R Ls Rs LFE
}};

bool known(uint32_t channels) {
  return channels >= 1 && channels <= kMaxChannels;
}

uint32_t popcount(uint32_t v) {
  uint32_t n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

// WAV position of each stream channel.
std::array<uint32_t, kMaxChannels> wav_positions(uint32_t channels) {
  std::array<uint32_t, kMaxChannels> positions{};
  const uint32_t mask = wav_channel_mask(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    positions[i] = popcount(mask & (kStreamSpeakers[channels][i] - 1));
  }
  return positions;
}

}  // namespace

uint32_t wav_channel_mask(uint32_t channels) {
  if (!known(channels)) return 0;
  uint32_t mask = 0;
  for (uint32_t i = 0; i < channels; ++i) mask |= kStreamSpeakers[channels][i];
  return mask;
}

uint32_t caf_channel_layout_tag(uint32_t channels) {
  return known(channels) ? kCafLayoutTags[channels] : 0;
}

void wav_sources(uint32_t channels, uint32_t source[kMaxChannels]) {
  for (uint32_t i = 0; i < kMaxChannels; ++i) source[i] = i;
  if (!known(channels)) return;
  const std::array<uint32_t, kMaxChannels> wav = wav_positions(channels);
  for (uint32_t i = 0; i < channels; ++i) source[wav[i]] = i;
}

void wav_to_stream_order(uint32_t channels, std::vector<int32_t>* interleaved) {
  if (!known(channels)) return;
  wav_to_stream_order(channels, interleaved->data(), interleaved->size() / channels);
}

void wav_to_stream_order(uint32_t channels, int32_t* interleaved, size_t frames) {
  // One and two channels share WAV's order.
  if (!known(channels) || channels <= 2) return;
  const std::array<uint32_t, kMaxChannels> wav = wav_positions(channels);
  std::array<int32_t, kMaxChannels> frame{};
  for (size_t at = 0; at < frames * channels; at += channels) {
    for (uint32_t i = 0; i < channels; ++i) frame[i] = interleaved[at + wav[i]];
    for (uint32_t i = 0; i < channels; ++i) interleaved[at + i] = frame[i];
  }
}

void stream_to_wav_order(uint32_t channels, std::vector<int32_t>* interleaved) {
  if (!known(channels)) return;
  const std::array<uint32_t, kMaxChannels> wav = wav_positions(channels);
  std::array<int32_t, kMaxChannels> frame{};
  for (size_t at = 0; at + channels <= interleaved->size(); at += channels) {
    for (uint32_t i = 0; i < channels; ++i) frame[wav[i]] = (*interleaved)[at + i];
    for (uint32_t i = 0; i < channels; ++i) (*interleaved)[at + i] = frame[i];
  }
}

}  // namespace media
