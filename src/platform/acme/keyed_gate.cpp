#include "platform/acme/keyed_gate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velanx::platform::acme {

namespace asio = boost::asio;

asio::awaitable<KeyedGate::Hold> KeyedGate::Enter(std::string key) {
  auto it = waiters_.find(key);
  if (it == waiters_.end()) {
    waiters_.emplace(key, std::deque<std::shared_ptr<asio::steady_timer>>());
    co_return Hold(this, std::move(key));
  }
  auto turn = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  it->second.push_back(turn);
  // Release cancels the timer when it is our turn; the key stays held across the hand-over.
  co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Hold(this, std::move(key));
}

void KeyedGate::Release(const std::string& key) {
  auto it = waiters_.find(key);
  if (it == waiters_.end()) return;
  if (it->second.empty()) {
    waiters_.erase(it);
    return;
  }
  std::shared_ptr<asio::steady_timer> next = std::move(it->second.front());
  it->second.pop_front();
  next->cancel();
}

}  // namespace velanx::platform::acme
