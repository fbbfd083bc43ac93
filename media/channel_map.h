// The one place that maps between the stream's channel order and WAV's canonical speaker order.
//
// Stream order by channel count: 1: C; 2: L R; 3: C L R; 4: C L R Cs; 5: C L R Ls Rs;
// 6: C L R Ls Rs LFE; 7: C L R Ls Rs Cs LFE; 8: C Lc Rc L R Ls Rs LFE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "media_types.h"

namespace media {

// WAV channel mask for a channel count of 1..8.
uint32_t wav_channel_mask(uint32_t channels);
// For each WAV position, the stream channel that goes there (identity for 1 and 2 channels).
void wav_sources(uint32_t channels, uint32_t source[8]);
// Reorders interleaved frames in place.
void wav_to_stream_order(uint32_t channels, std::vector<int32_t>* interleaved);
void wav_to_stream_order(uint32_t channels, int32_t* interleaved, size_t frames);
void stream_to_wav_order(uint32_t channels, std::vector<int32_t>* interleaved);
// True when WAV order and stream order are one (1 and 2 channels).
bool stream_order_is_wav_order(uint32_t channels);
// CAF channel-layout tag that names the stream order for a channel count of 1..8, else 0.
uint32_t caf_channel_layout_tag(uint32_t channels);

constexpr uint32_t kLayoutTagDescriptions = 0;     // one description per channel
constexpr uint32_t kLayoutTagBitmap = 1u << 16;    // the bitmap names the speakers
constexpr uint32_t kChannelLayoutBytes = 12;       // tag, bitmap, description count
constexpr uint32_t kChannelDescriptionBytes = 20;  // label, flags, three coordinates
// Speaker bits that WAV's mask and the layout bitmap share (front left .. top back right).
constexpr uint32_t kKnownSpeakerBits = 0x3FFFF;

// Reads the layout record; false with *problem on a short or inconsistent one.
bool parse_channel_layout(ByteReader r, ChannelLayout* layout, std::string* problem);
void write_channel_layout(const ChannelLayout& layout, std::vector<uint8_t>* out);

// How the encoder stores WAV channels under a WAV mask (0: none given). A mask that is the
// stream's standard one (or none) reorders to stream order under the standard tag; any other
// mask naming one speaker per channel keeps the WAV order under a bitmap layout, so the speakers
// survive exactly. *note tells when the mask could not be used (speakers and channels disagree).
struct StoredLayout {
  ChannelLayout layout;
  bool reorder = true;  // WAV order -> stream order
};
StoredLayout stored_layout_for_wav(uint32_t channels, uint32_t wav_mask, std::string* note);

// The WAV mask and, per WAV position, the stream channel for a stored layout. A layout that
// names no speakers this code knows gives mask 0 (no speaker assignment) with the channels in
// stream order, and false, so the caller states it rather than guess.
bool wav_layout_for(uint32_t channels, const ChannelLayout& layout, uint32_t* wav_mask,
                    uint32_t source[8]);
// Names of the speakers of a WAV mask, in WAV order ("FL FR FC LFE BL BR"); "" for mask 0.
std::string speaker_names(uint32_t wav_mask);

}  // namespace media
