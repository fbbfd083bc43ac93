// alac-decode: decodes CAF or MP4 ALAC files to WAV, packet by packet, through the loadable
// decoder module driven by the substitute host as the audio framework drives it.
//
// The run of one file is a read -> decode -> write loop: the demuxer (media::AlacReader) hands
// out packets from the container's index, the packet decoder (alac_host::PacketDecoder) turns
// each into a block of decoder words, and the WAV writer puts the block's samples in WAV channel
// order into the output in one pass. Packets are independent, so a file's packets are decoded
// on several threads, each with a module instance of its own, and written in order; memory
// holds the index and a window of packets and blocks, four per thread. 20- and 32-bit streams,
// which the module refuses, are decoded by the codec core in this process.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alac_file.h"
#include "alac_format.h"
#include "background_md5.h"
#include "channel_map.h"
#include "cli.h"
#include "decode_pipeline.h"
#include "md5.h"
#include "media_types.h"
#include "module_host.h"
#include "output_file.h"
#include "packet_decoder.h"
#include "tags.h"
#include "wav.h"

namespace {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitInput = 1;     // unreadable or corrupt container, stream refused
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitDamaged = 3;   // packets failed to decode or were missing
constexpr int kExitOutput = 4;    // an output file could not be written
constexpr int kExitModule = 5;    // platform library or module not loadable, init failed
constexpr int kExitChecksum = 6;  // the decoded audio differs from the MD5 stored with it
constexpr int kExitSignal = 130;

using alac::kDepth24;

const char kUsage[] =
    "Usage: alac-decode [options] FILE.caf|FILE.m4a ...\n"
    "   or: alac-decode [options] IN.caf|IN.m4a OUT.wav\n"
    "   or: alac-decode -t [options] FILE ...\n"
    "   or: alac-decode --info [options] FILE ...\n"
    "\n"
    "Decodes ALAC files through the decoder module and writes WAVs at the stream's depth,\n"
    "channels in WAV order with the WAVE_FORMAT_EXTENSIBLE channel mask of the container's\n"
    "channel layout (a layout tag, a speaker bitmap or speaker descriptions; without one, the\n"
    "stream's standard order); a layout that names no known speakers is warned of, and the\n"
    "channels are then written in stream order with no speaker mask. Each FILE is decoded\n"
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
    "An MD5 of the PCM stored with the stream (as alac-encode stores it: an MP4 freeform item\n"
    "com.github.alac-tools/MD5, or a CAF info entry) is checked whenever the file holds one:\n"
    "a mismatch is an error with exit status 6 (the WAV is kept, unless --strict). Without\n"
    "one, -t says that only the frame structure was checked. The container's tags (MP4 ilst,\n"
    "CAF info) are written as the WAV's LIST/INFO chunk.\n"
    "\n"
    "Several files are decoded at once, one per core unless -j says otherwise, each with one\n"
    "summary line; the packets of each file are decoded on its share of the cores (all of\n"
    "them for a single file) and written in order. Summaries, warnings and errors go to\n"
    "standard error, standard output is kept for data (a WAV written to '-', --info); progress\n"
    "is shown on a terminal only, while one file is decoded at a time.\n"
    "\n"
    "Options:\n"
    "  -o OUT           the output of a single input ('-': standard output)\n"
    "  --output-dir DIR write the outputs into DIR\n"
    "  -f, --force      replace existing output files\n"
    "  --tag NAME=VALUE set a tag of the WAV (title, artist, album, date, comment, track,\n"
    "                   genre, or a RIFF INFO id), over the file's own; an empty VALUE\n"
    "                   removes it; may be repeated\n"
    "  -t, --test       decode and check every packet, writing nothing\n"
    "  -j, --jobs N     decode N files at once (default: one per core)\n"
    "  --threads N      decode the packets of a file on N threads (default 0: one per core,\n"
    "                   shared among the files decoded at once; 1: one thread, reading,\n"
    "                   decoding and writing in turn); the output is the same for every N\n"
    "  --strict         stop at the first bad or missing packet, leaving no output\n"
    "  --bits 16|32     output width asked of the module (default: 16 for 16-bit streams, 32\n"
    "                   for 24-bit streams); --bits 16 on a 24-bit stream writes a 16-bit WAV\n"
    "  --raw OUT        also write the decoder's words (the module's planar Q15 or Q27 words),\n"
    "                   frame after frame; a single input then needs no WAV\n"
    "  --info           describe each file on standard output, decoding nothing: container,\n"
    "                   codec parameters, duration, sample count, speaker layout, bit rate,\n"
    "                   compression ratio, tags, MD5 status, the path that decodes it and the\n"
    "                   events the module raised\n"
    "  --json           with --info: one JSON object per file and line, for scripts (codec,\n"
    "                   packets, samples, duration_seconds, bit_rate, compression_ratio,\n"
    "                   layout, tags, md5, decoded_by)\n"
    "  --module PATH    the module (default: $ALAC_DEC_MODULE, else the one in\n"
    "                   ../lib/alac_dec_lumo_v2/ beside this program, else the build's)\n"
    "  --platform PATH  the platform library (default: $ALAC_PLATFORM_LIB, else beside the\n"
    "                   module, found the same way)\n"
    "  --verbose        show the module's own diagnostics\n"
    "  -q, --quiet      print nothing but errors (the module's own messages neither)\n"
    "  -v, --version    show the version\n"
    "  -h, --help       show this text\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  input unreadable or stream refused\n"
    "  2  usage\n"
    "  3  packets bad or missing\n"
    "  4  output not written\n"
    "  5  module or platform library not usable\n"
    "  6  the decoded audio differs from the MD5 stored with it\n"
    "  with several files, the highest of their statuses\n";

struct Options {
  cli::Common common;
  std::string raw;
  std::string module;
  std::string platform;
  uint32_t bits = 0;  // 0: chosen by the stream's depth
  bool strict = false;
  bool info = false;
  bool json = false;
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
    } else if (arg == "--json") {
      opt->json = true;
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
  if (opt->common.version) return kExitOk;
  if (opt->json && !opt->info) return usage_error("--json is a form of --info");
  std::string problem;
  if (!cli::settle_names(&opt->common.names, {".wav"}, &problem)) return usage_error(problem);
  const cli::Names& names = opt->common.names;
  if (opt->common.test &&
      (!names.output.empty() || !names.output_dir.empty() || !opt->raw.empty())) {
    return usage_error("-t writes nothing: -o, --output-dir and --raw have no use with it");
  }
  if (!opt->raw.empty() && opt->common.names.inputs.size() > 1) {
    return usage_error("--raw names the words of a single input");
  }
  return kExitOk;
}

struct ConfigField {
  const char* name;
  uint32_t value;
};

// The configuration's tuning fields by their names, for the text and the JSON of --info.
std::vector<ConfigField> tuning_fields(const StreamConfig& c) {
  return {{"format_version", c.format_version}, {"history_mult", c.history_mult},
          {"history_init", c.history_init},     {"rice_limit", c.rice_limit},
          {"run_limit", c.run_limit},           {"frame_byte_limit", c.frame_byte_limit},
          {"mean_bitrate", c.mean_bitrate}};
}

std::string describe_config(const StreamConfig& c) {
  char text[128];
  std::snprintf(text, sizeof text, "%u-bit, %u channels, %u Hz, frame length %u\n ", c.sample_bits,
                c.channel_count, c.sampling_rate, c.samples_per_frame);
  std::string out = text;
  for (const ConfigField& f : tuning_fields(c)) {
    out += std::string(out.back() == ' ' ? " " : ", ") + f.name + " " + std::to_string(f.value);
  }
  return out;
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

// One input's decode: the demuxer, the packet decoder and the sinks, and the reports of the
// packet loop.
class Decode : public tool::PipelineEvents {
 public:
  Decode(const Options& opt, const std::string& in, const std::string& out, bool show_progress,
         unsigned threads)
      : opt_(opt), in_(in), out_(out), show_progress_(show_progress), threads_(threads) {}
  int run();

 private:
  // A further decoder for the packets' threads, with its own module instance.
  struct Worker {
    alac_host::ModuleHost host;
    alac_host::PacketDecoder decoder;
  };

  int open_decoder();
  void open_workers();
  void end_workers();
  int info();
  int open_outputs();
  int decode_packets();
  int finish();
  void bad_packet(size_t index, uint64_t frame, const std::string& why) override;
  void truncated(size_t index, uint64_t frame) override;
  bool block(const alac_host::DecodedBlock& block, std::string* error) override;
  void progress(uint64_t frame) override { progress_->update(seconds_at(frame)); }
  void kept(const alac_host::DecodedBlock& block, uint32_t first, uint32_t count, const uint8_t* le,
            uint32_t le_width) override;
  int check_md5();
  std::string test_verdict() const;
  double seconds_at(uint64_t frame) const {
    return static_cast<double>(frame) / reader_.track().config.sampling_rate;
  }

  const Options& opt_;
  const std::string in_;
  const std::string out_;
  const bool show_progress_;
  const unsigned threads_;
  alac_host::CoreFrameWalker walker_;  // finds the packets of a CAF whose table follows its audio
  media::AlacReader reader_;
  alac_host::ModuleHost host_;
  alac_host::ModulePaths paths_;
  alac_host::PacketDecoder decoder_;
  uint32_t out_bits_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
  media::OutputFile wav_file_;
  media::OutputFile raw_file_;
  media::WavWriter wav_;
  cli::Progress* progress_ = nullptr;
  tool::PipelineResult result_;
  double seconds_ = 0;
  tool::BackgroundMd5 md5_;
  std::vector<uint8_t> md5_bytes_;
  enum class Md5State {
    kNone,
    kMatch,
    kMismatch,
    kNarrowed,
    kDamaged
  } md5_state_ = Md5State::kNone;
  std::string error_;
  std::string configure_error_;  // a refusal that --info reports after the description
};

int Decode::run() {
  reader_.set_frame_walker(&walker_);
  if (!reader_.open(in_, &error_)) return report(kExitInput, in_, error_);
  if (reader_.walking() && !opt_.common.quiet) {
    std::fprintf(stderr,
                 "alac-decode: note: %s: the packet table follows the audio, which a pipe cannot "
                 "go back to; packets found by decoding frame after frame\n",
                 in_.c_str());
  }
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
  open_workers();
  const int decoded = decode_packets();
  if (decoded != kExitOk) return decoded;
  return finish();
}

int Decode::open_decoder() {
  const StreamConfig& config = reader_.track().config;
  out_bits_ = opt_.bits != 0                   ? opt_.bits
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
  const bool configured = decoder_.configure(&host_, config, out_bits_, &error_);
  host_.set_verbose(opt_.verbose ? 1 : (opt_.common.quiet ? -1 : 0));
  if (!configured && !opt_.info) return report(kExitInput, in_, error_);
  if (!configured) configure_error_ = error_;
  return kExitOk;
}

// Decoders for threads_ - 1 further threads, each set up as decoder_ was. The module's messages
// must then come out of the platform on each thread apart, to be printed in packet order; a
// platform library that cannot divert them leaves the decode to one thread. What the further
// instances print while they are made is the first one's again, and is dropped. A decoder that
// cannot be made leaves its packets to the others.
void Decode::open_workers() {
  const size_t packets = reader_.track().packets.size();
  const size_t wanted = std::min<size_t>(threads_, packets);
  if (wanted <= 1 || !decoder_.capture_messages(nullptr)) return;
  const bool module = decoder_.path() == alac_host::DecodePath::kModule;
  const StreamConfig& config = reader_.track().config;
  std::string dropped;
  std::string error;
  if (module) host_.capture_messages(&dropped);
  while (workers_.size() + 1 < wanted) {
    auto worker = std::make_unique<Worker>();
    if (module && (!worker->host.load(paths_, &error) || !worker->host.create(&error))) break;
    if (!worker->decoder.configure(module ? &worker->host : nullptr, config, out_bits_, &error)) {
      break;
    }
    workers_.push_back(std::move(worker));
  }
  if (module) host_.capture_messages(nullptr);
}

void Decode::end_workers() {
  std::string dropped;
  if (!host_.capture_messages(&dropped)) return;
  for (const std::unique_ptr<Worker>& worker : workers_) worker->host.end();
  host_.capture_messages(nullptr);
}

// What --info tells of a file, gathered once for the text and the JSON forms.
struct Facts {
  std::string container;
  uint64_t file_bytes = 0;  // 0: unknown (a pipe)
  uint64_t payload_bytes = 0;
  double seconds = 0;
  double bit_rate = 0;        // bits per second of the packets
  double compression = 0;     // packet bytes / PCM bytes at the stream's depth
  uint32_t mask = 0;          // WAV mask the layout gives
  bool layout_named = true;   // false: a layout naming no known speakers
  std::string layout_source;  // where the speakers come from
};

Facts gather(const media::AlacReader& reader) {
  const media::AlacTrack& track = reader.track();
  const StreamConfig& c = track.config;
  Facts f;
  f.container = reader.container() == media::Container::kCaf ? "CAF" : "MP4";
  f.file_bytes = reader.input().size_known() ? reader.input().size() : 0;
  for (const media::PacketRecord& p : track.packets) f.payload_bytes += p.size;
  f.seconds = static_cast<double>(track.valid_frames) / c.sampling_rate;
  if (f.seconds > 0) f.bit_rate = static_cast<double>(f.payload_bytes) * 8 / f.seconds;
  const double pcm_bytes =
      static_cast<double>(track.valid_frames) * c.channel_count * ((c.sample_bits + 7) / 8);
  if (pcm_bytes > 0) f.compression = static_cast<double>(f.payload_bytes) / pcm_bytes;
  uint32_t source[alac::kMaxChannels];
  f.layout_named = media::wav_layout_for(c.channel_count, track.info.layout, &f.mask, source);
  const media::ChannelLayout& l = track.info.layout;
  char tag[64];
  std::snprintf(tag, sizeof tag, "layout tag 0x%08X", l.tag);
  f.layout_source = !l.present                               ? "the stream's standard order"
                    : l.tag == media::kLayoutTagBitmap       ? "speaker bitmap"
                    : l.tag == media::kLayoutTagDescriptions ? "speaker descriptions"
                                                             : tag;
  return f;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string duration_text(double seconds) {
  const auto whole = static_cast<uint64_t>(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%06.3f", whole / 3600,
                whole / 60 % 60, seconds - static_cast<double>(whole - whole % 60));
  return text;
}

int Decode::info() {
  const media::AlacTrack& track = reader_.track();
  const StreamConfig& c = track.config;
  const Facts f = gather(reader_);
  const std::string md5_status = track.info.md5.empty()
                                     ? "none stored: decoding checks only the frame structure"
                                     : "stored; alac-decode and -t check it";
  if (opt_.json) {
    std::string j =
        "{\"file\": " + json_string(in_) + ", \"container\": " + json_string(f.container) +
        ", \"file_bytes\": " + (f.file_bytes != 0 ? std::to_string(f.file_bytes) : "null");
    char num[512];
    std::snprintf(num, sizeof num,
                  ", \"codec\": {\"name\": \"ALAC\", \"sample_bits\": %u, \"channels\": %u, "
                  "\"sample_rate\": %u, \"frame_length\": %u",
                  c.sample_bits, c.channel_count, c.sampling_rate, c.samples_per_frame);
    j += num;
    for (const ConfigField& field : tuning_fields(c)) {
      j += std::string(", \"") + field.name + "\": " + std::to_string(field.value);
    }
    j += "}";
    std::snprintf(num, sizeof num,
                  ", \"packets\": %zu, \"samples\": %" PRIu64
                  ", \"priming\": %u, \"remainder\": %u, \"duration_seconds\": %.6f, "
                  "\"bit_rate\": %.0f, \"compression_ratio\": %.6f",
                  track.packets.size(), track.valid_frames, track.priming_frames,
                  track.remainder_frames, f.seconds, f.bit_rate, f.compression);
    j += num;
    j += ", \"layout\": {\"source\": " + json_string(f.layout_source) +
         ", \"known\": " + (f.layout_named ? "true" : "false") +
         ", \"wav_mask\": " + std::to_string(f.mask) + ", \"speakers\": [";
    const std::string names = media::speaker_names(f.mask);
    for (size_t at = 0; at < names.size();) {
      const size_t space = std::min(names.find(' ', at), names.size());
      j += (at == 0 ? "" : ", ") + json_string(names.substr(at, space - at));
      at = space + 1;
    }
    j += "]}, \"tags\": {";
    for (size_t i = 0; i < track.info.tags.size(); ++i) {
      j += (i == 0 ? "" : ", ") + json_string(track.info.tags[i].name) + ": " +
           json_string(track.info.tags[i].value);
    }
    j += "}, \"md5\": " + (track.info.md5.empty() ? "null" : json_string(track.info.md5));
    j += ", \"decoded_by\": " +
         json_string(decoder_.path() == alac_host::DecodePath::kModule ? "module" : "codec core");
    std::printf("%s}\n", j.c_str());
  } else {
    std::printf("%s: ALAC %s\n", in_.c_str(), describe_config(c).c_str());
    std::printf("  container    %s%s\n", f.container.c_str(),
                f.file_bytes != 0 ? (", " + std::to_string(f.file_bytes) + " bytes").c_str() : "");
    std::printf("  duration     %s (%" PRIu64 " samples per channel)\n",
                duration_text(f.seconds).c_str(), track.valid_frames);
    std::printf("  packets      %zu, priming %u, remainder %u frames\n", track.packets.size(),
                track.priming_frames, track.remainder_frames);
    if (f.layout_named) {
      std::printf("  layout       %s (WAV mask 0x%X), from %s\n",
                  media::speaker_names(f.mask).c_str(), f.mask, f.layout_source.c_str());
    } else {
      std::printf("  layout       %s, naming no speakers known here\n", f.layout_source.c_str());
    }
    std::printf("  bit rate     %.1f kbit/s\n", f.bit_rate / 1000);
    std::printf("  compression  %.1f%% of %u-bit PCM (%.2f:1)\n", 100 * f.compression,
                c.sample_bits, f.compression > 0 ? 1 / f.compression : 0.0);
    for (const media::Tag& t : track.info.tags) {
      std::printf("  tag          %s=%s\n", media::printable(t.name).c_str(),
                  media::printable(t.value).c_str());
    }
    std::printf("  MD5          %s%s%s\n", track.info.md5.c_str(),
                track.info.md5.empty() ? "" : ", ", md5_status.c_str());
    std::printf("decoded by %s\n", alac_host::decode_path_text(decoder_.path()));
    if (decoder_.path() == alac_host::DecodePath::kModule) {
      std::printf("module %s (instance %u bytes), platform %s\n", paths_.module.c_str(),
                  host_.instance_size(), paths_.platform.c_str());
      print_events(host_);
    }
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
    // The container's speakers; a layout that names none known is stated, and the WAV then
    // assigns no speakers (mask 0) rather than a guessed set.
    uint32_t mask = 0;
    uint32_t source[alac::kMaxChannels];
    if (!media::wav_layout_for(channels, track.info.layout, &mask, source) && !opt_.common.quiet) {
      std::fprintf(stderr,
                   "alac-decode: %s: warning: channel layout tag 0x%X names no speakers known "
                   "here; channels written in stream order with no speaker mask\n",
                   in_.c_str(), track.info.layout.tag);
    }
    if (!media::make_wav_format(channels, track.config.sampling_rate, decoder_.sample_bits(), mask,
                                &format, &error_)) {
      return report(kExitInput, in_, error_);
    }
    format.unassigned_speakers = mask == 0;
    wav_.set_tags(cli::tags_with(track.info.tags, opt_.common.tags));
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
  cli::Progress progress("alac-decode", show_progress_ && !opt_.common.quiet,
                         seconds_at(track.valid_frames + track.priming_frames));
  progress_ = &progress;
  std::vector<alac_host::PacketDecoder*> decoders = {&decoder_};
  for (const std::unique_ptr<Worker>& worker : workers_) decoders.push_back(&worker->decoder);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = tool::decode_packets(&reader_, decoders, out_.empty() ? nullptr : &wav_,
                                       opt_.strict, this, &result_, &error_);
  progress.clear();
  progress_ = nullptr;
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  end_workers();
  host_.end();
  if (!ok) {
    if (result_.input_failed) return report(kExitInput, in_, error_);
    const bool raw = error_.compare(0, opt_.raw.size() + 1, opt_.raw + ":") == 0;
    return report(kExitOutput, raw && !opt_.raw.empty() ? opt_.raw : out_, error_);
  }
  return kExitOk;
}

// The MD5 is taken as alac-encode takes it: frames interleaved in the WAV channel order of the
// stream's standard layout (the order of the WAV it read), or in stream channel order for the
// files of earlier versions, each sample little-endian in the fewest whole bytes of the stream's
// depth. The standard order, not the stored layout's, so a relabelled layout keeps its checksum.
// The WAV's bytes serve whenever the pipeline hands them over and that order is the stream's.
void Decode::kept(const alac_host::DecodedBlock& block, uint32_t first, uint32_t count,
                  const uint8_t* le, uint32_t le_width) {
  const media::AlacTrack& track = reader_.track();
  if (track.info.md5.empty() || decoder_.sample_bits() != track.config.sample_bits) return;
  const uint32_t width = (track.config.sample_bits + 7) / 8;
  const bool reorder =
      track.info.md5_wav_order && !media::stream_order_is_wav_order(block.channels);
  if (!reorder && le != nullptr && le_width == width) {
    md5_.update(le, size_t{count} * block.channels * width);
    return;
  }
  md5_bytes_.resize(size_t{count} * block.channels * width);
  media::words_to_le(block, first, count, width, md5_bytes_.data());
  if (reorder) {
    uint32_t source[alac::kMaxChannels];
    media::wav_sources(block.channels, source);
    media::reorder_le_frames(source, block.channels, width, count, md5_bytes_.data());
  }
  md5_.update(md5_bytes_.data(), md5_bytes_.size());
}

// After the loop: kExitOk, or kExitChecksum with the output abandoned under --strict.
int Decode::check_md5() {
  const media::AlacTrack& track = reader_.track();
  if (track.info.md5.empty()) return kExitOk;
  if (decoder_.sample_bits() != track.config.sample_bits) {
    md5_state_ = Md5State::kNarrowed;
    return kExitOk;
  }
  if (result_.bad_packets != 0 || result_.truncated) {
    md5_state_ = Md5State::kDamaged;
    return kExitOk;
  }
  const std::string got = md5_.finish_hex();
  if (got == track.info.md5) {
    md5_state_ = Md5State::kMatch;
    return kExitOk;
  }
  if (opt_.strict) {
    wav_file_.abandon();
    raw_file_.abandon();
  }
  md5_state_ = Md5State::kMismatch;
  return report(kExitChecksum, in_,
                "MD5 mismatch: the decoded audio is not the audio that was encoded (stored " +
                    track.info.md5 + ", decoded " + got + ")" +
                    (opt_.strict ? "; no output written" : ""));
}

// What -t could check: the frame structure of every packet (each decoded, in its packet's bounds,
// with a sample count the index agrees with), and the audio itself where an MD5 is stored.
std::string Decode::test_verdict() const {
  if (!opt_.common.test) return "";
  switch (md5_state_) {
    case Md5State::kMatch:
      return ", ok: MD5 of the audio matches";
    case Md5State::kNarrowed:
      return ", ok: frame structure checked (MD5 not checked: --bits 16 narrows the samples)";
    case Md5State::kDamaged:
      return ", frame structure damaged (MD5 not checked)";
    case Md5State::kMismatch:
      return ", MD5 mismatch";
    case Md5State::kNone:
      break;
  }
  return ", ok: frame structure checked (the file holds no checksum of its audio)";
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
  // A mismatch leaves nothing under --strict; else the WAV is kept, as damaged packets' is.
  const int checked = check_md5();
  if (checked != kExitOk && opt_.strict) return checked;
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
  if (checked != kExitOk) return checked;
  const StreamConfig& config = reader_.track().config;
  const uint64_t kept = out_.empty() ? 0 : wav_.frames();
  if (!opt_.common.quiet) {
    if (config.sample_bits == kDepth24 && decoder_.sample_bits() != kDepth24 && !out_.empty()) {
      std::fprintf(stderr,
                   "alac-decode: note: %s is a 24-bit stream; --bits 16 wrote %s as a 16-bit WAV "
                   "(the upper 16 bits of each sample)\n",
                   in_.c_str(), out_.c_str());
    }
    // Summaries go to stderr, as flac's do: stdout is for data (a WAV, --info).
    const uint64_t frames = opt_.common.test ? result_.frames : kept;
    const double duration = static_cast<double>(frames) / config.sampling_rate;
    std::fprintf(stderr,
                 "%s%s%s: %zu frames, %" PRIu64
                 " samples x %u channels, %.3f s, %u-bit %u Hz, %.1fx real time%s\n",
                 in_.c_str(), opt_.common.test ? "" : " -> ",
                 opt_.common.test ? "" : (!out_.empty() ? out_.c_str() : opt_.raw.c_str()),
                 result_.decoded_packets, frames, static_cast<uint32_t>(config.channel_count),
                 duration, decoder_.sample_bits(), config.sampling_rate,
                 seconds_ > 0 ? duration / seconds_ : 0.0, test_verdict().c_str());
  }
  const size_t bad = result_.bad_packets;
  if (bad != 0) {
    std::fprintf(stderr,
                 "alac-decode: %s: %zu bad packet%s%s; the output holds silence in their "
                 "place%s\n",
                 in_.c_str(), bad, bad == 1 ? "" : "s", result_.truncated ? " and a cut end" : "",
                 result_.truncated ? " and ends at the cut" : "");
    return kExitDamaged;
  }
  if (result_.truncated) {
    std::fprintf(stderr,
                 "alac-decode: %s: the file is cut short; the output holds the audio up to the "
                 "cut\n",
                 in_.c_str());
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
  if (status == kExitOk && opt.common.version) {
    cli::print_version("alac-decode");
    return kExitOk;
  }
  if (status != kExitOk) return status;
  media::remove_temporaries_on_signals(kExitSignal);
  const std::vector<std::string>& inputs = opt.common.names.inputs;
  // --info prints several lines per file on stdout: one file at a time keeps them together.
  const unsigned jobs = opt.info ? 1 : cli::jobs_for(opt.common.jobs, inputs.size());
  const unsigned threads = cli::threads_for(opt.common.threads, jobs);
  return cli::run_jobs(inputs.size(), jobs, [&](size_t i) {
    const std::string& in = inputs[i];
    std::string out;
    if (!opt.info && !opt.common.test &&
        (opt.raw.empty() || !opt.common.names.output.empty() ||
         !opt.common.names.output_dir.empty() || inputs.size() > 1)) {
      out = !opt.common.names.output.empty()
                ? opt.common.names.output
                : cli::default_output(in, opt.common.names.output_dir, ".wav");
    }
    Decode decode(opt, in, out, jobs == 1, threads);
    return decode.run();
  });
}
