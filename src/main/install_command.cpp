#include "main/install_command.h"

#include <thread>

#include "install/install.h"
#include "lib/core.h"
#include "main/console.h"
#include "main/texts.h"
#include "platform/text/duration.h"

namespace velanx::cli {
namespace {

constexpr std::chrono::seconds kVerifyTimeout{5};
constexpr std::chrono::milliseconds kVerifyPause{10};
constexpr std::chrono::milliseconds kElapsedUnit{100};
constexpr int kStatusFailed = 1;

}  // namespace

install::LaunchConfig DefaultLaunchConfig() {
  return install::LaunchConfig{
      .Name = "velanx",
      .Desc = "VelA:NX",
      .Cmd = "/usr/local/bin/velanx",
      .Args = {"serve"},
      .User = "velanx",
      .After = "",
      .NetBind = true,
      .AppDir = "/opt/velanx",
  };
}

bool AwaitHealthy(const std::function<bool()>& healthCheck, const VerifyClock& clock) {
  const auto deadline = clock.now() + kVerifyTimeout;
  for (;;) {
    if (clock.now() >= deadline) return false;
    if (healthCheck()) return true;
    if (clock.sleep) {
      clock.sleep(kVerifyPause);
    } else {
      std::this_thread::sleep_for(kVerifyPause);
    }
  }
}

std::string ElapsedText(std::chrono::nanoseconds elapsed) {
  const std::chrono::nanoseconds unit = kElapsedUnit;
  const std::chrono::nanoseconds rest = elapsed % unit;
  const std::chrono::nanoseconds rounded = rest + rest < unit ? elapsed - rest : elapsed + unit - rest;
  return platform::text::FormatDuration(rounded);
}

int InstallCommand(const Invocation&) {
  const auto start = std::chrono::steady_clock::now();
  Println(AboutText());
  Println("Installing", kBanner);
  if (Status s = install::InstallLaunchConfig(DefaultLaunchConfig()); !s) {
    Println("Installation error:", s.error());
    return kStatusFailed;
  }

  Println("Verifying Installation ...");
  if (!AwaitHealthy(lib::HealthCheck)) {
    Println("Could not verify installation!");
    Println("All the steps appear to have completed successfully, however,");
    Println("could not confirm the system service is running.");
    Println();
    return kStatusFailed;
  }

  Println(kOkPrefix, kBanner, "installed in", ElapsedText(std::chrono::steady_clock::now() - start));
  Println(kOkPrefix, "Already running in the background as a system service!");
  Println(kInfoPrefix, "Run `velanx` to check status.");
  Println(kInfoPrefix, "Run `velanx help` for usage info.");
  Println(kInfoPrefix, "Run `velanx log` to tail the log file");
  Println(kInfoPrefix, "Run `velanx add <domain> <port>` to add domain to port mappings");
  if (const std::string listing = lib::List(); !listing.empty()) {
    Println(kInfoPrefix, "Current domain mappings:");
    Println(listing);
  }
  return 0;
}

}  // namespace velanx::cli
