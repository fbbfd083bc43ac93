// The output-width parameter: thresholds announced for each stream and width, every refusal,
// payload-size arithmetic, and get_param failing for every id.
#include <cstring>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace module_host {
namespace {

struct ParamCase {
  const char* name;
  uint8_t sample_bits;  // 0: no input format set
  uint8_t channels;
  uint32_t bits;
  // Stereo 24-bit at width 16 still announces 4 x 2 x 4096 = 32768, because samples are decoded
  // into 4-byte items before they are narrowed.
  uint32_t threshold;
};

// bytes x channels x 4096: 4 for every 24-bit stream, and for a 16-bit stream unless B is 16.
const ParamCase kParamCases[] = {
    {"Stereo16To32", 16, 2, 32, 32768}, {"Stereo16To16", 16, 2, 16, 16384},
    {"Stereo16To24", 16, 2, 24, 32768}, {"Stereo16To17", 16, 2, 17, 32768},
    {"Stereo16To8", 16, 2, 8, 32768},   {"Mono16To32", 16, 1, 32, 16384},
    {"Stereo24To16", 24, 2, 16, 32768}, {"Stereo24To32", 24, 2, 32, 32768},
    {"Six24To0", 24, 6, 0, 98304},      {"BeforeAnyFormat", 0, 0, 32, 0},
};

class SetBits : public LiveModuleTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(SetBits, AnnouncesTheOutputThresholdAndStores) {
  const ParamCase& c = GetParam();
  // Without a format the channel count is zero, so the threshold comes out as 0. It is announced
  // all the same and the width is stored.
  if (c.sample_bits != 0) configure(c.sample_bits, c.channels, kFrameLength);
  EXPECT_EQ(inst.set_bits(c.bits), LUMO_OK);
  expect_events(host, {output_threshold(c.threshold)});
  // The width message has the error level although the call succeeds, so an error line by itself
  // is no sign of refusal.
  expect_messages(
      {{kLevelError, format("alac_dec_lumov2 Set, bits per sample %u", c.bits)},
       {kLevelInfo, format("alac_dec_lumov2 raised event for threshold change %u", c.threshold)}});
  // The width is kept exactly as passed, including values such as 0, 8 and 17 that do not name an
  // item size.
  EXPECT_EQ(inst.out_format().bits_per_sample, c.bits);
}

INSTANTIATE_TEST_SUITE_P(Module, SetBits, ::testing::ValuesIn(kParamCases), CaseName());

struct RefusalCase {
  const char* name;
  uint32_t id;
  bool null_port;
  bool null_params;
  bool null_data;
  // The required size grows with N, and large values overflow 32 bits: 24 + 2 x 0xFFFFFFF4 is
  // 0x200000000, whose low 32 bits are 0. The sum must therefore be formed in a wider type.
  uint32_t entries;  // N at offset 12
  uint32_t actual;   // actual_data_len; the buffer holds 24 + 2N bytes or 64, the larger
  lumo_v2_result result;
  std::string said;  // empty: the null-pointer message, built per call
};

constexpr uint32_t kParam = LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE;

const RefusalCase kRefusalCases[] = {
    {"NullPort", kParam, true, false, false, 0, 24, LUMO_BAD_PARAM, ""},
    {"NullParams", kParam, false, true, false, 0, 24, LUMO_BAD_PARAM, ""},
    {"UnknownIdBeforePayload", 0x13C14, false, false, true, 0, 0, LUMO_UNSUPPORTED,
     "alac_dec_lumov2: Unsupported Setparam id = 0x13c14"},
    {"NullData", kParam, false, false, true, 0, 24, LUMO_FAILED,
     "alac_dec_lumov2 Set, failed to set Param id 0x13c13 due to invalid/unexpected values"},
    {"ShorterThanTheHead", kParam, false, false, false, 0, 23, LUMO_NEED_MORE,
     "alac_dec_lumov2 Set, Param id 0x13c13 Bad param size 23"},
    {"OneEntryShort", kParam, false, false, false, 4, 31, LUMO_NEED_MORE,
     "alac_dec_lumov2 Set, Param id 0x13c13 Bad param size 31"},
    // 24 + 2N computed in 32 bits would wrap to 24 and let these through.
    {"EntryCountThatWraps", kParam, false, false, false, 0x80000000u, 24, LUMO_NEED_MORE,
     "alac_dec_lumov2 Set, Param id 0x13c13 Bad param size 24"},
    {"EntryCountThatWrapsToZero", kParam, false, false, false, 0xFFFFFFF4u, 64, LUMO_NEED_MORE,
     "alac_dec_lumov2 Set, Param id 0x13c13 Bad param size 64"},
};

class SetBitsRefusal : public LiveModuleTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SetBitsRefusal, RefusesAndKeepsTheWidth) {
  const RefusalCase& c = GetParam();
  // Leaves no events or messages on record, so the checks after the refused call see that call
  // alone.
  configure(16, 2, kFrameLength);
  // N = 4 gives 32 bytes. From 20 on the size stays at 64, because the wrapping counts describe
  // payloads of gigabytes that the test does not build.
  const uint32_t room = c.entries < 20 ? 24 + 2 * c.entries : 64;
  std::vector<uint8_t> payload(room, 0);
  std::memcpy(payload.data() + 12, &c.entries, 4);
  // Differs from the current 16, so a refused call that stored the width anyway would show in the
  // output format.
  const uint32_t bits = 32;
  std::memcpy(payload.data() + 20, &bits, 4);
  const std::vector<uint8_t> payload_before = payload;
  // The stated length comes from the case and may be less than the bytes behind it: the refusal
  // has to rest on the length, not on running out of memory to read.
  lumo_v2_buffer buf{c.null_data ? nullptr : payload.data(), c.actual, room};
  const lumo_v2_port_info out_port = port(true, false);
  const lumo_v2_port_info* port_arg = c.null_port ? nullptr : &out_port;
  lumo_v2_buffer* params_arg = c.null_params ? nullptr : &buf;

  EXPECT_EQ(inst.ops()->set_param(inst.get(), c.id, port_arg, params_arg), c.result);
  // This message prints pointers that are known only at run time, so the table leaves it empty and
  // the text is formatted from the arguments just passed.
  const std::string said =
      !c.said.empty()
          ? c.said
          : format("RZM: set param received null ptr. _pif = %p, params_ptr = %p, port_info = %p",
                   static_cast<void*>(inst.get()), static_cast<void*>(params_arg),
                   static_cast<const void*>(port_arg));
  expect_messages({{kLevelError, said}});
  expect_events(host, {});
  EXPECT_EQ(inst.out_format().bits_per_sample, 16u);
  // A refusal changes neither the length nor the payload, so the caller can still use its buffer
  // as it was.
  EXPECT_EQ(buf.actual_data_len, c.actual);
  EXPECT_EQ(payload, payload_before);
}

INSTANTIATE_TEST_SUITE_P(Module, SetBitsRefusal, ::testing::ValuesIn(kRefusalCases), CaseName());

TEST_F(LiveModuleTest, SetBitsOnNullInstance) {
  std::vector<uint8_t> payload = bits_param(32);
  lumo_v2_buffer buf{payload.data(), 24, 24};
  const lumo_v2_port_info out_port = port(true, false);
  EXPECT_EQ(inst.ops()->set_param(nullptr, kParam, &out_port, &buf), LUMO_BAD_PARAM);
  expect_events(host, {});
}

TEST_F(LiveModuleTest, EntriesCompleteThePayload) {
  configure(16, 2, kFrameLength);
  // Four entries make 24 + 2 x 4 = 32 bytes, exactly the length given. The same count with 31
  // bytes is refused in the table above.
  std::vector<uint8_t> payload = bits_param(32, 4);
  lumo_v2_buffer buf{payload.data(), 32, 32};
  const lumo_v2_port_info out_port = port(true, false);
  EXPECT_EQ(inst.ops()->set_param(inst.get(), kParam, &out_port, &buf), LUMO_OK);
  EXPECT_EQ(inst.out_format().bits_per_sample, 32u);
}

TEST_F(LiveModuleTest, RefusedThresholdStillStores) {
  configure(16, 2, kFrameLength);
  host.refuse(LUMO_V2_EVENT_THRESHOLD_CHANGE);
  // Here a refused event is merely logged and the width still takes effect, whereas a refused
  // threshold during init makes init fail.
  EXPECT_EQ(inst.set_bits(32), LUMO_OK);
  expect_events(host, {output_threshold(32768)});
  expect_messages({{kLevelError, "alac_dec_lumov2 Set, bits per sample 32"},
                   {kLevelError, "alac_dec_lumov2 Failed to raise event for threshold change"}});
  EXPECT_EQ(inst.out_format().bits_per_sample, 32u);
}

// The width outlives later input formats and chooses their output threshold.
TEST_F(LiveModuleTest, WidthPersistsAcrossFormats) {
  ASSERT_EQ(inst.set_bits(32), LUMO_OK);
  configure(16, 2, kFrameLength);
  ASSERT_EQ(inst.set_imf(make_imf(16, 1, 48000)), LUMO_OK);
  // Mono at width 32 needs 4 x 1 x 4096 = 16384 bytes of output. The input threshold of 8200
  // follows from the stream's own 16 bits and is not affected by the width.
  expect_events(host, {input_threshold(8200), output_threshold(16384), out_format_change(1)});
  EXPECT_EQ(inst.out_format().bits_per_sample, 32u);
}

struct GetCase {
  const char* name;
  bool null_instance;
  uint32_t id;
  // Fewer than 4 bytes is reported as too little before the identifier matters; from 4 up the call
  // fails, whatever the identifier or instance.
  uint32_t actual;
  lumo_v2_result result;
  Said said;
};

// clang-format off
const GetCase kGetCases[] = {
    {"FourBytes", false, kParam, 4, LUMO_FAILED,
     {kLevelInfo, "alac_dec_lumov2 Get param for 0x13c13 failed"}},
    {"AnyId", false, 0x77, 100, LUMO_FAILED,
     {kLevelInfo, "alac_dec_lumov2 Get param for 0x77 failed"}},
    {"NullInstance", true, kParam, 24, LUMO_FAILED,
     {kLevelInfo, "alac_dec_lumov2 Get param for 0x13c13 failed"}},
    {"ThreeBytes", false, kParam, 3, LUMO_NEED_MORE,
     {kLevelError, "alac_dec_lumov2 Get, Param id 0x13c13 Bad param size 3"}},
    {"Empty", false, kParam, 0, LUMO_NEED_MORE,
     {kLevelError, "alac_dec_lumov2 Get, Param id 0x13c13 Bad param size 0"}},
};
// clang-format on

class GetParamOp : public LiveModuleTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetParamOp, FailsAndWritesNothing) {
  const GetCase& c = GetParam();
  // The fill makes a stray write visible, and the buffer has its full 32 bytes even where the
  // stated length is 0.
  std::vector<uint8_t> payload(32, 0xCD);
  lumo_v2_buffer buf{payload.data(), c.actual, 32};
  EXPECT_EQ(inst.ops()->get_param(c.null_instance ? nullptr : inst.get(), c.id, nullptr, &buf),
            c.result);
  expect_messages({c.said});
  EXPECT_EQ(payload, std::vector<uint8_t>(32, 0xCD));
  EXPECT_EQ(buf.actual_data_len, c.actual);
}

INSTANTIATE_TEST_SUITE_P(Module, GetParamOp, ::testing::ValuesIn(kGetCases), CaseName());

TEST_F(LiveModuleTest, GetParamWithNullBuffer) {
  // With no buffer there is no length to judge, so the answer is a bad parameter rather than a
  // request for more.
  EXPECT_EQ(inst.ops()->get_param(inst.get(), kParam, nullptr, nullptr), LUMO_BAD_PARAM);
}

}  // namespace
}  // namespace module_host
