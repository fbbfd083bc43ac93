// Integer and byte helpers of the codec core and the module: two's-complement arithmetic that
// wraps on purpose, through unsigned types, big-endian loads from a frame's bytes, either
// straight or bounded by the end of the buffer, and the little-endian words of the output.
#pragma once

#include <cstdint>
#include <cstring>

#include "alac_format.h"

namespace alac {

constexpr uint32_t kWordBits = 32;
constexpr uint32_t kByteOffsetMask = kBitsPerByte - 1;  // a bit offset within a byte, 0..7

// Sums, differences and products meant to wrap are taken on these.
inline uint32_t u32(int32_t v) {
  return static_cast<uint32_t>(v);
}
inline int32_t s32(uint32_t v) {
  return static_cast<int32_t>(v);
}

// The big-endian 32-bit word at p, which needs no alignment: one unaligned load.
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return w;
#else
  return __builtin_bswap32(w);
#endif
}

// A 16- or 32-bit word in little-endian byte order and back: swapped on a big-endian machine,
// unchanged on a little-endian one.
template <typename Word>
inline Word little_endian(Word v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof(Word) == sizeof(uint16_t)) {
    return __builtin_bswap16(v);
  } else {
    return __builtin_bswap32(v);
  }
#else
  return v;
#endif
}

// Little-endian loads and stores of 16 and 32 bits at p, which needs no alignment: one
// unaligned load or store each on a little-endian machine. The stores keep the low bits of x.
template <typename Word>
inline Word load_le(const uint8_t* p) {
  Word v;
  std::memcpy(&v, p, sizeof v);
  return little_endian(v);
}
template <typename Word>
inline void store_le(uint8_t* p, Word v) {
  v = little_endian(v);
  std::memcpy(p, &v, sizeof v);
}
inline uint32_t load_le16(const uint8_t* p) {
  return load_le<uint16_t>(p);
}
inline uint32_t load_le32(const uint8_t* p) {
  return load_le<uint32_t>(p);
}
inline void store_le16(uint8_t* p, uint32_t x) {
  store_le(p, static_cast<uint16_t>(x));
}
inline void store_le32(uint8_t* p, uint32_t x) {
  store_le(p, x);
}

// The big-endian window of N bytes at base + index, where only base[0 .. avail - 1] lie inside
// the buffer. Bytes at or past avail read as zero and are never touched, so a window that lies
// inside the buffer does not depend on what follows it. The tail is loaded byte by byte.
template <uint32_t N, typename Word>
inline Word load_be_bounded(const uint8_t* base, uintptr_t index, uintptr_t avail) {
  Word w = 0;
  if (index + N <= avail) {
    const uint8_t* p = base + index;
    for (uint32_t i = 0; i < N; ++i) w = static_cast<Word>((w << kBitsPerByte) | p[i]);
  } else {
    for (uint32_t i = 0; i < N; ++i) {
      w = static_cast<Word>(w << kBitsPerByte);
      if (index + i < avail) w |= base[index + i];
    }
  }
  return w;
}

}  // namespace alac
