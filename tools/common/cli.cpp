// The command line through getopt_long: one table of long options made of the common ones and
// the tool's own, and one string of short ones.
#include "cli.h"

#include <getopt.h>

namespace cli {

namespace {

// Ids of the common options without a letter.
enum : int {
  kThreadsOption = 0x100,
  kTagOption,
  kOutputDirOption,
  kPreserveModtimeOption,
  kNoPreserveModtimeOption,
};

const ToolOption kCommonOptions[] = {
    {"force", false, 'f', 'f'},
    {"quiet", false, 'q', 'q'},
    {"test", false, 't', 't'},
    {"version", false, 'v', 'v'},
    {"help", false, 'h', 'h'},
    {"jobs", true, 'j', 'j'},
    {"output", true, 'o', 'o'},
    {"threads", true, 0, kThreadsOption},
    {"tag", true, 0, kTagOption},
    {"output-dir", true, 0, kOutputDirOption},
    {"preserve-modtime", false, 0, kPreserveModtimeOption},
    {"no-preserve-modtime", false, 0, kNoPreserveModtimeOption},
};

bool take_tag(const char* value, Common* common, std::string* problem) {
  const std::string text = value != nullptr ? value : "";
  const size_t eq = text.find('=');
  const std::string given = eq == std::string::npos ? "" : text.substr(0, eq);
  // The tools' names in any case; RIFF INFO ids as they are written, in upper case.
  const std::string name = media::tag_name_ok(lower(given)) ? lower(given) : given;
  if (value == nullptr || eq == std::string::npos || !media::tag_name_ok(name)) {
    *problem =
        "--tag takes NAME=VALUE, NAME one of title, artist, album, date, comment, track, "
        "genre or a RIFF INFO id (ISFT, ...)";
    return false;
  }
  media::set_tag(&common->tags, name, text.substr(eq + 1));
  return true;
}

// One common option with its value (null: none, or missing); false with *problem set.
bool take_common(int id, const char* value, Common* common, std::string* problem) {
  const std::string text = value != nullptr ? value : "";
  switch (id) {
    case 'f':
      common->force = true;
      return true;
    case 'q':
      common->quiet = true;
      return true;
    case 't':
      common->test = true;
      return true;
    case 'v':
      common->version = true;
      return true;
    case 'j':
      if (value != nullptr && parse_count(text, 1, kMaxJobs, &common->jobs)) return true;
      *problem = "-j needs a number of jobs from 1 to " + std::to_string(kMaxJobs);
      return false;
    case kThreadsOption:
      if (value != nullptr && parse_count(text, 0, kMaxThreads, &common->threads)) return true;
      *problem = "--threads needs a number from 0 to " + std::to_string(kMaxThreads);
      return false;
    case 'o':
      common->names.output = text;
      if (!text.empty()) return true;
      *problem = "-o needs a file name";
      return false;
    case kTagOption:
      return take_tag(value, common, problem);
    case kOutputDirOption:
      common->names.output_dir = text;
      if (!text.empty()) return true;
      *problem = "--output-dir needs a folder";
      return false;
    case kPreserveModtimeOption:
    case kNoPreserveModtimeOption:
      common->preserve_modtime = id == kPreserveModtimeOption;
      return true;
    default:
      *problem = "unknown option";
      return false;
  }
}

bool is_common(int id) {
  for (const ToolOption& o : kCommonOptions) {
    if (o.id == id) return true;
  }
  return false;
}

// Why getopt refused argv[at]: a long option it does not know (or that names several), one
// given a value it does not take, or an unknown letter.
std::string refusal(char** argv, int at, int letter) {
  const std::string arg = at > 0 ? argv[at] : "";
  if (arg.compare(0, 2, "--") == 0) {
    const std::string name = arg.substr(0, arg.find('='));
    return letter != 0 ? name + " takes no value" : "unknown option " + name;
  }
  return std::string("unknown option -") + static_cast<char>(letter);
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv, const std::vector<ToolOption>& own,
                               const OptionHandler& handle, Common* common, std::string* problem) {
  std::vector<option> longs;
  // ':' first: a missing value is told apart from an unknown option.
  std::string shorts = ":";
  std::vector<ToolOption> all(std::begin(kCommonOptions), std::end(kCommonOptions));
  all.insert(all.end(), own.begin(), own.end());
  for (const ToolOption& o : all) {
    // An option of a letter alone (alac-encode's levels) has no long form.
    if (o.name != nullptr) {
      longs.push_back({o.name, o.takes_value ? required_argument : no_argument, nullptr, o.id});
    }
    if (o.letter != 0) shorts += std::string(1, o.letter) + (o.takes_value ? ":" : "");
  }
  longs.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;
  optind = 1;
  for (;;) {
    const int before = optind;
    const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    if (c == 'h') return CommandLine::kHelp;
    if (c == '?') {
      // Inside a cluster of short letters (-zq) getopt has not moved on yet, so argv[optind - 1]
      // is the argument before: only the letter tells.
      *problem = refusal(argv, optind == before ? 0 : optind - 1, optopt);
      return CommandLine::kBad;
    }
    // ':' is a value missing at the end of the line: the option's own check says what it needs.
    const int id = c == ':' ? optopt : c;
    const char* value = c == ':' ? nullptr : optarg;
    const bool taken =
        is_common(id) ? take_common(id, value, common, problem) : handle(id, value, problem);
    if (!taken) return CommandLine::kBad;
  }
  for (int i = optind; i < argc; ++i) common->names.inputs.push_back(argv[i]);
  return CommandLine::kRun;
}

}  // namespace cli
