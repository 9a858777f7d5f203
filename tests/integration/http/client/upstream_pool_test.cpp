// The pooled client's connections on real loopback sockets: reuse per thread and per backend,
// idle time-out, backends that close idle connections, the idle cap across threads and its grace,
// the queue of requests waiting for a connection (bursts to a cold backend, dials in flight,
// cancellation), keep-alive probes and the connect time-out.
#include "platform/http/client/upstream_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "integration/http/proxy_test_support.h"
#include "platform/worker/worker_context.h"

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawBackend;
using testing::RawConn;

asio::awaitable<void> acquireInto(UpstreamPool* pool, uint16_t port, bool fresh,
                                  std::optional<Result<UpstreamConn>>* out) {
  std::string host = "localhost";
  if (fresh) {
    Result<UpstreamConn> r = co_await pool->Connect(std::move(host), port);
    out->emplace(std::move(r));
  } else {
    Result<UpstreamConn> r = co_await pool->Acquire(std::move(host), port);
    out->emplace(std::move(r));
  }
}

// Runs the io_context until the coroutine is done; other work (idle timers) stays queued.
Result<UpstreamConn> acquire(asio::io_context& io, UpstreamPool& pool, uint16_t port, bool fresh = false) {
  std::optional<Result<UpstreamConn>> out;
  asio::co_spawn(io, acquireInto(&pool, port, fresh, &out), asio::detached);
  io.restart();
  while (!out && io.run_one_for(10s) > 0) {
  }
  if (!out) return Error("no result");
  return std::move(*out);
}

UpstreamConn take(asio::io_context& io, UpstreamPool& pool, uint16_t port) {
  auto r = acquire(io, pool, port);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return std::move(r).value();
}

uint16_t localPort(UpstreamConn& c) { return c.Socket().local_endpoint().port(); }

void runFor(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

// A backend that keeps each connection until the client closes it, counting the closes it saw.
struct Holder {
  std::atomic<int> closed{0};
  RawBackend backend{[this](RawConn& c, int) {
    while (!c.AtEnd()) {
    }
    closed++;
  }};
  bool WaitForClosed(int n) {
    for (int i = 0; i < 300 && closed.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return closed.load() >= n;
  }
};

TEST(UpstreamPool, ReusesTheNewestIdleConnectionOfTheSameBackendAndThread) {
  Holder a, b;
  asio::io_context io, other_io;
  UpstreamPool pool;
  UpstreamConn first = take(io, pool, a.backend.Port());
  UpstreamConn second = take(io, pool, a.backend.Port());
  EXPECT_FALSE(first.Reused());
  const uint16_t second_port = localPort(second);
  pool.Release(std::move(first));
  pool.Release(std::move(second));
  EXPECT_EQ(pool.IdleCount(), 2u);

  UpstreamConn again = take(io, pool, a.backend.Port());
  EXPECT_TRUE(again.Reused());
  EXPECT_EQ(localPort(again), second_port);
  EXPECT_EQ(pool.IdleCount(), 1u);

  // Another backend, or another thread's io_context, never gets these.
  UpstreamConn to_b = take(io, pool, b.backend.Port());
  EXPECT_FALSE(to_b.Reused());
  UpstreamConn elsewhere = take(other_io, pool, a.backend.Port());
  EXPECT_FALSE(elsewhere.Reused());
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(a.backend.ConnectionsAtLeast(3), 3);

  // Connect always dials.
  auto dialed = acquire(io, pool, a.backend.Port(), /*fresh=*/true);
  ASSERT_TRUE(dialed.ok());
  EXPECT_FALSE(dialed.value().Reused());
  EXPECT_EQ(pool.IdleCount(), 1u);
}

TEST(UpstreamPool, IdleConnectionsCloseAfterTheIdleTime) {
  Holder h;
  asio::io_context io;
  UpstreamPool pool(UpstreamPoolOptions{.idle_timeout = 150ms});
  pool.Release(take(io, pool, h.backend.Port()));
  runFor(io, 50ms);
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(h.closed.load(), 0);
  runFor(io, 300ms);
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_TRUE(h.WaitForClosed(1));
}

TEST(UpstreamPool, IdleConnectionTheBackendClosesOrTalksOnIsDropped) {
  for (const std::string& said : {std::string(), std::string("HTTP/1.1 408 Request Timeout\r\n\r\n")}) {
    RawBackend backend([&said](RawConn& c, int) {
      std::this_thread::sleep_for(50ms);
      c.Send(said);
      c.Close();
    });
    asio::io_context io;
    UpstreamPool pool;
    pool.Release(take(io, pool, backend.Port()));
    EXPECT_EQ(pool.IdleCount(), 1u);
    runFor(io, 600ms);
    EXPECT_EQ(pool.IdleCount(), 0u) << said;
    UpstreamConn next = take(io, pool, backend.Port());
    EXPECT_FALSE(next.Reused());
  }
}

// A taker that could not send its request again (it has a body) never gets a connection the
// backend has closed, however recently it was released.
TEST(UpstreamPool, ATakerThatCannotRetryGetsOnlyACheckedConnection) {
  std::atomic<bool> close_now{false};
  RawBackend backend([&close_now](RawConn& c, int) {
    while (!close_now.load()) std::this_thread::sleep_for(1ms);
    c.Close();
  });
  asio::io_context io;
  UpstreamPool pool;
  UpstreamConn conn = take(io, pool, backend.Port());
  close_now = true;
  pollfd p{conn.Socket().native_handle(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the close has arrived
  pool.Release(std::move(conn));
  // A checked taker: the closed one is dropped, and a new connection is dialled instead.
  UpstreamConn next = take(io, pool, backend.Port());
  EXPECT_FALSE(next.Reused());
  EXPECT_EQ(pool.IdleCount(), 0u);
}

// Above the cap, released connections stay for the grace period, so that a burst of more
// concurrent requests than the cap keeps its connections; then each thread closes its least
// recently used ones until the whole pool is back at the cap.
TEST(UpstreamPool, TheIdleCapHoldsForAllThreadsTogetherOnceTheGraceIsOver) {
  Holder h;
  asio::io_context io, other_io;
  UpstreamPool pool(UpstreamPoolOptions{.max_idle = 2, .idle_grace = 300ms});
  UpstreamConn c1 = take(io, pool, h.backend.Port());
  UpstreamConn c2 = take(io, pool, h.backend.Port());
  UpstreamConn c3 = take(io, pool, h.backend.Port());
  const uint16_t p2 = localPort(c2), p3 = localPort(c3);
  pool.Release(std::move(c1));
  pool.Release(std::move(c2));
  pool.Release(std::move(c3));
  EXPECT_EQ(pool.IdleCount(), 3u);
  runFor(io, 100ms);
  EXPECT_EQ(pool.IdleCount(), 3u);  // within the grace
  EXPECT_EQ(h.closed.load(), 0);
  runFor(io, 700ms);
  EXPECT_EQ(pool.IdleCount(), 2u);  // the least recently used went
  EXPECT_TRUE(h.WaitForClosed(1));

  // A thread with nothing older of its own closes its newcomer once its grace is over.
  pool.Release(take(other_io, pool, h.backend.Port()));
  EXPECT_EQ(pool.IdleCount(), 3u);
  runFor(other_io, 700ms);
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_TRUE(h.WaitForClosed(2));

  UpstreamConn r3 = take(io, pool, h.backend.Port());
  UpstreamConn r2 = take(io, pool, h.backend.Port());
  EXPECT_EQ(localPort(r3), p3);
  EXPECT_EQ(localPort(r2), p2);
  EXPECT_EQ(pool.IdleCount(), 0u);
}

// An excess of idle connections decays by halves, once per grace period, least recently used first.
TEST(UpstreamPool, ExcessIdleConnectionsDecayByHalvesOncePerGrace) {
  Holder h;
  asio::io_context io;
  UpstreamPool pool(UpstreamPoolOptions{.max_idle = 0, .idle_grace = 200ms});
  std::vector<UpstreamConn> held;
  for (int i = 0; i < 8; ++i) held.push_back(take(io, pool, h.backend.Port()));
  for (UpstreamConn& c : held) pool.Release(std::move(c));
  ASSERT_EQ(pool.IdleCount(), 8u);
  std::vector<size_t> seen{8};
  for (int i = 0; i < 400 && pool.IdleCount() > 0; ++i) {
    runFor(io, 10ms);
    if (pool.IdleCount() != seen.back()) seen.push_back(pool.IdleCount());
  }
  EXPECT_EQ(seen, (std::vector<size_t>{8, 4, 2, 1, 0}));
  EXPECT_TRUE(h.WaitForClosed(8));
}

// ---- time kept by the worker context's clock -----------------------------------------------------

asio::awaitable<void> acquireWith(UpstreamPool* pool, uint16_t port, UpstreamPool::Reuse reuse,
                                  std::optional<Result<UpstreamConn>>* out) {
  std::string host = "localhost";
  const asio::cancellation_slot slot;
  Result<UpstreamConn> r = co_await pool->Acquire(std::move(host), port, reuse, slot);
  out->emplace(std::move(r));
}

// Runs io until pred holds (true) or for at most 5 s (false).
template <class Pred>
bool runUntil(asio::io_context& io, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) runFor(io, 5ms);
  return pred();
}

// Grace and purges follow the context's clock, not the sweeps' pace: however many sweeps run,
// nothing within the grace is closed, and each grace that passes closes half of the excess once.
TEST(UpstreamPool, ExcessIdleConnectionsDecayByHalvesAsTheContextsClockPassesEachGrace) {
  Holder h;
  worker::ManualClock clock;
  worker::Context context(&clock);
  const worker::Scope scope(context);
  asio::io_context io;
  UpstreamPool pool(UpstreamPoolOptions{.idle_timeout = 24h, .max_idle = 0, .idle_grace = 1h, .sweep_interval = 1ms});
  std::vector<UpstreamConn> held;
  for (int i = 0; i < 8; ++i) held.push_back(take(io, pool, h.backend.Port()));
  for (UpstreamConn& c : held) pool.Release(std::move(c));
  runFor(io, 50ms);  // dozens of sweeps, all within the grace
  std::vector<size_t> seen{pool.IdleCount()};
  while (seen.back() > 0 && seen.size() < 8) {
    clock.Advance(1h);
    const size_t before = seen.back();
    EXPECT_TRUE(runUntil(io, [&] { return pool.IdleCount() < before; }));
    runFor(io, 30ms);  // the sweeps that follow within the same grace close no more
    seen.push_back(pool.IdleCount());
  }
  EXPECT_EQ(seen, (std::vector<size_t>{8, 4, 2, 1, 0}));
  EXPECT_TRUE(h.WaitForClosed(8));
}

// A taker that can retry gets a connection released moments ago without the check, even one the
// backend has closed since; once trusted_after_release has passed on the context's clock, the
// check finds it closed and a new connection is dialled.
TEST(UpstreamPool, AReleasedConnectionIsTrustedUncheckedOnlyWithinTheTrustedTime) {
  std::atomic<bool> close_now{false};
  RawBackend backend([&close_now](RawConn& c, int) {
    while (!close_now.load()) std::this_thread::sleep_for(1ms);
    c.Close();
  });
  worker::ManualClock clock;
  worker::Context context(&clock);
  const worker::Scope scope(context);
  asio::io_context io;
  UpstreamPool pool(UpstreamPoolOptions{.trusted_after_release = 5ms});
  for (const bool time_passed : {false, true}) {
    close_now = false;
    UpstreamConn conn = take(io, pool, backend.Port());
    ASSERT_FALSE(conn.Reused());
    close_now = true;
    pollfd p{conn.Socket().native_handle(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the close has arrived
    pool.Release(std::move(conn));
    if (time_passed) clock.Advance(6ms);
    std::optional<Result<UpstreamConn>> again;
    asio::co_spawn(io, acquireWith(&pool, backend.Port(), UpstreamPool::Reuse::kTrustRecent, &again), asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return again.has_value(); }));
    ASSERT_TRUE(again->ok());
    EXPECT_EQ(again->value().Reused(), !time_passed) << time_passed;
    EXPECT_EQ(pool.IdleCount(), 0u);
  }
}

// ---- the queue of requests waiting for a connection ----------------------------------------------

constexpr std::string_view kOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Answers every request on a connection with kOkReply until the client closes.
void answerOk(RawConn& c, int) {
  while (c.ReadHead()) {
    if (!c.Send(kOkReply)) return;
  }
}

// How often the kernel had to send this connection's segments again; a connection whose first
// attempt the backend's full queue dropped counts one at least.
uint32_t retransmissions(UpstreamConn& c) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(c.Socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_total_retrans;
}

struct Exchange {
  bool done = false;
  std::string error;
  uint16_t local_port = 0;
  uint32_t retransmissions = 0;
};

// Takes a connection from the pool and gives it back: at once after a turn of the loop (a quick
// holder), or after a request and its reply.
asio::awaitable<void> exchangeOnce(UpstreamPool* pool, uint16_t port, bool talk, Exchange* out) {
  Result<UpstreamConn> got = co_await pool->Acquire(std::string("localhost"), port);
  if (!got) {
    out->error = got.error().Message();
    out->done = true;
    co_return;
  }
  UpstreamConn conn = std::move(got).value();
  out->retransmissions = retransmissions(conn);
  out->local_port = localPort(conn);
  if (!talk) {
    co_await asio::post(conn.Socket().get_executor(), asio::use_awaitable);
    pool->Release(std::move(conn));
    out->done = true;
    co_return;
  }
  constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: b\r\n\r\n";
  auto [wec, wn] =
      co_await asio::async_write(conn.Socket(), asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  std::string reply(kOkReply.size(), '\0');
  auto [rec, rn] = co_await asio::async_read(conn.Socket(), asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (wec || rec || reply != kOkReply) {
    out->error = "exchange failed: " + (wec ? wec : rec).message();
  } else {
    pool->Release(std::move(conn));
  }
  out->done = true;
}

// Runs io until every exchange is done (or a generous time is up).
bool runUntilDone(asio::io_context& io, const std::vector<Exchange>& xs) {
  io.restart();
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto all = [&] { return std::all_of(xs.begin(), xs.end(), [](const Exchange& x) { return x.done; }); };
  while (!all() && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  return all();
}

// A burst of requests to a backend that no connection of the pool reaches yet: the first get the
// few connections dialled for the queue, the rest take them as they come back; none waits for
// a connection attempt the backend's queue dropped (which the kernel repeats only a second later).
TEST(UpstreamPool, ABurstToAColdBackendSharesAFewConnections) {
  struct Case {
    const char* name;
    int backlog;
    std::chrono::milliseconds accept_pause;
    bool talk;  // each holder sends a request and reads the reply before it gives the connection back
  };
  const std::vector<Case> cases = {
      {"prompt backend, quick holders", 64, 0ms, false},
      {"slow backend, backlog 1, quick holders", 1, 30ms, false},
      {"slow backend, backlog 1", 1, 30ms, true},
      {"slow backend, backlog 5", 5, 30ms, true},
  };
  constexpr size_t kBurst = 64;
  for (const Case& c : cases) {
    RawBackend backend(answerOk, c.backlog, c.accept_pause);
    asio::io_context io;
    UpstreamPool pool;
    std::vector<Exchange> xs(kBurst);
    for (Exchange& x : xs) asio::co_spawn(io, exchangeOnce(&pool, backend.Port(), c.talk, &x), asio::detached);
    ASSERT_TRUE(runUntilDone(io, xs)) << c.name;
    std::set<uint16_t> used;
    for (const Exchange& x : xs) {
      EXPECT_EQ(x.error, "") << c.name;
      EXPECT_EQ(x.retransmissions, 0u) << c.name << ": a request waited for a dropped connection attempt";
      used.insert(x.local_port);
    }
    // Dials still on their way then went idle (or still wait in the backend's queue).
    EXPECT_LE(used.size(), kBurst / 8) << c.name;
    EXPECT_LE(pool.IdleCount(), kBurst / 8) << c.name;
    EXPECT_GE(pool.IdleCount(), used.size()) << c.name;
  }
}

// Takes a connection and holds it for a while, as a slow exchange would.
asio::awaitable<void> holdFor(UpstreamPool* pool, uint16_t port, std::chrono::milliseconds hold, Exchange* out) {
  Result<UpstreamConn> got = co_await pool->Acquire(std::string("localhost"), port);
  if (!got) {
    out->error = got.error().Message();
    out->done = true;
    co_return;
  }
  UpstreamConn conn = std::move(got).value();
  out->local_port = localPort(conn);
  asio::steady_timer timer(conn.Socket().get_executor(), hold);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  pool->Release(std::move(conn));
  out->done = true;
}

// When the connections dialled for a burst are held by slow exchanges, the queue does not wait
// for them: it dials on, max_dials at a time, until every request has one.
TEST(UpstreamPool, ABurstWhoseExchangesAreSlowGetsAConnectionEach) {
  Holder h;
  asio::io_context io;
  UpstreamPool pool(UpstreamPoolOptions{.max_dials = 4});
  std::vector<Exchange> xs(16);
  for (Exchange& x : xs) asio::co_spawn(io, holdFor(&pool, h.backend.Port(), 300ms, &x), asio::detached);
  ASSERT_TRUE(runUntilDone(io, xs));
  std::set<uint16_t> used;
  for (const Exchange& x : xs) {
    EXPECT_EQ(x.error, "");
    used.insert(x.local_port);
  }
  EXPECT_EQ(used.size(), xs.size());
}

// A listener on 127.0.0.1 that accepts nothing until told. Its queue is filled at the start, so
// further connection attempts hang: the kernel drops them, and the client repeats them after
// one second, then three, and so on.
class StalledListener {
 public:
  StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    addr_ = addr;
    for (int i = 0; i < 16 && !full_; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fillers_.push_back(fd);
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) {
        full_ = true;  // this one hangs: the queue is full
        ::close(fd);
      } else {
        fillers_.push_back(fd);
      }
    }
  }
  ~StalledListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  // False when this network stack completes every connection to a full queue.
  bool Full() const { return full_; }
  uint16_t Port() const { return ntohs(addr_.sin_port); }
  // Accepts and closes what waits in the queue (the fillers at first), making room.
  int AcceptAll() {
    int n = 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return n;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return n;
      ::close(fd);
      ++n;
    }
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  bool full_ = false;
  std::vector<int> fillers_;
};

// Connections to 127.0.0.1:port that wait for the backend's answer to their first packet.
int attemptsInFlightTo(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  int n = 0;
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 5) == remote_port) ++n;  // SYN_SENT
  }
  return n;
}

TEST(UpstreamPool, DialsToOneBackendInFlightStayWithinTheBound) {
  StalledListener backend;
  if (!backend.Full()) GTEST_SKIP() << "this network stack completes every connection to a full listen queue";
  asio::io_context io;
  UpstreamPool pool(UpstreamPoolOptions{.connect_timeout = 500ms, .max_dials = 3});
  std::vector<Exchange> xs(12);
  for (Exchange& x : xs) asio::co_spawn(io, exchangeOnce(&pool, backend.Port(), false, &x), asio::detached);
  runFor(io, 200ms);
  EXPECT_EQ(attemptsInFlightTo(backend.Port()), 3);
  // Each dial gives up at the connect time-out; each waiter at most a second later: none is left
  // waiting for ever, and none got a connection.
  ASSERT_TRUE(runUntilDone(io, xs));
  for (const Exchange& x : xs) EXPECT_NE(x.error, "");
  // The dials started last outlive their waiters by at most their own time-out.
  runFor(io, 1000ms);
  EXPECT_EQ(attemptsInFlightTo(backend.Port()), 0);
}

asio::awaitable<void> acquireCancellable(UpstreamPool* pool, uint16_t port, asio::cancellation_slot slot,
                                         std::optional<Result<UpstreamConn>>* out) {
  const UpstreamPool::Reuse reuse = UpstreamPool::Reuse::kChecked;
  Result<UpstreamConn> r = co_await pool->Acquire(std::string("localhost"), port, reuse, slot);
  out->emplace(std::move(r));
}

// A waiter whose client goes away leaves at once, and the dial made for it is not lost: its
// connection goes idle for the next request.
TEST(UpstreamPool, AnAcquireCancelledWhileWaitingLosesNoConnection) {
  StalledListener backend;
  if (!backend.Full()) GTEST_SKIP() << "this network stack completes every connection to a full listen queue";
  asio::io_context io;
  UpstreamPool pool(UpstreamPoolOptions{.connect_timeout = 10s});
  asio::cancellation_signal gone;
  std::optional<Result<UpstreamConn>> out;
  asio::co_spawn(io, acquireCancellable(&pool, backend.Port(), gone.slot(), &out), asio::detached);
  runFor(io, 100ms);
  ASSERT_FALSE(out);
  ASSERT_EQ(attemptsInFlightTo(backend.Port()), 1);
  gone.emit(asio::cancellation_type::terminal);
  runFor(io, 50ms);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->ok());
  EXPECT_EQ(pool.IdleCount(), 0u);

  // Room in the backend's queue: the repeated attempt gets through, and the connection waits idle.
  EXPECT_GE(backend.AcceptAll(), 1);
  io.restart();
  for (int i = 0; i < 100 && pool.IdleCount() == 0; ++i) io.run_for(100ms);
  EXPECT_EQ(pool.IdleCount(), 1u);
  auto again = acquire(io, pool, backend.Port());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again.value().Reused());
}

// A request served after waiting whose client goes away afterwards: the finished wait has left
// nothing in the client's slot (under ASan, a handler left there is a use after free).
TEST(UpstreamPool, TheClientGoingAwayAfterItsRequestWasServedChangesNothing) {
  Holder h;
  asio::io_context io;
  UpstreamPool pool;
  asio::cancellation_signal gone;
  std::optional<Result<UpstreamConn>> out;
  asio::co_spawn(io, acquireCancellable(&pool, h.backend.Port(), gone.slot(), &out), asio::detached);
  io.restart();
  while (!out && io.run_one_for(10s) > 0) {
  }
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->ok()) << out->error().Message();
  gone.emit(asio::cancellation_type::terminal);
  runFor(io, 20ms);
  pool.Release(std::move(*out).value());
  EXPECT_EQ(pool.IdleCount(), 1u);
}

TEST(UpstreamPool, ConnectionsSendKeepAliveProbes) {
  Holder h;
  asio::io_context io;
  UpstreamPool pool;
  UpstreamConn c = take(io, pool, h.backend.Port());
  const int fd = c.Socket().native_handle();
  int on = 0, idle = 0, interval = 0, nodelay = 0;
  socklen_t len = sizeof(int);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(on, 0);
  EXPECT_EQ(idle, 30);
  EXPECT_EQ(interval, 30);
  EXPECT_NE(nodelay, 0);
}

TEST(UpstreamPool, ConnectGivesUpAtTheTimeOut) {
  // A listener that never accepts: once its queue is full, new connections hang in the handshake.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t alen = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);
  std::vector<int> fillers;
  bool hangs = false;
  for (int i = 0; i < 16 && !hangs; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fillers.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    hangs = ::poll(&p, 1, 200) == 0;
  }
  if (hangs) {
    asio::io_context io;
    UpstreamPool pool(UpstreamPoolOptions{.connect_timeout = 300ms});
    const auto start = std::chrono::steady_clock::now();
    auto r = acquire(io, pool, ntohs(addr.sin_port));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "dial tcp 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + ": i/o timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
  if (!hangs) GTEST_SKIP() << "this network stack completes every connection to a full listen queue";
}

TEST(UpstreamPool, PortsOutsideTheTcpRangeAreRefused) {
  for (const int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    const auto r = CheckPort(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "dial tcp: address " + std::to_string(bad) + ": invalid port");
  }
  EXPECT_EQ(CheckPort(1).value(), 1);
  EXPECT_EQ(CheckPort(65535).value(), 65535);
}

}  // namespace
}  // namespace velanx::platform::http
