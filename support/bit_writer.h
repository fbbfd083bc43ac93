// MSB-first bit writer and frame builders for tests: each test puts exactly the element,
// header field or code word it needs, in stream order.
//
// Residual coding helpers produce code words that the residual decoder reads back as the
// given residuals: put_residuals_k1 for the simple case (a fixed history of 128..511, gain 0,
// so every code word uses k = 1 and no zero run ever starts), and put_residuals for any tuning
// (it tracks the decoder's history, Rice parameter and zero runs).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace alac_test {

class BitWriter {
 public:
  // Appends the low `bits` bits of value (0..32), most significant first.
  void put(uint32_t value, uint32_t bits) {
    assert(bits <= 32);
    for (uint32_t i = bits; i > 0; --i) {
      put_bit((value >> (i - 1)) & 1u);
    }
  }
  void put_bit(uint32_t bit) {
    if (bit_count_ % 8 == 0) {
      bytes_.push_back(0);
    }
    if (bit != 0) {
      bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80u >> (bit_count_ % 8)));
    }
    ++bit_count_;
  }
  void put_ones(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      put_bit(1);
    }
  }
  // Pads with zero bits to the next byte boundary.
  void align() {
    while (bit_count_ % 8 != 0) {
      put_bit(0);
    }
  }
  void put_bytes(uint32_t count, uint8_t value) {
    for (uint32_t i = 0; i < count; ++i) {
      put(value, 8);
    }
  }
  uint32_t bit_count() const { return bit_count_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t bit_count_ = 0;
};

// Element tags of the frame syntax.
constexpr uint32_t kTagSingle = 0;
constexpr uint32_t kTagPair = 1;
constexpr uint32_t kTagSingleAlt = 3;
constexpr uint32_t kTagData = 4;
constexpr uint32_t kTagFill = 6;
constexpr uint32_t kTagEnd = 7;

struct AudioHeader {
  uint32_t tag = kTagSingle;
  uint32_t instance_tag = 0;
  uint32_t reserved = 0;  // the 12-bit field that must be 0
  bool has_sample_count = false;
  uint32_t sample_count = 0;
  uint32_t shift_bytes = 0;
  bool verbatim = false;
};

// Tag, instance tag, 12-bit field, the four flags and the optional 32-bit count.
inline void put_audio_header(BitWriter& w, const AudioHeader& h) {
  w.put(h.tag, 3);
  w.put(h.instance_tag, 4);
  w.put(h.reserved, 12);
  w.put(h.has_sample_count ? 1u : 0u, 1);
  w.put(h.shift_bytes, 2);
  w.put(h.verbatim ? 1u : 0u, 1);
  if (h.has_sample_count) {
    w.put(h.sample_count, 32);
  }
}

struct ChannelHeader {
  uint32_t pred_mode = 0;
  uint32_t quant_shift = 0;
  uint32_t history_factor = 0;
  std::vector<int16_t> coefs;
};

inline void put_channel_header(BitWriter& w, const ChannelHeader& h) {
  w.put(h.pred_mode, 4);
  w.put(h.quant_shift, 4);
  w.put(h.history_factor, 3);
  w.put(static_cast<uint32_t>(h.coefs.size()), 5);
  for (int16_t c : h.coefs) {
    w.put(static_cast<uint16_t>(c), 16);
  }
}

inline void put_mix(BitWriter& w, uint32_t mix_shift, int32_t mix_weight) {
  w.put(mix_shift, 8);
  w.put(static_cast<uint32_t>(mix_weight), 8);
}

// Data element: tag, align flag, count (255 + extension when count >= 255), payload bytes.
inline void put_data_element(BitWriter& w, bool align, uint32_t count, uint8_t fill = 0xA5) {
  assert(count <= 510);
  w.put(kTagData, 3);
  w.put(align ? 1u : 0u, 1);
  if (count >= 255) {
    w.put(255, 8);
    w.put(count - 255, 8);
  } else {
    w.put(count, 8);
  }
  if (align) {
    w.align();
  }
  w.put_bytes(count, fill);
}

// Fill element: tag, 4-bit count (15 + extension encodes 14..269), payload bytes.
inline void put_fill_element(BitWriter& w, uint32_t count, uint8_t fill = 0x5A) {
  assert(count <= 269);
  w.put(kTagFill, 3);
  if (count >= 14) {
    w.put(15, 4);
    w.put(count - 14, 8);
  } else {
    w.put(count, 4);
  }
  w.put_bytes(count, fill);
}

inline void put_end(BitWriter& w) {
  w.put(kTagEnd, 3);
  w.align();
}

// The unsigned code value of a residual: 0, -1, +1, -2, +2 ... map to 0, 1, 2, 3, 4 ...
inline uint32_t fold_residual(int32_t r) {
  const uint32_t u = static_cast<uint32_t>(r);
  return r >= 0 ? 2u * u : 2u * (0u - u) - 1u;
}

// Escape code word: nine ones, then the magnitude in coded_bits bits.
inline void put_escape(BitWriter& w, uint32_t magnitude, uint32_t coded_bits) {
  w.put_ones(9);
  w.put(magnitude, coded_bits);
}

// Residuals for a channel whose history stays in 128..511 (history_init there and a gain of
// 0: history_mult or history_factor 0): every code word is a k = 1 unary word, or an escape
// for magnitudes of 9 or more (at most 65535, so the history is not disturbed).
inline void put_residuals_k1(BitWriter& w, const std::vector<int32_t>& residuals,
                             uint32_t coded_bits) {
  for (int32_t r : residuals) {
    const uint32_t t = fold_residual(r);
    assert(t <= 65535);
    if (t < 9) {
      w.put_ones(t);
      w.put_bit(0);
    } else {
      put_escape(w, t, coded_bits);
    }
  }
}

inline uint32_t leading_zeros(uint32_t v) {
  uint32_t n = 0;
  for (uint32_t bit = 0x80000000u; bit != 0 && (v & bit) == 0; bit >>= 1) {
    ++n;
  }
  return n;
}

// One Golomb word of value v with divisor m and field width k (k >= 1, m >= 1): q ones, a zero,
// then v % m + 1 in k bits, or only k - 1 zero bits when v % m is 0. Returns false when q would
// reach the escape prefix of 9.
inline bool put_golomb(BitWriter& w, uint32_t v, uint32_t m, uint32_t k) {
  const uint32_t q = v / m;
  const uint32_t rem = v % m;
  if (q >= 9) {
    return false;
  }
  w.put_ones(q);
  w.put_bit(0);
  if (rem == 0) {
    w.put(0, k - 1);
  } else {
    w.put(rem + 1, k);
  }
  return true;
}

struct EntropyTuning {
  uint32_t history_init = 10;
  uint32_t gain = 0;  // (history_mult x history_factor) >> 2
  uint32_t rice_limit = 14;
  uint32_t run_mask() const { return rice_limit >= 32 ? 0xFFFFFFFFu : (1u << rice_limit) - 1u; }
};

// Codes residuals for any tuning with rice_limit >= 1, following the decoder's history, Rice
// parameter and zero runs. Residual magnitudes must fit coded_bits.
inline void put_residuals(BitWriter& w, const std::vector<int32_t>& residuals,
                          const EntropyTuning& tune, uint32_t coded_bits) {
  assert(tune.rice_limit >= 1);
  uint32_t history = tune.history_init;
  uint32_t zero_run_flag = 0;
  const size_t count = residuals.size();
  size_t i = 0;
  while (i < count) {
    uint32_t k = 31 - leading_zeros((history >> 9) + 3);
    if (k > tune.rice_limit) {
      k = tune.rice_limit;
    }
    const uint32_t t = fold_residual(residuals[i]);
    assert(t >= zero_run_flag);  // a zero run always ends at a non-zero residual
    const uint32_t n = t - zero_run_flag;
    bool coded = false;
    if (k == 1) {
      if (n < 9) {
        w.put_ones(n);
        w.put_bit(0);
        coded = true;
      }
    } else {
      coded = put_golomb(w, n, (1u << k) - 1u, k);
    }
    if (!coded) {
      put_escape(w, n, coded_bits);
    }
    ++i;
    zero_run_flag = 0;
    if (n > 65535) {
      history = 65535;
      continue;
    }
    history = history - ((history * tune.gain) >> 9) + t * tune.gain;
    if (i < count && (history << 2) < 512) {
      // A history that wrapped past 2^30 passes the test above and gives a parameter far above
      // 32; the decoder clamps it to 32, a mask of all ones.
      uint32_t kr = leading_zeros(history) - 24 + ((history + 16) >> 6);
      if (kr > 32) kr = 32;
      const uint32_t mask = (kr >= 32 ? 0xFFFFFFFFu : (1u << kr) - 1u) & tune.run_mask();
      uint32_t run = 0;
      while (i + run < count && run < 65535 && residuals[i + run] == 0) {
        ++run;
      }
      assert(mask >= 1);
      if (!put_golomb(w, run, mask, kr)) {
        w.put_ones(9);
        w.put(run, 16);
      }
      i += run;
      zero_run_flag = run < 65535 ? 1u : 0u;
      history = 0;
    }
  }
}

// Verbatim samples of `width` bits (0..32), two's complement.
inline void put_verbatim(BitWriter& w, const std::vector<int32_t>& values, uint32_t width) {
  for (int32_t v : values) {
    w.put(static_cast<uint32_t>(v), width);
  }
}

// A verbatim pair's samples alternate first channel, second channel.
inline void put_verbatim_pair(BitWriter& w, const std::vector<int32_t>& a,
                              const std::vector<int32_t>& b, uint32_t width) {
  assert(a.size() == b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    w.put(static_cast<uint32_t>(a[k]), width);
    w.put(static_cast<uint32_t>(b[k]), width);
  }
}

// The body of a compressed element after its audio header: mix fields, one channel header per
// channel, the low-bits block (already in stream order: per sample, one value per channel) and
// each channel's residual block coded for its tuning.
struct CompressedBody {
  uint32_t mix_shift = 0;
  int32_t mix_weight = 0;
  std::vector<ChannelHeader> channels;
  std::vector<std::vector<int32_t>> residuals;  // one block per channel
  std::vector<EntropyTuning> tunings;           // one per channel
  std::vector<uint32_t> low_bits;
  uint32_t low_bits_width = 0;  // 8 x shift_bytes
};

inline void put_compressed_body(BitWriter& w, const CompressedBody& body, uint32_t coded_bits) {
  assert(body.channels.size() == body.residuals.size());
  assert(body.channels.size() == body.tunings.size());
  put_mix(w, body.mix_shift, body.mix_weight);
  for (const ChannelHeader& h : body.channels) {
    put_channel_header(w, h);
  }
  for (uint32_t v : body.low_bits) {
    w.put(v, body.low_bits_width);
  }
  for (size_t i = 0; i < body.channels.size(); ++i) {
    put_residuals(w, body.residuals[i], body.tunings[i], coded_bits);
  }
}

}  // namespace alac_test
