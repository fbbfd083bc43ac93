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
#include "batch.h"
#include "channel_map.h"
#include "cli.h"
#include "decode_pipeline.h"
#include "decoders.h"
#include "exit_status.h"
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

using cli::kExitChecksum;
using cli::kExitDamaged;
using cli::kExitInput;
using cli::kExitModule;
using cli::kExitOk;
using cli::kExitOutput;
using cli::kExitSignal;
using cli::kExitUsage;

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
    "A packet that fails to decode is reported with its number (from 1) and time and\n"
    "replaced by silence of its length; a truncated file is decoded up to its last complete\n"
    "packet.\n"
    "Both end with exit status 3.\n"
    "\n"
    "An MD5 of the PCM stored with the stream (as alac-encode stores it: an MP4 freeform item\n"
    "com.github.alac-tools/MD5, or a CAF info entry) is checked whenever the file holds one:\n"
    "a mismatch is an error with exit status 6 (the WAV is kept, unless --strict). Without\n"
    "one, the summary says \"not verified: no MD5 stored\". The container's tags (MP4 ilst,\n"
    "CAF info) are written as the WAV's LIST/INFO chunk; tags and names are shown with\n"
    "control characters, bidirectional controls and bytes that are not UTF-8 escaped.\n"
    "\n"
    "Several files are decoded at once, one per core unless -j says otherwise, each with one\n"
    "summary line; the packets of each file are decoded on its share of the cores (all of\n"
    "them for a single file) and written in order. Summaries, warnings and errors go to\n"
    "standard error, standard output is kept for data (a WAV written to '-', --info); progress\n"
    "is shown on a terminal only, while one file is decoded at a time.\n"
    "\n"
    "Options (short ones combine, as in -qf; options and names may come in any order; '--'\n"
    "ends the options):\n"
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
    "\n";

// Filled by parse_args() and afterwards read through a const reference by each Decode, several of
// which may run at once, so nothing may change it after parsing. An empty string means the option
// was not given; empty module and platform paths leave the choice to alac_host::resolve_paths().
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

// Hands the status back so that a failing step can print its message and leave in one statement,
// as in return report(kExitInput, in_, error_).
int report(int status, const std::string& file, const std::string& message) {
  cli::print_error("alac-decode", file, message);
  return status;
}

int usage_error(const std::string& problem) {
  return cli::usage_error("alac-decode", problem);
}

// The same where the run ends at once with the usage status.
bool usage_error(const std::string& problem, int* status) {
  *status = usage_error(problem);
  return false;
}

// The options of alac-decode beside the common ones.
enum : int {
  kStrictOption = cli::kFirstToolOption,
  kInfoOption,
  kJsonOption,
  kVerboseOption,
  kBitsOption,
  kRawOption,
  kModuleOption,
  kPlatformOption,
};

const std::vector<cli::ToolOption> kOptions = {
    {"strict", false, 0, kStrictOption}, {"info", false, 0, kInfoOption},
    {"json", false, 0, kJsonOption},     {"verbose", false, 0, kVerboseOption},
    {"bits", true, 0, kBitsOption},      {"raw", true, 0, kRawOption},
    {"module", true, 0, kModuleOption},  {"platform", true, 0, kPlatformOption},
};

// One of alac-decode's own options; value is null when it takes none or it is missing.
bool take_option(Options* opt, int id, const char* value, std::string* problem) {
  const std::string text = value != nullptr ? value : "";
  switch (id) {
    case kStrictOption:
      opt->strict = true;
      return true;
    case kInfoOption:
      opt->info = true;
      return true;
    case kJsonOption:
      opt->json = true;
      return true;
    case kVerboseOption:
      opt->verbose = true;
      return true;
    case kBitsOption:
      if (text == "16" || text == "32") {
        opt->bits = text == "16" ? alac_host::kOutputBits16 : alac_host::kOutputBits32;
        return true;
      }
      *problem = "--bits takes 16 or 32";
      return false;
    case kRawOption:
      opt->raw = text;
      if (!text.empty()) return true;
      *problem = "--raw needs a file name";
      return false;
    case kModuleOption:
    case kPlatformOption:
      (id == kModuleOption ? opt->module : opt->platform) = text;
      if (value != nullptr) return true;
      *problem = id == kModuleOption ? "--module needs a path" : "--platform needs a path";
      return false;
    default:
      *problem = "unknown option";
      return false;
  }
}

// False when the run ends here, with *status to exit with: --help or --version answered, or a
// usage error said.
bool read_options(int argc, char** argv, Options* opt, int* status) {
  const auto take = [opt](int id, const char* value, std::string* why) {
    return take_option(opt, id, value, why);
  };
  if (!cli::read_command_line("alac-decode", kUsage + cli::exit_status_help(cli::Tool::kDecode),
                              argc, argv, kOptions, take, &opt->common, status)) {
    return false;
  }
  std::string problem;
  if (opt->json && !opt->info) return usage_error("--json is a form of --info", status);
  if (!cli::settle_names(&opt->common.names, {".wav"}, &problem)) {
    return usage_error(problem, status);
  }
  const cli::Names& names = opt->common.names;
  if (opt->common.test &&
      (!names.output.empty() || !names.output_dir.empty() || !opt->raw.empty())) {
    return usage_error("-t writes nothing: -o, --output-dir and --raw have no use with it", status);
  }
  if (!opt->raw.empty() && opt->common.names.inputs.size() > 1) {
    return usage_error("--raw names the words of a single input", status);
  }
  return true;
}

// The decoded audio against the MD5 stored with it. The MD5 is taken as alac-encode takes it:
// frames interleaved in the WAV channel order of the stream's standard layout (the order of the
// WAV it read), or in stream channel order for the files of earlier versions, each sample
// little-endian in the fewest whole bytes of the stream's depth. The standard order, not the
// stored layout's, so a relabelled layout keeps its checksum. The WAV's bytes serve whenever the
// pipeline hands them over and that order is the stream's; else they are built here.
class Md5Check {
 public:
  enum class State { kNone, kMatch, kMismatch, kNarrowed, kDamaged };

  // Checks only a file that holds an MD5, decoded at the stream's own depth.
  void begin(const media::AlacTrack& track, uint32_t decoded_bits) {
    stored_ = track.info.md5;
    reorder_ =
        track.info.md5_wav_order && !media::stream_order_is_wav_order(track.config.channel_count);
    if (reorder_) media::wav_sources(track.config.channel_count, source_);
    narrowed_ = decoded_bits != track.config.sample_bits;
    width_ = (uint32_t{track.config.sample_bits} + 7) / 8;
  }
  void kept(const alac_host::DecodedBlock& block, uint32_t first, uint32_t count, const uint8_t* le,
            uint32_t le_width) {
    if (stored_.empty() || narrowed_) return;
    if (!reorder_ && le != nullptr && le_width == width_) {
      md5_.update(le, size_t{count} * block.channels * width_);
      return;
    }
    bytes_.resize(size_t{count} * block.channels * width_);
    media::words_to_le(block, reorder_ ? source_ : nullptr, first, count, width_, 0, bytes_.data());
    md5_.update(bytes_.data(), bytes_.size());
  }
  // After the loop; `damaged`: packets were bad or missing, so the audio cannot match.
  State finish(bool damaged) {
    if (stored_.empty()) return state_ = State::kNone;
    if (narrowed_) return state_ = State::kNarrowed;
    if (damaged) return state_ = State::kDamaged;
    got_ = md5_.finish_hex();
    return state_ = got_ == stored_ ? State::kMatch : State::kMismatch;
  }
  State state() const { return state_; }
  const std::string& stored() const { return stored_; }
  const std::string& got() const { return got_; }

 private:
  std::string stored_;
  bool reorder_ = false;                      // the stream's channel order is not the WAV's
  uint32_t source_[alac::kMaxChannels] = {};  // with reorder_: the stream channel of each WAV one
  bool narrowed_ = false;
  uint32_t width_ = 0;
  tool::BackgroundMd5 md5_;
  std::vector<uint8_t> bytes_;
  State state_ = State::kNone;
  std::string got_;
};

// What one input's decode writes: the WAV, the decoder's words, or both.
struct Outputs {
  media::OutputFile wav_file;
  media::OutputFile raw_file;
  media::WavWriter wav;
  void abandon() {
    wav_file.abandon();
    raw_file.abandon();
  }
};

// One input's decode: the demuxer, the decoders and the outputs, and the reports of the packet
// loop.
class Decode : public tool::PipelineEvents {
 public:
  Decode(const Options& opt, const std::string& in, const std::string& out, bool show_progress,
         unsigned threads)
      : opt_(opt),
        in_(in),
        out_(out),
        raw_(opt.raw),
        show_progress_(show_progress),
        threads_(threads) {}
  int run();

 private:
  int open_decoders();
  int info();
  int open_outputs();
  int decode_packets();
  int finish();
  void report_summary() const;
  int report_damage() const;
  void bad_packet(size_t index, uint64_t frame, const std::string& why) override;
  void truncated(size_t index, uint64_t frame) override;
  bool block(const alac_host::DecodedBlock& block, std::string* error) override;
  void progress(uint64_t frame) override { progress_->update(seconds_at(frame)); }
  void kept(const alac_host::DecodedBlock& block, uint32_t first, uint32_t count, const uint8_t* le,
            uint32_t le_width) override {
    md5_.kept(block, first, count, le, le_width);
  }
  int check_md5();
  std::string verdict() const;
  const alac_host::PacketDecoder& decoder() const { return decoders_.first(); }
  double seconds_at(uint64_t frame) const {
    return static_cast<double>(frame) / reader_.track().config.sampling_rate;
  }

  const Options& opt_;
  const cli::Name in_;
  const cli::Name out_;  // empty: no WAV
  const cli::Name raw_;  // empty: no words
  const bool show_progress_;
  const unsigned threads_;
  alac_host::CoreFrameWalker walker_;  // finds the packets of a CAF whose table follows its audio
  media::AlacReader reader_;
  tool::Decoders decoders_;
  Outputs outputs_;
  cli::Progress* progress_ = nullptr;
  tool::PipelineResult result_;
  double seconds_ = 0;  // the packet loop's wall time
  Md5Check md5_;
  std::string error_;
  std::string configure_error_;  // a refusal that --info reports after the description
};

int Decode::run() {
  reader_.set_frame_walker(&walker_);
  if (!reader_.open(in_.given, &error_)) return report(kExitInput, in_.given, error_);
  if (reader_.walking() && !opt_.common.quiet) {
    std::fprintf(stderr,
                 "alac-decode: note: %s: the packet table follows the audio, which a pipe cannot "
                 "go back to; packets found by decoding frame after frame\n",
                 in_.text.c_str());
  }
  const StreamConfig& config = reader_.track().config;
  if (config.samples_per_frame > kWorkBufferSamples) {
    return report(kExitInput, in_.given,
                  "frame length " + std::to_string(config.samples_per_frame) +
                      " is beyond the 4096 samples that the module and the codec core decode");
  }
  const int status = open_decoders();
  if (status != kExitOk) return status;
  if (opt_.info) return info();
  if (decoder().path() == alac_host::DecodePath::kCore && !opt_.common.quiet) {
    std::fprintf(stderr, "alac-decode: note: %s is a %u-bit stream, decoded by %s\n",
                 in_.text.c_str(), static_cast<uint32_t>(config.sample_bits),
                 alac_host::decode_path_text(decoder().path()));
  }
  const int opened = open_outputs();
  if (opened != kExitOk) return opened;
  decoders_.add_for_threads(std::min<size_t>(threads_, reader_.track().packets.size()), config);
  md5_.begin(reader_.track(), decoder().sample_bits());
  const int decoded = decode_packets();
  if (decoded != kExitOk) return decoded;
  return finish();
}

int Decode::open_decoders() {
  tool::DecoderChoice choice;
  choice.module = opt_.module;
  choice.platform = opt_.platform;
  choice.bits = opt_.bits;
  choice.verbose = opt_.verbose;
  choice.quiet = opt_.common.quiet;
  switch (decoders_.open(reader_.track().config, choice, &error_)) {
    case tool::Decoders::Opened::kOk:
      return kExitOk;
    case tool::Decoders::Opened::kModuleUnusable:
      return report(kExitModule, in_.given, error_);
    case tool::Decoders::Opened::kRefused:
      break;
  }
  if (!opt_.info) return report(kExitInput, in_.given, error_);
  configure_error_ = error_;
  return kExitOk;
}

// --info: the facts written in the form asked for; a stream the decoder refused is described,
// then reported.
int Decode::info() {
  const tool::InfoFacts facts =
      tool::gather_info(in_.given, reader_, decoder(), decoders_.host(), decoders_.paths());
  if (opt_.json) {
    tool::write_info_json(facts, stdout);
  } else {
    tool::write_info_text(facts, stdout);
  }
  if (!configure_error_.empty()) return report(kExitInput, in_.given, configure_error_);
  return kExitOk;
}

int Decode::open_outputs() {
  media::OutputOptions options;
  options.force = opt_.common.force;
  options.input = reader_.input().identity();
  if (opt_.common.preserve_modtime) options.stamp = media::stamp_of(in_.given);
  if (!raw_.given.empty() && !outputs_.raw_file.open(raw_.given, options, &error_)) {
    return report(kExitOutput, raw_.given, error_);
  }
  if (out_.given.empty()) return kExitOk;
  if (!outputs_.wav_file.open(out_.given, options, &error_)) {
    return report(kExitOutput, out_.given, error_);
  }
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
                 in_.text.c_str(), track.info.layout.tag);
  }
  if (!media::make_wav_format(channels, track.config.sampling_rate, decoder().sample_bits(), mask,
                              &format, &error_)) {
    return report(kExitInput, in_.given, error_);
  }
  format.unassigned_speakers = mask == 0;
  outputs_.wav.set_tags(cli::tags_with(track.info.tags, opt_.common.tags));
  if (!outputs_.wav.begin(&outputs_.wav_file, format, track.valid_frames, &error_)) {
    return report(kExitOutput, out_.given, error_);
  }
  return kExitOk;
}

// Packets are counted from 1 in messages, as people count them: "packet 1 of 3" is the first.
void Decode::bad_packet(size_t index, uint64_t frame, const std::string& why) {
  progress_->clear();
  std::fprintf(stderr, "alac-decode: %s: packet %zu of %zu (at %.3f s): %s\n", in_.text.c_str(),
               index + 1, reader_.track().packets.size(), seconds_at(frame),
               cli::shown(why).c_str());
}

void Decode::truncated(size_t index, uint64_t frame) {
  progress_->clear();
  std::fprintf(stderr,
               "alac-decode: %s: warning: the file ends inside packet %zu of %zu (at %.3f s); "
               "decoded up to the last complete packet\n",
               in_.text.c_str(), index + 1, reader_.track().packets.size(), seconds_at(frame));
}

bool Decode::block(const alac_host::DecodedBlock& block, std::string* error) {
  const size_t bytes = size_t{block.frames} * block.channels * block.word_bytes;
  return raw_.given.empty() || outputs_.raw_file.write(block.data, bytes, error);
}

int Decode::decode_packets() {
  const media::AlacTrack& track = reader_.track();
  cli::Progress progress("alac-decode", show_progress_ && !opt_.common.quiet,
                         seconds_at(track.valid_frames + track.priming_frames));
  progress_ = &progress;
  const auto start = std::chrono::steady_clock::now();
  const bool ok =
      tool::decode_packets(&reader_, decoders_.all(), out_.given.empty() ? nullptr : &outputs_.wav,
                           opt_.strict, this, &result_, &error_);
  progress.clear();
  progress_ = nullptr;
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  decoders_.end();
  if (!ok) {
    if (result_.input_failed) return report(kExitInput, in_.given, error_);
    const bool raw =
        !raw_.given.empty() && error_.compare(0, raw_.given.size() + 1, raw_.given + ":") == 0;
    return report(kExitOutput, raw ? raw_.given : out_.given, error_);
  }
  return kExitOk;
}

// After the loop: kExitOk, or kExitChecksum with the output abandoned under --strict.
int Decode::check_md5() {
  if (md5_.finish(result_.bad_packets != 0 || result_.truncated) != Md5Check::State::kMismatch) {
    return kExitOk;
  }
  if (opt_.strict) outputs_.abandon();
  return report(kExitChecksum, in_.given,
                "MD5 mismatch: the decoded audio is not the audio that was encoded (stored " +
                    md5_.stored() + ", decoded " + md5_.got() + ")" +
                    (opt_.strict ? "; no output written" : ""));
}

// What -t could check: the frame structure of every packet (each decoded, in its packet's bounds,
// with a sample count the index agrees with), and the audio itself where an MD5 is stored. A
// decode says only what it could not check, so that a file whose checksum entry is missing or
// damaged does not pass for a checked one.
std::string Decode::verdict() const {
  using State = Md5Check::State;
  if (!opt_.common.test) {
    switch (md5_.state()) {
      case State::kNone:
        return ", not verified: no MD5 stored";
      case State::kNarrowed:
        return ", not verified: --bits 16 narrows the samples the MD5 was taken over";
      default:
        return "";
    }
  }
  switch (md5_.state()) {
    case State::kMatch:
      return ", ok: MD5 of the audio matches";
    case State::kNarrowed:
      return ", ok: frame structure checked (MD5 not checked: --bits 16 narrows the samples)";
    case State::kDamaged:
      return ", frame structure damaged (MD5 not checked)";
    case State::kMismatch:
      return ", MD5 mismatch";
    case State::kNone:
      break;
  }
  return ", ok: frame structure checked; not verified: no MD5 stored";
}

int Decode::finish() {
  if (result_.stopped) {
    // --strict: nothing is left of a file that was not decoded whole.
    outputs_.abandon();
    return report(kExitDamaged, in_.given,
                  std::string("stopped at the first ") + (result_.truncated ? "missing" : "bad") +
                      " packet (--strict); no output written");
  }
  // A mismatch leaves nothing under --strict; else the WAV is kept, as damaged packets' is.
  const int checked = check_md5();
  if (checked != kExitOk && opt_.strict) return checked;
  if (!out_.given.empty() &&
      (!outputs_.wav.finish(&error_) || !outputs_.wav_file.commit(&error_))) {
    return report(kExitOutput, out_.given, error_);
  }
  if (!out_.given.empty() && outputs_.wav.header_stale()) {
    std::fprintf(stderr,
                 "alac-decode: %s: warning: the WAV header gives %" PRIu64 " frames, but %" PRIu64
                 " were written and the output cannot be rewritten\n",
                 out_.text.c_str(), reader_.track().valid_frames, outputs_.wav.frames());
  }
  if (!raw_.given.empty() && !outputs_.raw_file.commit(&error_)) {
    return report(kExitOutput, raw_.given, error_);
  }
  if (checked != kExitOk) return checked;
  if (!opt_.common.quiet) report_summary();
  return report_damage();
}

// The summary line, on stderr as flac's: stdout is for data (a WAV, --info).
void Decode::report_summary() const {
  const StreamConfig& config = reader_.track().config;
  const uint32_t bits = decoder().sample_bits();
  if (config.sample_bits == kDepth24 && bits != kDepth24 && !out_.given.empty()) {
    std::fprintf(stderr,
                 "alac-decode: note: %s is a 24-bit stream; --bits 16 wrote %s as a 16-bit WAV "
                 "(the upper 16 bits of each sample)\n",
                 in_.text.c_str(), out_.text.c_str());
  }
  // What the WAV holds, or with the words alone what the loop kept.
  const uint64_t frames = out_.given.empty() ? result_.frames : outputs_.wav.frames();
  const double duration = static_cast<double>(frames) / config.sampling_rate;
  const bool test = opt_.common.test;
  std::fprintf(stderr,
               "%s%s%s: %zu frames, %" PRIu64
               " samples x %u channels, %.3f s, %u-bit %u Hz, %.1fx real time%s\n",
               in_.text.c_str(), test ? "" : " -> ",
               test ? "" : (!out_.given.empty() ? out_ : raw_).text.c_str(),
               result_.decoded_packets, frames, static_cast<uint32_t>(config.channel_count),
               duration, bits, config.sampling_rate, seconds_ > 0 ? duration / seconds_ : 0.0,
               verdict().c_str());
}

// kExitDamaged, said, when packets were bad or the file was cut; else kExitOk.
int Decode::report_damage() const {
  const size_t bad = result_.bad_packets;
  if (bad != 0) {
    std::fprintf(stderr,
                 "alac-decode: %s: %zu bad packet%s%s; the output holds silence in their "
                 "place%s\n",
                 in_.text.c_str(), bad, bad == 1 ? "" : "s",
                 result_.truncated ? " and a cut end" : "",
                 result_.truncated ? " and ends at the cut" : "");
    return kExitDamaged;
  }
  if (result_.truncated) {
    std::fprintf(stderr,
                 "alac-decode: %s: the file is cut short; the output holds the audio up to the "
                 "cut\n",
                 in_.text.c_str());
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
  int status = kExitOk;
  if (!read_options(argc, argv, &opt, &status)) return status;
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
  if (opt.info && !cli::stdout_written("alac-decode")) return std::max<int>(worst, kExitInput);
  return worst;
}
