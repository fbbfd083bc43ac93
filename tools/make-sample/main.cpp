// make-sample: writes a short stereo 16-bit 44.1 kHz music-like WAV, the project's bundled
// sample: an arpeggio of plucked notes with decaying harmonics, each note panned to its own place,
// over a little noise. Deterministic: the same build writes the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "media_types.h"
#include "wav.h"

namespace {

constexpr uint32_t kSampleRate = 44100;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBits = 16;
constexpr double kSeconds = 4.0;
constexpr double kNoteSpacing = 0.25;  // seconds between note onsets
constexpr double kAttack = 0.004;      // seconds
constexpr uint32_t kHarmonics = 6;
constexpr double kNoiseLevel = 24.0;  // peak of the noise floor, in 16-bit steps
constexpr double kPeak = 32767.0;
constexpr double kPi = 3.14159265358979323846;

struct Note {
  double frequency;  // Hz
  double pan;        // 0 left .. 1 right
  double level;      // 0..1
  double decay;      // seconds for the fundamental to fall by 1/e
};

// C major, up and down, then a held chord.
constexpr Note kNotes[] = {
    {261.63, 0.30, 0.30, 0.60}, {329.63, 0.45, 0.28, 0.55}, {392.00, 0.60, 0.27, 0.50},
    {523.25, 0.75, 0.25, 0.45}, {659.25, 0.65, 0.22, 0.40}, {523.25, 0.50, 0.24, 0.45},
    {392.00, 0.35, 0.26, 0.50}, {329.63, 0.20, 0.27, 0.55}, {293.66, 0.40, 0.28, 0.55},
    {349.23, 0.55, 0.27, 0.50}, {440.00, 0.70, 0.25, 0.45}, {587.33, 0.80, 0.22, 0.40},
    {130.81, 0.50, 0.35, 1.20}, {261.63, 0.25, 0.20, 1.00}, {329.63, 0.75, 0.18, 1.00},
    {392.00, 0.50, 0.18, 1.00},
};

// Small deterministic noise source (32-bit LCG), centred on zero, in -1..1.
struct Noise {
  uint32_t state = 0x2545F491u;
  double next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 23) - 1.0;
  }
};

int16_t to_pcm(double v) {
  const double r = std::lround(v);
  return static_cast<int16_t>(r > kPeak ? kPeak : (r < -kPeak - 1.0 ? -kPeak - 1.0 : r));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-sample OUT.wav\n");
    return 2;
  }
  const uint32_t frames = static_cast<uint32_t>(kSeconds * kSampleRate);
  media::PcmAudio pcm;
  pcm.channels = kChannels;
  pcm.sample_rate = kSampleRate;
  pcm.bits_per_sample = kBits;
  pcm.samples.assign(static_cast<size_t>(frames) * kChannels, 0);

  Noise noise;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    double left = 0.0;
    double right = 0.0;
    for (size_t n = 0; n < sizeof kNotes / sizeof kNotes[0]; ++n) {
      const Note& note = kNotes[n];
      const double onset = static_cast<double>(n < 12 ? n : 12) * kNoteSpacing;
      const double u = t - onset;
      if (u < 0.0) {
        continue;
      }
      const double attack = u < kAttack ? u / kAttack : 1.0;
      double v = 0.0;
      for (uint32_t h = 1; h <= kHarmonics; ++h) {
        // Higher partials are weaker and die away faster, as on a plucked string.
        v += std::sin(2.0 * kPi * note.frequency * h * u) / h * std::exp(-u * h / note.decay);
      }
      v *= note.level * attack * kPeak * 0.8;
      left += v * std::cos(note.pan * kPi / 2.0);
      right += v * std::sin(note.pan * kPi / 2.0);
    }
    pcm.samples[2 * static_cast<size_t>(i)] = to_pcm(left + kNoiseLevel * noise.next());
    pcm.samples[2 * static_cast<size_t>(i) + 1] = to_pcm(right + kNoiseLevel * noise.next());
  }

  std::string error;
  if (!media::write_wav(argv[1], pcm, &error)) {
    std::fprintf(stderr, "make-sample: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
