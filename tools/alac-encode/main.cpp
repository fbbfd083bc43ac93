// alac-encode: WAV in, ALAC in CAF or MP4 out.
//
// Reads the WAV, puts its channels into the stream's order, encodes and writes the container
// the output's extension names. Every failure is one line on stderr naming the file and the
// problem, with a non-zero exit status; the media writers leave no partial output behind.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alac_encoder.h"
#include "alac_file.h"
#include "channel_map.h"
#include "wav.h"

namespace {

constexpr int kExitFailure = 1;  // a file could not be read, encoded or written
constexpr int kExitUsage = 2;    // bad command line

constexpr const char kUsage[] =
    "usage: alac-encode [options] IN.wav OUT.caf|OUT.m4a\n"
    "\n"
    "Encodes a PCM WAV file (16, 20, 24 or 32 bits, 1 to 8 channels, plain or\n"
    "WAVE_FORMAT_EXTENSIBLE) into an ALAC stream. The output's extension chooses the\n"
    "container: .caf for CAF, .m4a or .mp4 for MP4. Channels are reordered from WAV's\n"
    "speaker order to the stream's order.\n"
    "\n"
    "options:\n"
    "  --fast               fixed low predictor order instead of searching orders and\n"
    "                       quantisation shifts per channel (the default level)\n"
    "  --frame-length N     samples per channel in a frame, 1..16384 (default 4096); the\n"
    "                       last frame may be shorter and carries its own count\n"
    "  --exercise SEED      test-vector mode: every frame draws, from SEED, every feature of\n"
    "                       the frame format (all predictor orders, prediction modes,\n"
    "                       quantisation shifts, history factors, verbatim elements, shifted\n"
    "                       bytes, data and fill elements, the alternate single tag, explicit\n"
    "                       sample counts); larger output, same audio\n"
    "  --shift-24           send the low byte of 24-bit samples uncompressed (shifted bytes;\n"
    "                       32-bit input always uses them)\n"
    "  --history-mult N     history multiplier of the residual coder, 0..255 (default 40)\n"
    "  --history-init N     initial history of the residual coder, 0..255 (default 10)\n"
    "  --rice-limit N       largest Rice parameter, 1..31 (default 14)\n"
    "  --run-limit N        longest zero run recorded in the stream description, 0..65535\n"
    "                       (default 255)\n"
    "  --help               show this text\n";

bool parse_number(const char* text, uint64_t max, uint64_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

int usage_error(const std::string& problem) {
  std::fprintf(stderr, "alac-encode: %s (see --help)\n", problem.c_str());
  return kExitUsage;
}

bool known_extension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".caf" || ext == ".m4a" || ext == ".mp4";
}

}  // namespace

int main(int argc, char** argv) {
  encoder::EncoderOptions options;
  std::string in_path;
  std::string out_path;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    auto numeric = [&](uint64_t max) {
      if (!parse_number(value, max, &n)) return false;
      ++i;
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--fast") {
      options.level = encoder::Level::kFast;
    } else if (arg == "--shift-24") {
      options.shift_24 = true;
    } else if (arg == "--frame-length") {
      if (!numeric(encoder::kMaxFrameLength) || n == 0) {
        return usage_error("--frame-length needs a number from 1 to 16384");
      }
      options.frame_length = static_cast<uint32_t>(n);
    } else if (arg == "--exercise") {
      if (!numeric(UINT64_MAX)) return usage_error("--exercise needs a numeric seed");
      options.exercise = true;
      options.exercise_seed = n;
    } else if (arg == "--history-mult") {
      if (!numeric(UINT8_MAX)) return usage_error("--history-mult needs a number from 0 to 255");
      options.history_mult = static_cast<uint8_t>(n);
    } else if (arg == "--history-init") {
      if (!numeric(UINT8_MAX)) return usage_error("--history-init needs a number from 0 to 255");
      options.history_init = static_cast<uint8_t>(n);
    } else if (arg == "--rice-limit") {
      if (!numeric(encoder::kMaxRiceLimit) || n < encoder::kMinRiceLimit) {
        return usage_error("--rice-limit needs a number from 1 to 31");
      }
      options.rice_limit = static_cast<uint8_t>(n);
    } else if (arg == "--run-limit") {
      if (!numeric(UINT16_MAX)) return usage_error("--run-limit needs a number from 0 to 65535");
      options.run_limit = static_cast<uint16_t>(n);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      (positional == 0 ? in_path : out_path) = arg;
      if (++positional > 2) return usage_error("too many file names");
    }
  }
  if (positional != 2) return usage_error("needs an input WAV and an output file");
  if (!known_extension(out_path)) {
    std::fprintf(stderr, "alac-encode: %s: unknown extension: use .caf, .m4a or .mp4\n",
                 out_path.c_str());
    return kExitUsage;
  }

  std::string error;
  media::PcmAudio pcm;
  if (!media::read_wav(in_path, &pcm, &error)) {
    std::fprintf(stderr, "alac-encode: %s\n", error.c_str());
    return kExitFailure;
  }
  media::wav_to_stream_order(pcm.channels, &pcm.samples);
  media::AlacTrack track;
  if (!encoder::encode_stream(pcm.samples.data(), pcm.frames(), pcm.channels, pcm.bits_per_sample,
                              pcm.sample_rate, options, &track, &error)) {
    std::fprintf(stderr, "alac-encode: %s: %s\n", in_path.c_str(), error.c_str());
    return kExitFailure;
  }
  if (!media::write_alac_file(out_path, track, &error)) {
    std::fprintf(stderr, "alac-encode: %s\n", error.c_str());
    return kExitFailure;
  }
  const uint64_t pcm_bytes = pcm.frames() * pcm.channels * ((pcm.bits_per_sample + 7) / 8);
  std::printf("%s: %llu samples x %u channels at %u bits, %zu packets, %zu bytes (%.1f%% of PCM)\n",
              out_path.c_str(), static_cast<unsigned long long>(pcm.frames()), pcm.channels,
              pcm.bits_per_sample, track.packet_sizes.size(), track.data.size(),
              pcm_bytes
                  ? 100.0 * static_cast<double>(track.data.size()) / static_cast<double>(pcm_bytes)
                  : 0.0);
  return 0;
}
