// Rotation of a log at 00:00 UTC every day, whatever the local time zone, in addition to the
// rotations by size.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/base/result.h"
#include "platform/log/rotating_writer.h"

namespace velanx::platform::log {

// The first 00:00 UTC strictly after t: a t exactly at midnight gives the next day's midnight.
std::chrono::system_clock::time_point NextUtcMidnight(std::chrono::system_clock::time_point t);

// Sleeps until the instant of the clock given alongside. Returning false ends the loop below;
// the real sleeper never does.
using SleepUntil = std::function<bool(std::chrono::system_clock::time_point)>;

// Takes the current instant, sleeps until the coming 00:00 UTC, rotates (a failure is ignored),
// and starts again, until sleep_until returns false. Runs on the caller's thread.
void RunDailyRotation(const std::function<Status()>& rotate, const Clock& clock, const SleepUntil& sleep_until);

// Runs RunDailyRotation for the writer on a detached thread with the system clock, until the
// process ends. The thread shares ownership of the writer.
void StartDailyRotation(std::shared_ptr<RotatingWriter> writer);

}  // namespace velanx::platform::log
