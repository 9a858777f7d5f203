#include "core/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "core/settings.h"
#include "platform/log/daily_rotation.h"
#include "platform/log/logger.h"
#include "platform/log/rotating_writer.h"

namespace velanx::core {
namespace {

namespace log = platform::log;

constexpr int64_t kLogMaxBytes = 10 * 1024 * 1024;
constexpr int kLogMaxBackups = 10;
constexpr std::chrono::seconds kLogMaxAge = std::chrono::hours(72);

std::string logFilePath(std::string_view app_dir) {
  std::string path(app_dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += kLogFileRelative;
  return path;
}

}  // namespace

std::string LogFilePath() { return logFilePath(kAppDir); }

void EnsureFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  [[maybe_unused]] const int rc = ::chmod(path.c_str(), 0644);
}

void InitLogger() { InitLogger(kAppDir); }

void InitLogger(std::string_view app_dir) {
  const std::string path = logFilePath(app_dir);
  EnsureFile(path);
  struct stat st;
  // The file is opened by the writer at the first record, not here. A file that is not ours
  // (e.g. one left by a start as root) would not stay writable for us across rotations.
  if (::stat(path.c_str(), &st) == 0 && st.st_uid == ::getuid()) {
    auto writer = std::make_shared<log::RotatingWriter>(log::RotatingWriterSettings{
        .path = path, .max_bytes = kLogMaxBytes, .max_backups = kLogMaxBackups, .max_age = kLogMaxAge});
    log::StartDailyRotation(writer);
    log::Std().SetOutput(std::move(writer));
    return;
  }
  log::Std().SetOutput(std::make_shared<log::FdSink>(STDOUT_FILENO));
  log::Std().Println("Logging to stdout");
}

}  // namespace velanx::core
