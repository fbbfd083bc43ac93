// The exit statuses of alac-decode and alac-encode, in one table. The help texts' "Exit
// status" sections are written from it, so what a tool says it returns is what it returns.
#pragma once

#include <string>

namespace cli {

enum ExitStatus : int {
  kExitOk = 0,
  kExitInput = 1,  // alac-decode: input unreadable or refused; alac-encode: any file's failure
  kExitUsage = 2,
  kExitDamaged = 3,   // alac-decode: packets bad or missing
  kExitOutput = 4,    // alac-decode: an output not written
  kExitModule = 5,    // alac-decode: module or platform library not usable
  kExitChecksum = 6,  // alac-decode: the decoded audio differs from the stored MD5
  kExitSignal = 130,  // interrupted by SIGINT, SIGTERM, SIGHUP or SIGPIPE, temporaries removed
};

// alac-encode has one status for every failure of a file.
constexpr ExitStatus kExitFailure = kExitInput;

enum class Tool { kDecode, kEncode };

struct ExitStatusRow {
  ExitStatus status;
  const char* decode;  // what it means for alac-decode, or null when alac-decode never returns it
  const char* encode;  // the same for alac-encode
};

constexpr ExitStatusRow kExitStatuses[] = {
    {kExitOk, "success", "success"},
    {kExitInput, "input unreadable or stream refused",
     "input unreadable, not encodable, output not written, or (-t) a frame that does not\n"
     "     decode to its samples"},
    {kExitUsage, "usage", "usage"},
    {kExitDamaged, "packets bad or missing", nullptr},
    {kExitOutput, "output not written", nullptr},
    {kExitModule, "module or platform library not usable", nullptr},
    {kExitChecksum, "the decoded audio differs from the MD5 stored with it", nullptr},
    {kExitSignal, "interrupted (SIGINT, SIGTERM, SIGHUP, SIGPIPE); no temporary file is left",
     "interrupted (SIGINT, SIGTERM, SIGHUP, SIGPIPE); no temporary file is left"},
};

// The help text's "Exit status:" section for the tool.
inline std::string exit_status_help(Tool tool) {
  std::string text = "Exit status:\n";
  for (const ExitStatusRow& row : kExitStatuses) {
    const char* meaning = tool == Tool::kDecode ? row.decode : row.encode;
    if (meaning == nullptr) continue;
    const std::string number = std::to_string(static_cast<int>(row.status));
    text += "  " + number + std::string(number.size() < 3 ? 3 - number.size() : 1, ' ') + meaning +
            "\n";
  }
  return text + "  with several files, the highest of their statuses\n";
}

}  // namespace cli
