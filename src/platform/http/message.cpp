#include "platform/http/message.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/worker/worker_context.h"

namespace velanx::platform::http {

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  // Names spelled out here so that the process locale cannot change them.
  const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                              kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

const std::string& CurrentHttpDate() {
  // The text of the current second, a part of the worker's context; its clock tells the time.
  struct DateCache {
    std::time_t second = 0;
    std::string text;
  };
  worker::Context& context = worker::Current();
  DateCache& cache = context.Part<DateCache>();
  const auto now = context.Time().System();
  const std::time_t sec = std::chrono::system_clock::to_time_t(now);
  if (sec != cache.second || cache.text.empty()) {
    cache.text = HttpDate(now);
    cache.second = sec;
  }
  return cache.text;
}

std::optional<uint64_t> ParseContentLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || v.front() == '+' || v.front() == '-') return std::nullopt;
  return n;
}

bool StatusAllowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace velanx::platform::http
