// Packet -> decoder words, through the module or the in-process core.
#include "packet_decoder.h"

#include <algorithm>
#include <cstring>

#include "alac_format.h"

namespace alac_host {

namespace {

using alac::kDepth16;
using alac::kDepth20;
using alac::kDepth24;
using alac::kDepth32;
using alac::kMaxChannels;
using alac::kQ27Shift16;
using alac::kQ27Shift24;
constexpr uint32_t kWordBytes16 = alac::kWord16Bytes;
constexpr uint32_t kWordBytes32 = alac::kWord32Bytes;
// The core writes 16-bit samples as planar 16-bit words, 24-bit ones as planar 3-byte words,
// 20-bit ones as interleaved 3-byte words holding the value shifted left by 4, and 32-bit ones
// as interleaved 32-bit words.
constexpr uint32_t kCoreBytes24 = 3;
// Four zero bits below a 20-bit value fill up its 24-bit word.
constexpr uint32_t kCoreShift20 = 4;
// Bytes that the bit reader may fetch past a frame's last byte: a packet is copied into a
// zero-padded buffer so that a frame that runs short reads zeros, never foreign memory.
constexpr uint32_t kInputSlack = 16;
// Adding the tag and then 7 before dividing by 8 rounds up to whole bytes. A position of 77 bits
// gives 80 with the tag, so 10 bytes; 78 gives 81, so 11.
constexpr uint32_t kEndTagRoundingBits = alac::kElementTagBits + (alac::kBitsPerByte - 1);

}  // namespace

// Working memory of the in-process path. The decoder keeps pointers into the arrays beside it, so
// a Core has to stay at one address; PacketDecoder holds it on the heap.
struct PacketDecoder::Core {
  int32_t chan_a[kWorkBufferSamples];
  int32_t chan_b[kWorkBufferSamples];
  int32_t residual[kWorkBufferSamples];
  // Sized for the longest frame, the most channels and the widest word, so one size fits every
  // configuration that configure() accepts.
  static constexpr uint32_t kOutBytes = kWorkBufferSamples * kMaxChannels * kWordBytes32;
  std::unique_ptr<uint8_t[]> out = std::make_unique<uint8_t[]>(kOutBytes);
  std::vector<uint8_t> input;
  // The last two arguments name the same memory, so the 16-bit view and the 32-bit residuals
  // cannot both be live at once.
  ALACDecoder decoder{chan_a, chan_b, residual, reinterpret_cast<uint16_t*>(residual)};
};

DecodePath decode_path_for(uint32_t sample_bits) {
  return sample_bits == kDepth16 || sample_bits == kDepth24 ? DecodePath::kModule
                                                            : DecodePath::kCore;
}

const char* decode_path_text(DecodePath path) {
  return path == DecodePath::kModule
             ? "the module (it decodes 16- and 24-bit streams)"
             : "the codec core in this process (the module takes only 16- and 24-bit streams)";
}

// Constructor and destructor are defined here because destroying the owned Core needs its complete
// type.
PacketDecoder::PacketDecoder() = default;
PacketDecoder::~PacketDecoder() = default;

bool PacketDecoder::configure(ModuleHost* host, const StreamConfig& config, uint32_t output_bits,
                              std::string* error) {
  // These two are set before the checks, so after a refusal they may not match core_ or host_.
  // decode() needs a configure() that returned true.
  config_ = config;
  // Without a host even 16- and 24-bit streams go to the core.
  path_ = host != nullptr ? decode_path_for(config.sample_bits) : DecodePath::kCore;
  // The upper bound matters most for the core, whose arrays hold exactly kWorkBufferSamples
  // entries per channel.
  if (config.samples_per_frame == 0 || config.samples_per_frame > kWorkBufferSamples) {
    *error = "frame length " + std::to_string(config.samples_per_frame) +
             " is beyond the decoder's " + std::to_string(kWorkBufferSamples) + " samples";
    return false;
  }
  if (config.channel_count == 0 || config.channel_count > kMaxChannels) {
    *error = "unsupported channel count " + std::to_string(config.channel_count);
    return false;
  }
  if (path_ == DecodePath::kCore) {
    if (config.sample_bits != kDepth16 && config.sample_bits != kDepth20 &&
        config.sample_bits != kDepth24 && config.sample_bits != kDepth32) {
      *error = "unsupported bit depth " + std::to_string(config.sample_bits);
      return false;
    }
    // The core path takes no notice of output_bits: its words follow the depth of the stream.
    core_ = std::make_unique<Core>();
    core_->decoder.config = config;
    sample_bits_ = config.sample_bits;
    return true;
  }
  host_ = host;
  if (!host->configure(config, output_bits, error)) return false;
  const bool narrow = host->word_bytes() == kWordBytes16;
  // The depth kept is that of the delivered words: a 24-bit stream put out in 16-bit words counts
  // as 16. In wide words the position of the value depends on the stream's depth, hence the choice
  // of shift.
  sample_bits_ = narrow ? kDepth16 : config.sample_bits;
  shift_ = narrow ? 0 : (config.sample_bits == kDepth24 ? kQ27Shift24 : kQ27Shift16);
  return true;
}

bool PacketDecoder::decode(const uint8_t* packet, uint32_t size, DecodedBlock* block,
                           std::string* error) {
  if (path_ == DecodePath::kCore) return decode_core(packet, size, block, nullptr, error);
  if (!host_->process_packet_up_to(packet, size, config_.samples_per_frame, error)) return false;
  const uint32_t word = host_->word_bytes();
  block->data = host_->output();
  block->channels = config_.channel_count;
  block->frames = host_->output_bytes() / (word * config_.channel_count);
  block->word_bytes = word;
  block->shift = shift_;
  block->planar = true;
  return true;
}

void PacketDecoder::exchange_output(WordBuffer* buffer) {
  const uint32_t size = path_ == DecodePath::kCore ? Core::kOutBytes : host_->output_capacity();
  // A buffer of another size, or none, is replaced first, since the decoder will write its next
  // packet there. After the swap the last block's data pointer still refers to the same bytes, now
  // owned by *buffer.
  if (buffer->size != size || !buffer->bytes) {
    buffer->bytes = std::make_unique<uint8_t[]>(size);
    buffer->size = size;
  }
  if (path_ == DecodePath::kCore) {
    core_->out.swap(buffer->bytes);
  } else {
    host_->exchange_output(&buffer->bytes);
  }
}

bool PacketDecoder::capture_messages(std::string* into) {
  // On the core path nothing is redirected and the answer is true.
  return path_ == DecodePath::kCore || host_->capture_messages(into);
}

bool PacketDecoder::measure_frame(const uint8_t* data, uint32_t size, uint32_t* bytes,
                                  uint32_t* frames, std::string* error) {
  if (path_ != DecodePath::kCore) {
    *error = "frames are measured on the codec core's path only";
    return false;
  }
  DecodedBlock block;
  if (!decode_core(data, size, &block, bytes, error)) return false;
  *frames = block.frames;
  return true;
}

// With `consumed`, the frame may end before the packet does and *consumed tells where; without,
// it must fill the packet exactly.
bool PacketDecoder::decode_core(const uint8_t* packet, uint32_t size, DecodedBlock* block,
                                uint32_t* consumed_bytes, std::string* error) {
  Core& core = *core_;
  // size_t: a packet of nearly 4 GiB must not wrap the slack's sum to a few bytes.
  // Only the slack is cleared: the packet's own bytes are copied over whatever the buffer held.
  core.input.resize(size_t{size} + kInputSlack);
  if (size > 0) std::memcpy(core.input.data(), packet, size);
  std::fill(core.input.begin() + size, core.input.end(), uint8_t{0});
  BitCursor cursor{};
  bits_init(&cursor, core.input.data(), size);
  uint32_t frames = 0;
  const int32_t status = core.decoder.decode_frame(
      &cursor, core.out.get(), config_.samples_per_frame, config_.channel_count, &frames);
  if (status != ALAC_OK) {
    *error = "the codec core refused the frame: status " + std::to_string(status);
    return false;
  }
  // decode_frame returns after the element that completes the last channel: the frame's 3-bit
  // end tag follows, then zero bits up to a byte, as the module counts them too.
  const uint64_t consumed = (uint64_t{bits_position(&cursor)} + kEndTagRoundingBits) >> 3;
  if (consumed_bytes != nullptr && consumed <= size)
    *consumed_bytes = static_cast<uint32_t>(consumed);
  if (consumed > size || (consumed_bytes == nullptr && consumed != size)) {
    *error = consumed > size
                 ? "the frame runs past the end of its " + std::to_string(size) + "-byte packet"
                 : "the frame took " + std::to_string(consumed) + " of the packet's " +
                       std::to_string(size) + " bytes";
    return false;
  }
  if (frames == 0 || frames > config_.samples_per_frame) {
    *error = "the frame gives " + std::to_string(frames) + " samples, outside 1.." +
             std::to_string(config_.samples_per_frame);
    return false;
  }
  const uint32_t bits = config_.sample_bits;
  block->data = core.out.get();
  block->channels = config_.channel_count;
  block->frames = frames;
  block->word_bytes = bits == kDepth16   ? kWordBytes16
                      : bits == kDepth32 ? kWordBytes32
                                         : kCoreBytes24;
  block->shift = bits == kDepth20 ? kCoreShift20 : 0;
  block->planar = bits == kDepth16 || bits == kDepth24;
  return true;
}

bool CoreFrameWalker::frame_at(const StreamConfig& config, const uint8_t* data, size_t size,
                               uint32_t* bytes, uint32_t* frames, std::string* why) {
  if (!configured_ && !decoder_.configure(nullptr, config, kOutputBits32, why)) return false;
  configured_ = true;
  const auto span = static_cast<uint32_t>(size < UINT32_MAX ? size : UINT32_MAX);
  return decoder_.measure_frame(data, span, bytes, frames, why);
}

}  // namespace alac_host
