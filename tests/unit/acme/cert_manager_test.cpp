#include "platform/acme/cert_manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "platform/acme/tls_alpn.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace velanx::platform::acme {
namespace {

namespace asio = boost::asio;
using net::CertifiedKey;
using net::CertifiedKeyPtr;
using net::ClientHello;

class StringSink final : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu);
    text += record;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Polls a condition for up to five seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

net::ClientHello ecdsaHello(std::string name, std::vector<std::string> alpn = {"h2", "http/1.1"}) {
  ClientHello h;
  h.server_name = std::move(name);
  h.alpn = std::move(alpn);
  h.supported_versions = {net::kTLS13, net::kTLS12};
  h.signature_algorithms = {{0x0403, 0x0804}};
  h.supported_groups = {{0x001d, 0x0017}};
  h.cipher_suites = {0x1301};
  return h;
}

net::ClientHello rsaHello(std::string name) {
  ClientHello h;
  h.server_name = std::move(name);
  h.signature_algorithms = {{0x0401}};
  h.supported_groups = {{0x0017}};
  h.cipher_suites = {0xc02f};
  return h;
}

asio::awaitable<void> lookupInto(CertManager* manager, ClientHello hello, std::optional<Result<CertifiedKeyPtr>>* out) {
  out->emplace(co_await manager->GetCertificate(std::move(hello)));
}

Result<CertifiedKeyPtr> lookup(CertManager& manager, ClientHello hello) {
  asio::io_context io;
  std::optional<Result<CertifiedKeyPtr>> out;
  asio::co_spawn(io, lookupInto(&manager, std::move(hello), &out), asio::detached);
  io.run();
  return out ? std::move(*out) : Result<CertifiedKeyPtr>(Error("lookup did not finish"));
}

// A time as the log lines write it: "2027-04-03 15:35:09 UTC".
std::string UtcText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm));
}

bool isEcdsa(const CertifiedKeyPtr& cert) { return cert && EVP_PKEY_get_base_id(cert->Key()) == EVP_PKEY_EC; }
bool isRsa(const CertifiedKeyPtr& cert) { return cert && EVP_PKEY_get_base_id(cert->Key()) == EVP_PKEY_RSA; }

class CertManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pkiDir_ = new testing::TempDir();
    pki_ = new testing::TestPki(
        testing::MakeTestPki(*pkiDir_, {"shop.test", "blog.test", "xn--bcher-kva.test", "new.test"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pkiDir_;
  }

  // A manager over a fresh cache holding both kinds for shop.test and the ECDSA one for the
  // IDN name; its policy admits the names in admitted_ and records what it was asked.
  std::unique_ptr<CertManager> Manager(std::function<std::chrono::system_clock::time_point()> clock = nullptr,
                                       ObtainHook obtain = nullptr) {
    testing::WriteFile(cache_ / CertCacheKey("shop.test", KeyKind::kECDSA), pki_->ecdsa_pem);
    testing::WriteFile(cache_ / CertCacheKey("shop.test", KeyKind::kRSA), pki_->rsa_pem);
    testing::WriteFile(cache_ / CertCacheKey("xn--bcher-kva.test", KeyKind::kECDSA), pki_->ecdsa_pem);
    CertManagerSettings s;
    s.cache_dir = cache_.path();
    s.host_policy = [this](std::stop_token, std::string_view host) -> Status {
      std::lock_guard lock(policyMu_);  // renewals ask from the manager's thread
      asked_.emplace_back(host);
      for (const auto& a : admitted_)
        if (a == host) return Ok();
      return Error("Unknown Domain: " + std::string(host));
    };
    s.logger = logger_;
    s.clock = std::move(clock);
    s.obtain = std::move(obtain);
    s.directory_url.clear();  // no CA unless the test brings an obtain hook
    return std::make_unique<CertManager>(std::move(s));
  }

  static testing::TempDir* pkiDir_;
  static testing::TestPki* pki_;
  testing::TempDir cache_;
  std::vector<std::string> admitted_ = {"shop.test", "shop.test.", "xn--bcher-kva.test", "new.test"};
  std::vector<std::string> asked_;
  std::mutex policyMu_;
  std::shared_ptr<StringSink> sink_ = std::make_shared<StringSink>();
  log::Logger logger_{sink_};
};
testing::TempDir* CertManagerTest::pkiDir_ = nullptr;
testing::TestPki* CertManagerTest::pki_ = nullptr;

TEST_F(CertManagerTest, NameRulesAndPolicy) {
  auto manager = Manager();
  struct Case {
    std::string sni;
    std::string error;  // empty: a certificate
    std::vector<std::string> asked;
  } cases[] = {
      {"", "missing server name", {}},
      {"localhost", "server name \"localhost\" has no dot", {}},
      {"..localhost..", "server name \"..localhost..\" has no dot", {}},
      {"...", "server name \"...\" has no dot", {}},
      {"a..shop.test", "idna: invalid host name \"a..shop.test\"", {}},
      {"Shop.TEST", "", {"shop.test"}},
      {"shop.test.", "", {"shop.test."}},  // the policy sees the final dot, the cache does not
      {"b\xC3\xBC"
       "cher.test",
       "",
       {"xn--bcher-kva.test"}},
      {"NoPe.Test", "Unknown Domain: nope.test", {"nope.test"}},
  };
  for (const auto& c : cases) {
    asked_.clear();
    const Result<CertifiedKeyPtr> got = lookup(*manager, ecdsaHello(c.sni));
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok() && isEcdsa(got.value())) << c.sni << ": " << (got.ok() ? "" : got.error().Message());
    } else {
      ASSERT_FALSE(got.ok()) << c.sni;
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_EQ(asked_, c.asked) << c.sni;
  }
}

TEST_F(CertManagerTest, PolicyIsAskedEveryTimeEvenForCertificatesInMemory) {
  auto manager = Manager();
  ASSERT_TRUE(lookup(*manager, ecdsaHello("shop.test")).ok());
  admitted_.clear();
  const Result<CertifiedKeyPtr> got = lookup(*manager, ecdsaHello("shop.test"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Unknown Domain: shop.test");
  EXPECT_EQ(asked_.size(), 2u);
}

TEST_F(CertManagerTest, ValidationHandshakesSkipThePolicy) {
  auto manager = Manager();
  admitted_.clear();
  const std::vector<std::string> acmeOnly = {"acme-tls/1"};

  Result<CertifiedKeyPtr> got = lookup(*manager, ecdsaHello("Shop.Test", acmeOnly));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "acme: no pending validation for shop.test");

  auto validation = CertifiedKey::FromPEM(pki_->validation_pem);
  ASSERT_TRUE(validation.ok());
  manager->PutValidationCertificate("shop.test", validation.value());
  for (const char* sni : {"shop.test", "SHOP.test."}) {
    got = lookup(*manager, ecdsaHello(sni, acmeOnly));
    ASSERT_TRUE(got.ok()) << sni;
    EXPECT_EQ(got.value(), validation.value());
  }
  // acme-tls/1 among other protocols is an ordinary handshake.
  got = lookup(*manager, ecdsaHello("shop.test", {"acme-tls/1", "h2"}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Unknown Domain: shop.test");
  EXPECT_EQ(asked_, std::vector<std::string>{"shop.test"});

  manager->RemoveValidationCertificate("shop.test");
  EXPECT_FALSE(lookup(*manager, ecdsaHello("shop.test", acmeOnly)).ok());
}

TEST_F(CertManagerTest, KindFollowsTheClientAndMemoryServesWithoutTheCache) {
  auto manager = Manager();
  Result<CertifiedKeyPtr> ecdsa = lookup(*manager, ecdsaHello("shop.test"));
  Result<CertifiedKeyPtr> rsa = lookup(*manager, rsaHello("shop.test"));
  ASSERT_TRUE(ecdsa.ok() && rsa.ok());
  EXPECT_TRUE(isEcdsa(ecdsa.value()));
  EXPECT_TRUE(isRsa(rsa.value()));

  std::filesystem::remove_all(cache_.path());
  Result<CertifiedKeyPtr> again = lookup(*manager, rsaHello("shop.test"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), rsa.value());
}

TEST_F(CertManagerTest, ExpiredOrForeignOrDamagedEntriesAreMisses) {
  const auto late = std::chrono::system_clock::now() + std::chrono::hours(24 * 60);
  auto expired = Manager([late] { return late; });
  Result<CertifiedKeyPtr> got = lookup(*expired, ecdsaHello("shop.test"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "acme: no certificate for shop.test and issuance is not available");

  auto manager = Manager();
  admitted_.push_back("other.test");
  // A good certificate that does not cover the name, garbage, and a key of the wrong kind.
  testing::WriteFile(cache_ / CertCacheKey("other.test", KeyKind::kECDSA), pki_->ecdsa_pem);
  testing::WriteFile(cache_ / CertCacheKey("shop.test", KeyKind::kRSA), "not a certificate");
  testing::WriteFile(cache_ / CertCacheKey("new.test", KeyKind::kECDSA), pki_->rsa_pem);
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(lookup(*manager, ecdsaHello("other.test")).ok());
    EXPECT_FALSE(lookup(*manager, rsaHello("shop.test")).ok());
    EXPECT_FALSE(lookup(*manager, ecdsaHello("new.test")).ok());
  }
  // Each damaged entry is logged once; the foreign certificate is not damage.
  EXPECT_EQ(sink_->text.find("other.test"), std::string::npos) << sink_->text;
  const std::string shopLine = "acme: ignoring cache entry shop.test+rsa.pem: certificate: no private key\n";
  const std::string newLine = "acme: ignoring cache entry new.test+ecdsa.pem: certificate: not an ecdsa key\n";
  EXPECT_NE(sink_->text.find(shopLine), std::string::npos) << sink_->text;
  EXPECT_NE(sink_->text.find(newLine), std::string::npos) << sink_->text;
  EXPECT_EQ(std::count(sink_->text.begin(), sink_->text.end(), '\n'), 2) << sink_->text;
}

// What the obtain hook saw and what it answers. The hook runs on the manager's thread.
struct FakeIssuer {
  std::mutex mu;
  std::vector<std::pair<std::string, KeyKind>> calls;
  ObtainResult answer{Error("acme: the CA said no")};

  ObtainHook Hook() {
    return [this](std::string name, KeyKind kind, Deadline) { return obtain(this, std::move(name), kind); };
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }

 private:
  static asio::awaitable<ObtainResult> obtain(FakeIssuer* issuer, std::string name, KeyKind kind) {
    std::lock_guard lock(issuer->mu);
    issuer->calls.emplace_back(name, kind);
    co_return issuer->answer;
  }
};

// A clock that tests move by hand; readable from any thread.
class FakeClock {
 public:
  std::chrono::system_clock::time_point Now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  std::function<std::chrono::system_clock::time_point()> Fn() {
    return [this] { return Now(); };
  }

 private:
  const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  std::atomic<int64_t> offset_{0};
};

TEST_F(CertManagerTest, MissesGoToTheObtainHookAndItsCertificateIsKept) {
  FakeIssuer issuer;
  FakeClock clock;
  auto manager = Manager(clock.Fn(), issuer.Hook());
  admitted_.push_back("new.test.");

  Result<CertifiedKeyPtr> got = lookup(*manager, rsaHello("New.Test."));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "acme: the CA said no");

  issuer.answer = CertifiedKey::FromPEM(pki_->rsa_pem);
  ASSERT_TRUE(issuer.answer.cert.ok());
  clock.Advance(kFailurePause);
  got = lookup(*manager, rsaHello("new.test"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), issuer.answer.cert.value());
  ASSERT_TRUE(lookup(*manager, rsaHello("new.test")).ok());  // from memory now
  const std::vector<std::pair<std::string, KeyKind>> want = {{"new.test", KeyKind::kRSA}, {"new.test", KeyKind::kRSA}};
  EXPECT_EQ(issuer.calls, want);
  // The success says so once, with the certificate's expiry; the failure before it said nothing
  // of the kind.
  const std::regex obtained("acme: obtained the rsa certificate for new\\.test in [0-9.]+(ns|µs|ms|s); it expires " +
                            UtcText(got.value()->NotAfter()) + "\n");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(sink_->text.begin(), sink_->text.end(), obtained), std::sregex_iterator()), 1)
      << sink_->text;

  // Written to the cache, privately, in a form the next process reads back.
  const std::string file = cache_ / CertCacheKey("new.test", KeyKind::kRSA);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto reread = CertifiedKey::FromPEM(testing::ReadFile(file));
  ASSERT_TRUE(reread.ok()) << reread.error().Message();
  EXPECT_EQ(X509_cmp(reread.value()->Leaf(), got.value()->Leaf()), 0);
  EXPECT_EQ(sk_X509_num(reread.value()->Intermediates()), 1);
  auto fresh = Manager();
  EXPECT_TRUE(lookup(*fresh, rsaHello("new.test")).ok());

  // One that does not cover the name is not kept, in memory or in the cache: the next handshake
  // for the name asks the hook again.
  admitted_.push_back("uncovered.test");
  EXPECT_TRUE(lookup(*manager, rsaHello("uncovered.test")).ok());
  EXPECT_TRUE(lookup(*manager, rsaHello("uncovered.test")).ok());
  EXPECT_EQ(issuer.Calls(), 4u);
  EXPECT_NE(sink_->text.find("acme: the certificate obtained for uncovered.test is not issued for it\n"),
            std::string::npos)
      << sink_->text;
  EXPECT_NE(::stat((cache_ / CertCacheKey("uncovered.test", KeyKind::kRSA)).c_str(), &st), 0);
}

TEST_F(CertManagerTest, FailedAttemptsPauseTheNameAndKindForAMinuteOrTheCAsRetryAfter) {
  struct Case {
    std::chrono::seconds retry_after;
    std::chrono::seconds pause;
  } cases[] = {{std::chrono::seconds(0), kFailurePause},
               {std::chrono::seconds(30), kFailurePause},
               {std::chrono::seconds(300), std::chrono::seconds(300)}};
  for (const auto& c : cases) {
    FakeIssuer issuer;
    issuer.answer = ObtainResult(Error("acme: new order for new.test: rateLimited"), c.retry_after);
    FakeClock clock;
    auto manager = Manager(clock.Fn(), issuer.Hook());
    EXPECT_FALSE(lookup(*manager, ecdsaHello("new.test")).ok());
    ASSERT_EQ(issuer.Calls(), 1u);

    clock.Advance(c.pause - std::chrono::seconds(1));
    const Result<CertifiedKeyPtr> paused = lookup(*manager, ecdsaHello("new.test"));
    ASSERT_FALSE(paused.ok());
    EXPECT_EQ(paused.error().Message(), "acme: new order for new.test: rateLimited");
    EXPECT_EQ(issuer.Calls(), 1u) << c.retry_after.count();
    // The other kind has its own attempts.
    EXPECT_FALSE(lookup(*manager, rsaHello("new.test")).ok());
    EXPECT_EQ(issuer.Calls(), 2u);

    clock.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(lookup(*manager, ecdsaHello("new.test")).ok());
    EXPECT_EQ(issuer.Calls(), 3u) << c.retry_after.count();
  }
}

// Issuance that waits until the test opens it; runs on the manager's thread.
struct GatedIssuer {
  std::mutex mu;
  std::vector<std::shared_ptr<asio::steady_timer>> gates;  // one per waiting attempt
  bool open = false;
  int calls = 0;
  CertifiedKeyPtr cert;

  ObtainHook Hook() {
    return [this](const std::string&, KeyKind, Deadline) { return obtain(this); };
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    // The timers go with the messages: they must not outlive the manager's io_context here.
    for (auto& gate : gates) {
      const auto executor = gate->get_executor();
      asio::post(executor, [g = std::move(gate)] { g->cancel(); });
    }
    gates.clear();
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  static asio::awaitable<ObtainResult> obtain(GatedIssuer* self) {
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    bool wait = false;
    {
      std::lock_guard lock(self->mu);
      ++self->calls;
      wait = !self->open;
      if (wait) self->gates.push_back(timer);
    }
    if (wait) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ObtainResult(self->cert);
  }
};

TEST_F(CertManagerTest, ConcurrentMissesShareOneAttemptWithoutHoldingTheirThreads) {
  GatedIssuer issuer;
  auto cert = CertifiedKey::FromPEM(pki_->ecdsa_pem);
  ASSERT_TRUE(cert.ok());
  issuer.cert = cert.value();
  auto manager = Manager(nullptr, issuer.Hook());

  // Every lookup runs on a thread of its own; all of them wait for the one attempt.
  std::vector<std::future<Result<CertifiedKeyPtr>>> lookups;
  for (int i = 0; i < 4; ++i) {
    lookups.push_back(std::async(std::launch::async, [&] { return lookup(*manager, ecdsaHello("new.test")); }));
  }
  ASSERT_TRUE(eventually([&] { return issuer.Calls() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& l : lookups) EXPECT_EQ(l.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Meanwhile a cached name is served at once, and the other kind has an attempt of its own.
  EXPECT_TRUE(lookup(*manager, ecdsaHello("shop.test")).ok());
  auto rsa = std::async(std::launch::async, [&] { return lookup(*manager, rsaHello("new.test")); });
  ASSERT_TRUE(eventually([&] { return issuer.Calls() == 2; }));

  issuer.Open();
  for (auto& l : lookups) {
    const Result<CertifiedKeyPtr> got = l.get();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got.value(), cert.value());
  }
  EXPECT_TRUE(rsa.get().ok());
  EXPECT_EQ(issuer.Calls(), 2);
}

class CertManagerRenewalTest : public CertManagerTest {
 protected:
  // A manager whose renewal timers look at the fake clock every few milliseconds, and whose
  // random numbers are fixed.
  std::unique_ptr<CertManager> RenewingManager(FakeIssuer& issuer, double random) {
    CertManagerSettings s;
    s.cache_dir = cache_.path();
    s.host_policy = [this](std::stop_token, std::string_view host) -> Status {
      std::lock_guard lock(policyMu_);
      for (const auto& a : admitted_)
        if (a == host) return Ok();
      return Error("Unknown Domain: " + std::string(host));
    };
    s.logger = logger_;
    s.clock = clock_.Fn();
    s.random = [random] { return random; };
    s.obtain = issuer.Hook();
    s.renewal_check = std::chrono::milliseconds(5);
    testing::WriteFile(cache_ / CertCacheKey("shop.test", KeyKind::kECDSA), pki_->ecdsa_pem);
    return std::make_unique<CertManager>(std::move(s));
  }

  FakeClock clock_;
};

TEST_F(CertManagerRenewalTest, CertificatesInUseAreRenewedAtExpiryMinusTheMarginAndReplaced) {
  FakeIssuer issuer;
  auto manager = RenewingManager(issuer, 0.5);
  const Result<CertifiedKeyPtr> old = lookup(*manager, ecdsaHello("shop.test"));
  ASSERT_TRUE(old.ok());
  // The test leaf lives 30 days: a margin of 10 days, and half of the one-hour jitter bound.
  const auto due = old.value()->NotAfter() - std::chrono::hours(24 * 10) + std::chrono::minutes(30);
  clock_.Advance(due - clock_.Now() - std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(issuer.Calls(), 0u);

  auto renewed = MakeValidationCertificate("shop.test", "renewed", clock_.Now());
  ASSERT_TRUE(renewed.ok());
  {
    std::lock_guard lock(issuer.mu);
    issuer.answer = ObtainResult(renewed.value());
  }
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return issuer.Calls() == 1; }));
  ASSERT_TRUE(eventually([&] {
    const Result<CertifiedKeyPtr> now = lookup(*manager, ecdsaHello("shop.test"));
    return now.ok() && now.value() == renewed.value();
  }));
  EXPECT_EQ(issuer.calls[0], std::make_pair(std::string("shop.test"), KeyKind::kECDSA));
  const std::regex renewedLine(
      "acme: renewed the ecdsa certificate for shop\\.test in [0-9.]+(ns|µs|ms|s); it expires " +
      UtcText(renewed.value()->NotAfter()) + "\n");
  EXPECT_TRUE(eventually([&] {
    const std::string text = sink_->Text();
    return std::regex_search(text, renewedLine);
  })) << sink_->Text();
  // The replacement goes to the cache for the next process (just after memory).
  EXPECT_TRUE(eventually([&] {
    auto stored = CertifiedKey::FromPEM(testing::ReadFile(cache_ / CertCacheKey("shop.test", KeyKind::kECDSA)));
    return stored.ok() && X509_cmp(stored.value()->Leaf(), renewed.value()->Leaf()) == 0;
  }));
  // Its own renewal lies days ahead: nothing more happens now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(issuer.Calls(), 1u);
}

TEST_F(CertManagerRenewalTest, FailedRenewalsAreRetriedAfterHalfAnHourOrMoreAndStopWithThePolicy) {
  FakeIssuer issuer;
  auto manager = RenewingManager(issuer, 0.5);
  const Result<CertifiedKeyPtr> old = lookup(*manager, ecdsaHello("shop.test"));
  ASSERT_TRUE(old.ok());
  clock_.Advance(old.value()->NotAfter() - std::chrono::hours(24 * 9) - clock_.Now());
  ASSERT_TRUE(eventually([&] { return issuer.Calls() == 1; }));
  // With the random number 0.5: 30 minutes and half of the next 30.
  ASSERT_TRUE(eventually([&] {
    return sink_->Text().find(
               "acme: renewing the ecdsa certificate for shop.test failed: acme: the CA said no; "
               "next attempt in 45m0s\n") != std::string::npos;
  })) << sink_->Text();
  // The old certificate is still served meanwhile.
  const Result<CertifiedKeyPtr> during = lookup(*manager, ecdsaHello("shop.test"));
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during.value(), old.value());

  clock_.Advance(std::chrono::minutes(44));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(issuer.Calls(), 1u);
  clock_.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(eventually([&] { return issuer.Calls() == 2; }));

  // A name the policy dropped is not renewed any more.
  {
    std::lock_guard lock(policyMu_);
    admitted_.clear();
  }
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] {
    return sink_->Text().find("acme: not renewing the ecdsa certificate for shop.test: Unknown Domain: shop.test\n") !=
           std::string::npos;
  })) << sink_->Text();
  clock_.Advance(std::chrono::hours(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(issuer.Calls(), 2u);
}

}  // namespace
}  // namespace velanx::platform::acme
