// The module on a platform without KOB_debug_v2: every message is formatted by the module and
// handed to KOB_debug, whole up to 255 characters. Runs with the platform variant that lacks
// the newer print service; the module's source is also linked in, to reach the fallback
// formatter with texts longer than any message of the module.
#include <dlfcn.h>

#include <string>

#include "CAlacDecoderLib.h"
#include "module_fixture.h"

namespace module_host {
namespace {

TEST_F(ModuleTest, PlatformLacksThePrintServiceV2) {
  EXPECT_EQ(dlsym(loaded().platform, "KOB_debug_v2"), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "KOB_debug_v2"), nullptr);
}

// The loaded module formats each message itself: the same texts, levels, tag and lines reach
// KOB_debug, with integers and pointers converted as on the newer service.
TEST_F(ModuleTest, LoadedModuleFormatsForKobDebug) {
  {
    Instance inst;
    ASSERT_EQ(inst.init_with(host), LUMO_OK);
    ASSERT_EQ(inst.set_imf(make_imf(24, 6, 96000)), LUMO_OK);
    ASSERT_EQ(inst.set_bits(32), LUMO_OK);
    lumo_v2_buffer get_buf{nullptr, 4, 4};
    EXPECT_EQ(inst.ops()->get_param(inst.get(), 0x13C13, nullptr, &get_buf), LUMO_FAILED);
    lumo_v2_buffer set_buf{nullptr, 24, 24};
    EXPECT_EQ(inst.ops()->set_param(inst.get(), 0x13C13, nullptr, &set_buf), LUMO_BAD_PARAM);
    expect_messages(
        {{kLevelInfo, "alac_dec_lumov2 raised event for KPPS change 50000"},
         {kLevelInfo, "alac_dec_lumov2 raised event for bw change 0 1048576"},
         {kLevelInfo, "alac_dec_lumov2 Set: Media fmt id 0x616c6163"},
         {kLevelInfo, "alac_dec_lumov2 media format for alac configured"},
         {kLevelInfo, "alac_dec_lumov2 raised event for threshold change 98352"},
         {kLevelInfo, "alac_dec_lumov2 raised event for threshold change 98304"},
         {kLevelInfo, "alac_dec_lumov2 raised event for out media fmt change"},
         {kLevelInfo, "alac_dec_lumov2 raised event for bw change 0 24117248"},
         {kLevelError, "alac_dec_lumov2 Set, bits per sample 32"},
         {kLevelInfo, "alac_dec_lumov2 raised event for threshold change 98304"},
         {kLevelInfo, "alac_dec_lumov2 Get param for 0x13c13 failed"},
         {kLevelError,
          format("RZM: set param received null ptr. _pif = %p, params_ptr = %p, port_info = %p",
                 static_cast<void*>(inst.get()), static_cast<void*>(&set_buf),
                 static_cast<void*>(nullptr))}});
    for (const Message& m : messages()) {
      EXPECT_FALSE(m.through_v2) << m.text;
      EXPECT_EQ(m.format, "") << m.text;
    }
    hooks().clear_messages();
  }
  expect_messages({{kLevelInfo, "alac_dec_lumov2 End done"}});
}

struct CutCase {
  const char* name;
  size_t length;  // characters of the formatted text
};

const CutCase kCutCases[] = {
    {"Short", 10}, {"Exactly255", 255}, {"Exactly256", 256}, {"Long", 1000}};

class FallbackCut : public ModuleTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(FallbackCut, KeepsTheFirst255Characters) {
  const CutCase& c = GetParam();
  std::string text;
  for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
  // Once as a plain format, once produced by a conversion.
  alac_dec_log_fallback(kLevelError, 4321, text.c_str());
  alac_dec_log_fallback(kLevelInfo, 77, "%s", text.c_str());
  const std::vector<Message> said = messages();
  ASSERT_EQ(said.size(), 2u);
  const std::string want = text.substr(0, 255);
  EXPECT_EQ(said[0].text, want);
  EXPECT_EQ(said[1].text, want);
  EXPECT_EQ(said[0].level, kLevelError);
  EXPECT_EQ(said[1].level, kLevelInfo);
  EXPECT_EQ(said[0].line, 4321u);
  EXPECT_EQ(said[1].line, 77u);
  EXPECT_EQ(said[0].file, kSourceTag);
  EXPECT_FALSE(said[0].through_v2);
}

INSTANTIATE_TEST_SUITE_P(Module, FallbackCut, ::testing::ValuesIn(kCutCases), CaseName());

}  // namespace
}  // namespace module_host
