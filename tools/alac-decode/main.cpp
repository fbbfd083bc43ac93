// alac-decode: decodes CAF or MP4 ALAC files to WAV, packet by packet, through the loadable
// decoder module driven by the substitute host as the audio framework drives it.
//
// The run of one file is a read -> decode -> write loop: the demuxer (media::AlacReader) hands
// out packets from the container's index, the packet decoder (alac_host::PacketDecoder) turns
// each into a block of decoder words, and the WAV writer puts the block's samples in WAV channel
// order into the output in one pass. Memory holds the index and one packet. 20- and 32-bit
// streams, which the module refuses, are decoded by the codec core in this process.
#include <unistd.h>

#include <algorithm>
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
#include "cli.h"
#include "decode_pipeline.h"
#include "media_types.h"
#include "module_host.h"
#include "output_file.h"
#include "packet_decoder.h"
#include "wav.h"

namespace {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitInput = 1;    // unreadable or corrupt container, stream refused
constexpr int kExitUsage = 2;    // bad command line
constexpr int kExitDamaged = 3;  // packets failed to decode or were missing
constexpr int kExitOutput = 4;   // an output file could not be written
constexpr int kExitModule = 5;   // platform library or module not loadable, init failed
constexpr int kExitSignal = 130;

using alac::kDepth24;

// Progress is shown only for files longer than this, and redrawn at most this often.
constexpr double kProgressMinSeconds = 20.0;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

const char kUsage[] =
    "usage: alac-decode [options] FILE.caf|FILE.m4a ...\n"
    "       alac-decode [options] IN.caf|IN.m4a OUT.wav\n"
    "       alac-decode --info [options] FILE ...\n"
    "\n"
    "Decodes ALAC files through the decoder module and writes WAVs at the stream's depth,\n"
    "channels in WAV order with the WAVE_FORMAT_EXTENSIBLE channel mask. Each FILE is decoded\n"
    "to its own name with .wav (x.m4a -> x.wav); two names of which the second ends in .wav\n"
    "decode the first into the second. '-' reads standard input and writes standard output.\n"
    "An existing output file is never replaced without -f, an output that is the input never;\n"
    "devices, FIFOs and standard output are written in place, symlinks through to their\n"
    "target, files through a temporary name that is removed on failure or interruption.\n"
    "20- and 32-bit streams are decoded by the codec core in this process, since the module\n"
    "takes only 16- and 24-bit streams; frames may hold at most 4096 samples.\n"
    "\n"
    "A packet that fails to decode is reported with its index and time and replaced by\n"
    "silence of its length; a truncated file is decoded up to its last complete packet.\n"
    "Both end with exit status 3.\n"
    "\n"
    "options:\n"
    "  -o OUT           the output of a single input ('-': standard output)\n"
    "  --output-dir DIR write the outputs into DIR\n"
    "  -f, --force      replace existing output files\n"
    "  --strict         stop at the first bad or missing packet, leaving no output\n"
    "  --bits 16|32     output width asked of the module (default: 16 for 16-bit streams, 32\n"
    "                   for 24-bit streams); --bits 16 on a 24-bit stream writes a 16-bit WAV\n"
    "  --raw OUT        also write the decoder's words (the module's planar Q15 or Q27 words),\n"
    "                   frame after frame; a single input then needs no WAV\n"
    "  --info           describe the stream, the path that decodes it and the events the\n"
    "                   module raised; decode nothing\n"
    "  --module PATH    the module (default: $ALAC_DEC_MODULE, else the one in\n"
    "                   ../lib/alac_dec_lumo_v2/ beside this program, else the build's)\n"
    "  --platform PATH  the platform library (default: $ALAC_PLATFORM_LIB, else beside the\n"
    "                   module, found the same way)\n"
    "  --verbose        show the module's own diagnostics\n"
    "  -q, --quiet      print nothing but errors (the module's own messages neither)\n"
    "  -h, --help       show this text\n"
    "\n"
    "exit status: 0 success, 1 input unreadable or stream refused, 2 usage, 3 packets bad or\n"
    "missing, 4 output not written, 5 module or platform library not usable; with several\n"
    "files, the highest of their statuses\n";

struct Options {
  cli::Common common;
  std::string raw;
  std::string module;
  std::string platform;
  uint32_t bits = 0;  // 0: chosen by the stream's depth
  bool strict = false;
  bool info = false;
  bool verbose = false;
};

int report(int status, const std::string& file, const std::string& message) {
  cli::print_error("alac-decode", file, message);
  return status;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "alac-decode: %s (see --help)\n", message.c_str());
  return kExitUsage;
}

// Returns kExitOk, or the usage status after printing why.
int parse_args(int argc, char** argv, Options* opt, bool* help) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    bool missing = false;
    auto takes = [&](const char* long_name) {
      return cli::option_value(argc, argv, &i, long_name, nullptr, &value, &missing);
    };
    std::string problem;
    const cli::Parsed common = cli::common_option(argc, argv, &i, &opt->common, &problem);
    if (common == cli::Parsed::kBad) return usage_error(problem);
    if (common == cli::Parsed::kTaken) continue;
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return kExitOk;
    } else if (arg == "--strict") {
      opt->strict = true;
    } else if (arg == "--info") {
      opt->info = true;
    } else if (arg == "--verbose") {
      opt->verbose = true;
    } else if (takes("--bits")) {
      if (missing || (value != "16" && value != "32")) return usage_error("--bits takes 16 or 32");
      opt->bits = value == "16" ? alac_host::kOutputBits16 : alac_host::kOutputBits32;
    } else if (takes("--raw")) {
      if (missing || value.empty()) return usage_error("--raw needs a file name");
      opt->raw = value;
    } else if (takes("--module")) {
      if (missing) return usage_error("--module needs a path");
      opt->module = value;
    } else if (takes("--platform")) {
      if (missing) return usage_error("--platform needs a path");
      opt->platform = value;
    } else {
      return usage_error("unknown option " + arg);
    }
  }
  std::string problem;
  if (!cli::settle_names(&opt->common.names, {".wav"}, &problem)) return usage_error(problem);
  if (!opt->raw.empty() && opt->common.names.inputs.size() > 1) {
    return usage_error("--raw names the words of a single input");
  }
  return kExitOk;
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

// One input's decode: the demuxer, the packet decoder and the sinks, and the reports of the
// packet loop.
class Decode : public tool::PipelineEvents {
 public:
  Decode(const Options& opt, const std::string& in, const std::string& out)
      : opt_(opt), in_(in), out_(out) {}
  int run();

 private:
  int open_decoder();
  int info();
  int open_outputs();
  int decode_packets();
  int finish();
  void bad_packet(size_t index, uint64_t frame, const std::string& why) override;
  void truncated(size_t index, uint64_t frame) override;
  bool block(const alac_host::DecodedBlock& block, std::string* error) override;
  void progress(uint64_t frame) override { progress_->update(seconds_at(frame)); }
  double seconds_at(uint64_t frame) const {
    return static_cast<double>(frame) / reader_.track().config.sampling_rate;
  }

  const Options& opt_;
  const std::string in_;
  const std::string out_;
  media::AlacReader reader_;
  alac_host::ModuleHost host_;
  alac_host::ModulePaths paths_;
  alac_host::PacketDecoder decoder_;
  media::OutputFile wav_file_;
  media::OutputFile raw_file_;
  media::WavWriter wav_;
  Progress* progress_ = nullptr;
  tool::PipelineResult result_;
  double seconds_ = 0;
  std::string error_;
  std::string configure_error_;  // a refusal that --info reports after the description
};

int Decode::run() {
  if (!reader_.open(in_, &error_)) return report(kExitInput, in_, error_);
  const StreamConfig& config = reader_.track().config;
  if (config.samples_per_frame > kWorkBufferSamples) {
    return report(kExitInput, in_,
                  "frame length " + std::to_string(config.samples_per_frame) +
                      " is beyond the 4096 samples that the module and the codec core decode");
  }
  const int status = open_decoder();
  if (status != kExitOk) return status;
  if (opt_.info) return info();
  if (decoder_.path() == alac_host::DecodePath::kCore && !opt_.common.quiet) {
    std::fprintf(stderr, "alac-decode: note: %s is a %u-bit stream, decoded by %s\n", in_.c_str(),
                 static_cast<uint32_t>(config.sample_bits),
                 alac_host::decode_path_text(decoder_.path()));
  }
  const int opened = open_outputs();
  if (opened != kExitOk) return opened;
  const int decoded = decode_packets();
  if (decoded != kExitOk) return decoded;
  return finish();
}

int Decode::open_decoder() {
  const StreamConfig& config = reader_.track().config;
  const uint32_t out_bits = opt_.bits != 0                   ? opt_.bits
                            : config.sample_bits == kDepth24 ? alac_host::kOutputBits32
                                                             : alac_host::kOutputBits16;
  if (alac_host::decode_path_for(config.sample_bits) == alac_host::DecodePath::kModule) {
    paths_ = alac_host::resolve_paths(opt_.platform, opt_.module);
    if (!host_.load(paths_, &error_)) return report(kExitModule, in_, error_);
    // The module reports the output width it is given at error level, and its refusals of a
    // stream are said again, with the reason, in our own message: the configuration is heard
    // only with --verbose. Afterwards the platform shows the module's errors unless --quiet.
    if (!host_.set_verbose(opt_.verbose ? 1 : -1) && opt_.verbose) {
      std::fprintf(stderr, "alac-decode: the platform library %s has no verbose switch\n",
                   paths_.platform.c_str());
    }
    if (!host_.create(&error_)) return report(kExitModule, in_, error_);
  }
  const bool configured = decoder_.configure(&host_, config, out_bits, &error_);
  host_.set_verbose(opt_.verbose ? 1 : (opt_.common.quiet ? -1 : 0));
  if (!configured && !opt_.info) return report(kExitInput, in_, error_);
  if (!configured) configure_error_ = error_;
  return kExitOk;
}

int Decode::info() {
  const media::AlacTrack& track = reader_.track();
  std::printf("%s: ALAC %s\n", in_.c_str(), describe_config(track.config).c_str());
  std::printf("  %zu packets, %" PRIu64 " samples per channel, priming %u, remainder %u\n",
              track.packets.size(), track.valid_frames, track.priming_frames,
              track.remainder_frames);
  std::printf("decoded by %s\n", alac_host::decode_path_text(decoder_.path()));
  if (decoder_.path() == alac_host::DecodePath::kModule) {
    std::printf("module %s (instance %u bytes), platform %s\n", paths_.module.c_str(),
                host_.instance_size(), paths_.platform.c_str());
    print_events(host_);
  }
  if (!configure_error_.empty()) return report(kExitInput, in_, configure_error_);
  return kExitOk;
}

int Decode::open_outputs() {
  media::OutputOptions options;
  options.force = opt_.common.force;
  options.input = reader_.input().identity();
  if (!opt_.raw.empty() && !raw_file_.open(opt_.raw, options, &error_)) {
    return report(kExitOutput, opt_.raw, error_);
  }
  if (!out_.empty()) {
    if (!wav_file_.open(out_, options, &error_)) return report(kExitOutput, out_, error_);
    const media::AlacTrack& track = reader_.track();
    media::WavFormat format;
    const uint32_t channels = track.config.channel_count;
    if (!media::make_wav_format(channels, track.config.sampling_rate, decoder_.sample_bits(),
                                media::wav_channel_mask(channels), &format, &error_)) {
      return report(kExitInput, in_, error_);
    }
    if (!wav_.begin(&wav_file_, format, track.valid_frames, &error_)) {
      return report(kExitOutput, out_, error_);
    }
  }
  return kExitOk;
}

void Decode::bad_packet(size_t index, uint64_t frame, const std::string& why) {
  progress_->clear();
  std::fprintf(stderr, "alac-decode: %s: packet %zu of %zu (at %.3f s): %s\n", in_.c_str(), index,
               reader_.track().packets.size(), seconds_at(frame), why.c_str());
}

void Decode::truncated(size_t index, uint64_t frame) {
  progress_->clear();
  std::fprintf(stderr,
               "alac-decode: %s: warning: the file ends inside packet %zu of %zu (at %.3f s); "
               "decoded up to the last complete packet\n",
               in_.c_str(), index, reader_.track().packets.size(), seconds_at(frame));
}

bool Decode::block(const alac_host::DecodedBlock& block, std::string* error) {
  const size_t bytes = size_t{block.frames} * block.channels * block.word_bytes;
  return opt_.raw.empty() || raw_file_.write(block.data, bytes, error);
}

int Decode::decode_packets() {
  const media::AlacTrack& track = reader_.track();
  Progress progress(!opt_.common.quiet && isatty(STDERR_FILENO) != 0,
                    seconds_at(track.valid_frames + track.priming_frames));
  progress_ = &progress;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = tool::decode_packets(&reader_, &decoder_, out_.empty() ? nullptr : &wav_,
                                       opt_.strict, this, &result_, &error_);
  progress.clear();
  progress_ = nullptr;
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  host_.end();
  if (!ok) {
    if (result_.input_failed) return report(kExitInput, in_, error_);
    const bool raw = error_.compare(0, opt_.raw.size() + 1, opt_.raw + ":") == 0;
    return report(kExitOutput, raw && !opt_.raw.empty() ? opt_.raw : out_, error_);
  }
  return kExitOk;
}

int Decode::finish() {
  if (result_.stopped) {
    // --strict: nothing is left of a file that was not decoded whole.
    wav_file_.abandon();
    raw_file_.abandon();
    return report(kExitDamaged, in_,
                  std::string("stopped at the first ") + (result_.truncated ? "missing" : "bad") +
                      " packet (--strict); no output written");
  }
  if (!out_.empty() && (!wav_.finish(&error_) || !wav_file_.commit(&error_))) {
    return report(kExitOutput, out_, error_);
  }
  if (!out_.empty() && wav_.header_stale()) {
    std::fprintf(stderr,
                 "alac-decode: %s: warning: the WAV header gives %" PRIu64 " frames, but %" PRIu64
                 " were written and the output cannot be rewritten\n",
                 out_.c_str(), reader_.track().valid_frames, wav_.frames());
  }
  if (!opt_.raw.empty() && !raw_file_.commit(&error_)) {
    return report(kExitOutput, opt_.raw, error_);
  }
  const StreamConfig& config = reader_.track().config;
  const uint64_t kept = out_.empty() ? 0 : wav_.frames();
  if (!opt_.common.quiet) {
    if (config.sample_bits == kDepth24 && decoder_.sample_bits() != kDepth24 && !out_.empty()) {
      std::fprintf(stderr,
                   "alac-decode: note: %s is a 24-bit stream; --bits 16 wrote %s as a 16-bit WAV "
                   "(the upper 16 bits of each sample)\n",
                   in_.c_str(), out_.c_str());
    }
    const double duration = static_cast<double>(kept) / config.sampling_rate;
    // With the WAV on standard output the summary goes to the error stream.
    std::FILE* summary = out_ == "-" || opt_.raw == "-" ? stderr : stdout;
    std::fprintf(summary,
                 "%s -> %s: %zu frames, %" PRIu64
                 " samples x %u channels, %.3f s, %u-bit %u Hz, %.1fx real time\n",
                 in_.c_str(), !out_.empty() ? out_.c_str() : opt_.raw.c_str(),
                 result_.decoded_packets, kept, static_cast<uint32_t>(config.channel_count),
                 duration, decoder_.sample_bits(), config.sampling_rate,
                 seconds_ > 0 ? duration / seconds_ : 0.0);
  }
  const size_t bad = result_.bad_packets;
  if (bad != 0 || result_.truncated) {
    std::fprintf(stderr, "alac-decode: %s: %zu bad packet%s%s; the output holds silence in %s\n",
                 in_.c_str(), bad, bad == 1 ? "" : "s",
                 result_.truncated ? " and a truncated end" : "",
                 bad != 0 ? "their place" : "no place, it ends early");
    return kExitDamaged;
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
  if (status != kExitOk) return status;
  media::remove_temporaries_on_signals(kExitSignal);
  int worst = kExitOk;
  for (const std::string& in : opt.common.names.inputs) {
    std::string out;
    if (!opt.info && (opt.raw.empty() || !opt.common.names.output.empty() ||
                      !opt.common.names.output_dir.empty() || opt.common.names.inputs.size() > 1)) {
      out = !opt.common.names.output.empty()
                ? opt.common.names.output
                : cli::default_output(in, opt.common.names.output_dir, ".wav");
    }
    Decode decode(opt, in, out);
    worst = std::max(worst, decode.run());
  }
  return worst;
}
