#include "platform/http/backend_share.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velanx::platform::http {

namespace asio = boost::asio;

// A waiter's timer never expires: it ends when Give grants the share (granted is then set) or when
// the caller's cancellation comes (cancelled is then set, and it has left the queue).
struct BackendShare::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
  bool cancelled = false;
};

// Takes a waiter out of the queue the moment its caller's cancellation comes, so that Give never
// grants a share to a request that has gone.
struct BackendShare::Cancel {
  // A constructor, not an aggregate: the slot makes it in place from its arguments.
  Cancel(BackendShare* s, Waiter* waiter) : share(s), w(waiter) {}
  BackendShare* share;
  Waiter* w;
  void operator()(asio::cancellation_type_t) const {
    if (w->granted || w->cancelled) return;
    w->cancelled = true;
    std::erase(share->waiters_, w);
    w->timer.cancel();
  }
};

asio::awaitable<bool> BackendShare::Take(asio::cancellation_slot slot) {
  if (held_ < budget_ && waiters_.empty()) {
    ++held_;
    co_return true;
  }
  Waiter w(ex_);
  waiters_.push_back(&w);
  if (slot.is_connected()) slot.emplace<Cancel>(this, &w);
  auto [ec] = co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // granted and cancelled tell what ended the wait
  // The handler must not outlive the waiter, and the slot is free for the caller's next wait.
  if (slot.is_connected()) slot.clear();
  if (w.granted) co_return true;  // Give counted it as held already
  std::erase(waiters_, &w);       // when the wait ended otherwise (the timer was cancelled)
  co_return false;
}

void BackendShare::Give() {
  if (held_ > 0) --held_;
  while (held_ < budget_ && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    ++held_;
    w->timer.cancel();
  }
}

}  // namespace velanx::platform::http
