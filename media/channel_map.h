// The one place that maps between the stream's channel order and WAV's canonical speaker order.
//
// Stream order by channel count: 1: C; 2: L R; 3: C L R; 4: C L R Cs; 5: C L R Ls Rs;
// 6: C L R Ls Rs LFE; 7: C L R Ls Rs Cs LFE; 8: C Lc Rc L R Ls Rs LFE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace media {

// WAV channel mask for a channel count of 1..8.
uint32_t wav_channel_mask(uint32_t channels);
// For each WAV position, the stream channel that goes there (identity for 1 and 2 channels).
void wav_sources(uint32_t channels, uint32_t source[8]);
// Reorders interleaved frames in place.
void wav_to_stream_order(uint32_t channels, std::vector<int32_t>* interleaved);
void wav_to_stream_order(uint32_t channels, int32_t* interleaved, size_t frames);
void stream_to_wav_order(uint32_t channels, std::vector<int32_t>* interleaved);
// CAF channel-layout tag that names the stream order for a channel count of 1..8, else 0.
uint32_t caf_channel_layout_tag(uint32_t channels);

}  // namespace media
