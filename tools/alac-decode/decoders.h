// The decoders of one file: the first on the packet loop's thread, and further ones for the
// packets' threads, each with a module instance of its own (or the codec core, for the depths
// the module refuses), all configured alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alac_format.h"
#include "module_host.h"
#include "packet_decoder.h"

namespace tool {

// What the decoders take from the command line.
struct DecoderChoice {
  std::string module;    // --module, or "": found as resolve_paths finds it
  std::string platform;  // --platform, or ""
  uint32_t bits = 0;     // --bits; 0: 32 for 24-bit streams, else 16
  bool verbose = false;  // the module's own messages shown
  bool quiet = false;    // not even its errors
};

class Decoders {
 public:
  enum class Opened {
    kOk,
    kModuleUnusable,  // the platform library or the module could not be loaded, or init failed
    kRefused,         // the decoder was made but refused the stream; host() keeps its events
  };

  // Makes the first decoder for the stream; *error says why when not kOk.
  Opened open(const StreamConfig& config, const DecoderChoice& choice, std::string* error);
  // Adds decoders up to `count` in all, configured as the first. The module's messages must then
  // come out of the platform on each thread apart, to be printed in packet order; a platform
  // library that cannot divert them leaves the decode to one decoder. A decoder that cannot be
  // made leaves its packets to the others.
  void add_for_threads(size_t count, const StreamConfig& config);
  // Ends every module instance, their messages kept from the terminal but the first's.
  void end();

  // The first decoder, then the others.
  std::vector<alac_host::PacketDecoder*> all();
  const alac_host::PacketDecoder& first() const { return first_; }
  const alac_host::ModuleHost& host() const { return host_; }
  const alac_host::ModulePaths& paths() const { return paths_; }

 private:
  struct Worker {
    alac_host::ModuleHost host;
    alac_host::PacketDecoder decoder;
  };

  alac_host::ModuleHost host_;
  alac_host::ModulePaths paths_;
  alac_host::PacketDecoder first_;
  uint32_t out_bits_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace tool
