// Substitute host framework: dlopen of the platform library and the module, one instance, its
// events, its configuration and one process call per packet.
//
// The platform library goes in first with RTLD_GLOBAL: the module imports the heap and print
// services by name and does not link them, so they must already be in the global scope when the
// module is loaded with RTLD_NOW.
#include "module_host.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace alac_host {
namespace {

// Without the build's libraries to point at, the bare names leave the search to the loader.
#ifndef ALAC_HOST_MODULE_FILE
#define ALAC_HOST_MODULE_FILE "alac_dec_lumo_v2.so"
#define ALAC_HOST_MODULE_FROM_TOOL ""
#define ALAC_HOST_DEFAULT_MODULE ALAC_HOST_MODULE_FILE
#endif
#ifndef ALAC_HOST_PLATFORM_FILE
#define ALAC_HOST_PLATFORM_FILE "libalac_platform.so"
#define ALAC_HOST_PLATFORM_FROM_TOOL ""
#define ALAC_HOST_DEFAULT_PLATFORM ALAC_HOST_PLATFORM_FILE
#endif
#ifndef ALAC_HOST_INSTALLED_DIR
#define ALAC_HOST_INSTALLED_DIR "../lib/alac_dec_lumo_v2"
#endif

// Name of the platform's switch that lets the print services show every level.
constexpr const char* kVerboseHook = "tarn_platform_set_verbose";
using verbose_fn = void (*)(int);

// Payload of LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE: a 24-byte head, N two-byte entries after it.
constexpr uint32_t kBitsParamBytes = 24;
constexpr uint32_t kBitsParamCountOffset = 12;  // N, u32; we send no entries
constexpr uint32_t kBitsParamValueOffset = 20;  // bits per sample, u32

// Stream depths the module decodes and the channel counts it takes.
constexpr uint32_t kDepth16 = 16;
constexpr uint32_t kDepth24 = 24;
constexpr uint32_t kMinChannels = 1;
constexpr uint32_t kMaxChannels = 8;
// decode_frame leaves 24-bit samples in the output and widens them to 32-bit words there, so a
// 24-bit stream needs 4 bytes per sample of output room whatever width is asked for.
constexpr uint32_t kWideWordBytes = 4;
constexpr uint32_t kNarrowWordBytes = 2;

// Event payloads are small records; anything longer is cut when it is recorded.
constexpr uint32_t kMaxRecordedPayload = 256;
constexpr uint8_t kInstanceFill = 0xA5;  // init must clear what it uses

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

const char* dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

void put_u32(uint8_t* at, uint32_t value) {
  std::memcpy(at, &value, sizeof value);
}

uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  if (bytes.size() >= offset + sizeof value) {
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  }
  return value;
}

// Folder of the running program with a trailing '/', from the kernel's link to it (so a
// symbolic link to the program counts where its target lies); empty if the link is unreadable.
std::string program_dir() {
  std::vector<char> path(PATH_MAX);
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
    return std::string();
  }
  const std::string exe(path.data(), static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

bool is_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The library beside the program in the installed layout, else where a moved build tree keeps
// it, else at the build's own path. When none is there, the installed place: that is what a
// failed load then names.
std::string default_library(const std::string& dir, const char* file, const char* from_tool,
                            const char* built) {
  if (dir.empty()) {
    return built;
  }
  // The program's folder has no links left in it, so dropping "x/.." is exact.
  const std::string installed =
      std::filesystem::path(dir + ALAC_HOST_INSTALLED_DIR + "/" + file).lexically_normal();
  const std::string in_build_tree = std::filesystem::path(dir + from_tool).lexically_normal();
  if (is_file(installed)) {
    return installed;
  }
  if (*from_tool != '\0' && is_file(in_build_tree)) {
    return in_build_tree;
  }
  return is_file(built) ? built : installed;
}

std::string chosen(const std::string& option, const char* env_name, const std::string& dir,
                   const char* file, const char* from_tool, const char* built) {
  if (!option.empty()) {
    return option;
  }
  const char* env = std::getenv(env_name);
  if (env != nullptr && *env != '\0') {
    return env;
  }
  return default_library(dir, file, from_tool, built);
}

}  // namespace

ModulePaths resolve_paths(const std::string& platform_option, const std::string& module_option) {
  const std::string dir = program_dir();
  ModulePaths paths;
  paths.platform = chosen(platform_option, kPlatformEnv, dir, ALAC_HOST_PLATFORM_FILE,
                          ALAC_HOST_PLATFORM_FROM_TOOL, ALAC_HOST_DEFAULT_PLATFORM);
  paths.module = chosen(module_option, kModuleEnv, dir, ALAC_HOST_MODULE_FILE,
                        ALAC_HOST_MODULE_FROM_TOOL, ALAC_HOST_DEFAULT_MODULE);
  return paths;
}

std::string result_text(lumo_v2_result result) {
  static const struct {
    lumo_v2_result flag;
    const char* name;
  } kFlags[] = {{LUMO_FAILED, "LUMO_FAILED"},
                {LUMO_BAD_PARAM, "LUMO_BAD_PARAM"},
                {LUMO_UNSUPPORTED, "LUMO_UNSUPPORTED"},
                {LUMO_NO_MEMORY, "LUMO_NO_MEMORY"},
                {LUMO_NEED_MORE, "LUMO_NEED_MORE"}};
  if (result == LUMO_OK) {
    return "0 (LUMO_OK)";
  }
  std::string names;
  lumo_v2_result rest = result;
  for (const auto& f : kFlags) {
    if ((result & f.flag) != 0) {
      names += names.empty() ? "" : "|";
      names += f.name;
      rest &= ~f.flag;
    }
  }
  if (rest != 0) {
    names += names.empty() ? "" : "|";
    names += format("0x%x", rest);
  }
  return format("%u (%s)", result, names.c_str());
}

uint32_t output_word_bytes(uint32_t sample_bits, uint32_t output_bits) {
  if (sample_bits == kDepth24) {
    return output_bits == kOutputBits16 ? kNarrowWordBytes : kWideWordBytes;
  }
  return output_bits <= kOutputBits16 ? kNarrowWordBytes : kWideWordBytes;
}

ModuleHost::~ModuleHost() {
  end();
  unload();
}

void ModuleHost::unload() {
  get_static_properties_ = nullptr;
  init_ = nullptr;
  if (module_handle_ != nullptr) {
    dlclose(module_handle_);
    module_handle_ = nullptr;
  }
  if (platform_handle_ != nullptr) {
    dlclose(platform_handle_);
    platform_handle_ = nullptr;
  }
}

bool ModuleHost::load(const ModulePaths& paths, std::string* error) {
  end();
  unload();
  platform_handle_ = dlopen(paths.platform.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (platform_handle_ == nullptr) {
    *error = format("cannot load the platform library %s: %s", paths.platform.c_str(), dl_error());
    return false;
  }
  module_handle_ = dlopen(paths.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_handle_ == nullptr) {
    *error = format("cannot load the module %s: %s", paths.module.c_str(), dl_error());
    unload();
    return false;
  }
  // POSIX guarantees that a function address survives the round trip through void*.
  get_static_properties_ = reinterpret_cast<lumo_v2_get_static_properties_fn>(
      dlsym(module_handle_, ALAC_DEC_LUMO_V2_GET_STATIC_PROPERTIES));
  init_ = reinterpret_cast<lumo_v2_init_fn>(dlsym(module_handle_, ALAC_DEC_LUMO_V2_INIT));
  if (get_static_properties_ == nullptr || init_ == nullptr) {
    *error = format("the module %s does not export %s and %s", paths.module.c_str(),
                    ALAC_DEC_LUMO_V2_GET_STATIC_PROPERTIES, ALAC_DEC_LUMO_V2_INIT);
    unload();
    return false;
  }
  return true;
}

bool ModuleHost::set_verbose(int verbose) {
  if (platform_handle_ == nullptr) {
    return false;
  }
  const auto hook = reinterpret_cast<verbose_fn>(dlsym(platform_handle_, kVerboseHook));
  if (hook == nullptr) {
    return false;
  }
  hook(verbose);
  return true;
}

bool ModuleHost::create(std::string* error) {
  if (init_ == nullptr) {
    *error = "no module loaded";
    return false;
  }
  end();

  uint32_t size = 0;
  lumo_v2_property size_prop{};
  size_prop.id = LUMO_V2_INSTANCE_SIZE;
  size_prop.payload.data_ptr = reinterpret_cast<uint8_t*>(&size);
  size_prop.payload.max_data_len = sizeof size;
  lumo_v2_property_list size_list{1, &size_prop};
  last_result_ = get_static_properties_(nullptr, &size_list);
  if (last_result_ != LUMO_OK || size_prop.payload.actual_data_len != sizeof size ||
      size < sizeof(lumo_v2_instance)) {
    *error = format("the module's static query for the instance size failed: result %s, size %u",
                    result_text(last_result_).c_str(), size);
    return false;
  }
  instance_size_ = size;
  const size_t words = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  instance_memory_ = std::make_unique<std::max_align_t[]>(words);
  std::memset(instance_memory_.get(), kInstanceFill, words * sizeof(std::max_align_t));

  events_.clear();
  kpps_ = bandwidth_ = input_threshold_ = output_threshold_ = 0;
  has_output_format_ = false;

  // The callback must come first: init raises events while it walks the rest of the list.
  lumo_v2_event_callback callback{&ModuleHost::on_event, this};
  lumo_v2_port_counts ports{1, 1};
  lumo_v2_property props[2]{};
  props[0].id = LUMO_V2_EVENT_CALLBACK_INFO;
  props[0].payload = {reinterpret_cast<uint8_t*>(&callback), sizeof callback, sizeof callback};
  props[1].id = LUMO_V2_PORT_COUNTS;
  props[1].payload = {reinterpret_cast<uint8_t*>(&ports), sizeof ports, sizeof ports};
  lumo_v2_property_list list{2, props};

  auto* instance = reinterpret_cast<lumo_v2_instance*>(instance_memory_.get());
  last_result_ = init_(instance, &list);
  if (last_result_ != LUMO_OK || instance->ops == nullptr) {
    *error = format("the module's init failed: result %s", result_text(last_result_).c_str());
    return false;
  }
  instance_ = instance;
  return true;
}

bool ModuleHost::configure(const StreamConfig& config, uint32_t output_bits, std::string* error) {
  if (instance_ == nullptr) {
    *error = "no module instance";
    return false;
  }
  lumo_v2_input_media_format fmt{};
  fmt.data_format = LUMO_DATA_FORMAT_CODED;
  fmt.samples_per_frame = config.samples_per_frame;
  fmt.format_version = config.format_version;
  fmt.sample_bits = config.sample_bits;
  fmt.history_mult = config.history_mult;
  fmt.history_init = config.history_init;
  fmt.rice_limit = config.rice_limit;
  fmt.channel_count = config.channel_count;
  fmt.run_limit = config.run_limit;
  fmt.frame_byte_limit = config.frame_byte_limit;
  fmt.mean_bitrate = config.mean_bitrate;
  fmt.sampling_rate = config.sampling_rate;
  fmt.config_tail = 0;

  lumo_v2_property prop{};
  prop.id = LUMO_V2_INPUT_MEDIA_FORMAT;
  prop.payload = {reinterpret_cast<uint8_t*>(&fmt), sizeof fmt, sizeof fmt};
  lumo_v2_property_list list{1, &prop};
  output_threshold_ = 0;
  last_result_ = instance_->ops->set_properties(instance_, &list);
  const uint32_t bits = config.sample_bits;
  const uint32_t channels = config.channel_count;
  if (last_result_ != LUMO_OK) {
    const std::string result = result_text(last_result_);
    if (bits != kDepth16 && bits != kDepth24) {
      *error = format("unsupported bit depth %u (the module decodes 16 and 24 bits); result %s",
                      bits, result.c_str());
    } else if (channels < kMinChannels || channels > kMaxChannels) {
      *error = format("unsupported channel count %u (the module decodes 1 to 8); result %s",
                      channels, result.c_str());
    } else if (config.samples_per_frame > kModuleFrameLength) {
      *error = format("frame length %u above the module's %u samples; result %s",
                      config.samples_per_frame, kModuleFrameLength, result.c_str());
    } else {
      *error = format("the module refused the stream configuration: result %s", result.c_str());
    }
    return false;
  }

  uint8_t param[kBitsParamBytes] = {};
  put_u32(param + kBitsParamCountOffset, 0);
  put_u32(param + kBitsParamValueOffset, output_bits);
  lumo_v2_buffer param_buf{param, kBitsParamBytes, kBitsParamBytes};
  lumo_v2_port_info port{};
  last_result_ =
      instance_->ops->set_param(instance_, LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE, &port, &param_buf);
  if (last_result_ != LUMO_OK) {
    *error = format("the module refused %u-bit output: result %s", output_bits,
                    result_text(last_result_).c_str());
    return false;
  }

  // The module decodes a whole frame into the output before narrowing it, and announces room
  // for its own frame length only: a longer frame length must not reach process.
  config_ = config;
  word_bytes_ = output_word_bytes(bits, output_bits);
  const uint32_t decode_bytes = bits == kDepth24 ? kWideWordBytes : word_bytes_;
  const uint64_t needed = uint64_t{decode_bytes} * channels * config.samples_per_frame;
  if (config.samples_per_frame > kModuleFrameLength || needed > output_threshold_) {
    *error = format("frame length %u above the module's %u samples (output threshold %u bytes)",
                    config.samples_per_frame, kModuleFrameLength, output_threshold_);
    word_bytes_ = 0;
    return false;
  }
  output_capacity_ = output_threshold_;
  output_ = std::make_unique<uint8_t[]>(output_capacity_);
  output_bytes_ = 0;
  return true;
}

bool ModuleHost::process_packet(const uint8_t* packet, uint32_t size, uint32_t frames,
                                std::string* error) {
  if (instance_ == nullptr || word_bytes_ == 0) {
    *error = "no configured module instance";
    return false;
  }
  output_bytes_ = 0;
  if (size > input_capacity_ || !input_) {
    input_capacity_ = size > 0 ? size : 1;
    input_ = std::make_unique<uint8_t[]>(input_capacity_);
  }
  uint8_t* const data = input_.get() + (input_capacity_ - size);
  if (size > 0) {
    std::memcpy(data, packet, size);
  }

  // Input full to max_data_len with the end-of-stream flag clear: the module admits the call
  // and decodes exactly one frame from the start of the packet.
  lumo_v2_buffer in_buf{data, size, size};
  lumo_v2_buffer out_buf{output_.get(), 0, output_capacity_};
  lumo_v2_stream in_stream{};
  in_stream.buffers = &in_buf;
  lumo_v2_stream out_stream{};
  out_stream.buffers = &out_buf;
  lumo_v2_stream* inputs[1] = {&in_stream};
  lumo_v2_stream* outputs[1] = {&out_stream};
  last_result_ = instance_->ops->process(instance_, inputs, outputs);

  if (last_result_ != LUMO_OK) {
    *error = format("the module failed to decode the frame: result %s",
                    result_text(last_result_).c_str());
    return false;
  }
  if (in_buf.actual_data_len != size) {
    *error = in_buf.actual_data_len == 0
                 ? format("the frame runs past the end of its %u-byte packet", size)
                 : format("the module consumed %u of the packet's %u bytes", in_buf.actual_data_len,
                          size);
    return false;
  }
  const uint64_t expected = uint64_t{word_bytes_} * config_.channel_count * frames;
  if (out_buf.actual_data_len != expected || out_buf.actual_data_len > output_capacity_) {
    *error = format("the module produced %u bytes, %llu expected for %u samples x %u channels",
                    out_buf.actual_data_len, static_cast<unsigned long long>(expected), frames,
                    static_cast<uint32_t>(config_.channel_count));
    return false;
  }
  output_bytes_ = out_buf.actual_data_len;
  return true;
}

void ModuleHost::end() {
  if (instance_ != nullptr) {
    instance_->ops->end(instance_);
    instance_ = nullptr;
  }
  word_bytes_ = 0;
}

lumo_v2_result ModuleHost::on_event(void* context, uint32_t event_id, lumo_v2_event_info* info) {
  auto* host = static_cast<ModuleHost*>(context);
  if (host == nullptr || info == nullptr) {
    return LUMO_BAD_PARAM;
  }
  RecordedEvent event;
  event.id = event_id;
  event.port_info = info->port_info;
  const uint32_t len = info->payload.actual_data_len < kMaxRecordedPayload
                           ? info->payload.actual_data_len
                           : kMaxRecordedPayload;
  if (info->payload.data_ptr != nullptr && len > 0) {
    event.payload.assign(info->payload.data_ptr, info->payload.data_ptr + len);
  }
  switch (event_id) {
    case LUMO_V2_EVENT_KPPS_CHANGE:
      host->kpps_ = get_u32(event.payload, 0);
      break;
    case LUMO_V2_EVENT_BW_CHANGE:
      host->bandwidth_ = get_u32(event.payload, offsetof(lumo_v2_bandwidth, stream_bw));
      break;
    case LUMO_V2_EVENT_THRESHOLD_CHANGE:
      if (event.port_info.is_valid != 0 && event.port_info.is_input_port != 0) {
        host->input_threshold_ = get_u32(event.payload, 0);
      } else {
        host->output_threshold_ = get_u32(event.payload, 0);
      }
      break;
    case LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE:
      if (event.payload.size() >= sizeof(lumo_v2_media_format)) {
        std::memcpy(&host->output_format_, event.payload.data(), sizeof(lumo_v2_media_format));
        host->has_output_format_ = true;
      }
      break;
    default:
      break;
  }
  host->events_.push_back(std::move(event));
  return LUMO_OK;
}

}  // namespace alac_host
