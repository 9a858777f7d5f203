#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace velanx::platform::log {

void FdSink::Write(std::string_view record) {
  // One write call per record; loop only for the rare short write on a pipe.
  while (!record.empty()) {
    const ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
}

std::string RecordPrefix(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

Logger::Logger() : Logger(std::make_shared<FdSink>(STDERR_FILENO)) {}

Logger::Logger(std::shared_ptr<Sink> sink, Clock clock)
    : sink_(std::move(sink)), clock_(clock ? std::move(clock) : Clock(std::chrono::system_clock::now)) {}

void Logger::SetOutput(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::Output(std::string message) {
  std::string record = RecordPrefix(clock_());
  record += message;
  std::lock_guard lock(mu_);
  sink_->Write(record);
}

Logger& Std() {
  static Logger logger;
  return logger;
}

}  // namespace velanx::platform::log
