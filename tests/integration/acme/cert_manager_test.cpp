// The certificate manager behind the TLS acceptor, with real clients (openssl s_client, curl).
#include "platform/acme/cert_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/net/tls_acceptor.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace velanx::platform::acme {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::CertifiedKey;
using net::CertifiedKeyPtr;
using namespace std::chrono_literals;

class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record;
    cv_.notify_all();
  }
  bool WaitFor(const std::string& pattern) {
    const std::regex re(pattern);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::regex_search(text_, re); });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// The host policy of the test: a set of names that the test changes while the server runs.
class NameSet {
 public:
  explicit NameSet(std::set<std::string> names) : names_(std::move(names)) {}
  Status Admit(std::string_view host) {
    std::lock_guard lock(mu_);
    if (names_.count(std::string(host))) return Ok();
    return Error("Unknown Domain: " + std::string(host));
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.erase(name);
  }

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};

asio::awaitable<void> writeProtocolAndClose(net::TlsConnection conn) {
  const std::string line = "alpn=" + conn.alpn + "\n";
  co_await asio::async_write(conn.stream, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  co_await conn.stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

void onHandshake(net::TlsConnection conn) {
  const auto executor = conn.stream.get_executor();
  asio::co_spawn(executor, writeProtocolAndClose(std::move(conn)), asio::detached);
}

asio::awaitable<void> acceptLoop(tcp::acceptor* listener, net::TlsAcceptor* tls) {
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    tls->Accept(std::move(socket), remote, onHandshake);
  }
}

// Issuance stand-in: waits until the test opens the gate, then hands out a prepared certificate.
// The hook runs on the manager's thread; its gate timer lives there too.
struct GatedIssuer {
  std::mutex mu;
  std::shared_ptr<asio::steady_timer> gate;
  bool open = false;
  CertifiedKeyPtr cert;
  std::atomic<int> waiting{0};

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    // The timer goes with the message: it must not outlive the manager's io_context here.
    if (gate) {
      const auto executor = gate->get_executor();
      asio::post(executor, [g = std::move(gate)] { g->cancel(); });
    }
  }
};

asio::awaitable<ObtainResult> gatedObtain(GatedIssuer* issuer) {
  auto timer =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  bool wait = false;
  {
    std::lock_guard lock(issuer->mu);
    wait = !issuer->open;
    if (wait) issuer->gate = timer;
  }
  issuer->waiting.fetch_add(1);
  if (wait) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ObtainResult(issuer->cert);
}

class CertManagerHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pkiDir_ = new testing::TempDir();
    pki_ = new testing::TestPki(testing::MakeTestPki(*pkiDir_, {"shop.test", "blog.test", "slow.test"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pkiDir_;
  }

  void SetUp() override {
    for (const char* name : {"shop.test", "blog.test"}) {
      testing::WriteFile(cache_ / CertCacheKey(name, KeyKind::kECDSA), pki_->ecdsa_pem);
      testing::WriteFile(cache_ / CertCacheKey(name, KeyKind::kRSA), pki_->rsa_pem);
    }
    auto cert = CertifiedKey::FromPEM(pki_->ecdsa_pem);
    ASSERT_TRUE(cert.ok());
    issuer_.cert = cert.value();

    CertManagerSettings s;
    s.cache_dir = cache_.path();
    s.host_policy = [this](std::stop_token, std::string_view host) { return policy_.Admit(host); };
    s.logger = logger_;
    s.obtain = [this](const std::string&, KeyKind, Deadline) { return gatedObtain(&issuer_); };
    manager_ = std::make_unique<CertManager>(std::move(s));
    tls_ = std::make_unique<net::TlsAcceptor>(*manager_, logger_, net::TlsAcceptorSettings{manager_->Alpn()});
    asio::co_spawn(io_, acceptLoop(&listener_, tls_.get()), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  std::string Port() const { return std::to_string(listener_.local_endpoint().port()); }

  // `openssl s_client` reading until the server closes; stdout and stderr together.
  std::string SClient(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + Port(), "-ign_eof"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testing::ProcessResult r = testing::Run(argv, 20s);
    return r.out + r.err;
  }

  static testing::TempDir* pkiDir_;
  static testing::TestPki* pki_;
  testing::TempDir cache_;
  NameSet policy_{{"shop.test", "blog.test", "slow.test"}};
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::Logger logger_{sink_};
  asio::io_context io_;
  GatedIssuer issuer_;
  std::unique_ptr<CertManager> manager_;
  std::unique_ptr<net::TlsAcceptor> tls_;
  tcp::acceptor listener_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};
testing::TempDir* CertManagerHandshakeTest::pkiDir_ = nullptr;
testing::TestPki* CertManagerHandshakeTest::pki_ = nullptr;

const std::string kErrorFrom = "http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: ";

TEST_F(CertManagerHandshakeTest, RefusedHandshakesEndWithAlert80AndTheReasonInTheLog) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // pattern
  } cases[] = {
      {{"-noservername"}, "missing server name"},
      {{"-servername", "localhost"}, "server name \"localhost\" has no dot"},
      {{"-servername", "NoPe.Test"}, "Unknown Domain: nope\\.test"},
      {{"-servername", "shop.test", "-alpn", "acme-tls/1"}, "acme: no pending validation for shop\\.test"},
  };
  for (const auto& c : cases) {
    const std::string out = SClient(c.args);
    EXPECT_NE(out.find("alert number 80"), std::string::npos) << c.reason << "\n" << out;
    EXPECT_EQ(out.find("alpn="), std::string::npos) << out;
    EXPECT_TRUE(sink_->WaitFor(kErrorFrom + c.reason + "\n")) << sink_->Text();
  }
  // A client that connects by IP address sends no server name.
  const auto curl = testing::Run({"curl", "-sk", "https://127.0.0.1:" + Port() + "/"}, 20s);
  EXPECT_NE(curl.status, 0);
  EXPECT_TRUE(sink_->WaitFor("missing server name\n[\\s\\S]*" + kErrorFrom + "missing server name\n")) << sink_->Text();
  const std::string log = sink_->Text();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
}

TEST_F(CertManagerHandshakeTest, AdmittedNamesGetTheCertificateTheirClientCanVerify) {
  // Upper case in the server name is lowered before the policy and the cache see it.
  std::string out = SClient({"-servername", "SHOP.Test", "-alpn", "http/1.1,h2"});
  EXPECT_NE(out.find("alpn=h2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Server public key is 256 bit"), std::string::npos) << out;

  out = SClient(
      {"-servername", "shop.test", "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sigalgs", "RSA+SHA256"});
  EXPECT_NE(out.find("alpn=\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Server public key is 2048 bit"), std::string::npos) << out;

  // The chain is complete: curl verifies it against the test CA.
  const auto curl = testing::Run({"curl", "-sv", "--http1.1", "--cacert", pki_->ca_file, "--resolve",
                                  "blog.test:" + Port() + ":127.0.0.1", "https://blog.test:" + Port() + "/"},
                                 20s);
  EXPECT_NE(curl.err.find("SSL certificate verify ok"), std::string::npos) << curl.err;
  EXPECT_NE(curl.err.find("ALPN: server accepted http/1.1"), std::string::npos) << curl.err;
}

TEST_F(CertManagerHandshakeTest, NameDroppedByThePolicyIsRefusedThoughCached) {
  EXPECT_NE(SClient({"-servername", "shop.test"}).find("alpn=\n"), std::string::npos);
  policy_.Remove("shop.test");
  const std::string out = SClient({"-servername", "shop.test"});
  EXPECT_NE(out.find("alert number 80"), std::string::npos) << out;
  EXPECT_TRUE(sink_->WaitFor(kErrorFrom + "Unknown Domain: shop\\.test\n")) << sink_->Text();
}

TEST_F(CertManagerHandshakeTest, ConcurrentValidationHandshakesAllGetTheValidationCertificate) {
  auto validation = CertifiedKey::FromPEM(pki_->validation_pem);
  ASSERT_TRUE(validation.ok());
  manager_->PutValidationCertificate("shop.test", validation.value());
  policy_.Remove("shop.test");  // validations do not depend on the policy

  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::async(std::launch::async, [this] {
      return SClient({"-servername", "shop.test", "-alpn", "acme-tls/1"});
    }));
  }
  for (auto& client : clients) {
    const std::string out = client.get();
    EXPECT_NE(out.find("alpn=acme-tls/1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CN = acme validation"), std::string::npos) << out;
  }
}

// The connection waiting for issuance is suspended; its worker thread (there is only one) goes on
// with other handshakes.
TEST_F(CertManagerHandshakeTest, IssuanceWaitDoesNotHoldOtherHandshakes) {
  auto slow = std::async(std::launch::async, [this] { return SClient({"-servername", "slow.test", "-alpn", "h2"}); });
  for (int i = 0; i < 1000 && issuer_.waiting.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(issuer_.waiting.load(), 1);

  const std::string other = SClient({"-servername", "blog.test", "-alpn", "h2"});
  EXPECT_NE(other.find("alpn=h2\n"), std::string::npos) << other;
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);

  issuer_.Open();
  const std::string done = slow.get();
  EXPECT_NE(done.find("alpn=h2\n"), std::string::npos) << done;
  EXPECT_TRUE(std::filesystem::exists(cache_ / CertCacheKey("slow.test", KeyKind::kECDSA)));
}

}  // namespace
}  // namespace velanx::platform::acme
