// Where changes of the target table are kept. A single node keeps its table in its mappings file
// alone; a node of a cluster keeps it in the cluster's store first (core/cluster_mappings.h) and
// in its file after. The control operations go through this seam and nothing else.
#pragma once

#include <functional>

#include "core/forward_target.h"

namespace velanx::core {

class CoreServer;

class MappingStore {
 public:
  virtual ~MappingStore() = default;

  // Applies change to the current table and keeps the result: publishes it, calls applied (the
  // caller's log line), then writes the mappings file. False when the change was refused; the
  // table and the file are then unchanged and the store has logged why. Control task only.
  virtual bool Change(CoreServer& server, const std::function<void(TargetList&)>& change,
                      const std::function<void()>& applied) = 0;
};

}  // namespace velanx::core
