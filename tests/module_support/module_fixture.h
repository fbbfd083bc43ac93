// GoogleTest fixtures and expectations over the test host of test_host.h.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_host.h"

namespace module_host {

// A message expected from the module; an empty text accepts any text at that level.
struct Said {
  uint32_t level;
  std::string text;
};

inline std::ostream& operator<<(std::ostream& os, const Said& s) {
  return os << s.level << " \"" << s.text << "\"";
}

// Names each case of a table after its `name` field.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& case_info) const {
    return case_info.param.name;
  }
};

// Where the messages of a case are not fixed: expect_messages then checks nothing.
inline const std::vector<Said>& any_messages() {
  static const std::vector<Said> any = {{0, "(any)"}};
  return any;
}

// Checks the messages printed since the last clear, in order, level and text.
inline void expect_messages(const std::vector<Said>& expected) {
  if (expected.size() == 1 && expected[0].level == 0) return;
  const std::vector<Message> got = messages();
  ASSERT_EQ(hooks().message_count(), got.size()) << "more messages than the platform keeps";
  std::string listing;
  for (const Message& m : got) listing += "  " + std::to_string(m.level) + " \"" + m.text + "\"\n";
  ASSERT_EQ(got.size(), expected.size()) << "messages:\n" << listing;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].level, expected[i].level) << "message " << i << ": " << got[i].text;
    if (!expected[i].text.empty()) {
      EXPECT_EQ(got[i].text, expected[i].text) << "message " << i;
    }
    EXPECT_EQ(got[i].file, kSourceTag) << "message " << i;
    EXPECT_NE(got[i].line, 0u) << "message " << i;
  }
}

// An event expected from the module: the id, the port it names ('i' input, 'o' output, '-'
// none) and its value (the u32 payload; stream_bw for bandwidth; num_channels for a format).
struct Raised {
  uint32_t id;
  char port;
  uint32_t value;
};

inline std::ostream& operator<<(std::ostream& os, const Raised& r) {
  return os << "{id " << r.id << ", port " << r.port << ", value " << r.value << "}";
}

inline Raised kpps() {
  return {LUMO_V2_EVENT_KPPS_CHANGE, '-', kKpps};
}
inline Raised bandwidth(uint32_t v) {
  return {LUMO_V2_EVENT_BW_CHANGE, '-', v};
}
inline Raised input_threshold(uint32_t v) {
  return {LUMO_V2_EVENT_THRESHOLD_CHANGE, 'i', v};
}
inline Raised output_threshold(uint32_t v) {
  return {LUMO_V2_EVENT_THRESHOLD_CHANGE, 'o', v};
}
inline Raised out_format_change(uint32_t channels) {
  return {LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE, 'o', channels};
}

inline size_t payload_size(uint32_t id) {
  switch (id) {
    case LUMO_V2_EVENT_BW_CHANGE:
      return sizeof(lumo_v2_bandwidth);
    case LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE:
      return sizeof(lumo_v2_media_format);
    default:
      return sizeof(uint32_t);
  }
}

// Checks the events and the records that carry them: port info, both payload lengths equal to
// the payload's size, fixed_bw 0.
inline void expect_events(const Host& host, const std::vector<Raised>& expected) {
  std::string listing;
  for (const Event& e : host.events) {
    listing += "  id " + std::to_string(e.id) + " value " + std::to_string(e.word()) + "\n";
  }
  ASSERT_EQ(host.events.size(), expected.size()) << "events:\n" << listing;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Event& e = host.events[i];
    const Raised& want = expected[i];
    SCOPED_TRACE("event " + std::to_string(i));
    ASSERT_EQ(e.id, want.id) << "events:\n" << listing;
    EXPECT_EQ(e.actual_len, payload_size(e.id));
    EXPECT_EQ(e.max_len, payload_size(e.id));
    if (want.port == '-') {
      EXPECT_EQ(e.port_info.is_valid, 0);
    } else {
      EXPECT_EQ(e.port_info.is_valid, 1);
      EXPECT_EQ(e.port_info.is_input_port, want.port == 'i' ? 1 : 0);
      EXPECT_EQ(e.port_info.port_index, 0u);
    }
    switch (e.id) {
      case LUMO_V2_EVENT_BW_CHANGE:
        EXPECT_EQ(e.word(0), 0u) << "fixed_bw";
        EXPECT_EQ(e.word(1), want.value) << "stream_bw";
        break;
      case LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE:
        EXPECT_EQ(e.media_format().num_channels, want.value);
        break;
      default:
        EXPECT_EQ(e.word(), want.value);
    }
  }
}

// Records the print service and counts heap blocks from a clean start.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks().reset_allocations();
    hooks().clear_messages();
    blocks_at_start_ = hooks().live_blocks();
  }
  void TearDown() override { hooks().reset_allocations(); }
  uint32_t blocks_held() const { return hooks().live_blocks() - blocks_at_start_; }

  Host host;

 private:
  uint32_t blocks_at_start_ = 0;
};

// A live instance with the host's callback registered; events and messages of init dropped.
class LiveModuleTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(inst.init_with(host), LUMO_OK);
    host.events.clear();
    hooks().clear_messages();
  }
  // Configures a stream and drops what it raised and printed.
  void configure(uint8_t sample_bits, uint8_t channels, uint32_t samples_per_frame,
                 uint32_t sample_rate = 48000) {
    ASSERT_EQ(inst.set_imf(make_imf(sample_bits, channels, sample_rate, samples_per_frame)),
              LUMO_OK);
    host.events.clear();
    hooks().clear_messages();
  }

  Instance inst;
};

}  // namespace module_host
