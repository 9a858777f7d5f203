#include "platform/acme/dir_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/posix/fd.h"
#include "platform/text/format.h"

namespace velanx::platform::acme {
namespace {

// Entries are read whole into memory; anything bigger than this is not ours.
constexpr size_t kMaxEntry = 1 << 20;

std::string errnoText(std::string_view what, std::string_view path) {
  return text::Format("cache: %s %s: %s", what, path, std::strerror(errno));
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

bool ValidCacheKey(std::string_view key) {
  return !key.empty() && key.front() != '.' && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

Result<std::optional<std::string>> DirCache::Get(std::string_view key) const {
  if (!ValidCacheKey(key)) return Error(text::Format("cache: invalid key %q", key));
  const std::string path = dir_ + "/" + std::string(key);
  posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error(errnoText("open", path));
  }
  std::string data;
  if (!posix::ReadAll(fd.get(), data, kMaxEntry)) return Error(errnoText("read", path));
  if (data.size() > kMaxEntry) return Error(text::Format("cache: %s is too large", path));
  return std::optional<std::string>(std::move(data));
}

Status DirCache::Put(std::string_view key, std::string_view data) const {
  if (!ValidCacheKey(key)) return Error(text::Format("cache: invalid key %q", key));
  if (Status made = makeDir(dir_); !made) return made;
  static std::atomic<uint64_t> counter{0};
  const std::string path = dir_ + "/" + std::string(key);
  const std::string temp = text::Format("%s/.%s.tmp-%d-%d", dir_, key, static_cast<long>(::getpid()),
                                        counter.fetch_add(1, std::memory_order_relaxed));
  const std::optional<posix::OsFailure> failed = posix::ReplaceFile(path, {.temp = temp, .mode = 0600}, data);
  if (!failed) return Ok();
  const char* step = failed->step == posix::OsFailure::kCreate   ? "create"
                     : failed->step == posix::OsFailure::kClose  ? "close"
                     : failed->step == posix::OsFailure::kRename ? "rename"
                                                                 : "write";
  return Error(text::Format("cache: %s %s: %s", step, failed->path, std::strerror(failed->err)));
}

Status DirCache::Delete(std::string_view key) const {
  if (!ValidCacheKey(key)) return Error(text::Format("cache: invalid key %q", key));
  const std::string path = dir_ + "/" + std::string(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(errnoText("remove", path));
  return Ok();
}

boost::asio::awaitable<Result<std::optional<std::string>>> DirCache::GetEntry(std::string key) { co_return Get(key); }

boost::asio::awaitable<Status> DirCache::PutEntry(std::string key, std::string data) { co_return Put(key, data); }

boost::asio::awaitable<Status> DirCache::DeleteEntry(std::string key) { co_return Delete(key); }

boost::asio::awaitable<Result<std::string>> DirCache::AddEntry(std::string key, std::string data) {
  // One directory has one writer (its node), so looking first cannot race with another one.
  Result<std::optional<std::string>> there = Get(key);
  if (!there.ok()) co_return there.error();
  if (there.value()) co_return std::move(*there.value());
  if (Status put = Put(key, data); !put) co_return put.error();
  co_return data;
}

}  // namespace velanx::platform::acme
