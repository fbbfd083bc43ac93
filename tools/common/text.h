// Text that comes from files and command lines (tags, file names), made safe to show.
//
// A tag or a file name may hold anything: terminal escape sequences, C1 controls, bidirectional
// overrides that reorder what follows on the line, bytes that are not UTF-8. Shown raw, they
// can rewrite the terminal or disguise a name; put raw into JSON, they make it invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// The code point of the UTF-8 sequence at text[at] and its length in bytes, or 0 when the bytes
// there are not a well-formed sequence (a stray continuation byte, a cut sequence, an overlong
// form, a surrogate, beyond U+10FFFF).
size_t utf8_at(const std::string& text, size_t at, uint32_t* code_point);

// True for the code points that must not reach a terminal as they are: C0 and C1 controls,
// DEL, the bidirectional marks, embeddings, overrides and isolates, and the line and paragraph
// separators.
bool is_unsafe_code_point(uint32_t code_point);

// The text for a terminal or a log: printable UTF-8 as it is, an unsafe code point as \uXXXX,
// a C0 control or DEL as \xHH, and each byte that is not UTF-8 as \xHH.
std::string shown(const std::string& text);

// The text as a JSON string with its quotes, valid UTF-8 whatever it held: '"' and '\' escaped,
// unsafe code points as \uXXXX, each byte that is not UTF-8 as U+FFFD (\ufffd).
std::string json_string(const std::string& text);

// A name as it was given, and as messages show it.
struct Name {
  explicit Name(const std::string& name) : given(name), text(shown(name)) {}
  std::string given;
  std::string text;
};

}  // namespace cli
