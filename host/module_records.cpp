/*
 * Builds the zero-initialised records that go to the module and keeps copies of what comes back.
 * The builders store the pointers they are given and copy no payload. In the other direction
 * on_event turns a callback into a RecordedEvent with its own bytes, which word() and
 * media_format() can read after the callback has returned.
 */
#include "module_records.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "alac_dec_lumo_v2.h"

namespace alac_host {

std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  // Text beyond 511 characters is cut; vsnprintf still terminates it.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

lumo_v2_port_info port(bool valid, bool input, uint32_t index) {
  lumo_v2_port_info p{};
  p.is_valid = valid ? 1 : 0;
  p.is_input_port = input ? 1 : 0;
  p.port_index = index;
  return p;
}

lumo_v2_property property(uint32_t id, void* data, uint32_t actual, uint32_t max,
                          lumo_v2_port_info port_info) {
  lumo_v2_property p{};
  p.id = id;
  p.payload.data_ptr = static_cast<uint8_t*>(data);
  p.payload.actual_data_len = actual;
  p.payload.max_data_len = max;
  p.port_info = port_info;
  return p;
}

lumo_v2_property_list* PropertyList::get() {
  // Count and pointer are taken afresh on each call, because adding to entries may move its
  // storage. The returned list is good until entries changes again.
  list.count = static_cast<uint32_t>(entries.size());
  list.entries = entries.empty() ? nullptr : entries.data();
  return &list;
}

lumo_v2_input_media_format input_media_format(const StreamConfig& config, uint32_t format_id,
                                              uint32_t config_tail) {
  lumo_v2_input_media_format f{};
  f.data_format = LUMO_DATA_FORMAT_CODED;
  f.format_id = format_id;
  f.samples_per_frame = config.samples_per_frame;
  f.format_version = config.format_version;
  f.sample_bits = config.sample_bits;
  f.history_mult = config.history_mult;
  f.history_init = config.history_init;
  f.rice_limit = config.rice_limit;
  f.channel_count = config.channel_count;
  f.run_limit = config.run_limit;
  f.frame_byte_limit = config.frame_byte_limit;
  f.mean_bitrate = config.mean_bitrate;
  f.sampling_rate = config.sampling_rate;
  f.config_tail = config_tail;
  return f;
}

std::vector<uint8_t> bits_param(uint32_t bits, uint32_t entries, uint8_t fill) {
  // The size is computed in size_t so that a large entry count does not wrap in 32 bits. With 3
  // entries the payload is the head plus 6 bytes.
  std::vector<uint8_t> p(
      ALAC_DEC_BITS_PARAM_HEAD_BYTES + size_t{ALAC_DEC_BITS_PARAM_ENTRY_BYTES} * entries, fill);
  std::memcpy(p.data() + ALAC_DEC_BITS_PARAM_COUNT_OFFSET, &entries, sizeof entries);
  std::memcpy(p.data() + ALAC_DEC_BITS_PARAM_VALUE_OFFSET, &bits, sizeof bits);
  return p;
}

lumo_v2_result query_instance_size(lumo_v2_get_static_properties_fn get_static_properties,
                                   uint32_t* size) {
  uint32_t answer = 0;
  // The actual length starts at 0, so the query has to raise it to 4 to show that it wrote an
  // answer. LUMO_OK with the length left at 0 gives size 0.
  lumo_v2_property p = property(LUMO_V2_INSTANCE_SIZE, &answer, 0, sizeof answer);
  lumo_v2_property_list list{1, &p};
  const lumo_v2_result result = get_static_properties(nullptr, &list);
  *size = result == LUMO_OK && p.payload.actual_data_len == sizeof answer ? answer : 0;
  return result;
}

Streams::Streams(uint8_t* in_data, uint32_t in_actual, uint32_t in_max, uint8_t* out_data,
                 uint32_t out_actual, uint32_t out_max, bool eos) {
  // The streams point at buffers inside this same object, so a copy would refer to the original's
  // members; hence the deleted copy operations.
  in_buf = {in_data, in_actual, in_max};
  out_buf = {out_data, out_actual, out_max};
  in_stream.flags = eos ? LUMO_STREAM_EOS : 0u;
  in_stream.buffers = &in_buf;
  out_stream.buffers = &out_buf;
}

uint32_t RecordedEvent::word(size_t index) const {
  uint32_t v = 0;
  // Index 1 needs 8 payload bytes; with 7 the result is 0, not a partial word. The memcpy avoids
  // any alignment demand on the bytes.
  if (payload.size() >= sizeof v * (index + 1)) {
    std::memcpy(&v, payload.data() + sizeof v * index, sizeof v);
  }
  return v;
}

lumo_v2_media_format RecordedEvent::media_format() const {
  lumo_v2_media_format f{};
  if (payload.size() >= sizeof f) std::memcpy(&f, payload.data(), sizeof f);
  return f;
}

lumo_v2_result EventRecorder::answer(const RecordedEvent&) {
  return LUMO_OK;
}

lumo_v2_result EventRecorder::on_event(void* context, uint32_t event_id, lumo_v2_event_info* info) {
  auto* self = static_cast<EventRecorder*>(context);
  if (self == nullptr || info == nullptr) return LUMO_BAD_PARAM;
  RecordedEvent e;
  e.id = event_id;
  e.port_info = info->port_info;
  e.data_ptr = info->payload.data_ptr;
  e.actual_len = info->payload.actual_data_len;
  e.max_len = info->payload.max_data_len;
  // Only the copy is cut: a 300-byte event keeps 256 bytes of payload, while actual_len still says
  // 300.
  const uint32_t kept = e.actual_len < kMaxRecordedPayload ? e.actual_len : kMaxRecordedPayload;
  if (e.data_ptr != nullptr && kept > 0) e.payload.assign(e.data_ptr, e.data_ptr + kept);
  // An override of answer() sees the complete event, but it is not yet in events and its answered
  // field still holds the default.
  e.answered = self->answer(e);
  self->events.push_back(std::move(e));
  return self->events.back().answered;
}

}  // namespace alac_host
