// The share of backend connections of one client connection: taken at once within the budget,
// then first come first served as shares are given back, and left at once by a taker whose
// client goes away.
#include "platform/http/backend_share.h"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;

// One taker: its outcome once Take has returned, and the signal standing for its client.
struct Taker {
  std::optional<bool> got;
  asio::cancellation_signal gone;
};

asio::awaitable<void> take(BackendShare* share, Taker* t) {
  const bool got = co_await share->Take(t->gone.slot());
  t->got = got;
}

class BackendShareTest : public ::testing::Test {
 protected:
  // Starts a taker and runs what is ready: a taker within the budget is done at once.
  Taker& Start() {
    takers_.push_back(std::make_unique<Taker>());
    Taker& t = *takers_.back();
    asio::co_spawn(io_, take(&share_, &t), asio::detached);
    Settle();
    return t;
  }
  void Settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  BackendShare share_{io_.get_executor(), 2};
  std::vector<std::unique_ptr<Taker>> takers_;
};

TEST_F(BackendShareTest, SharesBeyondTheBudgetGoFirstComeFirstServed) {
  Taker& a = Start();
  Taker& b = Start();
  EXPECT_EQ(a.got, true);
  EXPECT_EQ(b.got, true);
  EXPECT_EQ(share_.Held(), 2u);

  Taker& c = Start();
  Taker& d = Start();
  EXPECT_FALSE(c.got);
  EXPECT_FALSE(d.got);
  EXPECT_EQ(share_.Waiting(), 2u);

  share_.Give();
  Settle();
  EXPECT_EQ(c.got, true);  // the first to wait
  EXPECT_FALSE(d.got);
  EXPECT_EQ(share_.Held(), 2u);

  // A share given back goes to the one waiting, not to a newcomer.
  share_.Give();
  Taker& e = Start();
  EXPECT_EQ(d.got, true);
  EXPECT_FALSE(e.got);

  share_.Give();
  share_.Give();
  Settle();
  EXPECT_EQ(e.got, true);
  EXPECT_EQ(share_.Held(), 1u);
  EXPECT_EQ(share_.Waiting(), 0u);
}

TEST_F(BackendShareTest, ATakerWhoseClientGoesLeavesAtOnceHoldingNothing) {
  Start();
  Start();
  Taker& leaving = Start();
  Taker& next = Start();
  leaving.gone.emit(asio::cancellation_type::terminal);
  // Gone from the queue before its coroutine runs again: the share given now passes it by.
  EXPECT_EQ(share_.Waiting(), 1u);
  share_.Give();
  Settle();
  EXPECT_EQ(leaving.got, false);
  EXPECT_EQ(next.got, true);
  EXPECT_EQ(share_.Held(), 2u);
  EXPECT_EQ(share_.Waiting(), 0u);
}

TEST_F(BackendShareTest, TheClientGoingAwayAfterTheShareCameChangesNothing) {
  Taker& a = Start();
  Start();
  Taker& waited = Start();
  share_.Give();
  Settle();
  ASSERT_EQ(waited.got, true);
  // Take has returned and its waiter is gone: the signal must find nothing of it in its slot.
  waited.gone.emit(asio::cancellation_type::terminal);
  a.gone.emit(asio::cancellation_type::terminal);
  Settle();
  EXPECT_EQ(share_.Held(), 2u);
}

}  // namespace
}  // namespace velanx::platform::http
