// Where the container writers put their bytes: an output file, or memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace media {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual bool write(const void* data, size_t size, std::string* error) = 0;
  // Overwrites bytes written earlier; only when seekable().
  [[nodiscard]] virtual bool write_at(uint64_t offset, const void* data, size_t size,
                                      std::string* error) = 0;
  virtual bool seekable() const = 0;
  virtual uint64_t position() const = 0;
  // Whether bytes written earlier can be read back with read_at (then also seekable()).
  virtual bool readable() const { return false; }
  [[nodiscard]] virtual bool read_at(uint64_t offset, void* data, size_t size, std::string* error) {
    (void)offset;
    (void)data;
    (void)size;
    if (error) *error = "cannot read back this output";
    return false;
  }
  // Room for size bytes at the end of the output, for the caller to fill in place and then
  // count with wrote(size), which saves a copy where the sink buffers. *room is nullptr when
  // the sink has none to lend (write() the bytes then); false on a failed flush. The room is
  // the caller's only until its next call on the sink.
  [[nodiscard]] virtual bool room(size_t size, uint8_t** room, std::string* error) {
    (void)size;
    (void)error;
    *room = nullptr;
    return true;
  }
  virtual void wrote(size_t size) { (void)size; }
};

// Appends to a vector the caller owns.
class MemorySink : public ByteSink {
 public:
  explicit MemorySink(std::vector<uint8_t>* out) : out_(out) {}
  bool write(const void* data, size_t size, std::string*) override {
    const auto* p = static_cast<const uint8_t*>(data);
    out_->insert(out_->end(), p, p + size);
    return true;
  }
  // A rewrite may also start or run past the end, which then grows, any gap zero-filled (as a
  // file does): insert_before moves the last block past the old end by the inserted length.
  bool write_at(uint64_t offset, const void* data, size_t size, std::string* error) override {
    if (offset > out_->max_size() || size > out_->max_size() - offset) {
      if (error) *error = "rewrite past the largest output memory can hold";
      return false;
    }
    if (offset + size > out_->size()) out_->resize(static_cast<size_t>(offset + size));
    if (size > 0) std::memcpy(out_->data() + offset, data, size);
    return true;
  }
  bool seekable() const override { return true; }
  uint64_t position() const override { return out_->size(); }
  bool readable() const override { return true; }
  bool read_at(uint64_t offset, void* data, size_t size, std::string* error) override {
    if (offset > out_->size() || size > out_->size() - offset) {
      if (error) *error = "read past the end of the output";
      return false;
    }
    if (size > 0) std::memcpy(data, out_->data() + offset, size);
    return true;
  }

 private:
  std::vector<uint8_t>* out_;
};

// Puts `bytes` at `at` of a readable sink and moves what was from there on after them, read
// back and rewritten a block at a time from the end: how a writer that learns its index only at
// the end still puts it ahead of the data. The sink's end grows by bytes.size(), which
// position() does not follow, so it is the writer's last step.
[[nodiscard]] inline bool insert_before(ByteSink* sink, uint64_t at,
                                        const std::vector<uint8_t>& bytes, std::string* error) {
  constexpr size_t kMoveBlock = size_t{1} << 20;
  const uint64_t end = sink->position();
  std::vector<uint8_t> block(kMoveBlock);
  for (uint64_t left = end - at; left > 0;) {
    const size_t n = static_cast<size_t>(left < kMoveBlock ? left : kMoveBlock);
    left -= n;
    if (!sink->read_at(at + left, block.data(), n, error) ||
        !sink->write_at(at + left + bytes.size(), block.data(), n, error)) {
      return false;
    }
  }
  return sink->write_at(at, bytes.data(), bytes.size(), error);
}

// Packets that wait, outside memory, for an index a sink that cannot seek needs first: an
// unnamed temporary file, gone when closed.
class Spool {
 public:
  Spool() = default;
  ~Spool() { close(); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  [[nodiscard]] bool open(std::string* error);
  bool is_open() const { return file_ != nullptr; }
  [[nodiscard]] bool write(const void* data, size_t size, std::string* error);
  // Copies everything written so far into the sink, then closes.
  [[nodiscard]] bool drain_into(ByteSink* sink, std::string* error);
  void close();

 private:
  std::FILE* file_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace media
