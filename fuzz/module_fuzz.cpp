// Drives a live module instance, loaded with dlopen through the platform library as a host
// loads it, with a sequence of operations read from the input: property lists to set and to
// get, the output-width parameter, frames to process (random bytes or verbatim frames built
// for the configured stream), end and init again. Allocation failures are injected at init.
// Every payload and buffer lives in an exact-size heap block; after every operation the
// instance holds exactly its two heap blocks, and nothing once it has ended.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "test_host.h"

namespace {

using namespace module_host;

// Reads the input front to back; past its end every value is 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  // At the end the position stops moving and the result is 0, so every later draw takes its zero
  // branch: a test such as u8() < 8 then holds.
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  bool flag() { return (u8() & 1u) != 0; }
  void bytes(uint8_t* dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = u8();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "module_fuzz: %s\n", what);
  std::abort();
}

// Heap blocks of exact sizes, owned for one operation.
class Blocks {
 public:
  // A size of 0 still gets one byte. The contents start uninitialised, so a caller that needs
  // defined bytes clears them. The returned pointer stays good while more blocks are added, since
  // a growing vector moves the owners and not the arrays.
  uint8_t* take(size_t size) {
    blocks_.emplace_back(new uint8_t[size != 0 ? size : 1]);
    return blocks_.back().get();
  }
  uint8_t* copy(const void* src, size_t size) {
    uint8_t* p = take(size);
    // An empty vector may give a null data pointer, which memcpy must not be given even for no
    // bytes.
    if (size != 0) std::memcpy(p, src, size);
    return p;
  }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

constexpr uint32_t kMaxPayload = 96;
constexpr uint32_t kMaxFrameBytes = 4096;
constexpr uint32_t kMaxOutputBytes = 4 * 8 * kFrameLength;
constexpr uint32_t kMaxOps = 24;
constexpr uint32_t kMaxEntries = 4;

const uint32_t kSetIds[] = {LUMO_V2_EVENT_CALLBACK_INFO, LUMO_V2_PORT_COUNTS,
                            LUMO_V2_PROPERTY_10003,      LUMO_V2_INPUT_MEDIA_FORMAT,
                            LUMO_V2_PROPERTY_20001,      LUMO_V2_INPUT_MEDIA_FORMAT};
const uint32_t kGetIds[] = {
    LUMO_V2_INSTANCE_SIZE,  LUMO_V2_PROPERTY_1,     LUMO_V2_PROPERTY_2,
    LUMO_V2_PROPERTY_3,     LUMO_V2_PROPERTY_4,     LUMO_V2_INTERFACE_EXTENSIONS,
    LUMO_V2_PROPERTY_30002, LUMO_V2_PROPERTY_30003, LUMO_V2_OUTPUT_MEDIA_FORMAT};

// Seven draws in eight take a listed id; the others read a raw 32-bit id, which may be one the
// module does not know.
uint32_t pick_id(Reader& r, const uint32_t* ids, size_t count) {
  const uint8_t choice = r.u8();
  return choice < 224 ? ids[choice % count] : r.u32();
}

lumo_v2_input_media_format fuzzed_format(Reader& r) {
  const uint8_t depths[] = {16, 24, 16, 24, 20, 32, 0, 8};
  lumo_v2_input_media_format f =
      make_imf(depths[r.u8() % 8], static_cast<uint8_t>(r.u8() % 10), r.u32());
  const uint8_t frame = r.u8();
  // Draws below 200 give 1 to 64 samples (130 gives 1 + 130 % 64 = 3), the next 50 the full frame
  // length, and the last 6 an arbitrary value.
  f.samples_per_frame = frame < 200 ? 1u + frame % 64u : frame < 250 ? kFrameLength : r.u32();
  f.history_mult = r.u8();
  f.history_init = r.u8();
  f.rice_limit = r.u8();
  if (r.u8() < 16) f.data_format = r.u32();
  return f;
}

// A payload of the given record, cut or padded to a fuzzed length, in an exact-size block.
lumo_v2_property payload_property(Reader& r, Blocks& blocks, uint32_t id, const void* record,
                                  size_t record_size) {
  const uint8_t choice = r.u8();
  uint32_t len = static_cast<uint32_t>(record_size);
  if (choice >= 192) len = r.u8() % kMaxPayload;
  uint8_t* data = blocks.take(len);
  // With a 12-byte record and len 20, the copy fills 12 bytes and this leaves the other 8 zero;
  // with len 5 only the first 5 are copied.
  std::memset(data, 0, len);
  std::memcpy(data, record, len < record_size ? len : record_size);
  const bool null_data = r.u8() < 8;
  return property(id, null_data ? nullptr : data, len, len, port(r.flag(), r.flag(), r.u8() % 3));
}

// Adds up to four entries, repeats allowed. Their payloads live in blocks, which has to outlive
// the use of the list.
void build_set_list(Reader& r, Blocks& blocks, Host& host, PropertyList& list) {
  const uint32_t count = r.u8() % (kMaxEntries + 1);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = pick_id(r, kSetIds, sizeof kSetIds / sizeof kSetIds[0]);
    if (id == LUMO_V2_EVENT_CALLBACK_INFO) {
      lumo_v2_event_callback cb = host.registration();
      if (r.u8() < 16) cb.callback_fn = nullptr;
      list.entries.push_back(payload_property(r, blocks, id, &cb, sizeof cb));
    } else if (id == LUMO_V2_INPUT_MEDIA_FORMAT) {
      const lumo_v2_input_media_format f = fuzzed_format(r);
      list.entries.push_back(payload_property(r, blocks, id, &f, sizeof f));
    } else {
      lumo_v2_port_counts pc{r.u8() % 3u, r.u8() % 3u};
      list.entries.push_back(payload_property(r, blocks, id, &pc, sizeof pc));
    }
  }
}

void set_properties(Reader& r, Blocks& blocks, Instance& inst, Host& host) {
  PropertyList list;
  build_set_list(r, blocks, host, list);
  // Refusing a list is a valid answer, so the result is dropped; the block count taken after the
  // operation is what gets checked.
  static_cast<void>(inst.set_properties(list));
}

// An extension list that fills its block with well-formed entries; num_extensions may claim
// more than the block holds.
uint8_t* extension_list(Reader& r, Blocks& blocks, uint32_t size) {
  uint8_t* data = blocks.take(size);
  std::memset(data, 0, size);
  uint32_t at = LUMO_V2_INTF_EXTN_ENTRIES_OFFSET;
  for (; at + sizeof(lumo_v2_intf_extn) <= size; at += sizeof(lumo_v2_intf_extn)) {
    lumo_v2_intf_extn e{};
    e.id = r.flag() ? LUMO_V2_INTF_EXTN_10925 : r.u32();
    const uint32_t room = r.u8() % 12;
    e.payload = {r.u8() < 32 ? nullptr : blocks.take(room), 0, room};
    std::memcpy(data + at, &e, sizeof e);
  }
  // The test comes first because the unsigned subtraction would wrap for a block shorter than the
  // offset.
  const uint32_t fits = size < LUMO_V2_INTF_EXTN_ENTRIES_OFFSET
                            ? 0
                            : (size - static_cast<uint32_t>(LUMO_V2_INTF_EXTN_ENTRIES_OFFSET)) /
                                  static_cast<uint32_t>(sizeof(lumo_v2_intf_extn));
  const uint32_t claimed = r.u8() < 224 ? fits : r.u32();
  if (size >= 4) std::memcpy(data, &claimed, 4);
  return data;
}

void get_properties(Reader& r, Blocks& blocks, Instance* inst) {
  PropertyList list;
  const uint32_t count = r.u8() % (kMaxEntries + 1);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = pick_id(r, kGetIds, sizeof kGetIds / sizeof kGetIds[0]);
    const uint32_t size = r.u8() % kMaxPayload;
    uint8_t* data =
        id == LUMO_V2_INTERFACE_EXTENSIONS ? extension_list(r, blocks, size) : blocks.take(size);
    if (r.u8() < 8) data = nullptr;
    // The third argument is drawn apart from size, so it can be as much as 255 and larger than the
    // block.
    list.entries.push_back(property(id, data, r.u8(), size, port(r.flag(), r.flag(), r.u8() % 3)));
  }
  if (inst != nullptr) {
    static_cast<void>(inst->get_properties(list));
  } else {
    static_cast<void>(loaded().get_static_properties(nullptr, list.get()));
  }
}

void params(Reader& r, Blocks& blocks, Instance& inst) {
  const uint32_t size = r.u8() % 64;
  uint8_t* data = blocks.take(size);
  r.bytes(data, size);
  // Purely random bytes would seldom form a plausible payload, so half of the long enough ones get
  // a bit depth at offset 20 and, at offset 12, the number of 2-byte units after the first 24
  // bytes: size 40 gives 8.
  if (size >= 24 && r.flag()) {
    const uint32_t bits[] = {16, 32, 24, 17, 15, 0};
    std::memcpy(data + 20, &bits[r.u8() % 6], 4);
    const uint32_t n = (size - 24) / 2;
    std::memcpy(data + 12, &n, 4);
  }
  // The amount taken off is at most size, so the middle value stays within 0 to size: size 10 and
  // a draw of 25 give 10 - 25 % 11 = 7.
  lumo_v2_buffer buf{r.u8() < 8 ? nullptr : data, size - (r.u8() < 32 ? r.u8() % (size + 1) : 0),
                     size};
  const lumo_v2_port_info p = port(true, false);
  const uint32_t id = r.u8() < 240 ? LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE : r.u32();
  if (r.flag()) {
    static_cast<void>(inst.ops()->set_param(inst.get(), id, r.u8() < 8 ? nullptr : &p,
                                            r.u8() < 8 ? nullptr : &buf));
  } else {
    static_cast<void>(inst.ops()->get_param(inst.get(), id, nullptr, r.u8() < 8 ? nullptr : &buf));
  }
}

void process(Reader& r, Blocks& blocks, Instance& inst) {
  const alac_dec_module& s = inst.state();
  std::vector<uint8_t> frame;
  // A channel count of 0 means there is no stream to build a frame for, so random bytes are used.
  // Otherwise n runs from 0 to one sample more than the configured frame length.
  if (r.flag() && s.config.channel_count != 0) {
    // A verbatim frame for the configured stream, with a fuzzed sample count.
    const uint32_t n = r.u16() % (s.config.samples_per_frame + 2);
    const uint32_t bits = s.config.sample_bits;
    std::vector<std::vector<int32_t>> channels(s.config.channel_count,
                                               std::vector<int32_t>(n < 512 ? n : 512));
    for (auto& ch : channels) {
      for (int32_t& v : ch) v = static_cast<int32_t>(r.u32());
    }
    frame = verbatim_frame(bits, channels, r.u8() < 224);
  } else {
    frame.resize(r.u16() % kMaxFrameBytes);
    r.bytes(frame.data(), frame.size());
  }
  const uint32_t present = static_cast<uint32_t>(frame.size());
  uint8_t* in = blocks.copy(frame.data(), frame.size());
  const bool eos = r.flag();
  // One time in four the stated capacity may exceed the block, by up to 255 bytes, so a module
  // reading by capacity instead of by present length would overrun it.
  const uint32_t in_max = present + (r.u8() < 64 ? r.u8() : 0);

  const uint32_t item = s.config.sample_bits == 24 || s.out_format.bits_per_sample > 16 ? 4 : 2;
  const uint64_t needed =
      static_cast<uint64_t>(item) * s.config.channel_count * s.config.samples_per_frame;
  // The size lands within -128 to +127 bytes of the need, around the edge between too small and
  // enough: 2 channels of 100 samples at 2 bytes need 400, and a byte of 0xF8 gives 392.
  int64_t out_size = static_cast<int64_t>(needed) + static_cast<int8_t>(r.u8());
  if (r.u8() < 16) out_size = r.u32() % kMaxOutputBytes;
  if (out_size < 0) out_size = 0;
  if (out_size > kMaxOutputBytes) out_size = kMaxOutputBytes;
  uint8_t* out = blocks.take(static_cast<size_t>(out_size));

  Streams io(r.u8() < 4 ? nullptr : in, present, in_max, r.u8() < 4 ? nullptr : out,
             static_cast<uint32_t>(out_size), eos);
  const lumo_v2_result result = io.run(inst);
  if (result == LUMO_OK && io.out_buf.actual_data_len != 0xDEADu &&
      io.out_buf.actual_data_len > static_cast<uint64_t>(out_size)) {
    fail("process reports more output than the buffer holds");
  }
  if (result == LUMO_OK && io.in_buf.actual_data_len > present) {
    fail("process reports more input consumed than present");
  }
}

void expect_blocks(uint32_t want) {
  if (hooks().live_blocks() != want) fail("heap blocks held do not match the instance state");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  const uint32_t baseline = hooks().live_blocks();
  hooks().reset_allocations();
  hooks().clear_messages();
  Host host;
  // Input that has run out reads as 0, so an empty input refuses all nine ids with UINT32_MAX.
  for (uint32_t id = 0; id < 9; ++id) {
    if (r.u8() < 24) host.refuse(id, r.u8() % 3 == 0 ? UINT32_MAX : 1);
  }
  if (r.u8() < 32) {
    Blocks blocks;
    get_properties(r, blocks, nullptr);
  }

  auto instance = std::make_unique<Instance>();
  bool live = false;
  {
    hooks().fail_allocation(r.u8() % 4);
    Blocks blocks;
    PropertyList init_list;
    lumo_v2_event_callback cb = host.registration();
    if (r.u8() < 224) init_list.entries.push_back(property_of(LUMO_V2_EVENT_CALLBACK_INFO, &cb));
    build_set_list(r, blocks, host, init_list);
    live = instance->init(r.u8() < 240 ? init_list.get() : nullptr) == LUMO_OK;
    // Disarms a failure that init did not reach, so that it cannot strike a later init.
    hooks().fail_allocation(0);
    // A refused init has to leave nothing behind. The payload blocks are still alive here, so the
    // count must not include the harness's own memory.
    expect_blocks(baseline + (live ? 2 : 0));
  }

  // Stopping at the end of the input avoids repeating operation 0 on zeros; the limit also ends a
  // run in which init keeps failing, since that path reads no input.
  for (uint32_t op = 0; op < kMaxOps && !r.empty(); ++op) {
    // Freed at the end of each round, so a pointer the module kept to a payload would dangle and a
    // sanitizer could report its use.
    Blocks blocks;
    if (!live) {
      live = instance->init(nullptr) == LUMO_OK;
      expect_blocks(baseline + (live ? 2 : 0));
      continue;
    }
    // Values 4 to 6 fall to the default, so three values in eight process a frame.
    switch (r.u8() % 8) {
      case 0:
      case 1:
        set_properties(r, blocks, *instance, host);
        break;
      case 2:
        get_properties(r, blocks, instance.get());
        break;
      case 3:
        params(r, blocks, *instance);
        break;
      case 7: {
        // end empties ops: the second call goes through the table as the host kept it.
        const lumo_v2_ops* ops = instance->ops();
        static_cast<void>(ops->end(instance->get()));
        if (r.flag()) static_cast<void>(ops->end(instance->get()));
        live = false;
        expect_blocks(baseline);
        break;
      }
      default:
        process(r, blocks, *instance);
        break;
    }
    if (live) expect_blocks(baseline + 2);
    host.events.clear();
  }
  // Destroys the instance whether it is live or has ended; both must return to the baseline.
  instance.reset();
  expect_blocks(baseline);
  return 0;
}
