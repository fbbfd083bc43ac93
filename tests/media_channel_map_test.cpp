// The channel map between stream order and WAV order.
#include <gtest/gtest.h>

#include "channel_map.h"

namespace {

struct MapCase {
  uint32_t channels;
  uint32_t mask;
  // The CAF layout that names the stream order: mono, stereo, then the C-first MPEG and AAC
  // layouts (3.0 B, 4.0 B, 5.0 D, 5.1 D, AAC 6.1, 7.1 B), numbered as CAF readers number them.
  uint32_t caf_layout;
  // WAV position of each stream channel.
  std::vector<uint32_t> wav_position;
};

// WAV order is FL FR FC LFE BL BR FLC FRC BC; stream orders are C L R ..., see channel_map.h.
const MapCase kMaps[] = {
    {1, 0x4, 100, {0}},
    {2, 0x3, 101, {0, 1}},
    {3, 0x7, 114, {2, 0, 1}},
    {4, 0x107, 116, {2, 0, 1, 3}},
    {5, 0x37, 120, {2, 0, 1, 3, 4}},
    {6, 0x3F, 124, {2, 0, 1, 4, 5, 3}},
    {7, 0x13F, 142, {2, 0, 1, 4, 5, 6, 3}},
    {8, 0xFF, 127, {2, 6, 7, 0, 1, 4, 5, 3}},
};

class ChannelMap : public testing::TestWithParam<MapCase> {};

TEST_P(ChannelMap, MovesEachChannelToItsSpeakerAndBack) {
  const MapCase& c = GetParam();
  EXPECT_EQ(media::wav_channel_mask(c.channels), c.mask);
  const uint32_t frames = 3;
  std::vector<int32_t> stream;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t ch = 0; ch < c.channels; ++ch)
      stream.push_back(static_cast<int32_t>(100 * f + ch));
  }
  std::vector<int32_t> wav = stream;
  media::stream_to_wav_order(c.channels, &wav);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      EXPECT_EQ(wav[f * c.channels + c.wav_position[ch]], stream[f * c.channels + ch])
          << "frame " << f << " stream channel " << ch;
    }
  }
  media::wav_to_stream_order(c.channels, &wav);
  EXPECT_EQ(wav, stream);
  EXPECT_EQ(media::caf_channel_layout_tag(c.channels), (c.caf_layout << 16) | c.channels);
}

INSTANTIATE_TEST_SUITE_P(Counts, ChannelMap, testing::ValuesIn(kMaps),
                         [](const testing::TestParamInfo<MapCase>& p) {
                           return std::to_string(p.param.channels) + "ch";
                         });

TEST(ChannelMap, CountsOutsideOneToEightAreLeftAlone) {
  for (uint32_t channels : {0u, 9u}) {
    std::vector<int32_t> v = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    media::stream_to_wav_order(channels, &v);
    media::wav_to_stream_order(channels, &v);
    EXPECT_EQ(v, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(media::wav_channel_mask(channels), 0u);
    EXPECT_EQ(media::caf_channel_layout_tag(channels), 0u);
  }
}

}  // namespace
