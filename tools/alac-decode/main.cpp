// alac-decode: decodes a CAF or MP4 ALAC file to WAV through the loadable decoder module,
// driven by the substitute host exactly as the audio framework drives it.
//
// The WAV holds the stream's depth: 16-bit samples come from the module's Q15 words (or, with
// --bits 32, from its Q27 words shifted down by 12), 24-bit samples from its Q27 words shifted
// down by 4. With --bits 16 a 24-bit stream comes out of the module as its upper 16 bits, and the
// WAV is then written at 16 bits; a note says so. Output files are written under a temporary
// name and renamed only when everything succeeded.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alac_file.h"
#include "alac_format.h"
#include "channel_map.h"
#include "media_types.h"
#include "module_host.h"
#include "wav.h"

namespace {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitInput = 1;   // unreadable or corrupt container, stream the module refuses
constexpr int kExitUsage = 2;   // bad command line
constexpr int kExitDecode = 3;  // a packet failed to decode
constexpr int kExitOutput = 4;  // an output file could not be written
constexpr int kExitModule = 5;  // platform library or module not loadable, init failed
constexpr int kExitSignal = 130;

using alac::kDepth16;
using alac::kDepth24;
using alac::kQ27Shift16;
using alac::kQ27Shift24;
constexpr uint32_t kWordBytes16 = alac::kWord16Bytes;

// Progress is shown only for files longer than this, and redrawn at most this often.
constexpr double kProgressMinSeconds = 20.0;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

const char kUsage[] =
    "usage: alac-decode [options] IN.caf|IN.m4a OUT.wav\n"
    "       alac-decode --info [options] IN.caf|IN.m4a\n"
    "\n"
    "Decodes an ALAC file through the decoder module and writes a WAV at the stream's depth,\n"
    "channels in WAV order with the WAVE_FORMAT_EXTENSIBLE channel mask.\n"
    "\n"
    "options:\n"
    "  --bits 16|32     output width asked of the module (default: 16 for 16-bit streams, 32\n"
    "                   for 24-bit streams); --bits 16 on a 24-bit stream writes a 16-bit WAV\n"
    "  --raw OUT        also write the module's planar Q15 or Q27 words, frame after frame\n"
    "                   (OUT.wav may then be left out)\n"
    "  --info           describe the stream and the events the module raised; decode nothing\n"
    "  --module PATH    the module (default: $ALAC_DEC_MODULE, else the build's)\n"
    "  --platform PATH  the platform library (default: $ALAC_PLATFORM_LIB, else the build's)\n"
    "  --verbose        show the module's own diagnostics\n"
    "  --quiet          print nothing but errors (the module's own messages neither)\n"
    "  --help           show this text\n"
    "\n"
    "exit status: 0 success, 1 input unreadable or stream refused, 2 usage, 3 a packet failed\n"
    "to decode, 4 output not written, 5 module or platform library not usable\n";

struct Options {
  std::string in;
  std::string out;
  std::string raw;
  std::string module;
  std::string platform;
  uint32_t bits = 0;  // 0: chosen by the stream's depth
  bool info = false;
  bool verbose = false;
  bool quiet = false;
};

// Temporary output names, removed if the program fails or is interrupted. Fixed storage so the
// signal handler touches no allocator.
constexpr size_t kMaxTempPath = 4096;
char g_temp_paths[2][kMaxTempPath];

void remove_temps() {
  for (auto& path : g_temp_paths) {
    if (path[0] != '\0') {
      unlink(path);
      path[0] = '\0';
    }
  }
}

void on_signal(int) {
  for (auto& path : g_temp_paths) {
    if (path[0] != '\0') {
      unlink(path);
    }
  }
  _exit(kExitSignal);
}

// Registers and returns a temporary name beside `path`, in the same directory so that the final
// rename stays within one file system.
std::string temp_name(size_t slot, const std::string& path) {
  const std::string name = path + ".partial-" + std::to_string(getpid());
  if (name.size() >= kMaxTempPath) {
    return std::string();
  }
  std::memcpy(g_temp_paths[slot], name.c_str(), name.size() + 1);
  return name;
}

bool commit_temp(size_t slot, const std::string& path) {
  if (std::rename(g_temp_paths[slot], path.c_str()) != 0) {
    return false;
  }
  g_temp_paths[slot][0] = '\0';
  return true;
}

int fail(int status, const std::string& file, const std::string& message) {
  remove_temps();
  // The media readers and writers already put the file name in front of their messages.
  const std::string prefix = file + ": ";
  const bool named = message.compare(0, prefix.size(), prefix) == 0;
  std::fprintf(stderr, "alac-decode: %s: %s\n", file.c_str(),
               message.c_str() + (named ? prefix.size() : 0));
  return status;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "alac-decode: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// Returns kExitOk, or the usage status after printing why.
int parse_args(int argc, char** argv, Options* opt, bool* help) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) {
        return false;
      }
      *into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return kExitOk;
    } else if (arg == "--bits") {
      std::string bits;
      if (!value(&bits) || (bits != "16" && bits != "32")) {
        return usage_error("--bits takes 16 or 32");
      }
      opt->bits = bits == "16" ? alac_host::kOutputBits16 : alac_host::kOutputBits32;
    } else if (arg == "--raw") {
      if (!value(&opt->raw)) {
        return usage_error("--raw needs a file name");
      }
    } else if (arg == "--module") {
      if (!value(&opt->module)) {
        return usage_error("--module needs a path");
      }
    } else if (arg == "--platform") {
      if (!value(&opt->platform)) {
        return usage_error("--platform needs a path");
      }
    } else if (arg == "--info") {
      opt->info = true;
    } else if (arg == "--verbose") {
      opt->verbose = true;
    } else if (arg == "--quiet") {
      opt->quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  const size_t wanted = (opt->info || !opt->raw.empty()) ? 1 : 2;
  if (positional.size() < wanted || positional.size() > 2 || (opt->info && positional.size() > 1)) {
    return usage_error(opt->info ? "--info takes one input file" : "expected IN and OUT.wav");
  }
  opt->in = positional[0];
  if (positional.size() == 2) {
    opt->out = positional[1];
  }
  return kExitOk;
}

// Packets must lie inside the track's data; the container readers promise it, and a corrupt
// file must not turn into a read outside the buffer here.
bool check_packets(const media::AlacTrack& track, std::string* error) {
  const size_t count = track.packet_sizes.size();
  if (track.packet_offsets.size() != count || track.packet_frames.size() != count) {
    *error = "corrupt packet table";
    return false;
  }
  for (size_t k = 0; k < count; ++k) {
    if (track.packet_offsets[k] > track.data.size() ||
        track.packet_sizes[k] > track.data.size() - track.packet_offsets[k]) {
      *error = "packet " + std::to_string(k) + " lies outside the file's data";
      return false;
    }
  }
  return true;
}

std::string describe_config(const StreamConfig& c) {
  char text[512];
  std::snprintf(text, sizeof text,
                "%u-bit, %u channels, %u Hz, frame length %u\n"
                "  format_version %u, history_mult %u, history_init %u, rice_limit %u, "
                "run_limit %u, frame_byte_limit %u, mean_bitrate %u",
                c.sample_bits, c.channel_count, c.sampling_rate, c.samples_per_frame,
                c.format_version, c.history_mult, c.history_init, c.rice_limit, c.run_limit,
                c.frame_byte_limit, c.mean_bitrate);
  return text;
}

uint32_t payload_u32(const alac_host::RecordedEvent& e, size_t offset) {
  uint32_t v = 0;
  if (e.payload.size() >= offset + sizeof v) {
    std::memcpy(&v, e.payload.data() + offset, sizeof v);
  }
  return v;
}

void print_events(const alac_host::ModuleHost& host) {
  std::printf("events raised by the module:\n");
  for (const auto& e : host.events()) {
    switch (e.id) {
      case LUMO_V2_EVENT_KPPS_CHANGE:
        std::printf("  KPPS %u\n", payload_u32(e, 0));
        break;
      case LUMO_V2_EVENT_BW_CHANGE:
        std::printf("  bandwidth fixed %u, stream %u\n", payload_u32(e, 0),
                    payload_u32(e, offsetof(lumo_v2_bandwidth, stream_bw)));
        break;
      case LUMO_V2_EVENT_THRESHOLD_CHANGE:
        std::printf("  threshold %s port %u: %u bytes\n",
                    e.port_info.is_input_port != 0 ? "input" : "output", e.port_info.port_index,
                    payload_u32(e, 0));
        break;
      case LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE: {
        lumo_v2_media_format f{};
        if (e.payload.size() >= sizeof f) {
          std::memcpy(&f, e.payload.data(), sizeof f);
        }
        std::printf(
            "  output media format: data_format %u, %u channels, %u bits, q%u, %u Hz, "
            "signed %u, interleaving %u, channel types",
            f.data_format, f.num_channels, f.bits_per_sample, f.q_factor, f.sample_rate,
            f.is_signed, f.interleaving);
        for (uint32_t c = 0; c < LUMO_V2_MAX_CHANNEL_TYPES && c < f.num_channels; ++c) {
          std::printf(" %u", f.channel_type[c]);
        }
        std::printf("\n");
        break;
      }
      default:
        std::printf("  event %u, %zu payload bytes\n", e.id, e.payload.size());
        break;
    }
  }
}

int16_t read_i16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int32_t read_i32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

class Progress {
 public:
  Progress(bool enabled, double total_seconds)
      : enabled_(enabled && total_seconds >= kProgressMinSeconds), total_(total_seconds) {}
  void update(double done_seconds) {
    if (!enabled_) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kProgressInterval) {
      return;
    }
    last_ = now;
    std::fprintf(stderr, "\ralac-decode: %5.1f%% (%.1f s of %.1f s)", 100.0 * done_seconds / total_,
                 done_seconds, total_);
    shown_ = true;
  }
  void clear() {
    if (shown_) {
      std::fprintf(stderr, "\r%60s\r", "");
      shown_ = false;
    }
  }

 private:
  bool enabled_;
  double total_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

int run(const Options& opt) {
  media::AlacTrack track;
  std::string error;
  if (!media::read_alac_file(opt.in, &track, &error)) {
    return fail(kExitInput, opt.in, error);
  }
  if (!check_packets(track, &error)) {
    return fail(kExitInput, opt.in, error);
  }
  const StreamConfig& config = track.config;
  const uint32_t channels = config.channel_count;
  const uint32_t depth = config.sample_bits;
  const uint32_t out_bits =
      opt.bits != 0 ? opt.bits
                    : (depth == kDepth24 ? alac_host::kOutputBits32 : alac_host::kOutputBits16);

  alac_host::ModuleHost host;
  const alac_host::ModulePaths paths = alac_host::resolve_paths(opt.platform, opt.module);
  if (!host.load(paths, &error)) {
    return fail(kExitModule, opt.in, error);
  }
  // The module reports the output width it is given at error level, and its refusals of a
  // stream are said again, with the reason, in our own message: the configuration is heard only
  // with --verbose. Afterwards the platform shows the module's errors unless --quiet.
  const int print_level = opt.verbose ? 1 : (opt.quiet ? -1 : 0);
  if (!host.set_verbose(opt.verbose ? 1 : -1) && opt.verbose) {
    std::fprintf(stderr, "alac-decode: the platform library %s has no verbose switch\n",
                 paths.platform.c_str());
  }
  if (!host.create(&error)) {
    return fail(kExitModule, opt.in, error);
  }
  const bool configured = host.configure(config, out_bits, &error);
  host.set_verbose(print_level);

  if (opt.info) {
    std::printf("%s: ALAC %s\n", opt.in.c_str(), describe_config(config).c_str());
    std::printf("  %zu packets, %" PRIu64 " samples per channel, priming %u, remainder %u\n",
                track.packet_sizes.size(), track.valid_frames, track.priming_frames,
                track.remainder_frames);
    std::printf("module %s (instance %u bytes), platform %s\n", paths.module.c_str(),
                host.instance_size(), paths.platform.c_str());
    print_events(host);
    if (!configured) {
      return fail(kExitInput, opt.in, error);
    }
    return kExitOk;
  }
  if (!configured) {
    return fail(kExitInput, opt.in, error);
  }

  std::string raw_temp;
  FILE* raw = nullptr;
  if (!opt.raw.empty()) {
    raw_temp = temp_name(1, opt.raw);
    raw = raw_temp.empty() ? nullptr : std::fopen(raw_temp.c_str(), "wb");
    if (raw == nullptr) {
      return fail(kExitOutput, opt.raw, std::string("cannot create: ") + std::strerror(errno));
    }
  }

  // The WAV keeps the stream's depth unless the module was asked to narrow a 24-bit stream.
  const uint32_t word_bytes = host.word_bytes();
  const uint32_t wav_bits = word_bytes == kWordBytes16 ? kDepth16 : depth;
  const uint32_t shift = depth == kDepth24 ? kQ27Shift24 : kQ27Shift16;
  media::PcmAudio pcm;
  pcm.channels = channels;
  pcm.sample_rate = config.sampling_rate;
  pcm.bits_per_sample = wav_bits;
  pcm.channel_mask = media::wav_channel_mask(channels);

  uint64_t total_frames = 0;
  for (uint32_t frames : track.packet_frames) {
    total_frames += frames;
  }
  const double rate = config.sampling_rate != 0 ? config.sampling_rate : 1.0;
  Progress progress(!opt.quiet && isatty(STDERR_FILENO) != 0,
                    static_cast<double>(total_frames) / rate);
  if (!opt.out.empty()) {
    pcm.samples.reserve(static_cast<size_t>(total_frames) * channels);
  }

  const auto start = std::chrono::steady_clock::now();
  uint64_t decoded_frames = 0;
  for (size_t k = 0; k < track.packet_sizes.size(); ++k) {
    const uint32_t frames = track.packet_frames[k];
    if (!host.process_packet(track.data.data() + track.packet_offsets[k], track.packet_sizes[k],
                             frames, &error)) {
      progress.clear();
      if (raw != nullptr) {
        std::fclose(raw);
      }
      return fail(kExitDecode, opt.in,
                  "packet " + std::to_string(k) + " of " +
                      std::to_string(track.packet_sizes.size()) + ": " + error);
    }
    const uint8_t* words = host.output();
    if (raw != nullptr && std::fwrite(words, 1, host.output_bytes(), raw) != host.output_bytes()) {
      std::fclose(raw);
      return fail(kExitOutput, opt.raw, std::string("write failed: ") + std::strerror(errno));
    }
    if (!opt.out.empty()) {
      // Planar words, channel after channel, into interleaved samples in the stream's order.
      const size_t base = pcm.samples.size();
      pcm.samples.resize(base + static_cast<size_t>(frames) * channels);
      int32_t* dst = pcm.samples.data() + base;
      for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t* src = words + static_cast<size_t>(c) * frames * word_bytes;
        for (uint32_t i = 0; i < frames; ++i) {
          dst[static_cast<size_t>(i) * channels + c] =
              word_bytes == kWordBytes16 ? read_i16(src + 2 * i) : (read_i32(src + 4 * i) >> shift);
        }
      }
    }
    decoded_frames += frames;
    progress.update(static_cast<double>(decoded_frames) / rate);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.clear();
  host.end();

  if (raw != nullptr) {
    const bool ok = std::fclose(raw) == 0;
    if (!ok || !commit_temp(1, opt.raw)) {
      return fail(kExitOutput, opt.raw, std::string("cannot write: ") + std::strerror(errno));
    }
  }

  // The packets hold priming + valid + remainder samples (the readers check the sum): the WAV
  // gets the valid ones.
  const uint64_t skip = track.priming_frames < decoded_frames ? track.priming_frames : 0;
  const uint64_t keep =
      track.valid_frames < decoded_frames - skip ? track.valid_frames : decoded_frames - skip;
  if (!opt.out.empty()) {
    if (skip != 0) {
      pcm.samples.erase(pcm.samples.begin(),
                        pcm.samples.begin() + static_cast<ptrdiff_t>(skip * channels));
    }
    pcm.samples.resize(static_cast<size_t>(keep) * channels);
    media::stream_to_wav_order(channels, &pcm.samples);
    const std::string wav_temp = temp_name(0, opt.out);
    if (wav_temp.empty() || !media::write_wav(wav_temp, pcm, &error)) {
      return fail(kExitOutput, opt.out, error.empty() ? "name too long" : error);
    }
    if (!commit_temp(0, opt.out)) {
      return fail(kExitOutput, opt.out, std::string("cannot rename: ") + std::strerror(errno));
    }
  }

  if (!opt.quiet) {
    if (depth == kDepth24 && wav_bits == kDepth16 && !opt.out.empty()) {
      std::fprintf(stderr,
                   "alac-decode: note: %s is a 24-bit stream; --bits 16 wrote %s as a 16-bit WAV "
                   "(the upper 16 bits of each sample)\n",
                   opt.in.c_str(), opt.out.c_str());
    }
    const double duration = static_cast<double>(keep) / rate;
    std::printf("%s -> %s: %zu frames, %" PRIu64
                " samples x %u channels, %.3f s, %u-bit %u Hz, "
                "%.1fx real time\n",
                opt.in.c_str(), !opt.out.empty() ? opt.out.c_str() : opt.raw.c_str(),
                track.packet_sizes.size(), keep, channels, duration, wav_bits, config.sampling_rate,
                seconds > 0 ? duration / seconds : 0.0);
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool help = false;
  const int status = parse_args(argc, argv, &opt, &help);
  if (help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (status != kExitOk) {
    return status;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGHUP, on_signal);
  return run(opt);
}
