// Output files that never destroy anything.
//
// A regular file (new or replaced) is written under a temporary name made with O_EXCL in the
// same folder, registered for removal before its first byte, given the permissions of the file
// it replaces (or, when a stamp is given, its input's permissions and times at commit), and
// renamed over the output only by commit(). A character or block device, a FIFO and standard
// output ("-", or a name of a descriptor already open: /dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N) are written in place. A symlink is followed to its target, which is then
// treated as above. Every message names the user's path, never the temporary one.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "byte_sink.h"

namespace media {

// Device and inode of an open file, to refuse an output that is the input.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};
FileIdentity identity_of(int fd);

// Removes every registered temporary file. Async-signal-safe: signal handlers call it.
void remove_temporaries();
// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE that remove the temporaries and
// end the process with `exit_status`, and ignores SIGXFSZ, so that a write past the file size
// limit fails (EFBIG) and is reported like any other.
void remove_temporaries_on_signals(int exit_status);

// What a finished output takes over from its input, as flac's outputs do: the permission bits
// (read, write, execute; never set-id or sticky bits) and the access and modification times.
struct FileStamp {
  mode_t mode = 0;
  timespec accessed{};
  timespec modified{};
  bool known = false;
};
// The stamp of the regular file at `path`; unknown for anything else (standard input, a pipe, a
// device) or when it cannot be read.
FileStamp stamp_of(const std::string& path);

struct OutputOptions {
  bool force = false;             // replace an existing regular file
  FileIdentity input;             // refused as output when known
  bool allow_stdout_tty = false;  // binary data to a terminal is refused unless set
  // Given, when known, to a regular file written through a temporary, as it is committed; a
  // device, a FIFO or standard output keeps its own.
  FileStamp stamp;
};

class OutputFile : public ByteSink {
 public:
  OutputFile() = default;
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // "-" is standard output. On failure *error reads "<path>: <problem>".
  [[nodiscard]] bool open(const std::string& path, const OutputOptions& options,
                          std::string* error);
  bool write(const void* data, size_t size, std::string* error) override;
  bool room(size_t size, uint8_t** room, std::string* error) override;
  void wrote(size_t size) override;
  bool write_at(uint64_t offset, const void* data, size_t size, std::string* error) override;
  // True when earlier bytes can be rewritten (a regular file, also as standard output).
  bool seekable() const override { return seekable_; }
  // True when they can also be read back (a temporary; standard output opened for both).
  bool readable() const override { return readable_; }
  bool read_at(uint64_t offset, void* data, size_t size, std::string* error) override;
  uint64_t position() const override { return position_; }
  const std::string& path() const { return path_; }
  // Flushes, closes and, for a temporary, renames it over the output.
  [[nodiscard]] bool commit(std::string* error);
  // Closes and removes the temporary; the output is left as it was.
  void abandon();

 private:
  bool open_in_place(int fd, const char* what, const OutputOptions& options, std::string* error);
  bool flush(std::string* error);
  bool fail(const std::string& problem, std::string* error);

  std::string path_;    // as the user gave it
  std::string target_;  // the file finally written (symlinks followed)
  int fd_ = -1;
  bool owns_fd_ = false;
  int temp_slot_ = -1;  // registered temporary, or -1 when written in place
  bool seekable_ = false;
  bool readable_ = false;
  uint64_t position_ = 0;
  FileStamp stamp_;
  // Allocated once, at the first open, and never zero-filled: bytes 0..buffered_ - 1 wait to be
  // written.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffered_ = 0;
};

}  // namespace media
