// alac-conform: proves a decoder module against the conformance kit.
//
//   alac-conform [--module PATH] [--platform PATH] MANIFEST
//   alac-conform [--module PATH] [--platform PATH] --footprint
//
// For every stream of the manifest the module is driven through the substitute host, one fresh
// instance per stream and output width, one process call per packet; the checksum of the words
// it delivers must equal the manifest's, which is that of the stream's source PCM. One line per
// stream: "PASS FILE" or "FAIL FILE: reason". --footprint reports the instance memory the module
// asks of the host and the heap blocks an instance takes at init.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "alac_file.h"
#include "conformance.h"
#include "media_types.h"
#include "module_host.h"
#include "tarn_platform_test.h"

namespace {

constexpr int kExitPass = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: alac-conform [--module PATH] [--platform PATH] MANIFEST\n"
    "       alac-conform [--module PATH] [--platform PATH] --footprint\n"
    "\n"
    "Decodes every stream of a conformance manifest through the decoder module, at 16-bit\n"
    "(Q15) and 32-bit (Q27) output, and compares the checksum of the delivered words with the\n"
    "manifest's. Prints one PASS or FAIL line per stream; exit status 0 when all pass, 1 when\n"
    "any fails, 2 on a usage error. --footprint prints the instance size and the heap blocks an\n"
    "instance takes instead.\n";

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Decodes the whole track at one output width; false with *error on any refusal.
bool decode_checksum(alac_host::ModuleHost& host, const media::AlacTrack& track,
                     uint32_t output_bits, uint32_t* crc_out, uint64_t* samples_out,
                     std::string* error) {
  if (!host.create(error) || !host.configure(track.config, output_bits, error)) return false;
  conformance::Crc32 crc;
  uint64_t samples = 0;
  for (size_t k = 0; k < track.packets.size(); ++k) {
    const media::PacketRecord& packet = track.packets[k];
    const uint32_t frames = packet.frames;
    if (packet.offset > track.data.size() || packet.size > track.data.size() - packet.offset) {
      *error = "packet " + std::to_string(k) + " lies outside the file's data";
      return false;
    }
    if (!host.process_packet(track.packet_data(k), packet.size, frames, error)) {
      *error = "packet " + std::to_string(k) + ": " + *error;
      return false;
    }
    // Words of the width asked for: 2 bytes at Q15, 4 at Q27.
    if (host.word_bytes() * 8 != output_bits) {
      *error = "delivered " + std::to_string(host.word_bytes()) + "-byte words for " +
               std::to_string(output_bits) + "-bit output";
      return false;
    }
    const uint8_t* out = host.output();
    for (uint32_t i = 0; i < host.output_bytes(); ++i) crc.add_byte(out[i]);
    samples += frames;
  }
  host.end();
  *crc_out = crc.value();
  *samples_out = samples;
  return true;
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// Checks one stream at both widths; an empty result is a pass.
std::string check_stream(alac_host::ModuleHost& host, const std::string& base,
                         const conformance::Entry& e) {
  media::AlacTrack track;
  std::string error;
  if (!media::read_alac_file(base + "/" + e.file, &track, &error)) return error;
  const StreamConfig& c = track.config;
  if (c.sample_bits != e.bits || c.channel_count != e.channels || c.sampling_rate != e.rate) {
    return "the file holds " + std::to_string(c.sample_bits) + "-bit, " +
           std::to_string(c.channel_count) + " channels, " + std::to_string(c.sampling_rate) +
           " Hz; the manifest says otherwise";
  }
  const struct {
    uint32_t bits;
    uint32_t want;
    const char* name;
  } widths[] = {{conformance::kOutputBits16, e.crc_q15, "Q15"},
                {conformance::kOutputBits32, e.crc_q27, "Q27"}};
  for (const auto& w : widths) {
    uint32_t crc = 0;
    uint64_t samples = 0;
    if (!decode_checksum(host, track, w.bits, &crc, &samples, &error)) {
      host.end();
      return std::string(w.name) + ": " + error;
    }
    if (samples != e.samples) {
      return std::string(w.name) + ": " + std::to_string(samples) + " samples per channel, " +
             std::to_string(e.samples) + " expected";
    }
    if (crc != w.want) {
      return std::string(w.name) + ": checksum " + hex(crc) + ", " + hex(w.want) + " expected";
    }
  }
  return std::string();
}

int run_manifest(alac_host::ModuleHost& host, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "alac-conform: cannot read %s\n", path.c_str());
    return kExitUsage;
  }
  const std::string base = directory_of(path);
  uint32_t passed = 0;
  uint32_t failed = 0;
  std::string line;
  for (uint32_t number = 1; std::getline(in, line); ++number) {
    conformance::Entry e;
    bool is_entry = false;
    if (!conformance::parse_entry(line, &e, &is_entry)) {
      std::printf("FAIL %s:%u: not a manifest line\n", path.c_str(), number);
      ++failed;
      continue;
    }
    if (!is_entry) continue;
    const std::string problem = check_stream(host, base, e);
    if (problem.empty()) {
      std::printf("PASS %s\n", e.file.c_str());
      ++passed;
    } else {
      std::printf("FAIL %s: %s\n", e.file.c_str(), problem.c_str());
      ++failed;
    }
  }
  std::printf("%u of %u streams pass\n", passed, passed + failed);
  return failed == 0 && passed > 0 ? kExitPass : kExitFail;
}

// The instance size from the static query, and the heap blocks that init takes, as the
// platform's allocator logged them.
int footprint(alac_host::ModuleHost& host, const alac_host::ModulePaths& paths) {
  void* platform = dlopen(paths.platform.c_str(), RTLD_NOW | RTLD_NOLOAD);
  const auto reset = platform == nullptr
                         ? nullptr
                         : reinterpret_cast<decltype(&tarn_platform_reset_allocations)>(
                               dlsym(platform, "tarn_platform_reset_allocations"));
  const auto count = platform == nullptr
                         ? nullptr
                         : reinterpret_cast<decltype(&tarn_platform_allocation_count)>(
                               dlsym(platform, "tarn_platform_allocation_count"));
  const auto at = platform == nullptr ? nullptr
                                      : reinterpret_cast<decltype(&tarn_platform_allocation_at)>(
                                            dlsym(platform, "tarn_platform_allocation_at"));
  if (reset == nullptr || count == nullptr || at == nullptr) {
    std::fprintf(stderr, "alac-conform: the platform library %s has no allocation log\n",
                 paths.platform.c_str());
    return kExitFail;
  }
  reset();
  std::string error;
  if (!host.create(&error)) {
    std::fprintf(stderr, "alac-conform: %s\n", error.c_str());
    return kExitFail;
  }
  std::string blocks;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count(); ++i) {
    const tarn_platform_allocation* a = at(i);
    if (a == nullptr) break;
    blocks += (blocks.empty() ? "" : " + ") + std::to_string(a->bytes);
    total += a->bytes;
  }
  std::printf("instance %u bytes (the host's); heap at init: %u blocks, %s = %llu bytes\n",
              host.instance_size(), count(), blocks.c_str(),
              static_cast<unsigned long long>(total));
  host.end();
  dlclose(platform);
  return kExitPass;
}

}  // namespace

int main(int argc, char** argv) {
  std::string module;
  std::string platform;
  std::string manifest;
  bool show_footprint = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--module" || arg == "--platform") && i + 1 < argc) {
      (arg == "--module" ? module : platform) = argv[++i];
    } else if (arg == "--footprint") {
      show_footprint = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitPass;
    } else if (arg[0] != '-' && manifest.empty()) {
      manifest = arg;
    } else {
      std::fprintf(stderr, "alac-conform: unexpected argument %s\n%s", arg.c_str(), kUsage);
      return kExitUsage;
    }
  }
  if (show_footprint == !manifest.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  alac_host::ModuleHost host;
  const alac_host::ModulePaths paths = alac_host::resolve_paths(platform, module);
  std::string error;
  if (!host.load(paths, &error)) {
    std::fprintf(stderr, "alac-conform: %s\n", error.c_str());
    return kExitFail;
  }
  host.set_verbose(-1);  // the kit's verdicts, not the module's progress messages
  return show_footprint ? footprint(host, paths) : run_manifest(host, manifest);
}
