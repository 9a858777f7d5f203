#include "core/cluster_mappings.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <random>

#include "core/cluster_config.h"
#include "platform/log/logger.h"

namespace velanx::core {
namespace {

namespace asio = boost::asio;
namespace etcd = platform::etcd;

auto& Log() { return platform::log::Std(); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

TargetList parsed(const std::string& text) {
  TargetList table;
  ParseTargetList(text, table);
  return table;
}

// Writes the table's text unless another node changed the key since it was read (at revision,
// or absent).
asio::awaitable<Result<etcd::TxnResult>> putIfUnchanged(etcd::Client& client, const std::string& key, bool absent,
                                                        int64_t revision, std::string text) {
  std::vector<etcd::Compare> compare{absent ? etcd::KeyAbsent(key) : etcd::ModRevisionIs(key, revision)};
  std::vector<etcd::TxnOp> success{etcd::PutOp(key, std::move(text))}, failure;
  co_return co_await client.Txn(std::move(compare), std::move(success), std::move(failure));
}

Error keptChanging(int attempts) {
  return Error("the table kept changing under " + std::to_string(attempts) + " attempts");
}

}  // namespace

std::string ClusterMappingsKey() { return std::string(kClusterPrefix) + "mappings"; }

ClusterMappings::ClusterMappings(CoreServer& server, std::shared_ptr<etcd::Client> client,
                                 ClusterMappingsSettings settings)
    : server_(server), client_(std::move(client)), settings_(settings), key_(ClusterMappingsKey()) {}

ClusterMappings::~ClusterMappings() { Stop(); }

int64_t ClusterMappings::AppliedRevision() const {
  std::lock_guard lock(apply_mu_);
  return applied_revision_;
}

void ClusterMappings::noteReachable() {
  std::lock_guard lock(state_mu_);
  if (reach_ == Reach::kUnreachable) Log().Println("cluster: etcd reachable again");
  reach_ = Reach::kReachable;
}

void ClusterMappings::noteUnreachable(const std::string& why) {
  std::lock_guard lock(state_mu_);
  if (reach_ != Reach::kUnreachable) {
    Log().Printf("cluster: etcd unreachable (%s); serving the last table seen", why);
  }
  reach_ = Reach::kUnreachable;
}

bool ClusterMappings::Change(CoreServer& server, const std::function<void(TargetList&)>& change,
                             const std::function<void()>& applied) {
  // Held throughout, so that the watch cannot apply this change's own revision first: the log
  // lines of a change then come in the same order as on a single node.
  std::lock_guard lock(apply_mu_);
  std::optional<Result<Committed>> outcome;
  {
    // A private io_context, run for a bounded time: the control task never waits longer than
    // the change bound, whatever etcd does. Destroyed before outcome, with any unfinished frame.
    asio::io_context io;
    asio::co_spawn(io, changeInEtcd(change, &outcome), asio::detached);
    io.run_for(settings_.change_bound);
  }
  if (!outcome) {
    // Had the write itself gone through with its reply lost, the watch brings it like any other
    // node's change; the table here is not touched until then.
    const std::string why = "no answer within " + std::to_string(settings_.change_bound.count()) + " ms";
    noteUnreachable(why);
    Log().Printf("cluster: mappings not changed (%s); the table stays as it is", why);
    return false;
  }
  if (!*outcome) {
    Log().Printf("cluster: mappings not changed (%s); the table stays as it is", outcome->error().Message());
    return false;
  }
  Committed& done = outcome->value();
  if (done.revision >= applied_revision_) {
    applied_revision_ = done.revision;
    server.PublishTargets(std::move(done.table));
  }
  if (applied) applied();
  _writeMappingData(server);
  return true;
}

asio::awaitable<void> ClusterMappings::changeInEtcd(std::function<void(TargetList&)> change,
                                                    std::optional<Result<Committed>>* out) {
  for (int attempt = 0; attempt < settings_.max_attempts; ++attempt) {
    std::string key = key_, rangeEnd;
    Result<etcd::RangeResult> read = co_await client_->Range(std::move(key), std::move(rangeEnd));
    if (!read) {
      noteUnreachable(read.error().Message());
      *out = read.error();
      co_return;
    }
    noteReachable();
    const bool absent = read.value().kvs.empty();
    // An absent key has not been seeded yet: this node's table is the start.
    TargetList next = absent ? *server_.Targets() : parsed(read.value().kvs.front().value);
    change(next);
    std::string text = WriteTargetList(next);
    if (!absent && text == read.value().kvs.front().value) {
      *out = Committed{std::move(next), read.value().kvs.front().mod_revision};
      co_return;
    }

    const int64_t seen = absent ? 0 : read.value().kvs.front().mod_revision;
    Result<etcd::TxnResult> written = co_await putIfUnchanged(*client_, key_, absent, seen, std::move(text));
    if (!written) {
      noteUnreachable(written.error().Message());
      *out = written.error();
      co_return;
    }
    if (written.value().succeeded) {
      *out = Committed{std::move(next), written.value().revision};
      co_return;
    }
    // Another node changed the table since it was read: read it again and apply the change there,
    // after a short random wait that grows with each loss, so that two nodes changing in lockstep
    // do not keep colliding.
    std::uniform_int_distribution<int> spread(0, 10 * (attempt + 1));
    const std::chrono::milliseconds wait{spread(random_)};
    co_await pause(wait);
  }
  *out = keptChanging(settings_.max_attempts);
}

void ClusterMappings::applyRemote(const std::string& text, int64_t revision) {
  std::lock_guard lock(apply_mu_);
  if (revision <= applied_revision_) return;
  applied_revision_ = revision;
  TargetList table = parsed(text);
  if (table == *server_.Targets()) return;
  Log().Printf("cluster: applying the mappings of revision %d", revision);
  server_.PublishTargets(std::move(table));
  _writeMappingData(server_);
}

asio::awaitable<Result<int64_t>> ClusterMappings::syncOnce() {
  for (int attempt = 0; attempt < settings_.max_attempts; ++attempt) {
    std::string key = key_, rangeEnd;
    Result<etcd::RangeResult> read = co_await client_->Range(std::move(key), std::move(rangeEnd));
    if (!read) co_return read.error();
    if (!read.value().kvs.empty()) {
      const etcd::KeyValue& kv = read.value().kvs.front();
      applyRemote(kv.value, kv.mod_revision);
      co_return read.value().revision;
    }
    // No table in the cluster yet: this node's becomes it, unless another node seeds first.
    std::unique_lock lock(apply_mu_);
    std::string text = WriteTargetList(*server_.Targets());
    lock.unlock();
    Result<etcd::TxnResult> seeded = co_await putIfUnchanged(*client_, key_, true, 0, std::move(text));
    if (!seeded) co_return seeded.error();
    if (seeded.value().succeeded) {
      lock.lock();
      applied_revision_ = std::max(applied_revision_, seeded.value().revision);
      lock.unlock();
      Log().Printf("cluster: this node's table seeds the cluster's mappings (revision %d)", seeded.value().revision);
      co_return seeded.value().revision;
    }
  }
  co_return keptChanging(settings_.max_attempts);
}

asio::awaitable<void> ClusterMappings::pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> ClusterMappings::watchLoop() {
  std::chrono::milliseconds delay = settings_.first_retry;
  while (!stopping_) {
    Result<int64_t> synced = co_await syncOnce();
    if (!synced) {
      noteUnreachable(synced.error().Message());
      co_await pause(delay);
      delay = std::min(delay * 2, settings_.max_retry);
      continue;
    }
    noteReachable();
    delay = settings_.first_retry;
    etcd::Client::OnEvents onEvents = [this](const std::vector<etcd::WatchEvent>& events, int64_t) {
      for (const etcd::WatchEvent& e : events) {
        if (e.type == etcd::WatchEvent::Type::kPut) {
          applyRemote(e.kv.value, e.kv.mod_revision);
        } else {
          Log().Println("cluster: the mappings were deleted from etcd; keeping the last table seen");
        }
      }
    };
    std::function<bool()> stop = [this] { return stopping_.load(); };
    std::string key = key_, rangeEnd;
    const int64_t from = synced.value() + 1;
    const Status ended =
        co_await client_->Watch(std::move(key), std::move(rangeEnd), from, std::move(onEvents), std::move(stop));
    (void)ended;  // whatever ended it, the key is read again: a failure shows there
    if (stopping_) break;
    co_await pause(settings_.first_retry);
  }
}

void ClusterMappings::Start() {
  asio::co_spawn(watch_io_, watchLoop(), asio::detached);
  thread_ = std::thread([this] { watch_io_.run(); });
}

void ClusterMappings::Stop() {
  stopping_ = true;
  watch_io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<etcd::Client> StartClusterMappings(CoreServer& server) {
  const std::string file =
      (std::filesystem::path(server.MappingsFile).parent_path() / std::string(kClusterFileName)).string();
  Result<std::optional<ClusterConfig>> loaded = LoadClusterConfig(file);
  if (!loaded) {
    Log().Printf("cluster: %s; running as a single node", loaded.error().Message());
    return nullptr;
  }
  if (!loaded.value()) return nullptr;
  const ClusterConfig& config = *loaded.value();
  const etcd::ClientSettings settings = ClientSettingsFor(config);
  Result<std::shared_ptr<etcd::Client>> client = etcd::Client::Make(settings);
  if (!client) {
    Log().Printf("cluster: %s: %s; running as a single node", file, client.error().Message());
    return nullptr;
  }
  Log().Printf("cluster: sharing the mappings through etcd at %s", joined(config.endpoints));
  ClusterMappingsSettings mappings;
  // Reading the table and writing it back, each through every endpoint at worst.
  mappings.change_bound = settings.request_timeout * static_cast<int64_t>(2 * settings.endpoints.size());
  auto store = std::make_shared<ClusterMappings>(server, client.value(), mappings);
  server.SetStore(store);
  store->Start();
  return client.value();
}

}  // namespace velanx::core
