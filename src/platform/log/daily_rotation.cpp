#include "platform/log/daily_rotation.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace velanx::platform::log {
namespace {

using std::chrono::system_clock;

// Sleeps in steps of at most a minute and looks at the wall clock again after each, so that a
// corrected system clock moves the wake-up with it.
bool sleepUntilWallClock(system_clock::time_point target) {
  for (auto now = system_clock::now(); now < target; now = system_clock::now()) {
    std::this_thread::sleep_for(std::min<system_clock::duration>(target - now, std::chrono::minutes(1)));
  }
  return true;
}

}  // namespace

system_clock::time_point NextUtcMidnight(system_clock::time_point t) {
  // The system clock counts from 1970-01-01 00:00 UTC, itself a whole number of days after
  // 0001-01-01, so whole days since the epoch are the multiples of 24 hours we want.
  return std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1);
}

void RunDailyRotation(const std::function<Status()>& rotate, const Clock& clock, const SleepUntil& sleep_until) {
  while (sleep_until(NextUtcMidnight(clock()))) {
    (void)rotate();
  }
}

void StartDailyRotation(std::shared_ptr<RotatingWriter> writer) {
  std::thread([writer = std::move(writer)] {
    RunDailyRotation([&] { return writer->Rotate(); }, system_clock::now, sleepUntilWallClock);
  }).detach();
}

}  // namespace velanx::platform::log
