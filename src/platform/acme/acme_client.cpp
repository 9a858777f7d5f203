#include "platform/acme/acme_client.h"

#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/acme/acme_messages.h"
#include "platform/acme/cert_request.h"
#include "platform/acme/tls_alpn.h"
#include "platform/text/format.h"

namespace velanx::platform::acme {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kJoseJson = "application/jose+json";
constexpr std::string_view kPemChain = "application/pem-certificate-chain";
// A CA that rejects nonces at random (test CAs do, on purpose) must not fail the whole issuance;
// sixteen rejections in a row are not chance any more.
constexpr int kMaxBadNonceRetries = 16;
constexpr size_t kMaxKeptNonces = 32;
constexpr milliseconds kFirstPoll{15};
constexpr milliseconds kMaxPoll{3000};
const std::string kDirectoryGate = " directory";
const std::string kAccountGate = " account";

milliseconds pollDelay(int round) { return std::min(kMaxPoll, kFirstPoll * (1 << std::min(round, 10))); }

// Removes the validation certificate when the challenge is over, however it ends.
class ValidationGuard {
 public:
  ValidationGuard(const ValidationResponder& responder, std::string name)
      : responder_(responder), name_(std::move(name)) {}
  ~ValidationGuard() {
    if (responder_.remove) responder_.remove(name_);
  }
  ValidationGuard(const ValidationGuard&) = delete;
  ValidationGuard& operator=(const ValidationGuard&) = delete;

 private:
  const ValidationResponder& responder_;
  std::string name_;
};

}  // namespace

struct AcmeClient::Attempt {
  Deadline deadline;
  std::chrono::seconds retry_after{0};
};

namespace {

// The error for a reply that is not a success: the problem document's type and detail, else the
// HTTP status.
Error failure(std::string_view step, const HttpsResponse& res) {
  Result<Problem> problem = ParseProblem(res.body);
  if (problem.ok()) return Error(text::Format("acme: %s: %s", step, problem.value().Text()));
  return Error(text::Format("acme: %s: HTTP status %d", step, res.status));
}

Error orderFailure(std::string_view step, const Order& order) {
  const std::string reason = order.error ? ": " + order.error->Text() : std::string();
  return Error(text::Format("acme: %s: status %s%s", step, order.status, reason));
}

}  // namespace

Result<std::unique_ptr<AcmeClient>> AcmeClient::Make(asio::any_io_executor executor, AcmeClientSettings settings,
                                                     ValidationResponder responder) {
  if (settings.directory_url.empty()) return Error("acme: no CA directory URL");
  if (Result<HttpsUrl> url = ParseHttpsUrl(settings.directory_url); !url.ok()) {
    return Error(text::Format("acme: %v", url.error()));
  }
  HttpsClientSettings hs;
  hs.extra_root_file = settings.ca_root_file;
  Result<std::unique_ptr<HttpsClient>> http = HttpsClient::Make(executor, std::move(hs));
  if (!http.ok()) return Error(text::Format("acme: %v", http.error()));
  return std::unique_ptr<AcmeClient>(
      new AcmeClient(std::move(executor), std::move(settings), std::move(responder), std::move(http).value()));
}

AcmeClient::AcmeClient(asio::any_io_executor executor, AcmeClientSettings settings, ValidationResponder responder,
                       std::unique_ptr<HttpsClient> http)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      responder_(std::move(responder)),
      http_(std::move(http)),
      cache_(settings_.cache_dir),
      gate_(executor) {}

AcmeClient::~AcmeClient() = default;

void AcmeClient::DropIoObjects() {
  keys_.Stop();  // it posts finished keys to the executor
  http_->DropIdleConnections();
  gate_.Clear();
}

AcmeCounters AcmeClient::Counters() const {
  return AcmeCounters{http_->Requests(), orders_.load(), accounts_.load(), badNonces_.load()};
}

std::chrono::system_clock::time_point AcmeClient::Now() const {
  return settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
}

asio::awaitable<Result<HttpsResponse>> AcmeClient::Fetch(Attempt* at, HttpsRequest request, std::string step) {
  if (std::chrono::steady_clock::now() >= at->deadline) co_return Error(text::Format("acme: %s: timed out", step));
  Result<HttpsResponse> res = co_await http_->Do(std::move(request), at->deadline);
  if (!res.ok()) co_return Error(text::Format("acme: %s: %v", step, res.error()));
  const HttpsResponse& r = res.value();
  if (!r.replay_nonce.empty() && r.replay_nonce.size() < 256) {
    if (nonces_.size() >= kMaxKeptNonces) nonces_.erase(nonces_.begin());
    nonces_.push_back(r.replay_nonce);
  }
  if (r.status >= 400 && !r.retry_after.empty()) {
    if (auto after = ParseRetryAfter(r.retry_after, Now())) at->retry_after = std::max(at->retry_after, *after);
  }
  co_return res;
}

asio::awaitable<Result<std::string>> AcmeClient::TakeNonce(Attempt* at) {
  if (nonces_.empty()) {
    HttpsRequest req;
    req.method = "HEAD";
    req.url = newNonceUrl_;
    Result<HttpsResponse> res = co_await Fetch(at, std::move(req), std::string("new nonce"));
    if (!res.ok()) co_return res.error();
    if (res.value().status >= 400) co_return failure("new nonce", res.value());
    if (nonces_.empty()) co_return Error("acme: new nonce: no Replay-Nonce in the reply");
  }
  std::string nonce = std::move(nonces_.back());
  nonces_.pop_back();
  co_return nonce;
}

asio::awaitable<Result<HttpsResponse>> AcmeClient::Post(Attempt* at, std::string url, std::string payload,
                                                        std::string step, std::string accept) {
  // newAccount is signed with the key itself; everything else names the account.
  const bool withJwk = url == newAccountUrl_;
  if (!withJwk && accountUrl_.empty()) co_return Error(text::Format("acme: %s: no account", step));
  for (int tries = 0;; ++tries) {
    Result<std::string> nonce = co_await TakeNonce(at);
    if (!nonce.ok()) co_return nonce.error();
    Result<std::string> jws = SignJWS(*accountKey_, withJwk ? "" : accountUrl_, nonce.value(), url, payload);
    if (!jws.ok()) co_return Error(text::Format("acme: %s: %v", step, jws.error()));
    HttpsRequest req;
    req.method = "POST";
    req.url = url;
    req.content_type = std::string(kJoseJson);
    req.accept = accept;
    req.body = std::move(jws).value();
    Result<HttpsResponse> res = co_await Fetch(at, std::move(req), step);
    if (!res.ok() || res.value().status < 400) co_return res;
    Result<Problem> problem = ParseProblem(res.value().body);
    if (problem.ok() && problem.value().Is("badNonce") && tries < kMaxBadNonceRetries) {
      ++badNonces_;
      continue;
    }
    // The CA no longer knows the account: find or register it again next time.
    if (problem.ok() && problem.value().Is("accountDoesNotExist") && !withJwk) accountUrl_.clear();
    co_return res;
  }
}

asio::awaitable<Status> AcmeClient::Pause(Attempt* at, milliseconds delay) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= at->deadline) co_return Error("acme: timed out");
  asio::steady_timer timer(executor_);
  timer.expires_at(std::min(at->deadline, now + delay));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (std::chrono::steady_clock::now() >= at->deadline) co_return Error("acme: timed out");
  co_return Ok();
}

asio::awaitable<Status> AcmeClient::EnsureDirectory(Attempt* at) {
  KeyedGate::Hold hold = co_await gate_.Enter(kDirectoryGate);
  if (!newOrderUrl_.empty()) co_return Ok();
  HttpsRequest req;
  req.url = settings_.directory_url;
  Result<HttpsResponse> res = co_await Fetch(at, std::move(req), std::string("directory"));
  if (!res.ok()) co_return res.error();
  if (res.value().status != 200) co_return failure("directory", res.value());
  Result<Directory> dir = ParseDirectory(res.value().body);
  if (!dir.ok()) co_return dir.error();
  newNonceUrl_ = dir.value().new_nonce;
  newAccountUrl_ = dir.value().new_account;
  newOrderUrl_ = dir.value().new_order;
  co_return Ok();
}

Result<std::shared_ptr<const AccountKey>> AcmeClient::LoadOrCreateAccountKey(bool* fromCache) {
  *fromCache = false;
  Result<std::optional<std::string>> stored = cache_.Get(kAccountKeyEntry);
  if (stored.ok() && stored.value()) {
    Result<std::shared_ptr<const AccountKey>> key = AccountKey::FromPEM(*stored.value());
    if (key.ok()) {
      *fromCache = true;
      return key;
    }
    settings_.logger.get().Printf("acme: ignoring cache entry %s: %v", kAccountKeyEntry, key.error());
  } else if (!stored.ok()) {
    settings_.logger.get().Printf("acme: ignoring cache entry %s: %v", kAccountKeyEntry, stored.error());
  }
  Result<std::shared_ptr<const AccountKey>> key = AccountKey::Generate();
  if (!key.ok()) return key;
  // Without the cache the key still serves this process; the next one registers anew.
  if (Status saved = cache_.Put(kAccountKeyEntry, key.value()->ToPEM()); !saved) {
    settings_.logger.get().Printf("acme: %v", saved.error());
  }
  return key;
}

asio::awaitable<Result<std::shared_ptr<const AccountKey>>> AcmeClient::SharedAccountKey(
    std::shared_ptr<const AccountKey> local, bool* fromCache) {
  const std::string pem = local->ToPEM();
  Result<std::string> shared = co_await settings_.store->AddEntry(std::string(kAccountKeyEntry), pem);
  if (!shared.ok()) co_return Error(text::Format("acme: the shared account key: %s", shared.error().Message()));
  if (shared.value() == pem) co_return local;
  Result<std::shared_ptr<const AccountKey>> key = AccountKey::FromPEM(shared.value());
  if (!key.ok()) co_return Error(text::Format("acme: the shared account key: %s", key.error().Message()));
  // Another node's key: its account exists already.
  *fromCache = true;
  if (Status saved = cache_.Put(kAccountKeyEntry, shared.value()); !saved) {
    settings_.logger.get().Printf("acme: %v", saved.error());
  }
  co_return key;
}

asio::awaitable<Status> AcmeClient::EnsureAccount(Attempt* at) {
  KeyedGate::Hold hold = co_await gate_.Enter(kAccountGate);
  if (!accountUrl_.empty()) co_return Ok();
  bool fromCache = false;
  if (!accountKey_) {
    Result<std::shared_ptr<const AccountKey>> key = LoadOrCreateAccountKey(&fromCache);
    if (!key.ok()) co_return key.error();
    if (settings_.store) {
      key = co_await SharedAccountKey(std::move(key).value(), &fromCache);
      if (!key.ok()) co_return key.error();
    }
    accountKey_ = std::move(key).value();
  }
  if (fromCache) {
    ++accounts_;
    // (JSON built outside the co_await: g++ 12 cannot keep array temporaries across it.)
    const std::string find = json{{"onlyReturnExisting", true}}.dump();
    Result<HttpsResponse> res = co_await Post(at, newAccountUrl_, find, std::string("find account"));
    if (!res.ok()) co_return res.error();
    if (res.value().status < 400 && !res.value().location.empty()) {
      Result<std::string> status = ParseAccountStatus(res.value().body);
      if (status.ok() && status.value() == "valid") {
        accountUrl_ = res.value().location;
        co_return Ok();
      }
    } else if (Result<Problem> p = ParseProblem(res.value().body); !p.ok() || !p.value().Is("accountDoesNotExist")) {
      co_return failure("find account", res.value());
    }
  }
  ++accounts_;
  const std::string agree = json{{"termsOfServiceAgreed", true}}.dump();
  Result<HttpsResponse> res = co_await Post(at, newAccountUrl_, agree, std::string("new account"));
  if (!res.ok()) co_return res.error();
  if (res.value().status >= 400) co_return failure("new account", res.value());
  if (res.value().location.empty()) co_return Error("acme: new account: no account URL in the reply");
  Result<std::string> status = ParseAccountStatus(res.value().body);
  if (!status.ok()) co_return status.error();
  if (status.value() != "valid") co_return Error(text::Format("acme: new account: account is %s", status.value()));
  accountUrl_ = res.value().location;
  co_return Ok();
}

asio::awaitable<Status> AcmeClient::Authorize(Attempt* at, std::string authzUrl, std::string name) {
  const std::string step = "authorization for " + name;
  Result<HttpsResponse> res = co_await Post(at, authzUrl, std::string(), step);
  if (!res.ok()) co_return res.error();
  if (res.value().status >= 400) co_return failure(step, res.value());
  Result<Authorization> authz = ParseAuthorization(res.value().body);
  if (!authz.ok()) co_return authz.error();
  if (authz.value().status == "valid") co_return Ok();
  if (authz.value().status != "pending") {
    co_return Error(text::Format("acme: %s: status %s", step, authz.value().status));
  }
  const Challenge* challenge = nullptr;
  for (const Challenge& c : authz.value().challenges) {
    if (c.type == "tls-alpn-01") challenge = &c;
  }
  if (challenge == nullptr) co_return Error(text::Format("acme: %s: no tls-alpn-01 challenge offered", step));
  const std::string challengeUrl = challenge->url;
  const std::string identifier = authz.value().identifier_value.empty() ? name : authz.value().identifier_value;

  // One validation certificate per name can be served: challenges for one name take turns.
  KeyedGate::Hold hold = co_await gate_.Enter("validation " + identifier);
  Result<net::CertifiedKeyPtr> validation =
      MakeValidationCertificate(identifier, KeyAuthorization(challenge->token, *accountKey_), Now());
  if (!validation.ok()) co_return validation.error();
  if (responder_.put) responder_.put(identifier, validation.value());
  ValidationGuard guard(responder_, identifier);
  if (responder_.publish) co_await responder_.publish(identifier, validation.value());

  if (challenge->status == "pending") {
    Result<HttpsResponse> ready = co_await Post(at, challengeUrl, std::string("{}"), "challenge for " + name);
    if (!ready.ok()) co_return ready.error();
    if (ready.value().status >= 400) co_return failure("challenge for " + name, ready.value());
  }
  for (int round = 0;; ++round) {
    milliseconds delay = pollDelay(round);
    if (auto after = ParseRetryAfter(res.value().retry_after, Now())) delay = *after;
    if (Status waited = co_await Pause(at, delay); !waited) {
      co_return Error(text::Format("acme: %s: timed out waiting for validation", step));
    }
    res = co_await Post(at, authzUrl, std::string(), step);
    if (!res.ok()) co_return res.error();
    if (res.value().status >= 400) co_return failure(step, res.value());
    authz = ParseAuthorization(res.value().body);
    if (!authz.ok()) co_return authz.error();
    const std::string& status = authz.value().status;
    if (status == "valid") co_return Ok();
    if (status == "pending") continue;
    for (const Challenge& c : authz.value().challenges) {
      if (c.type == "tls-alpn-01" && c.error) {
        co_return Error(text::Format("acme: validation of %s failed: %s", name, c.error->Text()));
      }
    }
    co_return Error(text::Format("acme: %s: status %s", step, status));
  }
}

asio::awaitable<Result<Order>> AcmeClient::PollOrder(Attempt* at, std::string url, Order order, std::string retryAfter,
                                                     std::string waitWhile, std::string step) {
  for (int round = 0; order.status == waitWhile; ++round) {
    milliseconds delay = pollDelay(round);
    if (auto after = ParseRetryAfter(retryAfter, Now())) delay = *after;
    if (Status waited = co_await Pause(at, delay); !waited) {
      co_return Error(text::Format("acme: %s: timed out in status %s", step, order.status));
    }
    Result<HttpsResponse> res = co_await Post(at, url, std::string(), step);
    if (!res.ok()) co_return res.error();
    if (res.value().status >= 400) co_return failure(step, res.value());
    Result<Order> next = ParseOrder(res.value().body);
    if (!next.ok()) co_return next.error();
    order = std::move(next).value();
    retryAfter = res.value().retry_after;
  }
  co_return order;
}

asio::awaitable<Result<net::CertifiedKeyPtr>> AcmeClient::Issue(Attempt* at, std::string name, KeyKind kind) {
  if (Status s = co_await EnsureDirectory(at); !s) co_return s.error();
  if (Status s = co_await EnsureAccount(at); !s) co_return s.error();
  // The certificate's key is made while the CA validates (an RSA key takes longer than that).
  KeyStock::Ticket keyTicket = keys_.Reserve(kind, executor_);

  const std::string orderStep = "new order for " + name;
  const std::string newOrder = json{{"identifiers", json::array({json{{"type", "dns"}, {"value", name}}})}}.dump();
  ++orders_;
  Result<HttpsResponse> res = co_await Post(at, newOrderUrl_, newOrder, orderStep);
  if (!res.ok()) co_return res.error();
  if (res.value().status >= 400) co_return failure(orderStep, res.value());
  const std::string orderUrl = res.value().location;
  if (orderUrl.empty()) co_return Error(text::Format("acme: %s: no order URL in the reply", orderStep));
  Result<Order> order = ParseOrder(res.value().body);
  if (!order.ok()) co_return order.error();

  for (const std::string& authzUrl : order.value().authorizations) {
    if (Status s = co_await Authorize(at, authzUrl, name); !s) co_return s.error();
  }

  // The order is pending until the CA has seen its authorizations valid, then ready.
  const std::string orderStateStep = "order for " + name;
  order = co_await PollOrder(at, orderUrl, std::move(order).value(), res.value().retry_after, std::string("pending"),
                             orderStateStep);
  if (!order.ok()) co_return order.error();
  if (order.value().status != "ready") co_return orderFailure(orderStateStep, order.value());

  Result<net::EvpPkeyPtr> key = co_await keys_.Collect(std::move(keyTicket));
  if (!key.ok()) co_return key.error();
  Result<std::string> csr = MakeCSR(key.value().get(), name);
  if (!csr.ok()) co_return csr.error();
  const std::string finalizeStep = "finalize order for " + name;
  const std::string finalize = json{{"csr", Base64Url(csr.value())}}.dump();
  res = co_await Post(at, order.value().finalize, finalize, finalizeStep);
  if (!res.ok()) co_return res.error();
  if (res.value().status >= 400) co_return failure(finalizeStep, res.value());
  order = ParseOrder(res.value().body);
  if (!order.ok()) co_return order.error();
  // Processing while the CA issues, then valid.
  order = co_await PollOrder(at, orderUrl, std::move(order).value(), res.value().retry_after, std::string("processing"),
                             orderStateStep);
  if (!order.ok()) co_return order.error();
  if (order.value().status != "valid") co_return orderFailure(orderStateStep, order.value());

  const std::string downloadStep = "certificate for " + name;
  if (order.value().certificate.empty()) co_return Error(text::Format("acme: %s: no certificate URL", downloadStep));
  res = co_await Post(at, order.value().certificate, std::string(), downloadStep, std::string(kPemChain));
  if (!res.ok()) co_return res.error();
  if (res.value().status >= 400) co_return failure(downloadStep, res.value());
  Result<std::vector<net::X509Ptr>> chain = ParseCertificateChain(res.value().body);
  if (!chain.ok()) co_return chain.error();
  if (X509_check_host(chain.value()[0].get(), name.data(), name.size(), 0, nullptr) != 1) {
    co_return Error(text::Format("acme: %s: the certificate is not for %s", downloadStep, name));
  }
  Result<net::CertifiedKeyPtr> cert = net::CertifiedKey::Make(std::move(key).value(), std::move(chain).value());
  if (!cert.ok()) co_return Error(text::Format("acme: %s: %v", downloadStep, cert.error()));
  co_return cert;
}

asio::awaitable<ObtainResult> AcmeClient::Obtain(std::string name, KeyKind kind, Deadline deadline) {
  Attempt at{deadline};
  Result<net::CertifiedKeyPtr> cert = co_await Issue(&at, std::move(name), kind);
  co_return ObtainResult(std::move(cert), at.retry_after);
}

}  // namespace velanx::platform::acme
