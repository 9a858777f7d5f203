// The per-thread context: parts made once per context and destroyed with it, newest first; the
// context a thread sees (its own, or one a Scope installs); and the caches kept in it that follow
// the context's clock (the Date field's text).
#include "platform/worker/worker_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/message.h"
#include "platform/net/worker_pool.h"

namespace velanx::platform::worker {
namespace {

using namespace std::chrono_literals;

// Records its own making and destruction, and may hold on to another part.
std::vector<std::string>* journal = nullptr;

struct First {
  First() { journal->push_back("make first"); }
  ~First() { journal->push_back("destroy first"); }
  int uses = 0;
};

struct Second {
  explicit Second(Context& c) : first(c.Part<First>()) { journal->push_back("make second"); }
  ~Second() {
    // Made after First (it asked for it while being made), so destroyed before it.
    journal->push_back("destroy second, first used " + std::to_string(first.uses));
  }
  First& first;
};

TEST(WorkerContext, PartsAreMadeOnceAndDestroyedNewestFirstWithTheirContext) {
  std::vector<std::string> seen;
  journal = &seen;
  {
    Context c;
    Second& s = c.Part<Second>();
    EXPECT_EQ(&c.Part<Second>(), &s);
    EXPECT_EQ(&c.Part<First>(), &s.first);
    c.Part<First>().uses = 3;
    Context other;
    EXPECT_NE(&other.Part<First>(), &s.first);  // each context its own
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"make first", "make second", "make first", "destroy first",
                                            "destroy second, first used 3", "destroy first"}));
  journal = nullptr;
}

TEST(WorkerContext, AScopeInstallsAContextUntilItEndsAndEachThreadHasItsOwnOtherwise) {
  Context& own = Current();
  EXPECT_EQ(&Current(), &own);
  {
    Context installed;
    const Scope outer(installed);
    EXPECT_EQ(&Current(), &installed);
    {
      Context inner;
      const Scope nested(inner);
      EXPECT_EQ(&Current(), &inner);
    }
    EXPECT_EQ(&Current(), &installed);
  }
  EXPECT_EQ(&Current(), &own);

  Context* elsewhere = nullptr;
  std::thread t([&elsewhere] { elsewhere = &Current(); });
  t.join();
  EXPECT_NE(elsewhere, &own);
}

// The Date text is made once per second of the context's clock: within the second the same text,
// at the next second the new one, and another thread's context is not disturbed.
TEST(WorkerContext, TheDateTextTurnsOverWithTheContextsClock) {
  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 11 / 6} + 8h + 49min + 37s;
  ManualClock clock(start);
  Context c(&clock);
  const Scope scope(c);
  EXPECT_EQ(http::CurrentHttpDate(), "Fri, 06 Nov 2026 08:49:37 GMT");
  clock.Advance(999ms);
  EXPECT_EQ(http::CurrentHttpDate(), "Fri, 06 Nov 2026 08:49:37 GMT");
  clock.Advance(1ms);
  EXPECT_EQ(http::CurrentHttpDate(), "Fri, 06 Nov 2026 08:49:38 GMT");
  clock.Advance(24h);
  EXPECT_EQ(http::CurrentHttpDate(), "Sat, 07 Nov 2026 08:49:38 GMT");

  // A thread on the real clock gets today's date, whatever this thread's clock says.
  std::string real;
  std::thread t([&real] { real = http::CurrentHttpDate(); });
  t.join();
  EXPECT_EQ(real.substr(0, 16), http::HttpDate(std::chrono::system_clock::now()).substr(0, 16));
}

// A part that counts the contexts it went away with.
std::atomic<int> counted_gone{0};
struct Counted {
  ~Counted() { ++counted_gone; }
};

// Each worker thread of a pool runs with a context of its own, on the pool's clock, which goes
// away with the thread.
TEST(WorkerContext, EachWorkerOfAPoolHasItsOwnContextOnThePoolsClockUntilItsThreadEnds) {
  ManualClock clock(std::chrono::sys_days{std::chrono::year{2026} / 11 / 6} + 8h);
  counted_gone = 0;
  net::WorkerPool pool(2, &clock);
  std::atomic<int> ran{0};
  Context* contexts[2] = {};
  std::string dates[2];
  for (size_t i = 0; i < 2; ++i) {
    boost::asio::post(pool.Get(i), [&, i] {
      contexts[i] = &Current();
      Current().Part<Counted>();
      dates[i] = http::CurrentHttpDate();
      ++ran;
    });
  }
  for (int i = 0; i < 500 && ran.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ran.load(), 2);
  EXPECT_NE(contexts[0], contexts[1]);
  EXPECT_NE(contexts[0], &Current());
  EXPECT_EQ(dates[0], "Fri, 06 Nov 2026 08:00:00 GMT");
  EXPECT_EQ(dates[1], dates[0]);
  EXPECT_EQ(counted_gone.load(), 0);
  pool.Stop();
  EXPECT_EQ(counted_gone.load(), 2);
}

}  // namespace
}  // namespace velanx::platform::worker
