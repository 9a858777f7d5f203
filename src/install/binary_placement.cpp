#include "install/binary_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "install/file_ops.h"
#include "install/output.h"
#include "platform/posix/fd.h"

namespace velanx::install {
namespace {

// Removes a file, a link or an empty directory; the result does not matter to the callers.
void removePath(const std::string& path) { (void)std::remove(path.c_str()); }

// Copies everything from in to out; errno is set on failure.
bool copyAll(int in, int out) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = platform::posix::RetryOnEintr([&] { return ::read(in, buf.data(), buf.size()); });
    if (n < 0) return false;
    if (n == 0) return true;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (platform::posix::WriteAll(out, chunk) != chunk.size()) return false;
  }
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return Error("rename " + from + " " + to + ": " + std::system_category().message(err));
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status copyFileAtomic(const std::string& destination, const std::string& source, mode_t mode) {
  const platform::posix::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return OsError("open", source, errno);

  using platform::posix::OsFailure;
  // The installed executable is exactly mode, whatever the umask.
  const std::string temp = destination + ".new";
  const std::optional<OsFailure> failed = platform::posix::ReplaceFile(destination, {.temp = temp, .mode = mode},
                                                                       [&](int out) { return copyAll(in.get(), out); });
  if (!failed) return Ok();
  switch (failed->step) {
    case OsFailure::kRename:
      return renameError(temp, destination, failed->err);
    case OsFailure::kCreate:
    case OsFailure::kExamine:
      return OsError("open", temp, failed->err);
    case OsFailure::kMode:
    case OsFailure::kOwner:
      return OsError("chmod", temp, failed->err);
    case OsFailure::kSync:
      return OsError("sync", temp, failed->err);
    case OsFailure::kClose:
      return OsError("close", temp, failed->err);
    case OsFailure::kWrite:
      break;
  }
  return OsError("write", temp, failed->err);
}

Status replaceSymlink(const std::string& link, const std::string& target) {
  const std::string temp = link + ".new";
  removePath(temp);
  if (platform::posix::RetryOnEintr([&] { return ::symlink(target.c_str(), temp.c_str()); }) != 0) {
    return Error("symlink " + target + " " + temp + ": " + std::system_category().message(errno));
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    removePath(temp);
    return renameError(temp, link, err);
  }
  return Ok();
}

Placement installBinary(const std::string& executablePath, const LaunchConfig& config) {
  Placement result;
  result.installedPath = CleanPath(config.AppDir + "/bin/" + BaseName(executablePath));
  const size_t slash = result.installedPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : result.installedPath.substr(0, slash);
  if (Status s = MkdirAll(dir, 0755); !s) {
    result.status = s;
    return result;
  }
  if (!sameFile(executablePath, result.installedPath)) {
    if (Status s = copyFileAtomic(result.installedPath, executablePath, 0755); !s) {
      result.status = s;
      return result;
    }
  }
  if (!sameFile(result.installedPath, config.Cmd)) {
    if (Status s = replaceSymlink(config.Cmd, result.installedPath); !s) {
      Println("Failed to create symlink");
      result.status = s;
      return result;
    }
  }
  return result;
}

}  // namespace velanx::install
