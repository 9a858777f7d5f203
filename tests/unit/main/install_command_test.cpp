// The install command's timing rules with a fake monotonic clock: the verification loop and the
// elapsed-time text.
#include "main/install_command.h"

#include <gtest/gtest.h>

namespace velanx::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(InstallCommandTest, ElapsedTimeIsRoundedToTenthsHalvesUp) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},       {49ms, "0s"},          {50ms, "100ms"},     {340ms, "300ms"},    {349999999ns, "300ms"},
      {350ms, "400ms"},  {949ms, "900ms"},      {960ms, "1s"},       {1249ms, "1.2s"},    {2340ms, "2.3s"},
      {4s, "4s"},        {12450ms, "12.5s"},    {62300ms, "1m2.3s"}, {64250ms, "1m4.3s"}, {119960ms, "2m0s"},
      {3605s, "1h0m5s"}, {3659950ms, "1h1m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(ElapsedText(c.elapsed), c.text) << c.elapsed.count();
}

// A clock that moves only when the code under test sleeps or a check takes time.
struct FakeTime {
  Clock::time_point now{};
  std::vector<Clock::duration> sleeps;
  VerifyClock clock() {
    return VerifyClock{.now = [this] { return now; },
                       .sleep =
                           [this](std::chrono::nanoseconds d) {
                             sleeps.push_back(d);
                             now += d;
                           }};
  }
};

TEST(InstallCommandTest, FirstCheckAtOnceThenEveryTenMilliseconds) {
  FakeTime t;
  int calls = 0;
  EXPECT_TRUE(AwaitHealthy([&] { return ++calls == 1; }, t.clock()));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(t.sleeps.empty());

  calls = 0;
  EXPECT_TRUE(AwaitHealthy([&] { return ++calls == 4; }, t.clock()));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(t.sleeps, (std::vector<Clock::duration>{10ms, 10ms, 10ms}));
}

TEST(InstallCommandTest, GivesUpAtTheDeadline) {
  FakeTime t;
  const Clock::time_point start = t.now;
  int calls = 0;
  EXPECT_FALSE(AwaitHealthy([&] { return ++calls, false; }, t.clock()));
  // Checks at 0, 10, ..., 4990 ms; none at 5 s.
  EXPECT_EQ(calls, 500);
  EXPECT_EQ(t.now - start, 5s);
}

TEST(InstallCommandTest, ACheckStartedBeforeTheDeadlineCountsEvenIfItEndsAfter) {
  FakeTime t;
  int calls = 0;
  // Each check takes 100 ms (its reply time-out); the one begun at 4.95 s answers at 5.05 s.
  const bool ok = AwaitHealthy(
      [&] {
        ++calls;
        t.now += 100ms;
        return t.now >= Clock::time_point{} + 5s;
      },
      t.clock());
  EXPECT_TRUE(ok);
  EXPECT_EQ(calls, 46);
  EXPECT_EQ(t.now - Clock::time_point{}, 5050ms);
}

}  // namespace
}  // namespace velanx::cli
