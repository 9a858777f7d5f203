#include "core/control_handler.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/log/logger.h"

namespace velanx::core {
namespace {

void ExitNow() {
  // Detached: the reply is sent while the process goes down, so the sender may or may not get it.
  std::thread([] { ::_exit(0); }).detach();
}

std::function<void()>& ExitTask() {
  static std::function<void()> task = ExitNow;
  return task;
}

}  // namespace

SplitMessage splitCommand(std::string_view message) {
  const size_t space = message.find(' ');
  if (space == std::string_view::npos) return {message, {}};
  return {message.substr(0, space), message.substr(space + 1)};
}

std::string udpHandler(CoreServer& server, std::string_view message) {
  platform::log::Std().Println("New UDP message:", message);
  const auto [word, remainder] = splitCommand(message);
  if (word == "add") {
    HandleAddTargetRequest(server, remainder);
  } else if (word == "list") {
    return WriteTargetList(*server.Targets());
  } else if (word == "check") {
    return "kcehc";
  } else if (word == "remove") {
    HandleRemoveTargetRequest(server, remainder);
  } else if (word == "version") {
    return std::string(kVersion);
  } else if (word == "shutdown") {
    platform::log::Std().Println("Recieved shutdown command!");
    ExitTask()();
  }
  return {};
}

void SetExitTask(std::function<void()> task) { ExitTask() = task ? std::move(task) : std::function<void()>(ExitNow); }

}  // namespace velanx::core
