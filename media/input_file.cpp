// Sequential input over a file descriptor or memory.
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace media {

namespace {

// Pieces in which data of a claimed length is read, so memory follows the bytes that exist.
constexpr size_t kReadBlock = size_t{1} << 16;

}  // namespace

// Standard input stays open because open() leaves owns_fd_ false for it; memory input has no
// descriptor to close.
InputFile::~InputFile() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

bool InputFile::fail(const std::string& problem, std::string* error) const {
  if (error) *error = path_ + ": " + problem;
  return false;
}

bool InputFile::open(const std::string& path, std::string* error) {
  path_ = path;
  position_ = 0;
  memory_ = nullptr;
  if (path == "-") {
    fd_ = STDIN_FILENO;
    owns_fd_ = false;
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(std::string("cannot open: ") + std::strerror(errno), error);
    owns_fd_ = true;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    return fail(std::string("cannot examine: ") + std::strerror(errno), error);
  if (S_ISDIR(st.st_mode)) return fail("is a directory", error);
  identity_ = identity_of(fd_);
  // Standard input redirected from a file may already be past its start.
  const off_t at = S_ISREG(st.st_mode) ? ::lseek(fd_, 0, SEEK_CUR) : -1;
  // Positions count from the start of a regular file, even if its descriptor arrives partly read:
  // a 1000-byte file redirected at offset 200 starts with size_ 1000 and position_ 200. Other
  // inputs count from 0 at the first byte read here.
  seekable_ = S_ISREG(st.st_mode) && at >= 0;
  size_ = seekable_ ? static_cast<uint64_t>(st.st_size) : 0;
  position_ = seekable_ ? static_cast<uint64_t>(at) : 0;
  return true;
}

// With fd_ at -1, skip() and seek() change position_ alone, and read() copies from that offset.
void InputFile::open_memory(const uint8_t* data, size_t size, const std::string& name) {
  path_ = name;
  memory_ = data;
  fd_ = -1;
  owns_fd_ = false;
  seekable_ = true;
  size_ = size;
  position_ = 0;
  identity_ = FileIdentity();
}

bool InputFile::read(void* into, size_t n, size_t* got, std::string* error) {
  *got = 0;
  auto* p = static_cast<uint8_t*>(into);
  // Testing fd_ as well brings in empty memory with a null pointer: nothing is left, so memcpy is
  // not called.
  if (memory_ != nullptr || fd_ < 0) {
    // seek() may have put position_ beyond size_; the comparison keeps the unsigned subtraction
    // from wrapping.
    const uint64_t left = position_ < size_ ? size_ - position_ : 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, left));
    if (take > 0) std::memcpy(p, memory_ + position_, take);
    position_ += take;
    *got = take;
    return true;
  }
  // Peeked bytes precede whatever the descriptor gives next, so they go first. With 4 held and n
  // at 10, 4 come from here and 6 from the loop below.
  if (!pushback_.empty()) {
    const size_t take = std::min(n, pushback_.size());
    std::memcpy(p, pushback_.data(), take);
    pushback_.erase(pushback_.begin(), pushback_.begin() + static_cast<std::ptrdiff_t>(take));
    *got = take;
    position_ += take;
  }
  while (*got < n) {
    const ssize_t r = ::read(fd_, p + *got, n - *got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(std::string("read failed: ") + std::strerror(errno), error);
    // The end of the input is no error: the call succeeds and a short *got tells the caller.
    if (r == 0) break;
    *got += static_cast<size_t>(r);
    position_ += static_cast<uint64_t>(r);
  }
  return true;
}

bool InputFile::peek(void* into, size_t n, size_t* got, std::string* error) {
  const uint64_t at = position_;
  if (!read(into, n, got, error)) return false;
  if (seekable_) return seek(at, error);
  const auto* p = static_cast<const uint8_t*>(into);
  // Inserting at the front keeps stream order when a shorter peek left later bytes in pushback_.
  // Restoring position_ then undoes the advance made by read().
  pushback_.insert(pushback_.begin(), p, p + *got);
  position_ = at;
  return true;
}

// For n of 100000 the blocks are 65536 and 34464 bytes. An input that ends early still returns
// true, so the caller learns of it from the size of *out.
bool InputFile::read_growing(uint64_t n, std::vector<uint8_t>* out, std::string* error) {
  while (n > 0) {
    const size_t block = static_cast<size_t>(std::min<uint64_t>(n, kReadBlock));
    const size_t at = out->size();
    out->resize(at + block);
    size_t got = 0;
    if (!read(out->data() + at, block, &got, error)) return false;
    out->resize(at + got);
    if (got < block) return true;
    n -= block;
  }
  return true;
}

bool InputFile::skip(uint64_t n, uint64_t* moved, std::string* error) {
  *moved = 0;
  if (seekable_) {
    const uint64_t left = position_ < size_ ? size_ - position_ : 0;
    *moved = std::min(n, left);
    position_ += *moved;
    // The descriptor's own offset must follow position_, since read() continues from wherever the
    // descriptor stands.
    if (fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(position_), SEEK_SET) < 0) {
      return fail(std::string("seek failed: ") + std::strerror(errno), error);
    }
    return true;
  }
  uint8_t scratch[kReadBlock];
  while (*moved < n) {
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - *moved, sizeof scratch));
    // Going through read() uses up peeked bytes first and advances position_.
    if (!read(scratch, want, &got, error)) return false;
    *moved += got;
    if (got < want) break;
  }
  return true;
}

// On a pipe, going from 40 to 100 drops 60 bytes and fails if fewer exist. A seekable input
// accepts a position past its end, where the next read gets nothing.
bool InputFile::seek(uint64_t position, std::string* error) {
  if (position == position_) return true;
  if (!seekable_) {
    if (position < position_) return fail("cannot go back in a pipe", error);
    uint64_t moved = 0;
    if (!skip(position - position_, &moved, error)) return false;
    return position_ == position || fail("ends before byte " + std::to_string(position), error);
  }
  if (fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) {
    return fail(std::string("seek failed: ") + std::strerror(errno), error);
  }
  position_ = position;
  return true;
}

}  // namespace media
