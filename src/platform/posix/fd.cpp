/*
 * Wraps descriptor calls so that errno survives to the caller, and builds an atomic file replace
 * on them. The replace works in a fixed order: examine the old file, create the temporary one,
 * write, set mode and owner, flush, close, rename, flush the directory. Up to the rename, a
 * failure removes the temporary file and names its step; the string overload only supplies
 * WriteAll as the writer.
 */
#include "platform/posix/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velanx::platform::posix {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // release() empties the object before close(2) runs, so the destructor cannot close the same
  // number again after another open has reused it.
  return ::close(release()) == 0 ? 0 : errno;
}

Pipe OpenPipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return {};
  return {Fd(fds[0]), Fd(fds[1])};
}

size_t WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool ReadAll(int fd, std::string& out, size_t limit) {
  // Read straight into the string's own room: no bounce buffer, and a small file costs one read
  // and one growth.
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    const size_t had = out.size();
    out.resize(had + kChunk);
    const ssize_t n = ::read(fd, out.data() + had, kChunk);
    // Cuts the string back to what arrived: with 10 bytes held and 5 read it ends at 15, and after
    // an error at 10.
    out.resize(had + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // With a limit of 100000 and full reads, 65536 bytes go on and 131072 stop.
    if (n == 0 || out.size() > limit) return true;
  }
}

namespace {

// "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Fd createTemp(std::string& temp, mode_t mode) {
  if (temp.ends_with("XXXXXX")) return Fd(::mkstemp(temp.data()));
  if (std::remove(temp.c_str()) != 0 && errno != ENOENT) return Fd();
  return Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace

std::optional<OsFailure> ReplaceFile(const std::string& path, const ReplaceOptions& options,
                                     const std::function<bool(int fd)>& write) {
  mode_t mode = options.mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (options.keep_mode_and_owner) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      owner.emplace(st.st_uid, st.st_gid);
    } else if (errno != ENOENT) {
      return OsFailure{OsFailure::kExamine, path, errno};
    }
  }

  // A copy, because mkstemp writes the name it chose into it; the later unlink and rename need
  // that name.
  std::string temp = options.temp;
  Fd fd = createTemp(temp, mode);
  if (!fd.valid()) return OsFailure{OsFailure::kCreate, temp, errno};
  // err is passed by value, so errno is read before unlink can change it.
  auto fail = [&](OsFailure::Step step, int err) {
    ::unlink(temp.c_str());
    return OsFailure{step, temp, err};
  };
  if (!write(fd.get())) return fail(OsFailure::kWrite, errno);
  // Needed for both ways of creating: mkstemp makes the file 0600, and open applies the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(OsFailure::kMode, errno);
  if (owner && RetryOnEintr([&] { return ::fchown(fd.get(), owner->first, owner->second); }) != 0 && errno != EPERM) {
    return fail(OsFailure::kOwner, errno);
  }
  // Flushed before the rename, or a crash could leave the new name on incomplete content.
  if (::fsync(fd.get()) != 0) return fail(OsFailure::kSync, errno);
  if (const int err = fd.close(); err != 0) return fail(OsFailure::kClose, err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(OsFailure::kRename, errno);

  // The rename is only durable once the directory is; the new file is in place either way, so a
  // directory that cannot be flushed is not a failure.
  Fd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return std::nullopt;
}

std::optional<OsFailure> ReplaceFile(const std::string& path, const ReplaceOptions& options, std::string_view content) {
  return ReplaceFile(path, options, [content](int fd) { return WriteAll(fd, content) == content.size(); });
}

}  // namespace velanx::platform::posix
