// Smoke run of alac_dec_lumo_v2.so through its exported entries and operation table: create,
// configure, decode one frame, end. The module's full suite lives in the module_*_test files.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bit_writer.h"
#include "lumo_v2_api.h"
#include "tarn_platform_test.h"

namespace {

using namespace alac_test;

// Drives the module the way a host would and compares what comes back with fixed numbers. The test
// asks for the instance size, allocates that memory itself, and passes property lists built by
// property() to the module. During those calls the module calls record_event, which appends an
// Event to the vector given as context. The order matters: size query, init, format, output bits,
// process, end, and only then dlclose.
struct Event {
  uint32_t id;
  uint32_t value;  // first word of the payload
};

// Copies values out during the call, keeping no pointer to the payload. The payload must hold at
// least four bytes, or eight for a bandwidth event. Event id 1 is recorded as 0 whatever it
// carries.
lumo_v2_result record_event(void* context, uint32_t event_id, lumo_v2_event_info* info) {
  uint32_t value = 0;
  std::memcpy(&value, info->payload.data_ptr, sizeof value);
  static_cast<std::vector<Event>*>(context)->push_back({event_id, event_id == 1 ? 0 : value});
  if (event_id == LUMO_V2_EVENT_BW_CHANGE) {
    // A bandwidth payload starts with fixed_bw, so the second word, stream_bw, replaces the value
    // just stored.
    std::memcpy(&static_cast<std::vector<Event>*>(context)->back().value,
                info->payload.data_ptr + sizeof(uint32_t), sizeof(uint32_t));
  }
  return LUMO_OK;
}

// Borrows data without copying it, so the caller's variable must outlive the call that uses the
// property.
lumo_v2_property property(uint32_t id, void* data, uint32_t bytes) {
  lumo_v2_property p = {};
  p.id = id;
  p.payload.data_ptr = static_cast<uint8_t*>(data);
  p.payload.actual_data_len = bytes;
  p.payload.max_data_len = bytes;
  return p;
}

TEST(ModuleSmoke, DecodesOneFrameAndGivesEverythingBack) {
  void* so = dlopen(ALAC_DEC_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  auto get_static = reinterpret_cast<lumo_v2_get_static_properties_fn>(
      dlsym(so, ALAC_DEC_LUMO_V2_GET_STATIC_PROPERTIES));
  auto init = reinterpret_cast<lumo_v2_init_fn>(dlsym(so, ALAC_DEC_LUMO_V2_INIT));
  ASSERT_NE(get_static, nullptr);
  ASSERT_NE(init, nullptr);

  uint32_t instance_size = 0;
  lumo_v2_property size_prop = property(LUMO_V2_INSTANCE_SIZE, &instance_size, 4);
  lumo_v2_property_list size_list = {1, &size_prop};
  ASSERT_EQ(get_static(nullptr, &size_list), LUMO_OK);
  // The size is pinned only for 32-bit builds, since the instance holds pointers and grows with
  // their width.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(instance_size, 140u);
  }

  const uint32_t blocks_before = tarn_platform_live_blocks();
  // 64-bit elements keep the block 8-byte aligned, and the division rounds up: 140 bytes become 18
  // elements, or 144 bytes.
  std::vector<uint64_t> memory((instance_size + 7) / 8);
  auto* instance = reinterpret_cast<lumo_v2_instance*>(memory.data());
  std::vector<Event> events;
  // The module reports through this pointer after init too, so events must outlive the instance.
  lumo_v2_event_callback callback = {record_event, &events};
  lumo_v2_property cb_prop = property(LUMO_V2_EVENT_CALLBACK_INFO, &callback, sizeof callback);
  lumo_v2_property_list init_list = {1, &cb_prop};
  ASSERT_EQ(init(instance, &init_list), LUMO_OK);
  ASSERT_NE(instance->ops, nullptr);
  // Init holds two platform blocks; the count after end must be back at the baseline.
  EXPECT_EQ(tarn_platform_live_blocks(), blocks_before + 2);

  lumo_v2_input_media_format format = {};
  format.data_format = LUMO_DATA_FORMAT_CODED;
  format.samples_per_frame = 4096;
  format.sample_bits = 24;
  format.history_mult = 40;
  format.history_init = 10;
  format.rice_limit = 14;
  format.channel_count = 2;
  format.run_limit = 255;
  format.sampling_rate = 48000;
  lumo_v2_property fmt_prop = property(LUMO_V2_INPUT_MEDIA_FORMAT, &format, sizeof format);
  lumo_v2_property_list fmt_list = {1, &fmt_prop};
  ASSERT_EQ(instance->ops->set_properties(instance, &fmt_list), LUMO_OK);

  // Output bits 32: 24-bit samples come out as Q27 words.
  uint8_t param[24] = {};
  const uint32_t bits = 32;
  // The value sits at byte offset 20; the rest of the 24-byte payload stays zero, including the
  // entry count.
  std::memcpy(param + 20, &bits, sizeof bits);
  lumo_v2_buffer param_buf = {param, sizeof param, sizeof param};
  lumo_v2_port_info port = {1, 0, {0, 0}, 0};
  ASSERT_EQ(
      instance->ops->set_param(instance, LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE, &port, &param_buf),
      LUMO_OK);

  // Events from init through set_param accumulate here in order, as nothing clears the vector.
  // 32768 equals 4096 samples x 2 channels x 4 bytes.
  const std::vector<Event> expected_events = {
      {LUMO_V2_EVENT_KPPS_CHANGE, 50000},      {LUMO_V2_EVENT_BW_CHANGE, 0x100000},
      {LUMO_V2_EVENT_THRESHOLD_CHANGE, 32784}, {LUMO_V2_EVENT_THRESHOLD_CHANGE, 32768},
      {LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE, 0}, {LUMO_V2_EVENT_THRESHOLD_CHANGE, 32768}};
  // Stops on a mismatch, so the loop can't index past expected_events.
  ASSERT_EQ(events.size(), expected_events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].id, expected_events[i].id) << "event " << i;
    EXPECT_EQ(events[i].value, expected_events[i].value) << "event " << i;
  }

  // One verbatim pair element of two samples per channel, then the end tag.
  const uint32_t left[2] = {0x7FFFFF, 0x800000};
  // With the left channel's 24-bit extremes, -1 and 1 here expose wrong sign extension.
  const uint32_t right[2] = {0xFFFFFF, 0x000001};
  BitWriter w;
  AudioHeader header;
  header.tag = kTagPair;
  header.has_sample_count = true;
  // Overrides the configured 4096 samples, making this a short frame.
  header.sample_count = 2;
  header.verbatim = true;
  put_audio_header(w, header);
  for (int k = 0; k < 2; ++k) {
    w.put(left[k], 24);
    w.put(right[k], 24);
  }
  put_end(w);
  std::vector<uint8_t> frame = w.bytes();

  // Room for a full frame, filled with a marker byte that reveals writes past the short one.
  std::vector<uint8_t> pcm(4 * 2 * 4096, 0xCD);
  lumo_v2_buffer in_buf = {frame.data(), static_cast<uint32_t>(frame.size()),
                           static_cast<uint32_t>(frame.size())};
  lumo_v2_buffer out_buf = {pcm.data(), 0, static_cast<uint32_t>(pcm.size())};
  lumo_v2_stream in_stream = {0, {0, 0, 0}, &in_buf};
  lumo_v2_stream out_stream = {0, {0, 0, 0}, &out_buf};
  lumo_v2_stream* inputs[] = {&in_stream};
  lumo_v2_stream* outputs[] = {&out_stream};
  ASSERT_EQ(instance->ops->process(instance, inputs, outputs), LUMO_OK);
  EXPECT_EQ(in_buf.actual_data_len, frame.size());
  ASSERT_EQ(out_buf.actual_data_len, 16u);
  // Each sample is sign-extended and shifted left by 4, so 0x800000 becomes 0xF8000000. Output is
  // left, left, right, right, although the frame interleaves the channels.
  const int32_t expected_pcm[4] = {0x07FFFFF0, static_cast<int32_t>(0xF8000000u),
                                   static_cast<int32_t>(0xFFFFFFF0u), 0x10};
  int32_t got[4];
  std::memcpy(got, pcm.data(), sizeof got);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], expected_pcm[i]) << "item " << i;
  EXPECT_EQ(pcm[16], 0xCD) << "nothing written past the frame";

  // Ensures the last message read below comes from end.
  tarn_platform_clear_messages();
  EXPECT_EQ(instance->ops->end(instance), LUMO_OK);
  EXPECT_EQ(instance->ops, nullptr);
  EXPECT_EQ(tarn_platform_live_blocks(), blocks_before);
  const tarn_platform_message* last = tarn_platform_last_message();
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->text, "alac_dec_lumov2 End done");
  EXPECT_STREQ(last->file, "CAlacDecoderLib");
  EXPECT_EQ(last->level, 2u);
  dlclose(so);
}

}  // namespace
