// MSB-first bit writer appending to a byte vector, and a counter with the same interface.
//
// The first bit written is bit 7 of the first byte; a field of n bits is written as an unsigned
// big-endian number. Up to 32 bits go in per call. The counter lets one code path both size
// and emit a block: whatever the counter reports, the writer emits, bit for bit.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace encoder {

constexpr uint32_t kMaxFieldBits = 32;  // widest field written in one call
// Widest of BitWriter::write_clean: with up to 7 pending bits, fewer than 8 whole bytes.
constexpr uint32_t kMaxCleanBits = 56;

class BitWriter {
 public:
  // Appends to out from its current end; flush() leaves out holding exactly the bytes written.
  explicit BitWriter(std::vector<uint8_t>* out)
      : out_(out), data_(out->data()), room_(out->size()), size_(out->size()), origin_(size_) {}

  // Writes the low `bits` bits of value (0..32).
  void write(uint32_t value, uint32_t bits) {
    if (bits == 0) return;
    write_clean(bits == kMaxFieldBits ? value : (value & ((1u << bits) - 1u)), bits);
  }

  // Writes value, which holds no bits above its lowest `bits` (1..kMaxCleanBits).
  void write_clean(uint64_t value, uint32_t bits) {
    // pending_ < 8 before every call, so the field fits below the pending bits.
    acc_ |= value << (kAccBits - pending_ - bits);
    pending_ += bits;
    // Every call stores the whole accumulator, most significant byte first, and keeps only the
    // bytes it completed: no branch on how full the accumulator is.
    if (room_ < size_ + sizeof(acc_)) grow();
    const uint64_t big_endian = to_big_endian(acc_);
    std::memcpy(data_ + size_, &big_endian, sizeof(big_endian));
    const uint32_t whole = pending_ >> 3;  // 0..7
    size_ += whole;
    acc_ <<= whole * 8;
    pending_ &= 7u;
  }

  // Writes count one bits.
  void write_ones(uint32_t count) {
    while (count >= kMaxFieldBits) {
      write(0xFFFFFFFFu, kMaxFieldBits);
      count -= kMaxFieldBits;
    }
    write((1u << count) - 1u, count);
  }

  // Writes the first `bits` bits of bytes (most significant bit first).
  void append(const uint8_t* bytes, uint64_t bits) {
    for (; bits >= kMaxFieldBits; bits -= kMaxFieldBits, bytes += 4) {
      write((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
                bytes[3],
            kMaxFieldBits);
    }
    const uint32_t tail_bytes = static_cast<uint32_t>((bits + 7) / 8);
    uint32_t tail = 0;
    for (uint32_t i = 0; i < tail_bytes; ++i) tail = (tail << 8) | bytes[i];
    write(tail >> (8 * tail_bytes - bits), static_cast<uint32_t>(bits));
  }

  // Zero bits up to the next byte boundary.
  void align_byte() {
    const uint32_t used = pending_;
    if (used != 0) write(0, 8 - used);
  }

  // Trims the vector to the bytes written; the writer must stand on a byte boundary.
  void flush() {
    assert(pending_ == 0);
    out_->resize(size_);
    data_ = out_->data();
    room_ = out_->size();
  }

  uint64_t bit_count() const { return 8 * uint64_t{size_ - origin_} + pending_; }

  // A point to come back to: rewind() forgets everything written after mark() took it.
  struct Mark {
    size_t size;
    uint64_t acc;
    uint32_t pending;
    uint64_t bit_count;
  };
  Mark mark() const { return {size_, acc_, pending_, bit_count()}; }
  void rewind(const Mark& m) {
    size_ = m.size;
    acc_ = m.acc;
    pending_ = m.pending;
  }

 private:
  static constexpr uint32_t kAccBits = 64;
  static uint64_t to_big_endian(uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap64(v);
#endif
  }
  // The vector runs ahead of the bytes written, so that the accumulator is stored without a
  // reallocation check of the vector's own; flush() trims it. Trimming keeps the capacity, so
  // growing again only clears the new room (the vector's own doubling keeps reallocation rare).
  // The data pointer and room are kept here: read through out_ after every byte store, they
  // would be loaded again each time (a byte store may alias anything).
  void grow() {
    out_->resize(size_ + kGrowBytes);
    data_ = out_->data();
    room_ = out_->size();
  }
  static constexpr size_t kGrowBytes = 4096;

  std::vector<uint8_t>* out_;
  uint8_t* data_;
  size_t room_;           // bytes of out_, written or not
  size_t size_;           // bytes of out_ written; the rest is room
  uint64_t acc_ = 0;      // the pending bits, from the most significant bit down
  uint32_t pending_ = 0;  // bits in acc_ not yet in a whole byte, 0..7 between calls
  size_t origin_;         // size_ when the writer was made: bit_count counts from there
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
