#include "platform/acme/jws.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

namespace velanx::platform::acme {
namespace {

using json = nlohmann::json;

// A fixed key, with its JWK and RFC 7638 thumbprint worked out with other tools.
constexpr const char* kKeyPEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgnuyZ3QK/eNXpdY/Q\n"
    "REgNdq2A29IdSNLJ/Qoq8IUZ6iChRANCAAQdxgM3gltCWoYgsE1dg2sVMc0VJ1Tz\n"
    "xNR5bJ6sYqauTG7WtPkzQn4Loc0x2EIAQqCSspLK7Qd0BSMT761+vpx+\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kJwk = R"({"crv":"P-256","kty":"EC","x":"HcYDN4JbQlqGILBNXYNrFTHNFSdU88TUeWyerGKmrkw",)"
                             R"("y":"bta0-TNCfguhzTHYQgBCoJKyksrtB3QFIxPvrX6-nH4"})";
constexpr const char* kThumbprint = "2FPtKTDpW0_EIcxwBmElXIAp2ZcD2ExSBix8nTHtcM0";

std::string decode(const json& jws, const char* member) {
  Result<std::string> d = DecodeBase64Url(jws.at(member).get<std::string>());
  EXPECT_TRUE(d.ok()) << member;
  return d.ok() ? d.value() : std::string();
}

// Verifies an ES256 JWS with a public key rebuilt from a JWK, the way a CA does.
bool verifyWithJwk(const json& jws, const json& jwk) {
  const std::string x = DecodeBase64Url(jwk.at("x").get<std::string>()).value();
  const std::string y = DecodeBase64Url(jwk.at("y").get<std::string>()).value();
  if (x.size() != 32 || y.size() != 32) return false;
  const std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  const bool built = EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!built) return false;

  const std::string sig = decode(jws, "signature");
  bool ok = false;
  if (sig.size() == 64) {
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(s, &der);
    const std::string input = jws.at("protected").get<std::string>() + "." + jws.at("payload").get<std::string>();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, der, static_cast<size_t>(derLen), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
  }
  EVP_PKEY_free(key);
  return ok;
}

TEST(Base64UrlTest, EncodesWithoutPaddingAndDecodesStrictly) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(Base64Url(bytes), text);
    Result<std::string> back = DecodeBase64Url(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back.value(), bytes);
  }
  for (const char* bad : {"Zg==", "Z", "Zh", "a+b/", "Zm9v\n"}) EXPECT_FALSE(DecodeBase64Url(bad).ok()) << bad;
}

TEST(AccountKeyTest, JwkAndThumbprintOfAKnownKey) {
  auto key = AccountKey::FromPEM(kKeyPEM);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key.value()->Jwk(), kJwk);
  EXPECT_EQ(key.value()->Thumbprint(), kThumbprint);
  EXPECT_EQ(KeyAuthorization("tok-123", *key.value()), std::string("tok-123.") + kThumbprint);

  // The cached form reads back as the same key.
  auto again = AccountKey::FromPEM(key.value()->ToPEM());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->Jwk(), kJwk);
}

TEST(AccountKeyTest, OnlyP256KeysAreAccountKeys) {
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  ASSERT_NE(p384, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, p384, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(p384);

  for (const std::string& text : {pem, std::string("garbage"), std::string()}) {
    EXPECT_FALSE(AccountKey::FromPEM(text).ok()) << text;
  }
}

TEST(SignJWSTest, SignaturesVerifyAgainstTheJwkAndHeadersCarryWhatTheCANeeds) {
  auto generated = AccountKey::Generate();
  ASSERT_TRUE(generated.ok());
  const AccountKey& key = *generated.value();
  const json jwk = json::parse(key.Jwk());

  struct Case {
    std::string kid;
    std::string payload;
  } cases[] = {
      {"", R"({"termsOfServiceAgreed":true})"},             // newAccount: the key itself
      {"https://ca.test/acct/7", R"({"identifiers":[]})"},  // everything later: the account URL
      {"https://ca.test/acct/7", ""},                       // POST-as-GET
  };
  for (const auto& c : cases) {
    // Enough signatures that some r or s have leading zero bytes, which must stay in.
    for (int i = 0; i < 64; ++i) {
      Result<std::string> signed_ = SignJWS(key, c.kid, "nonce-" + std::to_string(i), "https://ca.test/x", c.payload);
      ASSERT_TRUE(signed_.ok());
      const json jws = json::parse(signed_.value());
      EXPECT_EQ(jws.size(), 3u);
      ASSERT_EQ(decode(jws, "signature").size(), 64u);
      ASSERT_TRUE(verifyWithJwk(jws, jwk)) << signed_.value();
      EXPECT_EQ(decode(jws, "payload"), c.payload);
      if (i > 0) continue;

      const json header = json::parse(decode(jws, "protected"));
      EXPECT_EQ(header.at("alg"), "ES256");
      EXPECT_EQ(header.at("nonce"), "nonce-0");
      EXPECT_EQ(header.at("url"), "https://ca.test/x");
      if (c.kid.empty()) {
        EXPECT_EQ(header.at("jwk"), jwk);
        EXPECT_FALSE(header.contains("kid"));
      } else {
        EXPECT_EQ(header.at("kid"), c.kid);
        EXPECT_FALSE(header.contains("jwk"));
      }
      // Any change to what was signed breaks the signature.
      json forged = jws;
      forged["payload"] = Base64Url(c.payload + " ");
      EXPECT_FALSE(verifyWithJwk(forged, jwk));
    }
  }
}

}  // namespace
}  // namespace velanx::platform::acme
