#include "platform/log/logger.h"

#include <unistd.h>

#include <ctime>

#include "platform/posix/fd.h"
#include "platform/worker/worker_context.h"

namespace velanx::platform::log {

void FdSink::Write(std::string_view record) {
  // One write call per record; WriteAll loops only for the rare short write on a pipe.
  (void)posix::WriteAll(fd_, record);
}

namespace {

// The prefix of the last second seen by this thread, a part of its worker context: a busy thread
// logs many records a second. The time zone is part of the key (it only changes when a program
// sets TZ and calls tzset).
struct PrefixCache {
  std::time_t secs = -1;
  long zone = 0;
  const char* zone_name = nullptr;
  char text[32];
  size_t len = 0;
};

void appendPrefix(std::string& out, std::chrono::system_clock::time_point t) {
  PrefixCache& cache = worker::Current().Part<PrefixCache>();
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != cache.secs || ::timezone != cache.zone || ::tzname[0] != cache.zone_name) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    cache.len = std::strftime(cache.text, sizeof cache.text, "%Y/%m/%d %H:%M:%S ", &tm);
    cache.secs = secs;
    cache.zone = ::timezone;
    cache.zone_name = ::tzname[0];
  }
  out.append(cache.text, cache.len);
}

}  // namespace

std::string RecordPrefix(std::chrono::system_clock::time_point t) {
  std::string out;
  appendPrefix(out, t);
  return out;
}

Logger::Logger() : Logger(std::make_shared<FdSink>(STDERR_FILENO)) {}

Logger::Logger(std::shared_ptr<Sink> sink, Clock clock)
    : sink_(std::move(sink)), clock_(clock ? std::move(clock) : Clock(std::chrono::system_clock::now)) {}

void Logger::SetOutput(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::Output(std::string_view message) {
  std::string record;
  record.reserve(20 + message.size());
  appendPrefix(record, clock_());
  record += message;
  std::lock_guard lock(mu_);
  sink_->Write(record);
}

void Logger::AppendPrefix(std::string& out) const { appendPrefix(out, clock_()); }

void Logger::WriteRecords(std::string_view records) {
  if (records.empty()) return;
  std::lock_guard lock(mu_);
  sink_->Write(records);
}

Logger& Std() {
  // Never destroyed: threads that are still running while the process ends may log.
  static Logger* const logger = new Logger;
  return *logger;
}

}  // namespace velanx::platform::log
