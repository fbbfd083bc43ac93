// Command-line habits shared by alac-decode and alac-encode.
//
// Names on the command line are inputs, each written to its default name (its own name with the
// output's extension), into --output-dir when given; -o names the output of a single input. Two
// names of which the second has the output's extension are the shorthand "IN OUT". "-" is
// standard input, or standard output.
#pragma once

#include <errno.h>  // program_invocation_short_name
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "exit_status.h"
#include "media_types.h"
#include "tags.h"
#include "text.h"

namespace cli {

inline std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The extension of the path's last component, lower case with its dot, or "".
inline std::string extension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0 ||
      (slash != std::string::npos && dot == slash + 1)) {
    return "";
  }
  return lower(path.substr(dot));
}

inline bool has_extension(const std::string& path, const std::vector<std::string>& extensions) {
  const std::string ext = extension(path);
  for (const std::string& e : extensions) {
    if (ext == e) return true;
  }
  return false;
}

// The default output of an input: the same name with new_extension, in output_dir when given.
inline std::string default_output(const std::string& input, const std::string& output_dir,
                                  const std::string& new_extension) {
  if (input == "-") return "-";
  std::string name = input;
  if (!output_dir.empty()) {
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
  }
  const std::string ext = extension(name);
  if (!ext.empty()) name.resize(name.size() - ext.size());
  name += new_extension;
  if (!output_dir.empty()) {
    name = output_dir + (output_dir.back() == '/' ? "" : "/") + name;
  }
  return name;
}

// The names given, their options, and what the tool makes of them.
struct Names {
  std::vector<std::string> inputs;
  std::string output;      // -o
  std::string output_dir;  // --output-dir
};

// Applies the two-name shorthand and checks -o against the inputs; false with *problem set.
inline bool settle_names(Names* names, const std::vector<std::string>& output_extensions,
                         std::string* problem) {
  if (names->output.empty() && names->output_dir.empty() && names->inputs.size() == 2 &&
      has_extension(names->inputs[1], output_extensions)) {
    names->output = names->inputs[1];
    names->inputs.pop_back();
  }
  if (names->inputs.empty()) {
    *problem = "no input file given";
    return false;
  }
  if (!names->output.empty() && names->inputs.size() > 1) {
    *problem = "-o names the output of a single input, and " +
               std::to_string(names->inputs.size()) + " were given";
    return false;
  }
  if (!names->output.empty() && !names->output_dir.empty()) {
    *problem = "-o and --output-dir exclude each other";
    return false;
  }
  return true;
}

// Options both tools take: the names and their outputs, -f, -q, -t, -j N, --threads N, -v,
// --[no-]preserve-modtime, --tag, and "--" before names that begin with '-'.
struct Common {
  Names names;
  bool force = false;
  bool quiet = false;
  bool test = false;             // -t: check, write nothing
  bool version = false;          // -v, --version
  unsigned jobs = 0;             // -j N; 0: one per core
  unsigned threads = 0;          // --threads N, for the frames of one file; 0: as threads_for
  std::vector<media::Tag> tags;  // --tag NAME=VALUE, over the input's own
  // The outputs take the input's permission bits and times (--no-preserve-modtime: not).
  bool preserve_modtime = true;
};

// Largest -j accepted: beyond the inputs any machine decodes at once.
constexpr unsigned kMaxJobs = 256;

// Largest --threads accepted.
constexpr unsigned kMaxThreads = 256;

// A count of `least` up to `most`, in decimal digits only.
inline bool parse_count(const std::string& text, unsigned least, unsigned most, unsigned* count) {
  if (text.empty() || text.size() > 3 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  if (n < least || n > most) return false;
  *count = static_cast<unsigned>(n);
  return true;
}

// An option of a tool's own: "--name" (or null for a letter alone), with a one-letter form when
// `letter` is not 0, taking a value or not. `id` is what the tool's handler receives: the
// letter, or for an option without one a number from kFirstToolOption up.
struct ToolOption {
  const char* name;
  bool takes_value;
  char letter;
  int id;
};
constexpr int kFirstToolOption = 0x200;

// Takes one of the tool's own options with its value: null when it takes none, or when its
// value is missing (the handler then says what it needs). False refuses it, with *problem set.
using OptionHandler = std::function<bool(int id, const char* value, std::string* problem)>;

enum class CommandLine { kRun, kHelp, kBad };

// Reads argv as flac and sox do, with getopt_long: short options combine ("-qf", "-tj4"), long
// ones take "--name VALUE" or "--name=VALUE", options and names may come in any order, "--"
// ends the options and "-" is a name. The common options fill *common, the names go to
// common->names.inputs, the tool's own go to `handle`. kHelp as soon as -h or --help is met;
// kBad with *problem set.
CommandLine parse_command_line(int argc, char** argv, const std::vector<ToolOption>& own,
                               const OptionHandler& handle, Common* common, std::string* problem);

// "TOOL: PROBLEM (see --help)" on stderr; returns the usage status.
inline int usage_error(const char* tool, const std::string& problem) {
  std::fprintf(stderr, "%s: %s (see --help)\n", tool, shown(problem).c_str());
  return kExitUsage;
}

// "TOOL: FILE: MESSAGE" on stderr, both made safe to show; a message that already begins with the
// file's name (the media readers and writers put it there) does not repeat it.
inline void print_error(const char* tool, const std::string& file, const std::string& message) {
  const std::string prefix = file + ": ";
  const bool named = message.compare(0, prefix.size(), prefix) == 0;
  std::fprintf(stderr, "%s: %s: %s\n", tool, shown(file).c_str(),
               shown(message.substr(named ? prefix.size() : 0)).c_str());
}

// The input's tags with --tag's over them; an empty value removes the tag.
inline std::vector<media::Tag> tags_with(std::vector<media::Tag> tags,
                                         const std::vector<media::Tag>& given) {
  for (const media::Tag& t : given) media::set_tag(&tags, t.name, t.value);
  tags.erase(
      std::remove_if(tags.begin(), tags.end(), [](const media::Tag& t) { return t.value.empty(); }),
      tags.end());
  return tags;
}

// Flushes standard output, where --help, --version and --info write through stdio; false, after
// saying so on stderr, when any of it could not be written (a full disk, /dev/full).
inline bool stdout_written(const char* tool) {
  // errno then tells why the flush, or else the earlier write that set the error, failed.
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && std::ferror(stdout) == 0) return true;
  std::fprintf(stderr, "%s: standard output: write failed%s%s\n", tool, error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
  return false;
}

// "TOOL (alac-tools) VERSION", the form help2man reads.
inline void print_version(const char* tool) {
  std::printf("%s (alac-tools) %s\n", tool, ALAC_TOOLS_VERSION);
}

// --help or --version: the text on standard output and, in *status, what to exit with (a text
// that could not be written is a failure). False when neither was asked.
inline bool answer_help_or_version(const char* tool, const std::string& help_text, bool help,
                                   bool version, int* status) {
  if (!help && !version) return false;
  if (help) {
    std::fputs(help_text.c_str(), stdout);
  } else {
    print_version(tool);
  }
  *status = stdout_written(tool) ? kExitOk : kExitFailure;
  return true;
}

// parse_command_line, then what ends the run at once: a usage error said, or --help or
// --version answered. False then, with *status to exit with.
inline bool read_command_line(const char* tool, const std::string& help_text, int argc, char** argv,
                              const std::vector<ToolOption>& own, const OptionHandler& handle,
                              Common* common, int* status) {
  std::string problem;
  const CommandLine line = parse_command_line(argc, argv, own, handle, common, &problem);
  if (line == CommandLine::kBad) {
    *status = usage_error(tool, problem);
    return false;
  }
  return !answer_help_or_version(tool, help_text, line == CommandLine::kHelp, common->version,
                                 status);
}

// The cores this process may run on (taskset, a container's CPU set), at least 1.
inline unsigned cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The jobs to run at once: -j, else one per core, never more than there are inputs.
inline unsigned jobs_for(unsigned asked, size_t inputs) {
  const unsigned jobs = asked != 0 ? asked : cores();
  return static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(inputs, 1)));
}

// Threads for the frames of one file: --threads, else one per core; files worked on side by
// side share the cores instead of taking one thread per core each.
inline unsigned threads_for(unsigned asked, unsigned jobs) {
  if (asked != 0) return asked;
  return std::max(1u, cores() / std::max(1u, jobs));
}

// Runs job(i) for every input i on `jobs` threads and returns the highest status. Threads, not
// one process per file: every job owns its own decoder (a module instance keeps all its state in
// its own memory, and the platform library locks what instances share), outputs are already
// safe to write side by side (each has its own temporary, the signal handler removes them all),
// and "-" as an input keeps working without handing standard input to a child.
// A job that runs out of memory fails alone, with status 1: its objects are unwound (its
// temporary output removed) and the other jobs go on.
template <typename Job>
int run_jobs(size_t inputs, unsigned jobs, Job job) {
  std::atomic<size_t> next{0};
  std::atomic<int> worst{0};
  auto guarded = [&](size_t i) {
    try {
      return job(i);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "%s: file %zu of %zu: out of memory; its output is abandoned\n",
                   program_invocation_short_name, i + 1, inputs);
      return 1;
    }
  };
  auto worker = [&] {
    for (size_t i = next++; i < inputs; i = next++) {
      const int status = guarded(i);
      int seen = worst.load();
      while (status > seen && !worst.compare_exchange_weak(seen, status)) {
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  return worst.load();
}

// Progress of one file on stderr, redrawn in place: only on a terminal, only while one file is
// at work (the lines of several would overwrite each other), only for files long enough to
// wait for.
class Progress {
 public:
  static constexpr double kMinSeconds = 20.0;
  Progress(const char* tool, bool enabled, double total_seconds)
      : tool_(tool),
        enabled_(enabled && total_seconds >= kMinSeconds && ::isatty(STDERR_FILENO) != 0),
        total_(total_seconds) {}
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void update(double done_seconds) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kInterval) return;
    last_ = now;
    std::fprintf(stderr, "\r%s: %5.1f%% (%.1f s of %.1f s)", tool_, 100.0 * done_seconds / total_,
                 done_seconds, total_);
    shown_ = true;
  }
  void clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%60s\r", "");
    shown_ = false;
  }

 private:
  static constexpr auto kInterval = std::chrono::milliseconds(100);
  const char* tool_;
  bool enabled_;
  double total_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace cli
