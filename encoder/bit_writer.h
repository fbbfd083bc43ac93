// MSB-first bit writer appending to a byte vector, and a counter with the same interface.
//
// The first bit written is bit 7 of the first byte; a field of n bits is written as an unsigned
// big-endian number. Up to 32 bits go in per call. The counter lets one code path both size
// and emit a block: whatever the counter reports, the writer emits, bit for bit.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace encoder {

constexpr uint32_t kMaxFieldBits = 32;  // widest field written in one call

class BitWriter {
 public:
  // Appends to out from its current end; flush() leaves out holding exactly the bytes written.
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out), size_(out->size()) {}

  // Writes the low `bits` bits of value (0..32).
  void write(uint32_t value, uint32_t bits) {
    if (bits == 0) return;
    const uint64_t masked = bits == kMaxFieldBits ? value : (value & ((1u << bits) - 1u));
    // pending_ < 32 before every call, so the accumulator never holds more than 63 live bits.
    acc_ = (acc_ << bits) | masked;
    pending_ += bits;
    if (pending_ >= 32) {
      pending_ -= 32;
      const uint32_t word = static_cast<uint32_t>(acc_ >> pending_);
      if (out_->size() < size_ + 4) grow();
      uint8_t* at = out_->data() + size_;
      at[0] = static_cast<uint8_t>(word >> 24);
      at[1] = static_cast<uint8_t>(word >> 16);
      at[2] = static_cast<uint8_t>(word >> 8);
      at[3] = static_cast<uint8_t>(word);
      size_ += 4;
    }
    bit_count_ += bits;
  }

  // Writes count one bits.
  void write_ones(uint32_t count) {
    while (count >= kMaxFieldBits) {
      write(0xFFFFFFFFu, kMaxFieldBits);
      count -= kMaxFieldBits;
    }
    write((1u << count) - 1u, count);
  }

  // Zero bits up to the next byte boundary.
  void align_byte() {
    const uint32_t used = static_cast<uint32_t>(bit_count_ & 7u);
    if (used != 0) write(0, 8 - used);
  }

  // Moves the pending bits into the vector and trims it to the bytes written; the writer must
  // stand on a byte boundary.
  void flush() {
    assert((pending_ & 7u) == 0);
    out_->resize(size_);
    while (pending_ >= 8) {
      pending_ -= 8;
      out_->push_back(static_cast<uint8_t>(acc_ >> pending_));
    }
    size_ = out_->size();
  }

  uint64_t bit_count() const { return bit_count_; }

  // A point to come back to: rewind() forgets everything written after mark() took it.
  struct Mark {
    size_t size;
    uint64_t acc;
    uint32_t pending;
    uint64_t bit_count;
  };
  Mark mark() const { return {size_, acc_, pending_, bit_count_}; }
  void rewind(const Mark& m) {
    size_ = m.size;
    acc_ = m.acc;
    pending_ = m.pending;
    bit_count_ = m.bit_count;
  }

 private:
  // The vector runs ahead of the bytes written, so that a word is stored without a reallocation
  // check of the vector's own; flush() trims it. Trimming keeps the capacity, so growing again
  // only clears the new room (the vector's own doubling keeps reallocation rare).
  void grow() { out_->resize(size_ + kGrowBytes); }
  static constexpr size_t kGrowBytes = 4096;

  std::vector<uint8_t>* out_;
  size_t size_;  // bytes of out_ written; the rest is room
  uint64_t acc_ = 0;
  uint32_t pending_ = 0;  // bits in acc_ not yet in out_, 0..31 between calls
  uint64_t bit_count_ = 0;
};

class BitCounter {
 public:
  void write(uint32_t /*value*/, uint32_t bits) { bit_count_ += bits; }
  void write_ones(uint32_t count) { bit_count_ += count; }
  uint64_t bit_count() const { return bit_count_; }

 private:
  uint64_t bit_count_ = 0;
};

}  // namespace encoder
