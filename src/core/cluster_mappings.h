// The target table of a cluster: kept whole under <kClusterPrefix>mappings in etcd, in the
// mappings file's own text form and order, and followed by every node.
//
// A change (add, remove) reads the key and its mod_revision, applies the same table rules as a
// single node, and writes back with a transaction that holds only if the key is still that
// revision (or still absent); a lost race is read again and retried. Every node watches the key
// and applies each new value in revision order: it publishes the table and rewrites its own
// mappings file, so a node cut off from etcd keeps the last table it saw and starts from it.
// While etcd cannot be reached a change is refused, so that nodes never diverge.
//
// Threads: Change runs on the control task (blocking it for at most the change bound); the watch
// runs on a thread and io_context of its own. Both apply tables under one lock, in revision order.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/core_server.h"
#include "core/mapping_store.h"
#include "platform/base/result.h"
#include "platform/etcd/etcd_client.h"

namespace velanx::core {

struct ClusterMappingsSettings {
  // The longest an add or remove may wait for etcd before it is refused.
  std::chrono::milliseconds change_bound{10000};
  // Attempts of one change that lose the race to another node's change.
  int max_attempts = 8;
  // Waits between attempts to reach etcd again: the first, doubled up to the last.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{30000};
};

// The key that holds the whole table.
std::string ClusterMappingsKey();

class ClusterMappings final : public MappingStore {
 public:
  ClusterMappings(CoreServer& server, std::shared_ptr<platform::etcd::Client> client,
                  ClusterMappingsSettings settings = {});
  ~ClusterMappings() override;
  ClusterMappings(const ClusterMappings&) = delete;
  ClusterMappings& operator=(const ClusterMappings&) = delete;

  bool Change(CoreServer& server, const std::function<void(TargetList&)>& change,
              const std::function<void()>& applied) override;

  // Starts the watch: when etcd answers, seeds an absent key with this node's table or adopts
  // the cluster's, then follows the key until Stop. Once only.
  void Start();
  // Ends the watch and waits for its thread.
  void Stop();

  // The revision of the last table applied; 0 before the first.
  int64_t AppliedRevision() const;

 private:
  struct Committed {
    TargetList table;
    int64_t revision = 0;
  };

  boost::asio::awaitable<void> changeInEtcd(std::function<void(TargetList&)> change,
                                            std::optional<Result<Committed>>* out);
  boost::asio::awaitable<void> watchLoop();
  boost::asio::awaitable<Result<int64_t>> syncOnce();
  boost::asio::awaitable<void> pause(std::chrono::milliseconds delay);

  // Applies a value of the key read from etcd unless a later one was applied already.
  void applyRemote(const std::string& text, int64_t revision);
  void noteReachable();
  void noteUnreachable(const std::string& why);

  CoreServer& server_;
  const std::shared_ptr<platform::etcd::Client> client_;
  const ClusterMappingsSettings settings_;
  const std::string key_;

  std::minstd_rand random_{std::random_device{}()};  // lost races' waits; a change holds apply_mu_

  mutable std::mutex apply_mu_;  // held while a table is applied, and by a change throughout
  int64_t applied_revision_ = 0;

  std::mutex state_mu_;
  enum class Reach { kUnknown, kReachable, kUnreachable } reach_ = Reach::kUnknown;

  std::atomic<bool> stopping_{false};
  std::thread thread_;
  boost::asio::io_context watch_io_;  // last: destroyed first, with the watch's frames
};

// Engine start: when <data dir>/cluster.conf exists, makes the etcd client, puts the cluster
// store in place of the file store and starts its watch. The client, or null for a single node
// (no file: nothing logged; a file that cannot be used: logged).
std::shared_ptr<platform::etcd::Client> StartClusterMappings(CoreServer& server);

}  // namespace velanx::core
