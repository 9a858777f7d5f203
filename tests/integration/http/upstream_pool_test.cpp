// The pooled client's connections on real loopback sockets: reuse per thread and per backend,
// idle time-out, backends that close idle connections, the idle cap across threads, keep-alive
// probes and the connect time-out.
#include "platform/http/upstream_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "integration/http/proxy_test_support.h"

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
  EXPECT_FALSE(pool.TakeIdle(io.get_executor(), "localhost", backend.Port(), /*retryable=*/false));
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST(UpstreamPool, TheIdleCapHoldsForAllThreadsTogether) {
  Holder h;
  asio::io_context io, other_io;
  UpstreamPool pool(UpstreamPoolOptions{.max_idle = 2});
  UpstreamConn c1 = take(io, pool, h.backend.Port());
  UpstreamConn c2 = take(io, pool, h.backend.Port());
  UpstreamConn c3 = take(io, pool, h.backend.Port());
  const uint16_t p2 = localPort(c2), p3 = localPort(c3);
  pool.Release(std::move(c1));
  pool.Release(std::move(c2));
  pool.Release(std::move(c3));  // the oldest makes room
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_TRUE(h.WaitForClosed(1));

  // A thread with nothing older of its own closes the newcomer instead.
  pool.Release(take(other_io, pool, h.backend.Port()));
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_TRUE(h.WaitForClosed(2));

  UpstreamConn r3 = take(io, pool, h.backend.Port());
  UpstreamConn r2 = take(io, pool, h.backend.Port());
  EXPECT_EQ(localPort(r3), p3);
  EXPECT_EQ(localPort(r2), p2);
  EXPECT_EQ(pool.IdleCount(), 0u);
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
