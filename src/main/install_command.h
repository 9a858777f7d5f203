// `velanx install`: installs the running executable as a system service, then checks that the
// service answers on the control port. Single-threaded; blocks for up to five seconds in the check.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "install/launch_config.h"
#include "main/commands.h"

namespace velanx::cli {

// The service that `velanx install` sets up.
install::LaunchConfig DefaultLaunchConfig();

// The monotonic time source of the verification; tests replace it.
struct VerifyClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::nanoseconds)> sleep;  // empty: the real sleep
};

// Calls healthCheck at once and then every 10 ms until it gives true (true) or the deadline of
// 5 s from now has passed (false). A check that began before the deadline counts, however long it
// took; none begins after it.
bool AwaitHealthy(const std::function<bool()>& healthCheck, const VerifyClock& clock = {});

// The elapsed time as printed: rounded to the nearest 100 ms (halves up), then "0s", "300ms",
// "1.2s", "2m0s", "1h0m5s".
std::string ElapsedText(std::chrono::nanoseconds elapsed);

// The command: 0 when the installed service answered, 1 when installation failed or it did not.
int InstallCommand(const Invocation& invocation);

}  // namespace velanx::cli
