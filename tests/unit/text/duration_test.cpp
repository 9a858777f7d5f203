#include "platform/text/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace velanx::platform::text {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {300ns, "300ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {999999ns, "999.999µs"},
      {5ms, "5ms"},
      {640ms, "640ms"},
      {1ms + 100ns, "1.0001ms"},
      {1s, "1s"},
      {1200ms, "1.2s"},
      {1s + 1ns, "1.000000001s"},
      {59s + 999ms, "59.999s"},
      {60s, "1m0s"},
      {2min, "2m0s"},
      {64300ms, "1m4.3s"},
      {1h, "1h0m0s"},
      {1h + 5s, "1h0m5s"},
      {25h + 61min + 1500ms, "26h1m1.5s"},
      {-5ms, "-5ms"},
      {-(1min + 4300ms), "-1m4.3s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
}

}  // namespace
}  // namespace velanx::platform::text
