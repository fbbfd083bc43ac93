// Frame processing through the operation table: output conversions with their lengths,
// admission of the input, incomplete and failing frames, and the bounds of both buffers. Input
// and output live in exact-size guarded blocks, so that any access past them faults.
#include <cstring>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace module_host {
namespace {

using Channels = std::vector<std::vector<int32_t>>;

// Runs frames through the process entry and compares the result code, the consumed and produced
// lengths, the output words and the log. A test sets the format and, where needed, the output
// bits, encodes samples into a frame, copies it into an exact-size input block and hands both
// blocks over in a Streams record, which carries the two lengths back. The format has to come
// before the frame, as decoding without one fails. The output block starts filled with a pattern
// and its length with a marker, so a call that must leave them alone can be told from one that
// wrote.
constexpr uint8_t kOutFill = 0xCC;
// 57005 is more than the largest output here, 8192 bytes, so a real length cannot be mistaken for
// it.
constexpr uint32_t kAsPassed = 0xDEAD;  // the output actual_data_len that Streams hands over

// Bytes per item that the output buffer must hold before any narrowing.
uint32_t room_per_item(uint8_t sample_bits, uint32_t out_bits) {
  // 24-bit samples need 4 bytes even when the output is 16-bit, because they are decoded wide and
  // narrowed in place; the narrower result then fills half the room. 16-bit samples need 4 only
  // when more than 16 bits are asked.
  return sample_bits == 24 || out_bits > 16 ? 4 : 2;
}

// A guarded copy of the bytes, exactly their size.
struct Input {
  // keep cuts the frame short; the default takes it whole. The block ends where the copied bytes
  // end, so reading on faults.
  explicit Input(const std::vector<uint8_t>& bytes, size_t keep = SIZE_MAX)
      : block(keep < bytes.size() ? keep : bytes.size()) {
    std::memcpy(block.data(), bytes.data(), block.size());
  }
  uint32_t size() const { return static_cast<uint32_t>(block.size()); }
  GuardedBlock block;
};

struct Output {
  explicit Output(size_t size) : block(size) { std::memset(block.data(), kOutFill, size); }
  bool untouched() {
    for (size_t i = 0; i < block.size(); ++i) {
      if (block.data()[i] != kOutFill) return false;
    }
    return true;
  }
  // The value is zero-extended and its low bytes are copied, which presumes a little-endian host:
  // a 16-bit -1 comes back as 0xFFFF, the form used in the tables.
  uint32_t item(uint32_t bytes, size_t index) {
    uint32_t v = 0;
    std::memcpy(&v, block.data() + bytes * index, bytes);
    return v;
  }
  GuardedBlock block;
};

struct ConversionCase {
  const char* name;
  uint8_t sample_bits;
  // Not just 16 and 32: 15 behaves as 16, 17 as 32, and 0 leaves 24-bit samples in 4-byte words.
  uint32_t out_bits;
  uint32_t samples_per_frame;
  Channels channels;
  uint32_t item_bytes;
  std::vector<uint32_t> items;  // planar: channel after channel
};

// The first set of each depth holds both extremes and the values next to zero; the others hold
// patterns whose hex digits show a wrong shift.
const std::vector<int32_t> k16a = {0x7FFF, -32768, -1, 1};
const std::vector<int32_t> k16b = {0x1234, -0x1234, 0, 2};
const std::vector<int32_t> k16c = {0x4000, -0x4000, 0x7F, -0x80};
const std::vector<int32_t> k24a = {0x7FFFFF, -1, -0x800000, 1};
const std::vector<int32_t> k24b = {0x123456, -0x123456, 0x100, -0x100};
const std::vector<int32_t> k24c = {0x400000, -0x400000, 0x7F, -0x80};

const std::vector<uint32_t> k16aAs16 = {0x7FFF, 0x8000, 0xFFFF, 0x0001};
const std::vector<uint32_t> k16bAs16 = {0x1234, 0xEDCC, 0x0000, 0x0002};
// Widening 16 bits shifts left by 12, so the sign bit lands on bit 27 and is repeated above it:
// 0x7FFF becomes 0x07FFF000 and -32768 becomes 0xF8000000.
const std::vector<uint32_t> k16aAs32 = {0x07FFF000, 0xF8000000, 0xFFFFF000, 0x00001000};
const std::vector<uint32_t> k16bAs32 = {0x01234000, 0xFEDCC000, 0x00000000, 0x00002000};
const std::vector<uint32_t> k16cAs32 = {0x04000000, 0xFC000000, 0x0007F000, 0xFFF80000};
// Narrowing 24 bits shifts right by 8 and rounds down: 1 becomes 0, yet -1 stays 0xFFFF, and
// -0x123456, or 0xEDCBAA, becomes 0xEDCB.
const std::vector<uint32_t> k24aAs16 = {0x7FFF, 0xFFFF, 0x8000, 0x0000};
const std::vector<uint32_t> k24bAs16 = {0x1234, 0xEDCB, 0x0001, 0xFFFF};
const std::vector<uint32_t> k24cAs16 = {0x4000, 0xC000, 0x0000, 0xFFFF};
// 24 bits shift left by 4, which puts the sign on bit 27 as for 16-bit input, so both depths share
// one scale: 0x400000 and 0x4000 both become 0x04000000.
const std::vector<uint32_t> k24aAs32 = {0x07FFFFF0, 0xFFFFFFF0, 0xF8000000, 0x00000010};
const std::vector<uint32_t> k24bAs32 = {0x01234560, 0xFEDCBAA0, 0x00001000, 0xFFFFF000};
const std::vector<uint32_t> k24cAs32 = {0x04000000, 0xFC000000, 0x000007F0, 0xFFFFF800};

std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// clang-format off
const ConversionCase kConversionCases[] = {
    {"Mono16Out16", 16, 16, 4, {k16a}, 2, k16aAs16},
    {"Mono16Out15", 16, 15, 4, {k16a}, 2, k16aAs16},
    {"Mono16Out17", 16, 17, 4, {k16a}, 4, k16aAs32},
    {"Stereo16Out32", 16, 32, 4, {k16a, k16b}, 4, join({k16aAs32, k16bAs32})},
    // Fewer samples than the frame length: the channel blocks are S samples apart.
    {"Stereo16Out16ShortFrame", 16, 16, 8, {k16a, k16b}, 2, join({k16aAs16, k16bAs16})},
    {"Three16Out32ShortFrame", 16, 32, 6, {k16a, k16b, k16c}, 4,
     join({k16aAs32, k16bAs32, k16cAs32})},
    {"Mono24Out16", 24, 16, 4, {k24a}, 2, k24aAs16},
    {"Stereo24Out16", 24, 16, 4, {k24a, k24b}, 2, join({k24aAs16, k24bAs16})},
    {"Three24Out16ShortFrame", 24, 16, 6, {k24a, k24b, k24c}, 2,
     join({k24aAs16, k24bAs16, k24cAs16})},
    {"Stereo24Out32", 24, 32, 4, {k24a, k24b}, 4, join({k24aAs32, k24bAs32})},
    {"Mono24Out24", 24, 24, 4, {k24a}, 4, k24aAs32},
    {"Three24Out0", 24, 0, 4, {k24a, k24b, k24c}, 4, join({k24aAs32, k24bAs32, k24cAs32})},
};
// clang-format on

class Conversion : public LiveModuleTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversion, ConvertsInPlaceWithTheLengths) {
  const ConversionCase& c = GetParam();
  const uint8_t channels = static_cast<uint8_t>(c.channels.size());
  configure(c.sample_bits, channels, c.samples_per_frame);
  if (c.out_bits != 16) {
    ASSERT_EQ(inst.set_bits(c.out_bits), LUMO_OK);
  }
  const std::vector<uint8_t> frame = verbatim_frame(c.sample_bits, c.channels);
  Input in(frame);
  // The room is for full frames before narrowing: stereo 24-bit with four samples takes 4 x 2 x 4
  // = 32 bytes, though 16-bit output fills 16 of them.
  Output out(room_per_item(c.sample_bits, c.out_bits) * channels * c.samples_per_frame);
  Streams io(in.block.data(), in.size(), in.size(), out.block.data(),
             static_cast<uint32_t>(out.block.size()), false);

  ASSERT_EQ(io.run(inst), LUMO_OK);
  EXPECT_EQ(io.in_buf.actual_data_len, frame.size());
  // The length follows the samples decoded, not the frame length: the 16-bit stereo case with 8
  // per frame but 4 carried yields 8 items of 2 bytes, 16 of the 32 bytes. It is asserted because
  // the loop reads that far.
  ASSERT_EQ(io.out_buf.actual_data_len, c.item_bytes * c.items.size());
  for (size_t i = 0; i < c.items.size(); ++i) {
    EXPECT_EQ(out.item(c.item_bytes, i), c.items[i]) << "item " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Module, Conversion, ::testing::ValuesIn(kConversionCases), CaseName());

// The words follow every change of the stream's depth or of the asked bits, in either order,
// on one instance: each frame comes out as a fresh instance would give it.
TEST_F(LiveModuleTest, WordsFollowEachChangeOfDepthOrBits) {
  struct Step {
    const char* what;
    uint8_t sample_bits;  // 0: the format stays
    uint32_t out_bits;    // 0: the parameter stays
    uint32_t item_bytes;
    std::vector<uint32_t> items;
  };
  // After the first, each step changes one setting and keeps the other, so a conversion chosen at
  // an earlier change and not renewed would show up in the words.
  const Step kSteps[] = {
      {"bits 32 before any format, then 24-bit", 24, 32, 4, join({k24aAs32, k24bAs32})},
      {"bits 16", 0, 16, 2, join({k24aAs16, k24bAs16})},
      {"16-bit stream", 16, 0, 2, join({k16aAs16, k16bAs16})},
      {"bits 32", 0, 32, 4, join({k16aAs32, k16bAs32})},
      {"24-bit stream again", 24, 0, 4, join({k24aAs32, k24bAs32})},
  };
  // Carried over the steps: a step that leaves the format alone still needs a frame in the current
  // depth.
  uint8_t depth = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    if (step.out_bits != 0) {
      ASSERT_EQ(inst.set_bits(step.out_bits), LUMO_OK);
    }
    if (step.sample_bits != 0) {
      depth = step.sample_bits;
      configure(depth, 2, 4);
    }
    const Channels channels = depth == 24 ? Channels{k24a, k24b} : Channels{k16a, k16b};
    const std::vector<uint8_t> frame = verbatim_frame(depth, channels);
    Input in(frame);
    Output out(4 * 2 * 4);
    Streams io(in.block.data(), in.size(), in.size(), out.block.data(),
               static_cast<uint32_t>(out.block.size()), false);
    ASSERT_EQ(io.run(inst), LUMO_OK);
    ASSERT_EQ(io.out_buf.actual_data_len, step.item_bytes * step.items.size());
    for (size_t i = 0; i < step.items.size(); ++i) {
      EXPECT_EQ(out.item(step.item_bytes, i), step.items[i]) << "item " << i;
    }
  }
}

TEST_F(LiveModuleTest, DecodedFrameMessages) {
  configure(16, 2, 4);
  const std::vector<uint8_t> frame = verbatim_frame(16, {k16a, k16b});
  ASSERT_EQ(frame.size(), 24u);
  Input in(frame);
  Output out(2 * 2 * 4);
  Streams io(in.block.data(), in.size(), in.size(), out.block.data(), 16, false);
  ASSERT_EQ(io.run(inst), LUMO_OK);
  expect_messages({{kLevelInfo, "samples generated  CAlacDecoder::Process = 4"},
                   {kLevelInfo, "bytes consumed CAlacDecoder::Process = 0x18"}});
  expect_events(host, {});
}

// Elements without a count of their own decode the module's frame length, 4096 after init even
// when an init-time format announced another.
TEST_F(ModuleTest, FramesWithoutCountUseTheModuleFrameLength) {
  Instance inst;
  lumo_v2_input_media_format imf = make_imf(16, 1, 48000, 1024);
  ASSERT_EQ(inst.init_with(host, {property_of(LUMO_V2_INPUT_MEDIA_FORMAT, &imf)}), LUMO_OK);
  // Distinct values from -2048 to 2047, so that the first and last items show where decoding began
  // and ended.
  std::vector<int32_t> ramp(kFrameLength);
  for (uint32_t k = 0; k < kFrameLength; ++k) ramp[k] = static_cast<int32_t>(k) - 2048;
  // The last argument leaves the count out of the element, so the decoder falls back on a frame
  // length.
  const std::vector<uint8_t> frame = verbatim_frame(16, {ramp}, false);
  Input in(frame);
  Output out(2 * kFrameLength);
  Streams io(in.block.data(), in.size(), in.size(), out.block.data(), 2 * kFrameLength, false);
  ASSERT_EQ(io.run(inst), LUMO_OK);
  // 8192 bytes; had the announced 1024 been used, 2048 would come out.
  EXPECT_EQ(io.out_buf.actual_data_len, 2 * kFrameLength);
  EXPECT_EQ(io.in_buf.actual_data_len, frame.size());
  EXPECT_EQ(out.item(2, 0), 0xF800u);
  EXPECT_EQ(out.item(2, kFrameLength - 1), 2047u);
}

// ---------------------------------------------------------------------------------------------
// Admission, on a 16-byte mono frame of four samples.

struct AdmissionCase {
  const char* name;
  bool eos;
  uint32_t present;  // bytes in the input buffer, its actual_data_len
  uint32_t max;      // its max_data_len
  uint32_t in_after;
  uint32_t out_after;
  Said said;  // the first message
};

// clang-format off
const AdmissionCase kAdmissionCases[] = {
    {"Full", false, 16, 16, 16, 8, {kLevelInfo, "samples generated  CAlacDecoder::Process = 4"}},
    {"OneByteShort", false, 15, 16, 0, 0,
     {kLevelError, "alac_enc_lumo_v2: Input buffer is not sufficient, received=15, required=16 "}},
    {"Empty", false, 0, 16, 0, 0,
     {kLevelError, "alac_enc_lumo_v2: Input buffer is not sufficient, received=0, required=16 "}},
    {"EndWith7Bytes", true, 7, 16, 0, 0,
     {kLevelInfo, "alac_enc_lumo_v2: End of stream reached, received=7, required=8"}},
    {"EndEmpty", true, 0, 0, 0, 0,
     {kLevelInfo, "alac_enc_lumo_v2: End of stream reached, received=0, required=8"}},
    {"EndWithTheFrame", true, 16, 4096, 16, 8,
     {kLevelInfo, "samples generated  CAlacDecoder::Process = 4"}},
    {"EndWithTheFrameAndMore", true, 20, 20, 16, 8,
     {kLevelInfo, "samples generated  CAlacDecoder::Process = 4"}},
};
// clang-format on

class Admission : public LiveModuleTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(Admission, DecodesOnlyAFullBufferOrTheLastPiece) {
  const AdmissionCase& c = GetParam();
  configure(16, 1, 4);
  std::vector<uint8_t> bytes = verbatim_frame(16, {k16a});
  ASSERT_EQ(bytes.size(), 16u);
  bytes.resize(20, 0x99);
  Input in(bytes, c.present);
  Output out(2 * 4);
  // Too little input asks for more, but at the end of the stream no more can come and the same
  // refusal counts as success.
  const lumo_v2_result want = (c.in_after == 0 && !c.eos) ? LUMO_NEED_MORE : LUMO_OK;
  // The second call repeats the first with fresh lengths and must give the same answers, so
  // neither a decoded nor a refused frame may leave anything behind.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    hooks().clear_messages();
    Streams io(in.block.data(), c.present, c.max, out.block.data(), 8, c.eos);
    EXPECT_EQ(io.run(inst), want);
    EXPECT_EQ(io.in_buf.actual_data_len, c.in_after);
    EXPECT_EQ(io.out_buf.actual_data_len, c.out_after);
    const std::vector<Message> said = messages();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0].level, c.said.level);
    EXPECT_EQ(said[0].text, c.said.text);
    // A refused call stops after its one message and writes nothing; a decoded frame goes on to
    // log the bytes consumed.
    if (c.out_after == 0) {
      EXPECT_TRUE(out.untouched());
      EXPECT_EQ(said.size(), 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Module, Admission, ::testing::ValuesIn(kAdmissionCases), CaseName());

// ---------------------------------------------------------------------------------------------
// Frames that end early, run short or fail.

// The smallest frame: one mono element that carries a count of 0.
TEST_F(LiveModuleTest, FrameOfNoSamples) {
  configure(24, 1, 4);
  const std::vector<uint8_t> frame = verbatim_frame(24, {{}});
  ASSERT_EQ(frame.size(), 8u);
  Input in(frame);
  Output out(4 * 4);
  Streams io(in.block.data(), 8, 8, out.block.data(), 16, false);
  ASSERT_EQ(io.run(inst), LUMO_OK);
  EXPECT_EQ(io.in_buf.actual_data_len, 8u);
  // Zero is written here, which differs from the marker that a failed frame leaves: a frame
  // without samples is a success with nothing to deliver.
  EXPECT_EQ(io.out_buf.actual_data_len, 0u);
  EXPECT_TRUE(out.untouched());
}

// Two channels configured, one delivered: the decoder reads the end tag and aligns, so the
// count runs one byte past the frame.
TEST_F(LiveModuleTest, EndElementBeforeTheLastChannel) {
  configure(16, 2, 4);
  const std::vector<uint8_t> frame = verbatim_frame(16, {k16a});
  Input in(frame);
  Output out(2 * 2 * 4);
  Streams io(in.block.data(), in.size(), in.size(), out.block.data(), 16, false);
  EXPECT_EQ(io.run(inst), LUMO_OK);
  // The frame is 16 bytes but the count reaches 17, or 0x11. The input length is put at 0 and the
  // output length stays as passed, though the call succeeds.
  EXPECT_EQ(io.in_buf.actual_data_len, 0u);
  EXPECT_EQ(io.out_buf.actual_data_len, kAsPassed);
  expect_messages({{kLevelInfo, "samples generated  CAlacDecoder::Process = 4"},
                   {kLevelInfo, format("bytes consumed CAlacDecoder::Process = 0x%x",
                                       static_cast<unsigned>(frame.size() + 1))},
                   {kLevelInfo, "decode happened some more bytes left, restore actual data len"}});
}

// The last piece of a stream cut inside its samples: the decoder must not read past it.
TEST_F(LiveModuleTest, FrameCutShort) {
  configure(24, 2, 4);
  const std::vector<uint8_t> frame = verbatim_frame(24, {k24a, k24b});
  // 8 is the least that passes admission at the end of a stream, 13 cuts in the middle of the
  // samples, and the last drops one byte.
  for (uint32_t keep : {8u, 13u, static_cast<uint32_t>(frame.size() - 1)}) {
    SCOPED_TRACE("keeping " + std::to_string(keep) + " bytes");
    Input in(frame, keep);
    Output out(4 * 2 * 4);
    Streams io(in.block.data(), keep, keep, out.block.data(), 32, true);
    // A cut frame counts as incomplete rather than corrupt: success, with 0 bytes consumed, where
    // a corrupt frame returns LUMO_FAILED and leaves the input length at its full size.
    EXPECT_EQ(io.run(inst), LUMO_OK);
    EXPECT_EQ(io.in_buf.actual_data_len, 0u);
    EXPECT_EQ(io.out_buf.actual_data_len, kAsPassed);
  }
}

struct BadFrameCase {
  const char* name;
  uint32_t samples_per_frame;
  uint32_t count;     // the element's own count
  uint32_t reserved;  // the 12-bit field
  uint32_t tag;
};

// Five samples need 10 bytes where the output holds 8, and 4097 is one more than the work buffers
// hold. The count is taken from the element, so it has to be checked against both before a sample
// is stored past the end.
const BadFrameCase kBadFrameCases[] = {
    {"ReservedBitsSet", 4, 4, 0x800, alac_test::kTagSingle},
    {"RefusedTag", 4, 4, 0, 2},
    // Counts that the output buffer or the work buffers cannot hold.
    {"CountAboveFrameLength", 4, 5, 0, alac_test::kTagSingle},
    {"CountAboveWorkBuffers", kFrameLength, kFrameLength + 1, 0, alac_test::kTagSingle},
};

class BadFrame : public LiveModuleTest, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(BadFrame, FailsWithinTheBuffers) {
  const BadFrameCase& c = GetParam();
  configure(16, 1, c.samples_per_frame);
  alac_test::BitWriter w;
  alac_test::AudioHeader h;
  h.tag = c.tag;
  h.reserved = c.reserved;
  h.has_sample_count = true;
  h.sample_count = c.count;
  h.verbatim = true;
  alac_test::put_audio_header(w, h);
  for (uint32_t k = 0; k < c.count; ++k) w.put(k, 16);
  alac_test::put_end(w);
  Input in(w.bytes());
  // Exactly one frame of the configured length, so that a sample too many faults.
  Output out(2 * c.samples_per_frame);
  Streams io(in.block.data(), in.size(), in.size(), out.block.data(),
             static_cast<uint32_t>(out.block.size()), false);
  EXPECT_EQ(io.run(inst), LUMO_FAILED);
  EXPECT_EQ(io.in_buf.actual_data_len, in.size());
  EXPECT_EQ(io.out_buf.actual_data_len, kAsPassed);
  // The four causes share one message and code, and nothing about generated samples may be logged.
  expect_messages({{kLevelError, "ALAC Lib Decode Header Corrupted - Error Code: -50"}});
}

INSTANTIATE_TEST_SUITE_P(Module, BadFrame, ::testing::ValuesIn(kBadFrameCases), CaseName());

TEST_F(LiveModuleTest, FrameBeforeAnyFormatFails) {
  const std::vector<uint8_t> frame = verbatim_frame(16, {k16a});
  Input in(frame);
  Output out(64);
  Streams io(in.block.data(), in.size(), in.size(), out.block.data(), 64, true);
  EXPECT_EQ(io.run(inst), LUMO_FAILED);
  EXPECT_EQ(io.in_buf.actual_data_len, in.size());
  EXPECT_EQ(io.out_buf.actual_data_len, kAsPassed);
}

// ---------------------------------------------------------------------------------------------
// The output buffer is checked before decoding: room for the widest item of every sample.

struct RoomCase {
  const char* name;
  uint8_t sample_bits;
  uint32_t out_bits;
  uint8_t channels;
  uint32_t room;
};

// The need is bytes per item x channels x 4 samples. Mono 16-bit needs 8 and gets 7; stereo 16-bit
// widened needs 32 and gets 16; mono 24-bit needs 16 although its 16-bit result would fit the 8
// given; stereo 24-bit needs 32 and gets 31.
const RoomCase kRoomCases[] = {
    {"Mono16OneByteShort", 16, 16, 1, 7},
    {"Stereo16Out32RoomFor16BitItems", 16, 32, 2, 16},
    {"Mono24Out16RoomFor16BitItems", 24, 16, 1, 8},
    {"Stereo24OneByteShort", 24, 32, 2, 31},
    {"NoRoom", 16, 16, 2, 0},
};

class OutputRoom : public LiveModuleTest, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(OutputRoom, TooSmallIsRefusedUnwritten) {
  const RoomCase& c = GetParam();
  configure(c.sample_bits, c.channels, 4);
  if (c.out_bits != 16) {
    ASSERT_EQ(inst.set_bits(c.out_bits), LUMO_OK);
  }
  hooks().clear_messages();
  const Channels samples(c.channels, c.sample_bits == 16 ? k16a : k24a);
  const std::vector<uint8_t> frame = verbatim_frame(c.sample_bits, samples);
  Input in(frame);
  Output out(c.room);
  Streams io(in.block.data(), in.size(), in.size(), out.block.data(), c.room, false);
  EXPECT_EQ(io.run(inst), LUMO_NEED_MORE);
  // Zero consumed tells the caller to keep the frame and hand it in again with more room.
  EXPECT_EQ(io.in_buf.actual_data_len, 0u);
  EXPECT_EQ(io.out_buf.actual_data_len, 0u);
  EXPECT_TRUE(out.untouched());
  const std::vector<Message> said = messages();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].level, kLevelError);
}

INSTANTIATE_TEST_SUITE_P(Module, OutputRoom, ::testing::ValuesIn(kRoomCases), CaseName());

// ---------------------------------------------------------------------------------------------
// Null records: refused with nothing touched.

enum class NullAt {
  kInstance,
  kInputArray,
  kOutputArray,
  kInputStream,
  kOutputStream,
  kInputBuffers,
  kOutputBuffers,
  kInputData,
  kOutputData
};

struct NullCase {
  const char* name;
  NullAt at;
};

const NullCase kNullCases[] = {
    {"Instance", NullAt::kInstance},           {"InputArray", NullAt::kInputArray},
    {"OutputArray", NullAt::kOutputArray},     {"InputStream", NullAt::kInputStream},
    {"OutputStream", NullAt::kOutputStream},   {"InputBuffers", NullAt::kInputBuffers},
    {"OutputBuffers", NullAt::kOutputBuffers}, {"InputData", NullAt::kInputData},
    {"OutputData", NullAt::kOutputData},
};

class NullRecord : public LiveModuleTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullRecord, IsRefusedUntouched) {
  const NullCase& c = GetParam();
  configure(16, 1, 4);
  const std::vector<uint8_t> frame = verbatim_frame(16, {k16a});
  Input in(frame);
  Output out(8);
  Streams io(in.block.data(), in.size(), in.size(), out.block.data(), 8, true);
  // Copies of the three arguments, so that a case can null one; the other cases edit the records
  // that Streams has linked.
  lumo_v2_instance* instance = inst.get();
  lumo_v2_stream** in_arr = io.in;
  lumo_v2_stream** out_arr = io.out;
  switch (c.at) {
    case NullAt::kInstance:
      instance = nullptr;
      break;
    case NullAt::kInputArray:
      in_arr = nullptr;
      break;
    case NullAt::kOutputArray:
      out_arr = nullptr;
      break;
    case NullAt::kInputStream:
      io.in[0] = nullptr;
      break;
    case NullAt::kOutputStream:
      io.out[0] = nullptr;
      break;
    case NullAt::kInputBuffers:
      io.in_stream.buffers = nullptr;
      break;
    case NullAt::kOutputBuffers:
      io.out_stream.buffers = nullptr;
      break;
    case NullAt::kInputData:
      io.in_buf.data_ptr = nullptr;
      break;
    case NullAt::kOutputData:
      io.out_buf.data_ptr = nullptr;
      break;
  }
  // Called through the table directly because the arguments themselves may be null; the table
  // comes from the live instance even when null is passed in its place.
  EXPECT_EQ(inst.ops()->process(instance, in_arr, out_arr), LUMO_BAD_PARAM);
  // The lengths are compared with what was passed in, as a refused call may not reset them to 0,
  // unlike one that lacks room.
  EXPECT_EQ(io.in_buf.actual_data_len, in.size());
  EXPECT_EQ(io.out_buf.actual_data_len, kAsPassed);
  EXPECT_TRUE(out.untouched());
}

INSTANTIATE_TEST_SUITE_P(Module, NullRecord, ::testing::ValuesIn(kNullCases), CaseName());

}  // namespace
}  // namespace module_host
