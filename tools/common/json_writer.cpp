/*
 * Appends each value to one string as the calls come. before_value picks the separator from two
 * pieces of state: the flag that key sets, and a stack with one entry per open bracket. Callers
 * must pair the brackets themselves.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdio>

#include "text.h"

namespace cli {

void JsonWriter::before_value() {
  // The comma was settled when key ran, so the value after it adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) text_ += ", ";
    empty_.back() = false;
  }
}

JsonWriter& JsonWriter::open(char bracket) {
  before_value();
  text_ += bracket;
  empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  if (!empty_.empty()) empty_.pop_back();
  text_ += bracket;
  return *this;
}

JsonWriter& JsonWriter::key(const std::string& name) {
  before_value();
  text_ += json_string(name) + ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(const std::string& value) {
  before_value();
  text_ += json_string(value);
  return *this;
}

JsonWriter& JsonWriter::number(uint64_t value) {
  before_value();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::number(double value, int decimals) {
  // null() calls before_value itself, so this return must precede the call below.
  if (!std::isfinite(value)) return null();
  before_value();
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  text_ += text;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  text_ += "null";
  return *this;
}

}  // namespace cli
