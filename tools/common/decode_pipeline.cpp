// The packet loop shared by alac-decode and the pipeline's fuzz target.
#include "decode_pipeline.h"

#include <algorithm>
#include <vector>

#include "alac_format.h"
#include "channel_map.h"

namespace tool {

namespace {

using alac::kMaxChannels;

// Frame positions of the stream against the frames the WAV keeps: the packets carry the priming
// frames first, then the valid ones.
struct Trim {
  uint64_t begin = 0;  // first kept frame of the stream
  uint64_t end = 0;    // one past the last
  // The part of [at, at + n) that is kept, as an offset into the block and a count.
  void keep(uint64_t at, uint32_t n, uint32_t* first, uint32_t* count) const {
    const uint64_t lo = std::max(at, begin);
    const uint64_t hi = std::min(at + n, end);
    *first = static_cast<uint32_t>(lo > at ? std::min<uint64_t>(lo - at, n) : 0);
    *count = hi > lo ? static_cast<uint32_t>(hi - lo) : 0;
  }
};

// The WAV's sample bytes are the stream's frames as they are when no channel moves and the
// samples fill their containers (16, 24 or 32 valid bits: no left shift into the container).
bool wav_in_stream_form(const media::WavWriter* wav, const uint32_t* source, uint32_t channels) {
  if (wav == nullptr || wav->format().container_bits != wav->format().valid_bits) return false;
  for (uint32_t c = 0; c < channels; ++c) {
    if (source[c] != c) return false;
  }
  return true;
}

}  // namespace

bool decode_packets(media::AlacReader* reader, alac_host::PacketDecoder* decoder,
                    media::WavWriter* wav, bool strict, PipelineEvents* events,
                    PipelineResult* result, std::string* error) {
  const media::AlacTrack& track = reader->track();
  *result = PipelineResult();
  Trim trim;
  trim.begin = track.priming_frames;
  trim.end = trim.begin + track.valid_frames;
  uint32_t wav_source[kMaxChannels];
  uint32_t mask = 0;
  media::wav_layout_for(track.config.channel_count, track.info.layout, &mask, wav_source);
  const bool stream_form = wav_in_stream_form(wav, wav_source, track.config.channel_count);
  std::vector<uint8_t> packet;
  uint64_t at = 0;  // stream frames decoded, or silenced, so far
  for (size_t k = 0; k < track.packets.size() && at < trim.end; ++k) {
    media::AlacReader::Packet status = media::AlacReader::Packet::kOk;
    if (!reader->read_packet(k, &packet, &status, error)) {
      result->input_failed = true;
      return false;
    }
    if (status == media::AlacReader::Packet::kMissing) {
      result->truncated = true;
      result->stopped = strict;
      events->truncated(k, at);
      return true;
    }
    alac_host::DecodedBlock block;
    std::string why = "larger than any frame of this stream";
    const bool ok =
        status == media::AlacReader::Packet::kOk &&
        decoder->decode(packet.data(), static_cast<uint32_t>(packet.size()), &block, &why);
    uint32_t first = 0;
    uint32_t count = 0;
    if (!ok) {
      ++result->bad_packets;
      events->bad_packet(k, at, why);
      if (strict) {
        result->stopped = true;
        return true;
      }
      // Silence of the packet's length keeps everything after it in its place.
      trim.keep(at, track.packets[k].frames, &first, &count);
      at += track.packets[k].frames;
      result->frames += count;
      if (wav != nullptr && !wav->write_silence(count, error)) return false;
      continue;
    }
    ++result->decoded_packets;
    if (!events->block(block, error)) return false;
    trim.keep(at, block.frames, &first, &count);
    at += block.frames;
    result->frames += count;
    if (wav != nullptr && count > 0) {
      if (!wav->write_words(block, wav_source, first, count, error)) return false;
    }
    if (count > 0) {
      events->kept(block, first, count, stream_form ? wav->last_bytes().data() : nullptr,
                   stream_form ? wav->format().container_bits / 8 : 0);
    }
    events->progress(at);
  }
  return true;
}

}  // namespace tool
