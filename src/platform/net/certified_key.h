// A private key with its certificate chain, ready to be served in TLS handshakes.
//
// A CertifiedKey is immutable once made and shared as CertifiedKeyPtr between threads and
// connections; the OpenSSL objects it owns are reference-counted, so a handshake that takes them
// keeps them alive on its own. The PEM form is the key (PKCS#8) followed by the chain, leaf first.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace velanx::platform::net {

struct OpenSSLFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSSLFree>;  // owns the certificates too
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSSLFree>;

class CertifiedKey {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Takes a key and its chain (leaf first, at least the leaf). Fails when the leaf's public key
  // is not the key's or a validity time cannot be read.
  static Result<std::shared_ptr<const CertifiedKey>> Make(EvpPkeyPtr key, std::vector<X509Ptr> chain);
  // Reads the PEM form: one private key, then one or more certificates. Anything else fails.
  static Result<std::shared_ptr<const CertifiedKey>> FromPEM(std::string_view pem);

  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  std::string ToPEM() const;

  EVP_PKEY* Key() const { return key_.get(); }
  X509* Leaf() const { return leaf_.get(); }
  // The certificates after the leaf, as OpenSSL wants them for a handshake; never null.
  STACK_OF(X509) * Intermediates() const { return intermediates_.get(); }
  TimePoint NotBefore() const { return notBefore_; }
  TimePoint NotAfter() const { return notAfter_; }

  // Inside the validity period and issued for the host name (DNS name rules, wildcards allowed).
  bool ValidFor(std::string_view host, TimePoint now) const;
  // Inside the validity period.
  bool ValidAt(TimePoint now) const { return now >= notBefore_ && now < notAfter_; }
  // Issued for the host name (DNS name rules, wildcards allowed).
  bool IssuedFor(std::string_view host) const;

 private:
  CertifiedKey() = default;

  EvpPkeyPtr key_;
  X509Ptr leaf_;
  X509StackPtr intermediates_;
  TimePoint notBefore_;
  TimePoint notAfter_;
};

using CertifiedKeyPtr = std::shared_ptr<const CertifiedKey>;

}  // namespace velanx::platform::net
