// Whole-file reading, and writing through a temporary name so that a failed write leaves no
// partial output behind. Shared by every container reader and writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace media {

// On failure *error reads "<path>: <problem>".
bool read_whole_file(const std::string& path, std::vector<uint8_t>* out, std::string* error);
// Writes bytes through an OutputFile that may replace an existing file: a temporary beside path,
// renamed over it once complete.
bool write_file_atomic(const std::string& path, const std::vector<uint8_t>& bytes,
                       std::string* error);
// Sets *error to "<path>: <problem>" and returns false.
bool file_error(const std::string& path, const std::string& problem, std::string* error);

}  // namespace media
