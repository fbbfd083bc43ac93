// MD5 message digest (RFC 1321), for the PCM checksum the tools keep beside an ALAC stream: the
// format itself carries none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace media {

class Md5 {
 public:
  static constexpr size_t kDigestBytes = 16;
  static constexpr size_t kHexDigits = 2 * kDigestBytes;

  Md5() { reset(); }
  void reset();
  void update(const void* data, size_t size);
  // The digest of everything given since reset(); the object is reset afterwards.
  void finish(uint8_t digest[kDigestBytes]);
  // The same as 32 lower-case hex digits.
  std::string finish_hex();

 private:
  void block(const uint8_t* p);

  uint32_t state_[4];
  uint64_t bytes_ = 0;
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

}  // namespace media
