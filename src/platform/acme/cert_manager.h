// The certificate manager, handshake side: which certificate a TLS handshake gets.
//
// For each ClientHello, in this order:
//  1. no server name, or a name with no dot once leading and trailing dots are trimmed: refused;
//  2. the name is brought to its ASCII lookup form (ToLookupName); failure refuses;
//  3. a client offering exactly the one protocol "acme-tls/1" is an ACME TLS-ALPN-01 validation:
//     it gets the validation certificate registered for the name, or is refused; the host policy
//     is not asked;
//  4. the host policy is asked, every time, with the lookup form (a trailing dot still on); its
//     error refuses the handshake with the error's own text;
//  5. the trailing dot goes; clients able to verify ECDSA P-256 get the name's ECDSA certificate,
//     others its RSA one (kept and obtained separately);
//  6. a valid certificate in memory, else in the directory cache, is used;
//  7. otherwise the obtain hook is asked for one, and what it returns is kept in memory and in
//     the cache. Without a hook the handshake is refused.
// A cache entry that cannot be read as a certificate of its kind counts as missing; it is logged
// once per entry.
//
// Cache entries are "<name>+ecdsa.pem" and "<name>+rsa.pem", each the PEM form of a CertifiedKey
// (private key, then the chain, leaf first).
//
// Thread-safety: every method may be called from any thread at the same time. The host policy
// and the obtain hook are called on the handshake's thread, without the manager's lock held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acme/dir_cache.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/certificate_provider.h"
#include "platform/net/certified_key.h"
#include "platform/net/client_hello.h"

namespace velanx::platform::acme {

enum class KeyKind { kECDSA, kRSA };

// "ecdsa" or "rsa".
std::string_view KeyKindName(KeyKind kind);

// The cache entry that holds the certificate of one kind for a name in lookup form.
std::string CertCacheKey(std::string_view name, KeyKind kind);

// Admits a name (no error) or refuses it with an error whose text ends up in the log. The token
// is there for policies that could wait; the manager never requests a stop.
using HostPolicy = std::function<Status(std::stop_token ctx, std::string_view host)>;

// Obtains a new certificate for a name (lookup form, no trailing dot) and key kind; runs on the
// handshake's executor and may take minutes.
using ObtainHook = std::function<boost::asio::awaitable<Result<net::CertifiedKeyPtr>>(std::string name, KeyKind kind)>;

struct CertManagerSettings {
  std::string cache_dir;
  HostPolicy host_policy;  // null admits every name
  // The protocols the TLS side should offer; "acme-tls/1" must be among them for validations.
  std::vector<std::string> alpn{"h2", "http/1.1", "acme-tls/1"};
  std::reference_wrapper<log::Logger> logger = log::Std();
  std::function<std::chrono::system_clock::time_point()> clock;  // null: the system clock
  ObtainHook obtain;                                             // null: a missing certificate is refused
};

inline constexpr std::string_view kAcmeTLSProtocol = "acme-tls/1";

class CertManager final : public net::CertificateProvider {
 public:
  explicit CertManager(CertManagerSettings settings);

  boost::asio::awaitable<Result<net::CertifiedKeyPtr>> GetCertificate(net::ClientHello hello) override;

  // Validation certificates, by name in lookup form without a trailing dot. While registered,
  // every validation handshake for the name gets it; registering again replaces it.
  void PutValidationCertificate(std::string name, net::CertifiedKeyPtr cert);
  void RemoveValidationCertificate(std::string_view name);

  // Keeps a certificate for handshakes: in memory at once, and in the cache. An error means only
  // that the cache could not be written.
  Status PutCertificate(std::string_view name, KeyKind kind, net::CertifiedKeyPtr cert);

  // A valid certificate of this kind for the name from memory or the cache; null when none.
  net::CertifiedKeyPtr CachedCertificate(std::string_view name, KeyKind kind);

  const std::vector<std::string>& Alpn() const { return settings_.alpn; }
  const DirCache& Cache() const { return cache_; }
  std::chrono::system_clock::time_point Now() const;

 private:
  CertManagerSettings settings_;
  DirCache cache_;
  std::mutex mu_;
  std::map<std::string, net::CertifiedKeyPtr, std::less<>> certs_;        // by cache key
  std::map<std::string, net::CertifiedKeyPtr, std::less<>> validations_;  // by name
  std::set<std::string, std::less<>> reported_;                           // unreadable entries logged
};

}  // namespace velanx::platform::acme
