#include "platform/acme/renewal_timing.h"

#include <gtest/gtest.h>

namespace velanx::platform::acme {
namespace {

using namespace std::chrono_literals;
using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

TEST(RenewalTimingTest, MarginIsAThirdOfTheLifetimeUpToThirtyDays) {
  const SystemTime start = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    std::chrono::seconds lifetime;
    std::chrono::seconds margin;
  } cases[] = {
      {Days(90), Days(30)},
      {Days(365), Days(30)},
      {Days(60), Days(20)},
      {Days(6), Days(2)},
      {300s, 100s},
      {2s, 0s},
      {0s, 0s},
      {-5s, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenewalMargin(start, start + c.lifetime), c.margin) << c.lifetime.count();
  }
}

TEST(RenewalTimingTest, StartIsExpiryMinusMarginPlusJitterBelowATenthOfTheMarginAndAnHour) {
  const SystemTime start = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    std::chrono::seconds lifetime;
    double random;
    std::chrono::milliseconds after_expiry_minus_margin;
  } cases[] = {
      // 90 days: margin 30 days, jitter bound one hour.
      {Days(90), 0.0, 0ms},
      {Days(90), 0.5, 30min},
      {Days(90), 0.9999999999999999, 1h - 1ms},
      // 300 seconds: margin 100 s, jitter bound 10 s.
      {300s, 0.25, 2500ms},
      {300s, 0.9999999999999999, 10s - 1ms},
      // Numbers outside [0, 1) count as zero.
      {Days(90), 1.0, 0ms},
      {Days(90), -0.5, 0ms},
  };
  for (const auto& c : cases) {
    const SystemTime notAfter = start + c.lifetime;
    const SystemTime base = notAfter - RenewalMargin(start, notAfter);
    EXPECT_EQ(RenewalTime(start, notAfter, c.random) - base, c.after_expiry_minus_margin)
        << c.lifetime.count() << " " << c.random;
  }
}

TEST(RenewalTimingTest, RetryComesThirtyToSixtyMinutesLater) {
  EXPECT_EQ(RenewalRetryDelay(0), 30min);
  EXPECT_EQ(RenewalRetryDelay(0.5), 45min);
  EXPECT_LT(RenewalRetryDelay(0.9999999999999999), 60min);
  EXPECT_GE(RenewalRetryDelay(0.9999999999999999), 59min);
}

}  // namespace
}  // namespace velanx::platform::acme
