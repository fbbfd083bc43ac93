// Bounds-checked reader over a byte span, used by every container parser.
//
// A read past the end yields zero, leaves the position at the end and marks the reader failed;
// parsers check failed() at record boundaries, so no parser can read outside the file whatever
// sizes and counts the file claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace media {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t size() const { return size_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool failed() const { return failed_; }
  bool has(uint64_t bytes) const { return bytes <= remaining(); }
  const uint8_t* data() const { return data_; }
  const uint8_t* cursor() const { return data_ + pos_; }

  uint8_t u8() { return static_cast<uint8_t>(take_be(1)); }
  uint16_t be16() { return static_cast<uint16_t>(take_be(2)); }
  uint32_t be32() { return static_cast<uint32_t>(take_be(4)); }
  uint64_t be64() { return take_be(8); }
  uint16_t le16() { return static_cast<uint16_t>(take_le(2)); }
  uint32_t le32() { return static_cast<uint32_t>(take_le(4)); }

  // Moves by bytes; past the end it fails and stops at the end.
  void skip(uint64_t bytes) {
    if (!has(bytes)) return fail();
    pos_ += static_cast<size_t>(bytes);
  }
  void seek(uint64_t position) {
    if (position > size_) return fail();
    pos_ = static_cast<size_t>(position);
  }
  // A reader over the next bytes of this one, which moves past them.
  ByteReader take(uint64_t bytes) {
    if (!has(bytes)) {
      fail();
      return ByteReader();
    }
    ByteReader child(data_ + pos_, static_cast<size_t>(bytes));
    pos_ += static_cast<size_t>(bytes);
    return child;
  }

 private:
  void fail() {
    failed_ = true;
    pos_ = size_;
  }
  uint64_t take_be(size_t bytes) {
    if (!has(bytes)) {
      fail();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += bytes;
    return v;
  }
  uint64_t take_le(size_t bytes) {
    if (!has(bytes)) {
      fail();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;) v = (v << 8) | data_[pos_ + i];
    pos_ += bytes;
    return v;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Four-character codes as the containers store them: big-endian ASCII.
constexpr uint32_t fourcc(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

// A four-character code quoted for an error message, unprintable bytes as '?'.
inline std::string fourcc_text(uint32_t code) {
  std::string s = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s + "'";
}

}  // namespace media
