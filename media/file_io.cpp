// Whole-file input and all-or-nothing output for the media readers and writers.
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_file.h"

namespace media {

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

}  // namespace

// Returning false lets a caller report and fail in one statement, `return file_error(...)`. A null
// error only drops the text.
bool file_error(const std::string& path, const std::string& problem, std::string* error) {
  if (error) *error = path + ": " + problem;
  return false;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file_error(path, "cannot open: " + errno_text(), error);
  struct stat st {};
  // The buffer below is sized from st_size, which counts the bytes to read only for a regular
  // file, so pipes and devices are turned away first.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return file_error(path, "not a regular file", error);
  }
  if (static_cast<uint64_t>(st.st_size) > SIZE_MAX / 2) {
    ::close(fd);
    return file_error(path, "too large to read into memory", error);
  }
  out->clear();
  // The length is fixed here: bytes appended to the file later are not read, and an empty file
  // succeeds with an empty vector.
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // One read may return less than asked: 100 bytes can come as 60 and then 40. A zero before the
  // buffer is full means the file became shorter.
  while (got < out->size()) {
    ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return file_error(path, n < 0 ? "read failed: " + errno_text() : "file shrank while reading",
                        error);
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

bool write_file_atomic(const std::string& path, const std::vector<uint8_t>& bytes,
                       std::string* error) {
  OutputFile out;
  OutputOptions options;
  options.force = true;
  // The && chain stops at the first failure, so commit is reached only after the whole write
  // succeeded.
  return out.open(path, options, error) && out.write(bytes.data(), bytes.size(), error) &&
         out.commit(error);
}

}  // namespace media
