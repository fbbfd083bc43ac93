// alac-encode: WAV in, ALAC in CAF or MP4 out, a batch of frames at a time.
//
// Reads a few frames per thread from the WAV, puts their channels into the stream's order,
// encodes the frames on the threads and hands the packets, in order, to the container writer,
// so memory holds a batch and the packet index whatever the file's length. Every failure is one
// line on stderr naming the file and the problem, with a non-zero exit status, and leaves no
// partial output behind.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alac_encoder.h"
#include "alac_file.h"
#include "batch.h"
#include "channel_map.h"
#include "cli.h"
#include "exit_status.h"
#include "input_file.h"
#include "md5.h"
#include "output_file.h"
#include "packet_decoder.h"
#include "parallel_encoder.h"
#include "tags.h"
#include "text.h"
#include "wav.h"

namespace {

using cli::kExitFailure;
using cli::kExitOk;
using cli::kExitSignal;
using cli::kExitUsage;

// The decoder module's work buffers, and the codec core's, hold this many samples per channel.
constexpr uint32_t kMaxDecodableFrameLength = alac::kDefaultFrameLength;

// read_options appends the exit status help to this text before it is printed. The ranges quoted
// here restate the checks in take_option, so a changed bound has to be changed in both places.
constexpr const char kUsage[] =
    "Usage: alac-encode [options] FILE.wav ...\n"
    "   or: alac-encode [options] IN.wav OUT.caf|OUT.m4a\n"
    "\n"
    "Encodes PCM WAV files (16, 20, 24 or 32 bits, 1 to 8 channels, plain,\n"
    "WAVE_FORMAT_EXTENSIBLE or RF64) into ALAC streams. Each FILE is encoded to its own name\n"
    "with .m4a (x.wav -> x.m4a); two names of which the second ends in .caf, .m4a or .mp4\n"
    "encode the first into the second, the extension choosing the container. '-' reads\n"
    "standard input (a WAV of unknown length is read to its end) and writes CAF to standard\n"
    "output. A WAV with the standard speakers for its channel count (or no channel mask) is\n"
    "reordered from WAV's speaker order to the stream's order; any other channel mask is kept:\n"
    "the channels stay in WAV order and the container's channel layout names the speakers, so\n"
    "alac-decode writes the same mask back. An existing output file is never replaced\n"
    "without -f, an output that is the input never. A file given twice as an input, or\n"
    "named by two outputs of the run, is refused before any work.\n"
    "\n"
    "The WAV's LIST/INFO tags (INAM, IART, IPRD, ICRD, ICMT, ITRK, IGNR; other INFO ids are\n"
    "carried under their id) become MP4 ilst items or CAF info entries. Every output holds an\n"
    "MD5 of its PCM as the WAV holds it (frames interleaved in WAV channel order, samples\n"
    "little-endian in 2, 3, 3 or 4 bytes for 16, 20, 24 and 32 bits, as FLAC takes it, so\n"
    "metaflac --show-md5sum of the same WAV agrees): a freeform MP4 item\n"
    "(com.github.alac-tools, MD5, or WAV MD5 for more than two channels) or a CAF info entry,\n"
    "which alac-decode and alac-decode -t check.\n"
    "\n"
    "Several files are encoded at once, one per core unless -j says otherwise, each with one\n"
    "summary line. Summaries, warnings and errors go to standard error, standard output is\n"
    "kept for data; progress is shown on a terminal only, while one file is encoded at a time.\n"
    "\n"
    "Options (short ones combine, as in -qf; options and names may come in any order; '--'\n"
    "ends the options):\n"
    "  -o OUT               the output of a single input ('-': CAF on standard output)\n"
    "  --output-dir DIR     write the outputs into DIR\n"
    "  -f, --force          replace existing output files\n"
    "  --no-preserve-modtime\n"
    "                       do not give the output the input's modification time and\n"
    "                       permission bits (given by default, as flac does)\n"
    "  -t, --test           encode, decode every frame again with the codec core and compare\n"
    "                       it with the input, writing nothing\n"
    "  -j, --jobs N         encode N files at once (default: one per core)\n"
    "  -0 .. -8             compression level, as flac's: -0 the fastest, -8 the smallest\n"
    "                       (default -5). Each channel of every frame takes whichever of\n"
    "                       the level's candidates codes smallest, never more than its\n"
    "                       samples; higher adaptive orders cost decoders more per sample:\n"
    "                         -0  fixed predictors only (the samples, their first or second\n"
    "                             difference)\n"
    "                         -1  -0 and an adaptive filter of order up to 4\n"
    "                         -2  -0 and an adaptive filter of the order ranked best up to 8\n"
    "                         -3  -2, and for 24-bit input the low byte sent apart where that\n"
    "                             is smaller\n"
    "                         -4  -3 with orders up to 12\n"
    "                         -5  -4, sizing coarser and finer shifts and twice the order\n"
    "                             where little is predictable\n"
    "                         -6  -5, sizing the residual coder's history factors, with\n"
    "                             the coefficients rounded against the frame's covariance\n"
    "                         -7  -6 with orders up to 16\n"
    "                         -8  -7, and also the order ranked best up to 30 and a pair's\n"
    "                             second-ranked stereo mixing; where large coefficients cap\n"
    "                             the shift (high-rate audio), also a finer shift and\n"
    "                             every third order\n"
    "                       At every level, low bytes that are 0 in every sample of a frame\n"
    "                       (24- or 32-bit input padded from fewer bits) are sent apart\n"
    "  --fast, --best       -0 and -8\n"
    "  --tag NAME=VALUE     set a tag (title, artist, album, date, comment, track as N or\n"
    "                       N/M, genre, or a RIFF INFO id such as ISFT), over the WAV's own\n"
    "                       LIST/INFO tags; an empty VALUE removes it; may be repeated\n"
    "  --frame-length N     samples per channel in a frame, 1..4096 (default 4096): decoders,\n"
    "                       this project's module among them, hold 4096 samples per channel,\n"
    "                       so longer frames could not be decoded; the last frame may be\n"
    "                       shorter and carries its own count\n"
    "  --exercise SEED      test-vector mode: every frame draws, from SEED, every feature of\n"
    "                       the frame format (all predictor orders, prediction modes,\n"
    "                       quantisation shifts, history factors, verbatim elements, shifted\n"
    "                       bytes, data and fill elements, the alternate single tag, explicit\n"
    "                       sample counts); larger output, same audio\n"
    "  --shift-24           always send the low byte of 24-bit samples uncompressed\n"
    "                       (shifted bytes; 32-bit input always sends at least one)\n"
    "  --threads N          encode the frames of a file on N threads (default 0: one per\n"
    "                       core); the output is the same for every N\n"
    "  --history-mult N     history multiplier of the residual coder, 0..255 (default 40)\n"
    "  --history-init N     initial history of the residual coder, 0..255 (default 10)\n"
    "  --rice-limit N       largest Rice parameter, 1..31 (default 14)\n"
    "  --run-limit N        longest zero run recorded in the stream description, 0..65535\n"
    "                       (default 255)\n"
    "  -q, --quiet          print nothing but errors\n"
    "  -v, --version        show the version\n"
    "  -h, --help           show this text\n"
    "\n";

// settle_names gets this list to tell an output name from an input. encode_one asks
// container_for_name separately, so an extension added here must be known there too, or the job
// ends with the usage status.
const std::vector<std::string> kOutputExtensions = {".caf", ".m4a", ".mp4"};

// Accepts a string that is a decimal number from its first character to its last and at most max;
// "40x" fails because the parse stops at the x. On failure *out keeps its old value, so callers
// must not use it.
bool parse_number(const char* text, uint64_t max, uint64_t* out) {
  // strtoull itself would skip leading blanks and take a minus sign, turning "-1" into the largest
  // 64-bit value, which passes when max is UINT64_MAX as for --exercise. Asking for a digit first
  // rules that out, along with null and the empty string.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like a failure here.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // An overflowing number comes back as the largest value, which is not above a max of UINT64_MAX;
  // errno is what tells it apart there.
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

int usage_error(const std::string& problem) {
  return cli::usage_error("alac-encode", problem);
}

// The same where the run ends at once with the usage status.
bool usage_error(const std::string& problem, int* status) {
  *status = usage_error(problem);
  // The constant false lets read_options report the problem, set the status and return in one
  // statement.
  return false;
}

// The file named is the one at fault: encode_one passes in_path for reading, encoder setup and
// verifying, and out_path for opening and writing the output.
int failure(const std::string& file, const std::string& message) {
  cli::print_error("alac-encode", file, message);
  return kExitFailure;
}

// read_options fills everything but threads, which main sets once the number of jobs is known.
// Jobs running side by side share one Options, so encode_one takes it by const reference.
struct Options {
  cli::Common common;
  encoder::EncoderOptions encoder;
  uint32_t threads = 0;  // the frames' threads for each file, from --threads and -j
};

// The width is a template parameter so that the byte loop unrolls and vectorises: with a width
// known only at run time it cost as much as a tenth of -0's encoding.
template <uint32_t kWidth>
void pack_le(const int32_t* pcm, size_t count, uint8_t* p) {
  for (size_t k = 0; k < count; ++k) {
    // Going through unsigned keeps the two's complement bits of a negative sample and makes the
    // shifts plain: -2 at width 2 is 0xFFFFFFFE and is stored as FE FF.
    const auto v = static_cast<uint32_t>(pcm[k]);
    for (uint32_t b = 0; b < kWidth; ++b) p[kWidth * k + b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

// MD5 of the PCM as the WAV holds it: frames interleaved in WAV channel order, each sample
// little-endian in the fewest whole bytes of the stream's depth (2, 3, 3 or 4), as FLAC takes
// its MD5, so that metaflac --show-md5sum of the same WAV gives the same digest.
void md5_frames(const int32_t* pcm, uint32_t frames, uint32_t channels, uint32_t bits,
                media::Md5* md5, std::vector<uint8_t>* bytes) {
  // Rounds the depth up to whole bytes: 16 gives 2, 20 gives (20 + 7) / 8 = 3, 24 gives 3 and 32
  // gives 4.
  const uint32_t width = (bits + 7) / 8;
  const size_t count = size_t{frames} * channels;
  // The buffer belongs to the caller and keeps its capacity between batches, so later batches of
  // the same size allocate nothing. pack_le writes without a bounds check and relies on this size.
  bytes->resize(count * width);
  uint8_t* p = bytes->data();
  // Turns the run-time width into a template argument. Each case must match the width the buffer
  // was sized with: pack_le<4> on a buffer of width 3 would write count bytes past its end.
  switch (width) {  // bits is at most 32
    case 1:
      pack_le<1>(pcm, count, p);
      break;
    case 2:
      pack_le<2>(pcm, count, p);
      break;
    case 3:
      pack_le<3>(pcm, count, p);
      break;
    default:
      pack_le<4>(pcm, count, p);
      break;
  }
  // The digest builds up over the calls, so it depends on the order of the samples and not on how
  // they were cut into batches.
  md5->update(bytes->data(), bytes->size());
}

// The options of alac-encode beside the common ones.
enum : int {
  // These ids must stay clear of the common options' ids and letters and of the level characters.
  // parse_command_line asks is_common first, so an id that collides with a common one would not
  // reach take_option.
  kFastOption = cli::kFirstToolOption,
  kBestOption,
  kShift24Option,
  kFrameLengthOption,
  kExerciseOption,
  kHistoryMultOption,
  kHistoryInitOption,
  kRiceLimitOption,
  kRunLimitOption,
};

// -0 .. -8 are letters of their own, as flac's levels are, so that they combine (-8f).
std::vector<cli::ToolOption> tool_options() {
  // The fields are the long name, whether a value follows, the short letter (0 for none) and the
  // id handed to take_option.
  std::vector<cli::ToolOption> options = {
      {"fast", false, 0, kFastOption},
      {"best", false, 0, kBestOption},
      {"shift-24", false, 0, kShift24Option},
      {"frame-length", true, 0, kFrameLengthOption},
      {"exercise", true, 0, kExerciseOption},
      {"history-mult", true, 0, kHistoryMultOption},
      {"history-init", true, 0, kHistoryInitOption},
      {"rice-limit", true, 0, kRiceLimitOption},
      {"run-limit", true, 0, kRunLimitOption},
  };
  // A null name keeps the levels out of getopt's long table. The character serves as both letter
  // and id, so level 5 is entered as '5' and take_option gets the number back by subtracting '0'.
  for (uint32_t level = encoder::kFastestLevel; level <= encoder::kBestLevel; ++level) {
    const char letter = static_cast<char>('0' + level);
    options.push_back({nullptr, false, letter, letter});
  }
  return options;
}
const std::vector<cli::ToolOption> kOptions = tool_options();

// One of alac-encode's own options; value is null when it takes none or it is missing.
bool take_option(encoder::EncoderOptions* options, int id, const char* value,
                 std::string* problem) {
  uint64_t n = 0;
  // A missing value arrives as null and fails here like a malformed one, so both get the option's
  // own message. n holds the parsed number only after this returns true, which is why the range
  // tests below stand to the right of the ||.
  auto numeric = [&](uint64_t max) { return parse_number(value, max, &n); };
  // The level ids are characters, not enumerators, so they are handled before the switch.
  if (id >= '0' && id <= '0' + static_cast<int>(encoder::kBestLevel)) {
    // Each level option overwrites the one before, --fast and --best included, so the last on the
    // command line counts: -8 --fast ends at the fastest level.
    options->level = static_cast<uint32_t>(id - '0');
    return true;
  }
  switch (id) {
    case kFastOption:
      options->level = encoder::kFastestLevel;
      return true;
    case kBestOption:
      options->level = encoder::kBestLevel;
      return true;
    case kShift24Option:
      options->shift_24 = true;
      return true;
    case kFrameLengthOption:
      // Zero parses as a number but must be refused, because encode_one divides by the frame
      // length to count the packets.
      if (!numeric(encoder::kMaxFrameLength) || n == 0) {
        *problem = "--frame-length needs a number from 1 to 4096";
        return false;
      }
      // A length inside the encoder's own bound but beyond the decoders' buffers gets a message
      // that gives the reason and not just a range.
      if (n > kMaxDecodableFrameLength) {
        *problem = "--frame-length " + std::to_string(n) +
                   " is refused: decoders, this project's module among them, hold 4096 samples "
                   "per channel, so frames longer than 4096 could not be decoded";
        return false;
      }
      // The checks above bound n, so the narrowing loses nothing; the other casts in this switch
      // rest on their range checks in the same way.
      options->frame_length = static_cast<uint32_t>(n);
      return true;
    case kExerciseOption:
      if (!numeric(UINT64_MAX)) {
        *problem = "--exercise needs a numeric seed";
        return false;
      }
      // The mode has a flag of its own, so that 0 is a usable seed and does not mean off.
      options->exercise = true;
      options->exercise_seed = n;
      return true;
    case kHistoryMultOption:
    case kHistoryInitOption:
      if (!numeric(UINT8_MAX)) {
        *problem = std::string(id == kHistoryMultOption ? "--history-mult" : "--history-init") +
                   " needs a number from 0 to 255";
        return false;
      }
      (id == kHistoryMultOption ? options->history_mult : options->history_init) =
          static_cast<uint8_t>(n);
      return true;
    case kRiceLimitOption:
      if (!numeric(encoder::kMaxRiceLimit) || n < encoder::kMinRiceLimit) {
        *problem = "--rice-limit needs a number from 1 to 31";
        return false;
      }
      options->rice_limit = static_cast<uint8_t>(n);
      return true;
    case kRunLimitOption:
      if (!numeric(UINT16_MAX)) {
        *problem = "--run-limit needs a number from 0 to 65535";
        return false;
      }
      options->run_limit = static_cast<uint16_t>(n);
      return true;
    default:
      *problem = "unknown option";
      return false;
  }
}

// False when the run ends here, with *status to exit with: --help or --version answered, or a
// usage error said.
bool read_options(int argc, char** argv, Options* opt, int* status) {
  // Options of this tool go through this handler into opt->encoder, while the common ones are
  // stored in opt->common by the parser itself.
  const auto take = [opt](int id, const char* value, std::string* why) {
    return take_option(&opt->encoder, id, value, why);
  };
  if (!cli::read_command_line("alac-encode", kUsage + cli::exit_status_help(cli::Tool::kEncode),
                              argc, argv, kOptions, take, &opt->common, status)) {
    return false;
  }
  std::string problem;
  // Must follow the parse, which puts every plain argument among the inputs: for "a.wav b.caf"
  // both names are there, and this step makes the second one the output.
  if (!cli::settle_names(&opt->common.names, kOutputExtensions, &problem)) {
    return usage_error(problem, status);
  }
  // Checked after the names are settled, so that an output given as the second of two names is
  // refused under -t as well as one given with -o.
  if (opt->common.test &&
      (!opt->common.names.output.empty() || !opt->common.names.output_dir.empty())) {
    return usage_error("-t writes nothing: -o and --output-dir have no use with it", status);
  }
  return true;
}

// -t: every packet decoded again by the codec core and compared with the samples it came from.
class Verifier {
 public:
  // Must succeed before the first check. It takes the encoder's own stream description, so the
  // packets are decoded by the parameters a real decoder would be given; 32-bit output words are
  // asked for whatever the stream's depth.
  bool begin(const StreamConfig& config, std::string* error) {
    return decoder_.configure(nullptr, config, alac_host::kOutputBits32, error);
  }
  // `pcm` holds the frame's samples in stream order.
  bool check(const std::vector<uint8_t>& packet, const int32_t* pcm, uint32_t frames,
             uint32_t channels, uint64_t at, std::string* error) {
    alac_host::DecodedBlock block;
    // On failure the decoder leaves its reason in *error, which is then read and wrapped with the
    // frame's position in one assignment.
    if (!decoder_.decode(packet.data(), static_cast<uint32_t>(packet.size()), &block, error)) {
      *error = "the frame at sample " + std::to_string(at) + " does not decode: " + *error;
      return false;
    }
    // The count has to agree before the samples are compared, since the loop below reads as many
    // from the block as were encoded.
    if (block.frames != frames) {
      *error = "the frame at sample " + std::to_string(at) + " decodes to " +
               std::to_string(block.frames) + " samples instead of " + std::to_string(frames);
      return false;
    }
    // pcm is interleaved: with 2 channels, frame 5 of channel 1 is pcm[11]. In a packet that
    // starts at sample 8192, a mismatch there is reported as sample 8197 of the file.
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint32_t c = 0; c < channels; ++c) {
        if (media::word_sample(block, c, i) != pcm[size_t{i} * channels + c]) {
          *error = "sample " + std::to_string(at + i) + " of stream channel " + std::to_string(c) +
                   " decodes to another value than it was encoded from";
          return false;
        }
      }
    }
    return true;
  }

 private:
  alac_host::PacketDecoder decoder_;
};

// One input's encode: WAV reader -> encoder -> container writer (or, with -t, the verifier).
int encode_one(const Options& opt, const std::string& in_path, const std::string& out_path,
               bool show_progress) {
  const bool test = opt.common.test;
  // Standard output has no extension to choose by, so "-" skips the lookup below and keeps this
  // value.
  media::Container container = media::Container::kCaf;
  if (!test && out_path != "-" && !media::container_for_name(out_path, &container)) {
    std::fprintf(stderr, "alac-encode: %s: unknown extension: use .caf, .m4a or .mp4\n",
                 cli::shown(out_path).c_str());
    return kExitUsage;
  }
  std::string error;
  // wav reads through this object until the end of the encode, so it is declared first and thereby
  // destroyed last. The same holds for out and writer below.
  media::InputFile in;
  media::WavReader wav;
  if (!in.open(in_path, &error)) return failure(in_path, error);
  if (!wav.open(&in, &error)) return failure(in_path, error);
  const media::WavFormat& format = wav.format();
  encoder::ParallelEncoder enc;
  // The encoder is set up before the output is opened, so a format it refuses ends the job without
  // touching the output's name.
  if (!enc.init(format.channels, format.valid_bits, format.sample_rate, opt.encoder, opt.threads,
                &error)) {
    return failure(in_path, error);
  }

  media::OutputOptions out_options;
  out_options.force = opt.common.force;
  // Lets the output recognise its own input, a case check_run leaves to it: check_run refuses an
  // output that is the input of another job.
  out_options.input = in.identity();
  if (opt.common.preserve_modtime) out_options.stamp = media::stamp_of(in_path);
  media::OutputFile out;
  media::AlacFileWriter writer;
  Verifier verifier;
  // Needs enc.config(), so it has to come after enc.init.
  if (test && !verifier.begin(enc.config(), &error)) return failure(in_path, error);
  if (!test && !out.open(out_path, out_options, &error)) return failure(out_path, error);
  const uint32_t frame_length = opt.encoder.frame_length;
  // A length the input's size confirms announces the packets; a claim alone (a pipe's
  // placeholder, a cut file) does not.
  const uint64_t claimed = wav.claimed_frames();
  // Dividing the size avoids the overflow that claimed * block_align could hit with a huge claim.
  // A file of 1044 bytes with 4-byte blocks has room for at most 261 frames, header bytes counted
  // in, so a claim of 250 is confirmed and one of 300 is not.
  const bool confirmed =
      claimed != UINT64_MAX && in.size_known() && claimed <= in.size() / format.block_align;
  // Rounds up for the short last packet: 10000 samples in frames of 4096 give (10000 + 4095) /
  // 4096 = 3. Zero tells the writer that the number is not known beforehand.
  const uint64_t expected_packets = confirmed ? (claimed + frame_length - 1) / frame_length : 0;
  // The WAV's speakers: the standard mask reorders to stream order, any other is kept as it is.
  std::string layout_note;
  // One decision drives two things that must agree: the layout written to the container and
  // whether the samples are reordered before encoding.
  const media::StoredLayout stored =
      media::stored_layout_for_wav(format.channels, format.channel_mask, &layout_note);
  if (!layout_note.empty()) {
    std::fprintf(stderr, "alac-encode: %s: warning: %s\n", cli::shown(in_path).c_str(),
                 layout_note.c_str());
  }
  // Chunks that are not carried over matter only where an output is written, so -t does not
  // mention them.
  if (!test && !wav.dropped_chunks_text().empty()) {
    std::fprintf(stderr, "alac-encode: %s: warning: %s\n", cli::shown(in_path).c_str(),
                 wav.dropped_chunks_text().c_str());
  }
  // Describes the track to the writer before any packet exists. If the samples are kept in WAV
  // order, the stream and the WAV share one order and md5_wav_order stays false, whatever the
  // channel count.
  media::TrackInfo info;
  info.layout = stored.layout;
  info.tags = cli::tags_with(wav.tags(), opt.common.tags);
  // Where the orders are one, the digest is the one earlier versions stored, under their name.
  info.md5_wav_order = stored.reorder && !media::stream_order_is_wav_order(format.channels);
  if (!test && !writer.begin(&out, container, enc.config(), info, true, expected_packets, &error)) {
    return failure(out_path, error);
  }
  // The total is meaningless if the length is unknown, since claimed is then UINT64_MAX; progress
  // is switched off in that case because confirmed is false.
  cli::Progress progress("alac-encode", show_progress && !opt.common.quiet && confirmed,
                         static_cast<double>(claimed) / format.sample_rate);

  // A batch of frames is read, encoded on the threads, then written in order; frames are
  // filled whole unless the input ends, so a short frame comes only at the end.
  const uint32_t batch = enc.batch_frames();
  // Room for one batch, interleaved. batch counts samples per channel, so it is multiplied by the
  // channels here and wherever the buffer is indexed.
  std::vector<int32_t> pcm(size_t{batch} * format.channels);
  std::vector<std::vector<uint8_t>> packets;
  media::Md5 md5;
  std::vector<uint8_t> md5_bytes;
  uint64_t frames = 0;
  uint64_t packets_written = 0;
  uint64_t bytes = 0;
  for (;;) {
    uint32_t filled = 0;
    // A read may deliver less than was asked for. Encoding such a part at once would put a short
    // frame in the middle of the stream, so the batch is topped up until it is full or the data
    // ends.
    while (filled < batch) {
      uint32_t got = 0;
      if (!wav.read(pcm.data() + size_t{filled} * format.channels, batch - filled, &got, &error)) {
        return failure(in_path, error);
      }
      // Nothing read without an error is the end of the data; what has been gathered so far is
      // still encoded below.
      if (got == 0) break;
      filled += got;
    }
    // Reached when the input ends exactly on a batch boundary or holds no samples. An empty WAV
    // thus adds no packets but still goes through finish and commit.
    if (filled == 0) break;
    // Must come before the reordering, which changes pcm in place: the digest is taken over WAV
    // order.
    md5_frames(pcm.data(), filled, format.channels, format.valid_bits, &md5, &md5_bytes);
    // From here on pcm is in stream order, which is what both the encoder and the verifier expect.
    if (stored.reorder) media::wav_to_stream_order(format.channels, pcm.data(), filled);
    enc.encode(pcm.data(), filled, &packets);
    for (size_t p = 0; p < packets.size(); ++p) {
      const std::vector<uint8_t>& packet = packets[p];
      const uint32_t first = static_cast<uint32_t>(p) * frame_length;
      // The last packet takes what is left: with 10000 samples in the batch and frames of 4096,
      // packet 2 starts at 8192 and holds 1808.
      const uint32_t n = std::min<uint32_t>(frame_length, filled - first);
      if (test) {
        // frames still counts the earlier batches alone, so frames + first is the packet's
        // position in the whole file. That is why frames is advanced after this loop.
        if (!verifier.check(packet, pcm.data() + size_t{first} * format.channels, n,
                            format.channels, frames + first, &error)) {
          return failure(in_path, error);
        }
      } else if (!writer.add_packet(packet.data(), static_cast<uint32_t>(packet.size()), n,
                                    &error)) {
        return failure(out_path, error);
      }
      // Counts packet data without the container's own bytes, so the percentage in the summary can
      // be a little lower than the file sizes suggest.
      bytes += packet.size();
    }
    frames += filled;
    packets_written += packets.size();
    progress.update(static_cast<double>(frames) / format.sample_rate);
    // A batch that could not be filled means the data has ended, so the input is not read again.
    if (filled < batch) break;
  }
  // Takes the progress off the terminal before the warning and the summary go to the same stream.
  progress.clear();
  // Known once the data has been read to its end. It is a warning and not a failure: the whole
  // frames that were found are kept and the job still succeeds.
  if (wav.truncated()) {
    std::fprintf(stderr,
                 "alac-encode: %s: warning: the data ends before the size its header gives; "
                 "encoded the %llu whole frames there\n",
                 cli::shown(in_path).c_str(), static_cast<unsigned long long>(frames));
  }
  // The digest is complete only after the last batch, and the writer needs it before finish closes
  // the file.
  if (!test) writer.set_md5(md5.finish_hex());
  // The order matters: commit puts the output under its name, and the short circuit keeps a file
  // whose finish failed from being committed. Every earlier return in this function likewise
  // leaves the output uncommitted.
  if (!test && (!writer.finish(&error) || !out.commit(&error))) return failure(out_path, error);
  if (!opt.common.quiet) {
    // On stderr, as flac's summaries: stdout is for data.
    const uint64_t pcm_bytes = frames * format.channels * ((format.valid_bits + 7) / 8);
    // The percentage compares packet bytes with the PCM at whole bytes per sample: 1000 samples of
    // 2 channels at 24 bits are 6000 bytes, so 3000 bytes of packets print as 50.0%. An input
    // without samples has 0 PCM bytes and prints 0.0 to avoid the division.
    std::fprintf(
        stderr,
        "%s: %llu samples x %u channels at %u bits, %llu packets, %llu bytes (%.1f%% of "
        "PCM)%s\n",
        test ? cli::shown(in_path).c_str() : cli::shown(out_path).c_str(),
        static_cast<unsigned long long>(frames), format.channels, format.valid_bits,
        static_cast<unsigned long long>(packets_written), static_cast<unsigned long long>(bytes),
        pcm_bytes ? 100.0 * static_cast<double>(bytes) / static_cast<double>(pcm_bytes) : 0.0,
        test ? ", ok: every frame decodes to its samples (nothing written)" : "");
  }
  return kExitOk;
}

}  // namespace

// Settles the options and names, has the whole run checked for clashing files, divides the cores
// between jobs and frame threads, then encodes each input as a job of its own.
int main(int argc, char** argv) {
  Options opt;
  int status = kExitOk;
  if (!read_options(argc, argv, &opt, &status)) return status;
  // Set up before any job starts, so that a signal during an encode already finds the clean-up for
  // its temporary file in place.
  media::remove_temporaries_on_signals(kExitSignal);
  const std::vector<std::string>& inputs = opt.common.names.inputs;
  // Used both for the plan and for the jobs themselves, so the names check_run has judged are
  // exactly the names that get written.
  auto output_of = [&](const std::string& in) {
    return !opt.common.names.output.empty()
               ? opt.common.names.output
               : cli::default_output(in, opt.common.names.output_dir, ".m4a");
  };
  std::vector<cli::PlannedJob> plan;
  for (const std::string& in : inputs) {
    // Under -t a job has no outputs, which leaves check_run with only repeated inputs to look for.
    plan.push_back({in, {}});
    if (!opt.common.test) plan.back().outputs.push_back({output_of(in), "the encoding of " + in});
  }
  std::string problem;
  // Has to pass before the jobs start, because once they run side by side one could replace a file
  // another is still to read.
  if (!cli::check_run(plan, &problem)) return usage_error(problem);
  // The job count comes first because the threads given to each file depend on how many files are
  // encoded at the same time.
  const unsigned jobs = cli::jobs_for(opt.common.jobs, inputs.size());
  opt.threads = cli::threads_for(opt.common.threads, jobs);
  // The jobs use opt, inputs and output_of by reference; these outlive them because main waits
  // here for the run's exit status. Progress is shown for a single job at a time, as several would
  // overwrite each other's line.
  return cli::run_jobs(inputs.size(), jobs, [&](size_t i) {
    return encode_one(opt, inputs[i], output_of(inputs[i]), jobs == 1);
  });
}
