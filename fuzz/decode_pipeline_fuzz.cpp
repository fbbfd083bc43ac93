// Drives alac-decode's whole path in memory: the demuxer over arbitrary bytes (either
// container), the packet decoder (the codec core, for every depth), the packet loop with its
// silence for bad packets, and the WAV writer into memory. Refusing is fine; a crash, a read
// outside the input, an allocation sized from a claim, or a WAV that does not read back with
// the frames the loop wrote is not; nor is a WAV from decoders on three threads that differs
// from one decoder's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "alac_file.h"
#include "byte_sink.h"
#include "channel_map.h"
#include "decode_pipeline.h"
#include "packet_decoder.h"
#include "wav.h"

namespace {

class Quiet : public tool::PipelineEvents {
 public:
  void bad_packet(size_t, uint64_t, const std::string&) override {}
  void truncated(size_t, uint64_t) override {}
  bool block(const alac_host::DecodedBlock& block, std::string*) override {
    // Whatever the stream claims, a block never holds more than a frame.
    if (block.frames == 0 || block.frames > kWorkBufferSamples) std::abort();
    return true;
  }
  void progress(uint64_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so that a read one byte past the input is caught.
  const std::vector<uint8_t> copy(data, data + size);
  media::AlacReader reader;
  std::string error;
  if (!reader.open_memory(copy.data(), copy.size(), "input", &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  const media::AlacTrack& track = reader.track();
  alac_host::PacketDecoder decoder;
  if (!decoder.configure(nullptr, track.config, 0, &error)) return 0;
  media::WavFormat format;
  if (!media::make_wav_format(track.config.channel_count, track.config.sampling_rate,
                              decoder.sample_bits(), 0, &format, &error)) {
    return 0;
  }
  std::vector<uint8_t> wav_bytes;
  media::MemorySink sink(&wav_bytes);
  media::WavWriter wav;
  if (!wav.begin(&sink, format, track.valid_frames, &error)) std::abort();
  Quiet events;
  tool::PipelineResult result;
  for (const bool strict : {false, true}) {
    if (!tool::decode_packets(&reader, &decoder, strict ? nullptr : &wav, strict, &events, &result,
                              &error)) {
      std::abort();  // memory neither fails to read nor to write
    }
    if (!strict) {
      if (!wav.finish(&error) || wav.frames() > track.valid_frames) std::abort();
      media::PcmAudio back;
      if (!media::parse_wav(wav_bytes.data(), wav_bytes.size(), &back, &error) ||
          back.frames() != wav.frames()) {
        std::abort();
      }
      // Three decoders on threads give the WAV and the counts that one gives.
      alac_host::PacketDecoder more[2];
      for (alac_host::PacketDecoder& d : more) {
        if (!d.configure(nullptr, track.config, 0, &error)) std::abort();
      }
      std::vector<uint8_t> threaded_bytes;
      media::MemorySink threaded_sink(&threaded_bytes);
      media::WavWriter threaded;
      tool::PipelineResult threaded_result;
      if (!reader.open_memory(copy.data(), copy.size(), "input", &error) ||
          !threaded.begin(&threaded_sink, format, track.valid_frames, &error) ||
          !tool::decode_packets(&reader, {&decoder, &more[0], &more[1]}, &threaded, false, &events,
                                &threaded_result, &error) ||
          !threaded.finish(&error)) {
        std::abort();
      }
      if (threaded_bytes != wav_bytes || threaded_result.bad_packets != result.bad_packets ||
          threaded_result.frames != result.frames ||
          threaded_result.truncated != result.truncated) {
        std::abort();
      }
      // The strict pass reads the packets from the start again.
      if (!reader.open_memory(copy.data(), copy.size(), "input", &error)) std::abort();
    }
  }
  return 0;
}
