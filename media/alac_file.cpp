// ALAC files of either container: the contents choose the reader, the extension the writer.
#include "alac_file.h"

#include <cctype>

#include "byte_reader.h"
#include "caf.h"
#include "file_io.h"
#include "mp4.h"

namespace media {

namespace {

constexpr size_t kSniffBytes = 8;

std::string lower_extension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Top-level box types an MP4 file may open with.
bool mp4_first_box(uint32_t type) {
  return type == fourcc("ftyp") || type == fourcc("moov") || type == fourcc("mdat") ||
         type == fourcc("free") || type == fourcc("skip") || type == fourcc("wide");
}

}  // namespace

bool read_alac_file(const std::string& path, AlacTrack* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, &bytes, error)) return false;
  std::string problem;
  bool ok = false;
  ByteReader head(bytes.data(), bytes.size() < kSniffBytes ? bytes.size() : kSniffBytes);
  const uint32_t first = head.be32();
  const uint32_t second = head.be32();
  if (first == fourcc("caff")) {
    ok = parse_caf(bytes.data(), bytes.size(), out, &problem);
  } else if (!head.failed() && mp4_first_box(second)) {
    ok = parse_mp4(bytes.data(), bytes.size(), out, &problem);
  } else {
    problem = "neither a CAF nor an MP4 file";
  }
  return ok || file_error(path, problem, error);
}

bool write_alac_file(const std::string& path, const AlacTrack& track, std::string* error) {
  const std::string ext = lower_extension(path);
  if (ext == ".caf") return write_caf(path, track, error);
  if (ext == ".m4a" || ext == ".mp4") return write_mp4(path, track, error);
  return file_error(path, "unknown extension: use .caf, .m4a or .mp4", error);
}

}  // namespace media
