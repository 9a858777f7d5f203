// The duration text of log lines and console messages: "0s", "300ns", "1.5µs", "640ms", "1.2s",
// "2m0s", "1h0m5s". Below one second the largest fitting unit (ns, µs, ms) with its fraction;
// from one second on hours and minutes as whole numbers and seconds with their fraction. A
// fraction loses its trailing zeros and disappears when it is zero. Negative durations get "-".
#pragma once

#include <chrono>
#include <string>

namespace velanx::platform::text {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velanx::platform::text
