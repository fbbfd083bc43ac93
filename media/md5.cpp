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

constexpr uint32_t kInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

uint32_t rotate_left(uint32_t v, uint32_t s) {
  return (v << s) | (v >> (32 - s));  // s is 4..23: both shifts in range
}

// Byte by byte so that the order holds on any host; compilers fold it to one load on a
// little-endian one.
uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The four mixing functions, in forms that keep b, the value the previous step has just made,
// late: F = (b & c) | (~b & d) is d ^ (b & (c ^ d)); G = (d & b) | (~d & c) adds its two
// disjoint halves, the one without b first; H and I as RFC 1321 writes them.
struct MixF {
  static uint32_t early(uint32_t, uint32_t, uint32_t) { return 0; }
  static uint32_t late(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
};
struct MixG {
  static uint32_t early(uint32_t, uint32_t c, uint32_t d) { return c & ~d; }
  static uint32_t late(uint32_t b, uint32_t, uint32_t d) { return b & d; }
};
struct MixH {
  static uint32_t early(uint32_t, uint32_t, uint32_t) { return 0; }
  static uint32_t late(uint32_t b, uint32_t c, uint32_t d) { return b ^ (c ^ d); }
};
struct MixI {
  static uint32_t early(uint32_t, uint32_t, uint32_t) { return 0; }
  static uint32_t late(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }
};

// One step: a = b + ((a + mix(b, c, d) + word + constant) <<< s), summed so that only the last
// addition waits for b. The callers rotate the roles of a, b, c, d instead of moving the values.
template <typename Mix>
void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t constant,
          uint32_t s) {
  const uint32_t early = a + word + constant + Mix::early(b, c, d);
  a = b + rotate_left(early + Mix::late(b, c, d), s);
}

}  // namespace

void Md5::reset() {
  std::memcpy(state_, kInitialState, sizeof state_);
  bytes_ = 0;
  buffered_ = 0;
}

// The 64 steps written out with their message word, additive constant floor(abs(sin(i + 1)) *
// 2^32) and rotation inline, so that no table is read in the loop.
void Md5::block(const uint8_t* p) {
  uint32_t x[16];
  for (size_t i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // clang-format off
  step<MixF>(a, b, c, d, x[0],  0xd76aa478, 7);
  step<MixF>(d, a, b, c, x[1],  0xe8c7b756, 12);
  step<MixF>(c, d, a, b, x[2],  0x242070db, 17);
  step<MixF>(b, c, d, a, x[3],  0xc1bdceee, 22);
  step<MixF>(a, b, c, d, x[4],  0xf57c0faf, 7);
  step<MixF>(d, a, b, c, x[5],  0x4787c62a, 12);
  step<MixF>(c, d, a, b, x[6],  0xa8304613, 17);
  step<MixF>(b, c, d, a, x[7],  0xfd469501, 22);
  step<MixF>(a, b, c, d, x[8],  0x698098d8, 7);
  step<MixF>(d, a, b, c, x[9],  0x8b44f7af, 12);
  step<MixF>(c, d, a, b, x[10], 0xffff5bb1, 17);
  step<MixF>(b, c, d, a, x[11], 0x895cd7be, 22);
  step<MixF>(a, b, c, d, x[12], 0x6b901122, 7);
  step<MixF>(d, a, b, c, x[13], 0xfd987193, 12);
  step<MixF>(c, d, a, b, x[14], 0xa679438e, 17);
  step<MixF>(b, c, d, a, x[15], 0x49b40821, 22);

  step<MixG>(a, b, c, d, x[1],  0xf61e2562, 5);
  step<MixG>(d, a, b, c, x[6],  0xc040b340, 9);
  step<MixG>(c, d, a, b, x[11], 0x265e5a51, 14);
  step<MixG>(b, c, d, a, x[0],  0xe9b6c7aa, 20);
  step<MixG>(a, b, c, d, x[5],  0xd62f105d, 5);
  step<MixG>(d, a, b, c, x[10], 0x02441453, 9);
  step<MixG>(c, d, a, b, x[15], 0xd8a1e681, 14);
  step<MixG>(b, c, d, a, x[4],  0xe7d3fbc8, 20);
  step<MixG>(a, b, c, d, x[9],  0x21e1cde6, 5);
  step<MixG>(d, a, b, c, x[14], 0xc33707d6, 9);
  step<MixG>(c, d, a, b, x[3],  0xf4d50d87, 14);
  step<MixG>(b, c, d, a, x[8],  0x455a14ed, 20);
  step<MixG>(a, b, c, d, x[13], 0xa9e3e905, 5);
  step<MixG>(d, a, b, c, x[2],  0xfcefa3f8, 9);
  step<MixG>(c, d, a, b, x[7],  0x676f02d9, 14);
  step<MixG>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

  step<MixH>(a, b, c, d, x[5],  0xfffa3942, 4);
  step<MixH>(d, a, b, c, x[8],  0x8771f681, 11);
  step<MixH>(c, d, a, b, x[11], 0x6d9d6122, 16);
  step<MixH>(b, c, d, a, x[14], 0xfde5380c, 23);
  step<MixH>(a, b, c, d, x[1],  0xa4beea44, 4);
  step<MixH>(d, a, b, c, x[4],  0x4bdecfa9, 11);
  step<MixH>(c, d, a, b, x[7],  0xf6bb4b60, 16);
  step<MixH>(b, c, d, a, x[10], 0xbebfbc70, 23);
  step<MixH>(a, b, c, d, x[13], 0x289b7ec6, 4);
  step<MixH>(d, a, b, c, x[0],  0xeaa127fa, 11);
  step<MixH>(c, d, a, b, x[3],  0xd4ef3085, 16);
  step<MixH>(b, c, d, a, x[6],  0x04881d05, 23);
  step<MixH>(a, b, c, d, x[9],  0xd9d4d039, 4);
  step<MixH>(d, a, b, c, x[12], 0xe6db99e5, 11);
  step<MixH>(c, d, a, b, x[15], 0x1fa27cf8, 16);
  step<MixH>(b, c, d, a, x[2],  0xc4ac5665, 23);

  step<MixI>(a, b, c, d, x[0],  0xf4292244, 6);
  step<MixI>(d, a, b, c, x[7],  0x432aff97, 10);
  step<MixI>(c, d, a, b, x[14], 0xab9423a7, 15);
  step<MixI>(b, c, d, a, x[5],  0xfc93a039, 21);
  step<MixI>(a, b, c, d, x[12], 0x655b59c3, 6);
  step<MixI>(d, a, b, c, x[3],  0x8f0ccc92, 10);
  step<MixI>(c, d, a, b, x[10], 0xffeff47d, 15);
  step<MixI>(b, c, d, a, x[1],  0x85845dd1, 21);
  step<MixI>(a, b, c, d, x[8],  0x6fa87e4f, 6);
  step<MixI>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
  step<MixI>(c, d, a, b, x[6],  0xa3014314, 15);
  step<MixI>(b, c, d, a, x[13], 0x4e0811a1, 21);
  step<MixI>(a, b, c, d, x[4],  0xf7537e82, 6);
  step<MixI>(d, a, b, c, x[11], 0xbd3af235, 10);
  step<MixI>(c, d, a, b, x[2],  0x2ad7d2bb, 15);
  step<MixI>(b, c, d, a, x[9],  0xeb86d391, 21);
  // clang-format on
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::update(const void* data, size_t size) {
  // An empty piece may come with a null pointer (an empty vector's data()), which memcpy must
  // not be given even for zero bytes.
  if (size == 0) return;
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
