// alac-decode's packet loop with several decoders on threads against one decoder: the same
// reports in the same order, the same words and the same WAV bytes, on clean, damaged and cut
// files, with and without --strict; and the window of packets read ahead stays within its bound.
// The decoders are the codec core's (no module), so the loop's threads are all there is to see.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "alac_encoder.h"
#include "alac_file.h"
#include "byte_sink.h"
#include "cli.h"
#include "decode_pipeline.h"
#include "packet_decoder.h"
#include "signals.h"
#include "wav.h"

namespace {

constexpr uint32_t kChannels = 2;
constexpr uint32_t kBits = 16;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrameLength = 256;
constexpr uint32_t kPackets = 61;

// Everything the loop tells, in its order, as text.
class Transcript : public tool::PipelineEvents {
 public:
  void bad_packet(size_t index, uint64_t frame, const std::string& why) override {
    text += "bad " + std::to_string(index) + " at " + std::to_string(frame) + ": " + why + "\n";
  }
  void truncated(size_t index, uint64_t frame) override {
    text += "truncated " + std::to_string(index) + " at " + std::to_string(frame) + "\n";
  }
  bool block(const alac_host::DecodedBlock& block, std::string*) override {
    text += "block " + std::to_string(block.frames) + " ";
    text.append(reinterpret_cast<const char*>(block.data),
                size_t{block.frames} * block.channels * block.word_bytes);
    text += "\n";
    return true;
  }
  void progress(uint64_t frame) override { text += "at " + std::to_string(frame) + "\n"; }
  void kept(const alac_host::DecodedBlock&, uint32_t first, uint32_t count, const uint8_t*,
            uint32_t) override {
    text += "kept " + std::to_string(first) + "+" + std::to_string(count) + "\n";
  }
  void diagnostics(const std::string& lines) override { text += "module " + lines; }
  std::string text;
};

struct Outcome {
  bool ok = false;
  std::string transcript;
  std::vector<uint8_t> wav;
  tool::PipelineResult result;
};

Outcome decode(const std::vector<uint8_t>& file, size_t decoders, bool strict) {
  Outcome run;
  media::AlacReader reader;
  std::string error;
  EXPECT_TRUE(reader.open_memory(file.data(), file.size(), "input", &error)) << error;
  std::vector<std::unique_ptr<alac_host::PacketDecoder>> owned;
  std::vector<alac_host::PacketDecoder*> list;
  for (size_t i = 0; i < decoders; ++i) {
    owned.push_back(std::make_unique<alac_host::PacketDecoder>());
    EXPECT_TRUE(owned.back()->configure(nullptr, reader.track().config, 0, &error)) << error;
    list.push_back(owned.back().get());
  }
  media::WavFormat format;
  EXPECT_TRUE(media::make_wav_format(kChannels, kRate, kBits, 0, &format, &error)) << error;
  media::MemorySink sink(&run.wav);
  media::WavWriter wav;
  EXPECT_TRUE(wav.begin(&sink, format, reader.track().valid_frames, &error)) << error;
  Transcript events;
  run.ok = tool::decode_packets(&reader, list, &wav, strict, &events, &run.result, &error);
  EXPECT_TRUE(wav.finish(&error)) << error;
  run.transcript = events.text;
  return run;
}

class PipelineThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<int32_t> pcm =
        signals::music(kPackets * kFrameLength - 100, kChannels, kBits, kRate, 5);
    encoder::EncoderOptions options;
    options.frame_length = kFrameLength;
    std::string error;
    ASSERT_TRUE(encoder::encode_stream(pcm.data(), pcm.size() / kChannels, kChannels, kBits, kRate,
                                       options, &track_, &error))
        << error;
    ASSERT_EQ(track_.packets.size(), kPackets);
    ASSERT_TRUE(media::build_caf(track_, &file_, &error)) << error;
    media::AlacReader reader;
    ASSERT_TRUE(reader.open_memory(file_.data(), file_.size(), "good", &error)) << error;
    for (const media::PacketRecord& p : reader.track().packets) offsets_.push_back(p.offset);
  }
  // Packet k's first byte given an element tag that the decoder refuses.
  void break_packet(std::vector<uint8_t>* file, size_t k) const {
    uint8_t& first = (*file)[static_cast<size_t>(offsets_[k])];
    first = static_cast<uint8_t>((first & 0x1F) | (2u << 5));
  }
  // Every thread count gives what one decoder gives, and keeps to its window.
  void expect_as_one_decoder(const std::vector<uint8_t>& file, bool strict) const {
    const Outcome one = decode(file, 1, strict);
    EXPECT_EQ(one.result.most_in_flight, 1u);
    for (const size_t decoders : {2u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(decoders) + " decoders");
      const Outcome many = decode(file, decoders, strict);
      EXPECT_EQ(many.ok, one.ok);
      EXPECT_TRUE(many.transcript == one.transcript);
      EXPECT_TRUE(many.wav == one.wav);
      EXPECT_EQ(many.result.bad_packets, one.result.bad_packets);
      EXPECT_EQ(many.result.decoded_packets, one.result.decoded_packets);
      EXPECT_EQ(many.result.frames, one.result.frames);
      EXPECT_EQ(many.result.truncated, one.result.truncated);
      EXPECT_EQ(many.result.stopped, one.result.stopped);
      EXPECT_LE(many.result.most_in_flight, tool::packets_in_flight(decoders));
      EXPECT_GT(many.result.most_in_flight, 1u);
    }
  }
  media::AlacTrack track_;
  std::vector<uint8_t> file_;
  std::vector<uint64_t> offsets_;
};

TEST_F(PipelineThreads, CleanFileComesOutAsFromOneDecoder) {
  expect_as_one_decoder(file_, false);
  const Outcome one = decode(file_, 1, false);
  EXPECT_EQ(one.result.decoded_packets, kPackets);
  // Eight decoders read 32 packets ahead, and never more.
  EXPECT_EQ(decode(file_, 8, false).result.most_in_flight, 32u);
}

TEST_F(PipelineThreads, DamagedPacketsAreReportedInOrderWithOrWithoutStrict) {
  std::vector<uint8_t> damaged = file_;
  for (const size_t k : {1u, 2u, 17u, 40u, 60u}) break_packet(&damaged, k);
  // Bit flips inside packets: some still decode (to other samples), some do not.
  for (const size_t k : {5u, 23u, 24u, 33u}) damaged[static_cast<size_t>(offsets_[k]) + 9] ^= 0x5A;
  expect_as_one_decoder(damaged, false);
  expect_as_one_decoder(damaged, true);
  EXPECT_GE(decode(damaged, 1, false).result.bad_packets, 5u);
}

TEST_F(PipelineThreads, CutFileEndsAtTheSamePacket) {
  for (const size_t cut : {3u, 30u, 60u}) {
    SCOPED_TRACE("cut inside packet " + std::to_string(cut));
    std::vector<uint8_t> file = file_;
    file.resize(static_cast<size_t>(offsets_[cut]) + 5);
    break_packet(&file, cut - 1);
    expect_as_one_decoder(file, false);
    expect_as_one_decoder(file, true);
    EXPECT_TRUE(decode(file, 1, false).result.truncated);
  }
}

// A job of a batch that runs out of memory fails alone, with status 1, and the others still run,
// on one thread or several.
TEST(RunJobs, AJobOutOfMemoryFailsAloneAndTheOthersRun) {
  for (unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE(jobs);
    std::atomic<int> ran{0};
    const int status = cli::run_jobs(6, jobs, [&](size_t i) {
      if (i == 2) throw std::bad_alloc();
      ++ran;
      return 0;
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ran.load(), 5);
  }
}

}  // namespace
