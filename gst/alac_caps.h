// What the decoder element reads from its caps and writes into them: the ALAC stream
// configuration carried in codec_data, and the GStreamer channel positions of a stream's
// channels.
//
// codec_data holds the configuration in one of two forms: the bare 24 bytes (big-endian,
// StreamConfig order), as a CAF 'kuki' chunk holds it, or the 36-byte 'alac' atom of an MP4
// sample description (size, type, version and flags, then the 24 bytes). Either form may be
// followed by a 'chan' atom (size, type, version and flags, then a CAF channel layout record).
#pragma once

#include <gst/audio/audio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media_types.h"

namespace lumo_gst {

constexpr size_t kAtomHeaderBytes = 8;       // u32 size, type
constexpr size_t kFullAtomHeaderBytes = 12;  // plus u8 version, u24 flags
constexpr size_t kAlacAtomBytes = kFullAtomHeaderBytes + media::kAlacCookieBytes;  // 36

// The configuration and layout of codec_data; false with *problem saying what is wrong.
bool parse_codec_data(const uint8_t* data, size_t size, StreamConfig* config,
                      media::ChannelLayout* layout, std::string* problem);
// The 24 bytes, followed by a 'chan' atom when the layout is present.
std::vector<uint8_t> build_codec_data(const StreamConfig& config,
                                      const media::ChannelLayout& layout);

// The output channel order of a stream: out_from_stream[o] is the stream channel whose samples
// go to interleaved slot o, and positions[o] its position, in GStreamer's canonical order. A
// layout that names no speakers this code knows leaves the channels unpositioned, in stream
// order (false).
bool output_channels(uint32_t channels, const media::ChannelLayout& layout,
                     GstAudioChannelPosition positions[8], uint32_t out_from_stream[8]);

}  // namespace lumo_gst
