// The HTTPS front: TLS with certificates chosen per handshake by the certificate manager, HTTP
// served by the engine's CoreServer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/client_limits.h"
#include "core/core_server.h"
#include "core/settings.h"
#include "platform/net/listener.h"
#include "platform/net/worker_pool.h"

namespace velanx::platform::etcd {
class Client;
}

namespace velanx::core {

struct HttpsFrontSettings {
  std::string listen_address = ":443";
  std::string cert_dir;                               // the certificate cache; the engine's is <app dir>/certs
  std::string acme_directory_url{kAcmeDirectoryUrl};  // where missing certificates are obtained
  std::vector<std::string> alpn{"h2", "http/1.1", "acme-tls/1"};
  platform::net::WorkerPool* pool = nullptr;  // connections' threads; must outlive serving
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  platform::net::KeepAlive keep_alive = ClientKeepAlive();
  // The cluster's shared store, when this node is in one (the cluster file exists): certificates,
  // the account key, issuance locks and validation certificates are shared through it. Null: the
  // node keeps everything to itself.
  std::shared_ptr<platform::etcd::Client> cluster;
  // Called once the port is bound, before serving; tests use it to learn the port and to stop.
  std::function<void(platform::net::Listener&)> on_listening;
};

// Serves HTTPS until listening fails; that failure is not logged (the caller decides).
void StartHTTPSServer(CoreServer& server, const HttpsFrontSettings& settings);

}  // namespace velanx::core
