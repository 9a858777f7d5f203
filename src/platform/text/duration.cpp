#include "platform/text/duration.h"

#include <cstdint>

namespace velanx::platform::text {
namespace {

// Appends v / 10^digits, then "." and the remaining digits without trailing zeros (if any).
void appendFixed(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Magnitude as unsigned so that the most negative value does not overflow.
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out += '-';
    u = 0 - u;
  }
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  constexpr uint64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (u < kSecond) {
    if (u < kMicro) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < kMilli) {
      appendFixed(out, u, 3);
      out += "µs";
    } else {
      appendFixed(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t hours = u / kHour;
  const uint64_t minutes = (u % kHour) / kMinute;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendFixed(out, u % kMinute, 9);
  out += 's';
  return out;
}

}  // namespace velanx::platform::text
