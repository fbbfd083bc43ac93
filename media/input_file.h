// Input read front to back, from a file, standard input ("-") or memory.
//
// Readers see one interface whatever the source: sequential reads and skips always work, going
// back works only on a regular file or memory (seekable()). Nothing is ever sized from what a
// file claims: a read fills the caller's buffer, and read_growing() grows a vector only as the
// bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output_file.h"  // FileIdentity

namespace media {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // On failure *error reads "<path>: <problem>".
  [[nodiscard]] bool open(const std::string& path, std::string* error);
  // Reads from memory the caller keeps alive; `name` stands for the path in messages.
  void open_memory(const uint8_t* data, size_t size, const std::string& name);

  const std::string& path() const { return path_; }
  bool seekable() const { return seekable_; }
  // The size of a regular file or of memory; size_known() is false for a pipe.
  bool size_known() const { return seekable_; }
  uint64_t size() const { return size_; }
  uint64_t position() const { return position_; }
  FileIdentity identity() const { return identity_; }

  // Reads up to n bytes; *got is less than n only at the end of the input.
  [[nodiscard]] bool read(void* into, size_t n, size_t* got, std::string* error);
  // Reads up to n bytes that the next read() returns again.
  [[nodiscard]] bool peek(void* into, size_t n, size_t* got, std::string* error);
  // Appends up to n bytes to *out, growing it a block at a time as they arrive.
  [[nodiscard]] bool read_growing(uint64_t n, std::vector<uint8_t>* out, std::string* error);
  // Moves forward by n bytes (reading and dropping them on a pipe); *moved tells how far.
  [[nodiscard]] bool skip(uint64_t n, uint64_t* moved, std::string* error);
  // Moves to an absolute position: anywhere when seekable, else forward only.
  [[nodiscard]] bool seek(uint64_t position, std::string* error);

 private:
  bool fail(const std::string& problem, std::string* error) const;

  std::string path_;
  int fd_ = -1;
  bool owns_fd_ = false;
  const uint8_t* memory_ = nullptr;
  bool seekable_ = false;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  FileIdentity identity_;
  std::vector<uint8_t> pushback_;  // peeked bytes of a pipe, returned first
};

}  // namespace media
