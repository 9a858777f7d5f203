// Test support for servers behind TLS: the platform's TLS acceptor on 127.0.0.1 port 0 with one
// self-signed certificate for every handshake, serving a handler over HTTP/2 or HTTP/1.1 as the
// client's ALPN offer decides, the way the HTTPS front does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/h1/http1_server.h"
#include "platform/http/h2/h2_session.h"
#include "platform/net/certificate_provider.h"
#include "platform/net/listener.h"
#include "platform/net/tls_acceptor.h"
#include "platform/net/worker_pool.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::testing {

// The same ECDSA certificate for every name, made once per test program.
class FixedCertificate final : public platform::net::CertificateProvider {
 public:
  FixedCertificate() {
    static const std::string pem = [] {
      TempDir dir;
      const ProcessResult r = Run({"bash", "-c",
                                   "cd '" + dir.path() +
                                       "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                       "-days 2 -subj /CN=localhost -keyout key.pem -out cert.pem 2>/dev/null && "
                                       "cat key.pem cert.pem"});
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out;
    }();
    auto key = platform::net::CertifiedKey::FromPEM(pem);
    EXPECT_TRUE(key.ok());
    if (key.ok()) key_ = std::move(key).value();
  }
  boost::asio::awaitable<Result<platform::net::CertifiedKeyPtr>> GetCertificate(platform::net::ClientHello) override {
    co_return key_;
  }

 private:
  platform::net::CertifiedKeyPtr key_;
};

// Serves on its own thread; stopped on destruction.
class TlsServer {
 public:
  explicit TlsServer(platform::http::Handler& handler, platform::http::ServerOptions options = {}, size_t workers = 2)
      : options_(std::make_shared<const platform::http::ServerOptions>(std::move(options))),
        acceptor_(certificate_, logger_, platform::net::TlsAcceptorSettings{{"h2", "http/1.1"}}),
        pool_(workers) {
    auto l = platform::net::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(l).value();
    platform::http::Handler* h = &handler;
    done_ = std::async(std::launch::async, [this, h] {
      return listener_->Serve(
          pool_,
          [this, h](boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote) {
            onConnection(std::move(socket), remote, h);
          },
          logger_);
    });
  }
  ~TlsServer() {
    listener_->Close();
    done_.wait();
    pool_.Stop();
  }

  uint16_t Port() const { return listener_->Port(); }
  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }
  // Completed handshakes so far, and how many of them chose HTTP/2.
  int Handshakes() const { return handshakes_.load(); }
  int Http2Connections() const { return h2_.load(); }

 private:
  void onConnection(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote,
                    platform::http::Handler* h) {
    const std::string text = remote.address().to_string() + ":" + std::to_string(remote.port());
    acceptor_.Accept(std::move(socket), remote, [this, h, text](platform::net::TlsConnection conn) {
      ++handshakes_;
      if (conn.alpn == "h2") {
        ++h2_;
        platform::http::StartHttp2(std::move(conn.stream), platform::http::ConnectionInfo(text, true), *h, options_);
      } else {
        platform::http::StartHttp1(std::move(conn.stream), platform::http::ConnectionInfo(text, true), *h, options_);
      }
    });
  }

  std::shared_ptr<const platform::http::ServerOptions> options_;
  platform::log::Logger logger_;
  FixedCertificate certificate_;
  platform::net::TlsAcceptor acceptor_;
  // After the acceptor: connections still queued on a worker are destroyed with the pool.
  platform::net::WorkerPool pool_;
  std::unique_ptr<platform::net::Listener> listener_;
  std::future<Status> done_;
  std::atomic<int> handshakes_{0};
  std::atomic<int> h2_{0};
};

}  // namespace velanx::testing
