#include "install/binary_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "install/file_ops.h"
#include "install/output.h"

namespace velanx::install {
namespace {

// Removes a file, a link or an empty directory; the result does not matter to the callers.
void removePath(const std::string& path) { (void)std::remove(path.c_str()); }

// Copies everything from in to out; errno is set on failure.
bool copyAll(int in, int out) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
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
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return OsError("open", source, errno);

  const std::string temp = destination + ".new";
  removePath(temp);
  // Exclusive: a file or link that appears here after the removal makes the copy fail instead of
  // being written through.
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return OsError("open", temp, err);
  }

  Status outcome = Ok();
  if (!copyAll(in, out)) outcome = OsError("write", temp, errno);
  if (::close(out) != 0 && outcome.ok()) outcome = OsError("close", temp, errno);
  // The creation mode went through the umask; the installed executable must be exactly mode.
  if (outcome.ok() && ::chmod(temp.c_str(), mode) != 0) outcome = OsError("chmod", temp, errno);
  if (outcome.ok() && ::rename(temp.c_str(), destination.c_str()) != 0) {
    outcome = renameError(temp, destination, errno);
  }
  if (!outcome.ok()) removePath(temp);
  ::close(in);
  return outcome;
}

Status replaceSymlink(const std::string& link, const std::string& target) {
  const std::string temp = link + ".new";
  removePath(temp);
  int rc;
  do {
    rc = ::symlink(target.c_str(), temp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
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
