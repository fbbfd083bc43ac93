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
#include <mutex>
#include <string>
#include <vector>

#include "alac_file.h"
#include "alac_format.h"
#include "background_md5.h"
#include "batch.h"
#include "channel_map.h"
#include "cli.h"
#include "decode_pipeline.h"
#include "info.h"
#include "md5.h"
#include "media_types.h"
#include "module_host.h"
#include "output_file.h"
#include "packet_decoder.h"
#include "tags.h"
#include "text.h"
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
    "A file given twice as an input, or named by two outputs of the run (--raw's among\n"
    "them), is refused before any work.\n"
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
    "  --no-preserve-modtime\n"
    "                   do not give the outputs the input's modification time and\n"
    "                   permission bits (given by default, as flac does)\n"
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
  std::fprintf(stderr, "alac-decode: %s (see --help)\n", cli::shown(message).c_str());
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

// One input's decode: the demuxer, the packet decoder and the sinks, and the reports of the
// packet loop.
class Decode : public tool::PipelineEvents {
 public:
  Decode(const Options& opt, const std::string& in, const std::string& out, bool show_progress,
         unsigned threads)
      : opt_(opt),
        in_(in),
        out_(out),
        in_text_(cli::shown(in)),
        out_text_(cli::shown(out)),
        raw_text_(cli::shown(opt.raw)),
        show_progress_(show_progress),
        threads_(threads) {}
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
  std::string verdict() const;
  double seconds_at(uint64_t frame) const {
    return static_cast<double>(frame) / reader_.track().config.sampling_rate;
  }

  const Options& opt_;
  const std::string in_;
  const std::string out_;
  // The names as messages show them.
  const std::string in_text_;
  const std::string out_text_;
  const std::string raw_text_;
  const bool show_progress_;
  const unsigned threads_;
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
    std::fprintf(stderr, "alac-decode: note: %s is a %u-bit stream, decoded by %s\n",
                 in_text_.c_str(), static_cast<uint32_t>(config.sample_bits),
                 alac_host::decode_path_text(decoder_.path()));
  }
  const int opened = open_outputs();
  if (opened != kExitOk) return opened;
  open_workers();
  const int decoded = decode_packets();
  if (decoded != kExitOk) return decoded;
  return finish();
}

// The platform's print level is one setting of the whole process, shared by every file decoded
// at once: it is set once, to the run's level, before the first instance is made, and never
// switched per file.
void set_print_level_once(alac_host::ModuleHost* host, const Options& opt,
                          const std::string& platform) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (!host->set_verbose(opt.verbose ? 1 : (opt.common.quiet ? -1 : 0)) && opt.verbose) {
      std::fprintf(stderr, "alac-decode: the platform library %s has no verbose switch\n",
                   cli::shown(platform).c_str());
    }
  });
}

int Decode::open_decoder() {
  const StreamConfig& config = reader_.track().config;
  out_bits_ = opt_.bits != 0                   ? opt_.bits
              : config.sample_bits == kDepth24 ? alac_host::kOutputBits32
                                               : alac_host::kOutputBits16;
  // The module reports the output width it is given at error level, and its refusals of a
  // stream are said again, with the reason, in our own message: what it prints while it is made
  // and configured is heard only with --verbose, kept from the terminal by this thread's sink.
  std::string setup_lines;
  bool captured = false;
  if (alac_host::decode_path_for(config.sample_bits) == alac_host::DecodePath::kModule) {
    paths_ = alac_host::resolve_paths(opt_.platform, opt_.module);
    if (!host_.load(paths_, &error_)) return report(kExitModule, in_, error_);
    set_print_level_once(&host_, opt_, paths_.platform);
    captured = !opt_.verbose && host_.capture_messages(&setup_lines);
    if (!host_.create(&error_)) {
      if (captured) host_.capture_messages(nullptr);
      return report(kExitModule, in_, error_);
    }
  }
  const bool configured = decoder_.configure(&host_, config, out_bits_, &error_);
  if (captured) host_.capture_messages(nullptr);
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

// --info: the facts written in the form asked for; a stream the decoder refused is described,
// then reported.
int Decode::info() {
  const tool::InfoFacts facts = tool::gather_info(in_, reader_, decoder_, host_, paths_);
  if (opt_.json) {
    tool::write_info_json(facts, stdout);
  } else {
    tool::write_info_text(facts, stdout);
  }
  if (!configure_error_.empty()) return report(kExitInput, in_, configure_error_);
  return kExitOk;
}

int Decode::open_outputs() {
  media::OutputOptions options;
  options.force = opt_.common.force;
  options.input = reader_.input().identity();
  if (opt_.common.preserve_modtime) options.stamp = media::stamp_of(in_);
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
                   in_text_.c_str(), track.info.layout.tag);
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

// Packets are counted from 1 in messages, as people count them: "packet 1 of 3" is the first.
void Decode::bad_packet(size_t index, uint64_t frame, const std::string& why) {
  progress_->clear();
  std::fprintf(stderr, "alac-decode: %s: packet %zu of %zu (at %.3f s): %s\n", in_text_.c_str(),
               index + 1, reader_.track().packets.size(), seconds_at(frame),
               cli::shown(why).c_str());
}

void Decode::truncated(size_t index, uint64_t frame) {
  progress_->clear();
  std::fprintf(stderr,
               "alac-decode: %s: warning: the file ends inside packet %zu of %zu (at %.3f s); "
               "decoded up to the last complete packet\n",
               in_text_.c_str(), index + 1, reader_.track().packets.size(), seconds_at(frame));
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

// The MD5 is taken over what the stream holds: frames interleaved in stream channel order, each
// sample little-endian in the fewest whole bytes of the stream's depth, as alac-encode takes it.
// Those are the WAV's bytes whenever the pipeline hands them over; else they are built here.
void Decode::kept(const alac_host::DecodedBlock& block, uint32_t first, uint32_t count,
                  const uint8_t* le, uint32_t le_width) {
  const media::AlacTrack& track = reader_.track();
  if (track.info.md5.empty() || decoder_.sample_bits() != track.config.sample_bits) return;
  const uint32_t width = (track.config.sample_bits + 7) / 8;
  if (le != nullptr && le_width == width) {
    md5_.update(le, size_t{count} * block.channels * width);
    return;
  }
  md5_bytes_.resize(size_t{count} * block.channels * width);
  media::words_to_le(block, first, count, width, md5_bytes_.data());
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
// with a sample count the index agrees with), and the audio itself where an MD5 is stored. A
// decode says only what it could not check, so that a file whose checksum entry is missing or
// damaged does not pass for a checked one.
std::string Decode::verdict() const {
  if (!opt_.common.test) {
    switch (md5_state_) {
      case Md5State::kNone:
        return ", not verified: no MD5 stored";
      case Md5State::kNarrowed:
        return ", not verified: --bits 16 narrows the samples the MD5 was taken over";
      default:
        return "";
    }
  }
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
  return ", ok: frame structure checked; not verified: no MD5 stored";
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
                 out_text_.c_str(), reader_.track().valid_frames, wav_.frames());
  }
  if (!opt_.raw.empty() && !raw_file_.commit(&error_)) {
    return report(kExitOutput, opt_.raw, error_);
  }
  if (checked != kExitOk) return checked;
  const StreamConfig& config = reader_.track().config;
  if (!opt_.common.quiet) {
    if (config.sample_bits == kDepth24 && decoder_.sample_bits() != kDepth24 && !out_.empty()) {
      std::fprintf(stderr,
                   "alac-decode: note: %s is a 24-bit stream; --bits 16 wrote %s as a 16-bit WAV "
                   "(the upper 16 bits of each sample)\n",
                   in_text_.c_str(), out_text_.c_str());
    }
    // Summaries go to stderr, as flac's do: stdout is for data (a WAV, --info).
    // What the WAV holds, or with the words alone what the loop kept.
    const uint64_t frames = out_.empty() ? result_.frames : wav_.frames();
    const double duration = static_cast<double>(frames) / config.sampling_rate;
    std::fprintf(stderr,
                 "%s%s%s: %zu frames, %" PRIu64
                 " samples x %u channels, %.3f s, %u-bit %u Hz, %.1fx real time%s\n",
                 in_text_.c_str(), opt_.common.test ? "" : " -> ",
                 opt_.common.test ? "" : (!out_.empty() ? out_text_.c_str() : raw_text_.c_str()),
                 result_.decoded_packets, frames, static_cast<uint32_t>(config.channel_count),
                 duration, decoder_.sample_bits(), config.sampling_rate,
                 seconds_ > 0 ? duration / seconds_ : 0.0, verdict().c_str());
  }
  const size_t bad = result_.bad_packets;
  if (bad != 0 || result_.truncated) {
    if (bad == 0) {
      std::fprintf(stderr,
                   "alac-decode: %s: the file is truncated; the output ends at its last complete "
                   "packet\n",
                   in_text_.c_str());
    } else {
      std::fprintf(stderr, "alac-decode: %s: %zu bad packet%s%s; the output holds silence in %s\n",
                   in_text_.c_str(), bad, bad == 1 ? "" : "s",
                   result_.truncated ? " and a truncated end" : "",
                   result_.truncated ? "their place and ends early" : "their place");
    }
    return kExitDamaged;
  }
  return kExitOk;
}

// The WAV an input is decoded to, or "" when none is written (-t, --info, --raw alone).
std::string wav_output_of(const Options& opt, const std::string& in) {
  const cli::Names& names = opt.common.names;
  if (opt.info || opt.common.test) return "";
  if (!opt.raw.empty() && names.output.empty() && names.output_dir.empty() &&
      names.inputs.size() == 1) {
    return "";
  }
  return !names.output.empty() ? names.output : cli::default_output(in, names.output_dir, ".wav");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool help = false;
  const int status = parse_args(argc, argv, &opt, &help);
  if (help) {
    std::fputs(kUsage, stdout);
    return cli::stdout_written("alac-decode") ? kExitOk : kExitInput;
  }
  if (status == kExitOk && opt.common.version) {
    cli::print_version("alac-decode");
    return cli::stdout_written("alac-decode") ? kExitOk : kExitInput;
  }
  if (status != kExitOk) return status;
  media::remove_temporaries_on_signals(kExitSignal);
  const std::vector<std::string>& inputs = opt.common.names.inputs;
  std::vector<cli::PlannedJob> plan;
  for (const std::string& in : inputs) {
    cli::PlannedJob job{in, {}};
    const std::string wav = wav_output_of(opt, in);
    if (!wav.empty()) job.outputs.push_back({wav, "the WAV of " + in});
    if (!opt.raw.empty()) job.outputs.push_back({opt.raw, "the raw words of " + in});
    plan.push_back(job);
  }
  std::string problem;
  if (!cli::check_run(plan, &problem)) return usage_error(problem);
  // --info prints several lines per file on stdout: one file at a time keeps them together.
  const unsigned jobs = opt.info ? 1 : cli::jobs_for(opt.common.jobs, inputs.size());
  const unsigned threads = cli::threads_for(opt.common.threads, jobs);
  const int worst = cli::run_jobs(inputs.size(), jobs, [&](size_t i) {
    Decode decode(opt, inputs[i], wav_output_of(opt, inputs[i]), jobs == 1, threads);
    return decode.run();
  });
  // --info's text is its output: one that did not reach standard output is a failed run.
  if (opt.info && !cli::stdout_written("alac-decode")) return std::max(worst, kExitInput);
  return worst;
}
