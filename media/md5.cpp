// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps, the message padded
// with 0x80, zeros and its bit length (little-endian) to a whole block. All arithmetic is on
// uint32_t, wrapping on purpose.
#include "md5.h"

#include <cstring>

namespace media {

namespace {

constexpr size_t kBlockBytes = 64;
constexpr size_t kLengthBytes = 8;
constexpr uint8_t kPadFirst = 0x80;

// Per step: the left rotation, and the additive constant floor(abs(sin(i + 1)) * 2^32).
// clang-format off
constexpr uint32_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5,  9, 14, 20, 5,  9, 14, 20, 5,  9, 14, 20, 5,  9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr uint32_t kInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
// clang-format on

uint32_t rotate_left(uint32_t v, uint32_t s) {
  return (v << s) | (v >> (32 - s));  // s is 4..23: both shifts in range
}

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

void Md5::reset() {
  std::memcpy(state_, kInitialState, sizeof state_);
  bytes_ = 0;
  buffered_ = 0;
}

void Md5::block(const uint8_t* p) {
  uint32_t x[16];
  for (size_t i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // One loop per round, each with its own mixing function and message-word order.
  auto step = [&](uint32_t i, uint32_t f, uint32_t g) {
    const uint32_t next = b + rotate_left(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  };
  for (uint32_t i = 0; i < 16; ++i) step(i, (b & c) | (~b & d), i);
  for (uint32_t i = 16; i < 32; ++i) step(i, (d & b) | (~d & c), (5 * i + 1) % 16);
  for (uint32_t i = 32; i < 48; ++i) step(i, b ^ c ^ d, (3 * i + 5) % 16);
  for (uint32_t i = 48; i < 64; ++i) step(i, c ^ (b | ~d), (7 * i) % 16);
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_ += size;
  if (buffered_ != 0) {
    const size_t take = size < kBlockBytes - buffered_ ? size : kBlockBytes - buffered_;
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    size -= take;
    if (buffered_ < kBlockBytes) return;
    block(buffer_);
    buffered_ = 0;
  }
  for (; size >= kBlockBytes; p += kBlockBytes, size -= kBlockBytes) block(p);
  if (size != 0) std::memcpy(buffer_, p, size);
  buffered_ = size;
}

void Md5::finish(uint8_t digest[kDigestBytes]) {
  const uint64_t bits = bytes_ * 8;
  uint8_t pad[kBlockBytes + kLengthBytes] = {kPadFirst};
  const size_t used = static_cast<size_t>(bytes_ % kBlockBytes);
  const size_t pad_bytes =
      (used < kBlockBytes - kLengthBytes ? kBlockBytes : 2 * kBlockBytes) - kLengthBytes - used;
  update(pad, pad_bytes);
  uint8_t length[kLengthBytes];
  for (size_t i = 0; i < kLengthBytes; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  update(length, kLengthBytes);
  for (size_t i = 0; i < kDigestBytes; ++i) {
    digest[i] = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  }
  reset();
}

std::string Md5::finish_hex() {
  uint8_t digest[kDigestBytes];
  finish(digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

}  // namespace media
