// The reverse proxy behind the project's own HTTP/1.1 server, in front of real local backends
// (the project's server with a recording handler, or a scripted raw socket), driven by curl and
// by raw sockets.
#include "platform/http/proxy/reverse_proxy.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integration/http/http_test_support.h"
#include "integration/http/proxy_test_support.h"
#include "integration/http/tls_server_support.h"
#include "platform/http/backend_share.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PlainServer;
using testing::RawBackend;
using testing::RawClient;
using testing::RawConn;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Sanitizer runtimes keep freed memory for a while and run everything several times slower:
// there the large transfers are smaller and the process's memory is not measured.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// ---- the recording backend ---------------------------------------------------------------------

struct Seen {
  std::string method, target, host, remote;
  int version = 0;
  Headers header;
  std::optional<uint64_t> content_length;
  std::string body;  // kept when small
  uint64_t body_bytes = 0;
  bool body_ok = true;
  bool body_all_zero = true;
  Headers trailers;
};

struct Backend {
  std::mutex mu;
  std::vector<Seen> seen;
  std::atomic<int> released{0};
  std::atomic<uint64_t> big_written{0};
  std::atomic<int> switched_ended{0};

  void Record(Seen s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  Seen Last() {
    std::lock_guard lock(mu);
    return seen.empty() ? Seen{} : seen.back();
  }
  std::vector<Seen> All() {
    std::lock_guard lock(mu);
    return seen;
  }
  // Waits until n requests were recorded.
  bool WaitForCount(size_t n) {
    for (int i = 0; i < 1000 && Count() < n; ++i) std::this_thread::sleep_for(10ms);
    return Count() >= n;
  }
};

// Text that compresses well, the same in every test.
const std::string& sampleText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < 1 << 20; ++i) s += "line " + std::to_string(i) + " of the sample text\n";
    return s;
  }();
  return text;
}

std::string gzipOf(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gunzip(std::string_view data) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

asio::awaitable<bool> waitForRelease(Backend* b, int n) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000; ++i) {
    if (b->released.load() >= n) co_return true;
    timer.expires_after(2ms);
    co_await timer.async_wait(kTuple);
  }
  co_return false;
}

// Reads the request body into the record.
asio::awaitable<void> readBody(Request& r, Seen* s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    Result<size_t> n = co_await r.body->Read(buf);
    if (!n) {
      s->body_ok = false;
      co_return;
    }
    if (n.value() == 0) break;
    s->body_bytes += n.value();
    for (size_t i = 0; i < n.value(); ++i) {
      if (buf[i] != 0) s->body_all_zero = false;
    }
    if (s->body.size() < (1 << 20)) s->body.append(buf.data(), n.value());
  }
  s->trailers = r.body->Trailers();
}

asio::awaitable<void> serveGzip(ResponseWriter& w, Request& r) {
  if (ListHasToken(r.header.Get("Accept-Encoding"), "gzip")) {
    const std::string z = gzipOf(sampleText());
    w.Header().Set("Content-Encoding", "gzip");
    w.Header().Set("Content-Length", std::to_string(z.size()));
    (void)co_await w.Write(z);
  } else {
    (void)co_await w.Write(sampleText());
  }
}

asio::awaitable<void> serveEvents(ResponseWriter& w, Backend* b) {
  w.Header().Set("Content-Type", "text/event-stream");
  (void)co_await w.Write("data: 1\n\n");
  (void)co_await w.Flush();
  if (const bool released = co_await waitForRelease(b, 1); !released) co_return;
  (void)co_await w.Write("data: 2\n\n");
}

asio::awaitable<void> serveTrailers(ResponseWriter& w) {
  w.Header().Set("Trailer", "X-Sum");
  (void)co_await w.Write("abc");
  w.Trailer().Set("X-Sum", "42");
}

// Greets, then answers every byte in upper case until the client closes.
asio::awaitable<void> serveUpgrade(ResponseWriter& w, Backend* b) {
  w.Header().Set("Connection", "Upgrade");
  w.Header().Set("Upgrade", "shout");
  w.Header().Set("X-Switch", "yes");
  auto stream = co_await w.SwitchProtocols();
  if (!stream) co_return;
  if (const Status st = co_await stream.value()->Write("hi\n"); st) {
    char buf[1024];
    for (;;) {
      auto n = co_await stream.value()->ReadSome(buf);
      if (!n || n.value() == 0) break;
      std::string up(buf, n.value());
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (const Status sent = co_await stream.value()->Write(up); !sent) break;
    }
  }
  b->switched_ended++;
}

// Sends a part of the body, more than any buffer on the way holds back, then cuts the connection.
asio::awaitable<void> serveAbort(ResponseWriter& w, Request& r) {
  if (r.target == "/abort/sized") w.Header().Set("Content-Length", std::to_string(1 << 20));
  const std::string part(128 * 1024, 'x');
  (void)co_await w.Write(part);
  (void)co_await w.Flush();
  w.Abort();
}

// n bytes of a repeating pattern, counted as they are handed over.
asio::awaitable<void> serveBig(ResponseWriter& w, Request& r, Backend* b) {
  const uint64_t n = std::stoull(r.target.substr(r.target.find('?') + 1));
  std::string piece(64 * 1024, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  w.Header().Set("Content-Length", std::to_string(n));
  for (uint64_t sent = 0; sent < n;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(piece.size(), n - sent));
    if (const Status st = co_await w.Write(std::string_view(piece).substr(0, k)); !st) co_return;
    sent += k;
    b->big_written = sent;
  }
}

class BackendHandler final : public Handler {
 public:
  explicit BackendHandler(Backend& b) : b_(b) {}

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    Seen s;
    s.method = r.method;
    s.target = r.target;
    s.host = r.host;
    s.remote = r.remote_addr;
    s.version = r.version;
    s.header = r.header;
    s.content_length = r.content_length;
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/early") {
      b_.Record(std::move(s));
      w.WriteHeader(413);
      (void)co_await w.Write("too big");
      co_return;
    }
    if (path != "/upgrade") co_await readBody(r, &s);
    b_.Record(s);
    if (path == "/gzip") {
      co_await serveGzip(w, r);
    } else if (path == "/events") {
      co_await serveEvents(w, &b_);
    } else if (path == "/trailers") {
      co_await serveTrailers(w);
    } else if (path == "/upgrade") {
      co_await serveUpgrade(w, &b_);
    } else if (path.rfind("/abort", 0) == 0) {
      co_await serveAbort(w, r);
    } else if (path == "/big") {
      co_await serveBig(w, r, &b_);
    } else if (path == "/upload") {
      const std::string count = std::to_string(s.body_bytes) + (s.body_all_zero ? " zero" : " mixed");
      (void)co_await w.Write(count);
    } else {
      (void)co_await w.Write("ok");
    }
  }

 private:
  Backend& b_;
};

// ---- the proxy in front ------------------------------------------------------------------------

class ProxyHandler final : public Handler {
 public:
  ProxyHandler(UpstreamPool& pool, log::Logger& logger) : pool_(pool), logger_(logger) {}
  std::atomic<int64_t> port{0};

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    ReverseProxy proxy(ProxyTarget{"localhost", port.load()}, pool_, logger_);
    co_await proxy.ServeHTTP(w, r);
  }

 private:
  UpstreamPool& pool_;
  log::Logger& logger_;
};

testing::ProcessResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv, 120s);
}

testing::ProcessResult shell(const std::string& script) { return testing::Run({"bash", "-c", script}, 300s); }

class ReverseProxyTest : public ::testing::Test {
 protected:
  ReverseProxyTest() { proxy_.port = backend_server_.Port(); }

  std::string url(std::string_view path) const { return front_.Url(path); }
  std::vector<std::string> proxyErrors() {
    std::vector<std::string> out;
    for (auto& m : sink_->Messages()) {
      if (m.rfind("http: proxy error: ", 0) == 0) out.push_back(m);
    }
    return out;
  }

  Backend backend_;
  BackendHandler backend_handler_{backend_};
  PlainServer backend_server_{backend_handler_, {}, 1};
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  log::Logger logger_{sink_};
  UpstreamPool pool_;
  ProxyHandler proxy_{pool_, logger_};
  PlainServer front_{proxy_, {}, 1};
};

// The tests that need only an HTTP client run twice: with curl over HTTP/1.1 against the plain
// server, and with curl over HTTP/2 (TLS, ALPN "h2") against the same proxy.
class ReverseProxyOverTest : public ReverseProxyTest, public ::testing::WithParamInterface<std::string> {
 protected:
  ReverseProxyOverTest() {
    if (Http2()) tls_front_ = std::make_unique<testing::TlsServer>(proxy_, ServerOptions{}, 1);
  }
  void TearDown() override {
    // curl falls back to HTTP/1.1 without a word when h2 is not negotiated.
    if (Http2()) {
      EXPECT_GT(tls_front_->Http2Connections(), 0);
    }
  }
  bool Http2() const { return GetParam() == "h2"; }
  std::string url(std::string_view path) const { return Http2() ? tls_front_->Url(path) : front_.Url(path); }
  // curl's options for the protocol, as words of a shell command.
  std::string curlProtocol() const { return Http2() ? "-k --http2" : "--http1.1"; }
  testing::ProcessResult curl(std::vector<std::string> args) const {
    args.insert(args.begin(), Http2() ? "--http2" : "--http1.1");
    if (Http2()) args.insert(args.begin(), "-k");
    return http::curl(std::move(args));
  }
  // curl's exit status for a reply cut short: a partial transfer, or a stream reset.
  int cutShortStatus() const { return Http2() ? 92 : 18; }

  std::unique_ptr<testing::TlsServer> tls_front_;
};

INSTANTIATE_TEST_SUITE_P(Protocols, ReverseProxyOverTest, ::testing::Values("http1", "h2"),
                         [](const auto& info) { return info.param; });

// ---- a client that gives up ---------------------------------------------------------------------

// A service that accepts a request and never answers is let go as soon as the client gives up
// (curl closes its connection), and other clients are served meanwhile.
TEST_P(ReverseProxyOverTest, AHungServiceIsLetGoWhenTheClientGivesUp) {
  std::atomic<int> heads{0}, released{0};
  RawBackend raw([&](RawConn& conn, int) {
    const auto head = conn.ReadHead();
    if (!head) return;
    ++heads;
    if (head->starts_with("GET /ok ")) {
      conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      return;
    }
    // Before its read time-out of ten seconds: the proxy closed the connection.
    if (conn.WaitClosed()) ++released;
  });
  proxy_.port = raw.Port();
  std::future<testing::ProcessResult> gave_up = std::async(std::launch::async, [this] {
    return curl({"--max-time", "2", url("/hung")});
  });
  for (int i = 0; i < 1000 && heads.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(heads.load(), 1);
  const auto ok = curl({url("/ok")});
  EXPECT_EQ(ok.out, "ok") << ok.err;
  EXPECT_EQ(released.load(), 0) << "let go before the client gave up";
  EXPECT_EQ(gave_up.get().status, 28) << "curl's time-out";
  for (int i = 0; i < 1000 && released.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(released.load(), 1);
}

// ---- what the backend receives -----------------------------------------------------------------

TEST_F(ReverseProxyTest, BackendGetsTheClientsRequestLessHopByHopFields) {
  RawClient c(front_.Port());
  c.Send(
      "GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: Shop.Example:8443\r\nConnection: keep-alive, X-Drop\r\n"
      "X-Drop: 1\r\nKeep-Alive: 5\r\nTe: trailers\r\nUpgrade: foo\r\nProxy-Authorization: Basic eA==\r\n"
      "X-Forwarded-For: 198.51.100.7\r\nX-Forwarded-For: 198.51.100.8\r\nForwarded: for=198.51.100.7\r\n"
      "X-Forwarded-Proto: https\r\nX-Kept: k\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");

  const Seen s = backend_.Last();
  EXPECT_EQ(s.version, 11);
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/a/b?x=1&y=%20");
  EXPECT_EQ(s.host, "Shop.Example:8443");
  for (const char* gone : {"Connection", "X-Drop", "Keep-Alive", "Upgrade", "Proxy-Authorization", "User-Agent",
                           "Content-Length", "Transfer-Encoding"}) {
    EXPECT_FALSE(s.header.Has(gone)) << gone;
  }
  EXPECT_EQ(s.header.Get("Te"), "trailers");
  EXPECT_EQ(s.header.Values("X-Forwarded-For"),
            (std::vector<std::string_view>{"198.51.100.7, 198.51.100.8, 127.0.0.1"}));
  // The client's claims of how it came are not passed on: the proxy says it (a plain front here).
  EXPECT_FALSE(s.header.Has("Forwarded"));
  EXPECT_EQ(s.header.Values("X-Forwarded-Proto"), (std::vector<std::string_view>{"http"}));
  EXPECT_EQ(s.header.Values("X-Forwarded-Host"), (std::vector<std::string_view>{"Shop.Example:8443"}));
  EXPECT_EQ(s.header.Get("X-Kept"), "k");
  EXPECT_EQ(s.header.Get("Accept-Encoding"), "gzip");

  // HTTP/1.0, absolute form, no Host: the backend still gets HTTP/1.1 with a Host.
  RawClient old(front_.Port());
  old.Send("GET http://elsewhere.example/old?q=%41 HTTP/1.0\r\n\r\n");
  auto r10 = old.ReadResponse();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->body, "ok");
  const Seen s10 = backend_.Last();
  EXPECT_EQ(s10.version, 11);
  EXPECT_EQ(s10.target, "/old?q=%41");
  EXPECT_EQ(s10.host, "elsewhere.example");  // the target's own host
}

TEST_P(ReverseProxyOverTest, CurlsRequestPassesWithoutUserAgentWhenTheClientSentNone) {
  auto r = curl({"-H", "User-Agent:", "-H", "X-Forwarded-Host: front.example", url("/ua")});
  ASSERT_EQ(r.status, 0) << r.err;
  const Seen s = backend_.Last();
  EXPECT_FALSE(s.header.Has("User-Agent"));
  EXPECT_EQ(s.header.Get("X-Forwarded-Host"), s.host);  // the Host, not the client's claim
  EXPECT_EQ(s.header.Get("X-Forwarded-Proto"), Http2() ? "https" : "http");
  EXPECT_EQ(s.header.Get("X-Forwarded-For"), "127.0.0.1");

  r = curl({"-A", "probe/1", url("/ua")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(backend_.Last().header.Get("User-Agent"), "probe/1");
}

TEST_F(ReverseProxyTest, BodiesKeepTheirFramingAndAnEmptyOneIsNotSent) {
  RawClient c(front_.Port());
  // Declared empty: POST announces the empty body, GET sends nothing about it.
  c.Send("POST /z HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse());
  Seen post = backend_.Last();
  EXPECT_EQ(post.content_length, 0u);
  EXPECT_EQ(post.header.Get("Content-Length"), "0");
  EXPECT_FALSE(post.header.Has("Transfer-Encoding"));
  c.Send("GET /z HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse());
  Seen get = backend_.Last();
  EXPECT_FALSE(get.header.Has("Content-Length"));
  EXPECT_EQ(get.body, "");

  // A length goes as a length.
  c.Send("PUT /len HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world");
  ASSERT_TRUE(c.ReadResponse());
  Seen put = backend_.Last();
  EXPECT_EQ(put.content_length, 11u);
  EXPECT_EQ(put.body, "hello world");

  // Chunks go as chunks, with the client's trailers, and the reply's trailers come back.
  c.Send(
      "POST /trailers HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Req\r\nTe: trailers\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Req: 7\r\n\r\n");
  auto reply = c.ReadResponse();
  ASSERT_TRUE(reply);
  const Seen chunked = backend_.Last();
  EXPECT_EQ(chunked.content_length, std::nullopt);
  EXPECT_EQ(chunked.body, "hello world");
  EXPECT_EQ(chunked.trailers.Get("X-Req"), "7");
  EXPECT_EQ(chunked.header.Get("Trailer"), "X-Req");
  EXPECT_EQ(chunked.header.Get("Te"), "trailers");
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(reply->header.Get("Trailer"), "X-Sum");
  EXPECT_EQ(reply->body, "abc");
  EXPECT_EQ(reply->trailer.Get("X-Sum"), "42");
}

// Records the request head of each connection and answers it with "ok" on a connection that then
// closes (none is kept in the pool to outlive the recorder).
struct HeadRecorder {
  HeadRecorder()
      : raw([this](RawConn& conn, int) {
          if (auto head = conn.ReadHead()) {
            {
              std::lock_guard lock(mu);
              heads.push_back(*head);
            }
            conn.Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
          }
        }) {}
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu);
    return heads;
  }
  std::mutex mu;
  std::vector<std::string> heads;
  RawBackend raw;
};

TEST_F(ReverseProxyTest, AnAbsoluteFormTargetIsForwardedByItsAuthority) {
  HeadRecorder backend;
  proxy_.port = backend.raw.Port();
  struct Case {
    std::string target;
    std::string line;  // the request line and Host the service gets
    std::string host;
  };
  const std::vector<Case> cases = {
      {"http://a.example:8080/x?y=1", "GET /x?y=1 HTTP/1.1\r\nHost: a.example:8080\r\n", "a.example:8080"},
      {"HTTPS://a.example", "GET / HTTP/1.1\r\nHost: a.example\r\n", "a.example"},
      {"http://a.example?q", "GET /?q HTTP/1.1\r\nHost: a.example\r\n", "a.example"},
  };
  RawClient c(front_.Port());
  for (const Case& k : cases) {
    c.Send("GET " + k.target + " HTTP/1.1\r\nHost: b.example\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->body, "ok") << k.target;
    ASSERT_FALSE(backend.Heads().empty());
    const std::string head = backend.Heads().back();
    EXPECT_EQ(head.rfind(k.line, 0), 0u) << head;
    EXPECT_NE(head.find("\r\nX-Forwarded-Host: " + k.host + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("b.example"), std::string::npos) << head;
  }
  EXPECT_EQ(backend.Heads().size(), cases.size());
}

TEST_F(ReverseProxyTest, ConnectNeverReachesTheService) {
  HeadRecorder backend;
  proxy_.port = backend.raw.Port();
  RawClient c(front_.Port());
  c.Send("CONNECT lab.example:443 HTTP/1.1\r\nHost: lab.example:443\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header.Get("Allow"), "GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE, PATCH");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.AtEnd());
  EXPECT_EQ(backend.raw.Connections(), 0);
  EXPECT_TRUE(proxyErrors().empty());
}

TEST_F(ReverseProxyTest, ABodyInACodingTheServerDoesNotDecodeGets501AndNeverReachesTheService) {
  HeadRecorder backend;
  proxy_.port = backend.raw.Port();
  const std::string z = gzipOf("hello");
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", z.size());
  const std::string body = size + z + "\r\n0\r\n\r\n";
  for (const std::string fields : {"Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: identity, chunked\r\n",
                                   "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
    RawClient c(front_.Port());
    c.Send("POST /up HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n" + body);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << fields;
    EXPECT_EQ(r->status, 501) << fields;
    EXPECT_EQ(r->header.Get("Connection"), "close") << fields;
    EXPECT_TRUE(c.AtEnd()) << fields;
  }
  EXPECT_EQ(backend.raw.Connections(), 0);
  EXPECT_TRUE(proxyErrors().empty());
}

TEST_F(ReverseProxyTest, ABrokenChunkedBodyGets400AndItsBackendConnectionIsClosed) {
  struct Case {
    const char* name;
    std::string body;       // sent after the head, in one write
    std::string forwarded;  // the body bytes the service gets before its connection closes;
                            // empty: the service is never contacted
  };
  const Case cases[] = {
      // The first piece is read before a connection is taken: its errors never reach the service.
      {"a bad size in the first chunk line", "zz\r\n", ""},
      {"a lone LF in the first chunk line", "5\nhello\n0\n\n", ""},
      {"a bad size later", "5\r\nhello\r\nzz\r\n", "5\r\nhello\r\n"},
      {"no CRLF after the data", "5\r\nhelloXY", "5\r\nhello\r\n"},
      {"a size past 64 bits", "5\r\nhello\r\n10000000000000000\r\n", "5\r\nhello\r\n"},
      {"a lone LF in a later chunk line", "5\r\nhello\r\n6\n world\n0\n\n", "5\r\nhello\r\n"},
  };
  for (const Case& c : cases) {
    std::atomic<int> closed{0};
    std::mutex mu;
    std::string got;
    RawBackend raw([&](RawConn& conn, int) {
      if (!conn.ReadHead()) return;
      std::string bytes;
      const bool ended = conn.ReadUntilClosed(bytes);
      {
        std::lock_guard lock(mu);
        got = bytes;
      }
      if (ended) closed++;
    });
    proxy_.port = raw.Port();
    RawClient client(front_.Port());
    client.Send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(r->header.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(client.AtEnd()) << c.name;
    if (c.forwarded.empty()) {
      EXPECT_EQ(raw.Connections(), 0) << c.name;
    } else {
      // Closed by the proxy, long before the service's read time-out: a request that can never be
      // completed is not kept waiting, nor its connection kept for another.
      for (int i = 0; i < 1000 && closed.load() == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(closed.load(), 1) << c.name;
      std::lock_guard lock(mu);
      EXPECT_EQ(got, c.forwarded) << c.name;
    }
    EXPECT_EQ(pool_.IdleCount(), 0u) << c.name;
  }
  // The service did nothing wrong: nothing is logged.
  EXPECT_TRUE(proxyErrors().empty());
}

// ---- what the client receives ------------------------------------------------------------------

TEST_F(ReverseProxyTest, GzipIsAskedForAndDecodedOnlyWhenTheClientLeftItOpen) {
  struct Case {
    std::string request;
    std::string backend_encoding;  // Accept-Encoding that the backend saw
    bool client_gets_gzip;
  };
  const std::vector<Case> cases = {
      {"GET /gzip HTTP/1.1\r\nHost: h\r\n\r\n", "gzip", false},
      {"GET /gzip HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n", "gzip", true},
      {"GET /gzip HTTP/1.1\r\nHost: h\r\nAccept-Encoding: br\r\n\r\n", "br", false},
      {"GET /gzip HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9\r\n\r\n", "", false},
      {"HEAD /gzip HTTP/1.1\r\nHost: h\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    RawClient client(front_.Port());
    client.Send(c.request);
    const bool head = c.request.rfind("HEAD", 0) == 0;
    auto r = client.ReadResponse(head);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(backend_.Last().header.Get("Accept-Encoding"), c.backend_encoding) << c.request;
    if (head) continue;
    if (c.client_gets_gzip) {
      EXPECT_EQ(r->header.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(r->body.size()));
      EXPECT_EQ(gunzip(r->body), sampleText());
    } else {
      EXPECT_FALSE(r->header.Has("Content-Encoding")) << c.request;
      EXPECT_EQ(r->body, sampleText()) << c.request;
    }
  }
  // The decoded reply has no length of its own: it goes out in chunks.
  RawClient client(front_.Port());
  client.Send("GET /gzip HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_FALSE(r->header.Has("Content-Length"));
}

TEST_F(ReverseProxyTest, EventsReachTheClientAsTheBackendWritesThem) {
  RawClient c(front_.Port());
  c.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Content-Type: text/event-stream"), std::string::npos) << *head;
  // The backend holds the second event until the first has arrived here.
  EXPECT_TRUE(c.ReadUntil("data: 1\n\n"));
  backend_.released = 1;
  EXPECT_TRUE(c.ReadUntil("data: 2\n\n"));
  EXPECT_TRUE(c.ReadUntil("0\r\n\r\n"));
}

TEST_F(ReverseProxyTest, RepliesLoseHopByHopFieldsAndKeepEverythingElse) {
  struct Case {
    std::string name;
    std::string request;
    std::string reply;  // what the raw backend sends, then it closes
    int status;
    std::string body;
    std::vector<std::string> absent;
    std::vector<std::pair<std::string, std::string>> present;
    std::string trailer;  // "Name: value" expected after the body
  };
  const std::vector<Case> cases = {
      {"hop-by-hop and trailers",
       "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 203 Non-Authoritative Information\r\nConnection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=1\r\n"
       "Proxy-Authenticate: Basic\r\nProxy-Connection: keep-alive\r\nUpgrade: h2c\r\nTrailer: X-Sum\r\n"
       "Transfer-Encoding: chunked\r\nX-Kept: yes\r\nServer: raw\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n",
       203,
       "hello",
       {"X-Hop", "Keep-Alive", "Proxy-Authenticate", "Proxy-Connection", "Upgrade"},
       {{"X-Kept", "yes"}, {"Server", "raw"}, {"Trailer", "X-Sum"}},
       "X-Sum: 42"},
      {"interim reply skipped",
       "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200,
       "ok",
       {"Link"},
       {{"Content-Length", "2"}},
       ""},
      {"length by closing",
       "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nuntil the end",
       200,
       "until the end",
       {"Content-Length"},
       {{"X-A", "1"}, {"Transfer-Encoding", "chunked"}},
       ""},
      {"head keeps the declared length",
       "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
       200,
       "",
       {},
       {{"Content-Length", "1000"}},
       ""},
  };
  for (const auto& c : cases) {
    RawBackend raw([&c](RawConn& conn, int) {
      if (conn.ReadHead()) conn.Send(c.reply);
    });
    proxy_.port = raw.Port();
    RawClient client(front_.Port());
    client.Send(c.request);
    auto r = client.ReadResponse(c.request.rfind("HEAD", 0) == 0);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    for (const auto& name : c.absent) EXPECT_FALSE(r->header.Has(name)) << c.name << ": " << name;
    for (const auto& [name, value] : c.present) EXPECT_EQ(r->header.Get(name), value) << c.name << ": " << name;
    if (!c.trailer.empty()) {
      const std::string name = c.trailer.substr(0, c.trailer.find(':'));
      EXPECT_EQ(r->trailer.Get(name), c.trailer.substr(name.size() + 2)) << c.name;
    }
  }
  EXPECT_TRUE(proxyErrors().empty());
}

TEST_F(ReverseProxyTest, SwitchedProtocolRelaysBytesBothWays) {
  RawClient c(front_.Port());
  c.Send("GET /upgrade HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: shout\r\n\r\n");
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << *head;
  EXPECT_NE(head->find("Upgrade: shout\r\n"), std::string::npos) << *head;
  EXPECT_NE(head->find("Connection: Upgrade\r\n"), std::string::npos) << *head;
  EXPECT_NE(head->find("X-Switch: yes\r\n"), std::string::npos) << *head;
  // The backend's first bytes came with its 101; they must not be lost.
  EXPECT_EQ(c.ReadExactly(3).value_or(""), "hi\n");
  c.Send("abc");
  EXPECT_EQ(c.ReadExactly(3).value_or(""), "ABC");
  c.Send("more bytes");
  EXPECT_EQ(c.ReadExactly(10).value_or(""), "MORE BYTES");

  const Seen s = backend_.Last();
  EXPECT_EQ(s.header.Get("Connection"), "Upgrade");
  EXPECT_EQ(s.header.Get("Upgrade"), "shout");

  // The client closing ends the relay on the backend's side too.
  c.ShutdownWrite();
  EXPECT_TRUE(c.AtEnd());
  for (int i = 0; i < 500 && backend_.switched_ended.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(backend_.switched_ended.load(), 1);
}

TEST_F(ReverseProxyTest, SwitchToAnUnprintableProtocolIsRefused) {
  struct Case {
    std::string upgrade;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"\xff", "http: proxy error: client tried to switch to invalid protocol \"\\xff\""},
      {"caf\xc3\xa9", "http: proxy error: client tried to switch to invalid protocol \"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    RawClient client(front_.Port());
    client.Send("GET /upgrade HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: " + c.upgrade + "\r\n\r\n");
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header.Get("Content-Length"), "0");
    ASSERT_FALSE(proxyErrors().empty());
    EXPECT_EQ(proxyErrors().back(), c.logged);
  }
  EXPECT_EQ(backend_.Count(), 0u);
}

TEST_P(ReverseProxyOverTest, NoReplyMeansBadGatewayAndOneLogLine) {
  // A port on which nothing listens: taken and let go.
  uint16_t free_port = 0;
  {
    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    free_port = l.value()->Port();
  }
  const std::string refused =
      "dial tcp (127\\.0\\.0\\.1|\\[::1\\]):" + std::to_string(free_port) + ": connect: connection refused";
  struct Case {
    int64_t port;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {free_port, refused},
      {0, "dial tcp: address 0: invalid port"},
      {-1, "dial tcp: address -1: invalid port"},
      {70000, "dial tcp: address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    proxy_.port = c.port;
    auto r = curl({"-o", "-", "-w", "|%{http_code}|%{size_download}", url("/x")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "|502|0") << c.port;
    const auto errors = proxyErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(std::regex_match(errors.back(), std::regex("http: proxy error: " + c.pattern))) << errors.back();
  }
  EXPECT_EQ(proxyErrors().size(), cases.size());
}

TEST_P(ReverseProxyOverTest, BackendFailingBeforeItsHeaderMeansBadGateway) {
  struct Case {
    std::string name;
    std::string reply;  // sent after reading the request head, then the connection closes
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"closed at once", "", "http: proxy error: EOF"},
      {"closed inside the header", "HTTP/1.1 200 OK\r\nX-A:", "http: proxy error: unexpected EOF"},
      {"interim replies without end",
       [] {
         std::string s;
         for (int i = 0; i < 6; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
       }(),
       "http: proxy error: too many 1xx informational replies"},
  };
  testing::ProcessResult r;
  for (const auto& c : cases) {
    RawBackend raw([&c](RawConn& conn, int) {
      if (conn.ReadHead()) conn.Send(c.reply);
    });
    proxy_.port = raw.Port();
    r = curl({"-o", "-", "-w", "|%{http_code}", url("/x")});
    EXPECT_EQ(r.out, "|502") << c.name;
    ASSERT_FALSE(proxyErrors().empty());
    EXPECT_EQ(proxyErrors().back(), c.logged) << c.name;
  }
  // A failing read names both ends of the backend connection.
  RawBackend reset([](RawConn& conn, int) {
    if (conn.ReadHead()) conn.Reset();
  });
  proxy_.port = reset.Port();
  r = curl({"-o", "-", "-w", "|%{http_code}", url("/x")});
  EXPECT_EQ(r.out, "|502");
  ASSERT_FALSE(proxyErrors().empty());
  EXPECT_TRUE(std::regex_match(proxyErrors().back(),
                               std::regex("http: proxy error: read tcp (127\\.0\\.0\\.1|\\[::1\\]):[0-9]+->"
                                          "(127\\.0\\.0\\.1|\\[::1\\]):" +
                                          std::to_string(reset.Port()) + ": read: connection reset by peer")))
      << proxyErrors().back();
  RawBackend garbage([](RawConn& conn, int) {
    if (conn.ReadHead()) conn.Send("SSH-2.0-OpenSSH\r\n\r\n");
  });
  proxy_.port = garbage.Port();
  r = curl({"-o", "-", "-w", "|%{http_code}", url("/x")});
  EXPECT_EQ(r.out, "|502");
  EXPECT_EQ(proxyErrors().back().rfind("http: proxy error: malformed HTTP response", 0), 0u) << proxyErrors().back();
}

TEST_P(ReverseProxyOverTest, BodyBreakingOffAbortsTheClientWithoutALogLine) {
  for (const char* path : {"/abort/sized", "/abort/chunked"}) {
    const size_t before = backend_.Count();
    auto r = curl({"--max-time", "30", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url(path)});
    // On a failure, say how far the exchange got: whether the backend saw the request, and what
    // the client received.
    EXPECT_EQ(r.status, cutShortStatus())
        << path << ": " << r.err << "\nclient got: " << r.out << "\nbackend requests: " << backend_.Count() - before;
  }
  // A gzip body cut short breaks off the same way.
  RawBackend raw([](RawConn& conn, int) {
    if (!conn.ReadHead()) return;
    const std::string z = gzipOf(sampleText());
    conn.Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string part = z.substr(0, z.size() / 2);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    conn.Send(size + part + "\r\n");
  });
  proxy_.port = raw.Port();
  auto r = curl({"-o", "/dev/null", url("/gz")});
  EXPECT_EQ(r.status, cutShortStatus()) << r.err;
  EXPECT_TRUE(proxyErrors().empty());
}

// The service sends its head and part of its body, then closes: the client gets what came,
// framed so that it sees the reply cut short, rather than an empty reply.
TEST_F(ReverseProxyTest, AReplyBodyThatBreaksOffReachesTheClientCutShort) {
  const std::string hundred(100, 'x');
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + hundred;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;  // the service's bytes before it closes
    int version;        // the client's
    std::string head;   // a line the client's head holds
    std::string body;   // the bytes after the head
    RawClient::End end;
    int curl_status;  // curl's exit status: 18 a partial transfer, 56 a failed receive
  };
  const Case cases[] = {
      {"a declared length", sized, 11, "Content-Length: 1000", hundred, RawClient::End::kClosed, 18},
      {"chunked, stopping in a chunk", chunked + "64\r\n0123456789", 11, "Transfer-Encoding: chunked",
       "a\r\n0123456789\r\n", RawClient::End::kClosed, 18},
      {"chunked, the head alone", chunked, 11, "Transfer-Encoding: chunked", "", RawClient::End::kClosed, 18},
      {"HTTP/1.0, a declared length", sized, 10, "Content-Length: 1000", hundred, RawClient::End::kClosed, 18},
      // A body that runs until the close would look whole after an orderly one.
      {"HTTP/1.0, chunked", chunked + "64\r\n0123456789", 10, "HTTP/1.1 200 OK", "0123456789", RawClient::End::kReset,
       56},
  };
  for (const Case& c : cases) {
    RawBackend raw([&c](RawConn& conn, int) {
      if (conn.ReadHead()) conn.Send(c.reply);
    });
    proxy_.port = raw.Port();
    RawClient client(front_.Port());
    client.Send(c.version == 11 ? "GET /cut HTTP/1.1\r\nHost: h\r\n\r\n" : "GET /cut HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.WaitForEnd(), c.end) << c.name;
    const std::string& got = client.Buffered();
    const size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name << ": " << got;
    EXPECT_NE(got.substr(0, head_end + 2).find(c.head + "\r\n"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.substr(head_end + 4), c.body) << c.name;

    auto r =
        curl({c.version == 11 ? "--http1.1" : "--http1.0", "-o", "/dev/null", "-w", "%{size_download}", url("/cut")});
    EXPECT_EQ(r.status, c.curl_status) << c.name << ": " << r.err;
    const size_t body_bytes = c.body.find("0123456789") != std::string::npos ? 10 : c.body.size();
    EXPECT_EQ(r.out, std::to_string(body_bytes)) << c.name;
  }
  EXPECT_TRUE(proxyErrors().empty());
}

// The same over TLS: the stream ends without a close_notify after what came.
TEST_F(ReverseProxyTest, AReplyBodyThatBreaksOffReachesATlsClientCutShort) {
  RawBackend raw([](RawConn& conn, int) {
    if (conn.ReadHead()) conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'));
  });
  proxy_.port = raw.Port();
  testing::TlsServer tls(proxy_, ServerOptions{}, 1);
  auto r = curl({"-k", "--http1.1", "-o", "/dev/null", "-w", "%{size_download}", tls.Url("/cut")});
  EXPECT_TRUE(r.status == 18 || r.status == 56) << r.status << ": " << r.err;
  EXPECT_EQ(r.out, "100");
  EXPECT_TRUE(proxyErrors().empty());
}

// ---- the pooled client -------------------------------------------------------------------------

TEST_P(ReverseProxyOverTest, SequentialRequestsShareOneBackendConnection) {
  for (int i = 0; i < 4; ++i) {
    auto r = curl({url("/n?" + std::to_string(i))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
  }
  auto post = curl({"--data-binary", "payload", url("/post")});
  ASSERT_EQ(post.status, 0) << post.err;
  auto gz = curl({"-o", "/dev/null", url("/gzip")});
  ASSERT_EQ(gz.status, 0) << gz.err;

  const auto seen = backend_.All();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen) EXPECT_EQ(s.remote, seen.front().remote);
  EXPECT_EQ(seen[4].body, "payload");
  EXPECT_EQ(pool_.IdleCount(), 1u);
}

TEST_P(ReverseProxyOverTest, ConnectionClosedWhileIdleIsRetriedOnceUnlessABodyWasSent) {
  // Connection 0 answers one request and then dies on the next one without a word, as a backend
  // closing an idle connection at the wrong moment would. Connection 1 does the same.
  RawBackend raw([](RawConn& conn, int index) {
    if (!conn.ReadHead()) return;
    const std::string body = index == 0 ? "first" : "second";
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    (void)conn.ReadHead();
  });
  proxy_.port = raw.Port();
  auto first = curl({url("/1")});
  EXPECT_EQ(first.out, "first");
  auto second = curl({url("/2")});
  EXPECT_EQ(second.out, "second");
  EXPECT_EQ(raw.Connections(), 2);
  EXPECT_TRUE(proxyErrors().empty());

  // A request whose body went out is never sent twice.
  auto post = curl({"-o", "-", "-w", "|%{http_code}", "--data-binary", "once", url("/3")});
  EXPECT_EQ(post.out, "|502");
  EXPECT_EQ(raw.Connections(), 2);
  EXPECT_EQ(proxyErrors().size(), 1u);
}

TEST_F(ReverseProxyTest, AKeptConnectionClosedRightAfterItsReplyIsLeftForANewOne) {
  // Each backend connection closes as soon as its reply is out, without saying so. The next
  // request comes 0 to 5 ms later, so the kept connection is taken back without a check, and its
  // end may have been seen by the proxy before or after the request goes out. Either way the
  // request must be answered, on a new connection, and never wait for a reply that cannot come.
  RawBackend raw([](RawConn& conn, int index) {
    if (!conn.ReadHead()) return;
    const std::string body = "reply" + std::to_string(index);
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  proxy_.port = raw.Port();
  RawClient c(front_.Port());
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) {
    c.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->body, "reply" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::microseconds(400 * i));
  }
  EXPECT_EQ(raw.Connections(), kRequests);
  EXPECT_TRUE(proxyErrors().empty());
}

TEST_P(ReverseProxyOverTest, ABodyLongerThanDeclaredEndsItsConnection) {
  // The body comes apart from the header, so that it is read on its own; what follows the
  // declared length must not be taken for the reply to the next request.
  RawBackend raw([](RawConn& conn, int) {
    while (conn.ReadHead()) {
      conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      std::this_thread::sleep_for(50ms);
      conn.Send("helloHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
    }
  });
  proxy_.port = raw.Port();
  auto r = curl({"-o", "-", "-w", "|%{http_code}", url("/1"), "-o", "-", "-w", "|%{http_code}", url("/2")});
  EXPECT_EQ(r.out, "hello|200hello|200");
  EXPECT_EQ(raw.Connections(), 2);
}

TEST_F(ReverseProxyTest, EarlyReplyEndsAnUploadTheBackendDoesNotWant) {
  // The client sends a part of its body and waits: the backend's early answer must still come.
  RawClient c(front_.Port());
  c.Send("POST /early HTTP/1.1\r\nHost: h\r\nContent-Length: 8388608\r\n\r\n" + std::string(65536, 'u'));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "too big");
  auto next = curl({url("/after")});
  EXPECT_EQ(next.out, "ok");
  EXPECT_TRUE(proxyErrors().empty());
}

TEST_F(ReverseProxyTest, ClientLeavingMidUploadReleasesTheBackend) {
  {
    RawClient c(front_.Port());
    c.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n0123456789");
  }
  ASSERT_TRUE(backend_.WaitForCount(1));
  const Seen s = backend_.Last();
  EXPECT_FALSE(s.body_ok);
  EXPECT_EQ(s.body_bytes, 10u);
  for (int i = 0; i < 500 && proxyErrors().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proxyErrors().size(), 1u);
}

// ---- a client that goes away, and one that holds its body back ------------------------------------

// Set once by a task on the handler's thread; awaited there.
class Done {
 public:
  explicit Done(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void Set() {
    done_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> Wait() {
    while (!done_) co_await timer_.async_wait(kTuple);
  }

 private:
  bool done_ = false;
  asio::steady_timer timer_;
};

class LeavingProxy;
asio::awaitable<void> watchForLeave(LeavingProxy* proxy, std::string target, ClientGone* gone, bool* stop, Done* done);

// The proxy behind a handler that stands in for the server's side of a departure: it emits the
// request's ClientGone on the connection's thread when the test says the client of a target has
// left (before the request starts, or while it runs). With a budget, every request gets the
// same BackendShare, as the requests of one HTTP/2 connection would (the front has one thread).
class LeavingProxy final : public Handler {
 public:
  LeavingProxy(UpstreamPool& pool, log::Logger& logger) : pool_(pool), logger_(logger) {}
  std::atomic<int64_t> port{0};
  std::atomic<size_t> share_budget{0};
  // Signals a departure once the proxy has returned, as a server does when the client closes its
  // connection later.
  std::atomic<bool> leave_after_return{false};

  void Leave(const std::string& target) {
    std::lock_guard lock(mu_);
    leaving_.push_back(target);
  }
  bool Leaving(const std::string& target) {
    std::lock_guard lock(mu_);
    return std::find(leaving_.begin(), leaving_.end(), target) != leaving_.end();
  }
  int Started() const { return started_.load(); }
  // Whether n departures have been signalled (waiting a generous while for it).
  bool WaitEmitted(int n) const {
    for (int i = 0; i < 1000 && emitted_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return emitted_.load() >= n;
  }
  void NoteEmitted() { ++emitted_; }
  // Whether n handlers have returned (waiting a generous while for it).
  bool WaitReturned(int n) const {
    for (int i = 0; i < 1000 && returned_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return returned_.load() >= n;
  }

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    const auto ex = co_await asio::this_coro::executor;
    ++started_;
    if (share_budget.load() > 0) {
      if (!share_) share_.emplace(ex, share_budget.load());
      r.backend_share = &*share_;
    }
    if (Leaving(r.target)) {
      r.gone->Emit();
      NoteEmitted();
    }
    bool stop = false;
    Done watched(ex);
    asio::co_spawn(ex, watchForLeave(this, r.target, r.gone, &stop, &watched), asio::detached);
    ProxyTarget target{"localhost", port.load()};
    co_await ProxyRequest(w, r, std::move(target), pool_, logger_);
    stop = true;
    co_await watched.Wait();
    if (leave_after_return.load()) r.gone->Emit();
    ++returned_;
  }

 private:
  UpstreamPool& pool_;
  log::Logger& logger_;
  std::mutex mu_;
  std::vector<std::string> leaving_;
  std::optional<BackendShare> share_;  // used on the front's one thread only
  std::atomic<int> started_{0};
  std::atomic<int> returned_{0};
  std::atomic<int> emitted_{0};
};

asio::awaitable<void> watchForLeave(LeavingProxy* proxy, std::string target, ClientGone* gone, bool* stop, Done* done) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!*stop && !gone->Gone()) {
    if (proxy->Leaving(target)) {
      gone->Emit();
      proxy->NoteEmitted();
      break;
    }
    tick.expires_after(2ms);
    co_await tick.async_wait(kTuple);
  }
  done->Set();
}

class ClientGoneTest : public ReverseProxyTest {
 protected:
  // Keeps its connections: it goes away after the front, whose end closes what the pool kept.
  RawBackend keep_alive_backend_{[](RawConn& conn, int) {
    while (conn.ReadHead()) conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }};
  LeavingProxy leaving_{pool_, logger_};
  PlainServer leaving_front_{leaving_, {}, 1};
};

// A backend script that reports the request it got, answers with `reply`, and then reports
// whether the proxy closes the connection before the read time-out.
struct Watched {
  std::atomic<int> requests{0};
  std::atomic<int> closed{0};
  bool WaitFor(const std::atomic<int>& n, int at_least) const {
    for (int i = 0; i < 1000 && n.load() < at_least; ++i) std::this_thread::sleep_for(10ms);
    return n.load() >= at_least;
  }
};

TEST_F(ClientGoneTest, AClientLeavingMidExchangeClosesTheBackendConnectionAtOnce) {
  struct Case {
    std::string name;
    std::string fields;  // of the request
    std::string reply;   // the backend's bytes before it hangs
  };
  const std::vector<Case> cases = {
      {"waiting for the reply's head", "", ""},
      {"in the reply's body", "", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"},
      {"after a switch", "Connection: Upgrade\r\nUpgrade: shout\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: shout\r\n\r\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Watched seen;
    RawBackend raw([&](RawConn& conn, int) {
      if (!conn.ReadHead()) return;
      conn.Send(c.reply);
      seen.requests++;
      if (conn.WaitClosed()) seen.closed++;
    });
    leaving_.port = raw.Port();
    const std::string target = "/hung/" + std::to_string(i);
    RawClient client(leaving_front_.Port());
    client.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(seen.WaitFor(seen.requests, 1));
    leaving_.Leave(target);
    // Long before the backend's read time-out: it is not kept waiting for a client that left.
    EXPECT_TRUE(seen.WaitFor(seen.closed, 1));
    EXPECT_TRUE(leaving_.WaitReturned(static_cast<int>(i) + 1));
    // The client's connection is cut with no reply made up for it, and the backend connection
    // was not kept.
    EXPECT_EQ(client.ReadToEnd().find("502"), std::string::npos);
    EXPECT_EQ(pool_.IdleCount(), 0u);
    EXPECT_EQ(raw.Connections(), 1);
  }
  EXPECT_TRUE(proxyErrors().empty());
}

TEST_F(ClientGoneTest, AClientGoneBeforeTheProxyStartsCostsNoBackendConnection) {
  RawBackend& raw = keep_alive_backend_;
  leaving_.port = raw.Port();
  {
    RawClient warm(leaving_front_.Port());
    warm.Send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = warm.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  ASSERT_EQ(pool_.IdleCount(), 1u);
  for (const std::string request : {"GET /left HTTP/1.1\r\nHost: h\r\n\r\n",
                                    "POST /left-with-body HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"}) {
    const std::string target = request.substr(request.find(' ') + 1, request.find(" HTTP") - request.find(' ') - 1);
    leaving_.Leave(target);
    RawClient client(leaving_front_.Port());
    client.Send(request);
    EXPECT_EQ(client.ReadToEnd(), "") << target;
  }
  EXPECT_TRUE(leaving_.WaitReturned(3));
  // Neither dialled nor took the idle connection.
  EXPECT_EQ(raw.Connections(), 1);
  EXPECT_EQ(pool_.IdleCount(), 1u);
  EXPECT_TRUE(proxyErrors().empty());
}

// A departure signalled after the proxy returned finds nothing of the request (under ASan, a
// handler of its left in the slot is a use after free) and does not touch the connection it
// gave back.
TEST_F(ClientGoneTest, ALaterDepartureFindsNothingOfAFinishedRequest) {
  leaving_.port = keep_alive_backend_.Port();
  leaving_.leave_after_return = true;
  for (const std::string target : {"/a", "/b"}) {
    RawClient c(leaving_front_.Port());
    c.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_TRUE(leaving_.WaitReturned(2));
  EXPECT_EQ(pool_.IdleCount(), 1u);
  EXPECT_EQ(keep_alive_backend_.Connections(), 1);
}

// A backend that reads a request with a body of body_bytes and answers it with the body, once
// hold is false, on a connection that then closes.
struct BodyBackend {
  explicit BodyBackend(size_t body_bytes)
      : raw([this, body_bytes](RawConn& conn, int) {
          {
            auto head = conn.ReadHead();
            if (!head) return;
            {
              std::lock_guard lock(mu);
              heads.push_back(head->substr(0, head->find("\r\n")));
            }
            auto body = conn.ReadExactly(body_bytes);
            if (!body) return;
            for (int i = 0; i < 1000 && hold.load(); ++i) std::this_thread::sleep_for(10ms);
            conn.Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body->size()) +
                      "\r\n\r\n" + *body);
            return;  // nothing is kept for a later request
          }
        }) {}
  // The request lines that reached it, in order.
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu);
    return heads;
  }
  std::mutex mu;
  std::vector<std::string> heads;
  std::atomic<bool> hold{false};
  RawBackend raw;
};

TEST_F(ClientGoneTest, ARequestWhoseBodyHasNotStartedHoldsNoBackendConnection) {
  BodyBackend backend(5);
  leaving_.port = backend.raw.Port();
  RawClient waiting(leaving_front_.Port());
  waiting.Send("POST /later HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
  // One that leaves without a byte of its body: nothing of the backend's is touched.
  RawClient leaving(leaving_front_.Port());
  leaving.Send("POST /never HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 500 && leaving_.Started() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(leaving_.Started(), 2);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(backend.raw.Connections(), 0);
  leaving_.Leave("/never");
  ASSERT_TRUE(leaving_.WaitEmitted(1));
  leaving.ShutdownWrite();  // as a client that has left: its body breaks off
  EXPECT_TRUE(leaving_.WaitReturned(1));
  EXPECT_EQ(backend.raw.Connections(), 0);

  // The body comes: now the request goes out, body and all.
  waiting.Send("hello");
  auto r = waiting.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(backend.Heads(), (std::vector<std::string>{"POST /later HTTP/1.1"}));
  EXPECT_EQ(backend.raw.Connections(), 1);
  EXPECT_TRUE(proxyErrors().empty());
}

// The requests of one client connection that are still sending their bodies hold at most its
// share of backend connections; the rest wait for one of them to finish its body (not its
// exchange), and one whose client leaves while it waits holds nothing.
TEST_F(ClientGoneTest, RequestsStillSendingTheirBodiesHoldAtMostTheConnectionsShare) {
  leaving_.share_budget = 2;
  BodyBackend backend(10);
  backend.hold = true;  // exchanges stay open: no backend connection comes back to the pool
  leaving_.port = backend.raw.Port();
  std::vector<std::unique_ptr<RawClient>> clients;
  auto start = [&](int i) {
    clients.push_back(std::make_unique<RawClient>(leaving_front_.Port()));
    clients.back()->Send("POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nfirst");
  };
  start(1);
  ASSERT_EQ(backend.raw.ConnectionsAtLeast(1), 1);
  start(2);
  ASSERT_EQ(backend.raw.ConnectionsAtLeast(2), 2);
  start(3);
  start(4);
  for (int i = 0; i < 500 && leaving_.Started() < 4; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(backend.raw.Connections(), 2);

  // The fourth's client leaves while it waits for a share: it returns, and never connects.
  leaving_.Leave("/4");
  EXPECT_TRUE(leaving_.WaitReturned(1));
  EXPECT_EQ(backend.raw.Connections(), 2);

  // The first's body ends: its share goes to the third, although its own exchange goes on.
  clients[0]->Send("_rest");
  EXPECT_EQ(backend.raw.ConnectionsAtLeast(3), 3);
  backend.hold = false;
  auto first = clients[0]->ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "first_rest");
  for (int i : {1, 2}) {
    clients[i]->Send("-more");
    auto r = clients[i]->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "first-more");
  }
  const auto heads = backend.Heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[2], "POST /3 HTTP/1.1");
  EXPECT_TRUE(proxyErrors().empty());
}

// ---- streaming through fixed buffers -------------------------------------------------------------

TEST_P(ReverseProxyOverTest, LargeBodiesStreamThroughBoundedMemory) {
  constexpr uint64_t kSize = kSanitized ? 32ull << 20 : 256ull << 20;
  testing::RssSampler rss;
  auto down = curl({"-o", "/dev/null", "-w", "%{size_download}", url("/big?" + std::to_string(kSize))});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, std::to_string(kSize));

  auto up = shell("head -c " + std::to_string(kSize) + " /dev/zero | curl -sS --noproxy '*' " + curlProtocol() +
                  " -T - " + url("/upload"));
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, std::to_string(kSize) + " zero");
  EXPECT_EQ(backend_.Last().content_length, std::nullopt);

  testing::TempDir dir;
  ASSERT_EQ(shell("truncate -s " + std::to_string(kSize) + " " + dir / "sparse").status, 0);
  auto sized = curl({"-T", dir / "sparse", url("/upload")});
  ASSERT_EQ(sized.status, 0) << sized.err;
  EXPECT_EQ(sized.out, std::to_string(kSize) + " zero");
  EXPECT_EQ(backend_.Last().content_length, kSize);

  // Backend, proxy and server all live in this process; together they hold a small fraction.
  if (!kSanitized) {
    EXPECT_LT(rss.Growth(), 64 << 20) << "grew by " << rss.Growth();
  }
}

TEST_F(ReverseProxyTest, SlowClientHoldsBackTheBackend) {
  constexpr uint64_t kSize = 128ull << 20;
  RawClient c(front_.Port());
  c.Send("GET /big?" + std::to_string(kSize) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  // The client reads nothing for a while: the backend must come to a stop far from the end.
  uint64_t before = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const uint64_t now = backend_.big_written.load();
    if (now == before && now > 0) break;
    before = now;
  }
  EXPECT_LT(backend_.big_written.load(), kSize / 2);
  for (uint64_t got = 0; got < kSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kSize - got, 1 << 20));
    auto piece = c.ReadExactly(n);
    ASSERT_TRUE(piece) << got;
    ASSERT_EQ(piece->front(), static_cast<char>('a' + got % (64 * 1024) % 26)) << got;
    got += n;
  }
  EXPECT_EQ(backend_.big_written.load(), kSize);
}

}  // namespace
}  // namespace velanx::platform::http
