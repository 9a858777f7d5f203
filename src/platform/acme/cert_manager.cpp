#include "platform/acme/cert_manager.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>

#include "platform/acme/host_name.h"
#include "platform/text/format.h"

namespace velanx::platform::acme {
namespace {

using net::CertifiedKeyPtr;

bool isKeyOfKind(EVP_PKEY* key, KeyKind kind) {
  if (kind == KeyKind::kRSA) return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1";
}

bool hasDotInside(std::string_view name) {
  const size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return false;
  const size_t last = name.find_last_not_of('.');
  return name.substr(first, last - first + 1).find('.') != std::string_view::npos;
}

}  // namespace

std::string_view KeyKindName(KeyKind kind) { return kind == KeyKind::kECDSA ? "ecdsa" : "rsa"; }

std::string CertCacheKey(std::string_view name, KeyKind kind) {
  // '+' never occurs in a lookup-form name, so the two kinds cannot collide with other names.
  return std::string(name) + "+" + std::string(KeyKindName(kind)) + ".pem";
}

CertManager::CertManager(CertManagerSettings settings) : settings_(std::move(settings)), cache_(settings_.cache_dir) {}

std::chrono::system_clock::time_point CertManager::Now() const {
  return settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
}

void CertManager::PutValidationCertificate(std::string name, CertifiedKeyPtr cert) {
  std::lock_guard lock(mu_);
  validations_[std::move(name)] = std::move(cert);
}

void CertManager::RemoveValidationCertificate(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = validations_.find(name); it != validations_.end()) validations_.erase(it);
}

Status CertManager::PutCertificate(std::string_view name, KeyKind kind, CertifiedKeyPtr cert) {
  const std::string key = CertCacheKey(name, kind);
  const std::string pem = cert->ToPEM();
  {
    std::lock_guard lock(mu_);
    certs_[key] = std::move(cert);
    if (auto it = reported_.find(key); it != reported_.end()) reported_.erase(it);
  }
  if (pem.empty()) return Error(text::Format("acme: cannot encode the certificate for %s", name));
  return cache_.Put(key, pem);
}

CertifiedKeyPtr CertManager::CachedCertificate(std::string_view name, KeyKind kind) {
  const std::string key = CertCacheKey(name, kind);
  const auto now = Now();
  {
    std::lock_guard lock(mu_);
    if (auto it = certs_.find(key); it != certs_.end()) {
      if (it->second->ValidFor(name, now)) return it->second;
      certs_.erase(it);
    }
  }

  Result<std::optional<std::string>> stored = cache_.Get(key);
  Result<CertifiedKeyPtr> cert = Error("");
  if (!stored.ok()) {
    cert = stored.error();
  } else if (!stored.value()) {
    return nullptr;
  } else {
    cert = net::CertifiedKey::FromPEM(*stored.value());
    if (cert.ok() && !isKeyOfKind(cert.value()->Key(), kind)) {
      cert = Error(text::Format("certificate: not an %s key", KeyKindName(kind)));
    }
  }
  if (!cert.ok()) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = reported_.insert(key).second;
    }
    if (first) settings_.logger.get().Printf("acme: ignoring cache entry %s: %v", key, cert.error());
    return nullptr;
  }
  // An expired entry, or one for other names, is simply not usable; a new one will replace it.
  if (!cert.value()->ValidFor(name, now)) return nullptr;
  std::lock_guard lock(mu_);
  certs_[key] = cert.value();
  return cert.value();
}

boost::asio::awaitable<Result<CertifiedKeyPtr>> CertManager::GetCertificate(net::ClientHello hello) {
  const std::string& sni = hello.server_name;
  if (sni.empty()) co_return Error("missing server name");
  if (!hasDotInside(sni)) co_return Error(text::Format("server name %q has no dot", sni));

  Result<std::string> lookup = ToLookupName(sni);
  if (!lookup.ok()) co_return lookup.error();
  std::string name = std::move(lookup).value();

  if (hello.alpn.size() == 1 && hello.alpn[0] == kAcmeTLSProtocol) {
    if (name.back() == '.') name.pop_back();
    std::lock_guard lock(mu_);
    if (auto it = validations_.find(name); it != validations_.end()) co_return it->second;
    co_return Error(text::Format("acme: no pending validation for %s", name));
  }

  // The policy sees every handshake, so a name it drops loses HTTPS at once, cached or not.
  if (settings_.host_policy) {
    if (Status admitted = settings_.host_policy(std::stop_token(), name); !admitted) co_return admitted.error();
  }
  if (name.back() == '.') name.pop_back();

  const KeyKind kind = net::SupportsECDSA(hello) ? KeyKind::kECDSA : KeyKind::kRSA;
  if (CertifiedKeyPtr cert = CachedCertificate(name, kind)) co_return cert;

  if (!settings_.obtain) {
    co_return Error(text::Format("acme: no certificate for %s and issuance is not available", name));
  }
  Result<CertifiedKeyPtr> obtained = co_await settings_.obtain(name, kind);
  if (!obtained.ok()) co_return obtained.error();
  if (!obtained.value()) co_return Error(text::Format("acme: no certificate obtained for %s", name));
  if (Status stored = PutCertificate(name, kind, obtained.value()); !stored) {
    settings_.logger.get().Printf("acme: %v", stored.error());
  }
  co_return obtained.value();
}

}  // namespace velanx::platform::acme
