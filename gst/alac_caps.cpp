/*
 * Converts between codec_data bytes and an ALAC stream configuration with an optional channel
 * layout, and works out the order in which decoded channels are interleaved for GStreamer. Parsing
 * finds the configuration in either of its two forms, checks it, then searches the bytes after it
 * for a layout; building writes the bare form. The layout from parsing can then be given to the
 * channel ordering, which goes through a WAV speaker mask to positions and sorts them. Nothing is
 * shared between calls, and failures come back as false, with a text when parsing.
 */
#include "alac_caps.h"

#include <utility>

#include "alac_format.h"
#include "byte_reader.h"
#include "channel_map.h"
#include "track_checks.h"

namespace lumo_gst {

namespace {

using alac::kMaxChannels;
using media::fourcc;

constexpr uint32_t kAlacType = fourcc("alac");
constexpr uint32_t kChanType = fourcc("chan");
// Both decoding paths work in buffers of one default-length frame per channel.
constexpr uint32_t kMaxFrameSamples = alac::kDefaultFrameLength;

// GStreamer's position for each WAV speaker bit, bit 0 first.
constexpr GstAudioChannelPosition kWavSpeakerPositions[] = {
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER,
    GST_AUDIO_CHANNEL_POSITION_LFE1,
    GST_AUDIO_CHANNEL_POSITION_REAR_LEFT,
    GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    GST_AUDIO_CHANNEL_POSITION_REAR_CENTER,
    GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT,
    GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_TOP_CENTER,
    GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_LEFT,
    GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_CENTER,
    GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_TOP_REAR_LEFT,
    GST_AUDIO_CHANNEL_POSITION_TOP_REAR_CENTER,
    GST_AUDIO_CHANNEL_POSITION_TOP_REAR_RIGHT,
};
constexpr uint32_t kWavSpeakerBits = sizeof kWavSpeakerPositions / sizeof kWavSpeakerPositions[0];

bool fail(const std::string& text, std::string* problem) {
  *problem = text;
  return false;
}

// A 'chan' atom after the configuration, if any; false on one that is malformed.
bool parse_trailing_layout(media::ByteReader rest, media::ChannelLayout* layout,
                           std::string* problem) {
  // Fewer than 8 trailing bytes cannot hold an atom and are ignored, with the layout left absent.
  while (rest.remaining() >= kAtomHeaderBytes) {
    const uint32_t atom_bytes = rest.be32();
    const uint32_t type = rest.be32();
    // The size includes the 8-byte header, so a smaller one is refused before the subtraction can
    // wrap.
    if (atom_bytes < kAtomHeaderBytes || !rest.has(atom_bytes - kAtomHeaderBytes)) {
      return fail("codec_data holds a malformed atom after the configuration", problem);
    }
    const size_t body = atom_bytes - kAtomHeaderBytes;
    // Version and flags take 4 bytes of the body: a 24-byte atom leaves a 12-byte record. A 'chan'
    // too short for them is stepped over like any other type.
    if (type == kChanType && body >= kFullAtomHeaderBytes - kAtomHeaderBytes) {
      const size_t skip = kFullAtomHeaderBytes - kAtomHeaderBytes;
      media::ByteReader record(rest.data() + rest.pos() + skip, body - skip);
      return media::parse_channel_layout(record, layout, problem);
    }
    rest.skip(body);
  }
  return true;
}

}  // namespace

bool parse_codec_data(const uint8_t* data, size_t size, StreamConfig* config,
                      media::ChannelLayout* layout, std::string* problem) {
  *layout = media::ChannelLayout();
  if (data == nullptr || size < media::kAlacCookieBytes) {
    return fail("codec_data holds " + std::to_string(data == nullptr ? 0 : size) +
                    " bytes: neither the 24-byte ALAC configuration nor the 36-byte 'alac' atom",
                problem);
  }
  media::ByteReader head(data, size);
  const uint32_t atom_bytes = head.be32();
  const uint32_t type = head.be32();
  size_t config_at = 0;
  size_t config_end = media::kAlacCookieBytes;
  // In the bare form these four bytes are the version, bit depth and two tuning values; 'alac'
  // there would mean a depth of 108, so the two forms cannot be confused.
  if (type == kAlacType) {
    if (atom_bytes < kAlacAtomBytes || atom_bytes > size) {
      return fail("codec_data's 'alac' atom gives " + std::to_string(atom_bytes) + " bytes in " +
                      std::to_string(size) + "; it needs 36",
                  problem);
    }
    config_at = kFullAtomHeaderBytes;
    // Bytes of the atom past its configuration are skipped; a 'chan' atom is looked for after the
    // declared size.
    config_end = atom_bytes;
  }
  *config = media::read_alac_cookie(data + config_at);
  // The media library's rules for a stream it can write to PCM (channels, depth, a frame
  // length and a rate that fit), then the decoder's work buffers' frame length.
  std::string why;
  if (!media::check_config(*config, &why)) return fail("codec_data: " + why, problem);
  if (config->samples_per_frame > kMaxFrameSamples) {
    return fail("codec_data gives a frame length of " + std::to_string(config->samples_per_frame) +
                    "; 1 to " + std::to_string(kMaxFrameSamples) + " samples are decoded",
                problem);
  }
  return parse_trailing_layout(media::ByteReader(data + config_end, size - config_end), layout,
                               problem);
}

std::vector<uint8_t> build_codec_data(const StreamConfig& config,
                                      const media::ChannelLayout& layout) {
  std::vector<uint8_t> out(media::kAlacCookieBytes);
  media::write_alac_cookie(config, out.data());
  if (!layout.present) return out;
  std::vector<uint8_t> record;
  media::write_channel_layout(layout, &record);
  const uint32_t atom_bytes = static_cast<uint32_t>(kFullAtomHeaderBytes + record.size());
  for (uint32_t word : {atom_bytes, kChanType, 0u}) {
    // Big-endian, high byte first: the shifts run 24, 16, 8, 0.
    for (uint32_t i = 4; i-- > 0;) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

bool output_channels(uint32_t channels, const media::ChannelLayout& layout,
                     GstAudioChannelPosition positions[8], uint32_t out_from_stream[8]) {
  uint32_t mask = 0;
  uint32_t source[kMaxChannels];
  const bool named = media::wav_layout_for(channels, layout, &mask, source);
  // Filled in before any return, so a false result leaves stream order and no positions, and slots
  // past the channel count stay that way.
  for (uint32_t o = 0; o < kMaxChannels; ++o) {
    out_from_stream[o] = o;
    positions[o] = GST_AUDIO_CHANNEL_POSITION_NONE;
  }
  if (!named || mask == 0) return false;
  // A single channel is mono whichever speaker the mask names.
  if (channels == 1) {
    positions[0] = GST_AUDIO_CHANNEL_POSITION_MONO;
    return true;
  }
  // WAV position w holds the w-th speaker bit of the mask; GStreamer orders channels by
  // ascending position, which differs from WAV's bit order for the top speakers.
  std::pair<GstAudioChannelPosition, uint32_t> order[kMaxChannels];
  uint32_t w = 0;
  for (uint32_t bit = 0; bit < kWavSpeakerBits && w < channels; ++bit) {
    if ((mask >> bit) & 1u) {
      order[w] = {kWavSpeakerPositions[bit], source[w]};
      ++w;
    }
  }
  // The mask names fewer speakers from the table than there are channels; the defaults above still
  // stand.
  if (w != channels) return false;
  // Insertion sort: a handful of channels.
  for (uint32_t i = 1; i < channels; ++i) {
    // Each pair moves as one, so a position keeps its stream channel. Top centre comes before top
    // front left in the mask but after it in GStreamer's order, so those two swap.
    for (uint32_t j = i; j > 0 && order[j].first < order[j - 1].first; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  for (uint32_t o = 0; o < channels; ++o) {
    positions[o] = order[o].first;
    out_from_stream[o] = order[o].second;
  }
  return true;
}

}  // namespace lumo_gst
