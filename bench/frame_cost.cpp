// A driver to count instructions with callgrind (not a timed benchmark): decodes frames of a
// chosen predictor order built from a WAV file's PCM, or runs the predictor alone on them.
//
//   bench_frame_cost frame WAV ORDER       every channel of every 4096-sample frame at ORDER;
//                                          decode_frame over all frames, checked against the PCM
//   bench_frame_cost predict WAV ORDER best|scalar|reference|pair
//                                          dynamic_predict_block (the build's fastest form), its
//                                          portable scalar form or the reference, per channel;
//                                          or dynamic_predict_pair on channels 2k and 2k + 1
//   bench_frame_cost caf WAV ORDER OUT     the same frames written to a CAF file, for decoders
//                                          of other builds (bench/arm-kpps.sh)
//
// Frames are written by hand from the format's definition: elements in the channel layout of
// the stream (single, pair, ...), no matrixing, quantisation shift 9, coefficients from the
// encoder's analysis, residuals coded with the test bit writer. Run it under
//   valgrind --tool=callgrind --toggle-collect='ALACDecoder::decode_frame*' (or the predictor)
// and divide the instructions by the samples printed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ALACBitUtilities.h"
#include "ALACDecoder.h"
#include "alac_stages.h"
#include "bit_writer.h"
#include "caf.h"
#include "dp_dec.h"
#include "lpc_enc.h"
#include "media_types.h"
#include "stage_forms.h"
#include "wav.h"

namespace {

// Samples per channel in a full frame. The stream config carries the same number, so only a
// shorter last frame has to state its own length.
constexpr uint32_t kFrame = 4096;
constexpr uint32_t kQuantShift = 9;
// The mean's gain is split in two: this part goes into the stream config and kHistoryFactor into
// every channel header. Together they give (40 * 4) >> 2 = 40, the gain the residuals are written
// with.
constexpr uint32_t kHistoryMult = 40;
constexpr uint32_t kHistoryInit = 10;
constexpr uint32_t kRiceLimit = 14;
constexpr uint32_t kHistoryFactor = 4;
constexpr uint32_t kRunLimit = 255;

// Elements per channel count: 1 single, 2 a pair (index 0 unused).
const std::vector<std::vector<uint32_t>> kLayouts = {
    {}, {1}, {2}, {1, 2}, {1, 2, 1}, {1, 2, 2}, {1, 2, 2, 1}, {1, 2, 2, 1, 1}, {1, 2, 2, 2, 1}};

// One channel of one frame, ready to be written or fed to a predictor. The two members belong
// together: these residuals rebuild the signal only when the predictor starts from these
// coefficients at the same shift and coded width.
struct Channel {
  std::vector<int16_t> coefs;  // as sent
  std::vector<int32_t> residuals;
};

// Analyses the samples, quantises the coefficients, then runs the encoder's predictor to get the
// residuals. If the analysis stops short of the requested order, the coefficients stay zero but
// keep their full count, so the frame is still coded at that order.
Channel code_channel(const std::vector<int32_t>& x, int32_t order, uint32_t coded_bits) {
  encoder::LpcAnalysis lpc;
  const int32_t reached = lpc.analyse(x.data(), static_cast<int32_t>(x.size()), order);
  Channel c;
  c.coefs.assign(static_cast<size_t>(order), 0);
  if (reached == order) lpc.quantise(order, kQuantShift, c.coefs.data());
  c.residuals.resize(x.size());
  // The predictor adapts its coefficients as it runs, so it gets a copy. The header has to carry
  // the starting values, or the decoder would begin from a different state.
  std::vector<int16_t> work = c.coefs;
  encoder::predict_residuals(x.data(), c.residuals.data(), static_cast<int32_t>(x.size()),
                             work.data(), order, coded_bits, kQuantShift);
  return c;
}

void put_channel_header(alac_test::BitWriter& w, const Channel& c) {
  w.put(kQuantShift, 8);  // pred_mode 0, quant_shift
  // The factor takes the top three bits and the order the low five: factor 4 and order 8 give 128
  // + 8 = 136.
  w.put((kHistoryFactor << 5) | static_cast<uint32_t>(c.coefs.size()), 8);
  for (int16_t k : c.coefs) w.put(static_cast<uint16_t>(k), 16);
}

void put_residual_block(alac_test::BitWriter& w, const Channel& c, uint32_t coded_bits) {
  alac_test::EntropyTuning tune;
  tune.history_init = kHistoryInit;
  // Must equal what a decoder derives from the stream config and the channel header. A different
  // gain would pick other code lengths, and the rest of the block would be misread.
  tune.gain = (kHistoryMult * kHistoryFactor) >> 2;
  tune.rice_limit = kRiceLimit;
  alac_test::put_residuals(w, c.residuals, tune, coded_bits);
}

// One frame of n samples per channel from interleaved pcm.
std::vector<uint8_t> build_frame(const media::PcmAudio& pcm, uint64_t first, uint32_t n,
                                 int32_t order) {
  alac_test::BitWriter w;
  uint32_t ch = 0;
  uint32_t tag = 0;
  auto channel_of = [&](uint32_t c) {
    std::vector<int32_t> x(n);
    for (uint32_t i = 0; i < n; ++i) x[i] = pcm.samples[(first + i) * pcm.channels + c];
    return x;
  };
  // A short frame sets the top bit of the 4-bit flags (the value 8) and adds its sample count as
  // 32 bits. A full frame leaves the count out.
  const bool short_frame = n != kFrame;
  for (uint32_t kind : kLayouts[pcm.channels]) {
    w.put(kind == 1 ? 0u : 1u, 3);
    w.put(tag++, 4);
    w.put(0, 12);
    w.put(short_frame ? 8u : 0u, 4);
    if (short_frame) w.put(n, 32);
    w.put(0, 8);  // mix_shift
    w.put(0, 8);  // mix_weight
    if (kind == 1) {
      const Channel a = code_channel(channel_of(ch), order, pcm.bits_per_sample);
      put_channel_header(w, a);
      put_residual_block(w, a, pcm.bits_per_sample);
    } else {
      // Elements that hold a pair are coded one bit wider, 17 bits for 16-bit audio, because the
      // format leaves room for a difference channel. The width applies even with mixing off, as
      // here.
      const uint32_t coded_bits = pcm.bits_per_sample + 1;
      const Channel a = code_channel(channel_of(ch), order, coded_bits);
      const Channel b = code_channel(channel_of(ch + 1), order, coded_bits);
      // Both headers come before either residual block, the order in which the format stores a
      // pair.
      put_channel_header(w, a);
      put_channel_header(w, b);
      put_residual_block(w, a, coded_bits);
      put_residual_block(w, b, coded_bits);
    }
    // The kind is also the number of channels the element used. With six channels, the layout 1,
    // 2, 2, 1 starts its elements at channels 0, 1, 3 and 5.
    ch += kind;
  }
  // The 3-bit end tag closes the frame after its last element.
  w.put(7, 3);
  return w.bytes();
}

// Cuts the audio into full frames and one shorter last frame if samples are left: 10000 samples
// per channel give 4096, 4096 and 1808.
std::vector<std::vector<uint8_t>> build_frames(const media::PcmAudio& pcm, int32_t order) {
  std::vector<std::vector<uint8_t>> frames;
  for (uint64_t first = 0; first < pcm.frames(); first += kFrame) {
    const uint64_t left = pcm.frames() - first;
    frames.push_back(
        build_frame(pcm, first, static_cast<uint32_t>(left < kFrame ? left : kFrame), order));
  }
  return frames;
}

// The values are matched to members by position, so they must follow the declaration order of
// StreamConfig. The history and Rice values must be the ones put_residual_block codes with.
StreamConfig stream_config(const media::PcmAudio& pcm) {
  return StreamConfig{kFrame,
                      0,
                      static_cast<uint8_t>(pcm.bits_per_sample),
                      kHistoryMult,
                      kHistoryInit,
                      kRiceLimit,
                      static_cast<uint8_t>(pcm.channels),
                      kRunLimit,
                      0,
                      0,
                      pcm.sample_rate};
}

int write_frames(const media::PcmAudio& pcm, int32_t order, const std::string& path) {
  media::AlacTrack track;
  track.config = stream_config(pcm);
  for (const std::vector<uint8_t>& f : build_frames(pcm, order)) {
    // valid_frames doubles as the read position, so this repeats the split made by build_frames
    // and gives each packet its own length.
    const uint64_t left = pcm.frames() - track.valid_frames;
    const uint32_t n = static_cast<uint32_t>(left < kFrame ? left : kFrame);
    track.add_packet(f.data(), static_cast<uint32_t>(f.size()), n);
    track.valid_frames += n;
  }
  // The padding that would fill the last frame: 10000 samples leave 1808 in it, so 2288. The outer
  // modulo turns 4096 into 0 when the audio ends on a frame boundary.
  track.remainder_frames = static_cast<uint32_t>((kFrame - pcm.frames() % kFrame) % kFrame);
  std::string error;
  if (!media::write_caf(path, track, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("samples %llu\n", static_cast<unsigned long long>(pcm.frames() * pcm.channels));
  return 0;
}

int decode_frames(const media::PcmAudio& pcm, int32_t order) {
  // All frames are built before decoding starts, which keeps encoder work out of the decode_frame
  // calls being counted.
  const std::vector<std::vector<uint8_t>> frames = build_frames(pcm, order);
  std::vector<int32_t> work(3 * kWorkBufferSamples);
  ALACDecoder dec(work.data(), work.data() + kWorkBufferSamples,
                  work.data() + 2 * kWorkBufferSamples,
                  reinterpret_cast<uint16_t*>(work.data() + 2 * kWorkBufferSamples));
  dec.config = stream_config(pcm);
  const uint32_t bytes = pcm.bits_per_sample == 16 ? 2 : 3;
  std::vector<uint8_t> out(static_cast<size_t>(pcm.channels) * kFrame * bytes);
  uint64_t first = 0;
  for (const std::vector<uint8_t>& f : frames) {
    BitCursor cursor;
    bits_init(&cursor, f.data(), static_cast<uint32_t>(f.size()));
    uint32_t n = 0;
    if (dec.decode_frame(&cursor, out.data(), kFrame, pcm.channels, &n) != ALAC_OK) {
      std::fprintf(stderr, "decode_frame failed at sample %llu\n",
                   static_cast<unsigned long long>(first));
      return 1;
    }
    for (uint32_t c = 0; c < pcm.channels; ++c) {
      for (uint32_t i = 0; i < n; ++i) {
        // The output is planar, and each plane is n samples long, not kFrame. In a last frame of
        // 1808 16-bit samples, channel 1 starts at byte 3616.
        const uint8_t* p = out.data() + (static_cast<size_t>(c) * n + i) * bytes;
        // Rebuilds a signed value from little-endian bytes. Three bytes are placed at the top of a
        // 32-bit word and shifted down by 8 to extend the sign: FF FF FF becomes FFFFFF00, then
        // -1.
        int32_t v = bytes == 2 ? static_cast<int16_t>(p[0] | (p[1] << 8))
                               : static_cast<int32_t>(
                                     static_cast<uint32_t>(p[0] << 8 | p[1] << 16 | p[2] << 24)) >>
                                     8;
        if (v != pcm.samples[(first + i) * pcm.channels + c]) {
          std::fprintf(stderr, "mismatch at sample %llu channel %u\n",
                       static_cast<unsigned long long>(first + i), c);
          return 1;
        }
      }
    }
    first += n;
  }
  std::printf("samples %llu\n", static_cast<unsigned long long>(pcm.frames() * pcm.channels));
  return 0;
}

int predict_blocks(const media::PcmAudio& pcm, int32_t order, const std::string& form) {
  const StageTable& stages = alac_test::stages();
  // A form other than the two named here selects the build's fastest one. The pair form returns
  // before this pointer is used.
  const PredictBlockFn fn = form == "scalar"      ? &dynamic_predict_block
                            : form == "reference" ? &dynamic_predict_block_reference
                                                  : stages.dynamic_predict_block;
  // A coded channel with the samples its predictor must give back.
  struct Block {
    Channel channel;
    std::vector<int32_t> x;
  };
  std::vector<Block> blocks;
  // Takes full frames only, so a shorter tail is dropped: 10000 samples per channel give two
  // blocks for each channel.
  for (uint64_t first = 0; first + kFrame <= pcm.frames(); first += kFrame) {
    for (uint32_t c = 0; c < pcm.channels; ++c) {
      Block b;
      b.x.resize(kFrame);
      for (uint32_t i = 0; i < kFrame; ++i) b.x[i] = pcm.samples[(first + i) * pcm.channels + c];
      // Coded at the plain sample width, without the extra bit that build_frame gives to pairs.
      // The predictor calls below must pass the same width to rebuild the signal.
      b.channel = code_channel(b.x, order, pcm.bits_per_sample);
      blocks.push_back(std::move(b));
    }
  }
  if (form == "pair") {
    // Channels 2k and 2k + 1 of each frame, in place.
    for (size_t k = 0; k + 1 < blocks.size(); k += 2) {
      // The pair form overwrites residuals with samples and adapts the coefficients, so it works
      // on copies.
      std::vector<int32_t> a = blocks[k].channel.residuals;
      std::vector<int32_t> b = blocks[k + 1].channel.residuals;
      std::vector<int16_t> coefs_a = blocks[k].channel.coefs;
      std::vector<int16_t> coefs_b = blocks[k + 1].channel.coefs;
      stages.dynamic_predict_pair({a.data(), coefs_a.data(), order, kQuantShift},
                                  {b.data(), coefs_b.data(), order, kQuantShift}, kFrame,
                                  pcm.bits_per_sample);
      if (a != blocks[k].x || b != blocks[k + 1].x) {
        std::fprintf(stderr, "predictor mismatch\n");
        return 1;
      }
    }
    // Rounds down to whole pairs, since an unpaired last block is not run: 5 blocks count as 4, or
    // 16384 samples.
    std::printf("samples %llu\n", static_cast<unsigned long long>(blocks.size() / 2 * 2) * kFrame);
    return 0;
  }
  std::vector<int32_t> out(kFrame);
  for (Block& b : blocks) {
    std::vector<int16_t> coefs = b.channel.coefs;
    fn(b.channel.residuals.data(), out.data(), kFrame, coefs.data(), order, pcm.bits_per_sample,
       kQuantShift);
    if (out != b.x) {
      std::fprintf(stderr, "predictor mismatch\n");
      return 1;
    }
  }
  std::printf("samples %llu\n", static_cast<unsigned long long>(blocks.size()) * kFrame);
  return 0;
}

}  // namespace

// Returns 2 for bad arguments or input and 1 when writing, decoding or a comparison fails.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s frame|predict|caf WAV ORDER [best|scalar|reference|pair | OUT]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  // Text that is not a number gives 0, which the range check below rejects.
  const int32_t order = std::atoi(argv[3]);
  media::PcmAudio pcm;
  std::string error;
  if (!media::read_wav(argv[2], &pcm, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // These limits protect later code: the channel count indexes kLayouts, the order must fit five
  // header bits, and the output check reads only 2-byte or 3-byte samples.
  if (order < 1 || order > encoder::kMaxPredictorOrder || pcm.channels < 1 || pcm.channels > 8 ||
      (pcm.bits_per_sample != 16 && pcm.bits_per_sample != 24)) {
    std::fprintf(stderr, "order 1..30, 1..8 channels of 16 or 24 bits\n");
    return 2;
  }
  if (mode == "frame") return decode_frames(pcm, order);
  if (mode == "caf") {
    if (argc < 5) return 2;
    return write_frames(pcm, order, argv[4]);
  }
  return predict_blocks(pcm, order, argc > 4 ? argv[4] : "best");
}
