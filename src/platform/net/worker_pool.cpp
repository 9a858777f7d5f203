#include "platform/net/worker_pool.h"

namespace velanx::platform::net {

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) {
    Worker* worker = w.get();
    worker->thread = std::thread([worker] { worker->io.run(); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

boost::asio::io_context& WorkerPool::Next() {
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->io;
}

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
