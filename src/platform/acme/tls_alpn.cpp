#include "platform/acme/tls_alpn.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace velanx::platform::acme {
namespace {

struct Free {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

bool addExtension(X509* cert, X509_EXTENSION* ext) { return ext != nullptr && X509_add_ext(cert, ext, -1) == 1; }

}  // namespace

Result<net::CertifiedKeyPtr> MakeValidationCertificate(std::string_view name, std::string_view keyAuthorization,
                                                       std::chrono::system_clock::time_point now) {
  const std::string host(name);
  // The extension's value is itself DER: an OCTET STRING (tag 4, length 32) around the digest.
  std::array<unsigned char, 34> value{0x04, 0x20};
  unsigned int digestLen = 0;
  if (EVP_Digest(keyAuthorization.data(), keyAuthorization.size(), value.data() + 2, &digestLen, EVP_sha256(),
                 nullptr) != 1 ||
      digestLen != 32) {
    ERR_clear_error();
    return Error("acme: cannot hash the key authorization");
  }

  net::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  net::X509Ptr cert(X509_new());
  Owned<BIGNUM> serial(BN_new());
  Owned<ASN1_OBJECT> oid(OBJ_txt2obj(kAcmeIdentifierOID, 1));
  Owned<ASN1_OCTET_STRING> octets(ASN1_OCTET_STRING_new());
  bool ok = key && cert && serial && oid && octets && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())) == 1;
  time_t t = std::chrono::system_clock::to_time_t(now);
  ok = ok && X509_time_adj_ex(X509_getm_notBefore(cert.get()), -1, 0, &t) != nullptr &&
       X509_time_adj_ex(X509_getm_notAfter(cert.get()), 7, 0, &t) != nullptr;
  X509_NAME* subject = ok ? X509_get_subject_name(cert.get()) : nullptr;
  ok = ok && subject != nullptr &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
  const std::string san = "DNS:" + host;
  if (ok) {
    Owned<X509_EXTENSION> sanExt(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
    Owned<X509_EXTENSION> acmeExt(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, octets.get()));
    ok = addExtension(cert.get(), sanExt.get()) && addExtension(cert.get(), acmeExt.get()) &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  }
  ERR_clear_error();
  if (!ok) return Error("acme: cannot make the validation certificate for " + host);
  std::vector<net::X509Ptr> chain;
  chain.push_back(std::move(cert));
  return net::CertifiedKey::Make(std::move(key), std::move(chain));
}

}  // namespace velanx::platform::acme
