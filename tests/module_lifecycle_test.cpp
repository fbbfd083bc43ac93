// Creation and end of module instances through the exported entries, with the events that
// init raises, the heap blocks it takes and gives back, and the static query.
#include <cstring>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace module_host {
namespace {

// Creates and ends module instances through the exported entries and checks what is left behind:
// heap blocks held, state fields, events delivered to the host and logged messages. The usual path
// is a property list passed to init, which raises events that the host records or refuses; a
// failure on the way must end with no blocks and a null operation table. The hooks count and
// refuse allocations and collect messages, so tests clear those records before the step they
// measure. The table pointer has to be copied before end, which clears it in the instance.
constexpr uint32_t kChannelRegionBytes = 4 * kFrameLength;

TEST_F(ModuleTest, InstanceSizeIsTheStateSize) {
  const uint32_t size = Instance::instance_size();
  // The state holds pointers, so its size is fixed for 32-bit builds alone; with wider pointers
  // the announced size must at least cover the struct.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(size, kInstanceSize32);
  } else {
    EXPECT_GE(size, sizeof(alac_dec_module));
  }
}

TEST_F(ModuleTest, InitWithNullInstanceAllocatesNothing) {
  EXPECT_EQ(loaded().init(nullptr, nullptr), LUMO_BAD_PARAM);
  EXPECT_EQ(hooks().allocation_count(), 0u);
  expect_messages({});
}

// A successful init lays out the whole state: heap blocks, work regions, defaults, the
// callback, the event bookkeeping, and clears exactly the announced size.
TEST_F(ModuleTest, InitLaysOutTheStateInTheAnnouncedSize) {
  Instance inst;
  ASSERT_EQ(inst.init_with(host), LUMO_OK);
  const alac_dec_module& s = inst.state();
  ASSERT_NE(s.ops, nullptr);
  EXPECT_NE(s.ops->process, nullptr);
  EXPECT_NE(s.ops->get_properties, nullptr);

  ASSERT_EQ(hooks().allocation_count(), 2u);
  EXPECT_EQ(hooks().allocation_at(0)->bytes, kWorkBlockBytes);
  EXPECT_EQ(hooks().allocation_at(0)->heap_id, 0u);
  EXPECT_EQ(hooks().allocation_at(1)->heap_id, 0u);
  EXPECT_EQ(blocks_held(), 2u);

  ASSERT_NE(s.work_block, nullptr);
  ASSERT_NE(s.decoder, nullptr);
  EXPECT_EQ(s.work_buf_1, s.work_block + kChannelRegionBytes);
  EXPECT_EQ(s.work_buf_2, s.work_block + 2 * kChannelRegionBytes);
  // The third buffer shares the second's region, so writing one overwrites the other.
  EXPECT_EQ(s.work_buf_3, s.work_buf_2);

  EXPECT_EQ(s.event_cb.callback_fn, &Host::on_event);
  EXPECT_EQ(s.event_cb.context, &host);
  EXPECT_TRUE(same_format(s.out_format, default_out_format()));
  EXPECT_EQ(s.kpps, kKpps);
  EXPECT_EQ(s.bw_pending, 0u);
  EXPECT_EQ(s.bandwidth, kBwBase);
  // Everything but the frame length starts at zero, and memcmp checks the whole config in one go.
  StreamConfig fresh{};
  fresh.samples_per_frame = kFrameLength;
  EXPECT_EQ(std::memcmp(&s.config, &fresh, sizeof fresh), 0);
  EXPECT_EQ(s.config_tail, 0u);

  // The loops check both sides of the announced size: from spare up to it the bytes must be zero,
  // and the slack after it must still hold the canary, so that a clear that stops early or runs on
  // is caught.
  const uint32_t size = Instance::instance_size();
  for (size_t i = offsetof(alac_dec_module, spare); i < size; ++i) {
    EXPECT_EQ(inst.bytes()[i], 0) << "byte " << i << " of the cleared instance";
  }
  for (size_t i = size; i < size + Instance::kSlackBytes; ++i) {
    ASSERT_EQ(inst.bytes()[i], Instance::kCanary) << "byte " << i << " past the instance size";
  }
}

// No callback registered: the events fall due with no host listening and count as accepted.
TEST_F(ModuleTest, InitWithoutCallbackSucceeds) {
  Instance inst;
  ASSERT_EQ(inst.init(nullptr), LUMO_OK);
  EXPECT_NE(inst.ops(), nullptr);
  EXPECT_EQ(blocks_held(), 2u);
  EXPECT_TRUE(same_format(inst.out_format(), default_out_format()));
  PropertyList empty;
  EXPECT_EQ(inst.set_properties(empty), LUMO_OK);
  // A later stereo format finds 1,048,576 already announced.
  lumo_v2_event_callback cb = host.registration();
  lumo_v2_input_media_format imf = make_imf(16, 2, 48000);
  // The callback entry stands first, so that the format's events find a host to receive them.
  PropertyList list{property_of(LUMO_V2_EVENT_CALLBACK_INFO, &cb),
                    property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &imf)};
  EXPECT_EQ(inst.set_properties(list), LUMO_OK);
  // Two channels of 4096 samples at 2 bytes make the output threshold 16384; the input threshold
  // is 16 higher. No bandwidth event is expected, as the value has not changed.
  expect_events(host, {input_threshold(16400), output_threshold(16384), out_format_change(2)});
}

struct InitCase {
  const char* name;
  bool callback_first;  // the callback registration opens the list, else it follows the rest
  std::vector<lumo_v2_input_media_format> formats;
  uint32_t extra_id;  // 0: none; else one more entry with this id and an empty payload
  lumo_v2_result result;
  std::vector<Raised> events;
};

// clang-format off
const InitCase kInitCases[] = {
    {"CallbackOnly", true, {}, 0, LUMO_OK, {kpps(), bandwidth(kBwBase)}},
    // The format's 1,048,576 is the value init asks again: that second raise is suppressed.
    {"StereoAt48k", true, {make_imf(16, 2, 48000)}, 0, LUMO_OK,
     {input_threshold(16400), output_threshold(16384), out_format_change(2), bandwidth(kBwBase),
       kpps()}},
    {"SixChannelsAt48k", true, {make_imf(16, 6, 48000)}, 0, LUMO_OK,
     {input_threshold(49200), output_threshold(49152), out_format_change(6), bandwidth(kBwMulti),
       kpps(), bandwidth(kBwBase)}},
    // Entries after an accepted input format are not looked at: no callback is ever registered.
    {"CallbackAfterTheFormat", false, {make_imf(16, 2, 48000)}, 0, LUMO_OK, {}},
    {"UnsupportedIdentifier", true, {}, 0x5, LUMO_UNSUPPORTED, {}},
    {"BadDepth", true, {make_imf(20, 2, 48000)}, 0, LUMO_BAD_PARAM, {}},
};
// clang-format on

class InitEvents : public ModuleTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitEvents, RaisesInOrderAndHoldsBlocksOnlyWhenLive) {
  const InitCase& c = GetParam();
  lumo_v2_event_callback cb = host.registration();
  // The entries are built from the addresses of these locals, so the formats are copied out of the
  // const case and the copy must not grow once the loop below has run.
  std::vector<lumo_v2_input_media_format> formats = c.formats;
  PropertyList list;
  if (c.callback_first) list.entries.push_back(property_of(LUMO_V2_EVENT_CALLBACK_INFO, &cb));
  for (lumo_v2_input_media_format& f : formats) {
    list.entries.push_back(property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &f));
  }
  if (c.extra_id != 0) list.entries.push_back(property(c.extra_id, nullptr, 0, 0));
  // Placed last, the callback comes too late: the accepted format ends the walk and the case
  // expects no events.
  if (!c.callback_first) list.entries.push_back(property_of(LUMO_V2_EVENT_CALLBACK_INFO, &cb));

  Instance inst;
  EXPECT_EQ(inst.init(list.get()), c.result);
  expect_events(host, c.events);
  const bool live = c.result == LUMO_OK;
  EXPECT_EQ(inst.ops() != nullptr, live);
  EXPECT_EQ(blocks_held(), live ? 2u : 0u);
  if (!live) {
    EXPECT_EQ(inst.state().work_block, nullptr);
    EXPECT_EQ(inst.state().decoder, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Module, InitEvents, ::testing::ValuesIn(kInitCases), CaseName());

// The frame length that an init-time format announces reaches the decoder; the module's own
// copy returns to the work buffers' 4096.
TEST_F(ModuleTest, InitRestoresTheModuleFrameLength) {
  Instance inst;
  lumo_v2_input_media_format imf = make_imf(16, 2, 44100, 1024);
  ASSERT_EQ(inst.init_with(host, {property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &imf)}), LUMO_OK);
  EXPECT_EQ(inst.state().config.samples_per_frame, kFrameLength);
  EXPECT_EQ(inst.state().config.channel_count, 2);
  EXPECT_EQ(inst.state().config_tail, imf.config_tail);
  // The decoder keeps its config in its first bytes; copying them out avoids relying on its type.
  StreamConfig in_decoder{};
  std::memcpy(&in_decoder, inst.state().decoder, sizeof in_decoder);
  EXPECT_EQ(in_decoder.samples_per_frame, 1024u);
  // Bytes 4 to 23 of the decoder's config must equal bytes 12 to 31 of the format record, so both
  // layouts have to run in parallel over these 20 bytes.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&in_decoder) + 4,
                        reinterpret_cast<const uint8_t*>(&imf) + 12, 20),
            0);
}

// Each allocation that init makes, refused in turn: nothing is held afterwards, and init makes
// exactly two.
TEST_F(ModuleTest, InitFailingAtEachAllocationHoldsNothing) {
  uint32_t n = 1;
  // Refusing allocation 1, then 2, must fail init; with n = 3 the refusal is not reached and init
  // succeeds, which ends the loop and shows that it makes two.
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " refused");
    // The reset comes before arming the refusal, so that n counts from this round's first
    // allocation; the host is shared by the rounds and needs clearing too.
    hooks().reset_allocations();
    hooks().fail_allocation(n);
    host.events.clear();
    Instance inst;
    const lumo_v2_result r = inst.init_with(host);
    if (r == LUMO_OK) break;
    EXPECT_EQ(r, LUMO_NO_MEMORY);
    EXPECT_EQ(blocks_held(), 0u);
    EXPECT_EQ(inst.ops(), nullptr);
    EXPECT_EQ(inst.state().work_block, nullptr);
    EXPECT_EQ(inst.state().decoder, nullptr);
    // No event may go out before both blocks are held.
    expect_events(host, {});
    ASSERT_LT(n, 10u);
  }
  EXPECT_EQ(n, 3u) << "init takes exactly two heap blocks";
}

struct RefusalCase {
  const char* name;
  uint32_t refused;
  // Both events appear in either case: refusing KPPS does not keep the bandwidth event from being
  // raised, and init reports the failure afterwards.
  std::vector<Raised> events;
  std::vector<Said> said;
};

// clang-format off
const RefusalCase kRefusalCases[] = {
    {"Kpps", LUMO_V2_EVENT_KPPS_CHANGE, {kpps(), bandwidth(kBwBase)},
     {{kLevelError, "alac_dec_lumov2 Failed to raise event for KPPS change"},
       {kLevelInfo, "alac_dec_lumov2 raised event for bw change 0 1048576"}}},
    {"Bandwidth", LUMO_V2_EVENT_BW_CHANGE, {kpps(), bandwidth(kBwBase)},
     {{kLevelInfo, "alac_dec_lumov2 raised event for KPPS change 50000"},
       {kLevelError, "alac_dec_lumov2 Failed to raise event for bandwidth change"}}},
};
// clang-format on

class InitRefusal : public ModuleTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InitRefusal, FailsAndGivesBackBothBlocks) {
  const RefusalCase& c = GetParam();
  host.refuse(c.refused);
  Instance inst;
  EXPECT_EQ(inst.init_with(host), LUMO_FAILED);
  expect_events(host, c.events);
  expect_messages(c.said);
  EXPECT_EQ(inst.ops(), nullptr);
  EXPECT_EQ(blocks_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Module, InitRefusal, ::testing::ValuesIn(kRefusalCases), CaseName());

TEST_F(ModuleTest, RefusedThresholdInTheInitListFailsInit) {
  host.refuse(LUMO_V2_EVENT_THRESHOLD_CHANGE);
  lumo_v2_input_media_format imf = make_imf(16, 2, 48000);
  Instance inst;
  EXPECT_EQ(inst.init_with(host, {property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &imf)}), LUMO_FAILED);
  // Unlike init's own two events, a refusal within the list stops at once: the output threshold
  // and the format change do not follow.
  expect_events(host, {input_threshold(16400)});
  EXPECT_EQ(blocks_held(), 0u);
}

TEST_F(ModuleTest, EndTwiceReleasesOnceAndLogsTwice) {
  Instance inst;
  ASSERT_EQ(inst.init_with(host), LUMO_OK);
  hooks().clear_messages();
  // Both are saved first, because end sets the instance's table to null and the second call still
  // has to go through it.
  lumo_v2_instance* raw = inst.get();
  const lumo_v2_ops* ops = inst.ops();
  EXPECT_EQ(ops->end(raw), LUMO_OK);
  EXPECT_EQ(blocks_held(), 0u);
  EXPECT_EQ(inst.ops(), nullptr);
  EXPECT_EQ(inst.state().decoder, nullptr);
  EXPECT_EQ(inst.state().work_block, nullptr);
  EXPECT_EQ(ops->end(raw), LUMO_OK);
  EXPECT_EQ(blocks_held(), 0u);
  expect_messages(
      {{kLevelInfo, "alac_dec_lumov2 End done"}, {kLevelInfo, "alac_dec_lumov2 End done"}});
  hooks().clear_messages();
  // A null instance is accepted but logs nothing, whereas an ended one logs again.
  EXPECT_EQ(ops->end(nullptr), LUMO_OK);
  expect_messages({});
}

// An ended instance has no decoder: its output format is not available, through the table as
// the host kept it.
TEST_F(ModuleTest, EndedInstanceHasNoOutputFormat) {
  Instance inst;
  ASSERT_EQ(inst.init_with(host), LUMO_OK);
  const lumo_v2_ops* ops = inst.ops();
  ASSERT_EQ(ops->end(inst.get()), LUMO_OK);
  hooks().clear_messages();
  lumo_v2_media_format f{};
  PropertyList list{property_of(LUMO_V2_OUTPUT_MEDIA_FORMAT, &f, port(true, false))};
  EXPECT_EQ(ops->get_properties(inst.get(), list.get()), LUMO_FAILED);
  expect_messages(
      {{kLevelError,
        "alac_dec_lumov2 Get, failed to get Param id 0x40001 due to invalid/unexpected values"}});
}

// Only init takes heap memory: a working instance holds its two blocks and asks for no more.
TEST_F(LiveModuleTest, OperationsAllocateNothing) {
  // Drops the count left by the fixture's init; the two blocks themselves stay held, as the last
  // check shows.
  hooks().reset_allocations();
  configure(24, 2, 4);
  ASSERT_EQ(inst.set_bits(32), LUMO_OK);
  std::vector<uint8_t> frame = verbatim_frame(24, {{1, 2, 3, 4}, {5, 6, 7, 8}});
  // Four samples, two channels, 4 bytes an item: 32 bytes, exactly the room that 32-bit output
  // needs.
  std::vector<uint8_t> out(4 * 2 * 4);
  Streams io(frame.data(), static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size()),
             out.data(), static_cast<uint32_t>(out.size()), false);
  ASSERT_EQ(io.run(inst), LUMO_OK);
  inst.out_format();
  EXPECT_EQ(hooks().allocation_count(), 0u);
  EXPECT_EQ(blocks_held(), 2u);
}

// The static query, without an instance, in one list: every answer, then the output format
// fails and ends the walk.
TEST_F(ModuleTest, StaticQueryAnswersTheConstants) {
  EXPECT_EQ(loaded().get_static_properties(nullptr, nullptr), LUMO_OK);

  // Start values differ from the expected answers, so that a skipped write shows. The first word
  // of p2 must keep its pattern while the second becomes 0.
  uint32_t size = 0, p1 = 0, p2[2] = {0x11111111u, 0x22222222u}, p30002 = 0, p30003 = 0;
  uint8_t p3 = 0xEE, p4 = 0xEE;
  // The entry has to lie directly behind the count, as the payload is one block of head and
  // entries.
  struct {
    lumo_v2_intf_extn_list head;
    lumo_v2_intf_extn entry;
  } extensions{};
  extensions.head.num_extensions = 1;
  extensions.entry.id = LUMO_V2_INTF_EXTN_10925;
  lumo_v2_media_format fmt{};
  uint32_t after = 0x33333333u;
  // The third argument is the length before the call and the fourth the room. Starting at 99 and 9
  // instead of 0 reveals whether the query wrote a length there.
  PropertyList list{property(LUMO_V2_INSTANCE_SIZE, &size, 0, 4),
                    property(LUMO_V2_PROPERTY_1, &p1, 0, 4),
                    property(LUMO_V2_PROPERTY_2, p2, 0, 8),
                    property(LUMO_V2_PROPERTY_3, &p3, 0, 1),
                    property(LUMO_V2_PROPERTY_4, &p4, 0, 1),
                    property(LUMO_V2_INTERFACE_EXTENSIONS, &extensions, 99, sizeof extensions),
                    property(LUMO_V2_PROPERTY_30002, &p30002, 0, 4, port(true, true)),
                    property(LUMO_V2_PROPERTY_30003, &p30003, 0, 4),
                    property(LUMO_V2_OUTPUT_MEDIA_FORMAT, &fmt, 0, 64, port(true, false)),
                    property(LUMO_V2_PROPERTY_1, &after, 9, 4)};
  // A count of 7 with a null pointer would fault if this list were walked, so the first argument
  // must go unread.
  lumo_v2_property_list unread{7, nullptr};
  EXPECT_EQ(loaded().get_static_properties(&unread, list.get()), LUMO_FAILED);
  EXPECT_EQ(size, Instance::instance_size());
  EXPECT_EQ(p1, 1024u);
  EXPECT_EQ(p2[0], 0x11111111u);
  EXPECT_EQ(p2[1], 0u);
  EXPECT_EQ(p3, 0);
  EXPECT_EQ(p4, 1);
  EXPECT_EQ(extensions.entry.is_supported, 1);
  EXPECT_EQ(p30002, 131072u);
  EXPECT_EQ(p30003, 60u);
  // Answered entries report the size of their value, except the extension list, which keeps the 99
  // it came with.
  const uint32_t lengths[] = {4, 4, 8, 1, 1, 99, 4, 4};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(list.entries[i].payload.actual_data_len, lengths[i]) << "entry " << i;
  }
  EXPECT_EQ(list.entries[9].payload.actual_data_len, 9u) << "the walk stops at the failure";
  EXPECT_EQ(after, 0x33333333u);
  const std::vector<Message> said = messages();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back().level, kLevelError);
  EXPECT_EQ(said.back().text,
            "alac_dec_lumov2 Get, failed to get Param id 0x40001 due to invalid/unexpected values");
}

}  // namespace
}  // namespace module_host
