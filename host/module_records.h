// The records a substitute host hands to the module and the events it gets back: property
// lists, the input media format built from a stream configuration, the output-width parameter,
// the streams of one process call, and an event callback that records every event.
//
// Every record points at memory its caller keeps alive for the call it is handed to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "alac_format.h"  // StreamConfig
#include "lumo_v2_api.h"

namespace alac_host {

// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

lumo_v2_port_info port(bool valid, bool input, uint32_t index = 0);

lumo_v2_property property(uint32_t id, void* data, uint32_t actual, uint32_t max,
                          lumo_v2_port_info port_info = {});

// A property whose payload is one whole record.
template <typename T>
lumo_v2_property property_of(uint32_t id, T* record, lumo_v2_port_info port_info = {}) {
  return property(id, record, sizeof(T), sizeof(T), port_info);
}

// A property list over a vector of entries that the list itself keeps.
struct PropertyList {
  std::vector<lumo_v2_property> entries;
  lumo_v2_property_list list{};

  PropertyList() = default;
  PropertyList(std::initializer_list<lumo_v2_property> init) : entries(init) {}
  lumo_v2_property_list* get();
};

// The payload of LUMO_V2_INPUT_MEDIA_FORMAT describing the stream of config.
lumo_v2_input_media_format input_media_format(const StreamConfig& config, uint32_t format_id = 0,
                                              uint32_t config_tail = 0);

// The payload of LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE: the head with `entries` and `bits`, then
// `entries` two-byte entries; every other byte is `fill`.
std::vector<uint8_t> bits_param(uint32_t bits, uint32_t entries = 0, uint8_t fill = 0);

// Asks the static query for the instance size; *size is 0 unless a whole u32 was answered.
lumo_v2_result query_instance_size(lumo_v2_get_static_properties_fn get_static_properties,
                                   uint32_t* size);

// One input and one output stream around one buffer each, as process receives them.
struct Streams {
  lumo_v2_buffer in_buf{};
  lumo_v2_buffer out_buf{};
  lumo_v2_stream in_stream{};
  lumo_v2_stream out_stream{};
  lumo_v2_stream* in[1] = {&in_stream};
  lumo_v2_stream* out[1] = {&out_stream};

  Streams(uint8_t* in_data, uint32_t in_actual, uint32_t in_max, uint8_t* out_data,
          uint32_t out_actual, uint32_t out_max, bool eos);
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  lumo_v2_result run(lumo_v2_instance* instance) {
    return instance->ops->process(instance, in, out);
  }
};

struct RecordedEvent {
  uint32_t id = 0;
  lumo_v2_port_info port_info{};
  const uint8_t* data_ptr = nullptr;
  uint32_t actual_len = 0;
  uint32_t max_len = 0;
  std::vector<uint8_t> payload;  // copied during the callback, at most kMaxRecordedPayload
  lumo_v2_result answered = LUMO_OK;

  // The u32 at index (0 when the payload is shorter), and the payload as a media format.
  uint32_t word(size_t index = 0) const;
  lumo_v2_media_format media_format() const;
};

// Event payloads are small records; anything longer is cut when it is recorded.
constexpr uint32_t kMaxRecordedPayload = 256;

// The host side of the event callback: records each event, then answers it.
class EventRecorder {
 public:
  std::vector<RecordedEvent> events;

  EventRecorder() = default;
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;
  virtual ~EventRecorder() = default;

  lumo_v2_event_callback registration() { return {&EventRecorder::on_event, this}; }
  // The callback function itself; its context is the recorder.
  static lumo_v2_result on_event(void* context, uint32_t event_id, lumo_v2_event_info* info);

 protected:
  // The answer to an event, asked before it is kept; every event is accepted here.
  virtual lumo_v2_result answer(const RecordedEvent& event);
};

}  // namespace alac_host
