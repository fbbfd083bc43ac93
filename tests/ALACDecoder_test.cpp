// Frame decoder tests: every frame is built bit by bit, decoded into a canary-filled output
// buffer over canary-guarded work buffers, and checked sample by sample in the placement of
// its depth, together with the status, the count at decoded_samples and where the cursor
// stopped.
#include "ALACDecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ALACBitUtilities.h"
#include "bit_writer.h"

namespace {

using alac_test::AudioHeader;
using alac_test::BitWriter;
using alac_test::ChannelHeader;
using alac_test::CompressedBody;
using alac_test::EntropyTuning;

// Fill byte of the output buffers. A slot that still holds it in all its bytes counts as
// untouched, so expected samples should not be made of 0xCD bytes alone. The guard after the
// samples takes the same byte and is kOutGuardBytes long.
constexpr uint8_t kOutCanary = 0xCD;
constexpr size_t kOutGuardBytes = 32;
// Fill of the work buffers and of the kWorkGuardSamples entries behind them. Only those last 64
// entries are compared after a decode; the buffers proper are scratch space that the decoder may
// overwrite.
constexpr int32_t kWorkCanary = 0x5A5A5A5A;
constexpr uint32_t kWorkGuardSamples = 64;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;  // the case does not pin the cursor

// Bytes that one sample takes in the output. 20-bit samples share the three bytes of 24-bit ones.
// The depths the decoder does not write, 8 and 40, also land in the default branch, which merely
// sizes a buffer that has to stay untouched.
uint32_t sample_size(uint32_t sample_bits) {
  switch (sample_bits) {
    case 16:
      return 2;
    case 32:
      return 4;
    default:
      return 3;
  }
}

// Turns a table row's name into the test's suffix. GoogleTest wants these suffixes unique within a
// suite and made of letters, digits and underscores, so the name strings in the case tables have
// to follow that.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}
std::string depth_name(const ::testing::TestParamInfo<uint32_t>& param_info) {
  return "bits" + std::to_string(param_info.param);
}

// What a channel's slots must hold after a decode: given values, zero bytes, or the canary.
// Silence and untouched are kept apart because the decoder clears the channels left over after
// some failures and leaves them alone after others.
enum class Kind { kValues, kSilence, kUntouched };
struct Channel {
  Kind kind;
  std::vector<int32_t> values;
};
Channel values(std::vector<int32_t> v) {
  return Channel{Kind::kValues, std::move(v)};
}
const Channel kSilent{Kind::kSilence, {}};
const Channel kUntouched{Kind::kUntouched, {}};

// Outcome of one decode_frame call. The position is in bits from the start of the frame and can
// lie beyond its last byte, as it does when an element announces more bytes than are there.
struct Result {
  int32_t status;
  uint32_t decoded;
  uint32_t position;
};

// Shared fixture: owns the work memory, a decoder pointing into it and the latest output. A test
// calls configure() if it needs a depth or tuning other than the default, then decode(), then the
// expect helpers, which read the placement from the configuration and from channels_ of that last
// decode.
class FrameTest : public ::testing::Test {
 protected:
  // One allocation holds three buffers back to back, then the guard: channel A, channel B,
  // residuals. The low-bits pointer aliases the residual buffer, whose 4096 32-bit entries give
  // room for 8192 16-bit ones, two low parts per sample of a full pair.
  FrameTest()
      : work_(3 * kWorkBufferSamples + kWorkGuardSamples, kWorkCanary),
        dec_(work_.data(), work_.data() + kWorkBufferSamples, residuals(),
             reinterpret_cast<uint16_t*>(residuals())) {
    configure(16);
  }

  // Start of the third buffer. The constructor calls this while it initialises dec_, which works
  // because work_ is declared first and is therefore already built.
  int32_t* residuals() { return work_.data() + 2 * kWorkBufferSamples; }

  // Defaults keep every channel's history fixed at 200 (gain 0): k = 1 code words, no runs.
  void configure(uint32_t sample_bits, uint32_t history_init = 200, uint32_t history_mult = 0,
                 uint32_t rice_limit = 14) {
    // Value-initialised, so a field not set below is zero. The whole configuration is replaced,
    // which means tuning() has to be called after configure() to see the new numbers.
    StreamConfig config{};
    config.samples_per_frame = kWorkBufferSamples;
    config.sample_bits = static_cast<uint8_t>(sample_bits);
    config.history_mult = static_cast<uint8_t>(history_mult);
    config.history_init = static_cast<uint8_t>(history_init);
    config.rice_limit = static_cast<uint8_t>(rice_limit);
    // Stays 2 whatever the test asks for: the number of output channels is an argument of
    // decode_frame, and tests here pass 1, 2 and 3.
    config.channel_count = 2;
    config.run_limit = 255;
    dec_.config = config;
  }

  // Entropy settings the frame writer must use for a channel so that its code words match what the
  // decoder derives from the same configuration. The gain is history_mult times the channel's
  // factor, divided by four and rounded down: 40 with factor 3 gives 120 >> 2 = 30, and factor 0
  // gives 0.
  EntropyTuning tuning(uint32_t history_factor) const {
    EntropyTuning t;
    t.history_init = dec_.config.history_init;
    t.gain = (static_cast<uint32_t>(dec_.config.history_mult) * history_factor) >> 2;
    t.rice_limit = dec_.config.rice_limit;
    return t;
  }

  // Decodes one frame into a fresh canary-filled buffer and reports status, count and cursor. The
  // buffer has room for req samples per channel plus the guard: two channels of four 16-bit
  // samples make 16 + 32 = 48 bytes. The guard checks are EXPECTs, since a fatal assertion cannot
  // be used in a function that returns a value.
  Result decode(const std::vector<uint8_t>& frame, uint32_t req, uint32_t channels) {
    // Stored for offset(), which needs the channel count to step through interleaved samples when
    // the checks run later.
    channels_ = channels;
    out_.assign(
        static_cast<size_t>(channels) * req * sample_size(dec_.config.sample_bits) + kOutGuardBytes,
        kOutCanary);
    BitCursor cursor;
    bits_init(&cursor, frame.data(), static_cast<uint32_t>(frame.size()));
    // A value no test expects, so a path that returns without storing the count shows up in the
    // comparison of decoded.
    uint32_t decoded = 0xDEADBEEFu;
    const int32_t status = dec_.decode_frame(&cursor, out_.data(), req, channels, &decoded);
    for (size_t i = out_.size() - kOutGuardBytes; i < out_.size(); ++i) {
      EXPECT_EQ(out_[i], kOutCanary) << "stored past the caller's buffer at byte " << i;
    }
    // work_ is filled once, in the constructor, and not again between decodes, so a second decode
    // in the same test also checks the guard entries of the first.
    for (size_t i = 3 * kWorkBufferSamples; i < work_.size(); ++i) {
      EXPECT_EQ(work_[i], kWorkCanary) << "stored past the work buffers at entry " << i;
    }
    return {status, decoded, bits_position(&cursor)};
  }

  // Byte offset of sample k of channel m, n samples per channel.
  size_t offset(uint32_t m, uint32_t k, uint32_t n) const {
    // 16 and 24 bits are planar, the other depths interleaved. Sample 3 of channel 1, with five
    // samples in each of three channels, starts at 3 * (1 * 5 + 3) = 24 for 24 bits and at 3 * (3
    // * 3 + 1) = 30 for 20 bits. In the planar case n must be the count the decoder used, not the
    // one requested, because it sets where the next channel begins.
    const size_t size = sample_size(dec_.config.sample_bits);
    const size_t C = channels_;
    switch (dec_.config.sample_bits) {
      case 16:
      case 24:
        return size * (static_cast<size_t>(m) * n + k);
      default:
        return size * (static_cast<size_t>(k) * C + m);
    }
  }

  // Reads a stored sample back as a signed number. The bytes are joined low byte first by shifts,
  // so the result does not depend on the host's byte order.
  int32_t sample(uint32_t m, uint32_t k, uint32_t n) const {
    const uint8_t* p = out_.data() + offset(m, k, n);
    switch (dec_.config.sample_bits) {
      case 16:
        return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
      case 32:
        return static_cast<int32_t>(
            static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
            (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
      default: {
        const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                           (static_cast<uint32_t>(p[2]) << 16);
        // Sign extension from 24 bits: the sample's top bit is moved to bit 31 and the arithmetic
        // shift copies it down again, so bytes FE FF FF become -2.
        const int32_t s = static_cast<int32_t>(v << 8) >> 8;
        // A 20-bit sample occupies the upper 20 of the 24 bits. The value 1 is stored as 0x000010,
        // so the low nibble must be zero and the number is recovered by a shift of four.
        if (dec_.config.sample_bits == 20) {
          EXPECT_EQ(v & 0xFu, 0u) << "20-bit sample with non-zero low nibble";
          return s >> 4;
        }
        return s;
      }
    }
  }

  // True when all bytes of one sample slot equal the given byte. Used with 0 for silence and with
  // the canary for untouched slots, where decoding a number would hide which bytes differ.
  bool slot_is(uint32_t m, uint32_t k, uint32_t n, uint8_t byte) const {
    const uint8_t* p = out_.data() + offset(m, k, n);
    for (uint32_t i = 0; i < sample_size(dec_.config.sample_bits); ++i) {
      if (p[i] != byte) {
        return false;
      }
    }
    return true;
  }

  // Checks n samples of one channel against the expectation. With n = 0 it compares no sample, so
  // tests of empty elements look at the whole buffer through output_untouched() instead.
  void expect_channel(uint32_t m, uint32_t n, const Channel& want) const {
    SCOPED_TRACE("channel " + std::to_string(m));
    if (want.kind == Kind::kValues) {
      // Fatal, because the loop below indexes values by k. It leaves this function alone; the
      // calling test carries on with its next channel.
      ASSERT_EQ(want.values.size(), n);
    }
    for (uint32_t k = 0; k < n; ++k) {
      switch (want.kind) {
        case Kind::kValues:
          EXPECT_EQ(sample(m, k, n), want.values[k]) << "sample " << k;
          break;
        case Kind::kSilence:
          EXPECT_TRUE(slot_is(m, k, n, 0)) << "sample " << k << " is not silence";
          break;
        case Kind::kUntouched:
          EXPECT_TRUE(slot_is(m, k, n, kOutCanary)) << "sample " << k << " was written";
          break;
      }
    }
  }

  // Covers the sample area and the guard together, for decodes that must not store a single byte.
  bool output_untouched() const {
    for (uint8_t b : out_) {
      if (b != kOutCanary) {
        return false;
      }
    }
    return true;
  }

  // Has to stay ahead of dec_: members are initialised in declaration order and dec_ receives
  // pointers into this vector. For the same reason the vector must not be resized once the fixture
  // exists.
  std::vector<int32_t> work_;
  ALACDecoder dec_;
  std::vector<uint8_t> out_;
  uint32_t channels_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Element types, early exits and failure rows: 16-bit verbatim elements of four samples.

const std::vector<int32_t> kV0{1, -2, 0x7FFF, -0x8000};
// kV0, kV1 and kV2 differ from one another at each index, so a channel decoded into another's
// place fails on all four samples.
const std::vector<int32_t> kV1{5, 6, 7, 8};
const std::vector<int32_t> kV2{-1, 0, 300, -300};

// Appends a verbatim single-channel element without a sample count, so it is read with the count
// in force, 4 in the element table. The header takes 3 tag, 4 instance, 12 reserved and 4 flag
// bits, then 4 * 16 sample bits follow: 87 bits in all.
void single16(BitWriter& w, const std::vector<int32_t>& v, uint32_t tag = alac_test::kTagSingle) {
  AudioHeader h;
  h.tag = tag;
  h.verbatim = true;
  put_audio_header(w, h);
  alac_test::put_verbatim(w, v, 16);
}

// The two-channel counterpart of single16(): a verbatim pair that carries no count of its own and
// fills two consecutive output channels.
void pair16(BitWriter& w, const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  AudioHeader h;
  h.tag = alac_test::kTagPair;
  h.verbatim = true;
  put_audio_header(w, h);
  alac_test::put_verbatim_pair(w, a, b, 16);
}

// Builds a frame and returns the bit position where the decoder must leave the cursor.
using Builder = uint32_t (*)(BitWriter&);

// One frame and its outcome. The expected channels separate two kinds of early stop: after an end
// element, a refused tag, a pair without room or a skipped element that runs too far, the
// remaining channels are silenced; when the frame runs out where an element is due or an audio
// element itself fails, they keep the canary.
struct ElementCase {
  const char* name;
  uint32_t channels;
  Builder build;
  int32_t status;
  uint32_t decoded;  // the count at decoded_samples; also the placement count of the check
  std::vector<Channel> expect;
  uint32_t cut_bytes = 0;  // non-zero: the frame is cut to this many bytes
};
// GoogleTest finds this overload by argument lookup and prints the row's name in messages in place
// of a dump of the struct's bytes. The other case types have one for the same purpose.
void PrintTo(const ElementCase& c, std::ostream* os) {
  *os << c.name;
}

// clang-format off
const ElementCase kElementCases[] = {
    {"single_stops_before_end", 1,
     [](BitWriter& w) {
       // The position is taken ahead of the end element: once all requested channels are filled
       // the decoder returns without looking for another tag.
       single16(w, kV0);
       const uint32_t stop = w.bit_count();
       alac_test::put_end(w);
       return stop;
     },
     ALAC_OK, 4, {values(kV0)}},
    {"alt_single", 1,
     [](BitWriter& w) {
       single16(w, kV0, alac_test::kTagSingleAlt);
       return w.bit_count();
     },
     ALAC_OK, 4, {values(kV0)}},
    {"pair", 2,
     [](BitWriter& w) {
       pair16(w, kV0, kV1);
       const uint32_t stop = w.bit_count();
       alac_test::put_end(w);
       return stop;
     },
     ALAC_OK, 4, {values(kV0), values(kV1)}},
    {"three_channels_single_then_pair", 3,
     [](BitWriter& w) {
       // Elements fill output channels in stream order, so the single takes channel 0 and the pair
       // takes channels 1 and 2.
       single16(w, kV2);
       pair16(w, kV0, kV1);
       return w.bit_count();
     },
     ALAC_OK, 4, {values(kV2), values(kV0), values(kV1)}},
    {"data_skipped", 1,
     [](BitWriter& w) {
       alac_test::put_data_element(w, false, 3);
       single16(w, kV0);
       return w.bit_count();
     },
     ALAC_OK, 4, {values(kV0)}},
    {"data_510_bytes_aligned", 1,
     [](BitWriter& w) {
       // 510 is the largest count a data element can announce: a first count byte of 255 calls for
       // a second one, which adds up to 255 more.
       alac_test::put_data_element(w, true, 510);
       single16(w, kV0);
       return w.bit_count();
     },
     ALAC_OK, 4, {values(kV0)}},
    {"fill_skipped", 1,
     [](BitWriter& w) {
       alac_test::put_fill_element(w, 5);
       single16(w, kV0);
       return w.bit_count();
     },
     ALAC_OK, 4, {values(kV0)}},
    {"fill_escape_14_bytes", 1,
     [](BitWriter& w) {
       // 14 is the smallest fill length that needs the escape. A 4-bit count of 15 is followed by
       // a byte, and the length is 15 + byte - 1, so byte 0 gives 14 and byte 255 gives the 269 of
       // the next row.
       alac_test::put_fill_element(w, 14);
       single16(w, kV0);
       return w.bit_count();
     },
     ALAC_OK, 4, {values(kV0)}},
    {"fill_escape_269_bytes", 1,
     [](BitWriter& w) {
       alac_test::put_fill_element(w, 269);
       single16(w, kV0);
       return w.bit_count();
     },
     ALAC_OK, 4, {values(kV0)}},
    {"end_first_silences_all", 2,
     [](BitWriter& w) {
       // The end tag takes three bits and the cursor then moves to the next byte boundary, bit 8.
       // The single element behind it must not be read, so both channels come out silent.
       alac_test::put_end(w);
       single16(w, kV0);
       return 8u;
     },
     ALAC_OK, 4, {kSilent, kSilent}},
    {"end_after_single_silences_rest", 2,
     [](BitWriter& w) {
       single16(w, kV0);
       alac_test::put_end(w);
       return w.bit_count();
     },
     ALAC_OK, 4, {values(kV0), kSilent}},
    {"tag_2_refused", 2,
     [](BitWriter& w) {
       // An unsupported tag gives an error status, yet the channel already decoded stays and the
       // rest is silenced. The cursor stops right behind the tag's three bits, before the element
       // that follows.
       single16(w, kV0);
       w.put(2, 3);
       const uint32_t stop = w.bit_count();
       single16(w, kV1);
       return stop;
     },
     ALAC_ERR_INVALID, 4, {values(kV0), kSilent}},
    {"tag_5_refused", 1,
     [](BitWriter& w) {
       w.put(5, 3);
       single16(w, kV1);
       return 3u;
     },
     ALAC_ERR_INVALID, 4, {kSilent}},
    {"pair_without_room_unread", 1,
     [](BitWriter& w) {
       // With one output channel a pair has no room. The decoder reads its tag, stops at bit 3 and
       // reports success with a silent channel.
       pair16(w, kV0, kV1);
       return 3u;
     },
     ALAC_OK, 4, {kSilent}},
    {"second_pair_without_room", 3,
     [](BitWriter& w) {
       pair16(w, kV0, kV1);
       const uint32_t stop = w.bit_count() + 3;  // just past the second pair's tag
       pair16(w, kV2, kV2);
       return stop;
     },
     ALAC_OK, 4, {values(kV0), values(kV1), kSilent}},
    {"data_past_end", 2,
     [](BitWriter& w) {
       // The cursor is expected where the announced ten bytes would end, eight bytes beyond those
       // present: the skip moves the position first and the end test follows, which yields the
       // error.
       single16(w, kV0);
       w.put(alac_test::kTagData, 3);
       w.put(0, 1);
       w.put(10, 8);  // ten bytes announced, two present
       const uint32_t stop = w.bit_count() + 10 * 8;
       w.put_bytes(2, 0);
       return stop;
     },
     ALAC_ERR_INVALID, 4, {values(kV0), kSilent}},
    {"fill_past_end", 1,
     [](BitWriter& w) {
       w.put(alac_test::kTagFill, 3);
       w.put(9, 4);
       w.put_bytes(3, 0);
       // Tag and count take 3 + 4 = 7 bits; the nine announced bytes are added although three
       // exist.
       return 7u + 9 * 8;
     },
     ALAC_ERR_INVALID, 4, {kSilent}},
    {"frame_ends_where_element_due", 2,
     [](BitWriter& w) {
       single16(w, kV0);
       // The single ends at bit 87, which would leave a padding bit in its last byte. The empty
       // aligned data element moves the end to a byte boundary, so the next tag is due exactly
       // where the frame stops.
       alac_test::put_data_element(w, true, 0);  // brings the frame to a byte boundary
       return w.bit_count();
     },
     ALAC_ERR_INVALID, 4, {values(kV0), kUntouched}},
    {"empty_frame", 1, [](BitWriter&) {return 0u;}, ALAC_ERR_INVALID, 4, {kUntouched}},
    {"reserved_field_not_zero", 1,
     [](BitWriter& w) {
       AudioHeader h;
       h.verbatim = true;
       // Sets the top bit of the 12-bit reserved field. The element is refused as soon as that
       // field is read, at bit 3 + 4 + 12 = 19, ahead of the four flag bits.
       h.reserved = 0x800;
       put_audio_header(w, h);
       alac_test::put_verbatim(w, kV0, 16);
       return 3u + 4 + 12;
     },
     ALAC_ERR_INVALID, 4, {kUntouched}},
    {"shift_bytes_3", 1,
     [](BitWriter& w) {
       AudioHeader h;
       h.verbatim = true;
       // The largest value of the two-bit field, and not an allowed one. It is refused after the
       // four flag bits that contain it, so the cursor stands at bit 23.
       h.shift_bytes = 3;
       put_audio_header(w, h);
       alac_test::put_verbatim(w, kV0, 16);
       return 3u + 4 + 12 + 4;
     },
     ALAC_ERR_INVALID, 4, {kUntouched}},
    {"count_16385", 1,
     [](BitWriter& w) {
       AudioHeader h;
       h.verbatim = true;
       h.has_sample_count = true;
       h.sample_count = 16385;
       put_audio_header(w, h);
       return w.bit_count();
     },
     ALAC_ERR_INVALID, 4, {kUntouched}},
    {"count_above_req_samples", 1,
     [](BitWriter& w) {
       AudioHeader h;
       h.verbatim = true;
       h.has_sample_count = true;
       // One more than the four samples the caller has room for. The refusal comes after the count
       // was read and before any sample, so the cursor stays at the end of the header.
       h.sample_count = 5;
       put_audio_header(w, h);
       const uint32_t stop = w.bit_count();
       alac_test::put_verbatim(w, {1, 2, 3, 4, 5}, 16);
       return stop;
     },
     ALAC_ERR_INVALID, 4, {kUntouched}},
    {"residual_block_past_end", 2,
     [](BitWriter& w) {
       // The second element stops after its channel header, with no residuals behind it. The block
       // fails, channel 0 keeps its samples and channel 1 is not touched. Where the cursor ends
       // inside the failed block is left open.
       single16(w, kV0);
       AudioHeader h;
       put_audio_header(w, h);
       alac_test::put_mix(w, 0, 0);
       put_channel_header(w, ChannelHeader{});
       return kNoPosition;
     },
     ALAC_ERR_INVALID, 4, {values(kV0), kUntouched}},
    {"verbatim_cut_short_completes", 1,
     [](BitWriter& w) {
       // The header's 23 bits and two samples end at bit 55; seven bytes are 56 bits, so one bit
       // of the third sample remains. Bits beyond the end read as zero, the element still
       // completes with 0 and 0, and the cursor advances as if all 87 bits were there.
       single16(w, {1, 2, 0, 0});
       return w.bit_count();
     },
     ALAC_OK, 4, {values({1, 2, 0, 0})}, 7},
    // cut inside the third sample
    {"failure_keeps_last_count", 2,
     [](BitWriter& w) {
       // The first element sets the count to 2 and the next one fails, so 2 is what gets reported
       // although 4 were requested. The untouched check of channel 1 therefore looks at bytes 4 to
       // 7, where its block of two samples would begin.
       AudioHeader h;
       h.verbatim = true;
       h.has_sample_count = true;
       h.sample_count = 2;
       put_audio_header(w, h);
       alac_test::put_verbatim(w, {9, -9}, 16);
       AudioHeader bad;
       bad.reserved = 1;
       put_audio_header(w, bad);
       // The failing header has no count field, so its last four bits are the flags behind the
       // reserved field. The decoder stops in front of them.
       return w.bit_count() - 4;
     },
     ALAC_ERR_INVALID, 2, {values({9, -9}), kUntouched}},
};
// clang-format on

class ElementTest : public FrameTest, public ::testing::WithParamInterface<ElementCase> {};

// Builds the row's frame, cuts it if asked, decodes with four samples requested and compares all
// outcomes. The channels are checked even when the status is an error, since failures have a
// defined output too.
TEST_P(ElementTest, StatusCountCursorAndChannels) {
  const ElementCase& tc = GetParam();
  BitWriter w;
  const uint32_t stop = tc.build(w);
  std::vector<uint8_t> frame = w.bytes();
  if (tc.cut_bytes != 0) {
    frame.resize(tc.cut_bytes);
  }
  const Result r = decode(frame, 4, tc.channels);
  EXPECT_EQ(r.status, tc.status);
  EXPECT_EQ(r.decoded, tc.decoded);
  if (stop != kNoPosition) {
    EXPECT_EQ(r.position, stop);
  }
  ASSERT_EQ(tc.expect.size(), tc.channels);
  for (uint32_t m = 0; m < tc.channels; ++m) {
    // The decoded count goes in as n because planar channels are spaced by it, not by the request.
    expect_channel(m, tc.decoded, tc.expect[m]);
  }
}

INSTANTIATE_TEST_SUITE_P(Frame, ElementTest, ::testing::ValuesIn(kElementCases),
                         case_name<ElementCase>);

// Four calls, each with one invalid argument: no channels, no cursor, no output, no place for the
// count. They share the same cursor, buffer and counter, so the checks at the end show that none
// of the calls moved, wrote or counted anything.
TEST_F(FrameTest, BadArgumentsWriteNothing) {
  BitWriter w;
  single16(w, kV0);
  const std::vector<uint8_t> frame = w.bytes();
  BitCursor cursor;
  bits_init(&cursor, frame.data(), static_cast<uint32_t>(frame.size()));
  std::vector<uint8_t> out(8, kOutCanary);
  uint32_t decoded = 77;
  EXPECT_EQ(dec_.decode_frame(&cursor, out.data(), 4, 0, &decoded), ALAC_ERR_INVALID);
  EXPECT_EQ(dec_.decode_frame(nullptr, out.data(), 4, 1, &decoded), ALAC_ERR_INVALID);
  EXPECT_EQ(dec_.decode_frame(&cursor, nullptr, 4, 1, &decoded), ALAC_ERR_INVALID);
  EXPECT_EQ(dec_.decode_frame(&cursor, out.data(), 4, 1, nullptr), ALAC_ERR_INVALID);
  EXPECT_EQ(decoded, 77u);
  EXPECT_EQ(bits_position(&cursor), 0u);
  for (uint8_t b : out) {
    EXPECT_EQ(b, kOutCanary);
  }
}

// seen_elements has one bit for each 4-bit instance tag: tags 2 and 5 give 0x24. The second frame
// runs on the same decoder and must leave bit 15 alone, which shows that the mask starts afresh
// with each frame. The header object is reused, so its other settings carry over.
TEST_F(FrameTest, SeenElementsRecordsInstanceTagsOfThisFrameOnly) {
  BitWriter w;
  AudioHeader h;
  h.verbatim = true;
  h.instance_tag = 2;
  put_audio_header(w, h);
  alac_test::put_verbatim(w, kV0, 16);
  h.instance_tag = 5;
  put_audio_header(w, h);
  alac_test::put_verbatim(w, kV1, 16);
  EXPECT_EQ(decode(w.bytes(), 4, 2).status, ALAC_OK);
  EXPECT_EQ(dec_.seen_elements, (1u << 2) | (1u << 5));

  BitWriter next;
  h.instance_tag = 15;
  put_audio_header(next, h);
  alac_test::put_verbatim(next, kV0, 16);
  EXPECT_EQ(decode(next.bytes(), 4, 1).status, ALAC_OK);
  EXPECT_EQ(dec_.seen_elements, 1u << 15);
}

TEST_F(FrameTest, ConstructionStoresPointersAndTouchesNoBuffer) {
  std::vector<int32_t> block(3 * kWorkBufferSamples, kWorkCanary);
  int32_t* a = block.data();
  int32_t* b = a + kWorkBufferSamples;
  int32_t* r = b + kWorkBufferSamples;
  uint16_t* low = reinterpret_cast<uint16_t*>(r);
  {
    // The decoder lives in an inner scope so that both its constructor and its destructor have run
    // before the block is compared. It borrows the four pointers, and two of them share the
    // residual memory.
    ALACDecoder dec(a, b, r, low);
    EXPECT_EQ(dec.chan_buf_a, a);
    EXPECT_EQ(dec.chan_buf_b, b);
    EXPECT_EQ(dec.residual_buf, r);
    EXPECT_EQ(dec.low_bits_buf, low);
  }
  for (int32_t v : block) {
    ASSERT_EQ(v, kWorkCanary);
  }
}

// ---------------------------------------------------------------------------------------------
// Per-element sample counts: a count replaces the one in force for the rest of the frame.

TEST_F(FrameTest, ElementCountStaysInForceForLaterElements) {
  // Eight samples are requested, the first element says 3 and the second says nothing. Had the
  // second gone back to 8, it would read on into the five extra samples and the cursor would pass
  // stop.
  BitWriter w;
  AudioHeader counted;
  counted.verbatim = true;
  counted.has_sample_count = true;
  counted.sample_count = 3;
  put_audio_header(w, counted);
  alac_test::put_verbatim(w, {1, 2, 3}, 16);
  AudioHeader plain;
  plain.verbatim = true;
  put_audio_header(w, plain);
  alac_test::put_verbatim(w, {4, 5, 6}, 16);
  const uint32_t stop = w.bit_count();
  alac_test::put_verbatim(w, {7, 8, 9, 10, 11}, 16);  // would be read with the requested 8
  const Result r = decode(w.bytes(), 8, 2);
  EXPECT_EQ(r.status, ALAC_OK);
  EXPECT_EQ(r.decoded, 3u);
  EXPECT_EQ(r.position, stop);
  expect_channel(0, 3, values({1, 2, 3}));
  expect_channel(1, 3, values({4, 5, 6}));
  // Two channels of three 16-bit samples fill 12 bytes. From there on the buffer must be
  // untouched, including the space the other five requested samples would have used.
  for (size_t i = 2 * 3 * 2; i < out_.size(); ++i) {
    EXPECT_EQ(out_[i], kOutCanary) << "byte " << i;
  }
}

// A compressed element with count 0 still carries its mix fields and channel header, and these
// have to be consumed for the cursor to be right. It also counts as having filled its channel, so
// the end element behind it is not read.
TEST_F(FrameTest, CountOfZeroWritesNothingAndIsReported) {
  configure(32);
  BitWriter w;
  AudioHeader h;
  h.has_sample_count = true;
  h.sample_count = 0;
  put_audio_header(w, h);  // compressed, empty blocks
  alac_test::put_mix(w, 0, 0);
  put_channel_header(w, ChannelHeader{});
  const uint32_t stop = w.bit_count();
  alac_test::put_end(w);
  const Result r = decode(w.bytes(), 4, 1);
  EXPECT_EQ(r.status, ALAC_OK);
  EXPECT_EQ(r.decoded, 0u);
  EXPECT_EQ(r.position, stop);
  EXPECT_TRUE(output_untouched());
}

TEST_F(FrameTest, CountOf100IsUsedAndReported) {
  std::vector<int32_t> v(100);
  for (int32_t i = 0; i < 100; ++i) {
    // Runs from -15000 to 99 * 311 - 15000 = 15789, which stays within 16 bits while nearly all
    // values use both bytes.
    v[i] = i * 311 - 15000;
  }
  BitWriter w;
  AudioHeader h;
  h.verbatim = true;
  h.has_sample_count = true;
  h.sample_count = 100;
  put_audio_header(w, h);
  alac_test::put_verbatim(w, v, 16);
  const Result r = decode(w.bytes(), kWorkBufferSamples, 1);
  EXPECT_EQ(r.status, ALAC_OK);
  EXPECT_EQ(r.decoded, 100u);
  expect_channel(0, 100, values(v));
}

// ---------------------------------------------------------------------------------------------
// Buffer bounds: nothing is stored past the work buffers or past out_channels x req_samples.

struct BoundCase {
  const char* name;
  uint32_t req_samples;
  bool has_count;
  uint32_t count;
  int32_t status;
};
void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.name;
}

// The work buffers hold 4096 samples per channel, and the limit applies to the count in force, not
// to the request: 4097 requested with a count of 4096 is accepted. A count must also stay within
// the request, so 101 out of 100 is refused although the work buffers would hold it.
const BoundCase kBoundCases[] = {
    {"req_4097_refused", 4097, false, 0, ALAC_ERR_INVALID},
    {"req_4097_with_count_4096_accepted", 4097, true, 4096, ALAC_OK},
    {"count_4097_refused", 8192, true, 4097, ALAC_ERR_INVALID},
    {"count_above_req_refused", 100, true, 101, ALAC_ERR_INVALID},
    {"count_4096_accepted", 4096, true, 4096, ALAC_OK},
};

class BoundTest : public FrameTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(BoundTest, LargeCountsAreRefusedBeforeAnythingIsStored) {
  const BoundCase& tc = GetParam();
  // The number of samples put into the frame, also for rows that are refused. The data is complete
  // there, so a refusal comes from the count and not from a frame that ends early.
  const uint32_t n = tc.has_count ? tc.count : tc.req_samples;
  std::vector<int32_t> a(n);
  std::vector<int32_t> b(n);
  for (uint32_t k = 0; k < n; ++k) {
    a[k] = static_cast<int32_t>(k) - 2000;
    b[k] = 3000 - static_cast<int32_t>(k);
  }
  BitWriter w;
  AudioHeader h;
  h.tag = alac_test::kTagPair;
  h.verbatim = true;
  h.has_sample_count = tc.has_count;
  h.sample_count = tc.count;
  put_audio_header(w, h);
  const uint32_t header_end = w.bit_count();
  alac_test::put_verbatim_pair(w, a, b, 16);
  const Result r = decode(w.bytes(), tc.req_samples, 2);
  EXPECT_EQ(r.status, tc.status);
  if (tc.status == ALAC_OK) {
    EXPECT_EQ(r.decoded, n);
    expect_channel(0, n, values(a));
    expect_channel(1, n, values(b));
  } else {
    // A refused count does not replace the one in force: with 4097 announced and 8192 requested,
    // 8192 is reported. The cursor at the end of the header and the untouched output show that no
    // sample was read or stored.
    EXPECT_EQ(r.decoded, tc.req_samples);
    EXPECT_EQ(r.position, header_end);
    EXPECT_TRUE(output_untouched());
  }
}

INSTANTIATE_TEST_SUITE_P(Frame, BoundTest, ::testing::ValuesIn(kBoundCases), case_name<BoundCase>);

// The largest pair with one shifted byte per sample: 2 * 4096 low parts in a buffer of 4096 32-bit
// entries, which they fill to the last byte. One more entry would run into the guard that decode()
// checks.
TEST_F(FrameTest, FullPairWithLowBitsFillsExactlyTheResidualBuffer) {
  configure(24);
  const uint32_t n = kWorkBufferSamples;
  std::mt19937 rng(4096);
  std::vector<int32_t> ra(n);
  std::vector<int32_t> rb(n);
  std::vector<uint32_t> low(2 * n);
  for (uint32_t k = 0; k < n; ++k) {
    // Residuals from -4 to 4 keep the code words short; the channels have default headers, so the
    // residuals are the upper parts of the samples.
    ra[k] = static_cast<int32_t>(rng() % 9) - 4;
    rb[k] = static_cast<int32_t>(rng() % 9) - 4;
    low[2 * k] = rng() & 0xFF;
    low[2 * k + 1] = rng() & 0xFF;
  }
  BitWriter w;
  AudioHeader h;
  h.tag = alac_test::kTagPair;
  h.shift_bytes = 1;
  put_audio_header(w, h);
  CompressedBody body;
  body.channels = {ChannelHeader{}, ChannelHeader{}};
  body.residuals = {ra, rb};
  body.tunings = {tuning(0), tuning(0)};
  body.low_bits = low;
  body.low_bits_width = 8;
  // A pair is coded one bit wider than a single channel: 24 bits less the shifted byte plus one is
  // 17.
  put_compressed_body(w, body, 24 - 8 + 1);
  const uint32_t stop = w.bit_count();
  alac_test::put_end(w);

  const Result r = decode(w.bytes(), n, 2);
  ASSERT_EQ(r.status, ALAC_OK);
  EXPECT_EQ(r.position, stop);
  std::vector<int32_t> want_a(n);
  std::vector<int32_t> want_b(n);
  for (uint32_t k = 0; k < n; ++k) {
    // The low byte goes under the shifted upper part. The shift is done unsigned to stay defined
    // for negative numbers: -1 with 0x34 gives 0xFFFFFF34, which is -204 and so -1 * 256 + 0x34.
    want_a[k] = static_cast<int32_t>(static_cast<uint32_t>(ra[k]) << 8 | low[2 * k]);
    want_b[k] = static_cast<int32_t>(static_cast<uint32_t>(rb[k]) << 8 | low[2 * k + 1]);
  }
  expect_channel(0, n, values(want_a));
  expect_channel(1, n, values(want_b));
  // All 8192 16-bit entries hold the low bits, in stream order.
  for (uint32_t i = 0; i < 2 * n; ++i) {
    // The residuals share this memory, so finding the low parts here afterwards shows that they
    // were stored last and that the two channels alternate: even entries belong to the first, odd
    // ones to the second.
    ASSERT_EQ(dec_.low_bits_buf[i], low[i]) << "entry " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Verbatim samples at every depth, in every placement: a single-channel element at channel 0
// and a pair at channels 1 and 2.

struct WidthCase {
  const char* name;
  uint32_t sample_bits;
  uint32_t shift_bytes;  // of both elements; a pair's samples stay sample_bits wide
};
void PrintTo(const WidthCase& c, std::ostream* os) {
  *os << c.name;
}

// The single element is sample_bits - 8 * shift_bytes wide. With 16 bits and two shifted bytes
// that is zero: its samples take no bits in the stream and decode to 0, while the pair after it
// still has 16-bit samples.
const WidthCase kWidthCases[] = {
    {"bits16", 16, 0},
    {"bits20", 20, 0},
    {"bits24", 24, 0},
    {"bits32", 32, 0},
    {"bits16_shift2_single_zero_width", 16, 2},
    {"bits20_shift1_single_12", 20, 1},
    {"bits24_shift1_single_16", 24, 1},
    {"bits32_shift2_single_16", 32, 2},
};

// Five test values of a given width: both limits, -1, 1 and one in between, for instance -2048,
// 2047, -1, 1, -682 for 12 bits. Width 0 has no bits to hold a value and yields zeros, which also
// keeps width - 1 from wrapping.
std::vector<int32_t> extremes(uint32_t width) {
  if (width == 0) {
    return {0, 0, 0, 0, 0};
  }
  const int32_t max = static_cast<int32_t>((1ull << (width - 1)) - 1);
  // Written as -max - 1 because negating the 32-bit minimum's magnitude directly would not fit in
  // an int32_t.
  const int32_t min = -max - 1;
  return {min, max, -1, 1, min / 3};
}

class WidthTest : public FrameTest, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(WidthTest, VerbatimSamplesLandInTheirPlaces) {
  const WidthCase& tc = GetParam();
  configure(tc.sample_bits);
  const uint32_t single_width = tc.sample_bits - 8 * tc.shift_bytes;
  const std::vector<int32_t> s = extremes(single_width);
  const std::vector<int32_t> a = extremes(tc.sample_bits);
  // The reverse of the first channel, so swapped channels or a wrong step between them show up,
  // apart from the middle sample, which is the same in both.
  std::vector<int32_t> b(a.rbegin(), a.rend());
  BitWriter w;
  AudioHeader h;
  h.verbatim = true;
  h.shift_bytes = tc.shift_bytes;
  put_audio_header(w, h);
  alac_test::put_verbatim(w, s, single_width);
  // The header object is reused with another tag; shift_bytes stays set but does not narrow a
  // verbatim pair, whose samples are written at full depth.
  h.tag = alac_test::kTagPair;
  put_audio_header(w, h);
  alac_test::put_verbatim_pair(w, a, b, tc.sample_bits);
  const uint32_t stop = w.bit_count();
  alac_test::put_end(w);

  const Result r = decode(w.bytes(), 5, 3);
  EXPECT_EQ(r.status, ALAC_OK);
  EXPECT_EQ(r.position, stop);
  expect_channel(0, 5, values(s));
  expect_channel(1, 5, values(a));
  expect_channel(2, 5, values(b));
}

// Long enough blocks that most values are read from memory straight and the last ones near the
// end of the frame's bytes, each value at its own bit offset (widths 12..32 are odd or not).
TEST_P(WidthTest, LongVerbatimBlocksReadEveryValue) {
  const WidthCase& tc = GetParam();
  configure(tc.sample_bits);
  constexpr uint32_t kCount = 37;
  const uint32_t single_width = tc.sample_bits - 8 * tc.shift_bytes;
  // A fixed seed derived from the widths gives each row its own repeatable values, since the
  // sequence of mt19937 is laid down by the C++ standard.
  std::mt19937 rng(single_width * 64 + tc.sample_bits);
  auto random_values = [&](uint32_t width) {
    std::vector<int32_t> v(kCount, 0);
    // Must come before the loop: for width 0 the shifts below would be by 32, which is undefined
    // for a 32-bit value.
    if (width == 0) return v;
    for (int32_t& x : v) {
      // Keeps the low width bits of the random word and sign-extends them: the left shift puts
      // their top bit at bit 31 and the right shift spreads it. The results cover the full signed
      // range of that width.
      x = static_cast<int32_t>(static_cast<uint32_t>(rng()) << (32 - width)) >> (32 - width);
    }
    return v;
  };
  const std::vector<int32_t> s = random_values(single_width);
  const std::vector<int32_t> a = random_values(tc.sample_bits);
  const std::vector<int32_t> b = random_values(tc.sample_bits);
  BitWriter w;
  AudioHeader h;
  h.verbatim = true;
  h.shift_bytes = tc.shift_bytes;
  h.has_sample_count = true;
  h.sample_count = kCount;
  put_audio_header(w, h);
  alac_test::put_verbatim(w, s, single_width);
  h.tag = alac_test::kTagPair;
  put_audio_header(w, h);
  alac_test::put_verbatim_pair(w, a, b, tc.sample_bits);
  const uint32_t stop = w.bit_count();
  alac_test::put_end(w);

  const Result r = decode(w.bytes(), kCount, 3);
  EXPECT_EQ(r.status, ALAC_OK);
  EXPECT_EQ(r.position, stop);
  expect_channel(0, kCount, values(s));
  expect_channel(1, kCount, values(a));
  expect_channel(2, kCount, values(b));
}

INSTANTIATE_TEST_SUITE_P(Frame, WidthTest, ::testing::ValuesIn(kWidthCases), case_name<WidthCase>);

// Silence at every depth in the depth's placement, including interleaved 20 and 32 bits: the
// slots of the channels that were decoded stay as written.
class SilenceTest : public FrameTest, public ::testing::WithParamInterface<uint32_t> {};

// One channel is decoded, then the unsupported tag 5 ends the frame with an error while two
// channels are still due. At the interleaved depths clearing them means skipping over channel 0's
// slot in each group of three, which the first check would catch if it were overwritten.
TEST_P(SilenceTest, MissingChannelsAreClearedInPlace) {
  configure(GetParam());
  const std::vector<int32_t> v = extremes(GetParam());
  BitWriter w;
  AudioHeader h;
  h.verbatim = true;
  put_audio_header(w, h);
  alac_test::put_verbatim(w, v, GetParam());
  w.put(5, 3);
  const Result r = decode(w.bytes(), 5, 3);
  EXPECT_EQ(r.status, ALAC_ERR_INVALID);
  expect_channel(0, 5, values(v));
  expect_channel(1, 5, kSilent);
  expect_channel(2, 5, kSilent);
}

INSTANTIATE_TEST_SUITE_P(Frame, SilenceTest, ::testing::Values(16u, 20u, 24u, 32u), depth_name);

// Depths other than 16, 20, 24 and 32 write nothing; one whose coded widths cannot be read
// (above 32 bits, or fewer bits than the shifted bytes) is refused at the element header.
struct DepthCase {
  const char* name;
  uint32_t sample_bits;
  uint32_t shift_bytes;
  int32_t status;
};
void PrintTo(const DepthCase& c, std::ostream* os) {
  *os << c.name;
}

// With 8 bits the element decodes and moves the cursor, but nothing is stored. With two shifted
// bytes the width would be 8 - 16, below zero, and 40 bits exceeds the 32 that can be read, so
// both are refused.
const DepthCase kDepthCases[] = {
    {"bits8_decoded_unwritten", 8, 0, ALAC_OK},
    {"bits8_two_shifted_bytes_refused", 8, 2, ALAC_ERR_INVALID},
    {"bits40_refused", 40, 0, ALAC_ERR_INVALID},
};

class DepthTest : public FrameTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(DepthTest, UnsupportedDepthsWriteNothing) {
  const DepthCase& tc = GetParam();
  configure(tc.sample_bits);
  BitWriter w;
  AudioHeader h;
  h.verbatim = true;
  h.shift_bytes = tc.shift_bytes;
  put_audio_header(w, h);
  const uint32_t header_end = w.bit_count();
  // The refused rows get no samples, since their coded width is not one the writer could use. The
  // decoder has to stop at the end of the header without needing them.
  if (tc.status == ALAC_OK) {
    alac_test::put_verbatim(w, {1, -1, 2, -2}, tc.sample_bits);
  }
  const uint32_t stop = w.bit_count();
  alac_test::put_end(w);
  const Result r = decode(w.bytes(), 4, 1);
  EXPECT_EQ(r.status, tc.status);
  EXPECT_EQ(r.position, tc.status == ALAC_OK ? stop : header_end);
  EXPECT_TRUE(output_untouched());
}

INSTANTIATE_TEST_SUITE_P(Frame, DepthTest, ::testing::ValuesIn(kDepthCases), case_name<DepthCase>);

// ---------------------------------------------------------------------------------------------
// Compressed elements: channel headers, predictor passes, mixing and low bits. Residuals are
// k = 1 code words and escapes (history fixed at 200); every element carries its own count.

struct CompressedCase {
  const char* name;
  uint32_t sample_bits;
  bool pair;
  uint32_t shift_bytes;
  // With mix_weight it undoes the pair's mixing. From coded values u and v the first channel is u
  // + v - ((weight * v) >> shift) and the second is the first minus v. For u = 100, v = 7, weight
  // 1 and shift 1 that is 107 - 3 = 104 and 97; for 5, 3, weight -1 and shift 0 it is 11 and 8.
  // Weight 0 means u and v are the channels themselves.
  uint32_t mix_shift;
  int32_t mix_weight;
  std::vector<ChannelHeader> channels;
  std::vector<std::vector<int32_t>> residuals;
  // Low parts alternate between the channels of a pair: 1, 2, 3, 4 under upper parts {1, -2} and
  // {3, 30000} give 257 and -509 for the first, 770 and 7680004 for the second. They are joined to
  // the samples at 24 and 32 bits; at 16 and 20 bits they are read past and the upper parts are
  // the result.
  std::vector<uint32_t> low_bits;  // stream order
  std::vector<std::vector<int32_t>> expect;
};
void PrintTo(const CompressedCase& c, std::ostream* os) {
  *os << c.name;
}

// A header with no coefficients and prediction mode 0, so the residuals come out as the samples.
ChannelHeader plain() {
  return ChannelHeader{};
}
// Mode 1 adds a first-order pass, a running sum kept to the coded width. Residuals 5, 3, -2 become
// 5, 8, 6; in 16 bits 10000 followed by 30000 gives 40000, which wraps to -25536.
ChannelHeader first_order() {
  ChannelHeader h;
  h.pred_mode = 1;
  return h;
}
// A predictor with as many coefficients as given, each scaled by 2^quant_shift, so 256 with shift
// 8 weighs 1. Residuals 10, 2, 3, 1 then give 10, 12, 15, 16. With mode 1 the first-order pass
// runs ahead of it, and those four numbers are summed once more to 10, 22, 37, 53.
ChannelHeader order(uint32_t quant_shift, std::vector<int16_t> coefs, uint32_t pred_mode = 0) {
  ChannelHeader h;
  h.pred_mode = pred_mode;
  h.quant_shift = quant_shift;
  // For shift 6 and {64, 32} the residuals 100, 20, -10 are summed up to 100, 120, 110. The fourth
  // sample is predicted from differences to the first: 100 + ((64 * 10 + 32 * 20 + 32) >> 6) - 30
  // = 90. Its negative residual then lowers the coefficients to 63 and 31, so the fifth is 91,
  // where fixed coefficients would give 90.
  h.coefs = std::move(coefs);
  return h;
}

// clang-format off
const CompressedCase kCompressedCases[] = {
    {"residuals_pass_through_with_escapes", 16, false, 0, 0, 0, {plain()},
     {{3, -4, 0, 1, 200, -1000, 32767, -32768}}, {}, {{3, -4, 0, 1, 200, -1000, 32767, -32768}}},
    {"pred_mode_first_order_pass", 16, false, 0, 0, 0, {first_order()}, {{5, 3, -2}}, {},
     {{5, 8, 6}}},
    {"first_order_pass_wraps_to_16_bits", 16, false, 0, 0, 0, {first_order()}, {{10000, 30000}}, {},
     {{10000, -25536}}},
    {"order_1", 16, false, 0, 0, 0, {order(8, {256})}, {{10, 2, 3, 1}}, {}, {{10, 12, 15, 16}}},
    {"order_2_adapts", 16, false, 0, 0, 0, {order(6, {64, 32})}, {{100, 20, -10, -30, 5, 0}}, {},
     {{100, 120, 110, 90, 91, 82}}},
    {"first_order_pass_then_order_1", 16, false, 0, 0, 0, {order(8, {256}, 1)}, {{10, 2, 3, 1}}, {},
     {{10, 22, 37, 53}}},
    {"single_20_escapes", 20, false, 0, 0, 0, {plain()}, {{1000, -1000, 524287}}, {},
     {{1000, -1000, 524287}}},
    {"pair_pred_modes_differ", 16, true, 0, 0, 0, {plain(), first_order()},
     {{5, 3, -2}, {5, 3, -2}}, {}, {{5, 3, -2}, {5, 8, 6}}},
    {"pair_escape_is_17_bits", 16, true, 0, 0, 0, {plain(), plain()}, {{200, -1}, {-65536, 65535}},
     {}, {{200, -1}, {0, -1}}},
    {"pair_mix_weight_1_shift_1", 16, true, 0, 1, 1, {plain(), plain()}, {{100, 0}, {7, 0}}, {},
     {{104, 0}, {97, 0}}},
    {"pair_mix_weight_minus_1", 16, true, 0, 0, -1, {plain(), plain()}, {{5}, {3}}, {}, {{11}, {8}}},
    {"single_24_low_bits", 24, false, 1, 0, 0, {plain()}, {{0x12, -1, 300}}, {0x34, 0xFF, 0x00},
     {{0x1234, -1, 300 << 8}}},
    {"pair_24_low_bits", 24, true, 1, 0, 0, {plain(), plain()}, {{1, -2}, {3, 30000}},
     {0x01, 0x02, 0x03, 0x04}, {{257, -509}, {770, 7680004}}},
    {"pair_24_low_bits_mixed", 24, true, 1, 1, 1, {plain(), plain()}, {{100}, {7}}, {0xAB, 0xCD},
     {{104 * 256 + 0xAB}, {97 * 256 + 0xCD}}},
    {"single_32_two_low_bytes", 32, false, 2, 0, 0, {plain()}, {{0x12, -2}}, {0x3456, 0xFFFF},
     {{0x123456, -65537}}},
    {"pair_32_one_low_byte", 32, true, 1, 0, 0, {plain(), plain()}, {{7}, {-7}}, {0xAA, 0x55},
     {{7 * 256 + 0xAA}, {-7 * 256 + 0x55}}},
    // Short residual blocks put the last low-bits entries within a 32-bit window of the end of
    // the frame's bytes.
    {"single_24_low_bits_near_the_end", 24, false, 1, 0, 0, {plain()}, {{0, 1}}, {0xAB, 0xCD},
     {{0xAB, 0x1CD}}},
    {"pair_24_low_bits_near_the_end", 24, true, 1, 0, 0, {plain(), plain()},
     {{0, 0, 0}, {0, 0, 0}}, {1, 2, 3, 4, 5, 0xFF}, {{1, 3, 5}, {2, 4, 0xFF}}},
    {"single_16_low_bits_not_merged", 16, false, 1, 0, 0, {plain()}, {{5, -3}}, {0x77, 0x88},
     {{5, -3}}},
    {"pair_20_low_bits_not_merged", 20, true, 1, 0, 0, {plain(), plain()}, {{100}, {-100}},
     {0x01, 0x02}, {{100}, {-100}}},
};
// clang-format on

class CompressedTest : public FrameTest, public ::testing::WithParamInterface<CompressedCase> {};

// The frame of a compressed case, without its end element; the decoder's configuration gives
// the entropy tuning.
BitWriter compressed_frame(const CompressedCase& tc, const EntropyTuning& tuning) {
  // The first channel's residuals set the count for the element, so a pair's two lists have to be
  // equally long.
  const uint32_t n = static_cast<uint32_t>(tc.residuals[0].size());
  const uint32_t channels = tc.pair ? 2 : 1;
  BitWriter w;
  AudioHeader h;
  h.tag = tc.pair ? alac_test::kTagPair : alac_test::kTagSingle;
  h.has_sample_count = true;
  h.sample_count = n;
  h.shift_bytes = tc.shift_bytes;
  put_audio_header(w, h);
  CompressedBody body;
  body.mix_shift = tc.mix_shift;
  body.mix_weight = tc.mix_weight;
  body.channels = tc.channels;
  body.residuals = tc.residuals;
  body.tunings.assign(channels, tuning);
  body.low_bits = tc.low_bits;
  body.low_bits_width = 8 * tc.shift_bytes;
  // Width of the escaped residuals and of the predictor's wrap. A 16-bit pair uses 17 bits, so
  // -65536 and 65535 can be coded, and storing them as 16-bit samples leaves 0 and -1.
  const uint32_t coded_bits = tc.sample_bits - 8 * tc.shift_bytes + (tc.pair ? 1 : 0);
  put_compressed_body(w, body, coded_bits);
  return w;
}

TEST_P(CompressedTest, DecodesEveryChannel) {
  const CompressedCase& tc = GetParam();
  configure(tc.sample_bits);
  const uint32_t n = static_cast<uint32_t>(tc.residuals[0].size());
  const uint32_t channels = tc.pair ? 2 : 1;
  BitWriter w = compressed_frame(tc, tuning(0));
  const uint32_t stop = w.bit_count();
  alac_test::put_end(w);

  // Eight samples are requested, as many as the longest row has. Shorter rows rely on the count in
  // their header, and the planar spacing follows that count.
  const Result r = decode(w.bytes(), 8, channels);
  EXPECT_EQ(r.status, ALAC_OK);
  EXPECT_EQ(r.decoded, n);
  EXPECT_EQ(r.position, stop);
  for (uint32_t m = 0; m < channels; ++m) {
    expect_channel(m, n, values(tc.expect[m]));
  }
}

INSTANTIATE_TEST_SUITE_P(Frame, CompressedTest, ::testing::ValuesIn(kCompressedCases),
                         case_name<CompressedCase>);

// ---------------------------------------------------------------------------------------------
// The module's output words: told its word, the decoder stores each sample of a 16- or 24-bit
// stream once as that word, planar, with what the module converted the packed samples to
// before: Q27 is the sample times 2^(28 - depth) in 32 bits, Q15 a 24-bit sample's bits 8..23.
// Every compressed case of these depths (mixing, low bits, pred modes), then silence for the
// channels a frame does not carry.

uint32_t word_of(int32_t sample, uint32_t sample_bits, alac::OutputWord word) {
  if (word == alac::OutputWord::kQ27) {
    // 12 places for 16 bits and 4 for 24, shifted as unsigned so that negative samples are well
    // defined: -1 at 16 bits becomes 0xFFFFF000.
    return static_cast<uint32_t>(sample) << (28 - sample_bits);
  }
  // A 24-bit sample loses its low byte, rounding down: 0x123456 gives 0x1234 and -0x100 gives
  // 0xFFFF. A 16-bit sample is taken as it is.
  return static_cast<uint32_t>(sample_bits == 24 ? sample >> 8 : sample) & 0xFFFFu;
}

// Uses its own buffer and not decode(), because the slot size now follows the output word and no
// longer the stream's depth, on which offset() and sample() are built.
class OutputWordTest : public FrameTest {
 protected:
  // Decodes into a buffer of exactly channels x req words between canaries; the words, planar.
  std::vector<uint32_t> decode_words(const std::vector<uint8_t>& frame, uint32_t req,
                                     uint32_t channels, alac::OutputWord word, Result* result) {
    // The choice stays with the decoder until it is set again; configure() replaces the stream
    // configuration and leaves the word as it is.
    dec_.set_output_word(word);
    const size_t bytes = word == alac::OutputWord::kQ27 ? 4 : 2;
    // Guards lie on both sides here, and the decoder gets a pointer behind the first one, so
    // stores ahead of the buffer are noticed as well.
    std::vector<uint8_t> out(channels * req * bytes + 2 * kOutGuardBytes, kOutCanary);
    BitCursor cursor;
    bits_init(&cursor, frame.data(), static_cast<uint32_t>(frame.size()));
    uint32_t decoded = 0;
    result->status =
        dec_.decode_frame(&cursor, out.data() + kOutGuardBytes, req, channels, &decoded);
    result->decoded = decoded;
    result->position = bits_position(&cursor);
    for (size_t i = 0; i < kOutGuardBytes; ++i) {
      EXPECT_EQ(out[i], kOutCanary) << "stored before the buffer at byte " << i;
      EXPECT_EQ(out[out.size() - 1 - i], kOutCanary) << "stored past the buffer";
    }
    std::vector<uint32_t> words(channels * req);
    for (size_t i = 0; i < words.size(); ++i) {
      const uint8_t* p = out.data() + kOutGuardBytes + i * bytes;
      uint32_t v = 0;
      for (size_t b = bytes; b-- > 0;) v = (v << 8) | p[b];  // little-endian on every host
      words[i] = v;
    }
    return words;
  }
};

TEST_F(OutputWordTest, StoresEachCompressedCaseAsTheWord) {
  for (const CompressedCase& tc : kCompressedCases) {
    // Words are checked for 16 and 24 bits; the 20- and 32-bit rows of the shared table are passed
    // over.
    if (tc.sample_bits != 16 && tc.sample_bits != 24) continue;
    for (alac::OutputWord word : {alac::OutputWord::kQ15, alac::OutputWord::kQ27}) {
      SCOPED_TRACE(std::string(tc.name) + (word == alac::OutputWord::kQ27 ? " Q27" : " Q15"));
      configure(tc.sample_bits);
      BitWriter w = compressed_frame(tc, tuning(0));
      alac_test::put_end(w);
      const uint32_t n = static_cast<uint32_t>(tc.residuals[0].size());
      const uint32_t channels = tc.pair ? 2 : 1;
      Result r{};
      const std::vector<uint32_t> words = decode_words(w.bytes(), n, channels, word, &r);
      ASSERT_EQ(r.status, ALAC_OK);
      EXPECT_EQ(r.decoded, n);
      for (uint32_t m = 0; m < channels; ++m) {
        for (uint32_t k = 0; k < n; ++k) {
          // Planar with a step of n, which holds because exactly n samples are requested, so the
          // buffer has no room left over between channels.
          EXPECT_EQ(words[m * n + k], word_of(tc.expect[m][k], tc.sample_bits, word))
              << "channel " << m << " sample " << k;
        }
      }
    }
  }
}

// A verbatim pair at full scale, then the end element with a third channel asked for: the pair
// in words, the third channel's block silent at the word's size.
TEST_F(OutputWordTest, SilenceForMissingChannelsAtTheWordSize) {
  // Chosen for 24 bits. At depth 16 they are cut to their low 16 bits first: 0x7FFFFF becomes -1,
  // -0x800000 becomes 0, 0x123456 becomes 0x3456 and -0x100 stays.
  const std::vector<int32_t> first = {0x7FFFFF, -0x800000, 1};
  const std::vector<int32_t> second = {-1, 0x123456, -0x100};
  for (uint32_t depth : {16u, 24u}) {
    for (alac::OutputWord word : {alac::OutputWord::kQ15, alac::OutputWord::kQ27}) {
      SCOPED_TRACE("depth " + std::to_string(depth) +
                   (word == alac::OutputWord::kQ27 ? " Q27" : " Q15"));
      configure(depth);
      const uint32_t mask = (1u << depth) - 1;
      // The number a decoder should see after the cut: the low depth bits with their top bit as
      // the sign. The writer below gets the same bits without sign extension.
      const auto in_depth = [&](int32_t v) {
        return static_cast<int32_t>((static_cast<uint32_t>(v) & mask) << (32 - depth)) >>
               (32 - depth);
      };
      BitWriter w;
      AudioHeader h;
      h.tag = alac_test::kTagPair;
      h.has_sample_count = true;
      h.sample_count = 3;
      h.verbatim = true;
      put_audio_header(w, h);
      std::vector<int32_t> a;
      std::vector<int32_t> b;
      for (size_t k = 0; k < first.size(); ++k) {
        a.push_back(static_cast<int32_t>(static_cast<uint32_t>(first[k]) & mask));
        b.push_back(static_cast<int32_t>(static_cast<uint32_t>(second[k]) & mask));
      }
      alac_test::put_verbatim_pair(w, a, b, depth);
      alac_test::put_end(w);
      Result r{};
      const std::vector<uint32_t> words = decode_words(w.bytes(), 3, 3, word, &r);
      ASSERT_EQ(r.status, ALAC_OK);
      for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(words[k], word_of(in_depth(first[k]), depth, word)) << "first, sample " << k;
        EXPECT_EQ(words[3 + k], word_of(in_depth(second[k]), depth, word)) << "second " << k;
        // The third block starts at word 6. A clear done with the stream's three bytes per sample
        // would leave canary bytes at its end in the 32-bit case.
        EXPECT_EQ(words[6 + k], 0u) << "third, sample " << k;
      }
    }
  }
}

// Back to packed: the tools' samples at the stream's width, the processor's forms in the table.
TEST_F(OutputWordTest, PackedAgainAfterAWord) {
  // A copy of the stage table in packed mode. Choosing a word must change the 24-bit pair writer,
  // and going back must restore the table byte for byte, so no stage of the word mode is left
  // behind.
  const StageTable before = dec_.stages;
  dec_.set_output_word(alac::OutputWord::kQ27);
  EXPECT_NE(dec_.stages.write_pair_24, before.write_pair_24);
  dec_.set_output_word(alac::OutputWord::kPacked);
  EXPECT_EQ(dec_.output_word, alac::OutputWord::kPacked);
  EXPECT_EQ(std::memcmp(&dec_.stages, &before, sizeof before), 0);
}

// ---------------------------------------------------------------------------------------------
// Entropy tuning: the configuration's history_init, history_mult (scaled by each channel's own
// history_factor) and rice_limit drive the residual decoder; a wrong one desynchronises the
// stream. Random residuals with zero runs, small and large values.

struct TuningCase {
  const char* name;
  // This and the next two numbers go into the decoder's configuration and, through tuning(), into
  // the writer. Both sides must agree, because each code word's length depends on the history
  // built up so far.
  uint32_t history_init;
  uint32_t history_mult;
  uint32_t rice_limit;
  uint32_t factor_a;
  uint32_t factor_b;
  uint32_t seed;
};
void PrintTo(const TuningCase& c, std::ostream* os) {
  *os << c.name;
}

// The resulting gains for the two factors are 40 and 40, then 30 and 60, then 50 and 75, then 0
// and 10. In the last row the first channel's history therefore stays at its initial 0, while the
// second one's moves.
const TuningCase kTuningCases[] = {
    {"common", 10, 40, 14, 4, 4, 1},
    {"factors_differ", 10, 40, 14, 3, 6, 2},
    {"small_rice_limit", 50, 100, 3, 2, 3, 3},
    {"zero_gain_low_history", 0, 40, 14, 0, 1, 4},
};

// About half the draws are small, from -20 to 20, a quarter are anywhere within max_abs, and a
// quarter add 1 to 300 zeros in one go. Equal seeds give equal lists.
std::vector<int32_t> random_residuals(std::mt19937& rng, uint32_t n, int32_t max_abs) {
  std::vector<int32_t> r;
  while (r.size() < n) {
    const uint32_t kind = rng() % 4;
    if (kind == 0) {
      r.insert(r.end(), 1 + rng() % 300, 0);  // a run of silence
    } else if (kind == 1) {
      r.push_back(static_cast<int32_t>(rng() % (2u * static_cast<uint32_t>(max_abs) + 1)) -
                  max_abs);
    } else {
      r.push_back(static_cast<int32_t>(rng() % 41) - 20);
    }
  }
  // A run of zeros can overshoot n, so the excess is cut off.
  r.resize(n);
  return r;
}

class TuningTest : public FrameTest, public ::testing::WithParamInterface<TuningCase> {};

TEST_P(TuningTest, RandomResidualsDecodeExactly) {
  const TuningCase& tc = GetParam();
  SCOPED_TRACE("seed " + std::to_string(tc.seed));
  std::mt19937 rng(tc.seed);
  configure(24, tc.history_init, tc.history_mult, tc.rice_limit);
  const uint32_t n = 1500;
  // The limit of 24-bit samples. The pair's residuals use it as well, although they are coded in
  // 25 bits, so each one fits the output without wrapping.
  const std::vector<int32_t> single = random_residuals(rng, n, (1 << 23) - 1);
  const std::vector<int32_t> a = random_residuals(rng, n, (1 << 23) - 1);
  const std::vector<int32_t> b = random_residuals(rng, n, (1 << 23) - 1);

  BitWriter w;
  AudioHeader h;
  h.has_sample_count = true;
  h.sample_count = n;
  put_audio_header(w, h);
  CompressedBody one;
  ChannelHeader ch;
  ch.history_factor = tc.factor_a;
  one.channels = {ch};
  one.residuals = {single};
  one.tunings = {tuning(tc.factor_a)};
  put_compressed_body(w, one, 24);
  h.tag = alac_test::kTagPair;
  // The pair carries no count and takes over the 1500 of the element before it.
  h.has_sample_count = false;
  put_audio_header(w, h);
  CompressedBody two;
  ChannelHeader cb;
  cb.history_factor = tc.factor_b;
  // The pair's first channel reuses the single's factor and the second has its own, so one history
  // setting applied to both channels would lose step in the rows where the factors differ.
  two.channels = {ch, cb};
  two.residuals = {a, b};
  two.tunings = {tuning(tc.factor_a), tuning(tc.factor_b)};
  put_compressed_body(w, two, 25);
  const uint32_t stop = w.bit_count();
  alac_test::put_end(w);

  const Result r = decode(w.bytes(), n, 3);
  // Fatal, because after a failed decode the sample comparisons below would add thousands of
  // messages.
  ASSERT_EQ(r.status, ALAC_OK);
  EXPECT_EQ(r.position, stop);
  expect_channel(0, n, values(single));
  expect_channel(1, n, values(a));
  expect_channel(2, n, values(b));
}

INSTANTIATE_TEST_SUITE_P(Frame, TuningTest, ::testing::ValuesIn(kTuningCases),
                         case_name<TuningCase>);

// ---------------------------------------------------------------------------------------------
// skip_data_element on its own: alignment, the count extension and the end test.

struct DataCase {
  const char* name;
  uint32_t start_bits;  // bits before the element's align flag
  bool align;
  uint32_t count;
  uint32_t frame_bytes;  // 0: exactly as written
  int32_t status;
  uint32_t end_position;
};
void PrintTo(const DataCase& c, std::ostream* os) {
  *os << c.name;
}

// The align flag and the count take 9 bits, 17 with the second count byte, which a count of
// exactly 255 needs too. From offset 4 the count ends at bit 13, so aligning adds 3 bits and two
// bytes end at 32. The last row announces eight bytes in a four-byte frame: the cursor still moves
// to 73 and the status is the error.
const DataCase kDataCases[] = {
    {"plain", 0, false, 3, 0, ALAC_OK, 9 + 24},
    {"align_from_offset_5_moves_3_bits", 4, true, 2, 0, ALAC_OK, 4 + 9 + 3 + 16},
    {"align_on_boundary_moves_nothing", 7, true, 1, 0, ALAC_OK, 7 + 9 + 8},
    {"count_255_plus_255", 0, false, 510, 0, ALAC_OK, 17 + 510 * 8},
    {"count_255_plus_0", 0, false, 255, 0, ALAC_OK, 17 + 255 * 8},
    {"ends_exactly_at_buffer_end", 7, true, 6, 0, ALAC_OK, 16 + 48},
    {"past_buffer_end", 0, false, 8, 4, ALAC_ERR_INVALID, 9 + 64},
};

class DataTest : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataTest, SkipsAndChecksTheEnd) {
  const DataCase& tc = GetParam();
  BitWriter w;
  // Filler that shifts the element within its byte. The tag is not written, because
  // skip_data_element starts at the align flag, with the tag already read by its caller.
  w.put(0, tc.start_bits);
  w.put(tc.align ? 1u : 0u, 1);
  if (tc.count >= 255) {
    w.put(255, 8);
    w.put(tc.count - 255, 8);
  } else {
    w.put(tc.count, 8);
  }
  if (tc.align) {
    w.align();
  }
  // Payload of all ones, unlike the zero filler in front of the element. The skip must pass over
  // it by the count alone.
  w.put_bytes(tc.count, 0xFF);
  std::vector<uint8_t> frame = w.bytes();
  if (tc.frame_bytes != 0) {
    frame.resize(tc.frame_bytes);
  }
  BitCursor cursor;
  bits_init(&cursor, frame.data(), static_cast<uint32_t>(frame.size()));
  bits_skip(&cursor, tc.start_bits);
  EXPECT_EQ(skip_data_element(&cursor), tc.status);
  // Compared for the failing row too: the cursor is moved by the announced length before the end
  // is tested.
  EXPECT_EQ(bits_position(&cursor), tc.end_position);
}

INSTANTIATE_TEST_SUITE_P(Frame, DataTest, ::testing::ValuesIn(kDataCases), case_name<DataCase>);

}  // namespace
