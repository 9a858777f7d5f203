// An ACME client (RFC 8555) that obtains one certificate at a time for one DNS name, proving
// control with TLS-ALPN-01 (RFC 8737) only.
//
// Every URL but the directory's comes from the directory or from Location headers. The account
// key (ECDSA P-256) lives in the cache as "acme_account.key"; the account is registered with the
// terms of service accepted and no contact, and found again with onlyReturnExisting when the key
// came from the cache (or from the shared store, see AcmeClientSettings::store). Nonces from Replay-Nonce headers are
// reused; a badNonce reply is retried with the nonce it carries. Problem documents become error texts "acme: <step>:
// <type>: <detail>". Authorizations that are already valid are skipped. Polls start after 15 ms and double up to 3 s,
// or wait what Retry-After says.
//
// During a challenge the validation certificate is handed to the ValidationResponder, which must
// answer "acme-tls/1" handshakes for the name with it until it is removed again.
//
// Thread-safety: a client belongs to one executor (one thread); Obtain runs there, and several
// Obtain calls may run at once. The counters may be read from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/acme/acme_messages.h"
#include "platform/acme/cert_store.h"
#include "platform/acme/dir_cache.h"
#include "platform/acme/https_client.h"
#include "platform/acme/jws.h"
#include "platform/acme/key_kind.h"
#include "platform/acme/key_stock.h"
#include "platform/acme/keyed_gate.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/certified_key.h"

namespace velanx::platform::acme {

inline constexpr std::string_view kAccountKeyEntry = "acme_account.key";

using Deadline = std::chrono::steady_clock::time_point;

// The outcome of one attempt to obtain a certificate. retry_after is what the CA asked us to
// wait before the next attempt (zero when it said nothing).
struct ObtainResult {
  ObtainResult() = default;
  ObtainResult(Result<net::CertifiedKeyPtr> r, std::chrono::seconds after = {})  // NOLINT: implicit by design
      : cert(std::move(r)), retry_after(after) {}
  Result<net::CertifiedKeyPtr> cert = Error("acme: no attempt made");
  std::chrono::seconds retry_after{0};
};

struct ValidationResponder {
  std::function<void(std::string name, net::CertifiedKeyPtr cert)> put;
  std::function<void(std::string_view name)> remove;
  // Optional, called after put: makes the certificate known to other nodes that may be asked to
  // answer the validation; the CA is told to validate once it returns.
  std::function<boost::asio::awaitable<void>(std::string name, net::CertifiedKeyPtr cert)> publish;
};

struct AcmeClientSettings {
  std::string directory_url;  // the CA's directory (https)
  std::string ca_root_file;   // extra trust root for the CA's API (PEM); empty: the system's only
  std::string cache_dir;      // where the account key is kept
  // Set in a cluster: the account key found in, or else added to, this store wins over the one in
  // cache_dir, so that every node uses one account; no account key (no issuance) while the store
  // cannot be reached. Null: the key in cache_dir is the node's own.
  std::shared_ptr<CertStore> store;
  std::reference_wrapper<log::Logger> logger = log::Std();
  std::function<std::chrono::system_clock::time_point()> clock;  // null: the system clock
};

struct AcmeCounters {
  uint64_t requests = 0;    // HTTPS requests sent to the CA
  uint64_t orders = 0;      // newOrder requests
  uint64_t accounts = 0;    // newAccount requests
  uint64_t bad_nonces = 0;  // badNonce replies, each retried
};

class AcmeClient {
 public:
  static Result<std::unique_ptr<AcmeClient>> Make(boost::asio::any_io_executor executor, AcmeClientSettings settings,
                                                  ValidationResponder responder);
  ~AcmeClient();

  // A certificate for the name (lookup form, no trailing dot) with a fresh key of the kind: the
  // key and the chain the CA sent, leaf first. Gives up at the deadline.
  boost::asio::awaitable<ObtainResult> Obtain(std::string name, KeyKind kind, Deadline deadline);

  AcmeCounters Counters() const;

  // Lets go of the idle connections and queued timers it keeps, so that the executor's
  // io_context can be destroyed before the client (with the client's tasks still pending in it).
  void DropIoObjects();

 private:
  struct Attempt;
  AcmeClient(boost::asio::any_io_executor executor, AcmeClientSettings settings, ValidationResponder responder,
             std::unique_ptr<HttpsClient> http);

  boost::asio::awaitable<Result<HttpsResponse>> Fetch(Attempt* at, HttpsRequest request, std::string step);
  boost::asio::awaitable<Result<std::string>> TakeNonce(Attempt* at);
  boost::asio::awaitable<Result<HttpsResponse>> Post(Attempt* at, std::string url, std::string payload,
                                                     std::string step, std::string accept = {});
  boost::asio::awaitable<Status> EnsureDirectory(Attempt* at);
  boost::asio::awaitable<Status> EnsureAccount(Attempt* at);
  boost::asio::awaitable<Status> Authorize(Attempt* at, std::string authzUrl, std::string name);
  boost::asio::awaitable<Result<Order>> PollOrder(Attempt* at, std::string url, Order order, std::string retryAfter,
                                                  std::string waitWhile, std::string step);
  boost::asio::awaitable<Status> Pause(Attempt* at, std::chrono::milliseconds delay);
  boost::asio::awaitable<Result<net::CertifiedKeyPtr>> Issue(Attempt* at, std::string name, KeyKind kind);

  Result<std::shared_ptr<const AccountKey>> LoadOrCreateAccountKey(bool* fromCache);
  boost::asio::awaitable<Result<std::shared_ptr<const AccountKey>>> SharedAccountKey(
      std::shared_ptr<const AccountKey> local, bool* fromCache);
  std::chrono::system_clock::time_point Now() const;

  boost::asio::any_io_executor executor_;
  AcmeClientSettings settings_;
  ValidationResponder responder_;
  std::unique_ptr<HttpsClient> http_;
  DirCache cache_;
  KeyedGate gate_;
  KeyStock keys_;

  // Learned from the CA, kept for the client's life once known.
  std::string newNonceUrl_, newAccountUrl_, newOrderUrl_;
  std::shared_ptr<const AccountKey> accountKey_;
  std::string accountUrl_;
  std::vector<std::string> nonces_;

  std::atomic<uint64_t> orders_{0};
  std::atomic<uint64_t> accounts_{0};
  std::atomic<uint64_t> badNonces_{0};
};

}  // namespace velanx::platform::acme
