#include "core/engine.h"

#include <atomic>
#include <thread>

#include "core/cluster_mappings.h"
#include "core/control_handler.h"
#include "core/https_front.h"
#include "core/redirector.h"
#include "dgramkit/udp.h"
#include "platform/log/logger.h"
#include "platform/net/descriptor_reserve.h"

namespace velanx::core {
namespace {

constexpr std::chrono::milliseconds kTakeoverDelay{200};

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
  std::thread(runControlTask, &server, controlPort).detach();
}

void StartCoreServer(CoreServer& server) {
  // Under a service manager the soft limit is often 1024, far below what the hard limit allows
  // and a busy front needs; raised before the first socket is opened. The reserve kept below the
  // limit is measured from the raised one.
  if (Status raised = platform::net::RaiseDescriptorLimit(); !raised) {
    platform::log::Std().Println("Could not raise the limit on open files:", raised.error());
  }
  // Before the control task starts, so that its first change already goes to the cluster.
  std::shared_ptr<platform::etcd::Client> cluster = StartClusterMappings(server);
  startUDPServer(server);
  // Connections of both fronts live on these threads, one io_context per core. Never destroyed:
  // the redirector's listener and the workers are still running while the process ends.
  static platform::net::WorkerPool& pool = *new platform::net::WorkerPool;
  std::thread([] { httpToHttpsRedirector(pool); }).detach();
  HttpsFrontSettings settings;
  settings.listen_address = ":" + std::to_string(kHttpsPort);
  settings.cert_dir = std::string(kAppDir) + "/" + std::string(kCertsDirName);
  settings.pool = &pool;
  settings.cluster = std::move(cluster);
  StartHTTPSServer(server, settings);
}

}  // namespace velanx::core
