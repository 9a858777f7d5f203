#include "platform/net/worker_pool.h"

#include <sched.h>

namespace velanx::platform::net {
namespace {

// The cores this process may run on (taskset, cgroup cpusets), not every core of the machine:
// more threads than that only take turns on the same cores.
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

WorkerPool::WorkerPool(size_t threads, const worker::Clock* clock) {
  if (threads == 0) threads = usableCores();
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) {
    Worker* worker = w.get();
    worker->thread = std::thread([worker, clock] {
      worker::Context context(clock);
      const worker::Scope scope(context);
      worker->io.run();
    });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace velanx::platform::net
