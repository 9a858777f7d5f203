// The certificate manager: which certificate a TLS handshake gets, and where certificates come
// from.
//
// For each ClientHello, in this order:
//  1. no server name, or a name with no dot once leading and trailing dots are trimmed: refused;
//  2. the name is brought to its ASCII lookup form (ToLookupName); failure refuses;
//  3. a client offering exactly the one protocol "acme-tls/1" is an ACME TLS-ALPN-01 validation:
//     it gets the validation certificate registered for the name (in a cluster: else the one
//     another node published, see CertManagerSettings::coordinator), or is refused; the host
//     policy is not asked;
//  4. the host policy is asked, every time, with the lookup form (a trailing dot still on); its
//     error refuses the handshake with the error's own text;
//  5. the trailing dot goes; clients able to verify ECDSA P-256 get the name's ECDSA certificate,
//     others its RSA one (kept and obtained separately);
//  6. a valid certificate in memory, else in the directory cache, is used;
//  7. otherwise one is obtained (from the ACME CA, or from the obtain hook when set; in a cluster
//     possibly from another node), kept in memory and in the cache (and the store). Handshakes
//     for the same name and kind share one attempt; each waits at most 5 minutes, suspended, not
//     blocking its thread. After a failed attempt the name and kind are refused, with that
//     attempt's error, for 60 seconds, or for as long as the CA's Retry-After asked if that is
//     longer.
// Every certificate served or obtained is renewed in the background (see renewal_timing.h): the
// renewed one replaces it for new handshakes. Each certificate obtained or renewed leaves one
// line, e.g. "acme: obtained the ecdsa certificate for shop.example in 2.3s; it expires
// 2027-04-03 15:35:09 UTC" ("renewed" for a renewal), so that the log tells whether and when a
// name got its certificate. Renewal of a name stops when the host policy no
// longer admits it; a later handshake starts it again.
//
// A cache entry that cannot be read as a certificate of its kind counts as missing; it is logged
// once per entry. Cache entries are "<name>+ecdsa.pem" and "<name>+rsa.pem", each the PEM form
// of a CertifiedKey (private key, then the chain, leaf first), and "acme_account.key".
//
// Threads: the manager runs one thread of its own for issuance and renewal timers. Every method
// may be called from any thread at the same time. The host policy is called on the handshake's
// thread and on the manager's thread, the obtain hook on the manager's thread, without the
// manager's lock held. Destroy the manager only when no handshake is using it any more (the
// TLS side stopped): lookups still waiting are then dropped with their coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/acme/acme_client.h"
#include "platform/acme/cert_store.h"
#include "platform/acme/dir_cache.h"
#include "platform/acme/issuance_coordinator.h"
#include "platform/acme/key_kind.h"
#include "platform/acme/keyed_gate.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/certificate_provider.h"
#include "platform/net/certified_key.h"
#include "platform/net/client_hello.h"

namespace velanx::platform::acme {

// The cache entry that holds the certificate of one kind for a name in lookup form.
std::string CertCacheKey(std::string_view name, KeyKind kind);

// Admits a name (no error) or refuses it with an error whose text ends up in the log. The token
// is there for policies that could wait; the manager never requests a stop.
using HostPolicy = std::function<Status(std::stop_token ctx, std::string_view host)>;

// Obtains a new certificate for a name (lookup form, no trailing dot) and key kind, giving up at
// the deadline; runs on the manager's thread.
using ObtainHook =
    std::function<boost::asio::awaitable<ObtainResult>(std::string name, KeyKind kind, Deadline deadline)>;

inline constexpr std::chrono::minutes kLookupLimit{5};
inline constexpr std::chrono::seconds kFailurePause{60};
// A validation handshake waits at most this long for the cluster's answer, and at most this many
// wait at once.
inline constexpr std::chrono::seconds kValidationLookupLimit{2};
inline constexpr int kMaxValidationLookups = 32;

struct CertManagerSettings {
  std::string cache_dir{};
  HostPolicy host_policy{};  // null admits every name
  // The protocols the TLS side should offer; "acme-tls/1" must be among them for validations.
  std::vector<std::string> alpn{"h2", "http/1.1", "acme-tls/1"};
  std::reference_wrapper<log::Logger> logger = log::Std();
  std::function<std::chrono::system_clock::time_point()> clock{};  // null: the system clock
  std::function<double()> random{};                                // uniform in [0, 1); null: seeded here

  // Where certificates come from: the hook when set, else the ACME CA at directory_url, whose
  // API must present a certificate that the system trusts or that chains to ca_root_file.
  // Neither (no hook, empty URL): a missing certificate is refused.
  ObtainHook obtain{};
  std::string directory_url{};
  std::string ca_root_file{};

  // Where obtained certificates go besides memory; null: a DirCache on cache_dir. Handshakes
  // read only memory and cache_dir; the store is read before ordering (see coordinator).
  std::shared_ptr<CertStore> store{};
  // Set when other nodes serve the same names (with a store that they share, which then keeps the
  // account key too). Each attempt to obtain or renew a certificate first takes the store's
  // valid one when it is newer than the one in memory ("acme: took the ecdsa certificate for
  // shop.example from the cluster; it expires ..."); else it takes the entry's lock, looks once
  // more, orders, stores the result and lets go; a node that finds the lock taken waits for it to
  // go and starts again, within the attempt's limit. When the coordinator cannot be asked nothing
  // is ordered: the attempt fails as any other. Validation certificates are published through it,
  // and a validation handshake for a name with none registered here takes the published one.
  std::shared_ptr<IssuanceCoordinator> coordinator{};

  bool renew = true;
  // Renewal timers sleep at most this long before they look at the clock again, so that a clock
  // that jumps (a suspended machine, a test's clock) is noticed.
  std::chrono::milliseconds renewal_check{std::chrono::minutes(10)};
};

inline constexpr std::string_view kAcmeTLSProtocol = "acme-tls/1";

class CertManager final : public net::CertificateProvider {
 public:
  explicit CertManager(CertManagerSettings settings);
  ~CertManager() override;
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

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
  // What the ACME client has sent so far; zeros with an obtain hook.
  AcmeCounters Counters() const;

 private:
  struct Flight;
  struct Pause {
    std::chrono::system_clock::time_point until;
    Error error;
  };
  // What a lookup that waited for issuance gets; co_spawn needs a default value.
  struct Lookup {
    Result<net::CertifiedKeyPtr> cert = Error("acme: lookup abandoned");
  };

  // Keeps a certificate issued for the name in memory and returns its PEM form; an error when it
  // is not for the name (then not kept) or cannot be encoded.
  Result<std::string> Keep(std::string_view name, KeyKind kind, net::CertifiedKeyPtr cert);
  net::CertifiedKeyPtr MemoryCertificate(std::string_view name, KeyKind kind, bool anyTime);
  void TrackRenewal(const std::string& name, KeyKind kind);
  double Random();

  // These run on the manager's thread.
  // renewal: whether the attempt replaces a certificate in use (for its log line).
  std::shared_ptr<Flight> StartOrJoin(const std::string& name, KeyKind kind, std::chrono::steady_clock::duration limit,
                                      bool renewal);
  boost::asio::awaitable<Result<net::CertifiedKeyPtr>> Await(std::shared_ptr<Flight> flight, Deadline deadline,
                                                             std::string name);
  boost::asio::awaitable<Lookup> Obtain(std::string name, KeyKind kind, Deadline deadline);
  boost::asio::awaitable<Lookup> FindValidation(std::string name);
  boost::asio::awaitable<ObtainResult> Order(std::string name, KeyKind kind, Deadline deadline);
  // With a coordinator. adopted: whether the result is another node's certificate.
  boost::asio::awaitable<ObtainResult> Coordinate(std::string name, KeyKind kind, Deadline deadline, bool* adopted);
  // The store's certificate when it is usable and newer than `current`; null when not.
  boost::asio::awaitable<Result<net::CertifiedKeyPtr>> SharedCertificate(std::string name, KeyKind kind,
                                                                         net::CertifiedKeyPtr current);
  void Publish(std::string name, net::CertifiedKeyPtr cert, bool publish);
  boost::asio::awaitable<void> PublishOne(std::string name, net::CertifiedKeyPtr cert);
  boost::asio::awaitable<void> WithdrawOne(std::string name, net::CertifiedKeyPtr cert);
  boost::asio::awaitable<void> Fly(std::string name, KeyKind kind, std::shared_ptr<Flight> flight, Deadline deadline,
                                   bool renewal);
  boost::asio::awaitable<void> Renew(std::string name, KeyKind kind);
  boost::asio::awaitable<void> SleepUntil(std::chrono::system_clock::time_point when);

  CertManagerSettings settings_;
  DirCache cache_;
  std::shared_ptr<CertStore> store_;
  std::mutex mu_;
  // By cache key. Every entry is checked for its key's name on the way in, so a handshake that
  // finds one only checks its validity period.
  std::map<std::string, net::CertifiedKeyPtr, std::less<>> certs_;
  std::map<std::string, net::CertifiedKeyPtr, std::less<>> validations_;  // by name
  std::set<std::string, std::less<>> reported_;                           // unreadable entries logged
  std::set<std::string, std::less<>> renewing_;                           // cache keys with a renewal task

  // Owned by the manager's thread.
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // by cache key
  std::map<std::string, Pause> pauses_;                     // by cache key
  int validationLookups_ = 0;                               // waiting for the coordinator
  std::optional<KeyedGate> validationGate_;                 // by name, for the coordinator's calls
  std::mt19937_64 rng_;

  // The manager's thread. The destructor takes these down in a fixed order.
  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<AcmeClient> acme_;
  std::string acmeError_;  // why there is no ACME client, when there is none
  std::thread thread_;
};

}  // namespace velanx::platform::acme
