// UTF-8 checked by its definition: a lead byte gives the length, each continuation byte is
// 10xxxxxx, and the shortest form, the surrogate gap and the U+10FFFF ceiling are enforced.
#include "text.h"

#include <cstdio>

namespace cli {

namespace {

constexpr uint32_t kDelete = 0x7F;
constexpr uint32_t kFirstPrintable = 0x20;
constexpr uint32_t kFirstC1 = 0x80;
constexpr uint32_t kLastC1 = 0x9F;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kFirstSurrogate = 0xD800;
constexpr uint32_t kLastSurrogate = 0xDFFF;
constexpr uint32_t kReplacement = 0xFFFD;

// Bidirectional controls and separators, inclusive ranges.
constexpr struct {
  uint32_t first;
  uint32_t last;
} kUnsafeRanges[] = {
    {0x061C, 0x061C},  // arabic letter mark
    {0x200E, 0x200F},  // left-to-right and right-to-left marks
    {0x2028, 0x2029},  // line and paragraph separators
    {0x202A, 0x202E},  // embeddings and overrides
    {0x2066, 0x2069},  // isolates
};

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

void append_escape(std::string* out, const char* format, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  *out += text;
}

}  // namespace

// at must be below text.size(): at the end, text[at] is the terminating zero and would count as a
// one-byte sequence. code_point is written only on success.
size_t utf8_at(const std::string& text, size_t at, uint32_t* code_point) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t least = 0;  // the smallest code point of this length: shorter forms are overlong
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1Fu;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0Fu;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop so that no read passes the end; subtracting from the size cannot wrap
  // while at is inside the text.
  if (text.size() - at < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[at + k]);
    if (!is_continuation(byte)) return 0;
    // Each byte adds six low bits: E2 80 AE starts as 2, becomes 0x80, then 0x202E.
    value = (value << 6) | (byte & 0x3Fu);
  }
  // C0 80 decodes to 0, below the least 0x80, and F4 90 80 80 to 0x110000, above the ceiling; both
  // are refused.
  if (value < least || value > kMaxCodePoint ||
      (value >= kFirstSurrogate && value <= kLastSurrogate)) {
    return 0;
  }
  *code_point = value;
  return length;
}

bool is_unsafe_code_point(uint32_t code_point) {
  if (code_point < kFirstPrintable || code_point == kDelete) return true;
  if (code_point >= kFirstC1 && code_point <= kLastC1) return true;
  for (const auto& range : kUnsafeRanges) {
    if (code_point >= range.first && code_point <= range.last) return true;
  }
  return false;
}

std::string shown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t cp = 0;
    const size_t length = utf8_at(text, at, &cp);
    // Only one byte is skipped, so a good character right after a bad lead survives: C3 41 comes
    // out as \xC3 and then A.
    if (length == 0) {
      append_escape(&out, "\\x%02X", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    if (!is_unsafe_code_point(cp)) {
      out.append(text, at, length);
    } else if (cp < kFirstC1) {
      append_escape(&out, "\\x%02X", cp);
    } else {
      // Four digits are enough because the last unsafe range ends at U+2069.
      append_escape(&out, "\\u%04X", cp);
    }
    at += length;
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t at = 0; at < text.size();) {
    uint32_t cp = 0;
    size_t length = utf8_at(text, at, &cp);
    // A bad byte becomes a one-byte U+FFFD and takes the escape branch below. A real U+FFFD in the
    // text is escaped the same way, but advances by its own three bytes.
    if (length == 0) {
      cp = kReplacement;
      length = 1;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == kReplacement || is_unsafe_code_point(cp)) {
      append_escape(&out, "\\u%04x", cp);
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out + "\"";
}

}  // namespace cli
