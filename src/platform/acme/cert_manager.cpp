/*
 * Answers TLS handshakes with certificates, obtaining and renewing them as needed. GetCertificate
 * runs on the connection's thread: it looks in memory and in the directory cache, and when both
 * fail it crosses to the manager's own thread, where Obtain starts or joins a Flight. Fly then
 * orders the certificate, directly or through Coordinate when a cluster is set, keeps and stores
 * it, wakes the waiters and has TrackRenewal start a Renew loop, which goes through the same
 * flights. mu_ guards the maps that several threads touch (certs_, validations_, reported_,
 * renewing_); flights_, pauses_ and validationLookups_ have no lock because coroutines on the
 * manager's thread alone use them until it is joined.
 */
#include "platform/acme/cert_manager.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "platform/acme/host_name.h"
#include "platform/acme/renewal_timing.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"

namespace velanx::platform::acme {
namespace {

namespace asio = boost::asio;
using net::CertifiedKeyPtr;

// Makes a timer wait return its error code as a value instead of throwing. Cancelling a timer is
// how a finished flight wakes its waiters, so an aborted wait is the normal case here.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// For kECDSA the curve matters too: "prime256v1" is OpenSSL's name for P-256, so an EC key on
// P-384 is of neither kind.
bool isKeyOfKind(EVP_PKEY* key, KeyKind kind) {
  if (kind == KeyKind::kRSA) return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1";
}

// "2027-04-03 15:35:09 UTC"
std::string utcText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's struct; plain gmtime returns a static buffer that other threads
  // could overwrite.
  gmtime_r(&secs, &tm);
  char buf[32];
  // The text takes 23 characters, which fits the buffer; strftime returns 0 when it does not fit,
  // and the result would then be empty.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

// Dots at either end do not count: ".com." is cut to "com" and gives false, "a.example." is cut to
// "a.example" and gives true. A name of dots alone gives false.
bool hasDotInside(std::string_view name) {
  const size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return false;
  const size_t last = name.find_last_not_of('.');
  return name.substr(first, last - first + 1).find('.') != std::string_view::npos;
}

}  // namespace

// One attempt to obtain the certificate of a name and kind, shared by everyone who needs it
// meanwhile. Lives on the manager's thread.
struct CertManager::Flight {
  // Await reads this after waking, to tell a finished attempt from its own timeout.
  bool done = false;
  Result<CertifiedKeyPtr> result = Error("acme: attempt not finished");
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;  // cancelled when done
};

// These words are part of the stored entries' names, so changing one would leave the certificates
// already stored unfound.
std::string_view KeyKindName(KeyKind kind) { return kind == KeyKind::kECDSA ? "ecdsa" : "rsa"; }

// For "example.com" and kECDSA this gives "example.com+ecdsa.pem". The same key names the entry in
// memory, in the directory and in the store, the flight, the pause, the renewal and the cluster
// lock, so the two kinds of one name go their ways independently.
std::string CertCacheKey(std::string_view name, KeyKind kind) {
  // '+' never occurs in a lookup-form name, so the two kinds cannot collide with other names.
  return std::string(name) + "+" + std::string(KeyKindName(kind)) + ".pem";
}

// The initialisers of cache_ and store_ read settings_, not the moved-from parameter, so settings_
// has to be declared before them in the class. Without a shared store, store_ is a second DirCache
// on the same directory.
CertManager::CertManager(CertManagerSettings settings)
    : settings_(std::move(settings)),
      cache_(settings_.cache_dir),
      store_(settings_.store ? settings_.store : std::make_shared<DirCache>(settings_.cache_dir)),
      rng_(std::random_device{}()) {
  io_.emplace(1);
  // A custom obtain function takes the place of the ACME client. With neither that nor a directory
  // URL, the manager serves just what it already has.
  if (!settings_.obtain && !settings_.directory_url.empty()) {
    AcmeClientSettings a;
    a.directory_url = settings_.directory_url;
    a.ca_root_file = settings_.ca_root_file;
    a.cache_dir = settings_.cache_dir;
    a.logger = settings_.logger;
    a.clock = settings_.clock;
    a.store = settings_.store;
    // The put hook passes false so that the certificate is not published to the cluster twice: the
    // ACME client awaits the publish hook itself, and so tells the CA to validate after the
    // cluster has been told.
    ValidationResponder responder{
        [this](std::string name, CertifiedKeyPtr cert) { Publish(std::move(name), std::move(cert), false); },
        [this](std::string_view name) { RemoveValidationCertificate(name); },
        {}};
    if (settings_.coordinator) {
      responder.publish = [this](std::string name, CertifiedKeyPtr cert) {
        return PublishOne(std::move(name), std::move(cert));
      };
    }
    Result<std::unique_ptr<AcmeClient>> made =
        AcmeClient::Make(io_->get_executor(), std::move(a), std::move(responder));
    if (made.ok()) {
      acme_ = std::move(made).value();
    } else {
      // Construction goes on after this failure, so cached certificates are still served;
      // GetCertificate returns the kept text to handshakes that would need a new one.
      acmeError_ = made.error().Message();
      settings_.logger.get().Printf("%v", made.error());
    }
  }
  validationGate_.emplace(io_->get_executor());
  // Keeps run() from returning while no task is pending, which would end the thread.
  work_.emplace(io_->get_executor());
  // Started last, so that the thread finds the members set up above complete.
  thread_ = std::thread([this] { io_->run(); });
}

CertManager::~CertManager() {
  // stop() lets run() return without finishing the queued work. After the join no other thread of
  // the manager is left, so the maps below are cleared without locks.
  io_->stop();
  thread_.join();
  // Tasks still pending are destroyed with the io_context, and may touch the ACME client and the
  // maps as they go; objects of that io_context kept elsewhere must go before it.
  if (acme_) acme_->DropIoObjects();
  // Flights hold timers made on io_, and a timer must not outlive its io_context.
  flights_.clear();
  validationGate_->Clear();
  work_.reset();
  // Destroys the suspended coroutines with their locals, among them Holds of the validation gate;
  // hence the gate and the ACME client are reset after it.
  io_.reset();
  validationGate_.reset();
  acme_.reset();
}

// Used for certificate validity, pauses and renewal times. Attempt deadlines use the steady clock
// instead, so a change of the wall clock does not move them.
std::chrono::system_clock::time_point CertManager::Now() const {
  return settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
}

AcmeCounters CertManager::Counters() const { return acme_ ? acme_->Counters() : AcmeCounters{}; }

// A number from 0 up to but not including 1. The generator has no lock; the Renew coroutines that
// draw from it share the manager's thread.
double CertManager::Random() {
  if (settings_.random) return settings_.random();
  return std::uniform_real_distribution<double>(0, 1)(rng_);
}

void CertManager::PutValidationCertificate(std::string name, CertifiedKeyPtr cert) {
  Publish(std::move(name), std::move(cert), true);
}

void CertManager::Publish(std::string name, CertifiedKeyPtr cert, bool publish) {
  if (publish && settings_.coordinator) {
    // Passes copies, because name and cert are moved into the map below. The caller does not wait
    // for the cluster; a failure shows up in the log alone.
    asio::co_spawn(*io_, PublishOne(name, cert), asio::detached);
  }
  std::lock_guard lock(mu_);
  validations_[std::move(name)] = std::move(cert);
}

void CertManager::RemoveValidationCertificate(std::string_view name) {
  CertifiedKeyPtr removed;
  {
    std::lock_guard lock(mu_);
    auto it = validations_.find(name);
    if (it == validations_.end()) return;
    // The certificate is taken out under the lock but withdrawn after it is released, since the
    // withdrawal needs its PEM form. A name with no entry returns above and causes no withdrawal.
    removed = std::move(it->second);
    validations_.erase(it);
  }
  if (settings_.coordinator) {
    asio::co_spawn(*io_, WithdrawOne(std::string(name), removed), asio::detached);
  }
}

asio::awaitable<void> CertManager::PublishOne(std::string name, CertifiedKeyPtr cert) {
  // One name's publications and withdrawals reach the cluster in the order they were made.
  KeyedGate::Hold hold = co_await validationGate_->Enter(name);
  // The hold lives until the coroutine ends, so it covers this whole call. A failure is logged and
  // not passed on: the ACME client carries on, and this node can still answer the validation
  // itself.
  Status published = co_await settings_.coordinator->PublishValidation(name, cert->ToPEM());
  if (!published) {
    settings_.logger.get().Printf("acme: cannot publish the validation certificate for %s to the cluster: %v", name,
                                  published.error());
  }
}

asio::awaitable<void> CertManager::WithdrawOne(std::string name, CertifiedKeyPtr cert) {
  // Waits for a publication of the same name still under way; if the withdrawal overtook it, the
  // entry would appear in the cluster after its removal.
  KeyedGate::Hold hold = co_await validationGate_->Enter(name);
  Status withdrawn = co_await settings_.coordinator->WithdrawValidation(name, cert->ToPEM());
  // Its lease removes it soon anyway.
  if (!withdrawn) {
    settings_.logger.get().Printf("acme: cannot withdraw the validation certificate for %s from the cluster: %v", name,
                                  withdrawn.error());
  }
}

// Puts the certificate in memory and returns its PEM text, leaving it to the caller where to store
// that. cert must not be null; Fly checks this before calling. If encoding fails, the certificate
// is still in memory and can be served.
Result<std::string> CertManager::Keep(std::string_view name, KeyKind kind, CertifiedKeyPtr cert) {
  if (!cert->IssuedFor(name)) return Error(text::Format("the certificate obtained for %s is not issued for it", name));
  const std::string key = CertCacheKey(name, kind);
  std::string pem = cert->ToPEM();
  {
    std::lock_guard lock(mu_);
    certs_[key] = std::move(cert);
    // Forgets that a bad cache entry was reported, so that a later bad one under this key is
    // logged again.
    if (auto it = reported_.find(key); it != reported_.end()) reported_.erase(it);
  }
  if (pem.empty()) return Error(text::Format("cannot encode the certificate for %s", name));
  return pem;
}

Status CertManager::PutCertificate(std::string_view name, KeyKind kind, CertifiedKeyPtr cert) {
  Result<std::string> pem = Keep(name, kind, std::move(cert));
  if (!pem.ok()) return pem.error();
  // Goes to this node's directory, not to the shared store.
  return cache_.Put(CertCacheKey(name, kind), pem.value());
}

// With anyTime an expired certificate is returned too. Renew and Coordinate need that, to renew or
// compare with what is there; Obtain asks for a currently valid one.
CertifiedKeyPtr CertManager::MemoryCertificate(std::string_view name, KeyKind kind, bool anyTime) {
  const std::string key = CertCacheKey(name, kind);
  std::lock_guard lock(mu_);
  auto it = certs_.find(key);
  if (it == certs_.end()) return nullptr;
  if (anyTime || it->second->ValidAt(Now())) return it->second;
  return nullptr;
}

CertifiedKeyPtr CertManager::CachedCertificate(std::string_view name, KeyKind kind) {
  const std::string key = CertCacheKey(name, kind);
  const auto now = Now();
  {
    std::lock_guard lock(mu_);
    if (auto it = certs_.find(key); it != certs_.end()) {
      if (it->second->ValidAt(now)) return it->second;
      // An expired entry has to go, or the try_emplace at the end would keep it and return it in
      // place of the one read from disk.
      certs_.erase(it);
    }
  }

  // Read and parsed without the lock, so that a slow disk does not hold up handshakes for other
  // names.
  Result<std::optional<std::string>> stored = cache_.Get(key);
  Result<CertifiedKeyPtr> cert = Error("");
  if (!stored.ok()) {
    cert = stored.error();
  } else if (!stored.value()) {
    return nullptr;
  } else {
    cert = net::CertifiedKey::FromPEM(*stored.value());
    // The entry's name promises a kind, but its content may differ, for instance if the file was
    // replaced by hand.
    if (cert.ok() && !isKeyOfKind(cert.value()->Key(), kind)) {
      cert = Error(text::Format("certificate: not an %s key", KeyKindName(kind)));
    }
  }
  if (!cert.ok()) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      // insert reports true the first time a key is added, so a broken entry is logged once and
      // not at each handshake.
      first = reported_.insert(key).second;
    }
    if (first) settings_.logger.get().Printf("acme: ignoring cache entry %s: %v", key, cert.error());
    return nullptr;
  }
  // An expired entry, or one for other names, is simply not usable; a new one will replace it.
  if (!cert.value()->ValidFor(name, now)) return nullptr;
  std::lock_guard lock(mu_);
  // Another thread may have put a newer one meanwhile; that one wins.
  auto [it, inserted] = certs_.try_emplace(key, cert.value());
  return it->second;
}

// Called for each handshake served from the cache, so it must be cheap and repeatable: the key in
// renewing_ lets one loop per name and kind start, until Renew takes it out again.
void CertManager::TrackRenewal(const std::string& name, KeyKind kind) {
  if (!settings_.renew || (!settings_.obtain && !acme_)) return;
  {
    std::lock_guard lock(mu_);
    if (!renewing_.insert(CertCacheKey(name, kind)).second) return;
  }
  // Posting makes Renew start from a fresh handler. When Fly is the caller, it has by then marked
  // its flight done and removed it from flights_.
  asio::post(*io_, [this, name, kind] { asio::co_spawn(*io_, Renew(name, kind), asio::detached); });
}

boost::asio::awaitable<Result<CertifiedKeyPtr>> CertManager::GetCertificate(net::ClientHello hello) {
  // Refers into hello, which is taken by value and so lives in the coroutine frame across
  // suspensions.
  const std::string& sni = hello.server_name;
  if (sni.empty()) co_return Error("missing server name");
  if (!hasDotInside(sni)) co_return Error(text::Format("server name %q has no dot", sni));

  Result<std::string> lookup = ToLookupName(sni);
  if (!lookup.ok()) co_return lookup.error();
  std::string name = std::move(lookup).value();

  // A validating CA offers this protocol alone (RFC 8737); a client that offers it next to "h2" is
  // treated as an ordinary one. The branch returns on every path, so validation handshakes reach
  // neither the host policy nor issuance.
  if (hello.alpn.size() == 1 && hello.alpn[0] == kAcmeTLSProtocol) {
    if (name.back() == '.') name.pop_back();
    {
      std::lock_guard lock(mu_);
      if (auto it = validations_.find(name); it != validations_.end()) co_return it->second;
    }
    if (!settings_.coordinator) co_return Error(text::Format("acme: no pending validation for %s", name));
    // Another node may have opened the challenge; the CA's validation reached this one.
    Lookup got = co_await asio::co_spawn(io_->get_executor(), FindValidation(name), asio::use_awaitable);
    co_return std::move(got.cert);
  }

  // The policy sees every handshake, so a name it drops loses HTTPS at once, cached or not.
  if (settings_.host_policy) {
    // A default stop_token can never be signalled, so the policy call cannot be cancelled, and
    // this thread waits for it.
    if (Status admitted = settings_.host_policy(std::stop_token(), name); !admitted) co_return admitted.error();
  }
  // "example.com." and "example.com" thus share one certificate.
  if (name.back() == '.') name.pop_back();

  const KeyKind kind = net::SupportsECDSA(hello) ? KeyKind::kECDSA : KeyKind::kRSA;
  if (CertifiedKeyPtr cert = CachedCertificate(name, kind)) {
    // A certificate found on disk after a restart gets its renewal loop here, with the first
    // handshake that uses it.
    TrackRenewal(name, kind);
    co_return cert;
  }

  if (!settings_.obtain && !acme_) {
    if (!acmeError_.empty()) co_return Error(acmeError_);
    co_return Error(text::Format("acme: no certificate for %s and issuance is not available", name));
  }
  // The wait happens on the manager's thread; this connection's thread goes on with others.
  const Deadline deadline = std::chrono::steady_clock::now() + kLookupLimit;
  // Runs Obtain on the manager's thread, which is what lets it use flights_ and pauses_ unlocked,
  // and resumes here when it ends. The deadline is absolute and set before the hop, so time spent
  // queueing there counts.
  Lookup got = co_await asio::co_spawn(io_->get_executor(), Obtain(name, kind, deadline), asio::use_awaitable);
  co_return std::move(got.cert);
}

asio::awaitable<CertManager::Lookup> CertManager::Obtain(std::string name, KeyKind kind, Deadline deadline) {
  // An attempt may have landed since the handshake looked.
  if (CertifiedKeyPtr cert = MemoryCertificate(name, kind, false)) co_return Lookup{cert};
  const std::string key = CertCacheKey(name, kind);
  if (auto it = pauses_.find(key); it != pauses_.end()) {
    // During a pause, handshakes get the last failure's error without the CA being asked. Renew
    // goes straight to StartOrJoin and is not held back by it.
    if (Now() < it->second.until) co_return Lookup{it->second.error};
    pauses_.erase(it);
  }
  // The flight has its own time limit. If this handshake gives up first, the attempt goes on, and
  // its certificate serves later ones.
  std::shared_ptr<Flight> flight = StartOrJoin(name, kind, kLookupLimit, false);
  Result<CertifiedKeyPtr> cert = co_await Await(flight, deadline, name);
  co_return Lookup{std::move(cert)};
}

asio::awaitable<CertManager::Lookup> CertManager::FindValidation(std::string name) {
  // Anyone may send such handshakes for any name: the questions to the cluster that they cause
  // are bounded in number and each in time; beyond that they are refused at once.
  if (validationLookups_ >= kMaxValidationLookups) {
    co_return Lookup{Error(text::Format("acme: no pending validation for %s (too many look-ups)", name))};
  }
  // Raised before the suspension, so that look-ups interleaving on this thread see it; being on
  // one thread, it needs no atomic.
  ++validationLookups_;
  Result<std::optional<std::string>> found =
      co_await settings_.coordinator->FindValidation(name, std::chrono::steady_clock::now() + kValidationLookupLimit);
  --validationLookups_;
  if (!found.ok()) {
    co_return Lookup{Error(text::Format("acme: no pending validation for %s (%s)", name, found.error().Message()))};
  }
  if (!found.value()) co_return Lookup{Error(text::Format("acme: no pending validation for %s", name))};
  Result<CertifiedKeyPtr> cert = net::CertifiedKey::FromPEM(*found.value());
  if (!cert.ok()) {
    co_return Lookup{
        Error(text::Format("acme: the cluster's validation certificate for %s: %s", name, cert.error().Message()))};
  }
  // Not added to validations_, so the next such handshake asks the cluster again.
  co_return Lookup{cert.value()};
}

std::shared_ptr<CertManager::Flight> CertManager::StartOrJoin(const std::string& name, KeyKind kind,
                                                              std::chrono::steady_clock::duration limit, bool renewal) {
  const std::string key = CertCacheKey(name, kind);
  // Nothing suspends between this look and the insertion, so a key has at most one flight. Whoever
  // joins gets the running attempt with its own limit and renewal flag, not the ones passed here.
  if (auto it = flights_.find(key); it != flights_.end()) return it->second;
  auto flight = std::make_shared<Flight>();
  // Must come before co_spawn: if Fly ended inline first, its erase would find nothing, and the
  // finished flight would then stay in the map and hand its old result to every later caller.
  flights_.emplace(key, flight);
  // The attempt may start, and even end, right here: it runs inline on this thread.
  asio::co_spawn(*io_, Fly(name, kind, flight, std::chrono::steady_clock::now() + limit, renewal), asio::detached);
  return flight;
}

asio::awaitable<Result<CertifiedKeyPtr>> CertManager::Await(std::shared_ptr<Flight> flight, Deadline deadline,
                                                            std::string name) {
  // A flight may have ended inside StartOrJoin already. Its cancellations are over then, and a new
  // timer would sleep until the deadline.
  if (!flight->done) {
    auto waiter = std::make_shared<asio::steady_timer>(*io_, deadline);
    flight->waiters.push_back(waiter);
    co_await waiter->async_wait(kUseTuple);
  }
  // The flag decides, not the timer's error code, so a flight that ended just as the timer expired
  // still counts as finished.
  if (flight->done) co_return flight->result;
  co_return Error(text::Format("acme: timed out obtaining a certificate for %s", name));
}

asio::awaitable<void> CertManager::Fly(std::string name, KeyKind kind, std::shared_ptr<Flight> flight,
                                       Deadline deadline, bool renewal) {
  const auto started = std::chrono::steady_clock::now();
  ObtainResult got;
  bool adopted = false;
  if (settings_.coordinator) {
    got = co_await Coordinate(name, kind, deadline, &adopted);
  } else {
    got = co_await Order(name, kind, deadline);
  }
  const std::string key = CertCacheKey(name, kind);
  // Turns a success without a certificate into an error, so that the code below may dereference
  // the pointer.
  if (got.cert.ok() && !got.cert.value()) got.cert = Error(text::Format("acme: no certificate obtained for %s", name));
  if (got.cert.ok()) {
    Result<std::string> pem = Keep(name, kind, got.cert.value());
    // Failing to store is logged but does not fail the attempt. An adopted certificate is copied
    // to this node's own directory, since the store already has it.
    Status stored = Ok();
    if (!pem.ok()) {
      stored = pem.error();
    } else if (adopted) {
      stored = cache_.Put(key, pem.value());
    } else if (!settings_.coordinator) {
      // (With a coordinator the order's result went to the store before the lock went.)
      stored = co_await store_->PutEntry(key, pem.value());
    }
    if (!stored) settings_.logger.get().Printf("acme: %v", stored.error());
    pauses_.erase(key);
    // (One that is not for the name was not kept, and its error is the line.)
    if (got.cert.value()->IssuedFor(name)) {
      if (adopted) {
        settings_.logger.get().Printf("acme: took the %s certificate for %s from the cluster; it expires %s",
                                      KeyKindName(kind), name, utcText(got.cert.value()->NotAfter()));
      } else {
        settings_.logger.get().Printf("acme: %s the %s certificate for %s in %s; it expires %s",
                                      renewal ? "renewed" : "obtained", KeyKindName(kind), name,
                                      text::FormatDuration(std::chrono::steady_clock::now() - started),
                                      utcText(got.cert.value()->NotAfter()));
      }
    }
    TrackRenewal(name, kind);
  } else {
    // Handshakes wait a while before the next attempt, so that a client retrying in a loop cannot
    // use up the account's rate limits; longer when the CA asked for longer.
    const auto pause = std::max<std::chrono::seconds>(kFailurePause, got.retry_after);
    const auto now = Now();
    // Obtain drops an old pause just for the name it is asked about; without this sweep, names
    // never asked for again would pile up.
    std::erase_if(pauses_, [now](const auto& entry) { return entry.second.until <= now; });
    pauses_[key] = Pause{now + pause, got.cert.error()};
  }
  flight->done = true;
  flight->result = std::move(got.cert);
  // Until here callers joined this flight, even while the certificate was being stored; from now
  // on a new call starts a new attempt.
  if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
  // Done and result are set before this, because the woken waiters read both.
  for (const auto& waiter : flight->waiters) waiter->cancel();
}

asio::awaitable<ObtainResult> CertManager::Order(std::string name, KeyKind kind, Deadline deadline) {
  // (Not a conditional expression: g++ 12 mishandles co_await inside one.)
  ObtainResult got;
  // Either obtain or acme_ must be there; GetCertificate and TrackRenewal turn back when both are
  // missing.
  if (settings_.obtain) {
    got = co_await settings_.obtain(name, kind, deadline);
  } else {
    got = co_await acme_->Obtain(name, kind, deadline);
  }
  co_return got;
}

// Has three outcomes: an error when the store cannot be read, which stops the order because
// another node may have a certificate already; null when there is nothing usable, so ordering may
// go on; or a certificate to adopt.
asio::awaitable<Result<CertifiedKeyPtr>> CertManager::SharedCertificate(std::string name, KeyKind kind,
                                                                        CertifiedKeyPtr current) {
  Result<std::optional<std::string>> stored = co_await store_->GetEntry(CertCacheKey(name, kind));
  if (!stored.ok()) {
    co_return Error(text::Format("acme: not ordering the %s certificate for %s: the cluster cannot be asked: %s",
                                 KeyKindName(kind), name, stored.error().Message()));
  }
  if (!stored.value()) co_return CertifiedKeyPtr();
  // One that cannot be used is as good as none: this node's order replaces it.
  Result<CertifiedKeyPtr> cert = net::CertifiedKey::FromPEM(*stored.value());
  if (!cert.ok() || !isKeyOfKind(cert.value()->Key(), kind) || !cert.value()->ValidFor(name, Now())) {
    co_return CertifiedKeyPtr();
  }
  // If current and the stored one both expire on 1 June, the answer is null and the renewal goes
  // on to order; one expiring on 30 August is adopted. Without this test a renewal would keep
  // adopting the certificate it is meant to replace.
  if (current && cert.value()->NotAfter() <= current->NotAfter()) co_return CertifiedKeyPtr();
  co_return cert.value();
}

asio::awaitable<ObtainResult> CertManager::Coordinate(std::string name, KeyKind kind, Deadline deadline,
                                                      bool* adopted) {
  const std::string key = CertCacheKey(name, kind);
  // A renewal looks for a newer one than this; a first attempt for any usable one.
  const CertifiedKeyPtr current = MemoryCertificate(name, kind, true);
  // Each round looks in the store, then tries the lock, and waits if another node holds it. The
  // node that waited normally finds the other's certificate in its next round.
  for (;;) {
    Result<CertifiedKeyPtr> shared = co_await SharedCertificate(name, kind, current);
    if (!shared.ok()) co_return ObtainResult(shared);
    if (shared.value()) {
      *adopted = true;
      co_return ObtainResult(shared);
    }
    Result<std::unique_ptr<IssuanceLock>> lock = co_await settings_.coordinator->TryLock(key);
    if (!lock.ok()) {
      co_return ObtainResult(Result<CertifiedKeyPtr>(Error(text::Format(
          "acme: not ordering the %s certificate for %s: %s", KeyKindName(kind), name, lock.error().Message()))));
    }
    if (lock.value()) {
      // The last holder may have stored its certificate just before it let go.
      ObtainResult got;
      shared = co_await SharedCertificate(name, kind, current);
      // An error and a found certificate both end the attempt without an order, but just the
      // latter counts as adopted.
      if (!shared.ok() || shared.value()) {
        *adopted = shared.ok();
        got = ObtainResult(shared);
      } else {
        got = co_await Order(name, kind, deadline);
        if (got.cert.ok() && got.cert.value() && got.cert.value()->IssuedFor(name)) {
          // Stored while the lock is still held, so that the next holder's look-up finds it and
          // does not order again. If storing fails, this node still uses the certificate.
          Status stored = co_await store_->PutEntry(key, got.cert.value()->ToPEM());
          if (!stored) settings_.logger.get().Printf("acme: %v", stored.error());
        }
      }
      co_await lock.value()->Release();
      co_return got;
    }
    // Tested after the store and the lock were tried, so a certificate stored at the last moment
    // is still taken.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return ObtainResult(Result<CertifiedKeyPtr>(Error(text::Format(
          "acme: timed out waiting for another node to obtain the %s certificate for %s", KeyKindName(kind), name))));
    }
    Status waited = co_await settings_.coordinator->WaitUnlocked(key, deadline);
    if (!waited) {
      co_return ObtainResult(Result<CertifiedKeyPtr>(Error(text::Format(
          "acme: not ordering the %s certificate for %s: %s", KeyKindName(kind), name, waited.error().Message()))));
    }
  }
}

asio::awaitable<void> CertManager::SleepUntil(std::chrono::system_clock::time_point when) {
  asio::steady_timer timer(*io_);
  for (auto now = Now(); now < when; now = Now()) {
    // Sleeps in slices because the timer follows the steady clock while when is wall-clock time: a
    // changed system clock is noticed after one slice at most. With a renewal_check of 60 minutes
    // and 150 to go, it sleeps 60, 60 and 30.
    timer.expires_after(std::min<std::chrono::nanoseconds>(when - now, settings_.renewal_check));
    co_await timer.async_wait(kUseTuple);
  }
}

// The outer loop makes one pass per certificate, the inner one per attempt to replace it. The task
// ends when memory has no certificate for the key or the policy refuses the name.
asio::awaitable<void> CertManager::Renew(std::string name, KeyKind kind) {
  bool admitted = true;
  bool renewed = false;
  for (CertifiedKeyPtr cert = MemoryCertificate(name, kind, true); cert && admitted;
       cert = MemoryCertificate(name, kind, true)) {
    auto due = RenewalTime(cert->NotBefore(), cert->NotAfter(), Random());
    // A CA that hands out certificates already due for renewal must not be asked again at once.
    if (renewed && due <= Now()) due = Now() + RenewalRetryDelay(Random());
    renewed = false;
    for (;;) {
      co_await SleepUntil(due);
      // Replaced meanwhile (by a handshake after expiry): plan again from the new one.
      if (MemoryCertificate(name, kind, true) != cert) break;
      if (settings_.host_policy) {
        if (Status s = settings_.host_policy(std::stop_token(), name); !s) {
          settings_.logger.get().Printf("acme: not renewing the %s certificate for %s: %v", KeyKindName(kind), name,
                                        s.error());
          // The break leaves just the inner loop; this flag ends the outer one.
          admitted = false;
          break;
        }
      }
      // May join an attempt that a handshake started; its result serves here just as well.
      std::shared_ptr<Flight> flight = StartOrJoin(name, kind, kRenewalAttemptLimit, true);
      Result<CertifiedKeyPtr> result =
          co_await Await(flight, std::chrono::steady_clock::now() + kRenewalAttemptLimit, name);
      if (result.ok()) {
        renewed = true;
        break;
      }
      const std::chrono::seconds delay = RenewalRetryDelay(Random());
      settings_.logger.get().Printf("acme: renewing the %s certificate for %s failed: %v; next attempt in %s",
                                    KeyKindName(kind), name, result.error(), text::FormatDuration(delay));
      // Stays in the inner loop with the same certificate, so failed attempts repeat without a
      // limit on their number, even past its expiry.
      due = Now() + delay;
    }
  }
  std::lock_guard lock(mu_);
  // Lets a later handshake start a new loop, for example once the policy admits the name again;
  // with the key left in, TrackRenewal would return without starting one.
  renewing_.erase(CertCacheKey(name, kind));
}

}  // namespace velanx::platform::acme
