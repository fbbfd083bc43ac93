// Deterministic test signals: interleaved PCM (frames x channels), every value right-justified
// and inside the signed range of the given depth.
//
// Silence, full-scale square waves, full-scale noise, sweeps, DC, a music-like mix of decaying
// notes with harmonics, stereo spread and a little noise, and noise resampled from 48 to 96 kHz
// (band-limited); plus helpers that make every channel identical to channel 0 or invert
// alternate channels. The same arguments always give the same samples on every platform
// (integer noise, no library random engine).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace signals {

inline int32_t max_value(uint32_t bits) {
  return static_cast<int32_t>((static_cast<uint32_t>(1) << (bits - 1)) - 1u);
}
inline int32_t min_value(uint32_t bits) {
  return -max_value(bits) - 1;
}

// splitmix64: a small, portable generator for reproducible noise.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform over the whole signed range of bits.
  int32_t sample(uint32_t bits) {
    const uint64_t span = static_cast<uint64_t>(1) << bits;
    return static_cast<int32_t>(static_cast<int64_t>(next() % span) + min_value(bits));
  }
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t state_;
};

inline int32_t clamp_to(double v, uint32_t bits) {
  const double hi = max_value(bits);
  const double lo = min_value(bits);
  if (v > hi) return max_value(bits);
  if (v < lo) return min_value(bits);
  return static_cast<int32_t>(std::lround(v));
}

inline std::vector<int32_t> silence(uint32_t frames, uint32_t channels) {
  return std::vector<int32_t>(static_cast<size_t>(frames) * channels, 0);
}

inline std::vector<int32_t> dc(uint32_t frames, uint32_t channels, int32_t value) {
  return std::vector<int32_t>(static_cast<size_t>(frames) * channels, value);
}

// Full scale: the largest and the smallest value, half a period each; channel c is delayed by
// c samples so that channels differ.
inline std::vector<int32_t> square(uint32_t frames, uint32_t channels, uint32_t bits,
                                   uint32_t period) {
  std::vector<int32_t> out(static_cast<size_t>(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      const bool high = ((i + c) % period) < period / 2;
      out[static_cast<size_t>(i) * channels + c] = high ? max_value(bits) : min_value(bits);
    }
  }
  return out;
}

inline std::vector<int32_t> noise(uint32_t frames, uint32_t channels, uint32_t bits,
                                  uint64_t seed) {
  Noise rng(seed);
  std::vector<int32_t> out(static_cast<size_t>(frames) * channels);
  for (int32_t& v : out) v = rng.sample(bits);
  return out;
}

// A sine sweeping exponentially from f0 to f1 Hz at `level` of full scale.
inline std::vector<int32_t> sweep(uint32_t frames, uint32_t channels, uint32_t bits, uint32_t rate,
                                  double f0, double f1, double level) {
  std::vector<int32_t> out(static_cast<size_t>(frames) * channels);
  const double amp = level * max_value(bits);
  const double ratio = std::log(f1 / f0);
  const double kTwoPi = 6.283185307179586;
  double phase = 0.0;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = frames > 1 ? static_cast<double>(i) / (frames - 1) : 0.0;
    phase += kTwoPi * f0 * std::exp(ratio * t) / rate;
    for (uint32_t c = 0; c < channels; ++c) {
      out[static_cast<size_t>(i) * channels + c] = clamp_to(amp * std::sin(phase + 0.3 * c), bits);
    }
  }
  return out;
}

// Decaying notes with a few harmonics, each channel its own pan and a little noise.
inline std::vector<int32_t> music(uint32_t frames, uint32_t channels, uint32_t bits, uint32_t rate,
                                  uint64_t seed) {
  Noise rng(seed);
  std::vector<int32_t> out(static_cast<size_t>(frames) * channels);
  const double kTwoPi = 6.283185307179586;
  const double notes[] = {220.0, 277.18, 329.63, 440.0, 369.99, 293.66};
  const uint32_t note_len = rate / 4 + 1;
  const double full = max_value(bits);
  for (uint32_t i = 0; i < frames; ++i) {
    const uint32_t note = (i / note_len) % 6;
    const double t = static_cast<double>(i % note_len) / rate;
    const double f = notes[note];
    const double env = std::exp(-4.0 * t);
    double v = 0.0;
    for (int h = 1; h <= 4; ++h) v += std::sin(kTwoPi * f * h * t) / (h * h);
    const double bass = 0.3 * std::sin(kTwoPi * 55.0 * i / rate);
    for (uint32_t c = 0; c < channels; ++c) {
      const double pan = 0.5 + 0.4 * std::sin(0.7 * c + 0.5);
      const double hiss = (rng.unit() - 0.5) * 0.002;
      out[static_cast<size_t>(i) * channels + c] =
          clamp_to(full * (0.45 * env * v * pan + 0.2 * bass + hiss), bits);
    }
  }
  return out;
}

// Noise at 48 kHz resampled to 96 kHz as a resampler does it: zeros between the samples, then a
// sharp low-pass (a Kaiser-windowed sinc cut at 22 kHz, its stop band some 140 dB down), so
// that above the cut only the samples' rounding remains.
inline double bessel_i0(double x) {
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

inline std::vector<int32_t> band_limited(uint32_t frames, uint32_t channels, uint32_t bits,
                                         uint64_t seed) {
  constexpr uint32_t kFactor = 2;
  constexpr int kTaps = 511;
  constexpr double kCut = 22000.0 / 96000.0;  // of the output rate
  constexpr double kBeta = 14.0;              // Kaiser window: about 140 dB of stop band
  constexpr double kSourceLevel = 0.1;        // of full scale, the source's peak
  constexpr double kPi = 3.141592653589793;
  double taps[kTaps];
  for (int k = 0; k < kTaps; ++k) {
    const double m = k - (kTaps - 1) / 2.0;
    const double sinc = m == 0.0 ? 2.0 * kCut : std::sin(2.0 * kPi * kCut * m) / (kPi * m);
    const double u = m / ((kTaps - 1) / 2.0);
    taps[k] = kFactor * sinc * bessel_i0(kBeta * std::sqrt(1.0 - u * u)) / bessel_i0(kBeta);
  }
  const uint32_t low_frames = frames / kFactor + kTaps / kFactor + 2;
  Noise rng(seed);
  std::vector<double> low(static_cast<size_t>(low_frames) * channels);
  for (double& v : low) v = 2.0 * kSourceLevel * max_value(bits) * (rng.unit() - 0.5);
  std::vector<int32_t> out(static_cast<size_t>(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      double v = 0.0;
      for (int k = 0; k < kTaps; ++k) {
        const uint32_t at = i + static_cast<uint32_t>(k);
        if (at % kFactor == 0) v += taps[k] * low[static_cast<size_t>(at / kFactor) * channels + c];
      }
      out[static_cast<size_t>(i) * channels + c] = clamp_to(v, bits);
    }
  }
  return out;
}

// Copies channel 0 into every channel.
inline void make_identical(std::vector<int32_t>* pcm, uint32_t channels) {
  for (size_t i = 0; i + channels <= pcm->size(); i += channels) {
    for (uint32_t c = 1; c < channels; ++c) (*pcm)[i + c] = (*pcm)[i];
  }
}

// Odd channels become the negation of the channel before them (the smallest value, which has
// no negation, becomes the largest).
inline void make_inverted(std::vector<int32_t>* pcm, uint32_t channels, uint32_t bits) {
  for (size_t i = 0; i + channels <= pcm->size(); i += channels) {
    for (uint32_t c = 1; c < channels; c += 2) {
      const int32_t v = (*pcm)[i + c - 1];
      (*pcm)[i + c] = v == min_value(bits) ? max_value(bits) : -v;
    }
  }
}

}  // namespace signals
