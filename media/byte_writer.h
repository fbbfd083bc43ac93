// Appends fixed-width fields to a growing byte vector, for the container writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace media {

// Appends integers byte by byte to a vector the caller owns and must keep alive. pos() is the
// vector's whole length, so a caller can note it before writing a placeholder and later hand it to
// a patch method, once the size is known. Values wider than their field lose their high bits.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>* out) : out_(out) {}

  size_t pos() const { return out_->size(); }
  void u8(uint32_t v) { out_->push_back(static_cast<uint8_t>(v)); }
  void be16(uint32_t v) { put_be(v, 2); }
  void be32(uint32_t v) { put_be(v, 4); }
  void be64(uint64_t v) { put_be(v, 8); }
  void le16(uint32_t v) { put_le(v, 2); }
  void le32(uint32_t v) { put_le(v, 4); }
  void zeros(size_t n) { out_->insert(out_->end(), n, 0); }
  void bytes(const uint8_t* p, size_t n) { out_->insert(out_->end(), p, p + n); }
  // Overwrites a 32-bit big-endian field written earlier (box and chunk sizes).
  void patch_be32(size_t at, uint32_t v) {
    // The field must already exist in full: at + 4 may not exceed the vector's size, and nothing
    // checks it.
    for (size_t i = 0; i < 4; ++i) (*out_)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  void patch_be64(size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) (*out_)[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  }
  void patch_le32(size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) (*out_)[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  void put_be(uint64_t v, size_t n) {
    // Highest byte first: be16(0x1234) appends 0x12, then 0x34.
    for (size_t i = n; i-- > 0;) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void put_le(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  std::vector<uint8_t>* out_;
};

}  // namespace media
