// How long the first handshake for a new name takes when its certificate is obtained on the spot:
// the certificate manager behind the TLS acceptor on loopback, Debian's pebble as the CA (no
// validation sleeps), a TLS client in this process that verifies against pebble's root. Prints
// the time of each first handshake, the median, and the ACME requests each issuance took.
//
// Usage: first_certificate_bench [names per kind (default 9)] [percent of nonces pebble rejects (0)]
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/acme/cert_manager.h"
#include "platform/net/tls_acceptor.h"
#include "testing/pebble_ca.h"
#include "testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace acme = velanx::platform::acme;
namespace net = velanx::platform::net;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> closeAfterHandshake(net::TlsConnection conn) {
  co_await conn.stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> acceptLoop(tcp::acceptor* listener, net::TlsAcceptor* tls) {
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    tls->Accept(std::move(socket), remote, [](net::TlsConnection conn) {
      const auto executor = conn.stream.get_executor();
      asio::co_spawn(executor, closeAfterHandshake(std::move(conn)), asio::detached);
    });
  }
}

// One verified TLS handshake for the name; false with a message when it fails.
bool handshake(uint16_t port, const std::string& name, const std::string& rootFile, bool rsaOnly) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_verify_mode(asio::ssl::verify_peer);
  ctx.load_verify_file(rootFile, ec);
  if (rsaOnly) {
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx.native_handle(), "ECDHE-RSA-AES128-GCM-SHA256");
    SSL_CTX_set1_sigalgs_list(ctx.native_handle(), "RSA+SHA256");
  }
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
  SSL_set1_host(stream.native_handle(), name.c_str());
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) std::fprintf(stderr, "handshake for %s failed: %s\n", name.c_str(), ec.message().c_str());
  return !ec;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run(int argc, char** argv) {
  const int names = argc > 1 ? std::atoi(argv[1]) : 9;
  const int nonceReject = argc > 2 ? std::atoi(argv[2]) : 0;

  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = listener.local_endpoint().port();
  velanx::testing::PebbleCA ca;
  if (velanx::Status s = ca.Start({port, nonceReject, 0}); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  velanx::testing::TempDir cache;
  acme::CertManagerSettings settings;
  settings.cache_dir = cache.path();
  settings.directory_url = ca.DirectoryUrl();
  settings.ca_root_file = ca.ApiRootFile();
  acme::CertManager manager(std::move(settings));
  net::TlsAcceptor tls(manager, velanx::platform::log::Std(), net::TlsAcceptorSettings{manager.Alpn()});
  asio::co_spawn(io, acceptLoop(&listener, &tls), asio::detached);
  std::thread server([&io] { io.run(); });

  std::printf("first handshake for a new name, certificate obtained from pebble on loopback (nonce rejection %d%%)\n",
              nonceReject);
  int failures = 0;
  for (const bool rsa : {false, true}) {
    std::vector<double> times;
    std::vector<double> requests;
    for (int i = 0; i <= names; ++i) {
      // Name 0 also pays for the directory, the account and the first connection to the CA.
      const std::string name = std::string(rsa ? "rsa" : "ecdsa") + std::to_string(i) + ".bench.test";
      const uint64_t before = manager.Counters().requests;
      const auto start = Clock::now();
      if (!handshake(port, name, ca.IssuingRootFile(), rsa)) {
        ++failures;
        continue;
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      const double sent = static_cast<double>(manager.Counters().requests - before);
      std::printf("  %-22s %8.1f ms  %3.0f ACME requests%s\n", name.c_str(), ms, sent,
                  i == 0 && !rsa ? "  (with directory and account)" : "");
      if (i == 0 && !rsa) continue;
      times.push_back(ms);
      requests.push_back(sent);
    }
    const auto start = Clock::now();
    const bool cached = handshake(port, std::string(rsa ? "rsa" : "ecdsa") + "1.bench.test", ca.IssuingRootFile(), rsa);
    const double cachedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf(
        "%s: median %.1f ms over %zu names (min %.1f, max %.1f), median %.0f ACME requests per issuance; "
        "a handshake with the certificate in memory: %.1f ms%s\n",
        rsa ? "RSA 2048" : "ECDSA P-256", median(times), times.size(),
        times.empty() ? 0 : *std::min_element(times.begin(), times.end()),
        times.empty() ? 0 : *std::max_element(times.begin(), times.end()), median(requests), cachedMs,
        cached ? "" : " (failed)");
  }
  const auto counters = manager.Counters();
  std::printf("totals: %llu requests, %llu orders, %llu badNonce replies retried\n",
              static_cast<unsigned long long>(counters.requests), static_cast<unsigned long long>(counters.orders),
              static_cast<unsigned long long>(counters.bad_nonces));
  io.stop();
  server.join();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Asio and the thread library throw when the machine refuses a socket or a thread.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "first_certificate_bench: %s\n", e.what());
    return 1;
  }
}
