// The files of one run, settled before any work starts.
//
// Jobs of a run work side by side, and each output is written through a temporary renamed over
// its name at the end: two jobs that read one input, or write one output, would corrupt each
// other's data or silently replace each other's result whatever -f says. So every input and
// every output of the run is looked at first, and a file named twice is refused with the reason
// before anything is read or written.
#pragma once

#include <string>
#include <vector>

namespace cli {

// An output of a job: the path as the user gave it (or "-") and what it holds, for messages
// ("the WAV of x.caf").
struct PlannedOutput {
  std::string path;
  std::string what;
};

// One job of a run: its input (a path or "-") and the outputs it writes (none under -t or
// --info).
struct PlannedJob {
  std::string input;
  std::vector<PlannedOutput> outputs;
};

// False, with *problem set, when an input is given twice ("-" included), two outputs name one
// file ("-" included, symlinks and other spellings of a path followed), or an output of one job
// is the input of another. A job whose output is its own input is left to the output's own
// check. /dev/null may be named any number of times.
bool check_run(const std::vector<PlannedJob>& jobs, std::string* problem);

}  // namespace cli
