#include "platform/acme/jws.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <nlohmann/json.hpp>

namespace velanx::platform::acme {
namespace {

using json = nlohmann::json;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest.data()), len);
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1";
}

// A coordinate of the public point, left-padded to 32 bytes.
std::string coordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return {};
  Owned<BIGNUM> bn(raw);
  std::string out(32, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32) return {};
  return out;
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> DecodeBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) return Error("base64url: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = decodeChar(c);
    if (v < 0) return Error("base64url: bad character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over must be zero, or two encodings would decode alike.
  if ((acc & ((1u << bits) - 1)) != 0) return Error("base64url: stray bits");
  return out;
}

Result<std::shared_ptr<const AccountKey>> AccountKey::Make(net::EvpPkeyPtr key) {
  if (!key || !isP256(key.get())) return Error("account key: not an ECDSA P-256 key");
  const std::string x = coordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  const std::string y = coordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  ERR_clear_error();
  if (x.empty() || y.empty()) return Error("account key: cannot read the public key");
  std::shared_ptr<AccountKey> k(new AccountKey());
  k->key_ = std::move(key);
  // Built by hand: the thumbprint hashes exactly these bytes, members sorted, no white space.
  k->jwk_ = R"({"crv":"P-256","kty":"EC","x":")" + Base64Url(x) + R"(","y":")" + Base64Url(y) + R"("})";
  k->thumbprint_ = Base64Url(sha256(k->jwk_));
  return std::shared_ptr<const AccountKey>(std::move(k));
}

Result<std::shared_ptr<const AccountKey>> AccountKey::Generate() {
  net::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  ERR_clear_error();
  if (!key) return Error("account key: cannot generate a key");
  return Make(std::move(key));
}

Result<std::shared_ptr<const AccountKey>> AccountKey::FromPEM(std::string_view pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("account key: out of memory");
  net::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  ERR_clear_error();
  if (!key) return Error("account key: no private key");
  return Make(std::move(key));
}

std::string AccountKey::ToPEM() const {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Result<std::string> AccountKey::Sign(std::string_view data) const {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  bool ok =
      ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  std::string der(len, '\0');
  ok = ok && EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    return Error("jws: signing failed");
  }
  // OpenSSL gives a DER ECDSA-Sig-Value; JWS wants the two integers side by side.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    ERR_clear_error();
    return Error("jws: malformed signature");
  }
  return raw;
}

Result<std::string> SignJWS(const AccountKey& key, std::string_view kid, std::string_view nonce, std::string_view url,
                            std::string_view payload) {
  json header = json::object();
  header["alg"] = "ES256";
  if (kid.empty()) {
    header["jwk"] = json::parse(key.Jwk());
  } else {
    header["kid"] = std::string(kid);
  }
  header["nonce"] = std::string(nonce);
  header["url"] = std::string(url);
  // Texts from the outside (nonce, URLs) may hold invalid UTF-8; replace it rather than throw.
  const std::string protectedPart = Base64Url(header.dump(-1, ' ', false, json::error_handler_t::replace));
  const std::string payloadPart = Base64Url(payload);
  Result<std::string> signature = key.Sign(protectedPart + "." + payloadPart);
  if (!signature.ok()) return signature.error();
  json jws = {{"protected", protectedPart}, {"payload", payloadPart}, {"signature", Base64Url(signature.value())}};
  return jws.dump();
}

std::string KeyAuthorization(std::string_view token, const AccountKey& key) {
  return std::string(token) + "." + key.Thumbprint();
}

}  // namespace velanx::platform::acme
