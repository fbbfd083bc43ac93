// Substitute host framework: one instance of the module that module_loader loaded, its events,
// its configuration and one process call per packet, over the records of module_records.
#include "module_host.h"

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
// Name of the platform's switch that sends the calling thread's printed lines to a sink.
constexpr const char* kThreadSinkHook = "tarn_platform_set_thread_sink";
using line_sink_fn = void (*)(void* context, const char* line);
using thread_sink_fn = void (*)(line_sink_fn sink, void* context);

// The context is the string given to capture_messages; each line is appended as it comes, with no
// separator added.
void append_line(void* context, const char* line) {
  static_cast<std::string*>(context)->append(line);
}

constexpr uint8_t kInstanceFill = 0xA5;  // init must clear what it uses

// Folder of the running program with a trailing '/', from the kernel's link to it (so a
// symbolic link to the program counts where its target lies); empty if the link is unreadable.
std::string program_dir() {
  std::vector<char> path(PATH_MAX);
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts off silently and writes no terminator, so a result that fills the whole buffer
  // may be incomplete and counts as unreadable; the string below needs the explicit length.
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
    return std::string();
  }
  const std::string exe(path.data(), static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  // Cutting at slash + 1 keeps the slash, so callers can append a relative path directly:
  // "/opt/bin/tool" has its last slash at index 8 and gives "/opt/bin/".
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

bool is_file(const std::string& path) {
  std::error_code error;
  // The error_code overload makes a missing or unreachable path come back as false instead of
  // throwing.
  return std::filesystem::is_regular_file(path, error);
}

// The library beside the program in the installed layout, else where a moved build tree keeps
// it, else at the build's own path. When none is there, the installed place: that is what a
// failed load then names.
std::string default_library(const std::string& dir, const char* file, const char* from_tool,
                            const char* built) {
  if (dir.empty()) {
    // Both relative candidates hang on the program's folder; without it the build's path is
    // returned unchecked.
    return built;
  }
  // The program's folder has no links left in it, so dropping "x/.." is exact.
  const std::string installed =
      std::filesystem::path(dir + ALAC_HOST_INSTALLED_DIR + "/" + file).lexically_normal();
  const std::string in_build_tree = std::filesystem::path(dir + from_tool).lexically_normal();
  // With the default folder macro, a program in "/opt/bin/" looks in "/opt/lib/alac_dec_lumo_v2/"
  // first.
  if (is_file(installed)) {
    return installed;
  }
  if (*from_tool != '\0' && is_file(in_build_tree)) {
    return in_build_tree;
  }
  return is_file(built) ? built : installed;
}

// An explicit option wins, then the environment variable, then the default search. The first two
// are returned without checking that the file exists, so a mistyped path is not silently replaced
// by another library. A variable that is set but empty counts as unset.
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

// A result is a set of bits, so several names may be joined with "|". Bits that no table entry
// covers are shown in hex: an unlisted 0x100 alone would read "256 (0x100)".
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

ModuleHost::~ModuleHost() {
  // Ending the instance calls through its ops table, so it has to happen while the module is still
  // loaded.
  end();
  unload_module(&library_);
}

bool ModuleHost::load(const ModulePaths& paths, std::string* error) {
  end();
  unload_module(&library_);
  // The old address belongs to the library just unloaded. Clearing it before the load means that a
  // failed load leaves capture_messages returning false instead of calling a stale pointer.
  thread_sink_hook_ = nullptr;
  if (!load_module(paths, &library_, error)) return false;
  thread_sink_hook_ = platform_symbol(library_, kThreadSinkHook);
  return true;
}

bool ModuleHost::set_verbose(int verbose) {
  const auto hook = reinterpret_cast<verbose_fn>(platform_symbol(library_, kVerboseHook));
  if (hook == nullptr) {
    return false;
  }
  hook(verbose);
  return true;
}

// The hook receives the raw address of the string, so the string must stay alive until a call with
// null takes the sink away again. Returns false, changing nothing, when the platform's switch was
// not found.
bool ModuleHost::capture_messages(std::string* into) {
  // Resolved once at load: the switch is thrown twice per packet.
  const auto hook = reinterpret_cast<thread_sink_fn>(thread_sink_hook_);
  if (hook == nullptr) return false;
  if (into == nullptr) {
    hook(nullptr, nullptr);
  } else {
    hook(append_line, into);
  }
  return true;
}

// Asks the module for its instance size, allocates that much and runs init on it. On success the
// instance still cannot take packets: word_bytes_ is 0 until configure succeeds.
bool ModuleHost::create(std::string* error) {
  if (library_.init == nullptr) {
    *error = "no module loaded";
    return false;
  }
  // The old instance must be ended before its memory is replaced below.
  end();

  uint32_t size = 0;
  last_result_ = query_instance_size(library_.get_static_properties, &size);
  // A size below the base struct could not hold the ops pointer that is read after init.
  if (last_result_ != LUMO_OK || size < sizeof(lumo_v2_instance)) {
    *error = format("the module's static query for the instance size failed: result %s, size %u",
                    result_text(last_result_).c_str(), size);
    return false;
  }
  instance_size_ = size;
  // Rounds up to whole max_align_t units, which gives the block suitable alignment. With 16-byte
  // units, a size of 100 becomes 7 units, or 112 bytes, while 96 stays at 6.
  const size_t words = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  instance_memory_ = std::make_unique<std::max_align_t[]>(words);
  // make_unique returns zeroed memory, which would hide a module that relies on finding zeros; the
  // pattern overwrites it.
  std::memset(instance_memory_.get(), kInstanceFill, words * sizeof(std::max_align_t));

  // These resets must precede init: the events it raises are stored through Recorder::answer, and
  // clearing afterwards would lose them.
  recorder_.events.clear();
  kpps_ = bandwidth_ = input_threshold_ = output_threshold_ = 0;
  has_output_format_ = false;

  // The callback must come first: init raises events while it walks the rest of the list.
  lumo_v2_event_callback callback = recorder_.registration();
  lumo_v2_port_counts ports{1, 1};
  PropertyList list{property_of(LUMO_V2_EVENT_CALLBACK_INFO, &callback),
                    property_of(LUMO_V2_PORT_COUNTS, &ports)};

  auto* instance = reinterpret_cast<lumo_v2_instance*>(instance_memory_.get());
  last_result_ = library_.init(instance, list.get());
  if (last_result_ != LUMO_OK || instance->ops == nullptr) {
    *error = format("the module's init failed: result %s", result_text(last_result_).c_str());
    return false;
  }
  // Set only after init succeeded, so end() makes no call into an instance whose init failed.
  instance_ = instance;
  return true;
}

// Sends the stream format first, then the output width, and sizes the output buffer from the
// threshold the module reports through its events in the meantime. Needs a successful create.
bool ModuleHost::configure(const StreamConfig& config, uint32_t output_bits, std::string* error) {
  if (instance_ == nullptr) {
    *error = "no module instance";
    return false;
  }
  lumo_v2_input_media_format fmt = input_media_format(config);
  PropertyList list{property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &fmt)};
  // Cleared so that a threshold from an earlier configuration cannot pass the room check below. If
  // no new event arrives it stays 0, and any nonzero need is refused.
  output_threshold_ = 0;
  last_result_ = instance_->ops->set_properties(instance_, list.get());
  const uint32_t bits = config.sample_bits;
  const uint32_t channels = config.channel_count;
  if (last_result_ != LUMO_OK) {
    const std::string result = result_text(last_result_);
    // The module decides whether to refuse; these tests only pick the likeliest wording
    // afterwards. The first match wins, so 20-bit input with 9 channels is reported as a bit depth
    // problem.
    if (bits != alac::kDepth16 && bits != alac::kDepth24) {
      *error = format("unsupported bit depth %u (the module decodes 16 and 24 bits); result %s",
                      bits, result.c_str());
    } else if (channels < alac::kMinChannels || channels > alac::kMaxChannels) {
      *error = format("unsupported channel count %u (the module decodes 1 to 8); result %s",
                      channels, result.c_str());
    } else if (config.samples_per_frame > ALAC_DEC_FRAME_LENGTH) {
      *error = format("frame length %u above the module's %u samples; result %s",
                      config.samples_per_frame, ALAC_DEC_FRAME_LENGTH, result.c_str());
    } else {
      *error = format("the module refused the stream configuration: result %s", result.c_str());
    }
    return false;
  }

  std::vector<uint8_t> param = bits_param(output_bits);
  lumo_v2_buffer param_buf{param.data(), static_cast<uint32_t>(param.size()),
                           static_cast<uint32_t>(param.size())};
  // Zeroed, so is_valid is 0 and the parameter is not tied to a port.
  const lumo_v2_port_info no_port{};
  last_result_ =
      instance_->ops->set_param(instance_, LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE, &no_port, &param_buf);
  if (last_result_ != LUMO_OK) {
    *error = format("the module refused %u-bit output: result %s", output_bits,
                    result_text(last_result_).c_str());
    return false;
  }

  // The module decodes a whole frame into the output before narrowing it, and announces room
  // for its own frame length only: a longer frame length must not reach process.
  config_ = config;
  // A nonzero value also marks the host as configured, which run_process checks.
  word_bytes_ = alac::output_word_bytes(bits, output_bits);
  const uint32_t decode_bytes = alac::conversion_word_bytes(bits, output_bits);
  // Room is measured in the words used before narrowing: 4 bytes x 2 channels x 4096 samples needs
  // 32768 bytes. The 64-bit first factor keeps a huge frame length from wrapping the product.
  const uint64_t needed = uint64_t{decode_bytes} * channels * config.samples_per_frame;
  if (config.samples_per_frame > ALAC_DEC_FRAME_LENGTH || needed > output_threshold_) {
    *error = format("frame length %u above the module's %u samples (output threshold %u bytes)",
                    config.samples_per_frame, ALAC_DEC_FRAME_LENGTH, output_threshold_);
    // Takes back the value set above, so run_process refuses packets after this failure.
    word_bytes_ = 0;
    return false;
  }
  output_capacity_ = output_threshold_;
  output_ = std::make_unique<uint8_t[]>(output_capacity_);
  output_bytes_ = 0;
  return true;
}

// Shared by both packet calls. It writes the byte count to produced only on success and leaves
// output_bytes_ at 0; the callers publish the count after their own check.
bool ModuleHost::run_process(const uint8_t* packet, uint32_t size, uint32_t* produced,
                             std::string* error) {
  if (instance_ == nullptr || word_bytes_ == 0) {
    *error = "no configured module instance";
    return false;
  }
  output_bytes_ = 0;
  // The buffer only grows and is reused between packets. An empty packet still gets an allocation
  // of one byte.
  if (size > input_capacity_ || !input_) {
    input_capacity_ = size > 0 ? size : 1;
    input_ = std::make_unique<uint8_t[]>(input_capacity_);
  }
  // The packet sits at the end of the buffer, so a read past its last byte leaves the allocation,
  // where a memory checker can see it. With a capacity of 100, a 60-byte packet starts at offset
  // 40.
  uint8_t* const data = input_.get() + (input_capacity_ - size);
  if (size > 0) {
    std::memcpy(data, packet, size);
  }

  // Input full to max_data_len with the end-of-stream flag clear: the module admits the call
  // and decodes exactly one frame from the start of the packet.
  Streams io(data, size, size, output_.get(), 0, output_capacity_, false);
  last_result_ = io.run(instance_);
  const lumo_v2_buffer& in_buf = io.in_buf;
  const lumo_v2_buffer& out_buf = io.out_buf;

  if (last_result_ != LUMO_OK) {
    *error = format("the module failed to decode the frame: result %s",
                    result_text(last_result_).c_str());
    return false;
  }
  // After the call this field holds the bytes consumed. A packet must be exactly one frame, so
  // leftover bytes are an error even when the module returned LUMO_OK.
  if (in_buf.actual_data_len != size) {
    *error = in_buf.actual_data_len == 0
                 ? format("the frame runs past the end of its %u-byte packet", size)
                 : format("the module consumed %u of the packet's %u bytes", in_buf.actual_data_len,
                          size);
    return false;
  }
  if (out_buf.actual_data_len > output_capacity_) {
    *error = format("the module produced %u bytes into a %u-byte buffer", out_buf.actual_data_len,
                    output_capacity_);
    return false;
  }
  *produced = out_buf.actual_data_len;
  return true;
}

// For callers that know the exact sample count of the packet; a shorter or longer result is an
// error.
bool ModuleHost::process_packet(const uint8_t* packet, uint32_t size, uint32_t frames,
                                std::string* error) {
  uint32_t produced = 0;
  if (!run_process(packet, size, &produced, error)) return false;
  // For example, 2-byte words x 2 channels x 4096 samples give 16384 bytes.
  const uint64_t expected = uint64_t{word_bytes_} * config_.channel_count * frames;
  if (produced != expected) {
    *error = format("the module produced %u bytes, %llu expected for %u samples x %u channels",
                    produced, static_cast<unsigned long long>(expected), frames,
                    static_cast<uint32_t>(config_.channel_count));
    return false;
  }
  output_bytes_ = produced;
  return true;
}

// For callers that know only an upper limit, such as when the last frame may be short.
bool ModuleHost::process_packet_up_to(const uint8_t* packet, uint32_t size, uint32_t max_frames,
                                      std::string* error) {
  uint32_t produced = 0;
  if (!run_process(packet, size, &produced, error)) return false;
  const uint32_t frame_bytes = word_bytes_ * config_.channel_count;
  // With 4 bytes per sample across the channels, 16384 bytes are 4096 samples, while 16386 leaves
  // a remainder of 2 and is refused. No output at all is an error too.
  if (produced == 0 || produced % frame_bytes != 0 || produced / frame_bytes > max_frames) {
    *error = format("the module produced %u bytes, not 1 to %u samples of %u channels", produced,
                    max_frames, static_cast<uint32_t>(config_.channel_count));
    return false;
  }
  output_bytes_ = produced;
  return true;
}

// Harmless to repeat or to call without an instance. Clearing word_bytes_ blocks packets until the
// next successful configure.
void ModuleHost::end() {
  if (instance_ != nullptr) {
    instance_->ops->end(instance_);
    instance_ = nullptr;
  }
  word_bytes_ = 0;
}

// Keeps the latest value of each event kind in the host, where configure reads the output
// threshold. Other ids are accepted with LUMO_OK and change nothing here.
lumo_v2_result ModuleHost::Recorder::answer(const RecordedEvent& event) {
  ModuleHost* host = host_;
  switch (event.id) {
    case LUMO_V2_EVENT_KPPS_CHANGE:
      host->kpps_ = event.word(0);
      break;
    case LUMO_V2_EVENT_BW_CHANGE:
      // Turns the field's byte offset into a 32-bit word index; an offset of 4 would be word 1.
      host->bandwidth_ = event.word(offsetof(lumo_v2_bandwidth, stream_bw) / sizeof(uint32_t));
      break;
    case LUMO_V2_EVENT_THRESHOLD_CHANGE:
      // Only a valid port info that names an input port selects the input threshold; anything else
      // is stored as the output threshold.
      if (event.port_info.is_valid != 0 && event.port_info.is_input_port != 0) {
        host->input_threshold_ = event.word(0);
      } else {
        host->output_threshold_ = event.word(0);
      }
      break;
    case LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE:
      // A payload too short for the struct is not read, and the previously stored format stays.
      if (event.payload.size() >= sizeof(lumo_v2_media_format)) {
        host->output_format_ = event.media_format();
        host->has_output_format_ = true;
      }
      break;
    default:
      break;
  }
  return LUMO_OK;
}

}  // namespace alac_host
