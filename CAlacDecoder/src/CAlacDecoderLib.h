// The ALAC decoder module's private declarations: its per-instance state, its events and
// logging, and the operations behind its table. Hosts include lumo_v2_api.h only.
//
// The state lives in instance memory that the host supplies and owns; init lays it out there and
// takes the work block and the decoder object from the host heap, end gives them back. Every
// operation runs on the host's thread, one call at a time per instance.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ALACDecoder.h"
#include "alac_dec_lumo_v2.h"
#include "alac_dec_module.h"
#include "lumo_v2_api.h"
#include "shared_lib_api.h"
#include "tarn_platform.h"

static_assert(ALAC_DEC_FRAME_LENGTH == kWorkBufferSamples, "one work buffer holds one frame");
// The framework's input media format restates StreamConfig field for field at offset 8.
static_assert(offsetof(lumo_v2_input_media_format, samples_per_frame) + sizeof(StreamConfig) ==
                  offsetof(lumo_v2_input_media_format, config_tail),
              "");
static_assert(offsetof(lumo_v2_input_media_format, run_limit) - 8 ==
                  offsetof(StreamConfig, run_limit),
              "");
static_assert(offsetof(lumo_v2_input_media_format, sampling_rate) - 8 ==
                  offsetof(StreamConfig, sampling_rate),
              "");
constexpr uint32_t ALAC_DEC_WORK_BUFFERS = 3;  // chan_buf_a, chan_buf_b, residual_buf
constexpr uint32_t ALAC_DEC_WORK_BLOCK_BYTES =
    ALAC_DEC_WORK_BUFFERS * ALAC_DEC_FRAME_LENGTH * sizeof(int32_t);
static_assert(ALAC_DEC_WORK_BLOCK_BYTES == 49152, "three 16,384-byte regions");
constexpr uint32_t ALAC_DEC_HEAP_ID = 0;
constexpr uint32_t ALAC_DEC_KPPS = 50000;
constexpr uint32_t ALAC_DEC_INIT_BANDWIDTH = 0x100000;

constexpr uint32_t LOG_LEVEL_INFO = 2;
constexpr uint32_t LOG_LEVEL_ERROR = 3;

// Event raisers. An event that falls due while no callback is registered is not raised and
// counts as accepted: no host listens, so none can refuse it.
lumo_v2_result alac_dec_raise_bandwidth(alac_dec_module* module, uint32_t bandwidth);
lumo_v2_result alac_dec_raise_threshold(lumo_v2_event_fn callback_fn, void* context,
                                        uint32_t threshold, uint32_t is_input);

// Property walks; get runs without an instance (null module) for the static query.
lumo_v2_result alac_dec_set_properties(alac_dec_module* module, lumo_v2_property_list* props);
lumo_v2_result alac_dec_get_properties(alac_dec_module* module, lumo_v2_property_list* props);

// The module's two exported entry points.
extern "C" ALAC_DEC_EXPORT lumo_v2_result alac_dec_lumo_v2_get_static_properties(
    lumo_v2_property_list* init_props, lumo_v2_property_list* out_props);
extern "C" ALAC_DEC_EXPORT lumo_v2_result alac_dec_lumo_v2_init(lumo_v2_instance* instance,
                                                                lumo_v2_property_list* init_props);

// The operations of the table.
lumo_v2_result alac_dec_process(lumo_v2_instance* instance, lumo_v2_stream* input[],
                                lumo_v2_stream* output[]);
lumo_v2_result alac_dec_end(lumo_v2_instance* instance);
lumo_v2_result alac_dec_set_param(lumo_v2_instance* _pif, uint32_t param_id,
                                  const lumo_v2_port_info* port_info, lumo_v2_buffer* params_ptr);
lumo_v2_result alac_dec_get_param(lumo_v2_instance* instance, uint32_t param_id,
                                  const lumo_v2_port_info* port_info, lumo_v2_buffer* params_ptr);
lumo_v2_result alac_dec_set_properties_op(lumo_v2_instance* instance, lumo_v2_property_list* props);
lumo_v2_result alac_dec_get_properties_op(lumo_v2_instance* instance, lumo_v2_property_list* props);

// Logging. Messages go to KOB_debug_v2 with their arguments untouched when the platform has it,
// else through alac_dec_log_fallback, which formats them into a 256-byte stack buffer (longer
// texts are cut to 255 characters) for KOB_debug. Messages never change a result.
constexpr const char* ALAC_DEC_LOG_TAG = "CAlacDecoderLib";
constexpr size_t ALAC_DEC_LOG_FALLBACK_BYTES = 256;

void alac_dec_log_fallback(uint32_t level, uint32_t line, const char* format, ...);
// The module imports the platform services and does not link the platform; this one may be
// missing at run time, so it is a weak import.
extern "C" __attribute__((weak)) void KOB_debug_v2(uint32_t level, const char* file, uint32_t line,
                                                   const char* format, ...);

template <typename... Args>
inline void alac_dec_log(uint32_t level, uint32_t line, const char* format, Args... args) {
  // A weak import: null when the platform has no KOB_debug_v2. Tested at every message.
  if (KOB_debug_v2 != nullptr) {
    KOB_debug_v2(level, ALAC_DEC_LOG_TAG, line, format, args...);
  } else {
    alac_dec_log_fallback(level, line, format, args...);
  }
}

// Only ever named in an unevaluated operand: lets the compiler check each message's arguments
// against its conversions.
int alac_dec_log_format_check(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs with the line of the statement that emits the message.
#define ALAC_DEC_LOG(level, ...)                                         \
  do {                                                                   \
    static_cast<void>(sizeof(alac_dec_log_format_check(__VA_ARGS__)));   \
    alac_dec_log((level), static_cast<uint32_t>(__LINE__), __VA_ARGS__); \
  } while (0)
