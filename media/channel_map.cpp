// Channel order of the stream against WAV's canonical speaker order.
//
// Each channel count has one table: the WAV speaker of every stream channel, in stream order.
// The WAV mask is the union of those speakers, and a speaker's WAV position is its rank among
// the mask's bits (WAV stores channels by ascending speaker bit). Both directions come from
// the same table.
#include "channel_map.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "alac_format.h"
#include "byte_writer.h"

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
constexpr uint32_t kSideLeft = 0x200;
constexpr uint32_t kSideRight = 0x400;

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
    (114u << 16) | 3,  // C L R
    (116u << 16) | 4,  // C L R Cs
    (120u << 16) | 5,  // C L R Ls Rs
    (124u << 16) | 6,  // C L R Ls Rs LFE
    (142u << 16) | 7,  // C L R Ls Rs Cs LFE
    (127u << 16) | 8,  // C Lc Rc L R Ls Rs LFE
}};

// Layout tags of other writers for 1..8 channels, each with its speakers in channel order
// (layout number << 16 | channel count). Surround pairs map to WAV's back pair, as the stream's
// standard orders do; where a tag has a rear pair as well, its surround pair is WAV's side pair.
struct TagSpeakers {
  uint32_t tag;
  SpeakerList speakers;
};
constexpr uint32_t kL = kFrontLeft, kR = kFrontRight, kC = kFrontCenter, kLfe = kLowFrequency,
                   kLs = kBackLeft, kRs = kBackRight, kLc = kFrontLeftOfCenter,
                   kRc = kFrontRightOfCenter, kCs = kBackCenter;
// clang-format off
constexpr TagSpeakers kKnownTags[] = {
    {(100u << 16) | 1, {kC}},
    {(101u << 16) | 2, {kL, kR}},
    // 113 names L R C, but files from this project's earlier writer carry it for the stream's
    // own C L R order, and the stream cannot hold another order under a standard tag.
    {(113u << 16) | 3, {kC, kL, kR}},
    {(114u << 16) | 3, {kC, kL, kR}},
    {(108u << 16) | 4, {kL, kR, kLs, kRs}},  // quadraphonic
    {(115u << 16) | 4, {kL, kR, kC, kCs}},
    {(116u << 16) | 4, {kC, kL, kR, kCs}},
    {(117u << 16) | 5, {kL, kR, kC, kLs, kRs}},
    {(118u << 16) | 5, {kL, kR, kLs, kRs, kC}},
    {(119u << 16) | 5, {kL, kC, kR, kLs, kRs}},
    {(120u << 16) | 5, {kC, kL, kR, kLs, kRs}},
    {(121u << 16) | 6, {kL, kR, kC, kLfe, kLs, kRs}},
    {(122u << 16) | 6, {kL, kR, kLs, kRs, kC, kLfe}},
    {(123u << 16) | 6, {kL, kC, kR, kLs, kRs, kLfe}},
    {(124u << 16) | 6, {kC, kL, kR, kLs, kRs, kLfe}},
    {(125u << 16) | 7, {kL, kR, kC, kLfe, kLs, kRs, kCs}},
    {(142u << 16) | 7, {kC, kL, kR, kLs, kRs, kCs, kLfe}},
    {(126u << 16) | 8, {kL, kR, kC, kLfe, kLs, kRs, kLc, kRc}},
    {(127u << 16) | 8, {kC, kLc, kRc, kL, kR, kLs, kRs, kLfe}},
    {(128u << 16) | 8, {kL, kR, kC, kLfe, kSideLeft, kSideRight, kLs, kRs}},
};
// WAV's speaker names, bit by bit.
constexpr const char* kSpeakerNames[] = {"FL",  "FR",  "FC",  "LFE", "BL",  "BR",
                                         "FLC", "FRC", "BC",  "SL",  "SR",  "TC",
                                         "TFL", "TFC", "TFR", "TBL", "TBC", "TBR"};
// clang-format on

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

namespace {

// Per WAV position the channel whose speaker sits there, from one distinct speaker bit per
// channel; false when the speakers are not distinct single known bits.
bool sources_for_speakers(uint32_t channels, const uint32_t* speakers, uint32_t* mask,
                          uint32_t source[kMaxChannels]) {
  uint32_t all = 0;
  for (uint32_t i = 0; i < channels; ++i) {
    const uint32_t s = speakers[i];
    if (s == 0 || (s & (s - 1)) != 0 || (s & ~kKnownSpeakerBits) != 0 || (all & s) != 0) {
      return false;
    }
    all |= s;
  }
  for (uint32_t i = 0; i < channels; ++i) source[popcount(all & (speakers[i] - 1))] = i;
  *mask = all;
  return true;
}

// A description label names speaker bit label - 1, for labels 1 (left) to 18 (top back right).
constexpr uint32_t kLastSpeakerLabel = 18;

}  // namespace

bool parse_channel_layout(ByteReader r, ChannelLayout* layout, std::string* problem) {
  if (!r.has(kChannelLayoutBytes)) {
    *problem = "channel layout is shorter than 12 bytes";
    return false;
  }
  layout->tag = r.be32();
  layout->bitmap = r.be32();
  const uint32_t descriptions = r.be32();
  if (descriptions > kMaxChannels || !r.has(uint64_t{descriptions} * kChannelDescriptionBytes)) {
    *problem = "channel layout claims " + std::to_string(descriptions) +
               " channel descriptions in " + std::to_string(r.remaining()) + " bytes";
    return false;
  }
  layout->labels.clear();
  for (uint32_t i = 0; i < descriptions; ++i) {
    layout->labels.push_back(r.be32());
    r.skip(kChannelDescriptionBytes - 4);
  }
  layout->present = true;
  return true;
}

void write_channel_layout(const ChannelLayout& layout, std::vector<uint8_t>* out) {
  ByteWriter w(out);
  w.be32(layout.tag);
  w.be32(layout.bitmap);
  w.be32(static_cast<uint32_t>(layout.labels.size()));
  for (uint32_t label : layout.labels) {
    w.be32(label);
    w.zeros(kChannelDescriptionBytes - 4);
  }
}

StoredLayout stored_layout_for_wav(uint32_t channels, uint32_t wav_mask, std::string* note) {
  StoredLayout stored;
  stored.layout.tag = caf_channel_layout_tag(channels);
  stored.layout.present = true;
  note->clear();
  if (wav_mask == 0 || wav_mask == wav_channel_mask(channels) || !known(channels)) return stored;
  if (popcount(wav_mask) != channels || (wav_mask & ~kKnownSpeakerBits) != 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the WAV channel mask 0x%X names %u speakers for %u channels; stored as the "
                  "standard layout 0x%X (%s)",
                  wav_mask, popcount(wav_mask), channels, wav_channel_mask(channels),
                  speaker_names(wav_channel_mask(channels)).c_str());
    *note = text;
    return stored;
  }
  stored.layout.tag = kLayoutTagBitmap;
  stored.layout.bitmap = wav_mask;
  stored.reorder = false;
  return stored;
}

bool wav_layout_for(uint32_t channels, const ChannelLayout& layout, uint32_t* wav_mask,
                    uint32_t source[kMaxChannels]) {
  for (uint32_t i = 0; i < kMaxChannels; ++i) source[i] = i;
  *wav_mask = 0;
  if (!known(channels)) return false;
  if (!layout.present) {
    // Without a layout the stream's order holds; one or two channels need none.
    wav_sources(channels, source);
    *wav_mask = wav_channel_mask(channels);
    return true;
  }
  uint32_t speakers[kMaxChannels] = {};
  bool named = false;
  if (layout.tag == kLayoutTagBitmap) {
    // Channels in ascending speaker-bit order, as WAV stores them.
    uint32_t bits = layout.bitmap;
    named = popcount(bits) == channels;
    for (uint32_t i = 0; named && i < channels; ++i, bits &= bits - 1)
      speakers[i] = bits & ~(bits - 1);
  } else if (layout.tag == kLayoutTagDescriptions) {
    named = layout.labels.size() == channels;
    for (uint32_t i = 0; named && i < channels; ++i) {
      const uint32_t label = layout.labels[i];
      named = label >= 1 && label <= kLastSpeakerLabel;
      speakers[i] = named ? 1u << (label - 1) : 0;
    }
  } else {
    for (const TagSpeakers& t : kKnownTags) {
      if (t.tag != layout.tag || (t.tag & 0xFFFF) != channels) continue;
      for (uint32_t i = 0; i < channels; ++i) speakers[i] = t.speakers[i];
      named = true;
    }
  }
  if (named && sources_for_speakers(channels, speakers, wav_mask, source)) return true;
  for (uint32_t i = 0; i < kMaxChannels; ++i) source[i] = i;
  *wav_mask = 0;
  return false;
}

std::string speaker_names(uint32_t wav_mask) {
  std::string names;
  for (uint32_t bit = 0; bit < sizeof kSpeakerNames / sizeof kSpeakerNames[0]; ++bit) {
    if ((wav_mask >> bit) & 1) names += std::string(names.empty() ? "" : " ") + kSpeakerNames[bit];
  }
  return names;
}

void wav_sources(uint32_t channels, uint32_t source[kMaxChannels]) {
  for (uint32_t i = 0; i < kMaxChannels; ++i) source[i] = i;
  if (!known(channels)) return;
  const std::array<uint32_t, kMaxChannels> wav = wav_positions(channels);
  for (uint32_t i = 0; i < channels; ++i) source[wav[i]] = i;
}

bool stream_order_is_wav_order(uint32_t channels) {
  uint32_t source[kMaxChannels];
  wav_sources(channels, source);
  for (uint32_t c = 0; c < channels && c < kMaxChannels; ++c) {
    if (source[c] != c) return false;
  }
  return true;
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
