// Feeds arbitrary bytes to the MP4 reader. Refusing is fine; a crash, a read outside the input,
// or accepting a track that the writer then cannot write back the same is not.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so that a read one byte past the input is caught.
  const std::vector<uint8_t> copy(data, data + size);
  media::AlacTrack track;
  std::string error;
  if (!media::parse_mp4(copy.data(), copy.size(), &track, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::vector<uint8_t> rebuilt;
  media::AlacTrack again;
  if (!media::build_mp4(track, media::Mp4WriteOptions(), &rebuilt, &error) ||
      !media::parse_mp4(rebuilt.data(), rebuilt.size(), &again, &error) ||
      again.data != track.data || again.packets != track.packets ||
      again.valid_frames != track.valid_frames) {
    std::abort();
  }
  return 0;
}
