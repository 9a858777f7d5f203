#include "platform/http/backend_share.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velanx::platform::http {

namespace asio = boost::asio;

// A waiter's timer never expires: it ends when Give grants the share (granted is then set) or when
// the caller's cancellation comes.
struct BackendShare::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

asio::awaitable<bool> BackendShare::Take(asio::cancellation_slot slot) {
  if (held_ < budget_ && waiters_.empty()) {
    ++held_;
    co_return true;
  }
  Waiter w(ex_);
  waiters_.push_back(&w);
  auto [ec] = co_await w.timer.async_wait(asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  (void)ec;
  if (w.granted) co_return true;  // Give counted it as held already
  std::erase(waiters_, &w);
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
