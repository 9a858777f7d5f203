#include "core/engine.h"

#include <atomic>
#include <thread>

#include "core/control_handler.h"
#include "dgramkit/udp.h"
#include "platform/log/logger.h"

namespace velanx::core {
namespace {

constexpr std::chrono::milliseconds kTakeoverDelay{200};

// The control task's thread: it serves until the process ends, so the main task waits on it
// until other serving tasks take over that role.
std::thread& ControlThread() {
  static std::thread thread;
  return thread;
}

void runControlTask(CoreServer* server, int port) {
  // Never set: the control task lives as long as the process.
  static const std::atomic<bool> stop{false};
  dgramkit::StartUDPServer<CoreServer>(*server, port, udpHandler, &stop);
}

}  // namespace

void sleepUntil(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline > now) std::this_thread::sleep_for(deadline - now);
}

void startUDPServer(CoreServer& server, int controlPort) {
  // The deadline is taken before the send, so start-up waits the same whether or not an engine
  // answered.
  const auto deadline = std::chrono::steady_clock::now() + kTakeoverDelay;
  (void)dgramkit::SendUDPMessage(controlPort, "shutdown");
  sleepUntil(deadline);
  platform::log::Std().Println("Started UDP server");
  ControlThread() = std::thread(runControlTask, &server, controlPort);
}

void StartCoreServer(CoreServer& server) {
  startUDPServer(server);
  if (ControlThread().joinable()) ControlThread().join();
}

}  // namespace velanx::core
