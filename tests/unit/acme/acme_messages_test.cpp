#include "platform/acme/acme_messages.h"

#include <gtest/gtest.h>

namespace velanx::platform::acme {
namespace {

using namespace std::chrono_literals;

TEST(AcmeMessagesTest, Directory) {
  auto dir = ParseDirectory(R"({
    "keyChange": "https://ca.test/rollover-account-key",
    "meta": {"externalAccountRequired": false, "termsOfService": "data:text/plain,Do%20what%20thou%20wilt"},
    "newAccount": "https://ca.test/sign-me-up", "newNonce": "https://ca.test/nonce-plz",
    "newOrder": "https://ca.test/order-plz", "revokeCert": "https://ca.test/revoke-cert"})");
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(dir.value().new_nonce, "https://ca.test/nonce-plz");
  EXPECT_EQ(dir.value().new_account, "https://ca.test/sign-me-up");
  EXPECT_EQ(dir.value().new_order, "https://ca.test/order-plz");
  EXPECT_EQ(dir.value().terms_of_service, "data:text/plain,Do%20what%20thou%20wilt");

  for (const char* bad : {R"({"newNonce": "a", "newAccount": "b"})",
                          R"({"newNonce": "a", "newAccount": "b", "newOrder": 7})", "[]", "", "{", "null"}) {
    EXPECT_FALSE(ParseDirectory(bad).ok()) << bad;
  }
}

TEST(AcmeMessagesTest, OrderWithItsErrorAndOnlyTextAuthorizations) {
  auto order = ParseOrder(R"({"status": "invalid", "expires": "2030-01-01T00:00:00Z",
    "identifiers": [{"type": "dns", "value": "a.test"}],
    "authorizations": ["https://ca.test/authz/1", 5, null, "https://ca.test/authz/2"],
    "finalize": "https://ca.test/finalize/9",
    "error": {"type": "urn:ietf:params:acme:error:caa", "detail": "CAA forbids", "status": 403}})");
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order.value().status, "invalid");
  EXPECT_EQ(order.value().authorizations,
            (std::vector<std::string>{"https://ca.test/authz/1", "https://ca.test/authz/2"}));
  EXPECT_EQ(order.value().finalize, "https://ca.test/finalize/9");
  EXPECT_EQ(order.value().certificate, "");
  ASSERT_TRUE(order.value().error.has_value());
  EXPECT_TRUE(order.value().error->Is("caa"));
  EXPECT_EQ(order.value().error->status, 403);

  EXPECT_FALSE(ParseOrder(R"({"authorizations": []})").ok());
  EXPECT_FALSE(ParseOrder(R"({"status": ["valid"]})").ok());
}

TEST(AcmeMessagesTest, AuthorizationAndChallenges) {
  auto authz = ParseAuthorization(R"({"status": "pending", "identifier": {"type": "dns", "value": "a.test"},
    "challenges": [
      {"type": "http-01", "url": "https://ca.test/chal/h", "token": "t1", "status": "pending"},
      "junk",
      {"type": "tls-alpn-01", "url": "https://ca.test/chal/t", "token": "t2", "status": "invalid",
       "error": {"type": "urn:ietf:params:acme:error:tls", "detail": "no cert"}}]})");
  ASSERT_TRUE(authz.ok());
  EXPECT_EQ(authz.value().identifier_type, "dns");
  EXPECT_EQ(authz.value().identifier_value, "a.test");
  EXPECT_FALSE(authz.value().wildcard);
  ASSERT_EQ(authz.value().challenges.size(), 2u);
  const Challenge& tls = authz.value().challenges[1];
  EXPECT_EQ(tls.type, "tls-alpn-01");
  EXPECT_EQ(tls.url, "https://ca.test/chal/t");
  EXPECT_EQ(tls.token, "t2");
  ASSERT_TRUE(tls.error.has_value());
  EXPECT_EQ(tls.error->Text(), "urn:ietf:params:acme:error:tls: no cert");

  auto challenge = ParseChallenge(R"({"type": "tls-alpn-01", "status": "processing", "token": "x", "url": "u"})");
  ASSERT_TRUE(challenge.ok());
  EXPECT_EQ(challenge.value().status, "processing");
  EXPECT_FALSE(ParseAuthorization(R"({"identifier": {}})").ok());
}

TEST(AcmeMessagesTest, ProblemTextNamesTypeDetailAndSubproblems) {
  struct Case {
    std::string body;
    std::string text;  // empty: not a problem document
  } cases[] = {
      {R"({"type": "urn:ietf:params:acme:error:badNonce", "detail": "JWS has an invalid anti-replay nonce"})",
       "urn:ietf:params:acme:error:badNonce: JWS has an invalid anti-replay nonce"},
      {R"({"type": "urn:ietf:params:acme:error:rejectedIdentifier"})", "urn:ietf:params:acme:error:rejectedIdentifier"},
      {R"({"type": "urn:ietf:params:acme:error:compound", "detail": "two things",
           "subproblems": [{"type": "urn:ietf:params:acme:error:caa", "detail": "no", "identifier": {"type": "dns", "value": "a.test"}},
                           {"type": "urn:ietf:params:acme:error:dns"}, 3]})",
       "urn:ietf:params:acme:error:compound: two things; a.test: urn:ietf:params:acme:error:caa: no; "
       "urn:ietf:params:acme:error:dns"},
      {R"({"detail": "no type"})", ""},
      {"<html>Bad Gateway</html>", ""},
  };
  for (const auto& c : cases) {
    Result<Problem> p = ParseProblem(c.body);
    if (c.text.empty()) {
      EXPECT_FALSE(p.ok()) << c.body;
    } else {
      ASSERT_TRUE(p.ok()) << c.body;
      EXPECT_EQ(p.value().Text(), c.text);
    }
  }
  Problem p;
  p.type = "urn:ietf:params:acme:error:badNonce";
  EXPECT_TRUE(p.Is("badNonce"));
  EXPECT_FALSE(p.Is("Nonce"));
  p.type = "badNonce";
  EXPECT_FALSE(p.Is("badNonce"));
}

TEST(AcmeMessagesTest, RetryAfterInSecondsOrAsADate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> delay;
  } cases[] = {
      {"120", 120s},
      {" 7 ", 7s},
      {"0", 0s},
      {"99999999999999999999", std::chrono::hours(24 * 7)},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0s},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.delay) << c.value;
}

}  // namespace
}  // namespace velanx::platform::acme
