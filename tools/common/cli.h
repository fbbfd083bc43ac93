// Command-line habits shared by alac-decode and alac-encode.
//
// Names on the command line are inputs, each written to its default name (its own name with the
// output's extension), into --output-dir when given; -o names the output of a single input. Two
// names of which the second has the output's extension are the shorthand "IN OUT". "-" is
// standard input, or standard output.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Reads an option's value: "--name VALUE", "--name=VALUE" or, for a short option, "-xVALUE".
// Returns false when `arg` is not this option; *missing tells that its value was not there.
inline bool option_value(int argc, char** argv, int* i, const char* long_name,
                         const char* short_name, std::string* value, bool* missing) {
  const std::string arg = argv[*i];
  const std::string with_equals = std::string(long_name) + "=";
  if (arg.compare(0, with_equals.size(), with_equals) == 0) {
    *value = arg.substr(with_equals.size());
    return true;
  }
  const bool exact = arg == long_name || (short_name != nullptr && arg == short_name);
  if (!exact) {
    if (short_name != nullptr && arg.size() > 2 && arg.compare(0, 2, short_name) == 0 &&
        std::strlen(short_name) == 2) {
      *value = arg.substr(2);
      return true;
    }
    return false;
  }
  if (*i + 1 >= argc) {
    *missing = true;
    return true;
  }
  *value = argv[++*i];
  return true;
}

// Options both tools take: the names and their outputs, -f, -q, and "--" before names that
// begin with '-'. Another tool option (-v, -t, -j N) joins here when both tools take it.
struct Common {
  Names names;
  bool force = false;
  bool quiet = false;
  bool only_names = false;  // after "--"
};

enum class Parsed { kNotMine, kTaken, kBad };

// Takes argv[*i] if it is a name or a common option; kBad sets *problem.
inline Parsed common_option(int argc, char** argv, int* i, Common* common, std::string* problem) {
  const std::string arg = argv[*i];
  if (common->only_names || arg == "-" || arg.empty() || arg[0] != '-') {
    common->names.inputs.push_back(arg);
    return Parsed::kTaken;
  }
  if (arg == "--") {
    common->only_names = true;
    return Parsed::kTaken;
  }
  if (arg == "-f" || arg == "--force") {
    common->force = true;
    return Parsed::kTaken;
  }
  if (arg == "-q" || arg == "--quiet") {
    common->quiet = true;
    return Parsed::kTaken;
  }
  std::string value;
  bool missing = false;
  if (option_value(argc, argv, i, "--output", "-o", &value, &missing)) {
    if (missing || value.empty()) {
      *problem = "-o needs a file name";
      return Parsed::kBad;
    }
    common->names.output = value;
    return Parsed::kTaken;
  }
  if (option_value(argc, argv, i, "--output-dir", nullptr, &value, &missing)) {
    if (missing || value.empty()) {
      *problem = "--output-dir needs a folder";
      return Parsed::kBad;
    }
    common->names.output_dir = value;
    return Parsed::kTaken;
  }
  return Parsed::kNotMine;
}

// "TOOL: FILE: MESSAGE" on stderr; a message that already begins with the file's name (the
// media readers and writers put it there) does not repeat it.
inline void print_error(const char* tool, const std::string& file, const std::string& message) {
  const std::string prefix = file + ": ";
  const bool named = message.compare(0, prefix.size(), prefix) == 0;
  std::fprintf(stderr, "%s: %s: %s\n", tool, file.c_str(),
               message.c_str() + (named ? prefix.size() : 0));
}

}  // namespace cli
