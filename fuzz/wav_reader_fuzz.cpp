// Feeds arbitrary bytes to the WAV reader. Refusing is fine; a crash, a read outside the input,
// or accepting audio that the writer then cannot write back the same is not.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so that a read one byte past the input is caught.
  const std::vector<uint8_t> copy(data, data + size);
  media::PcmAudio pcm;
  std::string error;
  if (!media::parse_wav(copy.data(), copy.size(), &pcm, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::vector<uint8_t> rebuilt;
  media::PcmAudio again;
  if (!media::build_wav(pcm, &rebuilt, &error) ||
      !media::parse_wav(rebuilt.data(), rebuilt.size(), &again, &error) ||
      again.samples != pcm.samples || again.bits_per_sample != pcm.bits_per_sample) {
    std::abort();
  }
  return 0;
}
