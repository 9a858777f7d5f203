// The HTTPS front of a node in a cluster (HttpsFrontSettings::cluster set, a real etcd): with an
// empty cache of its own it serves the certificate the cluster holds, without asking any CA, and
// answers validations that another node published.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>

#include "core/https_front.h"
#include "platform/etcd/etcd_client.h"
#include "testing/etcd_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace velanx::core {
namespace {

namespace asio = boost::asio;
using velanx::testing::TempDir;

// Awaits the call and puts its value where the caller can read it, because a coroutine spawned
// with `detached` has nobody to return a value to. The optional must outlive the coroutine.
template <class T>
asio::awaitable<void> storeInto(asio::awaitable<T> call, std::optional<T>* into) {
  into->emplace(co_await std::move(call));
}

// Lets the plain test thread use the client's coroutines: the call runs on a private io_context,
// and `run()` returns once that has no work left, so the optional has been filled by then.
template <class T>
T runSync(asio::awaitable<T> call) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, storeInto(std::move(call), &result), asio::detached);
  io.run();
  return std::move(*result);
}

TEST(HttpsFrontClusterTest, ServesTheClustersCertificateAndItsPublishedValidations) {
  velanx::testing::EtcdServer etcd;
  const Status started = etcd.Start();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  platform::etcd::ClientSettings cs;
  cs.endpoints = {etcd.Endpoint()};
  Result<std::shared_ptr<platform::etcd::Client>> client = platform::etcd::Client::Make(cs);
  ASSERT_TRUE(client.ok()) << client.error().Message();

  TempDir dir;
  const velanx::testing::TestPki pki = velanx::testing::MakeTestPki(dir, {"shop.example"});
  // Plays the other node: the certificate goes under the domain's cache file name, the validation
  // certificate under the bare domain.
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"/velanx/certs/shop.example+ecdsa.pem", pki.ecdsa_pem},
        {"/velanx/challenges/shop.example", pki.validation_pem}}) {
    const Result<int64_t> put = runSync(client.value()->Put(key, value));
    ASSERT_TRUE(put.ok()) << put.error().Message();
  }

  std::unique_ptr<CoreServer> server = NewCoreServerWithConfigLoaded(dir.path());
  HandleAddTargetRequest(*server, "shop.example 1");
  platform::net::WorkerPool pool(1);
  // Carries the listener from the front's thread to this one; with port 0 requested, the real port
  // is known only after listening has begun.
  std::promise<platform::net::Listener*> ready;
  HttpsFrontSettings settings;
  settings.listen_address = "127.0.0.1:0";
  settings.cert_dir = dir / "certs";
  // Nothing answers there: any order would fail.
  settings.acme_directory_url = "https://127.0.0.1:1/dir";
  settings.pool = &pool;
  settings.cluster = client.value();
  settings.on_listening = [&ready](platform::net::Listener& l) { ready.set_value(&l); };
  // The settings are copied into the thread, but the server and `ready` are used by reference, so
  // the thread must be joined before they go out of scope.
  std::thread front([&server, settings] { StartHTTPSServer(*server, settings); });
  platform::net::Listener* listener = ready.get_future().get();
  const std::string port = std::to_string(listener->Port());

  // A client offering the ALPN protocol `acme-tls/1` must be shown the published validation
  // certificate, not the domain's ordinary one.
  const velanx::testing::ProcessResult validation = velanx::testing::Run(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "shop.example", "-alpn", "acme-tls/1"},
      std::chrono::seconds(30));
  EXPECT_NE(validation.out.find("CN = acme validation"), std::string::npos) << validation.out << validation.err;

  const velanx::testing::ProcessResult curl = velanx::testing::Run(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: shop.example", "--cacert", pki.ca_file,
       "--resolve", "shop.example:" + port + ":127.0.0.1", "https://shop.example:" + port + "/"},
      std::chrono::seconds(30));
  // The handshake verified; the request itself goes to a port where nothing listens.
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, "502") << curl.err;
  // Serving the cluster's certificate also left an identical copy in the node's own cache
  // directory, which started without one.
  EXPECT_EQ(velanx::testing::ReadFile(dir / "certs/shop.example+ecdsa.pem"), pki.ecdsa_pem);

  // Closing the listener is what lets the front's thread end; the pool it works on is stopped
  // after the join.
  listener->Close();
  front.join();
  pool.Stop();
}

}  // namespace
}  // namespace velanx::core
