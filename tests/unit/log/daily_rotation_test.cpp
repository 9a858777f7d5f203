/*
 * Checks when the daily log rotation falls due and how its loop carries on after a failure.
 * NextUtcMidnight is tried at the edges of a day. RunDailyRotation gets callbacks for rotating,
 * reading the time and sleeping; the sleep callback sets the shared clock to the requested time,
 * so days pass without waiting. The writer reads that same clock, which makes the names of the
 * rotated files predictable.
 */
#include "platform/log/daily_rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace velanx::platform::log {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The 1969 case lies half a day before the epoch. Rounding towards zero would put it on 1970-01-01
// and return January 2, so the day has to be rounded down.
TEST(NextUtcMidnight, IsTheComingMidnightStrictlyAfter) {
  const sys_days nov1 = year(2026) / 11 / 1;
  struct Case {
    system_clock::time_point at;
    sys_days want;
  };
  const Case cases[] = {
      {nov1 - milliseconds(1), nov1},
      {nov1, nov1 + days(1)},  // exactly at midnight: the next one
      {nov1 + nanoseconds(1), nov1 + days(1)},
      {nov1 + hours(23) + minutes(59), nov1 + days(1)},
      {sys_days(year(2028) / 2 / 28) + hours(12), year(2028) / 2 / 29},
      {sys_days(year(1969) / 12 / 31) + hours(12), year(1970) / 1 / 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextUtcMidnight(c.at), c.want) << c.at.time_since_epoch().count();
  }
}

// Each midnight rotates the file, even an empty one, and a failed rotation does not end the task.
TEST(DailyRotation, RotatesAtEachMidnightUtc) {
  velanx::testing::TempDir dir;
  // Read by the writer's pruning thread too.
  std::atomic<system_clock::time_point> now{sys_days(year(2026) / 10 / 31) + hours(17) + minutes(30)};
  RotatingWriter writer(RotatingWriterSettings{
      .path = dir / "velanx.log", .max_bytes = 100, .max_backups = 10, .max_age = hours(72 * 10), .clock = [&] {
        return now.load();
      }});
  velanx::testing::WriteFile(dir / "velanx.log", "");

  std::vector<system_clock::time_point> slept_until;
  int rotations = 0;
  RunDailyRotation(
      [&]() -> Status {
        // The first rotation fails without reaching the writer, which is why no file dated
        // 2026-11-01 is expected below.
        if (++rotations == 1) return Error("rename failed");
        return writer.Rotate();
      },
      [&] { return now.load(); },
      [&](system_clock::time_point t) {
        slept_until.push_back(t);
        now = t;
        // True for the first three sleeps and false for the fourth, which ends the loop before
        // another rotation: four wake-up times, three rotations.
        return slept_until.size() <= 3;
      });

  const sys_days nov1 = year(2026) / 11 / 1;
  EXPECT_EQ(slept_until, (std::vector<system_clock::time_point>{nov1, nov1 + days(1), nov1 + days(2), nov1 + days(3)}));
  EXPECT_EQ(rotations, 3);
  // Pruning runs on a thread of its own and has to be finished before the directory is listed.
  writer.WaitForPruning();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"velanx-2026-11-02T00-00-00.000.log", "velanx-2026-11-03T00-00-00.000.log",
                                             "velanx.log"}));
}

}  // namespace
}  // namespace velanx::platform::log
