// The backend connections that the requests of one client connection may hold while they still
// wait for that client: an HTTP/2 connection runs up to a hundred requests at once, and without a
// bound each of them whose body the client holds back would keep a backend connection of its own.
// A request takes a share before it connects to a backend with its body still to come, and gives
// it back once the body has ended (or the request is over); requests without a body, or whose
// body has arrived, need none.
//
// Threading: the connection's thread only. Takers must have returned before the share goes away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <deque>

namespace velanx::platform::http {

class BackendShare {
 public:
  BackendShare(boost::asio::any_io_executor ex, size_t budget) : ex_(std::move(ex)), budget_(budget) {}
  BackendShare(const BackendShare&) = delete;
  BackendShare& operator=(const BackendShare&) = delete;

  // Waits, first come first served, until a share is free: true once it is the caller's, false
  // when the slot's cancellation came first (nothing is then held). The slot is cleared again
  // before it returns. Waiters are bounded by the requests of the connection, each for as long
  // as its client stays.
  boost::asio::awaitable<bool> Take(boost::asio::cancellation_slot slot);
  // Gives back a share that Take gave.
  void Give();

  size_t Held() const { return held_; }
  size_t Waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  struct Cancel;

  boost::asio::any_io_executor ex_;
  size_t budget_;
  size_t held_ = 0;
  std::deque<Waiter*> waiters_;
};

}  // namespace velanx::platform::http
