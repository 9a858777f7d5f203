// The few POSIX file operations the whole program shares: an owning descriptor, a pipe, whole
// reads and writes that survive interrupted and short transfers, and an atomic file replace.
// Failures are reported as errno values (in errno, or in an OsFailure that names the step), so
// that each caller words its own message.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velanx::platform::posix {

// Owns one file descriptor and closes it once. Moves only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds fd instead.
  void reset(int fd = -1);
  // Closes the descriptor now and says how that went: 0, or the errno of close(2). A close that
  // fails still releases the descriptor (Linux never reopens it), so it is not retried.
  int close();

 private:
  int fd_ = -1;
};

// Both ends of a new pipe; flags as for pipe2(2) (O_CLOEXEC, O_NONBLOCK). Invalid ends with errno
// set when the system refuses one.
struct Pipe {
  Fd read;
  Fd write;
};
Pipe OpenPipe(int flags);

// Calls a system call again while it fails with EINTR; its last result is returned.
template <class F>
auto RetryOnEintr(F&& call) {
  for (;;) {
    auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

// Writes all of data to fd, repeating short and interrupted writes. Returns how much was written:
// all of it, or less when a write failed (errno says why; a write that makes no progress is EIO).
size_t WriteAll(int fd, std::string_view data);

// Appends what fd holds up to its end to out, repeating interrupted reads, in reads of at most
// 64 KiB. Stops early once out holds more than limit bytes (the caller sees out.size() > limit),
// so a bigger file than expected costs at most one read more than the limit. False with errno
// set when a read fails.
bool ReadAll(int fd, std::string& out, size_t limit = std::numeric_limits<size_t>::max());

// Which step of a file operation failed, on which file, and the errno it failed with.
struct OsFailure {
  enum Step { kExamine, kCreate, kWrite, kMode, kOwner, kSync, kClose, kRename };
  Step step;
  std::string path;
  int err;
};

struct ReplaceOptions {
  // Where the new content is written first; it must be in the directory of the file replaced,
  // so that the rename is atomic. A name ending in XXXXXX is made unique by mkstemp(3); at any
  // other name whatever is there (a file, a link, an empty directory) is removed and the file is
  // then created exclusively, so that a link planted there is never written through.
  std::string temp;
  // The new file's exact mode: the creation mask does not reduce it.
  mode_t mode = 0644;
  // A file already at the path gives the new one its mode and owner instead. Keeping the owner
  // needs privilege; without it the new file belongs to the caller.
  bool keep_mode_and_owner = false;
};

// Replaces the file at path so that a crash at any moment leaves either the old file or the whole
// new one: write writes the content to the temporary file (true on success, false with errno
// set), which is then flushed to disk and renamed over path, and the directory is flushed too so
// that the rename lasts. On failure the temporary file is removed and the old file is untouched.
std::optional<OsFailure> ReplaceFile(const std::string& path, const ReplaceOptions& options,
                                     const std::function<bool(int fd)>& write);
std::optional<OsFailure> ReplaceFile(const std::string& path, const ReplaceOptions& options, std::string_view content);

}  // namespace velanx::platform::posix
