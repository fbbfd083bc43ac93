// Substitute host for the module's tests: loads the platform library and the real module with
// dlopen, exactly as the framework does, records every event and every print-service call, and
// builds the records (property lists, streams, media formats, frames) that a test hands over.
//
// One process holds one platform library, loaded RTLD_GLOBAL before the module so that the
// module's imports bind to it. The paths come from the build: ALAC_TEST_PLATFORM_LIB and
// ALAC_TEST_MODULE_LIB.
#pragma once

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alac_dec_lumo_v2.h"
#include "alac_format.h"  // StreamConfig
#include "bit_writer.h"
#include "lumo_v2_api.h"
#include "tarn_platform_test.h"

namespace module_host {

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

struct Loaded {
  void* platform = nullptr;
  void* module = nullptr;
  lumo_v2_get_static_properties_fn get_static_properties = nullptr;
  lumo_v2_init_fn init = nullptr;
  PlatformHooks hooks{};
};

[[noreturn]] inline void fail_load(const char* what, const char* detail) {
  std::fprintf(stderr, "module_host: %s: %s\n", what, detail != nullptr ? detail : "?");
  std::abort();
}

inline void* resolve(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) fail_load("missing symbol", name);
  return symbol;
}

template <typename Fn>
inline void resolve_into(Fn& fn, void* handle, const char* name) {
  fn = reinterpret_cast<Fn>(resolve(handle, name));
}

// Loads the platform library (RTLD_GLOBAL) and then the module, once per process.
inline const Loaded& loaded() {
  static const Loaded instance = [] {
    Loaded l;
    l.platform = dlopen(ALAC_TEST_PLATFORM_LIB, RTLD_NOW | RTLD_GLOBAL);
    if (l.platform == nullptr) fail_load("dlopen platform", dlerror());
    l.module = dlopen(ALAC_TEST_MODULE_LIB, RTLD_NOW | RTLD_LOCAL);
    if (l.module == nullptr) fail_load("dlopen module", dlerror());
    resolve_into(l.get_static_properties, l.module, ALAC_DEC_LUMO_V2_GET_STATIC_PROPERTIES);
    resolve_into(l.init, l.module, ALAC_DEC_LUMO_V2_INIT);
#define MODULE_HOST_HOOK(field, name) resolve_into(l.hooks.field, l.platform, #name)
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

inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Events.

struct Event {
  uint32_t id;
  lumo_v2_port_info port;
  const uint8_t* data_ptr;
  uint32_t actual_len;
  uint32_t max_len;
  std::vector<uint8_t> payload;  // copied during the call
  lumo_v2_result answered;

  uint32_t word(size_t index = 0) const {
    uint32_t v = 0;
    if (payload.size() >= 4 * (index + 1)) std::memcpy(&v, payload.data() + 4 * index, 4);
    return v;
  }
  lumo_v2_media_format media_format() const {
    lumo_v2_media_format f{};
    if (payload.size() >= sizeof f) std::memcpy(&f, payload.data(), sizeof f);
    return f;
  }
};

// The host side of the event callback: records each event and answers it, refusing the ones a
// test asks it to refuse.
class Host {
 public:
  std::vector<Event> events;

  // Refuses the next `times` events with this id (every one when times is UINT32_MAX).
  void refuse(uint32_t id, uint32_t times = UINT32_MAX, lumo_v2_result answer = LUMO_FAILED) {
    refusals_.push_back({id, times, answer});
  }
  void accept_all() { refusals_.clear(); }

  lumo_v2_event_callback registration() { return {&Host::on_event, this}; }

  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> out;
    for (const Event& e : events) out.push_back(e.id);
    return out;
  }

  static lumo_v2_result on_event(void* context, uint32_t id, lumo_v2_event_info* info) {
    Host* self = static_cast<Host*>(context);
    Event e{id,
            info->port_info,
            info->payload.data_ptr,
            info->payload.actual_data_len,
            info->payload.max_data_len,
            {},
            LUMO_OK};
    if (info->payload.data_ptr != nullptr) {
      e.payload.assign(info->payload.data_ptr,
                       info->payload.data_ptr + info->payload.actual_data_len);
    }
    for (Refusal& r : self->refusals_) {
      if (r.id == id && r.times != 0) {
        if (r.times != UINT32_MAX) --r.times;
        e.answered = r.answer;
        break;
      }
    }
    self->events.push_back(e);
    return e.answered;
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

// The module state as the instance memory holds it, field by field.
struct ModuleStateView {
  const lumo_v2_ops* ops;
  void* decoder;
  lumo_v2_event_callback event_cb;
  lumo_v2_media_format out_format;
  uint32_t kpps;
  uint32_t bw_pending;
  uint32_t bandwidth;
  StreamConfig config;
  uint32_t config_tail;
  uint8_t* work_block;
  uint8_t* work_buf_1;
  uint8_t* work_buf_2;
  uint8_t* work_buf_3;
};
static_assert(sizeof(void*) != 4 || sizeof(ModuleStateView) == 136, "");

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
  lumo_v2_input_media_format f{};
  f.data_format = LUMO_DATA_FORMAT_CODED;
  f.format_id = 0x616C6163u;
  f.samples_per_frame = samples_per_frame;
  f.format_version = 0;
  f.sample_bits = sample_bits;
  f.history_mult = 40;
  f.history_init = 10;
  f.rice_limit = 14;
  f.channel_count = channels;
  f.run_limit = 255;
  f.frame_byte_limit = 0;
  f.mean_bitrate = 0;
  f.sampling_rate = sample_rate;
  f.config_tail = 0xC0FFEE01u;
  return f;
}

inline lumo_v2_port_info port(bool valid, bool input, uint32_t index = 0) {
  lumo_v2_port_info p{};
  p.is_valid = valid ? 1 : 0;
  p.is_input_port = input ? 1 : 0;
  p.port_index = index;
  return p;
}

inline lumo_v2_property property(uint32_t id, void* data, uint32_t actual, uint32_t max,
                                 lumo_v2_port_info port_info = {}) {
  lumo_v2_property p{};
  p.id = id;
  p.payload.data_ptr = static_cast<uint8_t*>(data);
  p.payload.actual_data_len = actual;
  p.payload.max_data_len = max;
  p.port_info = port_info;
  return p;
}

template <typename T>
inline lumo_v2_property property_of(uint32_t id, T* record, lumo_v2_port_info port_info = {}) {
  return property(id, record, sizeof(T), sizeof(T), port_info);
}

// A property list over a vector of entries that the caller keeps alive.
struct PropertyList {
  std::vector<lumo_v2_property> entries;
  lumo_v2_property_list list{};

  PropertyList() = default;
  PropertyList(std::initializer_list<lumo_v2_property> init) : entries(init) {}
  lumo_v2_property_list* get() {
    list.count = static_cast<uint32_t>(entries.size());
    list.entries = entries.empty() ? nullptr : entries.data();
    return &list;
  }
};

// The payload of LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE: a 24-byte head (entry count at offset 12,
// bits per sample at offset 20) and `entries` two-byte entries.
inline std::vector<uint8_t> bits_param(uint32_t bits, uint32_t entries = 0) {
  std::vector<uint8_t> p(ALAC_DEC_BITS_PARAM_HEAD_BYTES + ALAC_DEC_BITS_PARAM_ENTRY_BYTES * entries,
                         0x5C);
  std::memcpy(p.data() + ALAC_DEC_BITS_PARAM_COUNT_OFFSET, &entries, 4);
  std::memcpy(p.data() + ALAC_DEC_BITS_PARAM_VALUE_OFFSET, &bits, 4);
  return p;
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
    lumo_v2_property p = property(LUMO_V2_INSTANCE_SIZE, &size, 0, 4);
    lumo_v2_property_list list{1, &p};
    if (loaded().get_static_properties(nullptr, &list) != LUMO_OK) fail_load("size", "query");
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
  const ModuleStateView& state() { return *reinterpret_cast<const ModuleStateView*>(bytes()); }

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

// One input and one output stream around two buffers, as the host hands them to process.
struct Streams {
  lumo_v2_buffer in_buf{};
  lumo_v2_buffer out_buf{};
  lumo_v2_stream in_stream{};
  lumo_v2_stream out_stream{};
  lumo_v2_stream* in[1] = {&in_stream};
  lumo_v2_stream* out[1] = {&out_stream};

  Streams(uint8_t* in_data, uint32_t in_actual, uint32_t in_max, uint8_t* out_data,
          uint32_t out_max, bool eos) {
    in_buf = {in_data, in_actual, in_max};
    out_buf = {out_data, 0xDEADu, out_max};
    in_stream.flags = eos ? LUMO_STREAM_EOS : 0u;
    in_stream.buffers = &in_buf;
    out_stream.buffers = &out_buf;
  }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  lumo_v2_result run(Instance& inst) { return inst.ops()->process(inst.get(), in, out); }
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
