// The tool-facing side of the host: one packet in, one block of decoder words out.
//
// Streams the module accepts (16 and 24 bits) go through the loaded module instance; 20- and
// 32-bit streams, which the module refuses, go through the codec core in this process, since
// the core decodes every depth. Either way the block says how its words are laid out, so the
// caller writes samples without knowing the module's Q formats.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ALACDecoder.h"
#include "alac_file.h"
#include "media_types.h"
#include "module_host.h"

namespace alac_host {

enum class DecodePath { kModule, kCore };

// One decoded packet, laid out as media::SampleWords describes.
using DecodedBlock = media::SampleWords;

// The path that decodes a stream of this depth.
DecodePath decode_path_for(uint32_t sample_bits);
const char* decode_path_text(DecodePath path);

class PacketDecoder {
 public:
  PacketDecoder();
  ~PacketDecoder();
  PacketDecoder(const PacketDecoder&) = delete;
  PacketDecoder& operator=(const PacketDecoder&) = delete;

  // For the module path, `host` is loaded and created and is configured here with output_bits
  // (16 or 32); the core path leaves it alone. Without a host every depth goes to the core. The
  // frame length must fit the work buffers of either path (4096 samples).
  [[nodiscard]] bool configure(ModuleHost* host, const StreamConfig& config, uint32_t output_bits,
                               std::string* error);
  DecodePath path() const { return path_; }
  // Sample depth of the decoded words (a 24-bit stream asked for 16 bits gives 16).
  uint32_t sample_bits() const { return sample_bits_; }

  // Decodes one packet; the frame's own sample count (1..frame length) decides block.frames.
  // The block's words stay valid until the next decode or exchange_output.
  [[nodiscard]] bool decode(const uint8_t* packet, uint32_t size, DecodedBlock* block,
                            std::string* error);

  // Words kept past the next decode without a copy: exchange_output swaps the buffer that holds
  // the last block's words, which the block goes on pointing into, for the caller's. A buffer of
  // another size (an empty one at first) is replaced by a new one of the decoder's size first.
  struct WordBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
  };
  void exchange_output(WordBuffer* buffer);
  // What the module prints on the calling thread is appended to *into from now on, or printed
  // again with null (ModuleHost::capture_messages); the core prints nothing. False if the
  // platform library cannot divert its lines.
  bool capture_messages(std::string* into);

  // Core path only: decodes the frame at the start of data and tells the bytes it took (*bytes,
  // at most size) and its samples per channel, where decode() wants the frame to fill the packet.
  [[nodiscard]] bool measure_frame(const uint8_t* data, uint32_t size, uint32_t* bytes,
                                   uint32_t* frames, std::string* error);

 private:
  bool decode_core(const uint8_t* packet, uint32_t size, DecodedBlock* block, uint32_t* consumed,
                   std::string* error);

  DecodePath path_ = DecodePath::kModule;
  ModuleHost* host_ = nullptr;
  StreamConfig config_{};
  uint32_t sample_bits_ = 0;
  uint32_t shift_ = 0;
  struct Core;
  std::unique_ptr<Core> core_;
};

// Walks a stream's frames with a codec core of its own, configured at the first frame: the
// frames a reader hands the decoders are measured once more here, apart from them.
class CoreFrameWalker : public media::FrameWalker {
 public:
  bool frame_at(const StreamConfig& config, const uint8_t* data, size_t size, uint32_t* bytes,
                uint32_t* frames, std::string* why) override;

 private:
  PacketDecoder decoder_;
  bool configured_ = false;
};

}  // namespace alac_host
