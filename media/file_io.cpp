// Whole-file input and all-or-nothing output for the media readers and writers.
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace media {

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// Unique within the process (counter) and across processes (pid).
std::string temporary_name(const std::string& path) {
  static std::atomic<uint32_t> counter{0};
  return path + ".partial-" + std::to_string(static_cast<long>(getpid())) + "-" +
         std::to_string(counter.fetch_add(1));
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t written = ::write(fd, p, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool file_error(const std::string& path, const std::string& problem, std::string* error) {
  if (error) *error = path + ": " + problem;
  return false;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file_error(path, "cannot open: " + errno_text(), error);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return file_error(path, "not a regular file", error);
  }
  if (static_cast<uint64_t>(st.st_size) > SIZE_MAX / 2) {
    ::close(fd);
    return file_error(path, "too large to read into memory", error);
  }
  out->clear();
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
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
  const std::string temp = temporary_name(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return file_error(path, "cannot create: " + errno_text(), error);
  bool ok = write_all(fd, bytes.data(), bytes.size());
  std::string problem = ok ? "" : "write failed: " + errno_text();
  if (::close(fd) != 0 && ok) {
    ok = false;
    problem = "write failed: " + errno_text();
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    problem = "cannot rename the finished file into place: " + errno_text();
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return file_error(path, problem, error);
  }
  return true;
}

}  // namespace media
