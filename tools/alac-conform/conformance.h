// The conformance kit's shared definitions: the manifest's line format, the checksum and the
// rule that turns a source sample into the word the module delivers.
//
// A manifest line names one stream and what a conforming module must deliver for it:
//   FILE BITS CHANNELS RATE SAMPLES Q15_CRC Q27_CRC DESCRIPTION...
// FILE is relative to the manifest; SAMPLES counts samples per channel; each CRC is the CRC-32
// (the polynomial of zlib and PNG, 0xEDB88320 reflected) of every output word, little-endian,
// in the order the module delivers them: frame after frame, each frame's block of words
// channel after channel. Lines starting with '#' and empty lines are comments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "alac_format.h"

namespace conformance {

using alac::kOutputBits16;  // Q15 words
using alac::kOutputBits32;  // Q27 words

// The word the module delivers for a source sample of `bits` bits at an output width: Q27 is the
// sample shifted up to 27 fractional bits, and a 24-bit sample's Q15 word its Q27 word shifted
// down (arithmetic) to 15.
inline int32_t output_word(int32_t sample, uint32_t bits, uint32_t output_bits) {
  const uint32_t shift = bits == alac::kDepth24 ? alac::kQ27Shift24 : alac::kQ27Shift16;
  const int32_t q27 = static_cast<int32_t>(static_cast<uint32_t>(sample) << shift);
  if (output_bits == kOutputBits16) {
    return bits == alac::kDepth24 ? q27 >> alac::kQ27ToQ15Shift : sample;
  }
  return q27;
}

class Crc32 {
 public:
  Crc32() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
      table_[i] = c;
    }
  }
  void add_byte(uint8_t b) { crc_ = table_[(crc_ ^ b) & 0xFFu] ^ (crc_ >> 8); }
  // A word of `bytes` (2 or 4) bytes, low byte first.
  void add_word(int32_t word, uint32_t bytes) {
    const uint32_t w = static_cast<uint32_t>(word);
    for (uint32_t i = 0; i < bytes; ++i) add_byte(static_cast<uint8_t>(w >> (8 * i)));
  }
  uint32_t value() const { return crc_ ^ 0xFFFFFFFFu; }

 private:
  static constexpr uint32_t kPolynomial = 0xEDB88320u;
  uint32_t table_[256];
  uint32_t crc_ = 0xFFFFFFFFu;
};

struct Entry {
  std::string file;
  uint32_t bits = 0;
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint64_t samples = 0;
  uint32_t crc_q15 = 0;
  uint32_t crc_q27 = 0;
  std::string description;
};

inline std::string format_entry(const Entry& e) {
  char head[256];
  std::snprintf(head, sizeof head, "%-28s %2u %u %6u %7llu %08x %08x ", e.file.c_str(), e.bits,
                e.channels, e.rate, static_cast<unsigned long long>(e.samples), e.crc_q15,
                e.crc_q27);
  return head + e.description;
}

inline bool parse_crc(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  *out = static_cast<uint32_t>(v);
  return text.size() == 8 && end == text.c_str() + text.size();
}

// False for a line that is neither a comment nor a well-formed entry.
inline bool parse_entry(const std::string& line, Entry* e, bool* is_entry) {
  *is_entry = false;
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos || line[first] == '#') return true;
  std::istringstream in(line);
  std::string crc15, crc27;
  if (!(in >> e->file >> e->bits >> e->channels >> e->rate >> e->samples >> crc15 >> crc27)) {
    return false;
  }
  if (!parse_crc(crc15, &e->crc_q15) || !parse_crc(crc27, &e->crc_q27)) return false;
  std::getline(in >> std::ws, e->description);
  *is_entry = true;
  return true;
}

}  // namespace conformance
