/*
 * Shares certificate entries, issuance locks and open validations between nodes through etcd. Each
 * store and coordinator call checks its name first, builds a key under the configured prefix, and
 * turns an etcd failure into an error with context. Adding an entry, taking a lock and withdrawing
 * a validation are settled by etcd transactions that compare before they write, so nodes need no
 * other agreement. Locks and validations hang on leases: a spawned loop refreshes a lock's lease
 * through state shared with the lock object, while a validation's lease simply runs out unless
 * withdrawn earlier.
 */
#include "platform/acme/cluster_certs.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "platform/etcd/etcd_client.h"
#include "platform/text/format.h"

namespace velanx::platform::acme {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// Completions arrive as tuples that include the error code, so a cancelled timer wait resumes
// normally instead of throwing.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The same rule as the cache's file names, so that an entry can always be kept locally too.
Status checkName(std::string_view key) {
  if (!ValidCacheKey(key)) return Error(text::Format("cluster: invalid entry %q", key));
  return Ok();
}

Error clusterError(std::string_view what, const Error& error) {
  return Error(text::Format("cluster: %s: %s", what, error.Message()));
}

// Falls back to host and process when no name is given. Only 255 of the 256 zeroed bytes are
// offered to gethostname, so the text stays terminated even if the name is cut.
std::string nodeName(std::string given) {
  if (!given.empty()) return given;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return text::Format("%s pid %d", host, static_cast<long>(::getpid()));
}

// The lease of a held lock and the keep-alive loop that refreshes it; shared by the two.
struct LeaseState {
  LeaseState(const asio::any_io_executor& executor, std::shared_ptr<etcd::Client> c, int64_t id)
      : client(std::move(c)), lease(id), timer(executor) {}
  std::shared_ptr<etcd::Client> client;
  int64_t lease;
  // Set once and never reset: it ends the loop and turns a later Release into a no-op.
  bool stopped = false;
  asio::steady_timer timer;
};

// Sleeps first, since the lease has just been granted. With the defaults (TTL 30 s, refresh every
// 10 s) a failed refresh at 10 s still leaves the one at 20 s in time. The loop owns a reference
// to the state, so it may outlast the lock object.
asio::awaitable<void> keepAlive(std::shared_ptr<LeaseState> state, std::chrono::seconds every) {
  while (!state->stopped) {
    state->timer.expires_after(every);
    co_await state->timer.async_wait(kUseTuple);
    // The lock may have been released or destroyed during the sleep, and its lease must then not
    // be extended.
    if (state->stopped) break;
    // A refresh that fails leaves the lease to its TTL: should it lapse, another node may order
    // too, which costs one more certificate and nothing else.
    Status refreshed = co_await state->client->LeaseKeepAlive(state->lease);
    (void)refreshed;
  }
}

class EtcdLock final : public IssuanceLock {
 public:
  explicit EtcdLock(std::shared_ptr<LeaseState> state) : state_(std::move(state)) {}
  // A destructor cannot await, so dropping the lock without Release only stops the refreshes; the
  // key stays until the lease lapses.
  ~EtcdLock() override { Stop(); }

  asio::awaitable<void> Release() override {
    if (state_->stopped) co_return;
    // Comes before the await, so that the loop starts no new refresh while the revocation is under
    // way. Revoking the lease makes etcd delete the lock's key with it.
    Stop();
    // Not revoked (etcd unreachable): the lock lapses with its lease.
    Status revoked = co_await state_->client->LeaseRevoke(state_->lease);
    (void)revoked;
  }

 private:
  // The loop sees the flag when its timer next fires (within keep_alive) and ends without a
  // refresh; its timer is not touched here, since a lock may go with its executor's context.
  void Stop() { state_->stopped = true; }
  std::shared_ptr<LeaseState> state_;
};

// One look-up that may end after its caller stopped waiting for it.
struct Race {
  explicit Race(const asio::any_io_executor& executor) : timer(executor) {}
  // Empty until the look-up has ended; then an error, or a value that is itself nullopt when the
  // key is absent.
  std::optional<Result<std::optional<std::string>>> result;
  asio::steady_timer timer;
};

// Owns its arguments by value or shared pointer, because it may still be running after
// FindValidation has returned.
asio::awaitable<void> rangeInto(std::shared_ptr<etcd::Client> client, std::string key, std::shared_ptr<Race> race) {
  Result<etcd::RangeResult> got = co_await client->Range(std::move(key));
  if (!got.ok()) {
    race->result = clusterError("validation look-up", got.error());
  } else if (got.value().kvs.empty()) {
    race->result = std::optional<std::string>();
  } else {
    race->result = std::optional<std::string>(std::move(got.value().kvs.front().value));
  }
  // Wakes the waiter, which reads the result as soon as it resumes; the result must therefore be
  // set before this.
  race->timer.cancel();
}

}  // namespace

// local_ reads the directory from settings_, not from the moved-from parameter; this relies on
// settings_ being declared before local_.
ClusterCertStore::ClusterCertStore(ClusterCertSettings settings)
    : settings_(std::move(settings)), local_(settings_.cache_dir) {}

// An absent entry gives nullopt and an etcd failure gives an error, so callers can tell "none yet"
// from "unknown".
asio::awaitable<Result<std::optional<std::string>>> ClusterCertStore::GetEntry(std::string key) {
  if (Status ok = checkName(key); !ok) co_return ok.error();
  Result<etcd::RangeResult> got = co_await settings_.client->Range(settings_.prefix + "certs/" + key);
  if (!got.ok()) co_return clusterError("read " + key, got.error());
  if (got.value().kvs.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(got.value().kvs.front().value));
}

asio::awaitable<Status> ClusterCertStore::PutEntry(std::string key, std::string data) {
  if (Status ok = checkName(key); !ok) co_return ok;
  Result<int64_t> put = co_await settings_.client->Put(settings_.prefix + "certs/" + key, data);
  // The local copy serves this node's handshakes even when etcd did not take it.
  Status kept = local_.Put(key, data);
  // When both writes fail, etcd's error is the one reported. An error does not mean that nothing
  // was stored: either copy may have been written.
  if (!put.ok()) co_return clusterError("write " + key, put.error());
  co_return kept;
}

asio::awaitable<Status> ClusterCertStore::DeleteEntry(std::string key) {
  if (Status ok = checkName(key); !ok) co_return ok;
  Result<int64_t> deleted = co_await settings_.client->Delete(settings_.prefix + "certs/" + key);
  // The local file is removed even if etcd could not be reached, and etcd's error again takes
  // precedence.
  Status gone = local_.Delete(key);
  if (!deleted.ok()) co_return clusterError("remove " + key, deleted.error());
  co_return gone;
}

// The first writer wins: one transaction puts the entry if the key is absent and otherwise reads
// what is there. If nodes A and B both add and A comes first, B's put is not applied and B
// receives A's bytes. Callers must go on with the returned entry, not with the data they passed.
asio::awaitable<Result<std::string>> ClusterCertStore::AddEntry(std::string key, std::string data) {
  if (Status ok = checkName(key); !ok) co_return ok.error();
  const std::string path = settings_.prefix + "certs/" + key;
  std::vector<etcd::Compare> absent{etcd::KeyAbsent(path)};
  std::vector<etcd::TxnOp> put{etcd::PutOp(path, data)};
  std::vector<etcd::TxnOp> read{etcd::KeyOp(etcd::TxnOp::Kind::kRange, path)};
  Result<etcd::TxnResult> txn = co_await settings_.client->Txn(std::move(absent), std::move(put), std::move(read));
  if (!txn.ok()) co_return clusterError("add " + key, txn.error());
  std::string entry = std::move(data);
  if (!txn.value().succeeded) {
    if (txn.value().ranges.empty() || txn.value().ranges.front().kvs.empty()) {
      // Deleted between the comparison and the read: the caller tries again later.
      co_return Error(text::Format("cluster: add %s: the entry changed meanwhile", key));
    }
    entry = std::move(txn.value().ranges.front().kvs.front().value);
  }
  // Stores the winning bytes, which may be another node's. If this fails the caller gets an error
  // although etcd already has the entry.
  if (Status kept = local_.Put(key, entry); !kept) co_return kept.error();
  co_return entry;
}

ClusterIssuance::ClusterIssuance(ClusterCertSettings settings) : settings_(std::move(settings)) {
  settings_.node = nodeName(std::move(settings_.node));
}

// Has three outcomes: a lock, a null pointer when the key is already held, or an error when etcd
// could not decide. settings_ is used after suspensions, so this object must outlive the call.
asio::awaitable<Result<std::unique_ptr<IssuanceLock>>> ClusterIssuance::TryLock(std::string entry) {
  if (Status ok = checkName(entry); !ok) co_return ok.error();
  const std::shared_ptr<etcd::Client>& client = settings_.client;
  const std::string path = settings_.prefix + "locks/" + entry;
  // The lease comes first because the put needs its id; that ties the key to the lease from the
  // moment it exists.
  Result<int64_t> lease = co_await client->LeaseGrant(settings_.lock_ttl);
  if (!lease.ok()) co_return clusterError("lock " + entry, lease.error());
  std::vector<etcd::Compare> free{etcd::KeyAbsent(path)};
  std::vector<etcd::TxnOp> take{etcd::PutOp(path, settings_.node, lease.value())};
  Result<etcd::TxnResult> txn = co_await client->Txn(std::move(free), std::move(take), {});
  // A transaction that reports failure may still have been applied with only its reply lost.
  // Revoking the lease covers that case too, as it removes the key if it was put.
  if (!txn.ok() || !txn.value().succeeded) {
    // Revoked so as not to leave an unused lease behind; it would expire anyway.
    Status revoked = co_await client->LeaseRevoke(lease.value());
    (void)revoked;
    if (!txn.ok()) co_return clusterError("lock " + entry, txn.error());
    co_return std::unique_ptr<IssuanceLock>();
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<LeaseState>(executor, client, lease.value());
  // Nobody awaits the loop; the shared state is its only link to the lock returned below.
  asio::co_spawn(executor, keepAlive(state, settings_.keep_alive), asio::detached);
  co_return std::unique_ptr<IssuanceLock>(std::make_unique<EtcdLock>(state));
}

// Ok means that the key is gone or that the deadline has passed, so a caller must still take the
// lock to know that it has it. The key is looked at once even if the deadline is already over.
asio::awaitable<Status> ClusterIssuance::WaitUnlocked(std::string entry, steady_clock::time_point deadline) {
  if (Status ok = checkName(entry); !ok) co_return ok;
  const std::string path = settings_.prefix + "locks/" + entry;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Result<etcd::RangeResult> got = co_await settings_.client->Range(path);
    if (!got.ok()) co_return clusterError("lock " + entry, got.error());
    if (got.value().kvs.empty()) co_return Ok();
    const auto now = steady_clock::now();
    if (now >= deadline) co_return Ok();
    // Never sleeps past the deadline: with a poll of 500 ms and 200 ms left, it waits 200 ms and
    // then looks one last time.
    timer.expires_after(std::min<steady_clock::duration>(settings_.lock_poll, deadline - now));
    co_await timer.async_wait(kUseTuple);
  }
}

// The lease is granted for this one publication and is not refreshed here, so validation_ttl has
// to cover the whole time the validation is needed.
asio::awaitable<Status> ClusterIssuance::PublishValidation(std::string name, std::string pem) {
  if (Status ok = checkName(name); !ok) co_return ok;
  const std::shared_ptr<etcd::Client>& client = settings_.client;
  Result<int64_t> lease = co_await client->LeaseGrant(settings_.validation_ttl);
  if (!lease.ok()) co_return clusterError("publish the validation for " + name, lease.error());
  Result<int64_t> put = co_await client->Put(settings_.prefix + "challenges/" + name, std::move(pem), lease.value());
  if (put.ok()) co_return Ok();
  // Frees the lease at once, and with it the key, should the put have been applied without its
  // reply arriving.
  Status revoked = co_await client->LeaseRevoke(lease.value());
  (void)revoked;
  co_return clusterError("publish the validation for " + name, put.error());
}

asio::awaitable<Status> ClusterIssuance::WithdrawValidation(std::string name, std::string pem) {
  if (Status ok = checkName(name); !ok) co_return ok;
  const std::shared_ptr<etcd::Client>& client = settings_.client;
  const std::string path = settings_.prefix + "challenges/" + name;
  Result<etcd::RangeResult> got = co_await client->Range(path);
  if (!got.ok()) co_return clusterError("withdraw the validation for " + name, got.error());
  // No key means nothing is left to withdraw, and a different PEM belongs to another publication;
  // both count as done.
  if (got.value().kvs.empty() || got.value().kvs.front().value != pem) co_return Ok();
  const etcd::KeyValue kv = got.value().kvs.front();
  // Only that very publication goes: a newer one for the name has another revision.
  std::vector<etcd::Compare> same{etcd::ModRevisionIs(path, kv.mod_revision)};
  std::vector<etcd::TxnOp> remove{etcd::KeyOp(etcd::TxnOp::Kind::kDelete, path)};
  // If the key changes between the read above and this transaction, the comparison fails, nothing
  // is deleted, and the result is still Ok.
  Result<etcd::TxnResult> txn = co_await client->Txn(std::move(same), std::move(remove), {});
  if (!txn.ok()) co_return clusterError("withdraw the validation for " + name, txn.error());
  // A lease id of 0 means that the key had no lease. The lease is revoked only once the delete
  // went through; the key is gone by then, so this just frees the lease early.
  if (txn.value().succeeded && kv.lease != 0) {
    Status revoked = co_await client->LeaseRevoke(kv.lease);
    (void)revoked;
  }
  co_return Ok();
}

// Waits on a timer that ends at the deadline or when rangeInto cancels it. With 2 s allowed, an
// answer after 40 ms returns at once; one after 3 s is written to the shared Race and dropped with
// it, as the look-up itself is not cancelled.
asio::awaitable<Result<std::optional<std::string>>> ClusterIssuance::FindValidation(std::string name,
                                                                                    steady_clock::time_point deadline) {
  if (Status ok = checkName(name); !ok) co_return ok.error();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  race->timer.expires_at(deadline);
  asio::co_spawn(executor, rangeInto(settings_.client, settings_.prefix + "challenges/" + name, race), asio::detached);
  co_await race->timer.async_wait(kUseTuple);
  // The result decides, not the wait's error code, so an answer that arrives just as the timer
  // fires still counts.
  if (race->result) co_return std::move(*race->result);
  co_return Error(text::Format("cluster: validation look-up for %s: no answer in time", name));
}

}  // namespace velanx::platform::acme
