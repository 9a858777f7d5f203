// Fresh certificate keys, made ahead of need on a thread of their own.
//
// An RSA 2048 key takes a few hundred milliseconds of CPU, longer than the whole ACME exchange
// for a name; made on demand it would dominate the wait of the first RSA handshake, and it would
// block the thread that runs every issuance. The stock keeps one spare key of each kind ready and
// makes the next as soon as one is taken. Every key is handed out once.
//
// Thread-safety: Take may be called from any executor and thread, at the same time. The waiting
// coroutine is suspended, never blocked. Stop (or the destructor) aborts a key in the making,
// fails every waiting Take and joins the thread. The waiters' executors must outlive Stop.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/acme/key_kind.h"
#include "platform/base/result.h"
#include "platform/net/certified_key.h"

namespace velanx::platform::acme {

class KeyStock {
 public:
  // spares: how many ready keys of each kind to keep (0: make each key when it is asked for).
  explicit KeyStock(size_t spares = 1);
  ~KeyStock();
  KeyStock(const KeyStock&) = delete;
  KeyStock& operator=(const KeyStock&) = delete;

  struct Waiter;  // a key on its way to one taker
  using Ticket = std::shared_ptr<Waiter>;

  // A key nobody else got: a spare when one is ready, else one made now on the stock's thread.
  boost::asio::awaitable<Result<net::EvpPkeyPtr>> Take(KeyKind kind);

  // Take in two steps, so that the key is made while the caller does other work: Reserve
  // claims a spare or starts making a key at once; Collect, on the executor given to Reserve,
  // waits for it. A ticket dropped without Collect wastes its key.
  Ticket Reserve(KeyKind kind, boost::asio::any_io_executor executor);
  boost::asio::awaitable<Result<net::EvpPkeyPtr>> Collect(Ticket ticket);

  // Ends the thread; later Take calls fail.
  void Stop();

 private:
  static void Deliver(const std::shared_ptr<Waiter>& w, Result<net::EvpPkeyPtr> outcome);
  void Run();
  bool NeedsSpareLocked(KeyKind* kind) const;
  Result<net::EvpPkeyPtr> Make(KeyKind kind);

  const size_t spares_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool spareFailed_ = false;
  std::atomic<bool> abort_{false};
  std::deque<net::EvpPkeyPtr> ready_[2];
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::thread thread_;
};

}  // namespace velanx::platform::acme
