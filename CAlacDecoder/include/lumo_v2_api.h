/* Host-interface records of the lumo v2 module framework.
 *
 * These layouts are a byte-level interface between the host framework and the module: on the
 * 32-bit little-endian target every offset below is fixed. With wider pointers each record keeps
 * its field order and widths, and pointer fields take the pointer width with natural alignment.
 * All multi-byte fields are native byte order. Shared by the module and by every host. */
#ifndef LUMO_V2_API_H
#define LUMO_V2_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result flags; only property-list walks OR several together. */
typedef uint32_t lumo_v2_result;
#define LUMO_OK 0u
#define LUMO_FAILED 1u
#define LUMO_BAD_PARAM 2u
#define LUMO_UNSUPPORTED 4u
#define LUMO_NO_MEMORY 8u
#define LUMO_NEED_MORE 16u

typedef struct lumo_v2_buffer {
  uint8_t* data_ptr;
  uint32_t actual_data_len; /* valid bytes; set by whoever writes the data */
  uint32_t max_data_len;    /* capacity */
} lumo_v2_buffer;

typedef struct lumo_v2_port_info {
  uint8_t is_valid; /* 0: names no port */
  uint8_t is_input_port;
  uint8_t reserved[2];
  uint32_t port_index;
} lumo_v2_port_info;

typedef struct lumo_v2_property {
  uint32_t id;
  lumo_v2_buffer payload;
  lumo_v2_port_info port_info;
} lumo_v2_property;

typedef struct lumo_v2_property_list {
  uint32_t count;
  lumo_v2_property* entries;
} lumo_v2_property_list;

#define LUMO_STREAM_EOS 2u

typedef struct lumo_v2_stream {
  uint32_t flags;
  uint32_t host_fields[3]; /* the host's; never read or written by the module */
  lumo_v2_buffer* buffers;
} lumo_v2_stream;

typedef struct lumo_v2_port_counts {
  uint32_t num_input_ports;
  uint32_t num_output_ports;
} lumo_v2_port_counts;

typedef struct lumo_v2_bandwidth {
  uint32_t fixed_bw;
  uint32_t stream_bw;
} lumo_v2_bandwidth;

typedef struct lumo_v2_event_info {
  lumo_v2_port_info port_info;
  lumo_v2_buffer payload;
} lumo_v2_event_info;

typedef lumo_v2_result (*lumo_v2_event_fn)(void* context, uint32_t event_id,
                                           lumo_v2_event_info* event_info);

typedef struct lumo_v2_event_callback {
  lumo_v2_event_fn callback_fn;
  void* context;
} lumo_v2_event_callback;

#define LUMO_DATA_FORMAT_PCM 0u
#define LUMO_DATA_FORMAT_CODED 2u
#define LUMO_V2_MAX_CHANNEL_TYPES 16
#define LUMO_V2_NO_CHANNEL 0xFFFFu

typedef struct lumo_v2_media_format {
  uint32_t data_format;
  uint32_t format_id;
  uint32_t num_channels;
  uint32_t bits_per_sample;
  uint32_t q_factor;
  uint32_t sample_rate;
  uint32_t is_signed;
  uint32_t interleaving; /* 1: planar */
  uint16_t channel_type[LUMO_V2_MAX_CHANNEL_TYPES];
} lumo_v2_media_format;

/* Payload of LUMO_V2_INPUT_MEDIA_FORMAT. Offsets 8..31 are the ALAC stream configuration, in
 * the field order and widths of StreamConfig, already in native byte order. */
typedef struct lumo_v2_input_media_format {
  uint32_t data_format; /* must be LUMO_DATA_FORMAT_CODED */
  uint32_t format_id;
  uint32_t samples_per_frame;
  uint8_t format_version;
  uint8_t sample_bits;
  uint8_t history_mult;
  uint8_t history_init;
  uint8_t rice_limit;
  uint8_t channel_count;
  uint16_t run_limit;
  uint32_t frame_byte_limit;
  uint32_t mean_bitrate;
  uint32_t sampling_rate;
  uint32_t config_tail;
} lumo_v2_input_media_format;

typedef struct lumo_v2_intf_extn {
  uint32_t id;
  uint8_t is_supported;
  uint8_t reserved[3];
  lumo_v2_buffer payload;
} lumo_v2_intf_extn;

/* Payload of LUMO_V2_INTERFACE_EXTENSIONS: a count, then that many lumo_v2_intf_extn from
 * LUMO_V2_INTF_EXTN_ENTRIES_OFFSET on (4 on the 32-bit target; with 8-byte pointers the entries
 * keep their natural alignment, at 8). A payload needs that offset plus
 * sizeof(lumo_v2_intf_extn) bytes per entry. */
typedef struct lumo_v2_intf_extn_list {
  uint32_t num_extensions;
  /* lumo_v2_intf_extn entries[num_extensions] follow */
} lumo_v2_intf_extn_list;

#define LUMO_V2_INTF_EXTN_ENTRIES_OFFSET \
  ((sizeof(uint32_t) + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*))

#define LUMO_V2_INTF_EXTN_10925 0x10925u

/* Property identifiers */
#define LUMO_V2_INSTANCE_SIZE 0x0u
#define LUMO_V2_PROPERTY_1 0x1u
#define LUMO_V2_PROPERTY_2 0x2u
#define LUMO_V2_PROPERTY_3 0x3u
#define LUMO_V2_PROPERTY_4 0x4u
#define LUMO_V2_INTERFACE_EXTENSIONS 0x7u
#define LUMO_V2_EVENT_CALLBACK_INFO 0x10001u
#define LUMO_V2_PORT_COUNTS 0x10002u
#define LUMO_V2_PROPERTY_10003 0x10003u
#define LUMO_V2_INPUT_MEDIA_FORMAT 0x10004u
#define LUMO_V2_PROPERTY_20001 0x20001u
#define LUMO_V2_PROPERTY_30002 0x30002u
#define LUMO_V2_PROPERTY_30003 0x30003u
#define LUMO_V2_OUTPUT_MEDIA_FORMAT 0x40001u

/* Event identifiers */
#define LUMO_V2_EVENT_KPPS_CHANGE 0u
#define LUMO_V2_EVENT_BW_CHANGE 1u
#define LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE 4u
#define LUMO_V2_EVENT_THRESHOLD_CHANGE 8u

/* Parameter identifiers */
#define LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE 0x13C13u

typedef struct lumo_v2_ops lumo_v2_ops;

/* Instance memory: its first word points at the module's operation table. */
typedef struct lumo_v2_instance {
  const lumo_v2_ops* ops;
} lumo_v2_instance;

struct lumo_v2_ops {
  lumo_v2_result (*process)(lumo_v2_instance* instance, lumo_v2_stream* input[],
                            lumo_v2_stream* output[]);
  lumo_v2_result (*end)(lumo_v2_instance* instance);
  lumo_v2_result (*set_param)(lumo_v2_instance* instance, uint32_t param_id,
                              const lumo_v2_port_info* port_info, lumo_v2_buffer* params_ptr);
  lumo_v2_result (*get_param)(lumo_v2_instance* instance, uint32_t param_id,
                              const lumo_v2_port_info* port_info, lumo_v2_buffer* params_ptr);
  lumo_v2_result (*set_properties)(lumo_v2_instance* instance, lumo_v2_property_list* props);
  lumo_v2_result (*get_properties)(lumo_v2_instance* instance, lumo_v2_property_list* props);
};

/* The module's two exported entry points. */
typedef lumo_v2_result (*lumo_v2_get_static_properties_fn)(lumo_v2_property_list* init_props,
                                                           lumo_v2_property_list* out_props);
typedef lumo_v2_result (*lumo_v2_init_fn)(lumo_v2_instance* instance,
                                          lumo_v2_property_list* init_props);

#define ALAC_DEC_LUMO_V2_GET_STATIC_PROPERTIES "alac_dec_lumo_v2_get_static_properties"
#define ALAC_DEC_LUMO_V2_INIT "alac_dec_lumo_v2_init"

#ifdef __cplusplus
} /* extern "C" */

#include <type_traits>
#define LUMO_V2_ASSERT_RECORD(T)                                                           \
  static_assert(std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value, \
                #T " is a plain record")
LUMO_V2_ASSERT_RECORD(lumo_v2_buffer);
LUMO_V2_ASSERT_RECORD(lumo_v2_port_info);
LUMO_V2_ASSERT_RECORD(lumo_v2_property);
LUMO_V2_ASSERT_RECORD(lumo_v2_property_list);
LUMO_V2_ASSERT_RECORD(lumo_v2_stream);
LUMO_V2_ASSERT_RECORD(lumo_v2_event_info);
LUMO_V2_ASSERT_RECORD(lumo_v2_event_callback);
LUMO_V2_ASSERT_RECORD(lumo_v2_media_format);
LUMO_V2_ASSERT_RECORD(lumo_v2_input_media_format);
LUMO_V2_ASSERT_RECORD(lumo_v2_intf_extn);
#undef LUMO_V2_ASSERT_RECORD

/* Widths that do not depend on the pointer size. */
static_assert(sizeof(lumo_v2_port_info) == 8, "");
static_assert(offsetof(lumo_v2_port_info, port_index) == 4, "");
static_assert(sizeof(lumo_v2_media_format) == 64, "");
static_assert(offsetof(lumo_v2_media_format, channel_type) == 32, "");
static_assert(sizeof(lumo_v2_input_media_format) == 36, "");
static_assert(offsetof(lumo_v2_input_media_format, samples_per_frame) == 8, "");
static_assert(offsetof(lumo_v2_input_media_format, run_limit) == 18, "");
static_assert(offsetof(lumo_v2_input_media_format, sampling_rate) == 28, "");
static_assert(offsetof(lumo_v2_input_media_format, config_tail) == 32, "");
static_assert(sizeof(lumo_v2_port_counts) == 8, "");
static_assert(sizeof(lumo_v2_bandwidth) == 8, "");
static_assert(offsetof(lumo_v2_media_format, sample_rate) == 20, "");
static_assert(offsetof(lumo_v2_input_media_format, sample_bits) == 13, "");
static_assert(offsetof(lumo_v2_input_media_format, channel_count) == 17, "");
static_assert(offsetof(lumo_v2_intf_extn, is_supported) == 4, "");
static_assert(offsetof(lumo_v2_stream, flags) == 0, "");

/* The 32-bit target's layouts. */
static_assert(sizeof(void*) != 4 || sizeof(lumo_v2_buffer) == 12, "");
static_assert(sizeof(void*) != 4 || offsetof(lumo_v2_buffer, actual_data_len) == 4, "");
static_assert(sizeof(void*) != 4 || offsetof(lumo_v2_buffer, max_data_len) == 8, "");
static_assert(sizeof(void*) != 4 || sizeof(lumo_v2_property) == 24, "");
static_assert(sizeof(void*) != 4 || offsetof(lumo_v2_property, payload) == 4, "");
static_assert(sizeof(void*) != 4 || offsetof(lumo_v2_property, port_info) == 16, "");
static_assert(sizeof(void*) != 4 || sizeof(lumo_v2_property_list) == 8, "");
static_assert(sizeof(void*) != 4 || offsetof(lumo_v2_property_list, entries) == 4, "");
static_assert(sizeof(void*) != 4 || offsetof(lumo_v2_stream, buffers) == 16, "");
static_assert(sizeof(void*) != 4 || sizeof(lumo_v2_stream) == 20, "");
static_assert(sizeof(void*) != 4 || sizeof(lumo_v2_event_callback) == 8, "");
static_assert(sizeof(void*) != 4 || offsetof(lumo_v2_event_callback, context) == 4, "");
static_assert(sizeof(void*) != 4 || sizeof(lumo_v2_event_info) == 20, "");
static_assert(sizeof(void*) != 4 || offsetof(lumo_v2_event_info, payload) == 8, "");
static_assert(sizeof(void*) != 4 || sizeof(lumo_v2_intf_extn) == 20, "");
static_assert(sizeof(void*) != 4 || LUMO_V2_INTF_EXTN_ENTRIES_OFFSET == 4, "");
static_assert(LUMO_V2_INTF_EXTN_ENTRIES_OFFSET % alignof(lumo_v2_intf_extn) == 0, "");
static_assert(sizeof(void*) != 4 || offsetof(lumo_v2_intf_extn, payload) == 8, "");
static_assert(sizeof(void*) != 4 || sizeof(lumo_v2_ops) == 24, "");
#endif

#endif /* LUMO_V2_API_H */
