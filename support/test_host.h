// Substitute host for the module's tests and fuzz targets: the host of alac_host (loading,
// records, event recording) with the test hooks a test needs on top: the platform's fault
// injection and message recorder, refusals of chosen events, instance memory with a canary
// tail, guarded buffers, and frames built by hand.
//
// One process holds one platform library, loaded RTLD_GLOBAL before the module so that the
// module's imports bind to it. The paths come from the build: ALAC_TEST_PLATFORM_LIB and
// ALAC_TEST_MODULE_LIB.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alac_dec_lumo_v2.h"
#include "alac_dec_module.h"
#include "alac_format.h"  // StreamConfig
#include "bit_writer.h"
#include "lumo_v2_api.h"
#include "module_loader.h"
#include "module_records.h"
#include "tarn_platform_test.h"

namespace module_host {

using alac_host::format;
using alac_host::port;
using alac_host::property;
using alac_host::property_of;
using alac_host::PropertyList;
using Event = alac_host::RecordedEvent;

constexpr uint32_t kLevelInfo = 2;
constexpr uint32_t kLevelError = 3;
constexpr const char* kSourceTag = "CAlacDecoderLib";

constexpr uint32_t kFrameLength = ALAC_DEC_FRAME_LENGTH;  // samples per channel of the work buffers
constexpr uint32_t kWorkBlockBytes = 49152;               // three 16,384-byte regions
constexpr uint32_t kKpps = 50000;
constexpr uint32_t kBwBase = 0x100000;        // 1 or 2 channels, 48000 or less
constexpr uint32_t kBwHighRate = 0x1000000;   // 1 or 2 channels, above 48000
constexpr uint32_t kBwMulti = 0x800000;       // 3 to 8 channels, 48000 or less
constexpr uint32_t kBwMultiHigh = 0x1700000;  // 3 to 8 channels, above 48000
constexpr uint32_t kInstanceSize32 = 140;     // instance size on the 32-bit target

// The platform library's test hooks, resolved from the loaded library.
struct PlatformHooks {
  decltype(&tarn_platform_set_verbose) set_verbose;
  decltype(&tarn_platform_live_blocks) live_blocks;
  decltype(&tarn_platform_fail_allocation) fail_allocation;
  decltype(&tarn_platform_allocation_count) allocation_count;
  decltype(&tarn_platform_allocation_at) allocation_at;
  decltype(&tarn_platform_reset_allocations) reset_allocations;
  decltype(&tarn_platform_message_count) message_count;
  decltype(&tarn_platform_message_at) message_at;
  decltype(&tarn_platform_clear_messages) clear_messages;
};

struct Loaded : alac_host::LoadedModule {
  PlatformHooks hooks{};
};

[[noreturn]] inline void fail_load(const char* what, const char* detail) {
  std::fprintf(stderr, "module_host: %s: %s\n", what, detail != nullptr ? detail : "?");
  std::abort();
}

template <typename Fn>
inline void resolve_into(Fn& fn, const alac_host::LoadedModule& library, const char* name) {
  void* symbol = alac_host::platform_symbol(library, name);
  if (symbol == nullptr) fail_load("missing symbol", name);
  fn = reinterpret_cast<Fn>(symbol);
}

// Loads the platform library and then the module, once per process, and the platform's hooks.
inline const Loaded& loaded() {
  static const Loaded instance = [] {
    Loaded l;
    std::string error;
    if (!alac_host::load_module({ALAC_TEST_PLATFORM_LIB, ALAC_TEST_MODULE_LIB}, &l, &error)) {
      fail_load("load", error.c_str());
    }
#define MODULE_HOST_HOOK(field, name) resolve_into(l.hooks.field, l, #name)
    MODULE_HOST_HOOK(set_verbose, tarn_platform_set_verbose);
    MODULE_HOST_HOOK(live_blocks, tarn_platform_live_blocks);
    MODULE_HOST_HOOK(fail_allocation, tarn_platform_fail_allocation);
    MODULE_HOST_HOOK(allocation_count, tarn_platform_allocation_count);
    MODULE_HOST_HOOK(allocation_at, tarn_platform_allocation_at);
    MODULE_HOST_HOOK(reset_allocations, tarn_platform_reset_allocations);
    MODULE_HOST_HOOK(message_count, tarn_platform_message_count);
    MODULE_HOST_HOOK(message_at, tarn_platform_message_at);
    MODULE_HOST_HOOK(clear_messages, tarn_platform_clear_messages);
#undef MODULE_HOST_HOOK
    // Recorded whatever the setting; the module's error messages are expected in these tests.
    l.hooks.set_verbose(-1);
    return l;
  }();
  return instance;
}

inline const PlatformHooks& hooks() {
  return loaded().hooks;
}

// ---------------------------------------------------------------------------------------------
// Print-service recording.

struct Message {
  uint32_t level;
  std::string file;
  uint32_t line;
  std::string text;    // the finished text
  std::string format;  // the format as given to KOB_debug_v2; empty through KOB_debug
  bool through_v2;
};

inline std::vector<Message> messages() {
  std::vector<Message> out;
  const PlatformHooks& h = hooks();
  for (uint32_t i = 0; const tarn_platform_message* m = h.message_at(i); ++i) {
    out.push_back({m->level, m->file, m->line, m->text, m->format, m->through_v2 != 0});
  }
  return out;
}

inline std::vector<std::string> message_texts() {
  std::vector<std::string> out;
  for (const Message& m : messages()) out.push_back(m.text);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Events.

// The host side of the event callback: records each event and answers it, refusing the ones a
// test asks it to refuse.
class Host : public alac_host::EventRecorder {
 public:
  // Refuses the next `times` events with this id (every one when times is UINT32_MAX).
  void refuse(uint32_t id, uint32_t times = UINT32_MAX, lumo_v2_result answer = LUMO_FAILED) {
    refusals_.push_back({id, times, answer});
  }
  void accept_all() { refusals_.clear(); }

  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> out;
    for (const Event& e : events) out.push_back(e.id);
    return out;
  }

 protected:
  lumo_v2_result answer(const Event& e) override {
    for (Refusal& r : refusals_) {
      if (r.id == e.id && r.times != 0) {
        if (r.times != UINT32_MAX) --r.times;
        return r.answer;
      }
    }
    return LUMO_OK;
  }

 private:
  struct Refusal {
    uint32_t id;
    uint32_t times;
    lumo_v2_result answer;
  };
  std::vector<Refusal> refusals_;
};

// ---------------------------------------------------------------------------------------------
// Records.

inline lumo_v2_media_format default_out_format() {
  lumo_v2_media_format f{};
  f.data_format = LUMO_DATA_FORMAT_PCM;
  f.format_id = 0xFFFFFFFFu;
  f.num_channels = 0xFFFFFFFFu;
  f.bits_per_sample = 16;
  f.q_factor = 15;
  f.sample_rate = 0xFFFFFFFFu;
  f.is_signed = 1;
  f.interleaving = 1;
  for (uint16_t& t : f.channel_type) t = LUMO_V2_NO_CHANNEL;
  return f;
}

inline bool same_format(const lumo_v2_media_format& a, const lumo_v2_media_format& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline lumo_v2_input_media_format make_imf(uint8_t sample_bits, uint8_t channels,
                                           uint32_t sample_rate,
                                           uint32_t samples_per_frame = kFrameLength) {
  StreamConfig c{};
  c.samples_per_frame = samples_per_frame;
  c.sample_bits = sample_bits;
  c.history_mult = 40;
  c.history_init = 10;
  c.rice_limit = 14;
  c.channel_count = channels;
  c.run_limit = 255;
  c.sampling_rate = sample_rate;
  return alac_host::input_media_format(c, 0x616C6163u, 0xC0FFEE01u);
}

// The payload of LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE with `entries` entries, filled with 0x5C.
inline std::vector<uint8_t> bits_param(uint32_t bits, uint32_t entries = 0) {
  return alac_host::bits_param(bits, entries, 0x5C);
}

// ---------------------------------------------------------------------------------------------
// Instance memory, owned by the test as the host owns it.

class Instance {
 public:
  static constexpr size_t kSlackBytes = 64;  // canary room past the announced size
  static constexpr uint8_t kCanary = 0xA7;

  Instance() : memory_((instance_size() + kSlackBytes + 7) / 8) {
    std::memset(memory_.data(), kCanary, memory_.size() * 8);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() {
    if (ops() != nullptr) ops()->end(get());
  }

  // Asks the static query for the instance size.
  static uint32_t instance_size() {
    uint32_t size = 0;
    if (alac_host::query_instance_size(loaded().get_static_properties, &size) != LUMO_OK) {
      fail_load("size", "query");
    }
    return size;
  }

  lumo_v2_result init(lumo_v2_property_list* props) { return loaded().init(get(), props); }
  // Init with a list that registers the host's callback first, then `more` entries.
  lumo_v2_result init_with(Host& host, std::vector<lumo_v2_property> more = {}) {
    callback_ = host.registration();
    PropertyList list{property_of(LUMO_V2_EVENT_CALLBACK_INFO, &callback_)};
    list.entries.insert(list.entries.end(), more.begin(), more.end());
    return init(list.get());
  }

  lumo_v2_instance* get() { return reinterpret_cast<lumo_v2_instance*>(memory_.data()); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(memory_.data()); }
  const lumo_v2_ops* ops() { return get()->ops; }
  const alac_dec_module& state() { return *reinterpret_cast<const alac_dec_module*>(bytes()); }

  lumo_v2_result set_properties(PropertyList& list) {
    return ops()->set_properties(get(), list.get());
  }
  lumo_v2_result get_properties(PropertyList& list) {
    return ops()->get_properties(get(), list.get());
  }
  lumo_v2_result set_imf(lumo_v2_input_media_format imf) {
    imf_ = imf;
    PropertyList list{property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &imf_)};
    return set_properties(list);
  }
  lumo_v2_result set_bits(uint32_t bits) {
    std::vector<uint8_t> payload = bits_param(bits);
    lumo_v2_buffer buf{payload.data(), static_cast<uint32_t>(payload.size()),
                       static_cast<uint32_t>(payload.size())};
    const lumo_v2_port_info out_port = port(true, false);
    return ops()->set_param(get(), LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE, &out_port, &buf);
  }
  lumo_v2_media_format out_format() {
    lumo_v2_media_format f{};
    PropertyList list{property_of(LUMO_V2_OUTPUT_MEDIA_FORMAT, &f, port(true, false))};
    if (get_properties(list) != LUMO_OK) std::memset(&f, 0, sizeof f);
    return f;
  }

 private:
  std::vector<uint64_t> memory_;
  lumo_v2_event_callback callback_{};
  lumo_v2_input_media_format imf_{};
};

// ---------------------------------------------------------------------------------------------
// Buffers and streams for process.

// An exact-size block that ends at an inaccessible page, so that any access past its end
// faults in every build, not only under the address sanitizer.
class GuardedBlock {
 public:
  explicit GuardedBlock(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = ((size + page - 1) / page + 1) * page;
    void* base = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) fail_load("mmap", "guarded block");
    base_ = static_cast<uint8_t*>(base);
    mprotect(base_ + span_ - page, page, PROT_NONE);
    data_ = base_ + span_ - page - size;
  }
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;
  ~GuardedBlock() { munmap(base_, span_); }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  size_t span_;
  uint8_t* base_;
  uint8_t* data_;
};

// One input and one output stream around two buffers, as the host hands them to process; the
// output's actual_data_len goes in as 0xDEAD, so that a length left alone shows.
struct Streams : alac_host::Streams {
  Streams(uint8_t* in_data, uint32_t in_actual, uint32_t in_max, uint8_t* out_data,
          uint32_t out_max, bool eos)
      : alac_host::Streams(in_data, in_actual, in_max, out_data, 0xDEADu, out_max, eos) {}
  lumo_v2_result run(Instance& inst) { return alac_host::Streams::run(inst.get()); }
};

// ---------------------------------------------------------------------------------------------
// Frames.

// A frame of verbatim elements that carry their own sample count: a pair element for each two
// channels and a single-channel element for an odd last one, then the end element. Each sample
// is written in sample_bits bits (two's complement).
inline std::vector<uint8_t> verbatim_frame(uint32_t sample_bits,
                                           const std::vector<std::vector<int32_t>>& channels,
                                           bool with_count = true) {
  alac_test::BitWriter w;
  const uint32_t mask = sample_bits >= 32 ? 0xFFFFFFFFu : (1u << sample_bits) - 1u;
  const uint32_t n = channels.empty() ? 0 : static_cast<uint32_t>(channels[0].size());
  size_t c = 0;
  uint32_t instance_tag = 0;
  while (c < channels.size()) {
    const bool pair = c + 1 < channels.size();
    alac_test::AudioHeader h;
    h.tag = pair ? alac_test::kTagPair : alac_test::kTagSingle;
    h.instance_tag = instance_tag++;
    h.has_sample_count = with_count;
    h.sample_count = n;
    h.verbatim = true;
    alac_test::put_audio_header(w, h);
    for (uint32_t k = 0; k < n; ++k) {
      w.put(static_cast<uint32_t>(channels[c][k]) & mask, sample_bits);
      if (pair) w.put(static_cast<uint32_t>(channels[c + 1][k]) & mask, sample_bits);
    }
    c += pair ? 2 : 1;
  }
  alac_test::put_end(w);
  return w.bytes();
}

}  // namespace module_host
