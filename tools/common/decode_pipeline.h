// The decode of one file as a loop over packets: the demuxer hands out each packet, the packet
// decoder turns it into a block of words, and the WAV writer keeps the block's valid frames in
// WAV channel order. A packet that does not decode becomes silence of its length (or ends the
// loop, when strict); a file that ends inside a packet ends the loop there.
//
// Packets are independent of each other (no state carries from one frame to the next), so with
// several decoders the packets of a window read ahead are decoded on as many threads, and the
// loop takes their blocks, reports and the module's messages in stream order: what comes out is
// what one decoder gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "alac_file.h"
#include "packet_decoder.h"
#include "wav.h"

namespace tool {

// What the loop tells as it goes; the tool reports, a fuzz target ignores.
class PipelineEvents {
 public:
  virtual ~PipelineEvents() = default;
  virtual void bad_packet(size_t index, uint64_t frame, const std::string& why) = 0;
  virtual void truncated(size_t index, uint64_t frame) = 0;
  // A decoded block before it is written; false stops the loop with *error set.
  virtual bool block(const alac_host::DecodedBlock& block, std::string* error) = 0;
  virtual void progress(uint64_t frame) = 0;
  // Lines the module printed while a packet was decoded on a thread of the window, given here
  // at the packet's turn (one decoder prints them as it decodes).
  virtual void diagnostics(const std::string& lines) { std::fputs(lines.c_str(), stderr); }
  // Frames first..first+count of a decoded block are the track's (priming frames are not).
  // `le` holds the same frames interleaved in stream channel order as little-endian samples of
  // le_width bytes, unshifted, when the WAV writer made exactly those bytes; else it is null.
  virtual void kept(const alac_host::DecodedBlock& block, uint32_t first, uint32_t count,
                    const uint8_t* le, uint32_t le_width) {
    (void)block;
    (void)first;
    (void)count;
    (void)le;
    (void)le_width;
  }
};

struct PipelineResult {
  size_t decoded_packets = 0;
  size_t bad_packets = 0;
  uint64_t frames = 0;  // valid frames kept, silence in bad packets' place included
  bool truncated = false;
  bool stopped = false;       // strict, at the first bad or missing packet
  bool input_failed = false;  // the input could not be read (not damage: an I/O error)
  size_t most_in_flight = 0;  // packets read and not yet taken by the loop, at the most
};

// Packets read ahead for each decoder: enough to keep every thread busy while the loop writes,
// few enough that memory holds a packet and a block for only these.
constexpr size_t kPacketsPerDecoder = 4;

// Packets in flight at most with this many decoders: one for a single decoder, which decodes
// each packet as it is read.
inline size_t packets_in_flight(size_t decoders) {
  return decoders > 1 ? kPacketsPerDecoder * decoders : 1;
}

// Runs the loop; `wav` may be null (words only). False when reading the input or writing the
// output failed, with *error saying why.
//
// decoders[0] runs on the calling thread, each further one on a thread of its own. All are
// configured alike, and with more than one each must divert its messages
// (PacketDecoder::capture_messages), so that they come out in packet order.
bool decode_packets(media::AlacReader* reader,
                    const std::vector<alac_host::PacketDecoder*>& decoders, media::WavWriter* wav,
                    bool strict, PipelineEvents* events, PipelineResult* result,
                    std::string* error);

inline bool decode_packets(media::AlacReader* reader, alac_host::PacketDecoder* decoder,
                           media::WavWriter* wav, bool strict, PipelineEvents* events,
                           PipelineResult* result, std::string* error) {
  return decode_packets(reader, std::vector<alac_host::PacketDecoder*>{decoder}, wav, strict,
                        events, result, error);
}

}  // namespace tool
