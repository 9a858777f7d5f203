// JSON Web Signatures as ACME uses them: ES256 over an account key on curve P-256, in the
// flattened JSON form, with the JWK or the account URL ("kid") in the protected header.
//
// An AccountKey is immutable once made and may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/certified_key.h"

namespace velanx::platform::acme {

// Base64url without padding.
std::string Base64Url(std::string_view bytes);
// Decodes Base64url without padding; any other character, or padding, fails.
Result<std::string> DecodeBase64Url(std::string_view text);

class AccountKey {
 public:
  // A fresh P-256 key.
  static Result<std::shared_ptr<const AccountKey>> Generate();
  // The PEM form (PKCS#8) made by ToPEM; a key of another kind or curve fails.
  static Result<std::shared_ptr<const AccountKey>> FromPEM(std::string_view pem);

  std::string ToPEM() const;

  // The public key as a JWK with its members in the order RFC 7638 hashes them:
  // {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
  const std::string& Jwk() const { return jwk_; }
  // Base64url of the SHA-256 of Jwk(): the thumbprint that key authorizations end with.
  const std::string& Thumbprint() const { return thumbprint_; }
  EVP_PKEY* Key() const { return key_.get(); }

  // The ES256 signature of the bytes: r and s, 32 bytes each, big-endian.
  Result<std::string> Sign(std::string_view data) const;

 private:
  static Result<std::shared_ptr<const AccountKey>> Make(net::EvpPkeyPtr key);
  net::EvpPkeyPtr key_;
  std::string jwk_;
  std::string thumbprint_;
};

// A JWS in flattened JSON form for one ACME request. kid empty: the JWK goes into the header
// (newAccount); otherwise the account URL does. payload empty: a POST-as-GET.
Result<std::string> SignJWS(const AccountKey& key, std::string_view kid, std::string_view nonce, std::string_view url,
                            std::string_view payload);

// token "." thumbprint: what a challenge proves control with.
std::string KeyAuthorization(std::string_view token, const AccountKey& key);

}  // namespace velanx::platform::acme
