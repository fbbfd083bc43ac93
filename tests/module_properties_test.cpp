// Property lists on a live instance: the input media format with its thresholds, output format,
// channel map and bandwidth; repeat suppression; every refusal of the setter and the getter;
// result flags gathered over a list; interface extensions; null records.
#include <cstring>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace module_host {
namespace {

using ChannelTypes = std::vector<uint16_t>;

// One stream format and what the module must announce for it. The first three numbers and
// `out_bits` are inputs; the rest are expected results. `out_bits` feeds the output threshold and
// the reported depth, while `in_threshold` and `q_factor` follow the coded depth alone.
struct FormatCase {
  const char* name;
  uint8_t sample_bits;
  uint8_t channels;
  uint32_t sample_rate;
  uint32_t out_bits;  // set through the parameter before the format; 16 is the default
  uint32_t in_threshold;
  uint32_t out_threshold;
  uint32_t q_factor;
  ChannelTypes channel_types;
  uint32_t bandwidth;  // 0: not raised, since init already announced 1,048,576
};

// The thresholds follow from 4096 samples per frame. Input is 4096 x channels x width plus 8 bytes
// per channel, width being 2 for 16-bit and 4 for 24-bit: three 24-bit channels give 4096 x 3 x 4
// + 24 = 49176. Output drops the extra bytes and uses width 4 when either the coded depth or
// `out_bits` exceeds 16. So Out17 needs 32768 like Out32, and Out8 stays at 16384.
const FormatCase kFormatCases[] = {
    {"Mono16At44k", 16, 1, 44100, 16, 8200, 8192, 15, {3}, 0},
    {"Stereo16At48k", 16, 2, 48000, 16, 16400, 16384, 15, {1, 2}, 0},
    {"Stereo16At48001", 16, 2, 48001, 16, 16400, 16384, 15, {1, 2}, kBwHighRate},
    {"Stereo16Out32", 16, 2, 48000, 32, 16400, 32768, 15, {1, 2}, 0},
    {"Stereo16Out17", 16, 2, 48000, 17, 16400, 32768, 15, {1, 2}, 0},
    {"Stereo16Out8", 16, 2, 48000, 8, 16400, 16384, 15, {1, 2}, 0},
    {"Three24At48k", 24, 3, 48000, 16, 49176, 49152, 27, {3, 1, 2}, kBwMulti},
    {"Four16At8k", 16, 4, 8000, 16, 32800, 32768, 15, {3, 1, 2, 7}, kBwMulti},
    {"Five16At96k", 16, 5, 96000, 16, 41000, 40960, 15, {3, 1, 2, 4, 5}, kBwMultiHigh},
    {"Six24At96k", 24, 6, 96000, 16, 98352, 98304, 27, {3, 1, 2, 4, 5, 6}, kBwMultiHigh},
    {"Six24At96kOut32", 24, 6, 96000, 32, 98352, 98304, 27, {3, 1, 2, 4, 5, 6}, kBwMultiHigh},
    {"Seven24At44k", 24, 7, 44100, 16, 114744, 114688, 27, {3, 1, 2, 4, 5, 7, 6}, kBwMulti},
    {"Eight16At48k", 16, 8, 48000, 16, 65600, 65536, 15, {3, 13, 14, 1, 2, 4, 5, 6}, kBwMulti},
};

// Starts from the default format, so channel slots past the stream's count keep their default
// values. `bits_per_sample` is the requested output depth exactly as set, 17 or 8 included,
// although the thresholds treat those as 4 and 2 bytes wide.
lumo_v2_media_format expected_format(const FormatCase& c) {
  lumo_v2_media_format f = default_out_format();
  f.num_channels = c.channels;
  f.bits_per_sample = c.out_bits;
  f.q_factor = c.q_factor;
  f.sample_rate = c.sample_rate;
  for (size_t i = 0; i < c.channel_types.size(); ++i) f.channel_type[i] = c.channel_types[i];
  return f;
}

class InputFormat : public LiveModuleTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(InputFormat, AnnouncesThresholdsFormatAndBandwidth) {
  const FormatCase& c = GetParam();
  if (c.out_bits != 16) {
    // The depth must be set before the format, since the format call computes the output threshold
    // from it. A depth change can raise an event of its own, so the log is cleared; a leftover
    // entry would shift the list and the `events[2]` lookup below.
    ASSERT_EQ(inst.set_bits(c.out_bits), LUMO_OK);
    host.events.clear();
  }
  const lumo_v2_input_media_format imf = make_imf(c.sample_bits, c.channels, c.sample_rate);
  ASSERT_EQ(inst.set_imf(imf), LUMO_OK);

  // The order is part of the contract: input threshold, output threshold, output format, then
  // bandwidth. The format event is therefore at index 2 whether or not a bandwidth event follows.
  std::vector<Raised> want = {input_threshold(c.in_threshold), output_threshold(c.out_threshold),
                              out_format_change(c.channels)};
  // A bandwidth event is expected only when the need differs from the one init announced. In the
  // table, a rate above 48000 or more than two channels changes it: stereo at 48000 raises
  // nothing, stereo at 48001 does.
  if (c.bandwidth != 0) want.push_back(bandwidth(c.bandwidth));
  expect_events(host, want);

  const lumo_v2_media_format fmt = expected_format(c);
  EXPECT_TRUE(same_format(inst.out_format(), fmt));
  // The announced payload is compared by content and then by address. The pointer must lead into
  // the instance itself, so a host that keeps it would see later format changes through it.
  const Event& announced = host.events[2];
  EXPECT_TRUE(same_format(announced.media_format(), fmt));
  EXPECT_EQ(announced.data_ptr, inst.bytes() + offsetof(alac_dec_module, out_format))
      << "the event carries the state's own out_format";

  const alac_dec_module& s = inst.state();
  // The stored config is the 24 bytes that start 8 bytes into the format payload. `config_tail`
  // lies outside that block and is checked separately, as are the 24 bytes at the start of the
  // decoder's memory.
  EXPECT_EQ(std::memcmp(&s.config, reinterpret_cast<const uint8_t*>(&imf) + 8, 24), 0);
  EXPECT_EQ(std::memcmp(s.decoder, &s.config, 24), 0) << "the decoder holds the same config";
  EXPECT_EQ(s.config_tail, imf.config_tail);
  EXPECT_EQ(s.bandwidth, c.bandwidth != 0 ? c.bandwidth : kBwBase);
}

INSTANTIATE_TEST_SUITE_P(Module, InputFormat, ::testing::ValuesIn(kFormatCases), CaseName());

TEST_F(LiveModuleTest, InputFormatMessagesInOrder) {
  // Six 16-bit channels give 4096 x 6 x 2 = 49152 bytes of output, and 48 more for input make
  // 49200. Both thresholds are logged with the same wording, so only their order and numbers tell
  // them apart.
  ASSERT_EQ(inst.set_imf(make_imf(16, 6, 48000)), LUMO_OK);
  expect_messages({{kLevelInfo, "alac_dec_lumov2 Set: Media fmt id 0x616c6163"},
                   {kLevelInfo, "alac_dec_lumov2 media format for alac configured"},
                   {kLevelInfo, "alac_dec_lumov2 raised event for threshold change 49200"},
                   {kLevelInfo, "alac_dec_lumov2 raised event for threshold change 49152"},
                   {kLevelInfo, "alac_dec_lumov2 raised event for out media fmt change"},
                   {kLevelInfo, "alac_dec_lumov2 raised event for bw change 0 8388608"}});
}

// What a second input format raises depends on what changed since the first.
TEST_F(LiveModuleTest, RepeatsAreSuppressed) {
  ASSERT_EQ(inst.set_imf(make_imf(16, 2, 48000)), LUMO_OK);
  host.events.clear();
  // An identical format still raises both thresholds again; only the format and bandwidth events
  // depend on a change.
  ASSERT_EQ(inst.set_imf(make_imf(16, 2, 48000)), LUMO_OK);
  expect_events(host, {input_threshold(16400), output_threshold(16384)});

  // Depth alone: no format event, and q_factor, not compared, stays 15.
  host.events.clear();
  // Going from 16 to 24 bits doubles the sample width, so the output threshold becomes 4096 x 2 x
  // 4 = 32768 and the input threshold 16 more. The stored output format is left as it was because
  // channel count, rate and output depth are the same.
  ASSERT_EQ(inst.set_imf(make_imf(24, 2, 48000)), LUMO_OK);
  expect_events(host, {input_threshold(32784), output_threshold(32768)});
  EXPECT_EQ(inst.out_format().q_factor, 15u);

  // Rate alone changes the format.
  host.events.clear();
  // Once some compared field differs, the whole output format is rewritten, so the `q_factor` left
  // behind by the depth change now catches up to 27.
  ASSERT_EQ(inst.set_imf(make_imf(24, 2, 44100)), LUMO_OK);
  expect_events(host, {input_threshold(32784), output_threshold(32768), out_format_change(2)});
  EXPECT_EQ(inst.out_format().q_factor, 27u);
}

// Channel types are written only for the channels in use. Eight channels store 3, 13, 14, 1, 2, 4,
// 5, 6; two channels then overwrite the first two slots with 1, 2 and leave 14 onward in place.
// Slots 8 to 15 hold the default 0xFFFF. Readers must therefore stop at `num_channels`.
TEST_F(LiveModuleTest, FewerChannelsKeepTheLaterChannelTypes) {
  ASSERT_EQ(inst.set_imf(make_imf(16, 8, 48000)), LUMO_OK);
  ASSERT_EQ(inst.set_imf(make_imf(16, 2, 48000)), LUMO_OK);
  const lumo_v2_media_format f = inst.out_format();
  const uint16_t want[16] = {1,      2,      14,     1,      2,      4,      5,      6,
                             0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  EXPECT_EQ(std::memcmp(f.channel_type, want, sizeof want), 0);
  EXPECT_EQ(f.num_channels, 2u);
}

// The stored bandwidth moves only when the host accepts the event. After the refusal it stays at
// `kBwBase`, so the same format asks again; after acceptance it matches and the third call raises
// thresholds only. The format event is missing from the second call because the first one already
// stored the format.
TEST_F(LiveModuleTest, RefusedBandwidthIsAskedAgain) {
  host.refuse(LUMO_V2_EVENT_BW_CHANGE, 1);
  EXPECT_EQ(inst.set_imf(make_imf(16, 2, 96000)), LUMO_OK) << "a refused bandwidth is logged only";
  EXPECT_EQ(messages().back().text, "alac_dec_lumov2 Failed to raise event for bandwidth change");
  EXPECT_EQ(messages().back().level, kLevelError);
  EXPECT_EQ(inst.state().bandwidth, kBwBase);
  host.events.clear();
  ASSERT_EQ(inst.set_imf(make_imf(16, 2, 96000)), LUMO_OK);
  expect_events(host, {input_threshold(16400), output_threshold(16384), bandwidth(kBwHighRate)});
  host.events.clear();
  ASSERT_EQ(inst.set_imf(make_imf(16, 2, 96000)), LUMO_OK);
  expect_events(host, {input_threshold(16400), output_threshold(16384)});
}

// A host that turns down one of the events a format raises, and how far the module gets. `events`
// includes the refused event itself, because the host records it before answering.
struct EventRefusalCase {
  const char* name;
  uint32_t refused;
  uint32_t let_through;  // events of that id accepted before the refusal
  lumo_v2_result result;
  std::vector<Raised> events;
  const char* said;  // the last message
};

// clang-format off
const EventRefusalCase kEventRefusalCases[] = {
    {"InputThreshold", LUMO_V2_EVENT_THRESHOLD_CHANGE, 0, LUMO_FAILED, {input_threshold(49200)},
     "alac_dec_lumov2 Failed to raise event for threshold change"},
    {"OutputThreshold", LUMO_V2_EVENT_THRESHOLD_CHANGE, 1, LUMO_FAILED,
     {input_threshold(49200), output_threshold(49152)},
     "alac_dec_lumov2 Failed to raise event for threshold change"},
    {"OutputFormat", LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE, 0, LUMO_FAILED,
     {input_threshold(49200), output_threshold(49152), out_format_change(6)},
     "alac_dec_lumov2 Failed to raise event for out media fmt change"},
    {"Bandwidth", LUMO_V2_EVENT_BW_CHANGE, 0, LUMO_OK,
     {input_threshold(49200), output_threshold(49152), out_format_change(6), bandwidth(kBwMulti)},
     "alac_dec_lumov2 Failed to raise event for bandwidth change"},
};
// clang-format on

class InputFormatRefusal : public LiveModuleTest,
                           public ::testing::WithParamInterface<EventRefusalCase> {};

TEST_P(InputFormatRefusal, EndsTheWalkOrIsLogged) {
  const EventRefusalCase& c = GetParam();
  // Both thresholds share one event id, so refusing the output threshold alone needs one accepted
  // answer for that id first. The accepting call has to come before the refusing one, or the
  // refusal would land on the input threshold.
  if (c.let_through != 0) host.refuse(c.refused, c.let_through, LUMO_OK);
  host.refuse(c.refused);
  lumo_v2_input_media_format imf = make_imf(16, 6, 48000);
  uint32_t unread = 0;
  // The second entry shows whether the walk went on. An unhandled id would have its length 7 set
  // to 0 and add `LUMO_UNSUPPORTED` to the result. Length 7 is expected even in the Bandwidth
  // case, where the result is OK: a format that gets as far as its events ends the list either
  // way.
  PropertyList list{property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &imf), property(0x5, &unread, 7, 4)};
  EXPECT_EQ(inst.set_properties(list), c.result);
  expect_events(host, c.events);
  EXPECT_EQ(list.entries[1].payload.actual_data_len, 7u) << "later entries are not looked at";
  const std::vector<Message> said = messages();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back().text, c.said);
  EXPECT_EQ(said.back().level, kLevelError);
  // Three or more events mean that both thresholds were accepted and the format step was reached.
  // The format is stored before its event is raised and is not rolled back on refusal, so a repeat
  // of the same format would not announce it again.
  if (c.events.size() >= 3) {
    EXPECT_EQ(inst.out_format().num_channels, 6u) << "a refused format event keeps the format";
  }
}

INSTANTIATE_TEST_SUITE_P(Module, InputFormatRefusal, ::testing::ValuesIn(kEventRefusalCases),
                         CaseName());

// ---------------------------------------------------------------------------------------------
// Refusals of the setter, one entry at a time.

struct SetCase {
  const char* name;
  uint32_t id;
  std::vector<uint8_t> payload;
  // This is the length the setter judges, and it may be less than the payload really holds.
  // FormatShort passes a complete format with length 3, so the refusal can only come from the
  // length.
  uint32_t actual;  // actual_data_len as the host sets it
  bool null_data;
  lumo_v2_result result;
  std::vector<Said> said;
  // Ids the setter doesn't handle get their length set to 0, which tells the host that nothing was
  // consumed. Handled ids keep the length they came with, even when they are refused.
  uint32_t actual_after;  // the entry's actual_data_len after the call
};

// Copies the struct byte for byte, so that a case can offer a valid format under a shorter length
// or with one bad field.
std::vector<uint8_t> bytes_of(const lumo_v2_input_media_format& f) {
  std::vector<uint8_t> b(sizeof f);
  std::memcpy(b.data(), &f, sizeof f);
  return b;
}

std::vector<uint8_t> port_counts(uint32_t in, uint32_t out) {
  lumo_v2_port_counts pc{in, out};
  std::vector<uint8_t> b(sizeof pc);
  std::memcpy(b.data(), &pc, sizeof pc);
  return b;
}

// The format is otherwise acceptable, so the data format is the only thing that can stop it. With
// 0 the module logs an error, still returns `LUMO_OK` and applies nothing.
lumo_v2_input_media_format with_data_format(uint32_t data_format) {
  lumo_v2_input_media_format f = make_imf(16, 2, 48000);
  f.data_format = data_format;
  return f;
}

// 8 bytes on the 32-bit target; two pointers wide elsewhere.
constexpr uint32_t kCallbackBytes = sizeof(lumo_v2_event_callback);

// Logged once the data format is accepted and before the config is examined, so it also appears
// for bad depths, bad channel counts and a 35-byte payload. A 7-byte payload ends earlier, with no
// message. The string must be defined above the table, because objects in one source file are
// initialised in order and the table copies it.
const std::string kFmtId = "alac_dec_lumov2 Set: Media fmt id 0x616c6163";

// clang-format off
const SetCase kSetCases[] = {
    {"CallbackShort", LUMO_V2_EVENT_CALLBACK_INFO, std::vector<uint8_t>(kCallbackBytes),
     kCallbackBytes - 1, false, LUMO_NEED_MORE,
     {{kLevelError,
       format("alac_dec_lumov2 Set, param id 0x10001 Bad param size %u", kCallbackBytes - 1)}},
     kCallbackBytes - 1},
    {"CallbackNullData", LUMO_V2_EVENT_CALLBACK_INFO, {}, kCallbackBytes, true, LUMO_BAD_PARAM,
     {{kLevelError, "data_ptr of event callback info is NULL"}}, kCallbackBytes},
    {"PortCountsShort", LUMO_V2_PORT_COUNTS, port_counts(1, 1), 7, false, LUMO_NEED_MORE,
     {{kLevelError,
       "alac_dec_lumov2 set,param id 0x10002 num of in and out ports cannot be port than 1"}},
     7},
    {"TwoInputPorts", LUMO_V2_PORT_COUNTS, port_counts(2, 1), 8, false, LUMO_BAD_PARAM,
     {{kLevelError,
       "alac_dec_lumov2 Set, Param id 0x10002 num of in and out ports cannot be port than 1"}},
     8},
    {"NoOutputPort", LUMO_V2_PORT_COUNTS, port_counts(1, 0), 8, false, LUMO_BAD_PARAM,
     {{kLevelError,
       "alac_dec_lumov2 Set, Param id 0x10002 num of in and out ports cannot be port than 1"}},
     8},
    {"PortCountsNullData", LUMO_V2_PORT_COUNTS, {}, 8, true, LUMO_BAD_PARAM, any_messages(), 8},
    {"OnePortEach", LUMO_V2_PORT_COUNTS, port_counts(1, 1), 8, false, LUMO_OK, {}, 8},
    {"Property10003", LUMO_V2_PROPERTY_10003, {}, 0, true, LUMO_OK, {}, 0},
    {"Property20001", LUMO_V2_PROPERTY_20001, {}, 5, true, LUMO_OK, {}, 5},
    {"UnknownId", 0x5, std::vector<uint8_t>(4), 4, false, LUMO_UNSUPPORTED,
     {{kLevelInfo, "alac_dec_lumov2 Set property for 0x5. Not supported."}}, 0},
    {"KnownLowByteUnknownHighBits", 0x20004, std::vector<uint8_t>(36), 36, false, LUMO_UNSUPPORTED,
     {{kLevelInfo, "alac_dec_lumov2 Set property for 0x20004. Not supported."}}, 0},
    {"GetOnlyId", LUMO_V2_INSTANCE_SIZE, std::vector<uint8_t>(4), 4, false, LUMO_UNSUPPORTED,
     {{kLevelInfo, "alac_dec_lumov2 Set property for 0x0. Not supported."}}, 0},
    {"FormatShort", LUMO_V2_INPUT_MEDIA_FORMAT, bytes_of(make_imf(16, 2, 48000)), 3, false,
     LUMO_BAD_PARAM, {{kLevelError, "alac_dec_lumov2 Set Prop: Bad param size 3"}}, 3},
    {"FormatNotCoded", LUMO_V2_INPUT_MEDIA_FORMAT, bytes_of(with_data_format(0)), 36, false,
     LUMO_OK, {{kLevelError, "alac_dec_lumov2 Set Prop: Unsupported Data Format 0"}}, 36},
    {"FormatOf7Bytes", LUMO_V2_INPUT_MEDIA_FORMAT, bytes_of(make_imf(16, 2, 48000)), 7, false,
     LUMO_OK, {}, 7},
    {"FormatOf35Bytes", LUMO_V2_INPUT_MEDIA_FORMAT, bytes_of(make_imf(16, 2, 48000)), 35, false,
     LUMO_OK, {{kLevelInfo, kFmtId}}, 35},
    {"Depth20", LUMO_V2_INPUT_MEDIA_FORMAT, bytes_of(make_imf(20, 2, 48000)), 36, false,
     LUMO_BAD_PARAM, {{kLevelInfo, kFmtId}}, 36},
    {"Depth32", LUMO_V2_INPUT_MEDIA_FORMAT, bytes_of(make_imf(32, 2, 48000)), 36, false,
     LUMO_BAD_PARAM, {{kLevelInfo, kFmtId}}, 36},
    {"NoChannels", LUMO_V2_INPUT_MEDIA_FORMAT, bytes_of(make_imf(16, 0, 48000)), 36, false,
     LUMO_BAD_PARAM, {{kLevelInfo, kFmtId}}, 36},
    {"NineChannels", LUMO_V2_INPUT_MEDIA_FORMAT, bytes_of(make_imf(24, 9, 48000)), 36, false,
     LUMO_BAD_PARAM, {{kLevelInfo, kFmtId}}, 36},
    // Longer than the work buffers: refused like a bad depth, with an error message.
    {"FrameLength4097", LUMO_V2_INPUT_MEDIA_FORMAT, bytes_of(make_imf(16, 2, 48000, 4097)), 36,
     false, LUMO_BAD_PARAM, {{kLevelInfo, kFmtId}, {kLevelError, ""}}, 36},
    {"FrameLengthAllOnes", LUMO_V2_INPUT_MEDIA_FORMAT,
     bytes_of(make_imf(24, 1, 48000, 0xFFFFFFFFu)), 36, false, LUMO_BAD_PARAM,
     {{kLevelInfo, kFmtId}, {kLevelError, ""}}, 36},
    {"FormatNullData", LUMO_V2_INPUT_MEDIA_FORMAT, {}, 36, true, LUMO_BAD_PARAM, any_messages(), 36},
};
// clang-format on

class SetRefusal : public LiveModuleTest, public ::testing::WithParamInterface<SetCase> {};

// A previous stream is configured first, so that an unchanged configuration can be seen.
TEST_P(SetRefusal, ResultMessageAndNothingChanged) {
  const SetCase& c = GetParam();
  // None of the table's formats has 24 bits with three channels, so a format applied by mistake
  // would differ from this one. The empty event list expected below also relies on `configure`
  // leaving no recorded events behind.
  configure(24, 3, 1000, 44100);
  const alac_dec_module before = inst.state();
  // The decoder's first 24 bytes are saved by value, because copying the module struct would not
  // preserve them if `decoder` only points at them.
  std::vector<uint8_t> decoder_before(24);
  std::memcpy(decoder_before.data(), before.decoder, 24);

  // The table is const while a property entry takes a writable pointer, so each run works on its
  // own copy of the payload.
  std::vector<uint8_t> payload = c.payload;
  PropertyList list{property(c.id, c.null_data ? nullptr : payload.data(), c.actual,
                             static_cast<uint32_t>(payload.size()))};
  EXPECT_EQ(inst.set_properties(list), c.result);
  expect_messages(c.said);
  expect_events(host, {});
  EXPECT_EQ(list.entries[0].payload.actual_data_len, c.actual_after);

  const alac_dec_module& after = inst.state();
  EXPECT_EQ(std::memcmp(&after.config, &before.config, sizeof before.config), 0);
  EXPECT_EQ(std::memcmp(after.decoder, decoder_before.data(), 24), 0);
  EXPECT_TRUE(same_format(after.out_format, before.out_format));
  // A refused callback registration must leave the old function and context in place, otherwise
  // later events would go to a half-read or null target.
  EXPECT_EQ(after.event_cb.callback_fn, before.event_cb.callback_fn);
  EXPECT_EQ(after.event_cb.context, before.event_cb.context);
}

INSTANTIATE_TEST_SUITE_P(Module, SetRefusal, ::testing::ValuesIn(kSetCases), CaseName());

// The accepting side of the frame length limit: 4096 passes with the largest channel count, while
// FrameLength4097 in the table above is refused.
TEST_F(LiveModuleTest, FrameLengthOf4096IsTaken) {
  EXPECT_EQ(inst.set_imf(make_imf(16, 8, 48000, kFrameLength)), LUMO_OK);
  EXPECT_EQ(inst.state().config.samples_per_frame, kFrameLength);
}

// ---------------------------------------------------------------------------------------------
// Result flags over a setter list.

TEST_F(LiveModuleTest, SetterListFlags) {
  // Both formats have valid contents; `short_one` is short only because its entries below pass a
  // length of 2.
  lumo_v2_input_media_format good = make_imf(16, 2, 48000);
  lumo_v2_input_media_format short_one = make_imf(16, 2, 48000);
  uint8_t some[8] = {};
  {
    SCOPED_TRACE("short format, then an unhandled id");
    // A short format doesn't end the walk. The unhandled id after it is reached, which its cleared
    // length proves, and its flag is combined with the earlier one.
    PropertyList list{property(LUMO_V2_INPUT_MEDIA_FORMAT, &short_one, 2, 36),
                      property(0x7, some, 8, 8)};
    EXPECT_EQ(inst.set_properties(list), LUMO_BAD_PARAM | LUMO_UNSUPPORTED);
    EXPECT_EQ(list.entries[1].payload.actual_data_len, 0u);
  }
  {
    SCOPED_TRACE("short format, then entries that read nothing");
    // Entries that are accepted without being read leave the gathered flags alone, so the earlier
    // error survives to the end of the list.
    PropertyList list{property(LUMO_V2_INPUT_MEDIA_FORMAT, &short_one, 2, 36),
                      property(LUMO_V2_PROPERTY_10003, nullptr, 0, 0),
                      property(LUMO_V2_PROPERTY_20001, nullptr, 0, 0)};
    EXPECT_EQ(inst.set_properties(list), LUMO_BAD_PARAM);
  }
  {
    SCOPED_TRACE("short format, then a short callback: that flag alone");
    // Four bytes are too few for a callback record. This refusal returns its own flag in place of
    // the gathered ones, so the earlier `LUMO_BAD_PARAM` is lost.
    PropertyList list{property(LUMO_V2_INPUT_MEDIA_FORMAT, &short_one, 2, 36),
                      property(LUMO_V2_EVENT_CALLBACK_INFO, some, 4, 8)};
    EXPECT_EQ(inst.set_properties(list), LUMO_NEED_MORE);
  }
  {
    SCOPED_TRACE("an unhandled id ends the walk before a format");
    host.events.clear();
    // For the setter an unhandled id is final: the valid format behind it raises no events. The
    // getter differs and continues past such ids.
    PropertyList list{property(0x5, some, 8, 8), property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &good)};
    EXPECT_EQ(inst.set_properties(list), LUMO_UNSUPPORTED);
    expect_events(host, {});
  }
  {
    SCOPED_TRACE("an accepted format drops earlier flags");
    // An accepted format returns its own result at once, so the caller sees `LUMO_OK` although the
    // first entry was refused.
    PropertyList list{property(LUMO_V2_INPUT_MEDIA_FORMAT, &short_one, 2, 36),
                      property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &good)};
    EXPECT_EQ(inst.set_properties(list), LUMO_OK);
  }
  {
    SCOPED_TRACE("an empty list");
    PropertyList list;
    EXPECT_EQ(inst.set_properties(list), LUMO_OK);
  }
}

// Because the format ends the list, a callback placed after it is skipped while the call still
// reports success. The later depth change proves it: its event, 4096 x 2 x 4 = 32768, reaches the
// first host and not `other`. A host that sends both in one list must put the callback first.
TEST_F(LiveModuleTest, CallbackAfterAFormatIsNotTaken) {
  Host other;
  lumo_v2_event_callback cb = other.registration();
  lumo_v2_input_media_format imf = make_imf(16, 2, 48000);
  PropertyList list{property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &imf),
                    property_of(LUMO_V2_EVENT_CALLBACK_INFO, &cb)};
  ASSERT_EQ(inst.set_properties(list), LUMO_OK);
  host.events.clear();
  ASSERT_EQ(inst.set_bits(32), LUMO_OK);
  expect_events(host, {output_threshold(32768)});
  expect_events(other, {});
}

// The calls go straight through the function table to pass nulls that the helper methods wouldn't.
// `no_entries` claims one entry without an array, which is refused; a count of 0 with a null array
// is accepted by the getter, as `GetterListFlags` shows. These refusals raise no event and log no
// message.
TEST_F(LiveModuleTest, NullRecordsAreRefused) {
  EXPECT_EQ(inst.ops()->set_properties(inst.get(), nullptr), LUMO_BAD_PARAM);
  EXPECT_EQ(inst.ops()->get_properties(inst.get(), nullptr), LUMO_BAD_PARAM);
  PropertyList list{property(0x5, nullptr, 0, 0)};
  EXPECT_EQ(inst.ops()->set_properties(nullptr, list.get()), LUMO_BAD_PARAM);
  EXPECT_EQ(inst.ops()->get_properties(nullptr, list.get()), LUMO_BAD_PARAM);
  lumo_v2_property_list no_entries{1, nullptr};
  EXPECT_EQ(inst.ops()->set_properties(inst.get(), &no_entries), LUMO_BAD_PARAM);
  EXPECT_EQ(inst.ops()->get_properties(inst.get(), &no_entries), LUMO_BAD_PARAM);
  expect_events(host, {});
  expect_messages({});
}

// ---------------------------------------------------------------------------------------------
// The getter, one entry at a time.

struct GetCase {
  const char* name;
  uint32_t id;
  // The room offered to the getter, which it checks before writing. The real buffer in the test is
  // larger, so a write past this limit is caught rather than corrupting memory.
  uint32_t max;
  // Only 0x30002 and 0x40001 have cases that depend on the port. 0x30002 refuses a missing port,
  // and both refuse index 1, with different results. 0x40001 accepts a missing port even when the
  // index beside it is 9, so the index counts only when the port is marked valid.
  lumo_v2_port_info port_info;
  lumo_v2_result result;
  std::vector<uint8_t> answer;  // the bytes expected at data_ptr; the rest stays as filled
  // Short payloads aren't treated alike: ids 0 to 3 clear the length, while 4, 0x30002, 0x30003
  // and 0x40001 leave it at `kActualBefore`. Unhandled ids clear it.
  uint32_t actual_after;
  std::vector<Said> said;
};

// Marks bytes the getter must not touch. Property2 uses it inside an answer: it reports 8 bytes
// but writes only the last four, so the first four keep this value.
constexpr uint8_t kFill = 0xEE;
// Differs from the lengths the getter writes (0, 1, 4, 8 and 64), so an untouched length can be
// told from a written one.
constexpr uint32_t kActualBefore = 77;

std::vector<uint8_t> u32_bytes(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// The answer expected before any input format has been set: the full default output format,
// compared byte for byte.
std::vector<uint8_t> fresh_format_bytes() {
  const lumo_v2_media_format f = default_out_format();
  std::vector<uint8_t> b(sizeof f);
  std::memcpy(b.data(), &f, sizeof f);
  return b;
}

std::string bad_size(uint32_t id, uint32_t len) {
  return format("alac_dec_lumov2 Get, Param id 0x%x Bad param size %u", id, len);
}

// An empty answer means the whole buffer must still hold the fill value. It is defined above the
// table that copies it, for the same initialisation order reason as `kFmtId`.
const std::vector<uint8_t> kUntouched;

// clang-format off
const GetCase kGetCases[] = {
    {"InstanceSize", LUMO_V2_INSTANCE_SIZE, 4, {}, LUMO_OK, u32_bytes(0) /* patched */, 4, {}},
    {"InstanceSizeShort", LUMO_V2_INSTANCE_SIZE, 3, {}, LUMO_NEED_MORE, kUntouched, 0,
     {{kLevelError, bad_size(0x0, 3)}}},
    {"Property1", LUMO_V2_PROPERTY_1, 4, {}, LUMO_OK, u32_bytes(1024), 4, {}},
    {"Property1Short", LUMO_V2_PROPERTY_1, 0, {}, LUMO_NEED_MORE, kUntouched, 0,
     {{kLevelError, bad_size(0x1, 0)}}},
    {"Property2", LUMO_V2_PROPERTY_2, 8, {}, LUMO_OK, {kFill, kFill, kFill, kFill, 0, 0, 0, 0}, 8,
     {}},
    {"Property2Short", LUMO_V2_PROPERTY_2, 7, {}, LUMO_NEED_MORE, kUntouched, 0,
     {{kLevelError, bad_size(0x2, 7)}}},
    {"Property3", LUMO_V2_PROPERTY_3, 1, {}, LUMO_OK, {0}, 1, {}},
    {"Property3Short", LUMO_V2_PROPERTY_3, 0, {}, LUMO_NEED_MORE, kUntouched, 0,
     {{kLevelError, bad_size(0x3, 0)}}},
    {"Property4", LUMO_V2_PROPERTY_4, 1, {}, LUMO_OK, {1}, 1, {}},
    {"Property4Short", LUMO_V2_PROPERTY_4, 0, {}, LUMO_NEED_MORE, kUntouched, kActualBefore,
     {{kLevelError, bad_size(0x4, 0)}}},
    {"Property30002Input", LUMO_V2_PROPERTY_30002, 4, port(true, true), LUMO_OK, u32_bytes(131072),
     4, {}},
    {"Property30002Output", LUMO_V2_PROPERTY_30002, 4, port(true, false), LUMO_OK,
     u32_bytes(131072), 4, {}},
    {"Property30002Short", LUMO_V2_PROPERTY_30002, 3, port(true, true), LUMO_NEED_MORE, kUntouched,
     kActualBefore, {{kLevelError, bad_size(0x30002, 3)}}},
    {"Property30002NoPort", LUMO_V2_PROPERTY_30002, 4, port(false, true), LUMO_BAD_PARAM,
     kUntouched, kActualBefore, {{kLevelError, "alac_lumov2 get, port id not valid"}}},
    {"Property30002PortOne", LUMO_V2_PROPERTY_30002, 4, port(true, false, 1), LUMO_BAD_PARAM,
     kUntouched, kActualBefore,
     {{kLevelError, "alac_dec_lumov2 Get, Param id 0x30002 max input port is 1. asking for 1"}}},
    {"Property30003", LUMO_V2_PROPERTY_30003, 4, {}, LUMO_OK, u32_bytes(60), 4, {}},
    {"Property30003Short", LUMO_V2_PROPERTY_30003, 3, {}, LUMO_NEED_MORE, kUntouched, kActualBefore,
     {{kLevelError, "alac_lumov2 get,param id 0x30003, bad param size 3"}}},
    {"OutputFormat", LUMO_V2_OUTPUT_MEDIA_FORMAT, 64, port(true, false), LUMO_OK,
     fresh_format_bytes(), 64, {}},
    {"OutputFormatNoPort", LUMO_V2_OUTPUT_MEDIA_FORMAT, 64, port(false, true, 9), LUMO_OK,
     fresh_format_bytes(), 64, {}},
    {"OutputFormatInputPort", LUMO_V2_OUTPUT_MEDIA_FORMAT, 64, port(true, true), LUMO_OK,
     fresh_format_bytes(), 64, {}},
    {"OutputFormatShort", LUMO_V2_OUTPUT_MEDIA_FORMAT, 63, port(true, false), LUMO_NEED_MORE,
     kUntouched, kActualBefore, {{kLevelError, bad_size(0x40001, 63)}}},
    {"OutputFormatPortOne", LUMO_V2_OUTPUT_MEDIA_FORMAT, 64, port(true, false, 1), LUMO_FAILED,
     kUntouched, kActualBefore,
     {{kLevelError,
       "alac_dec_lumov2 Get, failed to get Param id 0x40001 due to invalid/unexpected values"}}},
    {"Id5", 0x5, 16, {}, LUMO_UNSUPPORTED, kUntouched, 0,
     {{kLevelInfo, "alac_dec_lumov2 Get property for 0x5. Not supported."}}},
    {"Id6", 0x6, 16, {}, LUMO_UNSUPPORTED, kUntouched, 0,
     {{kLevelInfo, "alac_dec_lumov2 Get property for 0x6. Not supported."}}},
    {"SetOnlyId", LUMO_V2_INPUT_MEDIA_FORMAT, 64, {}, LUMO_UNSUPPORTED, kUntouched, 0,
     {{kLevelInfo, "alac_dec_lumov2 Get property for 0x10004. Not supported."}}},
    {"KnownLowByteUnknownHighBits", 0x10000, 4, {}, LUMO_UNSUPPORTED, kUntouched, 0,
     {{kLevelInfo, "alac_dec_lumov2 Get property for 0x10000. Not supported."}}},
    {"KnownHighBitsUnknownLowByte", 0x30001, 4, {}, LUMO_UNSUPPORTED, kUntouched, 0,
     {{kLevelInfo, "alac_dec_lumov2 Get property for 0x30001. Not supported."}}},
};
// clang-format on

class GetAnswer : public LiveModuleTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetAnswer, WritesOnlyTheAnswer) {
  const GetCase& c = GetParam();
  std::vector<uint8_t> want = c.answer;
  // The size is only known by asking the module, so the table holds a placeholder. Checking the
  // result as well keeps the short case expecting an untouched buffer.
  if (c.id == LUMO_V2_INSTANCE_SIZE && c.result == LUMO_OK)
    want = u32_bytes(Instance::instance_size());
  // Larger than the longest answer, 64 bytes, so at least 32 fill bytes follow it and would reveal
  // an overrun.
  constexpr size_t kRoom = 96;
  std::vector<uint8_t> payload(kRoom, kFill);
  PropertyList list{property(c.id, payload.data(), kActualBefore, c.max, c.port_info)};
  EXPECT_EQ(inst.get_properties(list), c.result);
  EXPECT_EQ(list.entries[0].payload.actual_data_len, c.actual_after);
  std::vector<uint8_t> expected(kRoom, kFill);
  std::copy(want.begin(), want.end(), expected.begin());
  EXPECT_EQ(payload, expected);
  expect_messages(c.said);
}

INSTANTIATE_TEST_SUITE_P(Module, GetAnswer, ::testing::ValuesIn(kGetCases), CaseName());

// Payloads whose length passes but whose data_ptr is null: refused, nothing written.
TEST_F(LiveModuleTest, NullPayloadDataIsRefused) {
  // Each length is large enough to pass the size check, and the two port-dependent ids get a valid
  // port. Otherwise an earlier refusal could return before the null pointer is noticed, and for a
  // bad port on 0x30002 with the very same result.
  const struct {
    uint32_t id;
    uint32_t max;
    lumo_v2_port_info port_info;
  } cases[] = {{LUMO_V2_INSTANCE_SIZE, 4, {}},
               {LUMO_V2_PROPERTY_1, 4, {}},
               {LUMO_V2_PROPERTY_2, 8, {}},
               {LUMO_V2_PROPERTY_3, 1, {}},
               {LUMO_V2_PROPERTY_4, 1, {}},
               {LUMO_V2_INTERFACE_EXTENSIONS, 24, {}},
               {LUMO_V2_PROPERTY_30002, 4, port(true, true)},
               {LUMO_V2_PROPERTY_30003, 4, {}},
               {LUMO_V2_OUTPUT_MEDIA_FORMAT, 64, port(true, false)}};
  for (const auto& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id));
    PropertyList list{property(c.id, nullptr, kActualBefore, c.max, c.port_info)};
    EXPECT_EQ(inst.get_properties(list), LUMO_BAD_PARAM);
  }
}

TEST_F(LiveModuleTest, GetterListFlags) {
  uint8_t room[64] = {};
  {
    SCOPED_TRACE("unhandled, then a short instance size");
    // The getter walks past an unhandled id, so both flags arrive together. `room` can be shared
    // because neither entry writes an answer.
    PropertyList list{property(0x5, room, 0, 4), property(LUMO_V2_INSTANCE_SIZE, room, 0, 2)};
    EXPECT_EQ(inst.get_properties(list), LUMO_UNSUPPORTED | LUMO_NEED_MORE);
  }
  {
    SCOPED_TRACE("unhandled, then an empty flag payload: that flag replaces");
    // This refusal overwrites the gathered flags instead of adding to them, unlike the short
    // instance size above.
    PropertyList list{property(0x5, room, 0, 4), property(LUMO_V2_PROPERTY_4, room, 0, 0)};
    EXPECT_EQ(inst.get_properties(list), LUMO_NEED_MORE);
  }
  {
    SCOPED_TRACE("short extensions accumulate and the walk goes on");
    uint32_t p1 = 0;
    // Three bytes can't hold the extension count, yet the walk continues: `p1` behind it is filled
    // with 1024. The last entry is unhandled too and repeats a flag that is already set.
    PropertyList list{property(0x5, room, 0, 4), property(LUMO_V2_INTERFACE_EXTENSIONS, room, 0, 3),
                      property(LUMO_V2_PROPERTY_1, &p1, 0, 4), property(0x6, room, 0, 4)};
    EXPECT_EQ(inst.get_properties(list), LUMO_UNSUPPORTED | LUMO_NEED_MORE);
    EXPECT_EQ(p1, 1024u);
  }
  {
    SCOPED_TRACE("a short instance size ends the walk");
    uint32_t p1 = 0;
    // Here `p1` stays 0 because the entry behind the short one isn't reached, in contrast to the
    // short extensions above.
    PropertyList list{property(LUMO_V2_INSTANCE_SIZE, room, 0, 2),
                      property(LUMO_V2_PROPERTY_1, &p1, 0, 4)};
    EXPECT_EQ(inst.get_properties(list), LUMO_NEED_MORE);
    EXPECT_EQ(p1, 0u);
  }
  {
    SCOPED_TRACE("unhandled, then a port error: that flag replaces");
    PropertyList list{property(0x5, room, 0, 4),
                      property(LUMO_V2_PROPERTY_30002, room, 0, 4, port(false, true))};
    EXPECT_EQ(inst.get_properties(list), LUMO_BAD_PARAM);
  }
  {
    SCOPED_TRACE("an empty list is not read");
    lumo_v2_property_list empty{0, nullptr};
    EXPECT_EQ(inst.ops()->get_properties(inst.get(), &empty), LUMO_OK);
  }
}

// The output depth is changed after the format this time. `bits_per_sample` becomes 32 while
// `q_factor` stays 27, since it follows the 24-bit coded depth. A single channel gets type 3.
TEST_F(LiveModuleTest, OutputFormatOfAConfiguredStream) {
  ASSERT_EQ(inst.set_imf(make_imf(24, 1, 22050)), LUMO_OK);
  ASSERT_EQ(inst.set_bits(32), LUMO_OK);
  lumo_v2_media_format want = default_out_format();
  want.num_channels = 1;
  want.bits_per_sample = 32;
  want.q_factor = 27;
  want.sample_rate = 22050;
  want.channel_type[0] = 3;
  EXPECT_TRUE(same_format(inst.out_format(), want));
}

// ---------------------------------------------------------------------------------------------
// Interface extensions.

struct ExtensionList {
  // The count with its entries directly behind it, as the getter reads them from one payload. On a
  // 32-bit target that is 4 + 2 x 20 = 44 bytes, so TooManyForThePayload, with 43, falls one byte
  // short of two entries.
  lumo_v2_intf_extn_list head;
  lumo_v2_intf_extn entries[2];
};

struct ExtensionCase {
  const char* name;
  uint32_t ids[2];
  uint32_t num;
  uint32_t max;           // the property's max_data_len
  uint32_t payload_room;  // max_data_len of the first extension's payload; 0: null data_ptr
  lumo_v2_result result;
  // 0x55 stands for an entry the getter didn't reach, either because it lies past the count or
  // because the whole list was refused.
  std::vector<uint8_t> supported;  // is_supported after the call, per entry
  // A known extension is answered by writing 1 into byte 6 of its own payload, but only if that
  // payload has a pointer and room for 8 bytes. Without them the extension is still reported as
  // supported.
  bool byte6_set;
  std::vector<Said> said;
};

// Logged for each entry examined, whether or not it is supported. When the extension's payload is
// too small, this line still follows the complaint about the size.
std::string ext_answer(uint32_t id, int supported) {
  return format("LUMOv2 AAC_DEC: LUMO_V2_INTERFACE_EXTENSIONS intf_ext = 0x%x, is_supported = %d",
                id, supported);
}

// The smallest count whose payload size wraps in 32 bits: 0x0CCCCCCD on the 32-bit target.
constexpr uint32_t kWrappingCount =
    static_cast<uint32_t>((uint64_t{1} << 32) / sizeof(lumo_v2_intf_extn) + 1);

// clang-format off
const ExtensionCase kExtensionCases[] = {
    {"KnownThenUnknown", {LUMO_V2_INTF_EXTN_10925, 0x1}, 2, sizeof(ExtensionList), 8, LUMO_OK,
     {1, 0}, true, {{kLevelInfo, ext_answer(0x10925, 1)}, {kLevelInfo, ext_answer(0x1, 0)}}},
    {"SmallExtensionPayload", {LUMO_V2_INTF_EXTN_10925, 0x1}, 1, sizeof(ExtensionList), 7, LUMO_OK,
     {1, 0x55}, false,
     {{kLevelInfo,
        "LUMOv2 AAC_DEC: LUMO_V2_INTERFACE_EXTENSIONS insufficient payload size for intf_extn "
        "0x10925"},
       {kLevelInfo, ext_answer(0x10925, 1)}}},
    {"NullExtensionPayload", {LUMO_V2_INTF_EXTN_10925, 0x1}, 1, sizeof(ExtensionList), 0, LUMO_OK,
     {1, 0x55}, false, {{kLevelInfo, ext_answer(0x10925, 1)}}},
    {"NoExtensions", {LUMO_V2_INTF_EXTN_10925, 0x1}, 0, offsetof(ExtensionList, entries), 8,
     LUMO_OK, {0x55, 0x55}, false, {}},
    {"ShortPayload", {LUMO_V2_INTF_EXTN_10925, 0x1}, 1, 3, 8, LUMO_NEED_MORE, {0x55, 0x55}, false,
     {{kLevelError, "LUMOv2 AAC_DEC: LUMO_V2_INTERFACE_EXTENSIONS Bad param size 3"}}},
    {"TooManyForThePayload", {LUMO_V2_INTF_EXTN_10925, 0x1}, 2, 43, 8, LUMO_NEED_MORE, {0x55, 0x55},
     false, {{kLevelError, "LUMOv2 AAC_DEC: LUMO_V2_INTERFACE_EXTENSIONS invalid param size 43"}}},
    // 4 + 20 x 0x0CCCCCCD is 8 in 32-bit arithmetic: the count must not wrap into a fit.
    {"CountThatWraps", {LUMO_V2_INTF_EXTN_10925, 0x1}, kWrappingCount, sizeof(ExtensionList), 8,
     LUMO_NEED_MORE, {0x55, 0x55}, false,
     {{kLevelError, format("LUMOv2 AAC_DEC: LUMO_V2_INTERFACE_EXTENSIONS invalid param size %u",
       static_cast<unsigned>(sizeof(ExtensionList)))}}},
};
// clang-format on

class InterfaceExtensions : public LiveModuleTest,
                            public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(InterfaceExtensions, MarksSupportAndTouchesNoLength) {
  const ExtensionCase& c = GetParam();
  static_assert(sizeof(void*) != 4 || sizeof(ExtensionList) == 44, "");
  // The list lives in an exact-size block, so that a walk past it faults.
  GuardedBlock block(sizeof(ExtensionList));
  ExtensionList* list_data = reinterpret_cast<ExtensionList*>(block.data());
  std::memset(list_data, 0, sizeof *list_data);
  // The count is whatever the case claims, while the block holds two entries. With
  // `kWrappingCount` the getter has to refuse before it walks, or it would run off the block.
  list_data->head.num_extensions = c.num;
  uint8_t ext_payload[8];
  std::memset(ext_payload, 0x33, sizeof ext_payload);
  for (size_t i = 0; i < 2; ++i) {
    list_data->entries[i].id = c.ids[i];
    list_data->entries[i].is_supported = 0x55;
  }
  // Only the first entry gets a payload; the second keeps the null pointer and zero lengths from
  // the memset. The length 5 is a marker that the getter must leave alone.
  list_data->entries[0].payload = {c.payload_room != 0 ? ext_payload : nullptr, 5, c.payload_room};

  // The length 12 must survive on success as well as on refusal. For this property the host can't
  // learn from `actual_data_len` how much was answered; it has to read `is_supported`.
  PropertyList list{property(LUMO_V2_INTERFACE_EXTENSIONS, list_data, 12, c.max)};
  EXPECT_EQ(inst.get_properties(list), c.result);
  EXPECT_EQ(list.entries[0].payload.actual_data_len, 12u);
  EXPECT_EQ(list_data->entries[0].payload.actual_data_len, 5u);
  EXPECT_EQ(list_data->entries[0].is_supported, c.supported[0]);
  EXPECT_EQ(list_data->entries[1].is_supported, c.supported[1]);
  for (size_t i = 0; i < sizeof ext_payload; ++i) {
    // Byte 6 is the only byte the getter may change. In SmallExtensionPayload the offered room is
    // 7, which would include that byte, yet it must stay 0x33 because the check is for the full 8
    // bytes.
    const uint8_t want = (i == 6 && c.byte6_set) ? 1 : 0x33;
    EXPECT_EQ(ext_payload[i], want) << "extension payload byte " << i;
  }
  expect_messages(c.said);
}

INSTANTIATE_TEST_SUITE_P(Module, InterfaceExtensions, ::testing::ValuesIn(kExtensionCases),
                         CaseName());

}  // namespace
}  // namespace module_host
