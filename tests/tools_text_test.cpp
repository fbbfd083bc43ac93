// Text from files made safe to show: each kind of hostile or broken input against what the
// terminal form and the JSON form make of it; and the JSON writer's separators and nesting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "json_writer.h"
#include "text.h"

namespace {

// One input with what each of the two functions must return for it; `shown` and `json` differ
// wherever the escaping rules differ.
struct TextCase {
  const char* name;
  std::string text;
  std::string shown;
  std::string json;  // without its quotes
};

const TextCase kCases[] = {
    {"PlainAscii", "Track 01", "Track 01", "Track 01"},
    {"QuoteAndBackslash", "a\"b\\c", "a\"b\\c", "a\\\"b\\\\c"},
    {"Utf8PassesThrough", "caf\xC3\xA9 \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xF0\x9F\x8E\xB5",
     "caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
    {"TerminalEscape", "\x1b[31mred", "\\x1B[31mred", "\\u001b[31mred"},
    {"NewlineTabDelete", "a\nb\tc\x7F", "a\\x0Ab\\x09c\\x7F", "a\\u000ab\\u0009c\\u007f"},
    {"C1Controls", "\xC2\x85\xC2\x9B", "\\u0085\\u009B", "\\u0085\\u009b"},
    {"BidiOverrideAndIsolate", "\xE2\x80\xAEgpj.exe\xE2\x81\xA6", "\\u202Egpj.exe\\u2066",
     "\\u202egpj.exe\\u2066"},
    {"LineSeparator",
     "a\xE2\x80\xA8"
     "b",
     "a\\u2028b", "a\\u2028b"},
    {"StrayByte",
     "a\xFF"
     "b",
     "a\\xFFb", "a\\ufffdb"},
    {"StrayContinuation", "\x80", "\\x80", "\\ufffd"},
    {"CutSequenceAtTheEnd", "ab\xE2\x80", "ab\\xE2\\x80", "ab\\ufffd\\ufffd"},
    {"CutSequenceBeforeAscii",
     "\xE2"
     "a",
     "\\xE2a", "\\ufffda"},
    {"Overlong", "\xC0\xAF", "\\xC0\\xAF", "\\ufffd\\ufffd"},
    {"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\\ufffd\\ufffd\\ufffd"},
    {"BeyondTheLastCodePoint", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80",
     "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"LastCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
};

class ToolsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ToolsText, IsShownAndQuotedSafely) {
  const TextCase& c = GetParam();
  EXPECT_EQ(cli::shown(c.text), c.shown);
  EXPECT_EQ(cli::json_string(c.text), "\"" + c.json + "\"");
}

INSTANTIATE_TEST_SUITE_P(Texts, ToolsText, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TextCase>& p) {
                           // gtest accepts only unique names of letters, digits and underscores
                           // here, so a new case's name must keep to that.
                           return std::string(p.param.name);
                         });

TEST(JsonWriter, PutsSeparatorsAndNestsEmptyAndFullContainers) {
  cli::JsonWriter j;
  j.begin_object().member("a", uint64_t{1}).key("empty").begin_object().end_object();
  j.key("list").begin_array().boolean(true).null().begin_array().end_array();
  j.begin_object().member("k\xFF", "v").end_object().end_array();
  // JSON has no NaN, so null is expected, while 0.5 with 3 keeps its trailing zeros as 0.500.
  j.key("ratio").number(0.5, 3).key("none").number(std::nan(""), 3).end_object();
  EXPECT_EQ(j.text(),
            "{\"a\": 1, \"empty\": {}, \"list\": [true, null, [], {\"k\\ufffd\": \"v\"}], "
            "\"ratio\": 0.500, \"none\": null}");
}

}  // namespace
