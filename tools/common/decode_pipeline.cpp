// The packet loop shared by alac-decode and the pipeline's fuzz target, and the window of
// packets that several decoders work through on threads of their own.
#include "decode_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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

using media::AlacReader;

// One packet as the loop takes it.
struct PacketOutcome {
  bool read = false;  // false: the input could not be read, `why` says why
  AlacReader::Packet status = AlacReader::Packet::kOk;
  bool decoded = false;
  alac_host::DecodedBlock block{};
  std::string why;       // why the packet could not be read or decoded
  std::string messages;  // the module's lines, when it decoded on a thread of the window
};

void read_one(AlacReader* reader, size_t k, std::vector<uint8_t>* packet, PacketOutcome* out) {
  out->decoded = false;
  out->why.clear();
  out->messages.clear();
  out->read = reader->read_packet(k, packet, &out->status, &out->why);
}

void decode_one(alac_host::PacketDecoder* decoder, const std::vector<uint8_t>& packet,
                PacketOutcome* out) {
  if (!out->read || out->status == AlacReader::Packet::kMissing) return;
  out->why = "larger than any frame of this stream";
  out->decoded =
      out->status == AlacReader::Packet::kOk &&
      decoder->decode(packet.data(), static_cast<uint32_t>(packet.size()), &out->block, &out->why);
}

// Hands out packet k, for k = 0, 1, 2, ...; an outcome stays valid until the next call.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  virtual const PacketOutcome& next(size_t k) = 0;
  virtual size_t in_flight() const = 0;
};

// Each packet read and decoded as it is asked for.
class InPlace : public PacketSource {
 public:
  InPlace(AlacReader* reader, alac_host::PacketDecoder* decoder)
      : reader_(reader), decoder_(decoder) {}
  const PacketOutcome& next(size_t k) override {
    read_one(reader_, k, &packet_, &outcome_);
    decode_one(decoder_, packet_, &outcome_);
    return outcome_;
  }
  size_t in_flight() const override { return 1; }

 private:
  AlacReader* reader_;
  alac_host::PacketDecoder* decoder_;
  std::vector<uint8_t> packet_;
  PacketOutcome outcome_;
};

// A window of packets read ahead by the loop's thread and decoded by every decoder, the loop's
// own among them while it waits. Packet j lives in slot j % size until the loop has taken it;
// the slot is filled again only after that, so each slot has one user at a time: the reader
// before it is published, one decoder after it is claimed, the loop after it is done.
class Window : public PacketSource {
 public:
  Window(AlacReader* reader, const std::vector<alac_host::PacketDecoder*>& decoders)
      : reader_(reader),
        packets_(reader->track().packets.size()),
        decoders_(decoders),
        slots_(packets_in_flight(decoders.size())) {
    for (size_t t = 1; t < decoders.size(); ++t) {
      try {
        threads_.emplace_back(&Window::work, this, decoders[t]);
      } catch (const std::system_error&) {
        break;  // fewer threads: the loop's own decoder takes what they would have
      }
    }
  }
  ~Window() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const PacketOutcome& next(size_t k) override {
    fill(k + slots_.size());
    Slot& slot = slots_[k % slots_.size()];
    std::unique_lock<std::mutex> lock(mutex_);
    while (slot.done != k) {
      if (claimed_ < read_) {
        const size_t j = claimed_++;
        lock.unlock();
        decode_slot(decoders_[0], j);
        lock.lock();
      } else {
        slot_done_.wait(lock);
      }
    }
    in_flight_ = read_ - k;
    return slot.outcome;
  }
  size_t in_flight() const override { return in_flight_; }

 private:
  static constexpr size_t kNone = ~size_t{0};
  struct Slot {
    std::vector<uint8_t> packet;
    // The block's words: the buffer they were decoded into, taken from the decoder in exchange
    // for the one this slot held before.
    alac_host::PacketDecoder::WordBuffer words;
    PacketOutcome outcome;
    size_t done = kNone;  // the packet whose outcome the slot holds, once decoded
  };

  // Reads packets up to `end` (or the index's end), unless reading has stopped at a packet
  // that is missing or unreadable: nothing after it is ever taken.
  void fill(size_t end) {
    end = std::min(end, packets_);
    while (!ended_ && next_read_ < end) {
      Slot& slot = slots_[next_read_ % slots_.size()];
      read_one(reader_, next_read_, &slot.packet, &slot.outcome);
      ended_ = !slot.outcome.read || slot.outcome.status == AlacReader::Packet::kMissing;
      ++next_read_;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        read_ = next_read_;
      }
      work_ready_.notify_one();
    }
  }

  void decode_slot(alac_host::PacketDecoder* decoder, size_t j) {
    Slot& slot = slots_[j % slots_.size()];
    PacketOutcome& out = slot.outcome;
    decoder->capture_messages(&out.messages);
    decode_one(decoder, slot.packet, &out);
    decoder->capture_messages(nullptr);
    if (out.decoded) decoder->exchange_output(&slot.words);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.done = j;
    }
    slot_done_.notify_one();
  }

  void work(alac_host::PacketDecoder* decoder) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stopping_ || claimed_ < read_; });
      if (stopping_) return;
      const size_t j = claimed_++;
      lock.unlock();
      decode_slot(decoder, j);
      lock.lock();
    }
  }

  AlacReader* reader_;
  const size_t packets_;
  const std::vector<alac_host::PacketDecoder*> decoders_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  size_t next_read_ = 0;  // the loop's thread's own count of packets read
  bool ended_ = false;
  size_t in_flight_ = 0;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable slot_done_;
  size_t read_ = 0;     // packets read and published to the decoders
  size_t claimed_ = 0;  // packets a decoder has taken
  bool stopping_ = false;
};

}  // namespace

bool decode_packets(AlacReader* reader, const std::vector<alac_host::PacketDecoder*>& decoders,
                    media::WavWriter* wav, bool strict, PipelineEvents* events,
                    PipelineResult* result, std::string* error) {
  const media::AlacTrack& track = reader->track();
  *result = PipelineResult();
  Trim trim;
  trim.begin = track.priming_frames;
  // A walk learns the frames as it goes: every one is kept.
  trim.end = reader->walking() ? UINT64_MAX : trim.begin + track.valid_frames;
  uint32_t wav_source[kMaxChannels];
  uint32_t mask = 0;
  media::wav_layout_for(track.config.channel_count, track.info.layout, &mask, wav_source);
  const bool stream_form = wav_in_stream_form(wav, wav_source, track.config.channel_count);
  std::unique_ptr<PacketSource> source;
  // A walk finds each packet only where the one before it ends: no reading ahead.
  if (decoders.size() > 1 && !reader->walking()) {
    source = std::make_unique<Window>(reader, decoders);
  } else {
    source = std::make_unique<InPlace>(reader, decoders.front());
  }
  uint64_t at = 0;  // stream frames decoded, or silenced, so far
  for (size_t k = 0; k < reader->packet_count() && at < trim.end; ++k) {
    const PacketOutcome& packet = source->next(k);
    result->most_in_flight = std::max(result->most_in_flight, source->in_flight());
    if (!packet.read) {
      *error = packet.why;
      result->input_failed = true;
      return false;
    }
    if (!packet.messages.empty()) events->diagnostics(packet.messages);
    if (packet.status == AlacReader::Packet::kMissing) {
      result->truncated = true;
      result->stopped = strict;
      events->truncated(k, at);
      return true;
    }
    uint32_t first = 0;
    uint32_t count = 0;
    if (!packet.decoded) {
      ++result->bad_packets;
      events->bad_packet(k, at, packet.why);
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
    const alac_host::DecodedBlock& block = packet.block;
    ++result->decoded_packets;
    if (!events->block(block, error)) return false;
    trim.keep(at, block.frames, &first, &count);
    at += block.frames;
    result->frames += count;
    if (wav != nullptr && count > 0) {
      if (!wav->write_words(block, wav_source, first, count, error)) return false;
    }
    if (count > 0) {
      events->kept(block, first, count, stream_form ? wav->last_bytes() : nullptr,
                   stream_form ? wav->format().container_bits / 8 : 0);
    }
    events->progress(at);
  }
  return true;
}

}  // namespace tool
