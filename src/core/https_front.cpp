#include "core/https_front.h"

#include <memory>

#include "core/client_limits.h"
#include "core/cluster_config.h"
#include "platform/acme/cert_manager.h"
#include "platform/acme/cluster_certs.h"
#include "platform/http/h1/http1_server.h"
#include "platform/http/h2/h2_session.h"
#include "platform/log/logger.h"
#include "platform/net/address_text.h"
#include "platform/net/tls_acceptor.h"

namespace velanx::core {
namespace {

namespace http = platform::http;
namespace net = platform::net;

platform::acme::CertManagerSettings CertSettings(CoreServer& server, const HttpsFrontSettings& settings) {
  platform::acme::CertManagerSettings certs;
  certs.cache_dir = settings.cert_dir;
  certs.host_policy = [&server](std::stop_token ctx, std::string_view host) {
    return server.AutoCertHostPolicy(ctx, host);
  };
  certs.alpn = settings.alpn;
  certs.directory_url = settings.acme_directory_url;
  if (settings.cluster) {
    // The nodes share certificates, the account key, issuance and open validations.
    platform::acme::ClusterCertSettings cluster;
    cluster.client = settings.cluster;
    cluster.prefix = std::string(kClusterPrefix);
    cluster.cache_dir = settings.cert_dir;
    certs.store = std::make_shared<platform::acme::ClusterCertStore>(cluster);
    certs.coordinator = std::make_shared<platform::acme::ClusterIssuance>(cluster);
  }
  return certs;
}

// Everything one front needs while it serves. Shared by the connections in their handshake, so it
// lives until the last of them is done even after serving ended.
struct Front : std::enable_shared_from_this<Front> {
  Front(CoreServer& server, const HttpsFrontSettings& settings)
      : server(server),
        certs(CertSettings(server, settings)),
        acceptor(certs, platform::log::Std(),
                 net::TlsAcceptorSettings{.alpn = settings.alpn, .handshake_timeout = settings.handshake_timeout}),
        options(std::make_shared<const http::ServerOptions>(ClientServerOptions())) {}

  void OnConnection(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote) {
    const std::string remoteText = net::AddrPortText(remote);
    acceptor.Accept(std::move(socket), remote, [self = shared_from_this(), remoteText](net::TlsConnection conn) {
      // A validation connection has done its job with the handshake.
      if (conn.alpn == "acme-tls/1") return;
      if (conn.alpn == "h2") {
        http::StartHttp2(std::move(conn.stream), http::ConnectionInfo(remoteText, true), self->server, self->options);
        return;
      }
      http::StartHttp1(std::move(conn.stream), http::ConnectionInfo(remoteText, true), self->server, self->options);
    });
  }

  CoreServer& server;
  platform::acme::CertManager certs;
  net::TlsAcceptor acceptor;
  std::shared_ptr<const http::ServerOptions> options;
};

}  // namespace

void StartHTTPSServer(CoreServer& server, const HttpsFrontSettings& settings) {
  net::ListenOptions listen;
  listen.hand_over = net::HandOver::kWhenClientSpeaks;
  listen.keep_alive = settings.keep_alive;
  auto listener = net::Listener::Listen(settings.listen_address, listen);
  if (!listener.ok()) return;
  const auto front = std::make_shared<Front>(server, settings);
  if (settings.on_listening) settings.on_listening(*listener.value());
  (void)listener.value()->Serve(
      *settings.pool, [front](boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote) {
        front->OnConnection(std::move(socket), remote);
      });
}

}  // namespace velanx::core
