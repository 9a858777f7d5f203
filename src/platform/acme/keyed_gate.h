// Mutual exclusion by key between coroutines that all run on one single-threaded executor: at
// most one holder per key, the others wait in arrival order without blocking the thread.
//
// Not thread-safe: Enter, and the destruction of every Hold, happen on the gate's executor. The
// gate must outlive its holds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace velanx::platform::acme {

class KeyedGate {
 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), key_(std::move(other.key_)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (gate_ == nullptr) return;
      // Release only looks up, erases and cancels a timer; should the cancel fail (the poller
      // itself failing), the waiter is left to its own time-out rather than ending the process.
      try {
        gate_->Release(key_);
      } catch (...) {
      }
    }

   private:
    friend class KeyedGate;
    Hold(KeyedGate* gate, std::string key) : gate_(gate), key_(std::move(key)) {}
    KeyedGate* gate_;
    std::string key_;
  };

  explicit KeyedGate(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Returns once the caller holds the key; it is released when the Hold goes.
  boost::asio::awaitable<Hold> Enter(std::string key);

  bool Held(const std::string& key) const { return waiters_.count(key) != 0; }

  // Forgets every holder and waiter (for shutting down; the waiters are never woken).
  void Clear() { waiters_.clear(); }

 private:
  void Release(const std::string& key);

  boost::asio::any_io_executor executor_;
  // A key is held while it has an entry; the timers are the queue behind the holder, each one
  // cancelled to hand the key over.
  std::map<std::string, std::deque<std::shared_ptr<boost::asio::steady_timer>>> waiters_;
};

}  // namespace velanx::platform::acme
