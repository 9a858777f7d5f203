// HTTP/2 sessions behind the platform's TLS acceptor, in front of the reverse proxy and real local
// backends, driven by nghttp, curl and a frame-exact client built on nghttp2.
#include "platform/http/h2/h2_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/http/http_test_support.h"
#include "integration/http/proxy_test_support.h"
#include "integration/http/tls_server_support.h"
#include "platform/http/backend_share.h"
#include "platform/http/h2/h2_codec.h"
#include "platform/http/proxy/reverse_proxy.h"
#include "testing/h2_client.h"
#include "testing/process.h"

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::H2Client;
using testing::H2Fields;
using testing::H2TlsClient;
using testing::PlainServer;
using testing::RawBackend;
using testing::RawConn;
using testing::TlsServer;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// ---- backends ----------------------------------------------------------------------------------

// Answers by path:
//   /together?<n>  waits until n requests are in at the same time (10 s at most), then says
//                  whether they were;
//   /big?<n>       n bytes, counted as they are handed over;
//   /echo          the request body back, with its trailer "x-req" as trailer "X-Sum";
//   anything else  "<name> <target>".
class BackendHandler final : public Handler {
 public:
  explicit BackendHandler(std::string name) : name_(std::move(name)) {}

  std::atomic<uint64_t> big_written{0};
  std::atomic<int> requests{0};

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    ++requests;
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string arg = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    if (path.ends_with("/together")) {
      const int want = std::stoi(arg);
      const int here = ++inside_;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && inside_.load() < want; ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(kTuple);
      }
      // Bound first: g++ 12 miscompiles a temporary made inside a co_await expression.
      const std::string answer = inside_.load() >= want ? "together" : "alone " + std::to_string(here);
      (void)co_await w.Write(answer);
    } else if (path.ends_with("/big")) {
      const uint64_t n = std::stoull(arg);
      std::string piece(64 * 1024, '\0');
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
      w.Header().Set("Content-Length", std::to_string(n));
      for (uint64_t sent = 0; sent < n;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(piece.size(), n - sent));
        if (const Status st = co_await w.Write(std::string_view(piece).substr(0, k)); !st) co_return;
        sent += k;
        big_written = sent;
      }
    } else if (path.ends_with("/echo")) {
      std::string body;
      char buf[16384];
      for (;;) {
        auto n = co_await r.body->Read(buf);
        if (!n || n.value() == 0) break;
        body.append(buf, n.value());
      }
      {
        std::lock_guard lock(mu_);
        echo_trailer_ = std::string(r.body->Trailers().Get("X-Req"));
      }
      w.Header().Set("Trailer", "X-Sum");
      (void)co_await w.Write(body);
      w.Trailer().Set("X-Sum", std::string(r.body->Trailers().Get("X-Req")) + "0");
    } else {
      const std::string answer = name_ + " " + r.target;
      (void)co_await w.Write(answer);
    }
  }

  std::string EchoTrailer() {
    std::lock_guard lock(mu_);
    return echo_trailer_;
  }

 private:
  std::string name_;
  std::atomic<int> inside_{0};
  std::mutex mu_;
  std::string echo_trailer_;
};

// The reverse proxy to the backend named by the first path segment ("/a/..." goes to "a").
class RoutingProxy final : public Handler {
 public:
  RoutingProxy(UpstreamPool& pool, log::Logger& logger) : pool_(pool), logger_(logger) {}

  void Route(const std::string& segment, int64_t port) {
    std::lock_guard lock(mu_);
    routes_[segment] = port;
  }

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string segment = r.target.substr(1, r.target.find_first_of("/?", 1) - 1);
    int64_t port = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = routes_.find(segment); it != routes_.end()) port = it->second;
    }
    ReverseProxy proxy(ProxyTarget{"localhost", port}, pool_, logger_);
    co_await proxy.ServeHTTP(w, r);
  }

 private:
  UpstreamPool& pool_;
  log::Logger& logger_;
  std::mutex mu_;
  std::map<std::string, int64_t> routes_;
};

// A raw backend whose connection keeps sending chunks until the proxy lets go of it, and notes
// when that happened. Requests with a body are read instead, until the body or the connection
// ends.
struct Watched {
  std::atomic<int> let_go{0};
  std::atomic<uint64_t> body_read{0};
};

void streamUntilClosed(RawConn& c, Watched* w) {
  const auto head = c.ReadHead();
  if (!head) return;
  if (head->find("Content-Length: ") != std::string::npos) {
    while (c.ReadExactly(1024)) w->body_read += 1024;
    ++w->let_go;
    return;
  }
  c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 1000; ++i) {
    if (!c.Send("5\r\nhello\r\n")) {
      ++w->let_go;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// ---- the fixture -------------------------------------------------------------------------------

class H2SessionTest : public ::testing::Test {
 protected:
  H2SessionTest() {
    proxy_.Route("a", backend_a_.Port());
    proxy_.Route("b", backend_b_.Port());
  }

  ServerOptions options() {
    ServerOptions o;
    o.on_request_done = [this](const Request& r, int status) {
      std::lock_guard lock(done_mu_);
      done_.push_back(r.target + " " + std::to_string(status));
    };
    return o;
  }
  std::vector<std::string> done() {
    std::lock_guard lock(done_mu_);
    return done_;
  }
  bool waitForDone(size_t n) {
    for (int i = 0; i < 1000 && done().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return done().size() >= n;
  }
  std::vector<std::string> proxyErrors() {
    std::vector<std::string> out;
    for (auto& m : sink_->Messages()) {
      if (m.rfind("http: proxy error: ", 0) == 0) out.push_back(m);
    }
    return out;
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(front_.Port()); }
  H2Fields post(const std::string& path, H2Fields extra = {}) const {
    H2Fields f{{":method", "POST"}, {":scheme", "https"}, {":authority", authority()}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }

  BackendHandler a_{"A"};
  BackendHandler b_{"B"};
  PlainServer backend_a_{a_, {}, 1};
  PlainServer backend_b_{b_, {}, 1};
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  log::Logger logger_{sink_};
  UpstreamPool pool_;
  RoutingProxy proxy_{pool_, logger_};
  std::mutex done_mu_;
  std::vector<std::string> done_;
  TlsServer front_{proxy_, options(), 2};
};

// ---- many streams on one connection ------------------------------------------------------------

TEST_F(H2SessionTest, ConcurrentStreamsOnOneConnectionReachTheirBackends) {
  H2TlsClient c(front_.Port());
  // Twenty of them wait for each other at the backend: streams served one after the other would
  // never all be there at once.
  std::vector<int32_t> together;
  for (int i = 0; i < 20; ++i) together.push_back(c.Session().Get(authority(), "/a/together?20"));
  std::map<int32_t, std::string> named;
  for (int i = 0; i < 40; ++i) {
    const std::string path = std::string(i % 2 ? "/a/" : "/b/") + std::to_string(i);
    named[c.Session().Get(authority(), path)] = std::string(i % 2 ? "A " : "B ") + path;
  }
  ASSERT_TRUE(c.PumpUntil([&] {
    for (const auto& [id, r] : c.Session().Replies()) {
      if (!r.closed) return false;
    }
    return c.Session().Replies().size() == 60;
  }));
  for (int32_t id : together) {
    EXPECT_EQ(c.Session().Reply(id).status, 200);
    EXPECT_EQ(c.Session().Reply(id).body, "together");
  }
  for (const auto& [id, body] : named) {
    EXPECT_EQ(c.Session().Reply(id).status, 200) << body;
    EXPECT_EQ(c.Session().Reply(id).body, body);
  }
  EXPECT_EQ(front_.Handshakes(), 1);
  EXPECT_EQ(b_.requests.load(), 20);
  // One access record per stream, after its reply.
  ASSERT_TRUE(waitForDone(60));
  const auto records = done();
  EXPECT_EQ(std::count(records.begin(), records.end(), "/a/together?20 200"), 20);

  // The same with a real client: nghttp sends every URI on one connection.
  auto r = testing::Run({"nghttp", "-n", "-s", "-m", "10", front_.Url("/a/x"), front_.Url("/b/y")}, 60s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(front_.Handshakes(), 2);
  EXPECT_EQ(b_.requests.load(), 30);
  EXPECT_TRUE(proxyErrors().empty());
}

// ---- flow control against slow peers -----------------------------------------------------------

TEST_F(H2SessionTest, UploadToASlowBackendIsHeldBackByTheClientsWindow) {
  const uint64_t kSize = kSanitized ? 48ull << 20 : 96ull << 20;
  std::atomic<bool> release{false};
  std::atomic<uint64_t> received{0};
  RawBackend slow([&](RawConn& conn, int) {
    if (!conn.ReadHead()) return;
    while (!release) std::this_thread::sleep_for(5ms);
    while (received < kSize) {
      if (!conn.ReadExactly(64 * 1024)) return;
      received += 64 * 1024;
    }
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  proxy_.Route("slow", slow.Port());

  H2TlsClient c(front_.Port());
  const int32_t id = c.Session().Request(post("/slow/up", {{"content-length", std::to_string(kSize)}}), "", false);
  const std::string chunk(1 << 20, 'u');
  uint64_t queued = 0;
  auto feed = [&] {
    while (queued < kSize && c.Session().Unsent(id) < chunk.size()) {
      c.Session().AppendBody(id, chunk);
      queued += chunk.size();
    }
    if (queued == kSize) c.Session().EndBody(id);
  };
  // The backend takes nothing: the client may get only windows and socket buffers ahead.
  uint64_t before = 0;
  for (int i = 0; i < 40; ++i) {
    c.PumpUntil(
        [&] {
          feed();
          return false;
        },
        50ms);
    const uint64_t now = c.Session().Reply(id).sent;
    if (i > 10 && now == before) break;
    before = now;
  }
  EXPECT_GT(c.Session().Reply(id).sent, 0u);
  EXPECT_LT(c.Session().Reply(id).sent, 24ull << 20) << "the proxy took far more than its windows allow";

  release = true;
  ASSERT_TRUE(c.PumpUntil(
      [&] {
        feed();
        return c.Session().Reply(id).closed;
      },
      300s));
  EXPECT_EQ(c.Session().Reply(id).status, 200);
  EXPECT_EQ(c.Session().Reply(id).body, "ok");
  EXPECT_EQ(received.load(), kSize);
}

TEST_F(H2SessionTest, SlowReaderHoldsBackTheBackend) {
  const uint64_t kSize = kSanitized ? 32ull << 20 : 128ull << 20;
  // The client hands its window back only when the test says so.
  H2TlsClient c(front_.Port(), H2Client::Options{65535, true, 65535});
  const int32_t id = c.Session().Get(authority(), "/a/big?" + std::to_string(kSize));
  uint64_t before = 0;
  for (int i = 0; i < 100; ++i) {
    c.PumpFor(20ms);
    const uint64_t now = a_.big_written.load();
    if (i > 10 && now == before) break;
    before = now;
  }
  EXPECT_LE(c.Session().Reply(id).body.size(), 65535u);
  EXPECT_LT(a_.big_written.load(), 16ull << 20) << "the proxy kept reading from the backend";

  size_t consumed = 0;
  ASSERT_TRUE(c.PumpUntil(
      [&] {
        auto& r = c.Session().Reply(id);
        c.Session().Consume(id, r.body.size() - consumed);
        consumed = r.body.size();
        return r.closed;
      },
      300s));
  const auto& r = c.Session().Reply(id);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), kSize);
  for (uint64_t at = 0; at < kSize; at += 1 << 20) {
    ASSERT_EQ(r.body[at], static_cast<char>('a' + at % (64 * 1024) % 26)) << at;
  }
  EXPECT_EQ(a_.big_written.load(), kSize);
}

// ---- failures stay on their stream -------------------------------------------------------------

TEST_F(H2SessionTest, OneStreamsBackendFailingLeavesTheOthersAlone) {
  RawBackend raw([](RawConn& conn, int) {
    const auto head = conn.ReadHead();
    if (!head) return;
    if (head->rfind("GET /cut", 0) == 0) {
      conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100 * 1024, 'x'));
      return;  // closes in the middle of the body
    }
    std::this_thread::sleep_for(100ms);  // still busy when the others fail
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  proxy_.Route("raw", raw.Port());
  uint16_t free_port = 0;
  {
    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    free_port = l.value()->Port();
  }
  proxy_.Route("down", free_port);

  H2TlsClient c(front_.Port());
  proxy_.Route("cut", raw.Port());
  const int32_t ok1 = c.Session().Get(authority(), "/raw/ok1");
  const int32_t cut = c.Session().Get(authority(), "/cut");
  const int32_t down = c.Session().Get(authority(), "/down/x");
  const int32_t ok2 = c.Session().Get(authority(), "/raw/ok2");
  ASSERT_TRUE(c.PumpUntil([&] {
    for (int32_t id : {ok1, cut, down, ok2}) {
      if (!c.Session().Reply(id).closed) return false;
    }
    return true;
  }));
  for (int32_t id : {ok1, ok2}) {
    EXPECT_EQ(c.Session().Reply(id).status, 200);
    EXPECT_EQ(c.Session().Reply(id).body, "hello");
    EXPECT_FALSE(c.Session().Reply(id).reset);
  }
  // Cut after its header: the stream is reset without the rest; nothing is logged.
  EXPECT_EQ(c.Session().Reply(cut).status, 200);
  EXPECT_EQ(c.Session().Reply(cut).reset, kH2InternalError);
  EXPECT_LT(c.Session().Reply(cut).body.size(), 1000000u);
  // No reply at all: 502 with an empty body and one log line.
  EXPECT_EQ(c.Session().Reply(down).status, 502);
  EXPECT_EQ(c.Session().Reply(down).body, "");
  EXPECT_TRUE(c.Session().Reply(down).ended);
  EXPECT_EQ(proxyErrors().size(), 1u);
  EXPECT_FALSE(c.Session().GoawayCode());

  // The connection carries on.
  const int32_t after = c.Session().Get(authority(), "/a/after");
  ASSERT_TRUE(c.PumpUntilClosed(after));
  EXPECT_EQ(c.Session().Reply(after).body, "A /a/after");
  EXPECT_EQ(front_.Handshakes(), 1);
  ASSERT_TRUE(waitForDone(5));
  const auto records = done();
  EXPECT_NE(std::find(records.begin(), records.end(), "/cut 200"), records.end());
  EXPECT_NE(std::find(records.begin(), records.end(), "/down/x 502"), records.end());
}

// Records of several connections decrypted on the same worker, turn by turn: each body arrives
// whole and unmixed, whichever connection's records came between its own.
TEST_F(H2SessionTest, UploadsOfConnectionsSharingAWorkerArriveUnmixed) {
  constexpr int kClients = 4;
  constexpr size_t kSize = 300 * 1024;
  std::vector<std::unique_ptr<H2TlsClient>> clients;
  std::vector<int32_t> ids;
  std::vector<std::string> bodies;
  for (int i = 0; i < kClients; ++i) {
    std::string body(kSize, '\0');
    for (size_t j = 0; j < kSize; ++j) body[j] = static_cast<char>('a' + (i * 7 + j / 1000) % 26);
    clients.push_back(std::make_unique<H2TlsClient>(front_.Port()));
    ids.push_back(
        clients.back()->Session().Request(post("/a/echo", {{"content-length", std::to_string(kSize)}}), body));
    bodies.push_back(std::move(body));
  }
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (bool all = false; !all && std::chrono::steady_clock::now() < give_up;) {
    all = true;
    for (int i = 0; i < kClients; ++i) {
      H2TlsClient& c = *clients[i];
      const int32_t id = ids[i];
      const bool closed = c.PumpUntil([&] { return c.Session().Reply(id).closed; }, 5ms);
      all = all && closed;
    }
  }
  for (int i = 0; i < kClients; ++i) {
    const auto& r = clients[i]->Session().Reply(ids[i]);
    EXPECT_TRUE(r.closed) << i;
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_TRUE(r.body == bodies[i]) << "connection " << i << ": " << r.body.size() << " bytes back";
  }
  EXPECT_TRUE(proxyErrors().empty());
}

TEST_F(H2SessionTest, TrailersTravelBothWays) {
  H2TlsClient c(front_.Port());
  const int32_t id = c.Session().Request(post("/a/echo", {{"te", "trailers"}}), "hello", false);
  c.Session().EndBody(id, {{"x-req", "7"}});
  ASSERT_TRUE(c.PumpUntilClosed(id));
  const auto& r = c.Session().Reply(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.trailer, (H2Fields{{"x-sum", "70"}}));
  EXPECT_EQ(a_.EchoTrailer(), "7");
}

TEST_F(H2SessionTest, ClientCancellingAStreamEndsItsBackendRequest) {
  Watched watched;
  RawBackend raw([&watched](RawConn& conn, int) { streamUntilClosed(conn, &watched); });
  proxy_.Route("raw", raw.Port());

  H2TlsClient c(front_.Port());
  // A reply in progress: RST_STREAM CANCEL from the client.
  const int32_t down = c.Session().Get(authority(), "/raw/stream");
  ASSERT_TRUE(c.PumpUntil([&] { return c.Session().Reply(down).body.size() >= 20; }));
  c.Session().Reset(down, kH2Cancel);
  // An upload in progress: the same.
  const int32_t up =
      c.Session().Request(post("/raw/upload", {{"content-length", "10000000"}}), std::string(200 * 1024, 'u'), false);
  ASSERT_TRUE(c.PumpUntil([&] { return watched.body_read.load() >= 100 * 1024; }));
  c.Session().Reset(up, kH2Cancel);
  ASSERT_TRUE(c.PumpUntil([&] { return watched.let_go.load() == 2; }, 10s)) << watched.let_go.load();

  // The connection carries on; then it goes away with a stream open, and that ends too.
  const int32_t next = c.Session().Get(authority(), "/a/next");
  ASSERT_TRUE(c.PumpUntilClosed(next));
  EXPECT_EQ(c.Session().Reply(next).body, "A /a/next");
  const int32_t last = c.Session().Get(authority(), "/raw/last");
  ASSERT_TRUE(c.PumpUntil([&] { return !c.Session().Reply(last).body.empty(); }));
  c.Conn().Abort();
  for (int i = 0; i < 500 && watched.let_go.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(watched.let_go.load(), 3);
  ASSERT_TRUE(waitForDone(4));
  // The upload's backend never answered: its request failed because the client's body broke off.
  EXPECT_EQ(proxyErrors(), std::vector<std::string>{"http: proxy error: http2: stream reset by the client"});
}

// A service that took the request and never answers is let go when its stream is reset, while the
// connection's other streams go on; and when the connection is lost.
TEST_F(H2SessionTest, AHungServiceIsLetGoWhenTheClientResetsItsStream) {
  std::atomic<int> heads{0}, released{0};
  RawBackend raw([&](RawConn& conn, int) {
    if (!conn.ReadHead()) return;
    ++heads;
    if (conn.WaitClosed()) ++released;  // before its read time-out of ten seconds
  });
  proxy_.Route("hung", raw.Port());

  H2TlsClient c(front_.Port());
  const int32_t hung = c.Session().Get(authority(), "/hung/1");
  ASSERT_TRUE(c.PumpUntil([&] { return heads.load() == 1; }));
  const int32_t other = c.Session().Get(authority(), "/a/meanwhile");
  ASSERT_TRUE(c.PumpUntilClosed(other));
  EXPECT_EQ(c.Session().Reply(other).body, "A /a/meanwhile");
  EXPECT_EQ(released.load(), 0);
  c.Session().Reset(hung, kH2Cancel);
  ASSERT_TRUE(c.PumpUntil([&] { return released.load() == 1; }));

  c.Session().Get(authority(), "/hung/2");
  ASSERT_TRUE(c.PumpUntil([&] { return heads.load() == 2; }));
  c.Conn().Abort();
  for (int i = 0; i < 1000 && released.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(released.load(), 2);
  EXPECT_TRUE(proxyErrors().empty()) << proxyErrors().front();
}

// ---- what the server itself enforces -----------------------------------------------------------

TEST_F(H2SessionTest, MalformedRequestsGetAStreamErrorAndNeverReachTheHandler) {
  H2TlsClient c(front_.Port());
  const std::string a = authority();
  const std::vector<H2Fields> bad = {
      {{":method", "GET"}, {":scheme", "https"}, {":authority", a}},
      {{":method", "GET"}, {":scheme", "https"}, {":authority", a}, {":path", "/a/x"}, {"X-Upper", "1"}},
      {{":method", "GET"}, {":scheme", "https"}, {":authority", a}, {":path", "/a/x"}, {"connection", "close"}},
      {{":method", "GET"},
       {":scheme", "https"},
       {":authority", a},
       {":path", "/a/x"},
       {"transfer-encoding", "chunked"}},
  };
  std::vector<int32_t> ids;
  for (const auto& f : bad) ids.push_back(c.Session().Request(f));
  const int32_t good = c.Session().Get(a, "/a/good");
  ASSERT_TRUE(c.PumpUntilClosed(good));
  for (int32_t id : ids) {
    ASSERT_TRUE(c.PumpUntilClosed(id));
    EXPECT_EQ(c.Session().Reply(id).reset, kH2ProtocolError) << id;
  }
  EXPECT_EQ(c.Session().Reply(good).body, "A /a/good");
  EXPECT_EQ(a_.requests.load(), 1);
}

TEST_F(H2SessionTest, BadPrefaceIsAnsweredWithGoawayAndTheConnectionCloses) {
  testing::TlsClientConn conn(front_.Port(), "h2");
  ASSERT_TRUE(conn.Ok());
  ASSERT_EQ(conn.Alpn(), "h2");
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!conn.Closed() && std::chrono::steady_clock::now() < deadline) got += conn.Receive(100ms);
  EXPECT_TRUE(conn.Closed());
  // The server's frames: SETTINGS, WINDOW_UPDATE, ..., GOAWAY with PROTOCOL_ERROR last.
  std::vector<int> types;
  size_t goaway_at = 0;
  for (size_t at = 0; at + 9 <= got.size();) {
    const size_t len = (uint8_t(got[at]) << 16) | (uint8_t(got[at + 1]) << 8) | uint8_t(got[at + 2]);
    types.push_back(uint8_t(got[at + 3]));
    if (types.back() == 7) goaway_at = at;
    at += 9 + len;
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), 7);
  ASSERT_GE(got.size(), goaway_at + 17);
  EXPECT_EQ(uint8_t(got[goaway_at + 16]), kH2ProtocolError);
  EXPECT_EQ(a_.requests.load() + b_.requests.load(), 0);

  // Nothing else suffered.
  H2TlsClient c(front_.Port());
  const int32_t id = c.Session().Get(authority(), "/b/fine");
  ASSERT_TRUE(c.PumpUntilClosed(id));
  EXPECT_EQ(c.Session().Reply(id).body, "B /b/fine");
}

// A handler that shows the reply rules of the writer.
class ReplyRules final : public Handler {
 public:
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.target == "/small") {
      (void)co_await w.Write("hi");
    } else if (r.target == "/flushed") {
      (void)co_await w.Write("a");
      (void)co_await w.Flush();
      (void)co_await w.Write("b");
    } else if (r.target == "/hop") {
      for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) {
        w.Header().Set(name, "x");
      }
      w.Header().Set("X-Kept", "yes");
      // Control characters become spaces and white space at the ends goes; a name HTTP/2
      // cannot carry is left out.
      w.Header().Set("X-Ctl",
                     " \x01"
                     "a\x7f"
                     "b\tc\xc3\xa9 \t\x02");
      w.Header().Set("Bad Name", "x");
      (void)co_await w.Write("hop");
    } else if (r.target == "/nocontent") {
      w.Header().Set("Content-Length", "5");
      w.WriteHeader(204);
      written_on_204 = (co_await w.Write("never")).ok();
    } else if (r.target == "/short") {
      w.Header().Set("Content-Length", "10");
      (void)co_await w.Write("12345");
    } else if (r.target == "/continue") {
      char buf[64];
      std::string body;
      for (;;) {
        auto n = co_await r.body->Read(buf);
        if (!n || n.value() == 0) break;
        body.append(buf, n.value());
      }
      const std::string answer = "got " + body;
      (void)co_await w.Write(answer);
    } else if (r.target == "/ignore") {
      // Long enough for the client to fill the stream's window with body nobody reads.
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      co_await timer.async_wait(kTuple);
      (void)co_await w.Write("not read");
    } else if (r.target == "/switch") {
      auto s = co_await w.SwitchProtocols();
      switch_failed = !s.ok();
      w.WriteHeader(501);
    } else if (r.target == "/who") {
      const std::string answer =
          r.method + " " + r.host + " " + std::to_string(r.version) + " " + std::string(r.header.Get("cookie"));
      (void)co_await w.Write(answer);
    }
  }
  std::atomic<bool> written_on_204{true};
  std::atomic<bool> switch_failed{false};
};

TEST(H2ReplyTest, RepliesFollowHttp2Rules) {
  ReplyRules rules;
  TlsServer front(rules, ServerOptions{}, 1);
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "-k", "--http2", "--noproxy", "*", "-D", "-"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, 60s);
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string starts;                // status line
    std::vector<std::string> present;  // header lines, lower-case names
    std::vector<std::string> absent;   // names
    std::string body;
  };
  const std::vector<Case> cases = {
      {"length of a small reply", {front.Url("/small")}, "HTTP/2 200", {"content-length: 2", "date: "}, {}, "hi"},
      {"flushed reply", {front.Url("/flushed")}, "HTTP/2 200", {}, {"content-length"}, "ab"},
      {"HTTP/1.1-only fields and unsendable bytes",
       {front.Url("/hop")},
       "HTTP/2 200",
       {"x-kept: yes", "x-ctl: a b\tc\xc3\xa9\r\n"},
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "bad name"},
       "hop"},
      {"HEAD", {"-I", "-o", "/dev/null", front.Url("/small")}, "HTTP/2 200", {"content-length: 2"}, {}, ""},
      {"204", {front.Url("/nocontent")}, "HTTP/2 204", {}, {"content-length"}, ""},
      {"OPTIONS *",
       {"-X", "OPTIONS", "--request-target", "*", front.Url("")},
       "HTTP/2 200",
       {"content-length: 0"},
       {},
       ""},
      {"request as the handler sees it",
       {"-H", "Cookie: a=1", "-H", "Cookie: b=2", "-X", "PUT", front.Url("/who")},
       "HTTP/2 200",
       {},
       {},
       "PUT 127.0.0.1:" + std::to_string(front.Port()) + " 20 a=1; b=2"},
      {"switching protocols", {front.Url("/switch")}, "HTTP/2 501", {}, {}, ""},
  };
  for (const auto& c : cases) {
    const auto r = curl(c.args);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << c.name << ":\n" << r.out;
    const size_t end = r.out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    const std::string head = r.out.substr(0, end + 2);
    for (const auto& line : c.present)
      EXPECT_NE(head.find("\r\n" + line), std::string::npos) << c.name << ": " << line << "\n" << head;
    for (const auto& name : c.absent)
      EXPECT_EQ(head.find("\r\n" + name + ":"), std::string::npos) << c.name << ": " << name;
    EXPECT_EQ(r.out.substr(end + 4), c.body) << c.name;
  }
  EXPECT_FALSE(rules.written_on_204.load());
  EXPECT_TRUE(rules.switch_failed.load());

  // Fewer bytes than the declared length: the stream is reset rather than left hanging.
  H2TlsClient c(front.Port());
  const std::string authority = "127.0.0.1:" + std::to_string(front.Port());
  const int32_t shortId = c.Session().Get(authority, "/short");
  // A client that waits for "100 Continue" gets it when the handler starts reading.
  const int32_t cont = c.Session().Request({{":method", "POST"},
                                            {":scheme", "https"},
                                            {":authority", authority},
                                            {":path", "/continue"},
                                            {"expect", "100-continue"}},
                                           "", false);
  ASSERT_TRUE(c.PumpUntil([&] { return !c.Session().Reply(cont).interim.empty(); }));
  EXPECT_EQ(c.Session().Reply(cont).interim, std::vector<int>{100});
  c.Session().AppendBody(cont, "body");
  c.Session().EndBody(cont);
  ASSERT_TRUE(c.PumpUntilClosed(cont));
  EXPECT_EQ(c.Session().Reply(cont).body, "got body");
  ASSERT_TRUE(c.PumpUntilClosed(shortId));
  EXPECT_EQ(c.Session().Reply(shortId).reset, kH2InternalError);
}

TEST(H2ReplyTest, BodiesTheHandlerLeftUnreadDoNotShutTheConnection) {
  ReplyRules rules;
  TlsServer front(rules, ServerOptions{}, 1);
  H2TlsClient c(front.Port());
  const std::string authority = "127.0.0.1:" + std::to_string(front.Port());
  const H2Fields ignore{{":method", "POST"}, {":scheme", "https"}, {":authority", authority}, {":path", "/ignore"}};
  // Together several times the connection's window, none of it read by anyone.
  for (int i = 0; i < 8; ++i) {
    const int32_t id = c.Session().Request(ignore, std::string(400 * 1024, 'i'));
    ASSERT_TRUE(c.PumpUntilClosed(id)) << i;
    EXPECT_EQ(c.Session().Reply(id).body, "not read");
    // The client learns that the rest is not wanted.
    EXPECT_EQ(c.Session().Reply(id).reset.value_or(99), kH2NoError);
  }
  const int32_t read = c.Session().Request(
      {{":method", "POST"}, {":scheme", "https"}, {":authority", authority}, {":path", "/continue"}},
      std::string(300 * 1024, 'r'));
  ASSERT_TRUE(c.PumpUntilClosed(read));
  EXPECT_EQ(c.Session().Reply(read).body, "got " + std::string(300 * 1024, 'r'));
}

// Holds requests for /held/... until `n` of them are in, then lets them all go on in the same
// turn of the loop; answers others at once.
class Gate final : public Handler {
 public:
  explicit Gate(int n) : n_(n) {}
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.target.rfind("/held/", 0) == 0) {
      if (!timer_) timer_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      if (++in_ < n_) {
        (void)co_await timer_->async_wait(kTuple);
      } else {
        timer_->cancel();
        timer_.reset();  // it must not outlive the server's io_context
      }
    }
    (void)co_await w.Write("reply to " + r.target);
  }

 private:
  const int n_;
  int in_ = 0;  // one connection on one worker: no other thread comes here
  std::optional<asio::steady_timer> timer_;
};

TEST(H2ReplyTest, RepliesFinishedInOneTurnShareTheirRecords) {
  // Eight replies finished together go out four to a TLS record and a send, not one each; each
  // access record still comes once its reply went out.
  Gate gate(8);
  std::mutex mu;
  std::vector<std::string> done;
  ServerOptions options;
  options.on_request_done = [&](const Request& r, int status) {
    std::lock_guard lock(mu);
    done.push_back(r.target + " " + std::to_string(status));
  };
  TlsServer front(gate, options, 1);
  H2TlsClient c(front.Port());
  const std::string authority = "127.0.0.1:" + std::to_string(front.Port());
  // A reply alone goes out at once; this one also lets the connection's own frames pass.
  const int32_t first = c.Session().Get(authority, "/first");
  ASSERT_TRUE(c.PumpUntilClosed(first));
  EXPECT_EQ(c.Session().Reply(first).body, "reply to /first");
  c.PumpFor(100ms);
  const size_t before = c.Conn().RecordsReceived();

  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(c.Session().Get(authority, "/held/" + std::to_string(i)));
  ASSERT_TRUE(c.PumpUntil(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c.Session().Reply(id).closed; }); }));
  EXPECT_EQ(c.Conn().RecordsReceived() - before, 2u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(c.Session().Reply(ids[i]).status, 200);
    EXPECT_EQ(c.Session().Reply(ids[i]).body, "reply to /held/" + std::to_string(i));
  }
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (done.size() == 9) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(done.size(), 9u);
}

TEST(H2ReplyTest, HeaderListAboveTheLimitEndsTheConnectionWithoutReachingTheHandler) {
  ReplyRules rules;
  ServerOptions options;
  options.max_header_bytes = 4096;
  auto handled = std::make_shared<std::atomic<int>>(0);
  options.on_request_done = [handled](const Request&, int) { ++*handled; };
  TlsServer front(rules, options, 1);
  const std::string authority = "127.0.0.1:" + std::to_string(front.Port());
  H2TlsClient c(front.Port());
  const int32_t big = c.Session().Get(authority, "/small", {{"x-big", std::string(5000, 'b')}});
  ASSERT_TRUE(c.PumpUntil([&] { return c.Conn().Closed(); }));
  EXPECT_EQ(c.Session().GoawayCode(), kH2EnhanceYourCalm);
  EXPECT_EQ(c.Session().Reply(big).status, 0);
  // Just below the limit is served, on a connection of its own.
  H2TlsClient d(front.Port());
  const int32_t fine = d.Session().Get(authority, "/small", {{"x-fine", std::string(3000, 'f')}});
  ASSERT_TRUE(d.PumpUntilClosed(fine));
  EXPECT_EQ(d.Session().Reply(fine).status, 200);
  EXPECT_EQ(d.Session().Reply(fine).body, "hi");
  for (int i = 0; i < 500 && handled->load() < 1; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handled->load(), 1);
}

// ---- hostile and stuck clients -----------------------------------------------------------------

// Answers by path:
//   /small          "hi";
//   /read?<ms>      reads the body to its end, waits that long, and says how much came;
//   /fill?<piece>   writes pieces of that size (16 KiB by default) until a Write fails;
//   /events?<ms>    three events, each flushed, that long apart;
//   /hang           waits, bound to the request's ClientGone, for nothing else;
//   /share          takes a share of the connection's backend connections, then hangs as /hang.
//   /abort?<n>      status 200 with "X-Part: yes", n bytes of Pattern() in one Write, then Abort;
//   /abort-cl?<n>   the same with "Content-Length: 1000" set by the handler.
// Failures of Read and Write are noted as "<path>: <error>".
class Probe final : public Handler {
 public:
  std::atomic<int> started{0};
  std::atomic<int> hang_woken{0};
  std::atomic<int> shares_held{0};
  std::atomic<uint64_t> accepted{0};  // bytes that /fill's Writes took, all streams together
  std::atomic<int> aborted{0};

  static std::string Pattern(size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  }

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    ++started;
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string arg = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    if (path == "/small") {
      (void)co_await w.Write("hi");
    } else if (path == "/read") {
      char buf[4096];
      size_t got = 0;
      for (;;) {
        auto n = co_await r.body->Read(buf);
        if (!n) {
          note(path + ": " + n.error().Message());
          co_return;
        }
        if (n.value() == 0) break;
        got += n.value();
      }
      if (!arg.empty()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(arg)));
        co_await timer.async_wait(kTuple);
      }
      const std::string answer = "got " + std::to_string(got);
      (void)co_await w.Write(answer);
    } else if (path == "/fill") {
      const std::string piece(arg.empty() ? 16 * 1024 : std::stoul(arg), 'f');
      uint64_t mine = 0;
      for (int i = 0; i < 4096; ++i) {
        const Status st = co_await w.Write(piece);
        if (!st) {
          note(path + ": " + st.error().Message());
          break;
        }
        mine += piece.size();
        accepted += piece.size();
        uint64_t seen = most_by_one_stream.load();
        while (mine > seen && !most_by_one_stream.compare_exchange_weak(seen, mine)) {
        }
      }
    } else if (path == "/events") {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 3; ++i) {
        if (i > 0) {
          timer.expires_after(std::chrono::milliseconds(std::stoi(arg)));
          co_await timer.async_wait(kTuple);
        }
        const std::string event = "event " + std::to_string(i) + "\n";
        const Status wrote = co_await w.Write(event);
        const Status flushed = co_await w.Flush();
        if (!wrote || !flushed) {
          note(path + ": failed");
          co_return;
        }
      }
    } else if (path == "/abort" || path == "/abort-cl") {
      w.Header().Set("X-Part", "yes");
      if (path == "/abort-cl") w.Header().Set("Content-Length", "1000");
      w.WriteHeader(200);
      const std::string body = Pattern(std::stoul(arg));
      if (!body.empty() && !(co_await w.Write(body)).ok()) note(path + ": write failed");
      w.Abort();
      ++aborted;
    } else if (path == "/hang" || path == "/share") {
      const bool share = path == "/share";
      if (share) {
        if (r.backend_share == nullptr) co_return;
        const bool taken = co_await r.backend_share->Take(r.gone->Slot());
        if (!taken) co_return;
        ++shares_held;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      auto [ec] = co_await timer.async_wait(asio::bind_cancellation_slot(r.gone->Slot(), kTuple));
      if (ec == asio::error::operation_aborted && r.gone->Gone()) ++hang_woken;
      if (share) {
        --shares_held;
        r.backend_share->Give();
      }
    }
  }

  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  bool WaitForFailure(const std::string& what, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto f = Failures();
      if (std::find(f.begin(), f.end(), what) != f.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::atomic<uint64_t> most_by_one_stream{0};

 private:
  void note(std::string what) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::vector<std::string> failures_;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every time-out short, so that each fires within the test.
class H2TimeoutTest : public ::testing::Test {
 protected:
  static ServerOptions shortTimeouts() {
    ServerOptions o;
    o.timeouts.keep_alive_idle = kTimeout;
    o.timeouts.body_idle = kTimeout;
    o.timeouts.write_idle = kTimeout;
    return o;
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(front_.Port()); }
  H2Fields post(const std::string& path) const {
    return {{":method", "POST"}, {":scheme", "https"}, {":authority", authority()}, {":path", path}};
  }
  // A second client, served normally while the first one is being dealt with.
  void expectOthersServed() {
    H2TlsClient other(front_.Port());
    const int32_t id = other.Session().Get(authority(), "/small");
    ASSERT_TRUE(other.PumpUntilClosed(id));
    EXPECT_EQ(other.Session().Reply(id).body, "hi");
  }

  static constexpr std::chrono::milliseconds kTimeout{300};
  Probe probe_;
  TlsServer front_{probe_, shortTimeouts(), 2};
};

TEST_F(H2TimeoutTest, IdleConnectionGetsGoawayAndClosesWhilePingsDoNotKeepItOpen) {
  H2TlsClient c(front_.Port());
  // Before the request: the server's idle time begins after its reply, later than this.
  const auto idle_from = std::chrono::steady_clock::now();
  const int32_t id = c.Session().Get(authority(), "/small");
  ASSERT_TRUE(c.PumpUntilClosed(id));
  ASSERT_TRUE(c.PumpUntil(
      [&] {
        c.Session().Ping();
        return c.Conn().Closed();
      },
      30s));
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, kTimeout);
  EXPECT_EQ(c.Session().GoawayCode(), kH2NoError);
  EXPECT_EQ(c.Session().Reply(id).body, "hi");
}

// A limit of zero is none, as for HTTP/1.1: an idle connection then stays open.
TEST(H2NoTimeoutTest, ALimitOfZeroIsNone) {
  Probe probe;
  ServerOptions o;
  o.timeouts.keep_alive_idle = std::chrono::milliseconds(0);
  TlsServer front(probe, o, 1);
  const std::string authority = "127.0.0.1:" + std::to_string(front.Port());
  H2TlsClient c(front.Port());
  const int32_t first = c.Session().Get(authority, "/small");
  ASSERT_TRUE(c.PumpUntilClosed(first));
  c.PumpFor(500ms);
  EXPECT_FALSE(c.Conn().Closed());
  const int32_t second = c.Session().Get(authority, "/small");
  ASSERT_TRUE(c.PumpUntilClosed(second));
  EXPECT_EQ(c.Session().Reply(second).body, "hi");
}

TEST_F(H2TimeoutTest, EventStreamWithGapsLongerThanEveryTimeoutStaysOpen) {
  H2TlsClient c(front_.Port());
  const int32_t id = c.Session().Get(authority(), "/events?" + std::to_string(3 * kTimeout.count()));
  ASSERT_TRUE(c.PumpUntilClosed(id, 60s));
  const auto& r = c.Session().Reply(id);
  EXPECT_EQ(r.body, "event 0\nevent 1\nevent 2\n");
  EXPECT_TRUE(r.ended);
  EXPECT_FALSE(r.reset);
  EXPECT_FALSE(c.Session().GoawayCode());
  EXPECT_TRUE(probe_.Failures().empty());
}

TEST_F(H2TimeoutTest, StalledRequestBodyResetsOnlyItsStream) {
  H2TlsClient c(front_.Port());
  // Keeps the connection from being idle, however slowly the test runs.
  c.Session().Get(authority(), "/hang");
  const int32_t events = c.Session().Get(authority(), "/events?" + std::to_string(2 * kTimeout.count()));
  const int32_t stalled = c.Session().Request(post("/read"), "abc", false);
  ASSERT_TRUE(c.PumpUntilClosed(stalled));
  EXPECT_EQ(c.Session().Reply(stalled).reset, kH2Cancel);
  EXPECT_EQ(c.Session().Reply(stalled).status, 0);
  EXPECT_TRUE(probe_.WaitForFailure("/read: http2: stream timed out"));
  expectOthersServed();
  // A body that keeps coming, slower than the time-out in all but faster between pieces, is fine;
  // and once it has ended (here by a frame of its own), the handler may take its time.
  const int32_t slow = c.Session().Request(post("/read?" + std::to_string(3 * kTimeout.count())), "a", false);
  for (int i = 0; i < 6; ++i) {
    c.PumpFor(kTimeout / 6);
    c.Session().AppendBody(slow, "b");
  }
  c.PumpFor(kTimeout / 6);
  c.Session().EndBody(slow);
  ASSERT_TRUE(c.PumpUntilClosed(slow));
  EXPECT_EQ(c.Session().Reply(slow).body, "got 7");
  // The other stream on the same connection, and the connection, go on.
  ASSERT_TRUE(c.PumpUntilClosed(events, 60s));
  EXPECT_EQ(c.Session().Reply(events).body, "event 0\nevent 1\nevent 2\n");
  EXPECT_FALSE(c.Session().Reply(events).reset);
  EXPECT_FALSE(c.Session().GoawayCode());
}

TEST_F(H2TimeoutTest, ZeroWindowStreamIsResetAtWriteIdleAndTheConnectionGoesOn) {
  // The stream's window is never handed back; the connection's is large.
  H2TlsClient c(front_.Port(), H2Client::Options{65535, true, 1 << 30});
  c.Session().Get(authority(), "/hang");  // keeps the connection from being idle
  const int32_t id = c.Session().Get(authority(), "/fill");
  ASSERT_TRUE(c.PumpUntilClosed(id));
  EXPECT_EQ(c.Session().Reply(id).status, 200);
  EXPECT_EQ(c.Session().Reply(id).reset, kH2Cancel);
  EXPECT_LE(c.Session().Reply(id).body.size(), 65535u);
  EXPECT_TRUE(probe_.WaitForFailure("/fill: http2: stream timed out"));
  const int32_t next = c.Session().Get(authority(), "/small");
  ASSERT_TRUE(c.PumpUntilClosed(next));
  EXPECT_EQ(c.Session().Reply(next).body, "hi");
  EXPECT_FALSE(c.Session().GoawayCode());
}

TEST_F(H2TimeoutTest, ClientThatReadsNothingIsDropped) {
  H2TlsClient c(front_.Port(), H2Client::Options{1 << 30, false, 1 << 30});
  const int32_t id = c.Session().Get(authority(), "/fill?65536");
  ASSERT_TRUE(c.Conn().Send(c.Session().TakeOutput()));
  // Nothing is read: the socket's buffers fill, and the writer waits for good.
  EXPECT_TRUE(probe_.WaitForFailure("/fill: http2: connection closed", 60s)) << probe_.accepted.load();
  EXPECT_GT(probe_.accepted.load(), 0u);
  (void)id;
  expectOthersServed();
}

TEST_F(H2TimeoutTest, ClientGoneIsEmittedWhenTheClientResetsOrLeaves) {
  H2TlsClient c(front_.Port());
  const int32_t first = c.Session().Get(authority(), "/hang");
  ASSERT_TRUE(c.PumpUntil([&] { return probe_.started.load() == 1; }));
  // Waiting for the handler has no time limit.
  c.PumpFor(3 * kTimeout);
  EXPECT_FALSE(c.Session().Reply(first).closed);
  EXPECT_EQ(probe_.hang_woken.load(), 0);
  c.Session().Reset(first, kH2Cancel);
  ASSERT_TRUE(c.PumpUntil([&] { return probe_.hang_woken.load() == 1; }));

  c.Session().Get(authority(), "/hang");
  c.Session().Get(authority(), "/hang");
  ASSERT_TRUE(c.PumpUntil([&] { return probe_.started.load() == 3; }));
  c.Conn().Abort();
  EXPECT_TRUE(waitUntil([&] { return probe_.hang_woken.load() == 3; })) << probe_.hang_woken.load();
}

TEST_F(H2TimeoutTest, StreamsOfAConnectionShareEightBackendConnections) {
  H2TlsClient c(front_.Port());
  std::vector<int32_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(c.Session().Get(authority(), "/share"));
  ASSERT_TRUE(c.PumpUntil([&] { return probe_.started.load() == 10 && probe_.shares_held.load() == 8; }));
  c.PumpFor(100ms);
  EXPECT_EQ(probe_.shares_held.load(), 8);
  // Another connection has shares of its own.
  H2TlsClient d(front_.Port());
  d.Session().Get(authority(), "/share");
  ASSERT_TRUE(d.PumpUntil([&] { return probe_.shares_held.load() == 9; }));
  // A stream that ends gives its share to one that waits.
  c.Session().Reset(ids[0], kH2Cancel);
  ASSERT_TRUE(c.PumpUntil([&] { return probe_.hang_woken.load() == 1; }));
  ASSERT_TRUE(c.PumpUntil([&] { return probe_.shares_held.load() == 9; }));
  c.PumpFor(100ms);
  EXPECT_EQ(probe_.shares_held.load(), 9);
}

TEST_F(H2TimeoutTest, RapidResetsNeverReachTheHandlerAndPastTheBudgetEndTheConnection) {
  namespace frames = testing::h2frames;
  // Hand-made frames: a client library drops a request that it is told to reset before sending it.
  testing::TlsClientConn conn(front_.Port(), "h2");
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(conn.Send(frames::Preface()));
  std::string got;
  auto take = [&] { got += conn.Receive(10ms); };
  auto request = [](const std::string& path) {
    return std::string("\x82\x87\x04", 3) + char(path.size()) + path + "\x01\x01" + "a";
  };
  // A stream that stays open keeps the connection from being idle, however slowly the test runs.
  ASSERT_TRUE(
      conn.Send(frames::Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, 1, request("/hang"))));
  ASSERT_TRUE(waitUntil([&] { return probe_.started.load() == 1; }));
  uint32_t id = 3;
  // Each request reset in the same record that opens it.
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i, id += 2) {
      const std::string pair =
          frames::Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, id, request("/hang")) +
          frames::Frame(frames::kRstStream, 0, id, frames::U32(kH2Cancel));
      if (!conn.Send(pair)) return;
    }
  };
  burst(50);
  const uint32_t fine = id;
  id += 2;
  ASSERT_TRUE(
      conn.Send(frames::Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, fine, request("/small"))));
  auto replied = [&] {
    for (const auto& f : frames::Parse(got)) {
      if (f.stream == fine && (f.flags & frames::kEndStream)) return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !replied() && !conn.Closed(); ++i) take();
  ASSERT_TRUE(replied());
  EXPECT_EQ(probe_.started.load(), 2);

  burst(200);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!conn.Closed() && std::chrono::steady_clock::now() < deadline) take();
  ASSERT_TRUE(conn.Closed());
  std::vector<uint32_t> goaways;
  for (const auto& f : frames::Parse(got)) {
    if (f.type == frames::kGoaway) goaways.push_back(frames::GoawayCode(f));
  }
  EXPECT_EQ(goaways, std::vector<uint32_t>{kH2EnhanceYourCalm});
  EXPECT_EQ(probe_.started.load(), 2);
  expectOthersServed();
}

TEST_F(H2TimeoutTest, HpackBombEndsTheConnectionWithoutReachingTheHandler) {
  namespace frames = testing::h2frames;
  testing::TlsClientConn conn(front_.Port(), "h2");
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(conn.Send(frames::Preface() + frames::HpackBomb(1, 12000)));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!conn.Closed() && std::chrono::steady_clock::now() < deadline) got += conn.Receive(100ms);
  ASSERT_TRUE(conn.Closed());
  std::optional<uint32_t> goaway;
  for (const auto& f : frames::Parse(got)) {
    if (f.type == frames::kGoaway) goaway = frames::GoawayCode(f);
  }
  EXPECT_EQ(goaway, kH2EnhanceYourCalm);
  EXPECT_EQ(probe_.started.load(), 0);
  expectOthersServed();
}

// A reply that breaks off after some of its body: the client gets the status, the header fields
// and every byte the handler wrote, then RST_STREAM INTERNAL_ERROR and nothing more, whether the
// header was still held back (to give a small reply its length) or had gone out. Only a length
// the handler declared itself goes with it.
TEST_F(H2TimeoutTest, AbortSendsWhatWasWrittenThenResetsTheStream) {
  H2TlsClient c(front_.Port(), H2Client::Options{1 << 20, false, 1 << 20});
  c.Session().Get(authority(), "/hang");  // keeps the connection from being idle
  struct Case {
    std::string path;
    size_t written;
    std::string length;  // the content-length field the client sees, "" for none
  };
  const std::vector<Case> cases = {
      {"/abort?100", 100, ""},
      {"/abort?0", 0, ""},
      {"/abort?40000", 40000, ""},  // past the 16 KiB held back before the header goes
      {"/abort-cl?100", 100, "1000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const int32_t id = c.Session().Get(authority(), k.path);
    ASSERT_TRUE(c.PumpUntilClosed(id));
    const auto& r = c.Session().Reply(id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("x-part"), "yes");
    EXPECT_EQ(r.Get("content-length"), k.length);
    EXPECT_EQ(r.Has("content-length"), !k.length.empty());
    EXPECT_EQ(r.body, Probe::Pattern(k.written));
    EXPECT_EQ(r.reset, kH2InternalError);
    EXPECT_FALSE(r.ended);
    // The same connection serves the next request.
    const int32_t next = c.Session().Get(authority(), "/small");
    ASSERT_TRUE(c.PumpUntilClosed(next));
    EXPECT_EQ(c.Session().Reply(next).body, "hi");
  }
  EXPECT_FALSE(c.Session().GoawayCode());
  EXPECT_TRUE(probe_.Failures().empty());
}

// The bytes of an aborted reply wait for the client's window like any others, and the reset waits
// behind them; a client that never opens its window gets the stream reset at the write time-out.
TEST_F(H2TimeoutTest, AbortedReplyWaitsForTheClientsWindowWithinTheWriteTimeout) {
  {
    // Time-outs that a slow run cannot reach.
    TlsServer patient(probe_, ServerOptions{}, 1);
    const std::string at = "127.0.0.1:" + std::to_string(patient.Port());
    H2TlsClient c(patient.Port(), H2Client::Options{16 * 1024, true, 1 << 30});
    const int32_t id = c.Session().Get(at, "/abort?40000");
    ASSERT_TRUE(c.PumpUntil([&] { return probe_.aborted.load() == 1 && c.Session().Reply(id).body.size() == 16384; }));
    c.PumpFor(100ms);
    EXPECT_FALSE(c.Session().Reply(id).reset);
    size_t consumed = 0;
    ASSERT_TRUE(c.PumpUntil([&] {
      auto& r = c.Session().Reply(id);
      c.Session().Consume(id, r.body.size() - consumed);
      consumed = r.body.size();
      return r.closed;
    }));
    EXPECT_EQ(c.Session().Reply(id).body, Probe::Pattern(40000));
    EXPECT_EQ(c.Session().Reply(id).reset, kH2InternalError);
  }

  H2TlsClient c(front_.Port(), H2Client::Options{16 * 1024, true, 1 << 30});
  c.Session().Get(authority(), "/hang");
  const int32_t stuck = c.Session().Get(authority(), "/abort?40000");
  ASSERT_TRUE(c.PumpUntilClosed(stuck));
  EXPECT_EQ(c.Session().Reply(stuck).body.size(), 16384u);
  EXPECT_EQ(c.Session().Reply(stuck).reset, kH2Cancel);
  const int32_t next = c.Session().Get(authority(), "/small");
  ASSERT_TRUE(c.PumpUntilClosed(next));
  EXPECT_EQ(c.Session().Reply(next).body, "hi");
  EXPECT_FALSE(c.Session().GoawayCode());
}

namespace frames = testing::h2frames;

// A GET of path (on authority "a"), as a hand-made header block.
std::string getBlock(const std::string& path) {
  return std::string("\x82\x87\x04", 3) + char(path.size()) + path + "\x01\x01" + "a";
}

// The frames a raw connection brought, gathered until `done` holds for them or it closes.
class RawH2 {
 public:
  explicit RawH2(uint16_t port) : conn_(port, "h2") {
    EXPECT_TRUE(conn_.Ok());
    EXPECT_TRUE(conn_.Send(frames::Preface()));
  }
  bool Send(const std::string& bytes) { return conn_.Send(bytes); }
  bool Until(const std::function<bool(const std::vector<frames::Parsed>&)>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      got_ += conn_.Receive(20ms);
      const auto parsed = frames::Parse(got_);
      if (done(parsed)) return true;
      if (conn_.Closed() || std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  // Until the frame of that type arrives (for RST_STREAM, on that stream).
  std::optional<frames::Parsed> Await(uint8_t type, uint32_t stream = 0) {
    std::optional<frames::Parsed> found;
    Until([&](const std::vector<frames::Parsed>& fs) {
      for (const auto& f : fs) {
        if (f.type == type && (type == frames::kGoaway || f.stream == stream)) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Until the stream's reply ended; its DATA.
  std::optional<std::string> Reply(uint32_t stream) {
    std::string body;
    const bool ended = Until([&](const std::vector<frames::Parsed>& fs) {
      body.clear();
      for (const auto& f : fs) {
        if (f.stream != stream) continue;
        if (f.type == frames::kData) body += f.payload;
        if ((f.type == frames::kData || f.type == frames::kHeaders) && (f.flags & frames::kEndStream)) return true;
      }
      return false;
    });
    if (!ended) return std::nullopt;
    return body;
  }
  // Ends the TCP connection at once, whatever the server still has to send or read.
  void Abort() { conn_.Abort(); }
  // Until the server closes the connection.
  bool WaitClosed() {
    Until([](const std::vector<frames::Parsed>&) { return false; });
    return conn_.Closed();
  }
  size_t CountRst(uint32_t code) const {
    size_t n = 0;
    for (const auto& f : frames::Parse(got_)) n += f.type == frames::kRstStream && frames::RstCode(f) == code;
    return n;
  }

 private:
  testing::TlsClientConn conn_;
  std::string got_;
};

// Hand-made frames on streams that are no longer open, over TLS: the client's own reset makes
// later frames a stream error, a stream both sides ended a connection error, and so is a stream id
// below one already opened; other clients are served all along.
TEST_F(H2TimeoutTest, FramesOnClosedStreamsAreAnsweredAsTheirStateSays) {
  using frames::Frame;
  const uint8_t kEnd = frames::kEndHeaders | frames::kEndStream;
  {
    SCOPED_TRACE("reset by the client");
    RawH2 raw(front_.Port());
    // A stream that stays open keeps the connection from being idle, however slowly the test runs.
    ASSERT_TRUE(raw.Send(Frame(frames::kHeaders, kEnd, 1, getBlock("/hang"))));
    ASSERT_TRUE(raw.Send(Frame(frames::kHeaders, frames::kEndHeaders, 3, getBlock("/read")) +
                         Frame(frames::kRstStream, 0, 3, frames::U32(kH2Cancel))));
    ASSERT_TRUE(raw.Send(Frame(frames::kData, 0, 3, "late") + Frame(frames::kData, frames::kEndStream, 3, "later")));
    const auto rst = raw.Await(frames::kRstStream, 3);
    ASSERT_TRUE(rst.has_value());
    EXPECT_EQ(frames::RstCode(*rst), kH2StreamClosed);
    ASSERT_TRUE(raw.Send(Frame(frames::kHeaders, kEnd, 5, getBlock("/small"))));
    EXPECT_EQ(raw.Reply(5), "hi");
    EXPECT_EQ(raw.CountRst(kH2StreamClosed), 1u);
  }
  expectOthersServed();
  {
    SCOPED_TRACE("ended by both sides");
    RawH2 raw(front_.Port());
    ASSERT_TRUE(raw.Send(Frame(frames::kHeaders, kEnd, 1, getBlock("/hang"))));
    ASSERT_TRUE(raw.Send(Frame(frames::kHeaders, kEnd, 3, getBlock("/small"))));
    EXPECT_EQ(raw.Reply(3), "hi");
    ASSERT_TRUE(raw.Send(Frame(frames::kData, 0, 3, "late")));
    const auto goaway = raw.Await(frames::kGoaway);
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(frames::GoawayCode(*goaway), kH2StreamClosed);
    EXPECT_TRUE(raw.WaitClosed());
  }
  expectOthersServed();
  {
    SCOPED_TRACE("a stream id below one opened");
    RawH2 raw(front_.Port());
    ASSERT_TRUE(raw.Send(Frame(frames::kHeaders, kEnd, 1, getBlock("/hang"))));
    ASSERT_TRUE(raw.Send(Frame(frames::kHeaders, kEnd, 5, getBlock("/small"))));
    EXPECT_EQ(raw.Reply(5), "hi");
    const int before = probe_.started.load();
    ASSERT_TRUE(raw.Send(Frame(frames::kHeaders, kEnd, 3, getBlock("/small"))));
    const auto goaway = raw.Await(frames::kGoaway);
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(frames::GoawayCode(*goaway), kH2ProtocolError);
    EXPECT_TRUE(raw.WaitClosed());
    EXPECT_EQ(probe_.started.load(), before);
  }
  expectOthersServed();
}

// CONNECT asks for a tunnel, which this server never makes: the stream is reset before the handler
// (hence the service) hears of it, also when tunnel bytes follow, and the connection goes on. A
// real client's CONNECT (curl's carries a path, and is malformed besides) fares the same.
TEST_F(H2SessionTest, ConnectIsRefusedWithoutReachingTheService) {
  using frames::Frame;
  RawH2 raw(front_.Port());
  const std::string target = "127.0.0.1:" + std::to_string(backend_a_.Port());
  // :method CONNECT and :authority, literal fields without indexing.
  const std::string connect = std::string("\x02\x07") + "CONNECT" + "\x01" + char(target.size()) + target;
  ASSERT_TRUE(raw.Send(Frame(frames::kHeaders, frames::kEndHeaders, 1, connect) + Frame(frames::kData, 0, 1, "hello")));
  const auto rst = raw.Await(frames::kRstStream, 1);
  ASSERT_TRUE(rst.has_value());
  EXPECT_EQ(frames::RstCode(*rst), kH2ProtocolError);
  ASSERT_TRUE(raw.Send(Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, 3, getBlock("/a/after"))));
  EXPECT_EQ(raw.Reply(3), "A /a/after");

  auto r =
      testing::Run({"curl", "-sS", "-k", "--http2", "--noproxy", "*", "-X", "CONNECT", front_.Url("/a/tunnel")}, 60s);
  EXPECT_EQ(r.status, 92) << r.out << r.err;  // curl's "stream not closed cleanly"
  EXPECT_NE(r.err.find("PROTOCOL_ERROR"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(waitForDone(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done(), std::vector<std::string>{"/a/after 200"});
  EXPECT_EQ(a_.requests.load(), 1);
  EXPECT_EQ(b_.requests.load(), 0);
}

TEST(H2BufferTest, ZeroWindowClientHoldsAtMostItsShareOfReplyBytes) {
  // Windows shut from the start: no reply byte can leave. Thirty streams would fill 64 KiB each.
  Probe probe;
  TlsServer front(probe, ServerOptions{}, 1);
  const std::string authority = "127.0.0.1:" + std::to_string(front.Port());
  H2TlsClient c(front.Port(), H2Client::Options{0, true, 65535});
  for (int i = 0; i < 30; ++i) c.Session().Get(authority, "/fill");
  constexpr uint64_t kStream = 64 * 1024;
  constexpr uint64_t kConnection = 1024 * 1024;
  ASSERT_TRUE(c.PumpUntil([&] { return probe.accepted.load() >= kConnection - kStream; }, 30s))
      << probe.accepted.load();
  // More time to take more, had it been allowed.
  c.PumpFor(300ms);
  EXPECT_LE(probe.accepted.load(), kConnection);
  EXPECT_LE(probe.most_by_one_stream.load(), kStream);
  EXPECT_EQ(probe.started.load(), 30);
  EXPECT_TRUE(probe.Failures().empty());
}

// Holds every request for /hold until /go comes, then lets them all go on in the same turn of the
// loop: each writes Probe::Pattern(kHerdBody) and returns, leaving its Finish to the server.
constexpr size_t kHerdBody = 1000;
class Herd final : public Handler {
 public:
  std::atomic<int> holding{0};
  std::atomic<int> wrote{0};
  std::atomic<int> returned{0};

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    if (r.target == "/go") {
      timer_->cancel();
    } else {
      ++holding;
      (void)co_await timer_->async_wait(kTuple);
    }
    const std::string body = Probe::Pattern(kHerdBody);
    if ((co_await w.Write(body)).ok()) ++wrote;
    ++returned;
  }
  // Before the server's io_context goes.
  void Drop() { timer_.reset(); }

 private:
  std::optional<asio::steady_timer> timer_;  // one connection on one worker at a time
};

// Many streams whose handlers are woken together, while in the same bytes the client resets some
// of them, opens its windows or leaves: every wake-up, finished reply and reset lands while the
// session walks its streams, and under ASan any stream freed from inside its own callback or
// erased from the table during a walk shows. Every handler returns once, every stream not reset
// gets its whole reply, and the server goes on.
TEST(H2LifetimeTest, StreamsWokenTogetherWhileResetOrLeftAllEndOnce) {
  using frames::Frame;
  constexpr uint32_t kHeld = 60;
  struct Case {
    const char* name;
    bool windows_shut;  // the replies wait for the window, opened in the same bytes as the resets
    bool leave;         // the client drops the connection right after those bytes
  };
  for (const Case& c : {Case{"resets as the handlers wake", false, false},
                        Case{"resets with the window update that delivers the rest", true, false},
                        Case{"the connection lost as the handlers wake", false, true}}) {
    SCOPED_TRACE(c.name);
    Herd herd;
    auto done = std::make_shared<std::atomic<int>>(0);
    ServerOptions options;
    options.on_request_done = [done](const Request&, int) { ++*done; };
    {
      TlsServer front(herd, options, 1);
      RawH2 raw(front.Port());
      const std::string initial_window_zero = std::string("\x00\x04", 2) + frames::U32(0);
      if (c.windows_shut) {
        ASSERT_TRUE(raw.Send(Frame(frames::kSettings, 0, 0, initial_window_zero)));
      }
      std::string requests;
      for (uint32_t i = 0; i < kHeld; ++i) {
        requests += Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, 1 + 2 * i, getBlock("/hold"));
      }
      ASSERT_TRUE(raw.Send(requests));
      ASSERT_TRUE(waitUntil([&] { return herd.holding.load() == int(kHeld); }));
      const uint32_t go = 1 + 2 * kHeld;
      // Every third held stream is reset by the client.
      const auto reset = [](uint32_t i) { return i % 3 == 1; };
      std::string resets;
      for (uint32_t i = 0; i < kHeld; ++i) {
        if (reset(i)) resets += Frame(frames::kRstStream, 0, 1 + 2 * i, frames::U32(kH2Cancel));
      }
      const std::string go_frame =
          Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, go, getBlock("/go"));
      if (c.windows_shut) {
        // Every reply written and waiting for the window; its Finish waits for it to go out.
        ASSERT_TRUE(raw.Send(go_frame));
        ASSERT_TRUE(waitUntil([&] { return herd.wrote.load() == int(kHeld) + 1; }));
        const std::string initial_window_open = std::string("\x00\x04", 2) + frames::U32(65535);
        ASSERT_TRUE(raw.Send(Frame(frames::kSettings, 0, 0, initial_window_open) + resets));
      } else {
        ASSERT_TRUE(raw.Send(go_frame + resets));
      }
      if (c.leave) raw.Abort();
      ASSERT_TRUE(waitUntil([&] { return herd.returned.load() == int(kHeld) + 1; }));
      if (!c.leave) {
        for (uint32_t i = 0; i < kHeld; ++i) {
          if (reset(i)) continue;
          EXPECT_EQ(raw.Reply(1 + 2 * i), Probe::Pattern(kHerdBody)) << "stream " << 1 + 2 * i;
        }
        EXPECT_EQ(raw.Reply(go), Probe::Pattern(kHerdBody));
      }
      // Reported once each (a reply that could not be completed too), after its reply ended.
      ASSERT_TRUE(waitUntil([&] { return done->load() >= int(kHeld) + 1; }));
      // The same worker serves a new connection.
      H2TlsClient other(front.Port());
      const std::string authority = "127.0.0.1:" + std::to_string(front.Port());
      const int32_t id = other.Session().Get(authority, "/go");
      ASSERT_TRUE(other.PumpUntilClosed(id));
      EXPECT_EQ(other.Session().Reply(id).body, Probe::Pattern(kHerdBody));
      EXPECT_TRUE(waitUntil([&] { return done->load() >= int(kHeld) + 2; }));
      herd.Drop();
    }
    EXPECT_EQ(herd.returned.load(), int(kHeld) + 2);
    EXPECT_EQ(done->load(), int(kHeld) + 2);
  }
}

}  // namespace
}  // namespace velanx::platform::http
