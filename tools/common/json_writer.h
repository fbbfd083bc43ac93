// One JSON value built in a string, for the tools' output to scripts.
//
// Objects and arrays are opened and closed in order, a key comes before each member of an
// object, and the writer puts the separators: `{"a": 1, "b": [true, null]}`. Strings go through
// json_string, so the text is valid UTF-8 JSON whatever they held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

class JsonWriter {
 public:
  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  JsonWriter& key(const std::string& name);
  JsonWriter& string(const std::string& value);
  JsonWriter& number(uint64_t value);
  // A fixed number of decimals; a value that is not finite is null, which JSON can hold.
  JsonWriter& number(double value, int decimals);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // key(name) and the value in one call, for the common case.
  template <typename Value>
  JsonWriter& member(const std::string& name, const Value& value) {
    key(name);
    return put(value);
  }
  const std::string& text() const { return text_; }

 private:
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void before_value();
  JsonWriter& put(const std::string& value) { return string(value); }
  JsonWriter& put(const char* value) { return string(value); }
  JsonWriter& put(bool value) { return boolean(value); }
  JsonWriter& put(uint32_t value) { return number(uint64_t{value}); }
  JsonWriter& put(uint64_t value) { return number(value); }

  std::string text_;
  std::vector<bool> empty_;  // for each open object or array: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace cli
