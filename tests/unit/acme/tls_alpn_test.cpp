#include "platform/acme/tls_alpn.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::platform::acme {
namespace {

constexpr const char* kKeyAuthorization =
    "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.2FPtKTDpW0_EIcxwBmElXIAp2ZcD2ExSBix8nTHtcM0";
// sha256sum of the key authorization above.
constexpr unsigned char kDigest[32] = {0xa3, 0x05, 0x1f, 0x5c, 0x8a, 0x30, 0xf3, 0x28, 0x1c, 0x9c, 0xd4,
                                       0x9d, 0x8d, 0xe9, 0xe0, 0x3c, 0x3e, 0x94, 0x51, 0x26, 0xdb, 0x79,
                                       0xb8, 0x67, 0x7b, 0xc5, 0xb0, 0x0a, 0x82, 0x6d, 0x39, 0xb2};

TEST(ValidationCertificateTest, CarriesTheNameAndTheCriticalDigestExtensionExactly) {
  const auto now = std::chrono::system_clock::now();
  auto made = MakeValidationCertificate("shop.example", kKeyAuthorization, now);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  X509* cert = made.value()->Leaf();

  // The extension: critical, and its value is the DER OCTET STRING around the digest.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  const int at = X509_get_ext_by_OBJ(cert, oid, -1);
  ASSERT_GE(at, 0);
  EXPECT_EQ(X509_get_ext_by_OBJ(cert, oid, at), -1) << "only once";
  ASN1_OBJECT_free(oid);
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<size_t>(ASN1_STRING_length(value)));
  EXPECT_EQ(bytes, std::string("\x04\x20", 2) + std::string(reinterpret_cast<const char*>(kDigest), 32));

  // Exactly one subjectAltName entry: the name, as a DNS name.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                        static_cast<size_t>(ASN1_STRING_length(name->d.dNSName))),
            "shop.example");
  GENERAL_NAMES_free(names);

  // Self-signed with its own key, valid now.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_verify(cert, made.value()->Key()), 1);
  EXPECT_TRUE(made.value()->ValidFor("shop.example", now));
  EXPECT_FALSE(made.value()->ValidFor("other.example", now));
}

TEST(ValidationCertificateTest, OpenSSLReadsTheExtensionAsCritical) {
  auto made = MakeValidationCertificate("a.test", "token.thumb", std::chrono::system_clock::now());
  ASSERT_TRUE(made.ok());
  testing::TempDir dir;
  testing::WriteFile(dir / "v.pem", made.value()->ToPEM());
  const auto r = testing::Run({"openssl", "x509", "-in", dir / "v.pem", "-noout", "-text"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1.3.6.1.5.5.7.1.31: critical"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DNS:a.test\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ASN1 OID: prime256v1"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velanx::platform::acme
