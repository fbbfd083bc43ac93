// Safe outputs: O_EXCL temporaries beside the output, a signal-safe registry of them, devices
// and FIFOs written in place, symlinks followed.
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace media {

namespace {

// Temporaries alive at once: one per output being written, and a host may write several.
constexpr int kTempSlots = 64;
constexpr size_t kMaxTempPath = PATH_MAX;
constexpr int kMaxSymlinkHops = 40;  // the kernel's own limit on a path's symlinks
constexpr size_t kWriteBuffer = size_t{1} << 20;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kAccessBits = 0777;  // what an output takes from its input's mode

// A slot is claimed (1) while its path is being written and active (2) while the file exists;
// the signal handler removes active ones only.
enum SlotState : int { kFree = 0, kClaimed = 1, kActive = 2 };
// Static storage starts at zero, which is kFree. Whoever moves a slot from kFree to kClaimed owns
// its path until release_slot.
std::atomic<int> g_slot_state[kTempSlots];
// Fixed arrays rather than strings, because the signal handler reads these paths and must not
// allocate or take locks.
char g_slot_path[kTempSlots][kMaxTempPath];
int g_signal_exit_status = 1;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Paths that name a descriptor the process already holds.
constexpr const char kStdoutName[] = "/dev/stdout";
constexpr const char kStderrName[] = "/dev/stderr";
constexpr const char* kDescriptorDirs[] = {"/dev/fd/", "/proc/self/fd/"};

// Uses _exit because exit would run atexit handlers and flush stdio, neither of which is allowed
// inside a signal handler.
void on_signal(int) {
  remove_temporaries();
  _exit(g_signal_exit_status);
}

sigset_t cleanup_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kCleanupSignals) sigaddset(&set, s);
  return set;
}

int claim_slot() {
  for (int i = 0; i < kTempSlots; ++i) {
    // Reset for each slot, since a failed compare_exchange_strong overwrites it with the state it
    // found.
    int expected = kFree;
    if (g_slot_state[i].compare_exchange_strong(expected, kClaimed)) return i;
  }
  return -1;
}

// Accepts -1 for no slot. Release only after the path has been unlinked or renamed, as another
// claimant may overwrite it at once.
void release_slot(int slot) {
  if (slot >= 0) g_slot_state[slot].store(kFree);
}

// The process's umask, read once (umask can only be read by setting it).
mode_t process_umask() {
  // open needs the mask because mkostemp creates files with mode 0600. Under umask 022 a new
  // output gets 0666 & ~022 = 0644. Later changes to the umask are not noticed.
  static const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symlinks to the path finally named; false when the chain is too long or unreadable.
bool follow_links(const std::string& path, std::string* target, std::string* problem) {
  std::string at = path;
  // Examines up to 41 paths, so a chain of 40 links still resolves: hops 0 to 39 read the links
  // and hop 40 finds the target.
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    struct stat st {};
    // A failed lstat also ends the walk, because an output that does not exist yet is normal. A
    // dangling link therefore yields the name it points to, and open's own stat reports errors
    // other than ENOENT.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = at;
      return true;
    }
    char link[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for it.
    const ssize_t n = ::readlink(at.c_str(), link, sizeof link - 1);
    if (n < 0) {
      *problem = std::string("cannot read the symlink: ") + std::strerror(errno);
      return false;
    }
    link[n] = '\0';
    // A relative link counts from the directory holding the link, not the working directory: "x/l"
    // pointing to "../y" becomes "x/../y".
    at = link[0] == '/' ? std::string(link) : dir_of(at) + "/" + link;
  }
  *problem = "too many levels of symlinks";
  return false;
}

// The descriptor a path stands for: /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N.
bool descriptor_named(const std::string& path, int* fd) {
  if (path == kStdoutName) {
    *fd = STDOUT_FILENO;
    return true;
  }
  if (path == kStderrName) {
    *fd = STDERR_FILENO;
    return true;
  }
  for (const char* dir : kDescriptorDirs) {
    const size_t length = std::strlen(dir);
    if (path.compare(0, length, dir) != 0 || path.size() == length) continue;
    long n = 0;
    for (size_t i = length; i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9' || n > INT_MAX / 10) return false;
      n = n * 10 + (path[i] - '0');
    }
    *fd = static_cast<int>(n);
    return true;
  }
  return false;
}

// What the write errors say; a file size limit kills the process by SIGXFSZ unless that is
// ignored, and then shows as EFBIG.
std::string write_problem(int error_number) {
  std::string text = std::string("write failed: ") + std::strerror(error_number);
  if (error_number == EFBIG) text += " (the file size limit, ulimit -f, was reached)";
  return text;
}

// write may accept only part of the data, so this loops until all is taken. On false, errno still
// describes the failure for the caller's message.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd, p, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// Gives the file the stamp's mode and times, after its last write (every write changes them).
// A file system that keeps no modes or times still gets the audio, as with flac: failures are
// not errors.
void apply_stamp(int fd, const FileStamp& stamp) {
  const timespec times[2] = {stamp.accessed, stamp.modified};
  ::fchmod(fd, stamp.mode & kAccessBits);
  ::futimens(fd, times);
}

}  // namespace

FileStamp stamp_of(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return stamp;
  stamp.mode = st.st_mode;
  stamp.accessed = st.st_atim;
  stamp.modified = st.st_mtim;
  stamp.known = true;
  return stamp;
}

FileIdentity identity_of(int fd) {
  FileIdentity id;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.known = true;
  }
  return id;
}

void remove_temporaries() {
  for (int i = 0; i < kTempSlots; ++i) {
    // A claimed slot is skipped because its path may be half copied and no file exists for it yet.
    if (g_slot_state[i].load() == kActive) {
      ::unlink(g_slot_path[i]);
      g_slot_state[i].store(kFree);
    }
  }
}

void remove_temporaries_on_signals(int exit_status) {
  g_signal_exit_status = exit_status;
  // A write past the file size limit then fails with EFBIG, a write error like any other: the
  // temporary is removed and the old output stays.
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kCleanupSignals) {
    sigaddset(&action.sa_mask, s);
  }
  for (int s : kCleanupSignals) {
    ::sigaction(s, &action, nullptr);
  }
}

OutputFile::~OutputFile() {
  abandon();
}

bool OutputFile::fail(const std::string& problem, std::string* error) {
  if (error) *error = path_ + ": " + problem;
  return false;
}

bool OutputFile::open(const std::string& path, const OutputOptions& options, std::string* error) {
  abandon();
  path_ = path;
  position_ = 0;
  buffered_ = 0;
  stamp_ = options.stamp;
  if (!buffer_) buffer_.reset(new uint8_t[kWriteBuffer]);
  int named_fd = -1;
  if (path == "-") return open_in_place(STDOUT_FILENO, "standard output", options, error);
  if (descriptor_named(path, &named_fd)) {
    if (::fcntl(named_fd, F_GETFD) < 0) return fail("no such open descriptor", error);
    return open_in_place(named_fd, "the output", options, error);
  }

  std::string problem;
  if (!follow_links(path, &target_, &problem)) return fail(problem, error);
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    return fail(std::string("cannot examine: ") + std::strerror(errno), error);
  }
  if (exists && options.input.known && st.st_dev == options.input.device &&
      st.st_ino == options.input.inode) {
    return fail("is the input file; refusing to overwrite it", error);
  }
  if (exists && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode))) {
    // Written in place: replacing a device or FIFO with a regular file would destroy it.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(std::string("cannot open: ") + std::strerror(errno), error);
    owns_fd_ = true;
    seekable_ = false;
    readable_ = false;
    return true;
  }
  if (exists && S_ISDIR(st.st_mode)) return fail("is a directory", error);
  if (exists && !S_ISREG(st.st_mode)) return fail("is not a regular file, device or FIFO", error);
  if (exists && !options.force) return fail("already exists (use -f to overwrite it)", error);

  const std::string temp = dir_of(target_) + "/" + base_of(target_) + ".partial-XXXXXX";
  if (temp.size() >= kMaxTempPath) return fail("name too long", error);
  const int slot = claim_slot();
  if (slot < 0) return fail("too many outputs open at once", error);
  std::memcpy(g_slot_path[slot], temp.c_str(), temp.size() + 1);
  // Creation and registration happen with the clean-up signals held, so no signal can leave
  // the new file behind unregistered.
  const sigset_t held = cleanup_signal_set();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  fd_ = ::mkostemp(g_slot_path[slot], O_CLOEXEC);
  const int open_errno = errno;
  if (fd_ >= 0) g_slot_state[slot].store(kActive);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd_ < 0) {
    release_slot(slot);
    return fail(std::string("cannot create a file in ") + dir_of(target_) + ": " +
                    std::strerror(open_errno),
                error);
  }
  temp_slot_ = slot;
  owns_fd_ = true;
  seekable_ = true;
  readable_ = true;
  // The replaced file's permissions and owner, or those of a new file under the umask.
  if (exists) {
    ::fchmod(fd_, st.st_mode & kPermissionBits);
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
      // Only the owner's own group or root may give a file away; the mode is kept regardless.
    }
  } else {
    ::fchmod(fd_, kNewFileMode & ~process_umask());
  }
  return true;
}

bool OutputFile::open_in_place(int fd, const char* what, const OutputOptions& options,
                               std::string* error) {
  if (!options.allow_stdout_tty && ::isatty(fd)) {
    return fail("refusing to write binary data to a terminal", error);
  }
  const FileIdentity out = identity_of(fd);
  if (options.input.known && out.known && out.device == options.input.device &&
      out.inode == options.input.inode) {
    return fail(std::string(what) + " is the input file", error);
  }
  fd_ = fd;
  owns_fd_ = false;
  // A regular file the shell opened at its start is written as a file: earlier bytes may be
  // rewritten. Appending (>>) moves every write to the end, so such a file is streamed.
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
              (flags & O_APPEND) == 0 && ::lseek(fd, 0, SEEK_CUR) == 0;
  readable_ = seekable_ && (flags & O_ACCMODE) == O_RDWR;
  return true;
}

bool OutputFile::flush(std::string* error) {
  if (buffered_ == 0) return true;
  const bool ok = write_all(fd_, buffer_.get(), buffered_);
  buffered_ = 0;
  return ok || fail(write_problem(errno), error);
}

bool OutputFile::write(const void* data, size_t size, std::string* error) {
  if (fd_ < 0) return fail("not open", error);
  const auto* p = static_cast<const uint8_t*>(data);
  position_ += size;
  if (size > kWriteBuffer - buffered_) {
    if (!flush(error)) return false;
    if (size >= kWriteBuffer) {
      return write_all(fd_, p, size) || fail(write_problem(errno), error);
    }
  }
  if (size > 0) std::memcpy(buffer_.get() + buffered_, p, size);
  buffered_ += size;
  return true;
}

// Lets a caller build data directly in the buffer and then report its length through wrote. True
// with a null *room means the block exceeds the whole buffer and should go through write.
bool OutputFile::room(size_t size, uint8_t** room, std::string* error) {
  *room = nullptr;
  if (fd_ < 0) return fail("not open", error);
  if (size > kWriteBuffer - buffered_ && !flush(error)) return false;
  // Larger blocks are written straight from the caller's memory.
  if (size <= kWriteBuffer - buffered_) *room = buffer_.get() + buffered_;
  return true;
}

// Makes no check: size must not exceed what the preceding room call granted, and no other write
// may come between the two.
void OutputFile::wrote(size_t size) {
  buffered_ += size;
  position_ += size;
}

bool OutputFile::write_at(uint64_t offset, const void* data, size_t size, std::string* error) {
  if (fd_ < 0 || !seekable_) return fail("cannot rewrite an output that is not a file", error);
  if (!flush(error)) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(write_problem(errno), error);
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool OutputFile::read_at(uint64_t offset, void* data, size_t size, std::string* error) {
  if (fd_ < 0 || !readable_) return fail("cannot read back an output that is not a file", error);
  if (!flush(error)) return false;
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return fail(std::string("cannot read back the output: ") +
                      (n < 0 ? std::strerror(errno) : "it ends early"),
                  error);
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool OutputFile::commit(std::string* error) {
  if (fd_ < 0) return fail("not open", error);
  bool ok = flush(error);
  if (ok && temp_slot_ >= 0 && stamp_.known) apply_stamp(fd_, stamp_);
  if (owns_fd_) {
    if (::close(fd_) != 0 && ok) {
      ok = fail(write_problem(errno), error);
    }
  }
  fd_ = -1;
  owns_fd_ = false;
  if (temp_slot_ >= 0) {
    if (ok && ::rename(g_slot_path[temp_slot_], target_.c_str()) != 0) {
      ok = fail(std::string("cannot put the finished file in place: ") + std::strerror(errno),
                error);
    }
    if (!ok) ::unlink(g_slot_path[temp_slot_]);
    release_slot(temp_slot_);
    temp_slot_ = -1;
  }
  return ok;
}

// Drops buffered bytes unwritten and may be called repeatedly. An existing target stays untouched,
// but bytes already sent to standard output or a device cannot be recalled.
void OutputFile::abandon() {
  buffered_ = 0;
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
  fd_ = -1;
  owns_fd_ = false;
  if (temp_slot_ >= 0) {
    ::unlink(g_slot_path[temp_slot_]);
    release_slot(temp_slot_);
    temp_slot_ = -1;
  }
}

bool Spool::open(std::string* error) {
  close();
  // tmpfile deletes its file when it is closed or the program ends normally, so the spool needs no
  // slot.
  file_ = std::tmpfile();
  if (file_ == nullptr) {
    if (error) *error = std::string("cannot create a spool file: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Needs a successful open first, as file_ is used unchecked.
bool Spool::write(const void* data, size_t size, std::string* error) {
  if (std::fwrite(data, 1, size, file_) != size) {
    if (error) *error = std::string("cannot write the spool file: ") + std::strerror(errno);
    return false;
  }
  bytes_ += size;
  return true;
}

bool Spool::drain_into(ByteSink* sink, std::string* error) {
  // C requires a repositioning call between writing and reading one stream; this also returns to
  // the first byte.
  std::rewind(file_);
  std::vector<uint8_t> block(size_t{1} << 16);
  // Copies in blocks of 65,536 bytes: a spool of 150,000 goes out as 65,536, 65,536 and 18,928.
  for (uint64_t left = bytes_; left > 0;) {
    const size_t want = left < block.size() ? static_cast<size_t>(left) : block.size();
    if (std::fread(block.data(), 1, want, file_) != want) {
      if (error) *error = std::string("cannot read the spool file back: ") + std::strerror(errno);
      return false;
    }
    if (!sink->write(block.data(), want, error)) return false;
    left -= want;
  }
  close();
  return true;
}

void Spool::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  bytes_ = 0;
}

}  // namespace media
