// The certificate manager obtaining certificates from a real ACME CA (pebble, started per test on
// loopback), validated over TLS-ALPN-01 through the TLS acceptor, with openssl s_client as client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/acme/cert_manager.h"
#include "platform/net/tls_acceptor.h"
#include "testing/pebble_ca.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::platform::acme {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  size_t Count(const std::string& needle) {
    const std::string text = Text();
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class FakeClock {
 public:
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<int64_t> offset_{0};
};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The leaf certificate that s_client printed.
std::string leafOf(const std::string& out) {
  const size_t begin = out.find("-----BEGIN CERTIFICATE-----");
  const size_t end = out.find("-----END CERTIFICATE-----");
  if (begin == std::string::npos || end == std::string::npos) return {};
  return out.substr(begin, end - begin);
}

asio::awaitable<void> writeProtocolAndClose(net::TlsConnection conn) {
  const std::string line = "alpn=" + conn.alpn + "\n";
  co_await asio::async_write(conn.stream, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  co_await conn.stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

void onHandshake(net::TlsConnection conn) {
  const auto executor = conn.stream.get_executor();
  asio::co_spawn(executor, writeProtocolAndClose(std::move(conn)), asio::detached);
}

// Connections go to whichever acceptor (and so manager) the test made last.
asio::awaitable<void> acceptLoop(tcp::acceptor* listener, std::atomic<net::TlsAcceptor*>* current) {
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    current->load()->Accept(std::move(socket), remote, onHandshake);
  }
}

const std::vector<std::string> kRsaOnly = {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sigalgs",
                                           "RSA+SHA256"};

class CertManagerAcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::co_spawn(io_, acceptLoop(&listener_, &current_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  // pebble validating on our port.
  void StartCA(int nonceRejectPercent = 0, long validitySeconds = 0) {
    const Status started = ca_.Start({Port(), nonceRejectPercent, validitySeconds});
    ASSERT_TRUE(started.ok()) << started.error().Message();
  }

  // A manager over the test's cache, serving from now on. rootFile: the extra trust root for
  // the CA's API.
  CertManager& AddManager(const std::optional<std::string>& rootFile = std::nullopt) {
    CertManagerSettings s;
    s.cache_dir = cacheDir_;
    s.host_policy = [](std::stop_token, std::string_view host) -> Status {
      static const std::set<std::string, std::less<>> admitted = {"shop.test", "blog.test", "fail.test"};
      if (admitted.count(host)) return Ok();
      return Error("Unknown Domain: " + std::string(host));
    };
    s.logger = logger_;
    s.clock = [this] { return clock_.Now(); };
    s.random = [] { return 0.5; };
    s.directory_url = ca_.DirectoryUrl();
    s.ca_root_file = rootFile.value_or(ca_.ApiRootFile());
    s.renewal_check = 20ms;
    managers_.push_back(std::make_unique<CertManager>(std::move(s)));
    acceptors_.push_back(std::make_unique<net::TlsAcceptor>(*managers_.back(), logger_,
                                                            net::TlsAcceptorSettings{managers_.back()->Alpn()}));
    current_ = acceptors_.back().get();
    return *managers_.back();
  }

  uint16_t Port() const { return listener_.local_endpoint().port(); }

  // openssl s_client for the name, verifying against pebble's issuing root; stdout and stderr.
  std::string SClient(const std::string& name, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(Port()),
                                     "-servername",
                                     name,
                                     "-CAfile",
                                     ca_.IssuingRootFile(),
                                     "-verify_return_error",
                                     "-ign_eof"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testing::ProcessResult r = testing::Run(argv, 60s);
    return r.out + r.err;
  }

  int Orders() const { return ca_.CountRequests("POST", "newOrder"); }

  static bool Served(const std::string& out) {
    return out.find("Verify return code: 0 (ok)") != std::string::npos && out.find("alpn=") != std::string::npos;
  }

  testing::PebbleCA ca_;
  testing::TempDir temp_;
  const std::string cacheDir_ = temp_ / "certs";
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::Logger logger_{sink_};
  FakeClock clock_;
  asio::io_context io_;
  tcp::acceptor listener_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::unique_ptr<CertManager>> managers_;
  std::vector<std::unique_ptr<net::TlsAcceptor>> acceptors_;
  std::atomic<net::TlsAcceptor*> current_{nullptr};
  std::thread thread_;
};

TEST_F(CertManagerAcmeTest, FirstHandshakesObtainCertificatesOfTheClientsKindThatVerify) {
  StartCA();
  CertManager& manager = AddManager();

  const std::string ecdsa = SClient("shop.test", {"-alpn", "h2,http/1.1"});
  EXPECT_TRUE(Served(ecdsa)) << ecdsa << sink_->Text();
  EXPECT_NE(ecdsa.find("alpn=h2\n"), std::string::npos) << ecdsa;
  EXPECT_NE(ecdsa.find("Server public key is 256 bit"), std::string::npos) << ecdsa;

  const std::string rsa = SClient("shop.test", kRsaOnly);
  EXPECT_TRUE(Served(rsa)) << rsa << sink_->Text();
  EXPECT_NE(rsa.find("Server public key is 2048 bit"), std::string::npos) << rsa;
  EXPECT_EQ(Orders(), 2);
  EXPECT_EQ(manager.Counters().orders, 2u);
  EXPECT_EQ(manager.Counters().accounts, 1u);

  // Served again from memory: no new order.
  EXPECT_TRUE(Served(SClient("shop.test")));
  EXPECT_EQ(Orders(), 2);

  // Validation certificates are gone once issuance is over; unknown names get nothing.
  EXPECT_NE(SClient("shop.test", {"-alpn", "acme-tls/1"}).find("alert number 80"), std::string::npos);
  EXPECT_NE(SClient("other.test").find("alert number 80"), std::string::npos);
  EXPECT_EQ(Orders(), 2);
  EXPECT_TRUE(eventually([&] { return sink_->Count("acme: no pending validation for shop.test\n") == 1; }));
  EXPECT_EQ(sink_->Count("Unknown Domain: other.test\n"), 1u);

  // The cache: private directory, private files, each whole.
  struct stat st {};
  ASSERT_EQ(::stat(cacheDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const std::string& entry : {CertCacheKey("shop.test", KeyKind::kECDSA), CertCacheKey("shop.test", KeyKind::kRSA),
                                   std::string(kAccountKeyEntry)}) {
    ASSERT_EQ(::stat((cacheDir_ + "/" + entry).c_str(), &st), 0) << entry;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry;
  }
}

TEST_F(CertManagerAcmeTest, ConcurrentFirstHandshakesWaitForOneOrder) {
  StartCA();
  CertManager& manager = AddManager();
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::async(std::launch::async, [this] { return SClient("blog.test"); }));
  }
  std::set<std::string> leaves;
  for (auto& client : clients) {
    const std::string out = client.get();
    EXPECT_TRUE(Served(out)) << out << sink_->Text();
    leaves.insert(leafOf(out));
  }
  EXPECT_EQ(leaves.size(), 1u);
  EXPECT_EQ(Orders(), 1);
  EXPECT_EQ(manager.Counters().orders, 1u);
}

TEST_F(CertManagerAcmeTest, LaterManagersOnTheSameCacheNeedNoOrderAndFindTheAccount) {
  StartCA();
  AddManager();
  const std::string first = SClient("shop.test");
  ASSERT_TRUE(Served(first)) << first << sink_->Text();
  ASSERT_EQ(Orders(), 1);

  // As after a restart: a new manager, the same cache directory.
  CertManager& second = AddManager();
  const std::string again = SClient("shop.test");
  EXPECT_TRUE(Served(again)) << again;
  EXPECT_EQ(leafOf(again), leafOf(first));
  EXPECT_EQ(Orders(), 1);
  EXPECT_EQ(second.Counters().requests, 0u);

  // A new name: the cached account key finds its account instead of registering another.
  EXPECT_TRUE(Served(SClient("blog.test"))) << sink_->Text();
  EXPECT_EQ(Orders(), 2);
  EXPECT_EQ(second.Counters().accounts, 1u);
  EXPECT_EQ(ca_.CountRequests("POST", "newAccount"), 2);

  // A damaged account key counts as none: logged once, replaced by a new key and account.
  testing::WriteFile(cacheDir_ + "/" + std::string(kAccountKeyEntry), "not a key");
  CertManager& third = AddManager();
  EXPECT_TRUE(Served(SClient("blog.test")));
  EXPECT_TRUE(Served(SClient("fail.test"))) << sink_->Text();
  EXPECT_TRUE(Served(SClient("fail.test", kRsaOnly))) << sink_->Text();
  EXPECT_EQ(third.Counters().accounts, 1u);
  EXPECT_EQ(ca_.CountRequests("POST", "newAccount"), 3);
  EXPECT_EQ(sink_->Count("acme: ignoring cache entry acme_account.key: account key: no private key\n"), 1u)
      << sink_->Text();
  EXPECT_TRUE(AccountKey::FromPEM(testing::ReadFile(cacheDir_ + "/" + std::string(kAccountKeyEntry))).ok());
}

TEST_F(CertManagerAcmeTest, ANameThatCannotBeIssuedIsRefusedForAMinuteWithoutNewOrders) {
  StartCA();
  // The name's DNS fails: pebble cannot validate it.
  const Status servfail = ca_.Challtest("set-servfail", R"({"host":"fail.test"})");
  ASSERT_TRUE(servfail.ok()) << servfail.error().Message();
  AddManager();

  const std::string first = SClient("fail.test");
  EXPECT_NE(first.find("alert number 80"), std::string::npos) << first;
  ASSERT_TRUE(eventually([&] { return sink_->Count("http: TLS handshake error from") == 1; }));
  const std::string log = sink_->Text();
  const size_t at = log.find("acme: ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string reason = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(reason.find("urn:ietf:params:acme:error:"), std::string::npos) << reason;
  EXPECT_EQ(Orders(), 1);

  // Within the minute: refused with the same reason, and the CA is not asked.
  clock_.Advance(59s);
  EXPECT_NE(SClient("fail.test").find("alert number 80"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return sink_->Count(reason + "\n") == 2; })) << sink_->Text();
  EXPECT_EQ(Orders(), 1);
  // Other names are not held up.
  EXPECT_TRUE(Served(SClient("shop.test")));
  EXPECT_EQ(Orders(), 2);

  clock_.Advance(2s);
  EXPECT_NE(SClient("fail.test").find("alert number 80"), std::string::npos);
  EXPECT_EQ(Orders(), 3);
}

TEST_F(CertManagerAcmeTest, ShortLivedCertificatesAreRenewedInTheBackgroundAndReplaced) {
  StartCA(0, 300);
  CertManager& manager = AddManager();
  const std::string first = SClient("shop.test");
  ASSERT_TRUE(Served(first)) << first << sink_->Text();
  const std::string cached = testing::ReadFile(cacheDir_ + "/" + CertCacheKey("shop.test", KeyKind::kECDSA));
  ASSERT_EQ(Orders(), 1);

  // Lifetime 300 s: the margin is 100 s, the jitter half of 10 s. Nothing happens before.
  clock_.Advance(190s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Orders(), 1);
  clock_.Advance(20s);
  ASSERT_TRUE(eventually([&] { return manager.Counters().orders == 2; })) << sink_->Text();

  // New handshakes get the new certificate, without a restart; so does the next process.
  std::string renewed;
  ASSERT_TRUE(eventually([&] {
    renewed = SClient("shop.test");
    return Served(renewed) && leafOf(renewed) != leafOf(first);
  })) << renewed;
  EXPECT_NE(testing::ReadFile(cacheDir_ + "/" + CertCacheKey("shop.test", KeyKind::kECDSA)), cached);
  EXPECT_EQ(Orders(), 2);
}

TEST_F(CertManagerAcmeTest, RejectedNoncesAreRetriedWithTheFreshOne) {
  StartCA(50);
  CertManager& manager = AddManager();
  const std::string ecdsa = SClient("shop.test");
  EXPECT_TRUE(Served(ecdsa)) << ecdsa << sink_->Text();
  const std::string rsa = SClient("blog.test", kRsaOnly);
  EXPECT_TRUE(Served(rsa)) << rsa << sink_->Text();
  EXPECT_GT(manager.Counters().bad_nonces, 0u);
  // pebble logs every retried request too; the client made two orders.
  EXPECT_EQ(manager.Counters().orders, 2u);
}

TEST_F(CertManagerAcmeTest, ACAWhoseCertificateIsNotTrustedIsNotUsed) {
  StartCA();
  AddManager("");  // the system's roots only: pebble's API is not among them
  EXPECT_NE(SClient("shop.test").find("alert number 80"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return sink_->Count("http: TLS handshake error from") == 1; }));
  EXPECT_NE(sink_->Text().find("acme: directory: TLS handshake with 127.0.0.1:"), std::string::npos) << sink_->Text();
  EXPECT_NE(sink_->Text().find("certificate verify failed"), std::string::npos) << sink_->Text();
  EXPECT_EQ(Orders(), 0);
}

}  // namespace
}  // namespace velanx::platform::acme
