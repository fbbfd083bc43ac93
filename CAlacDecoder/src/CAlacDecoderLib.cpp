// The ALAC decoder module: the host-facing shell around one ALACDecoder.
//
// A host asks the static properties, supplies instance memory and calls alac_dec_lumo_v2_init,
// which lays alac_dec_module out in it, takes the work block and the decoder object from heap 0
// and installs the operation table. The input media format configures the decoder and announces
// port thresholds, the output format and the bandwidth through the host's callback; process
// decodes one frame per call straight into the host's output buffer, each sample stored once as
// the word the host asked for. Nothing allocates after init; everything runs on the host's
// thread.
//
// Host data is trusted up to each buffer's actual_data_len and is read with memcpy, since the
// host gives no alignment for payload bytes; answers are written only after max_data_len has
// been checked.
#include "CAlacDecoderLib.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "alac_intops.h"

namespace {

// Payload sizes and offsets, in bytes.
constexpr uint32_t kU32Bytes = sizeof(uint32_t);
constexpr uint32_t kInputFormatIdEnd = offsetof(lumo_v2_input_media_format, samples_per_frame);
constexpr uint32_t kInputFormatBytes = sizeof(lumo_v2_input_media_format);
constexpr uint32_t kOutputFormatBytes = sizeof(lumo_v2_media_format);
constexpr uint32_t kProperty2Bytes = 2 * kU32Bytes;  // the module writes only the second word
constexpr uint32_t kFlagBytes = 1;

// Answers of the static properties.
constexpr uint32_t kInstanceSize = sizeof(alac_dec_module);
constexpr uint32_t kProperty1Value = 1024;
constexpr uint32_t kProperty3Value = 0;  // a u8 flag
constexpr uint32_t kProperty4Value = 1;  // a u8 flag
constexpr uint32_t kProperty30002Value = 131072;
constexpr uint32_t kProperty30003Value = 60;
// Extension 0x10925 answers through byte 6 of its own payload when that holds 8 bytes.
constexpr uint32_t kExtn10925FlagByte = 6;
constexpr uint32_t kExtn10925PayloadBytes = 8;

// The one port each way.
constexpr uint32_t kPortIndex = 0;
constexpr uint32_t kPortCount = 1;

// Fraction bits of the output words of 16- and 24-bit streams.
constexpr uint32_t kQFactor16 = alac::kQ15FractionBits;
constexpr uint32_t kQFactor24 = alac::kQ27FractionBits;

// Thresholds: every input frame of a channel may carry 8 bytes beyond its samples.
constexpr uint32_t kInputThresholdSlackBytes = 8;

// Bandwidth requirements by channel count and sample rate.
constexpr uint32_t kBandwidthRateLimit = 48000;
constexpr uint32_t kBandwidthStereoLow = 0x100000;
constexpr uint32_t kBandwidthStereoHigh = 0x1000000;
constexpr uint32_t kBandwidthMultichannelExtra = 0x700000;
constexpr uint8_t kBandwidthStereoChannels = 2;
static_assert(kBandwidthStereoLow == ALAC_DEC_INIT_BANDWIDTH, "init announces the stereo value");

// Channel-position codes of the decoded channels, by channel count.
constexpr uint16_t kChannelMap[alac::kMaxChannels][alac::kMaxChannels] = {
    {3},
    {1, 2},
    {3, 1, 2},
    {3, 1, 2, 7},
    {3, 1, 2, 4, 5},
    {3, 1, 2, 4, 5, 6},
    {3, 1, 2, 4, 5, 7, 6},
    {3, 13, 14, 1, 2, 4, 5, 6},
};

using alac::kOutputBits16;
constexpr uint32_t kGetParamMinBytes = 4;

// Output items: 16-bit words (Q15) or 32-bit words (Q27).
constexpr uint32_t kItem16Bytes = alac::kWord16Bytes;
constexpr uint32_t kItem32Bytes = alac::kWord32Bytes;
static_assert(kItem16Bytes == sizeof(int16_t) && kItem32Bytes == sizeof(int32_t), "");

// Frame processing.
constexpr uint32_t kEosMinBytes = 8;  // an end-of-stream piece shorter than this holds no frame
constexpr uint32_t kEndTagRoundingBits = 3 + 7;  // the frame's end tag, then round up to a byte

constexpr lumo_v2_port_info kNoPort = {0, 0, {0, 0}, 0};
constexpr lumo_v2_port_info kInputPort = {1, 1, {0, 0}, kPortIndex};
constexpr lumo_v2_port_info kOutputPort = {1, 0, {0, 0}, kPortIndex};

const lumo_v2_ops kAlacDecOps = {
    alac_dec_process,           alac_dec_end,
    alac_dec_set_param,         alac_dec_get_param,
    alac_dec_set_properties_op, alac_dec_get_properties_op,
};

alac_dec_module* module_of(lumo_v2_instance* instance) {
  return reinterpret_cast<alac_dec_module*>(instance);
}

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store_u32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}

lumo_v2_result raise_event(lumo_v2_event_fn callback_fn, void* context, uint32_t event_id,
                           const lumo_v2_port_info& port, void* payload, uint32_t payload_bytes) {
  // Guards the call through event_cb: nothing makes a host register a callback before init
  // raises its events, and an unregistered one would be a call to address 0. With no callback
  // no host listens, so the event is not raised and counts as accepted; the caller goes on as
  // after an accepted event, its message included.
  if (callback_fn == nullptr) return LUMO_OK;
  lumo_v2_event_info info = {};
  info.port_info = port;
  info.payload.data_ptr = static_cast<uint8_t*>(payload);
  info.payload.actual_data_len = payload_bytes;
  info.payload.max_data_len = payload_bytes;
  return callback_fn(context, event_id, &info);
}

// Returns true when the KPPS event went out (or was not due).
bool raise_kpps(alac_dec_module* m) {
  if (m->kpps == ALAC_DEC_KPPS) return true;
  uint32_t kpps = ALAC_DEC_KPPS;
  if (raise_event(m->event_cb.callback_fn, m->event_cb.context, LUMO_V2_EVENT_KPPS_CHANGE, kNoPort,
                  &kpps, sizeof kpps) != LUMO_OK) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Failed to raise event for KPPS change");
    return false;
  }
  ALAC_DEC_LOG(LOG_LEVEL_INFO, "alac_dec_lumov2 raised event for KPPS change %lu",
               static_cast<unsigned long>(ALAC_DEC_KPPS));
  m->kpps = ALAC_DEC_KPPS;
  return true;
}

lumo_v2_result raise_out_media_format(alac_dec_module* m) {
  const lumo_v2_result result =
      raise_event(m->event_cb.callback_fn, m->event_cb.context, LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE,
                  kOutputPort, &m->out_format, kOutputFormatBytes);
  if (result != LUMO_OK) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Failed to raise event for out media fmt change");
  } else {
    ALAC_DEC_LOG(LOG_LEVEL_INFO, "alac_dec_lumov2 raised event for out media fmt change");
  }
  return result;
}

// The decoder stores each sample as the word the host takes; it is told again whenever the
// stream's depth or the asked bits change that word (the format and the parameter may come in
// either order), which refills its stage table.
void configure_output_word(alac_dec_module* m) {
  const alac::OutputWord word =
      alac::output_word_for(m->config.sample_bits, m->out_format.bits_per_sample);
  if (m->decoder->output_word != word) m->decoder->set_output_word(word);
}

uint32_t bandwidth_for(uint8_t channels, uint32_t sample_rate) {
  uint32_t bandwidth =
      sample_rate > kBandwidthRateLimit ? kBandwidthStereoHigh : kBandwidthStereoLow;
  if (channels > kBandwidthStereoChannels) bandwidth += kBandwidthMultichannelExtra;
  return bandwidth;
}

// What one entry of a property walk leaves: the walk's result so far and whether the walk ends
// with it.
struct WalkStep {
  lumo_v2_result result;
  bool stop;
};

constexpr WalkStep go_on(lumo_v2_result result) {
  return {result, false};
}
constexpr WalkStep stop_with(lumo_v2_result result) {
  return {result, true};
}

// Takes one input media format; so_far is the walk's result before this entry.
WalkStep set_input_media_format(alac_dec_module* m, const lumo_v2_buffer* payload,
                                lumo_v2_result so_far) {
  const uint32_t length = payload->actual_data_len;
  if (length < kU32Bytes) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Set Prop: Bad param size %lu",
                 static_cast<unsigned long>(length));
    return go_on(LUMO_BAD_PARAM);
  }
  // Guards the read of the payload: a host may pass a length that passes with a null data_ptr,
  // which would be read at address 0. Refused before anything is read, ending the walk.
  if (payload->data_ptr == nullptr) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Set Prop: data_ptr of media fmt is NULL");
    return stop_with(LUMO_BAD_PARAM);
  }
  const uint32_t data_format = load_u32(payload->data_ptr);
  if (data_format != LUMO_DATA_FORMAT_CODED) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Set Prop: Unsupported Data Format %lu",
                 static_cast<unsigned long>(data_format));
    return go_on(so_far);
  }
  if (length < kInputFormatIdEnd) return go_on(so_far);
  ALAC_DEC_LOG(LOG_LEVEL_INFO, "alac_dec_lumov2 Set: Media fmt id 0x%lx",
               static_cast<unsigned long>(
                   load_u32(payload->data_ptr + offsetof(lumo_v2_input_media_format, format_id))));
  if (length < kInputFormatBytes) return go_on(so_far);

  lumo_v2_input_media_format in;
  std::memcpy(&in, payload->data_ptr, sizeof in);
  if ((in.sample_bits != alac::kDepth16 && in.sample_bits != alac::kDepth24) ||
      in.channel_count < alac::kMinChannels || in.channel_count > alac::kMaxChannels) {
    return stop_with(LUMO_BAD_PARAM);
  }
  // Guards the work buffers: they hold ALAC_DEC_FRAME_LENGTH samples per channel, and process
  // hands samples_per_frame to decode_frame as the sample count, so a longer frame length would
  // let a frame be decoded past them. Refused here like a bad depth, the configuration
  // unchanged; the decoder's own bound on element sample counts stays as the second guard.
  if (in.samples_per_frame > ALAC_DEC_FRAME_LENGTH) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Set Prop: Unsupported frame length %lu, max %lu",
                 static_cast<unsigned long>(in.samples_per_frame),
                 static_cast<unsigned long>(ALAC_DEC_FRAME_LENGTH));
    return stop_with(LUMO_BAD_PARAM);
  }

  StreamConfig* config = &m->config;
  config->samples_per_frame = in.samples_per_frame;
  config->format_version = in.format_version;
  config->sample_bits = in.sample_bits;
  config->history_mult = in.history_mult;
  config->history_init = in.history_init;
  config->rice_limit = in.rice_limit;
  config->channel_count = in.channel_count;
  config->run_limit = in.run_limit;
  config->frame_byte_limit = in.frame_byte_limit;
  config->mean_bitrate = in.mean_bitrate;
  config->sampling_rate = in.sampling_rate;
  m->config_tail = in.config_tail;
  memscpy(&m->decoder->config, sizeof(StreamConfig), config, sizeof(StreamConfig));
  configure_output_word(m);
  ALAC_DEC_LOG(LOG_LEVEL_INFO, "alac_dec_lumov2 media format for alac configured");

  const uint8_t channels = config->channel_count;
  // Input bytes counted per sample: 2 for a 16-bit stream, 4 for a 24-bit one.
  const uint32_t stream_bytes = config->sample_bits == alac::kDepth24 ? kItem32Bytes : kItem16Bytes;
  const uint32_t input_threshold =
      channels * (stream_bytes * ALAC_DEC_FRAME_LENGTH + kInputThresholdSlackBytes);
  if (alac_dec_raise_threshold(m->event_cb.callback_fn, m->event_cb.context, input_threshold, 1) !=
      LUMO_OK) {
    return stop_with(LUMO_FAILED);
  }
  const uint32_t output_threshold =
      alac::conversion_word_bytes(config->sample_bits, m->out_format.bits_per_sample) * channels *
      ALAC_DEC_FRAME_LENGTH;
  if (alac_dec_raise_threshold(m->event_cb.callback_fn, m->event_cb.context, output_threshold, 0) !=
      LUMO_OK) {
    return stop_with(LUMO_FAILED);
  }

  lumo_v2_media_format format;
  memscpy(&format, sizeof format, &m->out_format, sizeof format);
  format.num_channels = channels;
  format.q_factor = config->sample_bits == alac::kDepth24 ? kQFactor24 : kQFactor16;
  format.sample_rate = config->sampling_rate;
  for (uint32_t c = 0; c < channels; ++c) format.channel_type[c] = kChannelMap[channels - 1][c];
  // q_factor and the fields carried over are left out of the comparison.
  bool unchanged = format.num_channels == m->out_format.num_channels &&
                   format.sample_rate == m->out_format.sample_rate;
  for (uint32_t c = 0; c < channels; ++c) {
    if (format.channel_type[c] != m->out_format.channel_type[c]) unchanged = false;
  }
  if (!unchanged) {
    memscpy(&m->out_format, sizeof m->out_format, &format, sizeof format);
    if (raise_out_media_format(m) != LUMO_OK) return stop_with(LUMO_FAILED);
  }

  static_cast<void>(alac_dec_raise_bandwidth(m, bandwidth_for(channels, config->sampling_rate)));
  // Flags gathered from earlier entries are dropped and later entries are not looked at.
  return stop_with(LUMO_OK);
}

// Answers LUMO_V2_INTERFACE_EXTENSIONS; its payload errors add to the walk's result.
WalkStep get_interface_extensions(lumo_v2_buffer* payload, lumo_v2_result so_far) {
  const uint32_t length = payload->max_data_len;
  if (length < kU32Bytes) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "LUMOv2 AAC_DEC: LUMO_V2_INTERFACE_EXTENSIONS Bad param size %lu",
                 static_cast<unsigned long>(length));
    return go_on(so_far | LUMO_NEED_MORE);
  }
  // Guards the read of the extension list: a length that passes with a null data_ptr would
  // have the count read at address 0. Refused before anything is read, ending the walk.
  if (payload->data_ptr == nullptr) return stop_with(LUMO_BAD_PARAM);
  const uint32_t count = load_u32(payload->data_ptr);
  const uint64_t needed =
      LUMO_V2_INTF_EXTN_ENTRIES_OFFSET + static_cast<uint64_t>(sizeof(lumo_v2_intf_extn)) * count;
  if (needed > length) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR,
                 "LUMOv2 AAC_DEC: LUMO_V2_INTERFACE_EXTENSIONS invalid param size %lu",
                 static_cast<unsigned long>(length));
    return go_on(so_far | LUMO_NEED_MORE);
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* entry = payload->data_ptr + LUMO_V2_INTF_EXTN_ENTRIES_OFFSET +
                     static_cast<size_t>(i) * sizeof(lumo_v2_intf_extn);
    const uint32_t id = load_u32(entry + offsetof(lumo_v2_intf_extn, id));
    uint8_t supported = 0;
    if (id == LUMO_V2_INTF_EXTN_10925) {
      supported = 1;
      lumo_v2_buffer extn_payload;
      std::memcpy(&extn_payload, entry + offsetof(lumo_v2_intf_extn, payload), sizeof extn_payload);
      if (extn_payload.data_ptr != nullptr) {
        if (extn_payload.max_data_len >= kExtn10925PayloadBytes) {
          extn_payload.data_ptr[kExtn10925FlagByte] = 1;
        } else {
          ALAC_DEC_LOG(LOG_LEVEL_INFO,
                       "LUMOv2 AAC_DEC: LUMO_V2_INTERFACE_EXTENSIONS insufficient payload size "
                       "for intf_extn 0x%lx",
                       static_cast<unsigned long>(LUMO_V2_INTF_EXTN_10925));
        }
      }
    }
    entry[offsetof(lumo_v2_intf_extn, is_supported)] = supported;
    ALAC_DEC_LOG(LOG_LEVEL_INFO,
                 "LUMOv2 AAC_DEC: LUMO_V2_INTERFACE_EXTENSIONS intf_ext = 0x%lx, is_supported = %d",
                 static_cast<unsigned long>(id), static_cast<int>(supported));
  }
  return go_on(so_far);
}

// Guards the walks' reads of the list itself: a null list, or a non-empty one whose entries
// pointer is null, would be read at address 0, so both property walks refuse it untouched. An
// empty list is answered with LUMO_OK without touching entries.
bool list_is_refused(const lumo_v2_property_list* props) {
  return props == nullptr || (props->count != 0 && props->entries == nullptr);
}

void log_get_bad_size(const lumo_v2_property* prop) {
  ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Get, Param id 0x%lx Bad param size %lu",
               static_cast<unsigned long>(prop->id),
               static_cast<unsigned long>(prop->payload.max_data_len));
}

// What a payload too short for a fixed answer does: every one ends the walk with LUMO_NEED_MORE,
// kAdd added to the result so far and actual_data_len cleared, kGive given alone, kOwn given
// alone after the figure's own message.
enum class TooShort : uint8_t { kAdd, kGive, kOwn };

// A fixed answer of the property getter, also given without an instance. The value fills the
// payload's bytes value_offset .. needed - 1 (a u32 or a u8); bytes before it are left as the
// host wrote them, and actual_data_len becomes needed.
struct FixedAnswer {
  uint32_t id;
  uint32_t needed;  // max_data_len required
  uint32_t value_offset;
  uint32_t value;
  TooShort too_short;
  bool per_port;  // asked of port 0 of either direction, named by a valid port_info
};

// clang-format off
constexpr FixedAnswer kFixedAnswers[] = {
  // id                    needed           value at   value                too short      port
  {LUMO_V2_INSTANCE_SIZE,  kU32Bytes,       0,         kInstanceSize,       TooShort::kAdd,  false},
  {LUMO_V2_PROPERTY_1,     kU32Bytes,       0,         kProperty1Value,     TooShort::kAdd,  false},
  {LUMO_V2_PROPERTY_2,     kProperty2Bytes, kU32Bytes, 0,                   TooShort::kAdd,  false},
  {LUMO_V2_PROPERTY_3,     kFlagBytes,      0,         kProperty3Value,     TooShort::kAdd,  false},
  {LUMO_V2_PROPERTY_4,     kFlagBytes,      0,         kProperty4Value,     TooShort::kGive, false},
  {LUMO_V2_PROPERTY_30002, kU32Bytes,       0,         kProperty30002Value, TooShort::kGive, true},
  {LUMO_V2_PROPERTY_30003, kU32Bytes,       0,         kProperty30003Value, TooShort::kOwn,  false},
};
// clang-format on

const FixedAnswer* fixed_answer_for(uint32_t id) {
  for (const FixedAnswer& answer : kFixedAnswers) {
    if (answer.id == id) return &answer;
  }
  return nullptr;
}

WalkStep get_fixed_answer(const FixedAnswer& answer, lumo_v2_property* prop,
                          lumo_v2_result so_far) {
  lumo_v2_buffer* payload = &prop->payload;
  if (payload->max_data_len < answer.needed) {
    if (answer.too_short == TooShort::kOwn) {
      ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_lumov2 get,param id 0x%lx, bad param size %lu",
                   static_cast<unsigned long>(prop->id),
                   static_cast<unsigned long>(payload->max_data_len));
      return stop_with(LUMO_NEED_MORE);
    }
    log_get_bad_size(prop);
    if (answer.too_short == TooShort::kGive) return stop_with(LUMO_NEED_MORE);
    payload->actual_data_len = 0;
    return stop_with(so_far | LUMO_NEED_MORE);
  }
  if (answer.per_port) {
    if (prop->port_info.is_valid == 0) {
      ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_lumov2 get, port id not valid");
      return stop_with(LUMO_BAD_PARAM);
    }
    if (prop->port_info.port_index != kPortIndex) {
      ALAC_DEC_LOG(LOG_LEVEL_ERROR,
                   "alac_dec_lumov2 Get, Param id 0x%lx max input port is 1. asking for %lu",
                   static_cast<unsigned long>(prop->id),
                   static_cast<unsigned long>(prop->port_info.port_index));
      return stop_with(LUMO_BAD_PARAM);
    }
  }
  // Guards the write of the answer: a payload whose room passes may still come with a null
  // data_ptr, which would be written at address 0. Refused once the row's own checks have
  // passed and before anything is written, ending the walk.
  if (payload->data_ptr == nullptr) return stop_with(LUMO_BAD_PARAM);
  uint8_t* at = payload->data_ptr + answer.value_offset;
  if (answer.needed - answer.value_offset == kU32Bytes) {
    store_u32(at, answer.value);
  } else {
    *at = static_cast<uint8_t>(answer.value);
  }
  payload->actual_data_len = answer.needed;
  return go_on(so_far);
}

// Answers the output media format and the interface extensions, and refuses every identifier
// that has no answer.
WalkStep get_other_property(alac_dec_module* m, lumo_v2_property* prop, lumo_v2_result so_far) {
  lumo_v2_buffer* payload = &prop->payload;
  switch (prop->id) {
    case LUMO_V2_INTERFACE_EXTENSIONS:
      return get_interface_extensions(payload, so_far);
    case LUMO_V2_OUTPUT_MEDIA_FORMAT:
      if (payload->max_data_len < kOutputFormatBytes) {
        log_get_bad_size(prop);
        return stop_with(LUMO_NEED_MORE);
      }
      if (m == nullptr || m->decoder == nullptr ||
          (prop->port_info.is_valid != 0 && prop->port_info.port_index != kPortIndex)) {
        ALAC_DEC_LOG(LOG_LEVEL_ERROR,
                     "alac_dec_lumov2 Get, failed to get Param id 0x%lx due to "
                     "invalid/unexpected values",
                     static_cast<unsigned long>(prop->id));
        return stop_with(LUMO_FAILED);
      }
      // Guards the write of the answer, as for the fixed answers.
      if (payload->data_ptr == nullptr) return stop_with(LUMO_BAD_PARAM);
      memscpy(payload->data_ptr, kOutputFormatBytes, &m->out_format, kOutputFormatBytes);
      payload->actual_data_len = kOutputFormatBytes;
      return go_on(so_far);
    default:
      ALAC_DEC_LOG(LOG_LEVEL_INFO, "alac_dec_lumov2 Get property for 0x%x. Not supported.",
                   static_cast<unsigned int>(prop->id));
      payload->actual_data_len = 0;
      return go_on(so_far | LUMO_UNSUPPORTED);
  }
}

// One entry of a set walk.
WalkStep set_property(alac_dec_module* m, lumo_v2_property* prop, lumo_v2_result so_far) {
  lumo_v2_buffer* payload = &prop->payload;
  switch (prop->id) {
    case LUMO_V2_EVENT_CALLBACK_INFO:
      // 8 bytes on the 32-bit target; with 8-byte pointers the record is 16 and all of it is
      // read, so all of it must be present.
      if (payload->actual_data_len < sizeof(lumo_v2_event_callback)) {
        ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Set, param id 0x%lx Bad param size %lu",
                     static_cast<unsigned long>(prop->id),
                     static_cast<unsigned long>(payload->actual_data_len));
        return stop_with(LUMO_NEED_MORE);
      }
      if (payload->data_ptr == nullptr) {
        ALAC_DEC_LOG(LOG_LEVEL_ERROR, "data_ptr of event callback info is NULL");
        return stop_with(LUMO_BAD_PARAM);
      }
      std::memcpy(&m->event_cb, payload->data_ptr, sizeof m->event_cb);
      return go_on(so_far);
    case LUMO_V2_PORT_COUNTS: {
      if (payload->actual_data_len < sizeof(lumo_v2_port_counts)) {
        // This message has one conversion but carries the length as well.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-extra-args"
        ALAC_DEC_LOG(LOG_LEVEL_ERROR,
                     "alac_dec_lumov2 set,param id 0x%lx num of in and out ports cannot be "
                     "port than 1",
                     static_cast<unsigned long>(prop->id),
                     static_cast<unsigned long>(payload->actual_data_len));
#pragma GCC diagnostic pop
        return stop_with(LUMO_NEED_MORE);
      }
      // Guards the read of the counts: a length that passes may come with a null data_ptr,
      // which would be read at address 0. Refused before anything is read.
      if (payload->data_ptr == nullptr) {
        ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Set, param id 0x%lx data_ptr is NULL",
                     static_cast<unsigned long>(prop->id));
        return stop_with(LUMO_BAD_PARAM);
      }
      lumo_v2_port_counts counts;
      std::memcpy(&counts, payload->data_ptr, sizeof counts);
      if (counts.num_input_ports != kPortCount || counts.num_output_ports != kPortCount) {
        ALAC_DEC_LOG(LOG_LEVEL_ERROR,
                     "alac_dec_lumov2 Set, Param id 0x%lx num of in and out ports cannot be "
                     "port than 1",
                     static_cast<unsigned long>(prop->id));
        return stop_with(LUMO_BAD_PARAM);
      }
      return go_on(so_far);
    }
    case LUMO_V2_PROPERTY_10003:
    case LUMO_V2_PROPERTY_20001:
      return go_on(so_far);
    case LUMO_V2_INPUT_MEDIA_FORMAT:
      return set_input_media_format(m, payload, so_far);
    default:
      ALAC_DEC_LOG(LOG_LEVEL_INFO, "alac_dec_lumov2 Set property for 0x%x. Not supported.",
                   static_cast<unsigned int>(prop->id));
      payload->actual_data_len = 0;
      return stop_with(so_far | LUMO_UNSUPPORTED);
  }
}

// Both property walks: entries in list order, each leaving the result so far or ending the walk.
template <typename HandleEntry>
lumo_v2_result walk_properties(lumo_v2_property_list* props, HandleEntry handle_entry) {
  if (list_is_refused(props)) return LUMO_BAD_PARAM;
  lumo_v2_result result = LUMO_OK;
  for (uint32_t i = 0; i < props->count; ++i) {
    const WalkStep step = handle_entry(&props->entries[i], result);
    if (step.stop) return step.result;
    result = step.result;
  }
  return result;
}

void release_blocks_after_failed_init(alac_dec_module* m) {
  // A failing init gives the work block back before the decoder.
  tarn_atrium_memory_free(m->work_block);
  m->work_block = nullptr;
  m->decoder->~ALACDecoder();
  tarn_atrium_memory_free(m->decoder);
  m->decoder = nullptr;
}

}  // namespace

void alac_dec_log_fallback(uint32_t level, uint32_t line, const char* format, ...) {
  char text[ALAC_DEC_LOG_FALLBACK_BYTES];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a longer message to 255 characters and the terminating zero.
  if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  va_end(args);
  KOB_debug(text, level, ALAC_DEC_LOG_TAG, line);
}

lumo_v2_result alac_dec_raise_bandwidth(alac_dec_module* m, uint32_t bandwidth) {
  if (m->bw_pending == 0 && m->bandwidth == bandwidth) return LUMO_OK;
  lumo_v2_bandwidth payload = {0, bandwidth};
  const lumo_v2_result result =
      raise_event(m->event_cb.callback_fn, m->event_cb.context, LUMO_V2_EVENT_BW_CHANGE, kNoPort,
                  &payload, sizeof payload);
  if (result != LUMO_OK) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Failed to raise event for bandwidth change");
    return result;
  }
  ALAC_DEC_LOG(LOG_LEVEL_INFO, "alac_dec_lumov2 raised event for bw change %lu %lu",
               static_cast<unsigned long>(payload.fixed_bw), static_cast<unsigned long>(bandwidth));
  m->bw_pending = 0;
  m->bandwidth = bandwidth;
  return result;
}

lumo_v2_result alac_dec_raise_threshold(lumo_v2_event_fn callback_fn, void* context,
                                        uint32_t threshold, uint32_t is_input) {
  uint32_t payload = threshold;
  const lumo_v2_result result =
      raise_event(callback_fn, context, LUMO_V2_EVENT_THRESHOLD_CHANGE,
                  is_input != 0 ? kInputPort : kOutputPort, &payload, sizeof payload);
  if (result != LUMO_OK) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Failed to raise event for threshold change");
  } else {
    ALAC_DEC_LOG(LOG_LEVEL_INFO, "alac_dec_lumov2 raised event for threshold change %lu",
                 static_cast<unsigned long>(threshold));
  }
  return result;
}

lumo_v2_result alac_dec_set_properties(alac_dec_module* m, lumo_v2_property_list* props) {
  return walk_properties(props, [m](lumo_v2_property* prop, lumo_v2_result so_far) {
    return set_property(m, prop, so_far);
  });
}

lumo_v2_result alac_dec_get_properties(alac_dec_module* m, lumo_v2_property_list* props) {
  return walk_properties(props, [m](lumo_v2_property* prop, lumo_v2_result so_far) {
    const FixedAnswer* fixed = fixed_answer_for(prop->id);
    return fixed != nullptr ? get_fixed_answer(*fixed, prop, so_far)
                            : get_other_property(m, prop, so_far);
  });
}

lumo_v2_result alac_dec_set_properties_op(lumo_v2_instance* instance,
                                          lumo_v2_property_list* props) {
  if (instance == nullptr) return LUMO_BAD_PARAM;
  return alac_dec_set_properties(module_of(instance), props);
}

lumo_v2_result alac_dec_get_properties_op(lumo_v2_instance* instance,
                                          lumo_v2_property_list* props) {
  if (instance == nullptr) return LUMO_BAD_PARAM;
  return alac_dec_get_properties(module_of(instance), props);
}

lumo_v2_result alac_dec_process(lumo_v2_instance* instance, lumo_v2_stream* input[],
                                lumo_v2_stream* output[]) {
  if (instance == nullptr) return LUMO_BAD_PARAM;
  // Guards every pointer the call follows into host memory: null stream arrays, streams, buffer
  // arrays or data pointers would be read or written at address 0, so they are refused before
  // anything is read or written.
  if (input == nullptr || output == nullptr || input[0] == nullptr || output[0] == nullptr ||
      input[0]->buffers == nullptr || output[0]->buffers == nullptr ||
      input[0]->buffers[0].data_ptr == nullptr || output[0]->buffers[0].data_ptr == nullptr) {
    return LUMO_BAD_PARAM;
  }
  alac_dec_module* m = module_of(instance);
  lumo_v2_buffer* in = &input[0]->buffers[0];
  lumo_v2_buffer* out = &output[0]->buffers[0];

  if ((input[0]->flags & LUMO_STREAM_EOS) == 0) {
    if (in->actual_data_len < in->max_data_len) {
      ALAC_DEC_LOG(LOG_LEVEL_ERROR,
                   "alac_enc_lumo_v2: Input buffer is not sufficient, received=%d, required=%d ",
                   static_cast<int>(in->actual_data_len), static_cast<int>(in->max_data_len));
      out->actual_data_len = 0;
      in->actual_data_len = 0;
      return LUMO_NEED_MORE;
    }
  } else if (in->actual_data_len < kEosMinBytes) {
    ALAC_DEC_LOG(LOG_LEVEL_INFO,
                 "alac_enc_lumo_v2: End of stream reached, received=%d, required=%d",
                 static_cast<int>(in->actual_data_len), static_cast<int>(kEosMinBytes));
    in->actual_data_len = 0;
    out->actual_data_len = 0;
    return LUMO_OK;
  }

  const uint32_t samples_per_frame = m->config.samples_per_frame;
  const uint32_t channels = m->config.channel_count;
  // Guards the host's output buffer: decode_frame writes a whole frame of words whatever
  // max_data_len says, so a buffer that cannot hold them is refused before anything is decoded
  // into it. The room asked is the one announced (4 bytes a sample for every 24-bit stream).
  const uint64_t required = static_cast<uint64_t>(alac::conversion_word_bytes(
                                m->config.sample_bits, m->out_format.bits_per_sample)) *
                            channels * samples_per_frame;
  if (required > out->max_data_len) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR,
                 "alac_dec_lumov2 Process: Output buffer is not sufficient, received=%lu, "
                 "required=%lu",
                 static_cast<unsigned long>(out->max_data_len),
                 static_cast<unsigned long>(required));
    out->actual_data_len = 0;
    in->actual_data_len = 0;
    return LUMO_NEED_MORE;
  }

  // The cursor never reads past actual_data_len: bits beyond it read as zero.
  BitCursor cursor;
  bits_init(&cursor, in->data_ptr, in->actual_data_len);
  uint32_t samples = 0;
  const int32_t status =
      m->decoder->decode_frame(&cursor, out->data_ptr, samples_per_frame, channels, &samples);
  if (status != ALAC_OK) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "ALAC Lib Decode Header Corrupted - Error Code: %d",
                 static_cast<int>(status));
    return LUMO_FAILED;
  }
  ALAC_DEC_LOG(LOG_LEVEL_INFO, "samples generated  CAlacDecoder::Process = %lu",
               static_cast<unsigned long>(samples));

  // decode_frame stops in front of the frame's end tag.
  const uint32_t consumed = (bits_position(&cursor) + kEndTagRoundingBits) >> 3;
  ALAC_DEC_LOG(LOG_LEVEL_INFO, "bytes consumed CAlacDecoder::Process = 0x%lx",
               static_cast<unsigned long>(consumed));
  if (static_cast<int32_t>(in->actual_data_len - consumed) < 0) {
    ALAC_DEC_LOG(LOG_LEVEL_INFO, "decode happened some more bytes left, restore actual data len");
    in->actual_data_len = 0;
    return LUMO_OK;
  }

  const uint32_t bytes_per_sample =
      alac::output_word_bytes(m->config.sample_bits, m->out_format.bits_per_sample);
  in->actual_data_len = consumed;
  out->actual_data_len = bytes_per_sample * channels * samples;
  return LUMO_OK;
}

lumo_v2_result alac_dec_end(lumo_v2_instance* instance) {
  if (instance == nullptr) return LUMO_OK;
  alac_dec_module* m = module_of(instance);
  if (m->decoder != nullptr) {
    m->decoder->~ALACDecoder();
    tarn_atrium_memory_free(m->decoder);
    m->decoder = nullptr;
  }
  if (m->work_block != nullptr) {
    tarn_atrium_memory_free(m->work_block);
    m->work_block = nullptr;
  }
  m->ops = nullptr;
  ALAC_DEC_LOG(LOG_LEVEL_INFO, "alac_dec_lumov2 End done");
  return LUMO_OK;
}

lumo_v2_result alac_dec_set_param(lumo_v2_instance* _pif, uint32_t param_id,
                                  const lumo_v2_port_info* port_info, lumo_v2_buffer* params_ptr) {
  if (port_info == nullptr || _pif == nullptr || params_ptr == nullptr) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR,
                 "RZM: set param received null ptr. _pif = %p, params_ptr = %p, port_info = %p",
                 static_cast<const void*>(_pif), static_cast<const void*>(params_ptr),
                 static_cast<const void*>(port_info));
    return LUMO_BAD_PARAM;
  }
  if (param_id != LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2: Unsupported Setparam id = 0x%lx",
                 static_cast<unsigned long>(param_id));
    return LUMO_UNSUPPORTED;
  }
  if (params_ptr->data_ptr == nullptr) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR,
                 "alac_dec_lumov2 Set, failed to set Param id 0x%lx due to invalid/unexpected "
                 "values",
                 static_cast<unsigned long>(LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE));
    return LUMO_FAILED;
  }
  const uint32_t length = params_ptr->actual_data_len;
  // N is read only once the head is known to be present; the sum is taken in 64 bits.
  if (length < ALAC_DEC_BITS_PARAM_HEAD_BYTES ||
      length < ALAC_DEC_BITS_PARAM_HEAD_BYTES +
                   static_cast<uint64_t>(ALAC_DEC_BITS_PARAM_ENTRY_BYTES) *
                       load_u32(params_ptr->data_ptr + ALAC_DEC_BITS_PARAM_COUNT_OFFSET)) {
    ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Set, Param id 0x%lx Bad param size %lu",
                 static_cast<unsigned long>(LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE),
                 static_cast<unsigned long>(length));
    return LUMO_NEED_MORE;
  }
  const uint32_t bits = load_u32(params_ptr->data_ptr + ALAC_DEC_BITS_PARAM_VALUE_OFFSET);
  ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Set, bits per sample %lu",
               static_cast<unsigned long>(bits));

  alac_dec_module* m = module_of(_pif);
  // 24-bit frames pass through 32-bit words in the output buffer whatever the output width.
  const uint32_t bytes = alac::announced_word_bytes(m->config.sample_bits, bits);
  static_cast<void>(
      alac_dec_raise_threshold(m->event_cb.callback_fn, m->event_cb.context,
                               m->config.channel_count * bytes * ALAC_DEC_FRAME_LENGTH, 0));
  m->out_format.bits_per_sample = bits;
  configure_output_word(m);
  return LUMO_OK;
}

lumo_v2_result alac_dec_get_param(lumo_v2_instance* instance, uint32_t param_id,
                                  const lumo_v2_port_info* port_info, lumo_v2_buffer* params_ptr) {
  static_cast<void>(instance);
  static_cast<void>(port_info);
  // Guards the read of the parameter buffer: a null params_ptr would be read at address 0.
  if (params_ptr == nullptr) return LUMO_BAD_PARAM;
  if (params_ptr->actual_data_len >= kGetParamMinBytes) {
    ALAC_DEC_LOG(LOG_LEVEL_INFO, "alac_dec_lumov2 Get param for 0x%lx failed",
                 static_cast<unsigned long>(param_id));
    return LUMO_FAILED;
  }
  ALAC_DEC_LOG(LOG_LEVEL_ERROR, "alac_dec_lumov2 Get, Param id 0x%lx Bad param size %lu",
               static_cast<unsigned long>(param_id),
               static_cast<unsigned long>(params_ptr->actual_data_len));
  return LUMO_NEED_MORE;
}

lumo_v2_result alac_dec_lumo_v2_get_static_properties(lumo_v2_property_list* init_props,
                                                      lumo_v2_property_list* out_props) {
  static_cast<void>(init_props);
  if (out_props == nullptr) return LUMO_OK;
  return alac_dec_get_properties(nullptr, out_props);
}

lumo_v2_result alac_dec_lumo_v2_init(lumo_v2_instance* instance,
                                     lumo_v2_property_list* init_props) {
  if (instance == nullptr) return LUMO_BAD_PARAM;
  alac_dec_module* m = module_of(instance);
  std::memset(m, 0, sizeof *m);
  m->config.samples_per_frame = ALAC_DEC_FRAME_LENGTH;

  m->work_block =
      static_cast<uint8_t*>(tarn_atrium_memory_malloc(ALAC_DEC_WORK_BLOCK_BYTES, ALAC_DEC_HEAP_ID));
  if (m->work_block == nullptr) return LUMO_NO_MEMORY;
  const size_t region_bytes = static_cast<size_t>(m->config.samples_per_frame) * sizeof(int32_t);
  m->work_buf_1 = m->work_block + region_bytes;
  m->work_buf_2 = m->work_buf_1 + region_bytes;
  m->work_buf_3 = m->work_buf_2;

  void* decoder_memory = tarn_atrium_memory_malloc(sizeof(ALACDecoder), ALAC_DEC_HEAP_ID);
  if (decoder_memory == nullptr) {
    tarn_atrium_memory_free(m->work_block);
    m->work_block = nullptr;
    return LUMO_NO_MEMORY;
  }
  // Heap blocks are aligned for any scalar, so the regions may be viewed as 32- and 16-bit arrays.
  m->decoder =
      new (decoder_memory) ALACDecoder(static_cast<int32_t*>(static_cast<void*>(m->work_block)),
                                       static_cast<int32_t*>(static_cast<void*>(m->work_buf_1)),
                                       static_cast<int32_t*>(static_cast<void*>(m->work_buf_2)),
                                       static_cast<uint16_t*>(static_cast<void*>(m->work_buf_3)));

  lumo_v2_media_format* format = &m->out_format;
  format->data_format = LUMO_DATA_FORMAT_PCM;
  format->format_id = 0xFFFFFFFFu;
  format->num_channels = 0xFFFFFFFFu;
  format->bits_per_sample = kOutputBits16;
  format->q_factor = kQFactor16;
  format->sample_rate = 0xFFFFFFFFu;
  format->is_signed = 1;
  format->interleaving = 1;  // planar
  for (uint16_t& type : format->channel_type) type = LUMO_V2_NO_CHANNEL;

  if (init_props != nullptr) {
    const lumo_v2_result result = alac_dec_set_properties(m, init_props);
    if (result != LUMO_OK) {
      release_blocks_after_failed_init(m);
      return result;
    }
  }

  const bool kpps_raised = raise_kpps(m);
  const lumo_v2_result bandwidth = alac_dec_raise_bandwidth(m, ALAC_DEC_INIT_BANDWIDTH);
  if (!kpps_raised || bandwidth != LUMO_OK) {
    release_blocks_after_failed_init(m);
    return LUMO_FAILED;
  }

  // The work buffers hold this many samples, whatever an init-time media format announced.
  m->config.samples_per_frame = ALAC_DEC_FRAME_LENGTH;
  m->ops = &kAlacDecOps;
  return LUMO_OK;
}
