#include "platform/acme/dir_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/text/format.h"

namespace velanx::platform::acme {
namespace {

// Entries are read whole into memory; anything bigger than this is not ours.
constexpr size_t kMaxEntry = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool validKey(std::string_view key) {
  return !key.empty() && key.front() != '.' && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

std::string errnoText(std::string_view what, std::string_view path) {
  return text::Format("cache: %s %s: %s", what, path, std::strerror(errno));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status makeDir(const std::string& dir) {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec) return Error(text::Format("cache: create %s: %s", dir, ec.message()));
  // Only a directory made here gets its mode set; the umask must not widen it.
  if (created && ::chmod(dir.c_str(), 0700) != 0) return Error(errnoText("chmod", dir));
  return Ok();
}

}  // namespace

Result<std::optional<std::string>> DirCache::Get(std::string_view key) const {
  if (!validKey(key)) return Error(text::Format("cache: invalid key %q", key));
  const std::string path = dir_ + "/" + std::string(key);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error(errnoText("open", path));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText("read", path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxEntry) return Error(text::Format("cache: %s is too large", path));
  }
  return std::optional<std::string>(std::move(data));
}

Status DirCache::Put(std::string_view key, std::string_view data) const {
  if (!validKey(key)) return Error(text::Format("cache: invalid key %q", key));
  if (Status made = makeDir(dir_); !made) return made;
  static std::atomic<uint64_t> counter{0};
  const std::string path = dir_ + "/" + std::string(key);
  const std::string temp = text::Format("%s/.%s.tmp-%d-%d", dir_, key, static_cast<long>(::getpid()),
                                        counter.fetch_add(1, std::memory_order_relaxed));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Error(errnoText("create", temp));
  // The mode at creation is masked by the umask; make it exact.
  if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), data) || ::fsync(fd.get()) != 0) {
    const std::string err = errnoText("write", temp);
    ::unlink(temp.c_str());
    return Error(err);
  }
  if (::close(fd.release()) != 0) {
    const std::string err = errnoText("close", temp);
    ::unlink(temp.c_str());
    return Error(err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string err = errnoText("rename", temp);
    ::unlink(temp.c_str());
    return Error(err);
  }
  return Ok();
}

Status DirCache::Delete(std::string_view key) const {
  if (!validKey(key)) return Error(text::Format("cache: invalid key %q", key));
  const std::string path = dir_ + "/" + std::string(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(errnoText("remove", path));
  return Ok();
}

}  // namespace velanx::platform::acme
