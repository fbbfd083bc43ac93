// Substitute host framework: loads the decoder module as the audio framework does and drives one
// instance of it through the host-interface records.
//
// Order of use: load() the platform library and the module, create() an instance (static query
// for the instance size, init with the event callback registered first), configure() it with a
// track's stream configuration and the output width, then process_packet() once per compressed
// frame, and end(). Every event the module raises is recorded. The host owns the instance memory
// and every buffer it hands over; one ModuleHost drives one instance on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alac_dec_lumo_v2.h"
#include "alac_format.h"  // StreamConfig
#include "lumo_v2_api.h"
#include "module_loader.h"
#include "module_records.h"

namespace alac_host {

// Environment variables that name the module and the platform library.
constexpr const char* kModuleEnv = "ALAC_DEC_MODULE";
constexpr const char* kPlatformEnv = "ALAC_PLATFORM_LIB";

// Output widths the host may ask for through LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE.
using alac::kOutputBits16;
using alac::kOutputBits32;

// An explicit path wins, then the environment variable, then the library found relative to the
// running program: in the installed layout (bin/../lib/alac_dec_lumo_v2/), in a build tree
// wherever it was moved, and last at the path the build put it.
ModulePaths resolve_paths(const std::string& platform_option, const std::string& module_option);

// The flags of a module result as text, e.g. "1 (LUMO_FAILED)".
std::string result_text(lumo_v2_result result);

class ModuleHost {
 public:
  ModuleHost() = default;
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  [[nodiscard]] bool load(const ModulePaths& paths, std::string* error);
  // Print level of the platform's services: above 0 every message, 0 (the platform's default)
  // errors only, below 0 none. False if the platform library has no such switch.
  bool set_verbose(int verbose);
  // The lines the platform prints for the calling thread (the module's messages among them) are
  // appended to *into from now on, or printed again with null. False if the platform library
  // has no such switch.
  bool capture_messages(std::string* into);
  [[nodiscard]] bool create(std::string* error);
  // Describes the stream and chooses the output width (16 or 32). A refusal names the reason.
  [[nodiscard]] bool configure(const StreamConfig& config, uint32_t output_bits,
                               std::string* error);
  // Decodes one packet of `frames` samples per channel. The module must consume exactly the
  // packet and produce word bytes x channels x frames; output() then holds the planar words.
  [[nodiscard]] bool process_packet(const uint8_t* packet, uint32_t size, uint32_t frames,
                                    std::string* error);
  // The same for a packet whose frame gives its own sample count, 1..max_frames: output_bytes()
  // then tells how many samples came.
  [[nodiscard]] bool process_packet_up_to(const uint8_t* packet, uint32_t size, uint32_t max_frames,
                                          std::string* error);
  void end();

  const uint8_t* output() const { return output_.get(); }
  uint32_t output_bytes() const { return output_bytes_; }
  uint32_t output_capacity() const { return output_capacity_; }
  // Swaps the output buffer, which holds the last packet's words, for *buffer, which must hold
  // output_capacity() bytes: the next packet is decoded into that one, and the last packet's
  // words stay where they are, in the caller's hands.
  void exchange_output(std::unique_ptr<uint8_t[]>* buffer) { output_.swap(*buffer); }
  uint32_t word_bytes() const { return word_bytes_; }
  lumo_v2_result last_result() const { return last_result_; }
  uint32_t instance_size() const { return instance_size_; }

  const std::vector<RecordedEvent>& events() const { return recorder_.events; }
  // Latest value of each kind of event, 0 (or has_output_format() false) before any.
  uint32_t kpps() const { return kpps_; }
  uint32_t bandwidth() const { return bandwidth_; }
  uint32_t input_threshold() const { return input_threshold_; }
  uint32_t output_threshold() const { return output_threshold_; }
  bool has_output_format() const { return has_output_format_; }
  const lumo_v2_media_format& output_format() const { return output_format_; }

 private:
  // One process call on the packet; checks that the module took exactly its bytes.
  bool run_process(const uint8_t* packet, uint32_t size, uint32_t* produced, std::string* error);

  // Keeps every event and the latest value of each kind in its host.
  class Recorder : public EventRecorder {
   public:
    explicit Recorder(ModuleHost* host) : host_(host) {}

   protected:
    lumo_v2_result answer(const RecordedEvent& event) override;

   private:
    ModuleHost* host_;
  };

  LoadedModule library_;
  void* thread_sink_hook_ = nullptr;  // the platform's tarn_platform_set_thread_sink, if any

  std::unique_ptr<std::max_align_t[]> instance_memory_;
  lumo_v2_instance* instance_ = nullptr;  // live between create() and end()
  uint32_t instance_size_ = 0;

  StreamConfig config_{};
  uint32_t word_bytes_ = 0;
  std::unique_ptr<uint8_t[]> input_;  // a packet sits at its end, so overreads leave the block
  uint32_t input_capacity_ = 0;
  std::unique_ptr<uint8_t[]> output_;  // exactly the output threshold
  uint32_t output_capacity_ = 0;
  uint32_t output_bytes_ = 0;
  lumo_v2_result last_result_ = LUMO_OK;

  Recorder recorder_{this};
  uint32_t kpps_ = 0;
  uint32_t bandwidth_ = 0;
  uint32_t input_threshold_ = 0;
  uint32_t output_threshold_ = 0;
  bool has_output_format_ = false;
  lumo_v2_media_format output_format_{};
};

}  // namespace alac_host
