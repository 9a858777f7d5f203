#include "platform/net/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/net/descriptor_reserve.h"

namespace velanx::platform::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class RecordingSink final : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Accepted sockets and the thread each arrived on.
class Accepted {
 public:
  void Add(tcp::socket s, const tcp::endpoint& remote) {
    std::lock_guard lock(mu_);
    threads_.push_back(std::this_thread::get_id());
    remotes_.push_back(remote);
    sockets_.push_back(std::make_unique<tcp::socket>(std::move(s)));
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return threads_.size() >= n; });
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  std::vector<tcp::endpoint> Remotes() {
    std::lock_guard lock(mu_);
    return remotes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread::id> threads_;
  std::vector<tcp::endpoint> remotes_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
};

// Runs Serve on its own thread; closes and joins on destruction.
class Serving {
 public:
  Serving(Listener& l, WorkerPool& pool, Accepted& accepted, log::Logger& logger) : l_(l) {
    done_ = std::async(std::launch::async, [&] {
      return l.Serve(
          pool, [&accepted](tcp::socket s, const tcp::endpoint& remote) { accepted.Add(std::move(s), remote); },
          logger);
    });
  }
  ~Serving() {
    l_.Close();
    if (done_.valid()) done_.wait();
  }
  Status Stop() {
    l_.Close();
    return done_.get();
  }

 private:
  Listener& l_;
  std::future<Status> done_;
};

std::thread::id threadOf(asio::io_context& io) {
  std::promise<std::thread::id> p;
  asio::post(io, [&p] { p.set_value(std::this_thread::get_id()); });
  return p.get_future().get();
}

// Keeps a worker busy (its thread inside a task) until released.
class Busy {
 public:
  explicit Busy(asio::io_context& io) {
    std::promise<void> started;
    // The task holds its own handle on the release: once started is set, this object may be
    // gone before the task runs its next line.
    asio::post(io, [released = release_.get_future().share(), &started] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
  }
  ~Busy() { release_.set_value(); }

 private:
  std::promise<void> release_;
};

TEST(Listener, ABusyWorkerLeavesNewConnectionsToAnother) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ASSERT_NE(l.value()->Port(), 0);
  WorkerPool pool(2);
  const std::thread::id w0 = threadOf(pool.Get(0)), w1 = threadOf(pool.Get(1));
  Accepted accepted;
  log::Logger logger;
  Serving serving(*l.value(), pool, accepted, logger);

  asio::io_context io;
  std::vector<tcp::socket> clients;
  auto connect = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      clients.emplace_back(io);
      clients.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), l.value()->Port()));
      // One at a time, so that the order of arrival is the order of connecting.
      ASSERT_TRUE(accepted.WaitFor(clients.size()));
    }
  };
  {
    Busy busy(pool.Get(0));
    connect(3);
  }
  {
    Busy busy(pool.Get(1));
    connect(3);
  }
  EXPECT_EQ(accepted.Threads(), (std::vector<std::thread::id>{w1, w1, w1, w0, w0, w0}));
  // Each connection comes with its client's address.
  std::vector<tcp::endpoint> locals;
  for (auto& c : clients) locals.push_back(c.local_endpoint());
  EXPECT_EQ(accepted.Remotes(), locals);

  // With both free again, connections are still taken, and Close ends every worker's loop.
  connect(4);
  const Status st = serving.Stop();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("use of closed network connection"), std::string::npos);
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), l.value()->Port()), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(Listener, PortAlreadyTakenIsAnError) {
  auto first = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(first.value()->Port());
  auto second = Listener::Listen(addr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "listen tcp " + addr + ": bind: address already in use");
}

TEST(Listener, EveryAddressTakesIPv4AndIPv6Clients) {
  auto l = Listener::Listen(":0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  WorkerPool pool(1);
  Accepted accepted;
  log::Logger logger;
  Serving serving(*l.value(), pool, accepted, logger);

  asio::io_context io;
  tcp::socket v4(io), v6(io);
  v4.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), l.value()->Port()));
  ASSERT_TRUE(accepted.WaitFor(1));
  boost::system::error_code ec;
  v6.connect(tcp::endpoint(asio::ip::make_address("::1"), l.value()->Port()), ec);
  if (ec == asio::error::address_family_not_supported || ec == asio::error::network_unreachable ||
      ec == boost::system::errc::address_not_available) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(accepted.WaitFor(2));
}

TEST(Listener, CloseEndsServe) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  WorkerPool pool(1);
  Accepted accepted;
  log::Logger logger;
  Serving serving(*l.value(), pool, accepted, logger);
  const Status st = serving.Stop();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("use of closed network connection"), std::string::npos);
}

// What a connection had to read when it was handed over: the bytes there, 0 for the client's
// end, -1 for nothing yet.
class FirstLook {
 public:
  void Add(tcp::socket s) {
    char buf[16];
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    std::lock_guard lock(mu_);
    looks_.push_back(n);
    sockets_.push_back(std::make_unique<tcp::socket>(std::move(s)));
    cv_.notify_all();
  }
  std::optional<ssize_t> Wait(size_t i, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return looks_.size() > i; })) return std::nullopt;
    return looks_[i];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ssize_t> looks_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
};

TEST(Listener, AListenerForClientsThatSpeakFirstHandsOverConnectionsWithTheirFirstBytes) {
  auto l = Listener::Listen("127.0.0.1:0", HandOver::kWhenClientSpeaks);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  WorkerPool pool(1);
  FirstLook looks;
  log::Logger logger;
  std::future<Status> done = std::async(std::launch::async, [&] {
    return l.value()->Serve(
        pool, [&looks](tcp::socket s, const tcp::endpoint&) { looks.Add(std::move(s)); }, logger);
  });
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), l.value()->Port());

  asio::io_context io;
  tcp::socket talker(io);
  talker.connect(ep);
  // Connected as far as the client can tell, but not handed over while it says nothing.
  EXPECT_EQ(looks.Wait(0, 300ms), std::nullopt);
  asio::write(talker, asio::buffer(std::string_view("GET")));
  EXPECT_EQ(looks.Wait(0, 10s), 3);

  // A client that leaves without a word is handed over too, for its end to be seen.
  tcp::socket leaver(io);
  leaver.connect(ep);
  leaver.close();
  EXPECT_EQ(looks.Wait(1, 10s), 0);

  l.value()->Close();
  done.wait();
}

// Accepted sockets close without an explicit removal from the poller; the kernel's own removal
// must leave the descriptor free for the next connection, which takes the same number.
TEST(Listener, ADescriptorClosedWhileAReadWaitsServesTheNextConnection) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  WorkerPool pool(1);
  log::Logger logger;
  std::promise<int> first_fd;
  std::promise<boost::system::error_code> first_read;
  std::promise<std::pair<int, std::string>> second;
  std::shared_ptr<tcp::socket> held[2];
  int n = 0;
  std::future<Status> done = std::async(std::launch::async, [&] {
    return l.value()->Serve(
        pool,
        [&](tcp::socket s, const tcp::endpoint&) {
          auto sock = std::make_shared<tcp::socket>(std::move(s));
          held[n] = sock;
          auto buf = std::make_shared<std::array<char, 8>>();
          if (n++ == 0) {
            first_fd.set_value(sock->native_handle());
            sock->async_read_some(asio::buffer(*buf),
                                  [&, buf](const boost::system::error_code& ec, size_t) { first_read.set_value(ec); });
            sock->close();
            return;
          }
          sock->async_read_some(asio::buffer(*buf), [&, sock, buf](const boost::system::error_code& ec, size_t got) {
            second.set_value({sock->native_handle(), ec ? ec.message() : std::string(buf->data(), got)});
          });
        },
        logger);
  });
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), l.value()->Port());

  asio::io_context io;
  tcp::socket a(io), b(io);
  b.open(tcp::v4());  // its descriptor is taken now, not the one the server frees
  a.connect(ep);
  const int fd = first_fd.get_future().get();
  EXPECT_EQ(first_read.get_future().get(), asio::error::operation_aborted);
  b.connect(ep);
  asio::write(b, asio::buffer(std::string_view("hi")));
  auto got = second.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto [second_fd, text] = got.get();
  EXPECT_EQ(second_fd, fd);
  EXPECT_EQ(text, "hi");

  l.value()->Close();
  done.wait();
}

// Waits until every worker has finished what it was doing. A worker that has just accepted tries
// the next accept at once; the kernel holds a descriptor during that attempt, so descriptors are
// only counted once no attempt is under way.
void settle(WorkerPool& pool) {
  for (size_t i = 0; i < pool.Size(); ++i) threadOf(pool.Get(i));
}

// Lowers the open-file limit so that the next accept fails with "too many open files".
class FdLimit {
 public:
  FdLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~FdLimit() { Restore(); }
  void Exhaust() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    // Every descriptor below the lowest free one is in use.
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

std::vector<std::string> acceptErrors(RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.Records()) {
    const size_t at = r.find("http: Accept error: ");
    if (at != std::string::npos) out.push_back(r.substr(at));
  }
  return out;
}

bool waitForErrors(RecordingSink& sink, size_t n) {
  for (int i = 0; i < 1000 && acceptErrors(sink).size() < n; ++i) std::this_thread::sleep_for(10ms);
  return acceptErrors(sink).size() >= n;
}

// A burst of failures is one line, however many retries it takes; the pauses start from the
// beginning after a success. (How they grow is NextAcceptDelay's, tested on its own.) One worker,
// so that no retry is under way on another thread when descriptors come back; several workers
// share one line in the test of the reserve below.
TEST(Listener, AcceptFailingForWantOfDescriptorsIsLoggedOncePerBurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own (UBSan probes memory through a pipe),
  // so a process without free descriptors makes them report false errors. The reserve's test
  // below leaves them room.
  GTEST_SKIP() << "needs a process without free descriptors, which sanitizers cannot run in";
#endif
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string local = "127.0.0.1:" + std::to_string(l.value()->Port());
  WorkerPool pool(1);
  Accepted accepted;
  auto sink = std::make_shared<RecordingSink>();
  log::Logger logger(sink);
  Serving serving(*l.value(), pool, accepted, logger);

  asio::io_context io;
  tcp::socket warm_up(io), first(io), second(io);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), l.value()->Port());
  // The accept loop is running (and has made its descriptors) once a connection got through.
  warm_up.connect(ep);
  ASSERT_TRUE(accepted.WaitFor(1));
  first.open(tcp::v4());
  second.open(tcp::v4());

  FdLimit limit;
  settle(pool);
  limit.Exhaust();
  first.connect(ep);  // completes in the kernel's backlog; accepting it needs a descriptor
  const bool logged = waitForErrors(*sink, 1);
  // Retried meanwhile several times (5, 10, 20, 40, 80, 100 ms...).
  std::this_thread::sleep_for(500ms);
  limit.Restore();
  ASSERT_TRUE(logged);
  // Served as soon as a descriptor is free again.
  ASSERT_TRUE(accepted.WaitFor(2));
  const auto burst = acceptErrors(*sink);
  const std::string prefix = "http: Accept error: accept tcp " + local + ": accept: too many open files; retrying in ";
  EXPECT_EQ(burst, std::vector<std::string>{prefix + "5ms\n"});

  // The success ended the burst: the next one has a line of its own, from the first pause.
  settle(pool);
  limit.Exhaust();
  second.connect(ep);
  const bool logged_again = waitForErrors(*sink, 2);
  limit.Restore();
  ASSERT_TRUE(logged_again);
  ASSERT_TRUE(accepted.WaitFor(3));
  EXPECT_EQ(acceptErrors(*sink), (std::vector<std::string>{prefix + "5ms\n", prefix + "5ms\n"}));
}

// A client that would take one of the last descriptors is closed at once, with one line for the
// burst, and clients are served again once descriptors are freed. The limit is set so that the
// reserve is reached while some descriptors stay free for the rest of the process.
TEST(Listener, ConnectionsIntoTheDescriptorReserveAreShedUntilDescriptorsAreFreed) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string local = "127.0.0.1:" + std::to_string(l.value()->Port());
  WorkerPool pool(3);
  Accepted accepted;
  auto sink = std::make_shared<RecordingSink>();
  log::Logger logger(sink);
  Serving serving(*l.value(), pool, accepted, logger);
  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), l.value()->Port());
  tcp::socket warm_up(io);
  warm_up.connect(ep);
  ASSERT_TRUE(accepted.WaitFor(1));

  // Room for 40 more descriptors before the reserve; the test takes them all.
  settle(pool);
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  const int reserveStart = lowest + 40;
  low.rlim_cur = static_cast<rlim_t>(reserveStart) + kDescriptorReserve;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RereadDescriptorLimit();
  struct Restore {
    rlimit saved;
    ~Restore() {
      ::setrlimit(RLIMIT_NOFILE, &saved);
      RereadDescriptorLimit();
    }
  } restore{saved};
  // Lowest first: once a descriptor comes from the reserve, every one below it is taken. (Some
  // may be open already: the process need not start with its descriptors in one run.)
  std::vector<int> held;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd >= reserveStart) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }

  // Each of these is taken and closed by the server.
  std::vector<tcp::socket> shed;
  for (int i = 0; i < 6; ++i) {
    shed.emplace_back(io);
    shed.back().connect(ep);
  }
  for (auto& c : shed) {
    char byte;
    boost::system::error_code ec;
    c.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  EXPECT_EQ(accepted.Threads().size(), 1u);

  for (const int fd : held) ::close(fd);
  tcp::socket after(io);
  after.connect(ep);
  ASSERT_TRUE(accepted.WaitFor(2));

  const std::string line = "http: Accept error: accept tcp " + local + ": too few free descriptors (limit " +
                           std::to_string(low.rlim_cur) + "): connection shed; retrying in 5ms\n";
  EXPECT_EQ(acceptErrors(*sink), std::vector<std::string>{line});
}

// Keep-alive is set on the listening socket; each accepted connection must carry it.
TEST(Listener, AcceptedConnectionsCarryTheKeepAliveOptions) {
  struct Case {
    const char* address;
    std::optional<KeepAlive> keep_alive;
  } cases[] = {
      {"127.0.0.1:0", KeepAlive{60s, 15s, 4}},
      {":0", KeepAlive{30s, 5s, 2}},  // dual-stack socket, IPv4 client
      {"127.0.0.1:0", std::nullopt},
  };
  for (const auto& c : cases) {
    ListenOptions options;
    options.keep_alive = c.keep_alive;
    auto l = Listener::Listen(c.address, options);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    WorkerPool pool(1);
    std::promise<std::array<int, 4>> got;
    log::Logger logger;
    std::future<Status> done = std::async(std::launch::async, [&] {
      return l.value()->Serve(
          pool,
          [&got](tcp::socket s, const tcp::endpoint&) {
            std::array<int, 4> v{-1, -1, -1, -1};
            const int opts[][2] = {{SOL_SOCKET, SO_KEEPALIVE},
                                   {IPPROTO_TCP, TCP_KEEPIDLE},
                                   {IPPROTO_TCP, TCP_KEEPINTVL},
                                   {IPPROTO_TCP, TCP_KEEPCNT}};
            for (size_t i = 0; i < 4; ++i) {
              socklen_t len = sizeof v[i];
              ::getsockopt(s.native_handle(), opts[i][0], opts[i][1], &v[i], &len);
            }
            got.set_value(v);
          },
          logger);
    });
    asio::io_context io;
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), l.value()->Port()));
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    const auto v = f.get();
    if (c.keep_alive) {
      EXPECT_EQ(v, (std::array<int, 4>{1, static_cast<int>(c.keep_alive->idle.count()),
                                       static_cast<int>(c.keep_alive->interval.count()), c.keep_alive->probes}))
          << c.address;
    } else {
      EXPECT_EQ(v[0], 0) << "no keep-alive unless asked for";
    }
    l.value()->Close();
    done.wait();
  }
}

}  // namespace
}  // namespace velanx::platform::net
