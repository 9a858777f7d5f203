#include "platform/acme/cert_manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>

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
  void Write(std::string_view record) override { text += record; }
  std::string text;
};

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
      asked_.emplace_back(host);
      for (const auto& a : admitted_)
        if (a == host) return Ok();
      return Error("Unknown Domain: " + std::string(host));
    };
    s.logger = logger_;
    s.clock = std::move(clock);
    s.obtain = std::move(obtain);
    return std::make_unique<CertManager>(std::move(s));
  }

  static testing::TempDir* pkiDir_;
  static testing::TestPki* pki_;
  testing::TempDir cache_;
  std::vector<std::string> admitted_ = {"shop.test", "shop.test.", "xn--bcher-kva.test", "new.test"};
  std::vector<std::string> asked_;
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

// What the obtain hook saw and what it answers.
struct FakeIssuer {
  std::vector<std::pair<std::string, KeyKind>> calls;
  Result<CertifiedKeyPtr> answer = Error("acme: the CA said no");
};

asio::awaitable<Result<CertifiedKeyPtr>> fakeObtain(FakeIssuer* issuer, std::string name, KeyKind kind) {
  issuer->calls.emplace_back(name, kind);
  co_return issuer->answer;
}

TEST_F(CertManagerTest, MissesGoToTheObtainHookAndItsCertificateIsKept) {
  FakeIssuer issuer;
  auto manager = Manager(
      nullptr, [&issuer](std::string name, KeyKind kind) { return fakeObtain(&issuer, std::move(name), kind); });
  admitted_.push_back("new.test.");

  Result<CertifiedKeyPtr> got = lookup(*manager, rsaHello("New.Test."));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "acme: the CA said no");

  issuer.answer = CertifiedKey::FromPEM(pki_->rsa_pem);
  ASSERT_TRUE(issuer.answer.ok());
  got = lookup(*manager, rsaHello("new.test"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), issuer.answer.value());
  ASSERT_TRUE(lookup(*manager, rsaHello("new.test")).ok());  // from memory now
  const std::vector<std::pair<std::string, KeyKind>> want = {{"new.test", KeyKind::kRSA}, {"new.test", KeyKind::kRSA}};
  EXPECT_EQ(issuer.calls, want);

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
}

}  // namespace
}  // namespace velanx::platform::acme
