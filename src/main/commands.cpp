#include "main/commands.h"

#include "core/core_server.h"
#include "core/engine.h"
#include "core/engine_log.h"
#include "main/client_commands.h"
#include "main/cluster_command.h"
#include "main/console.h"
#include "main/install_command.h"
#include "main/texts.h"

namespace velanx::cli {

namespace {

constexpr int kStatusUnrecognized = 2;

int printHelp(const Invocation&) {
  Println(AboutText());
  Println();
  Println(UsageText());
  return 0;
}

int printLicense(const Invocation&) {
  Println(LicenseText());
  return 0;
}

int printVersion(const Invocation&) {
  Println(kBanner, kVersionCommandText);
  return 0;
}

int printCredits(const Invocation&) {
  Println(AboutText());
  Println();
  Println(CreditsText());
  return 0;
}

int printBuildNumber(const Invocation&) {
  Println(kBuildNumber);
  return 0;
}

// The engine: log set-up first, so every later record goes where it belongs; then the table.
// The server is never destroyed: when serve ends (its HTTPS port could not be had), the control
// task and the redirector still run on their own threads until the process is gone.
int serve(const Invocation&) {
  core::InitLogger();
  core::CoreServer* const server = core::NewCoreServerWithConfigLoaded().release();
  core::StartCoreServer(*server);
  return 0;
}

int unrecognizedCommand(const Invocation& invocation) {
  Println("Unrecognized command:", invocation.arg(0));
  Println(kTryHelpLine);
  return kStatusUnrecognized;
}

}  // namespace

const std::string& Invocation::arg(std::size_t index) const {
  static const std::string kNone;
  return index < args.size() ? args[index] : kNone;
}

Invocation MakeInvocation(int argc, const char* const* argv) {
  Invocation invocation;
  invocation.programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "velanx";
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) invocation.args.emplace_back(argv[i]);
  invocation.installHint = InstallHint(invocation.programPath);
  return invocation;
}

std::span<const Command> CommandTable() {
  static const std::vector<Command> table = {
      {{""}, StatusReport},
      {{"-h", "help", "-help", "--help"}, printHelp},
      {{"add", "list", "remove"}, SendJoinedArguments},
      {{"msg"}, SendSecondArgument},
      {{"log"}, FollowLog},
      {{"serve"}, serve},
      {{"license"}, printLicense},
      {{"version"}, printVersion},
      {{"credits"}, printCredits},
      {{"install"}, InstallCommand},
      {{"build_no"}, printBuildNumber},
      {{"cluster"}, ClusterCommand},
  };
  return table;
}

int Dispatch(const Invocation& invocation, std::span<const Command> table) {
  const std::string& command = invocation.arg(0);
  for (const Command& entry : table) {
    for (std::string_view word : entry.words) {
      if (word == command) return entry.action(invocation);
    }
  }
  return unrecognizedCommand(invocation);
}

int Main(int argc, const char* const* argv) {
  const Invocation invocation = MakeInvocation(argc, argv);
  return Dispatch(invocation, CommandTable());
}

}  // namespace velanx::cli
