#include "platform/http/message.h"

#include <charconv>
#include <cstdio>
#include <ctime>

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
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  const auto now = std::chrono::system_clock::now();
  const std::time_t sec = std::chrono::system_clock::to_time_t(now);
  if (sec != cached_second || cached.empty()) {
    cached = HttpDate(now);
    cached_second = sec;
  }
  return cached;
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
