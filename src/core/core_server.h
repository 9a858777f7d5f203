// The engine's state: the mappings file path and the target table.
//
// The table is an immutable snapshot published with one swap of a shared pointer. The control task
// is its only writer (on a node of a cluster, the cluster store's watch too, under the store's own
// lock); any number of threads read it. A reader takes one snapshot and walks only
// that, so it sees the table wholly before or wholly after a change. The swap and the copy of the
// pointer happen under a small lock held for nothing else (libstdc++ 12's atomic<shared_ptr> uses a
// lock bit that the thread sanitizer cannot see, so it is not used here).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/forward_target.h"
#include "core/mapping_store.h"
#include "core/settings.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace velanx::core {

class CoreServer final : public platform::http::Handler {
 public:
  explicit CoreServer(std::string mappingsFile);
  CoreServer(const CoreServer&) = delete;
  CoreServer& operator=(const CoreServer&) = delete;

  const std::string MappingsFile;

  // The current table. Cheap to call; the snapshot stays valid while the pointer is held.
  std::shared_ptr<const TargetList> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

  // Replaces the table. Only the control task and the mapping store call this.
  void PublishTargets(TargetList next);

  // Where the control operations keep their changes: the mappings file alone unless a cluster
  // store is set. Set once, before the control task starts.
  MappingStore& Store() const { return *store_; }
  void SetStore(std::shared_ptr<MappingStore> store);

  // The port of the first entry whose domain equals host byte for byte.
  std::optional<int64_t> PortFor(std::string_view host) const;

  // Admits exactly the domains of the table (byte for byte); otherwise "Unknown Domain: <host>".
  // The token is not used: the answer never waits.
  Status AutoCertHostPolicy(std::stop_token ctx, std::string_view host) const;

  // Routes one request by its Host: forwarded to the mapped local port, or 404. Writes the access
  // line once the whole reply has gone out (or the relay ended). Any thread, any number at once.
  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const TargetList> targets_;
  std::shared_ptr<MappingStore> store_;
};

// Makes the state and loads <appDir>/data/forward_targets.txt (creating the data directory).
std::unique_ptr<CoreServer> NewCoreServerWithConfigLoaded(std::string_view appDir = kAppDir);

// Control operations; called one at a time from the control task only.
void HandleAddTargetRequest(CoreServer& server, std::string_view text);
void HandleRemoveTargetRequest(CoreServer& server, std::string_view text);

// The table rules the control operations apply, wherever the table is kept: add maps the domain
// to the port (every entry of that domain, or a new last entry); remove drops the first entry of
// exactly that domain. Both leave the other entries in their order.
void AddTarget(TargetList& targets, const ForwardTarget& target);
void RemoveTarget(TargetList& targets, std::string_view domain);

// Writes the table to the mappings file, replacing it atomically.
void _writeMappingData(CoreServer& server);

}  // namespace velanx::core
