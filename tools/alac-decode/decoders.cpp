#include "decoders.h"

#include <cstdio>
#include <mutex>

#include "text.h"

namespace tool {

namespace {

// The platform's print level is one setting of the whole process, shared by every file decoded
// at once: it is set once, to the run's level, before the first instance is made, and never
// switched per file.
void set_print_level_once(alac_host::ModuleHost* host, const DecoderChoice& choice,
                          const std::string& platform) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (!host->set_verbose(choice.verbose ? 1 : (choice.quiet ? -1 : 0)) && choice.verbose) {
      std::fprintf(stderr, "alac-decode: the platform library %s has no verbose switch\n",
                   cli::shown(platform).c_str());
    }
  });
}

}  // namespace

Decoders::Opened Decoders::open(const StreamConfig& config, const DecoderChoice& choice,
                                std::string* error) {
  out_bits_ = choice.bits != 0                       ? choice.bits
              : config.sample_bits == alac::kDepth24 ? alac_host::kOutputBits32
                                                     : alac_host::kOutputBits16;
  // The module reports the output width it is given at error level, and its refusals of a
  // stream are said again, with the reason, in our own message: what it prints while it is made
  // and configured is heard only with --verbose, kept from the terminal by this thread's sink.
  std::string setup_lines;
  bool captured = false;
  if (alac_host::decode_path_for(config.sample_bits) == alac_host::DecodePath::kModule) {
    paths_ = alac_host::resolve_paths(choice.platform, choice.module);
    if (!host_.load(paths_, error)) return Opened::kModuleUnusable;
    set_print_level_once(&host_, choice, paths_.platform);
    captured = !choice.verbose && host_.capture_messages(&setup_lines);
    if (!host_.create(error)) {
      if (captured) host_.capture_messages(nullptr);
      return Opened::kModuleUnusable;
    }
  }
  const bool configured = first_.configure(&host_, config, out_bits_, error);
  if (captured) host_.capture_messages(nullptr);
  return configured ? Opened::kOk : Opened::kRefused;
}

// What the further instances print while they are made is the first one's again, and is
// dropped.
void Decoders::add_for_threads(size_t count, const StreamConfig& config) {
  if (count <= 1 || !first_.capture_messages(nullptr)) return;
  const bool module = first_.path() == alac_host::DecodePath::kModule;
  std::string dropped;
  std::string error;
  if (module) host_.capture_messages(&dropped);
  while (workers_.size() + 1 < count) {
    auto worker = std::make_unique<Worker>();
    if (module && (!worker->host.load(paths_, &error) || !worker->host.create(&error))) break;
    if (!worker->decoder.configure(module ? &worker->host : nullptr, config, out_bits_, &error)) {
      break;
    }
    workers_.push_back(std::move(worker));
  }
  if (module) host_.capture_messages(nullptr);
}

void Decoders::end() {
  std::string dropped;
  if (host_.capture_messages(&dropped)) {
    for (const std::unique_ptr<Worker>& worker : workers_) worker->host.end();
    host_.capture_messages(nullptr);
  }
  host_.end();
}

std::vector<alac_host::PacketDecoder*> Decoders::all() {
  std::vector<alac_host::PacketDecoder*> decoders = {&first_};
  for (const std::unique_ptr<Worker>& worker : workers_) decoders.push_back(&worker->decoder);
  return decoders;
}

}  // namespace tool
