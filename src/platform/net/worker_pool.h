// Worker threads for connections: each thread runs its own io_context, so a connection handed to
// a worker lives on that one thread for its whole life and needs no locks.
//
// Each thread runs with a worker::Context of its own (see platform/worker/worker_context.h),
// made when the thread starts and destroyed when it ends: what the worker keeps between requests
// lives and dies with it.
//
// The pool starts its threads in the constructor and stops and joins them in Stop() or the
// destructor; work still queued on a worker is then destroyed, not run. Get() is
// thread-safe; the io_contexts stay valid until the pool is destroyed.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform/worker/worker_context.h"

namespace velanx::platform::net {

class WorkerPool {
 public:
  // threads == 0 means one per core the process may run on (its CPU affinity; at least one).
  // clock: the workers' contexts' clock, nullptr for the real one; it must outlive the pool.
  explicit WorkerPool(size_t threads = 0, const worker::Clock* clock = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t Size() const { return workers_.size(); }
  boost::asio::io_context& Get(size_t i) { return workers_[i]->io; }

  // Stops every io_context and joins the threads. Idempotent; not to be called from a worker.
  void Stop();

 private:
  struct Worker {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace velanx::platform::net
