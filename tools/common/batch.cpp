// The run's files compared by what they are: an existing file by its device and inode (so that
// "a.caf", "./a.caf" and a symlink to it are one file), a file still to be made by its path
// with the folders' symlinks resolved.
#include "batch.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <system_error>

namespace cli {

namespace {

constexpr const char* kStandardStream = "-";
constexpr const char* kNullDevice = "/dev/null";

constexpr int kMaxSymlinkHops = 40;  // the kernel's own limit on a path's symlinks

// The path a chain of symlinks ends at, whether or not that file exists yet: an output named
// through a dangling symlink is written at the link's target.
std::filesystem::path link_target(const std::string& path) {
  std::filesystem::path at = path;
  std::error_code error;
  for (int hop = 0; hop < kMaxSymlinkHops && std::filesystem::is_symlink(at, error); ++hop) {
    const std::filesystem::path link = std::filesystem::read_symlink(at, error);
    if (error) break;
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
  return at;
}

// A key that two names of one file share.
std::string file_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(link_target(path), error);
  if (error) return "path " + path;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  return "path " + (error ? absolute.lexically_normal() : resolved).string();
}

// "-" is the file standard input or output is (so that "-" and /dev/stdout, or a file both
// redirected in and named, are one), or the stream itself where that cannot be told.
std::string stream_key(const char* device, const char* stream) {
  struct stat st {};
  return ::stat(device, &st) == 0 ? file_key(device) : stream;
}

std::string input_key(const std::string& path) {
  return path == kStandardStream ? stream_key("/dev/stdin", "standard input") : file_key(path);
}

std::string output_key(const std::string& path) {
  return path == kStandardStream ? stream_key("/dev/stdout", "standard output") : file_key(path);
}

std::string shown_name(const std::string& path, const char* stream) {
  return path == kStandardStream ? std::string(stream) + " ('-')" : path;
}

}  // namespace

bool check_run(const std::vector<PlannedJob>& jobs, std::string* problem) {
  std::map<std::string, size_t> inputs;  // key -> job
  for (size_t j = 0; j < jobs.size(); ++j) {
    const std::string& in = jobs[j].input;
    const auto seen = inputs.emplace(input_key(in), j);
    if (seen.second) continue;
    const std::string& first = jobs[seen.first->second].input;
    if (in == kStandardStream && first == in) {
      *problem = "'-' is given twice: standard input can be read only once";
    } else if (first == in) {
      *problem = in + " is given twice";
    } else {
      *problem = shown_name(in, "standard input") + " and " + shown_name(first, "standard input") +
                 " are one file, given twice";
    }
    return false;
  }
  struct Claim {
    size_t job;
    const PlannedOutput* output;
  };
  std::map<std::string, Claim> outputs;
  const std::string null_key = file_key(kNullDevice);
  for (size_t j = 0; j < jobs.size(); ++j) {
    for (const PlannedOutput& out : jobs[j].outputs) {
      const std::string key = output_key(out.path);
      if (key == null_key) continue;
      const auto claimed = outputs.emplace(key, Claim{j, &out});
      if (!claimed.second) {
        const PlannedOutput& other = *claimed.first->second.output;
        *problem = shown_name(out.path, "standard output") + " is named for two outputs, " +
                   other.what + " and " + out.what + ": one would replace the other";
        return false;
      }
      const auto input = inputs.find(key);
      if (input != inputs.end() && input->second != j) {
        *problem = shown_name(out.path, "standard output") +
                   " is an input of this run and the output of another (" + out.what +
                   "): it would be replaced before it is read";
        return false;
      }
    }
  }
  return true;
}

}  // namespace cli
