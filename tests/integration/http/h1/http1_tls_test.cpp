// The HTTP/1.1 connection server, and the HTTP/2 session when ALPN chose "h2", over a TLS stream
// whose handshake the caller completed, with curl as the client speaking either.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration/http/tls_server_support.h"
#include "platform/http/h1/http1_server.h"
#include "platform/http/h2/h2_session.h"
#include "platform/net/address_text.h"
#include "platform/net/listener.h"
#include "platform/net/worker_pool.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;

// GET /info: "tls <flag> <method>"; POST /echo: the body back; /abort: a cut reply; /abort-held:
// the same, aborted before anything went out.
class TlsHandler final : public Handler {
 public:
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.target == "/abort" || r.target == "/abort-held") {
      w.Header().Set("Content-Length", "100");
      (void)co_await w.Write("0123456789");
      if (r.target == "/abort") (void)co_await w.Flush();
      w.Abort();
      co_return;
    }
    if (r.target == "/echo") {
      char buf[8192];
      for (;;) {
        auto n = co_await r.body->Read(buf);
        if (!n || n.value() == 0) break;
        const Status st = co_await w.Write(std::string_view(buf, n.value()));
        if (!st) co_return;
      }
      co_return;
    }
    std::string info = "tls ";
    info += r.tls ? "yes " : "no ";
    info += r.method;
    (void)co_await w.Write(info);
  }
};

// Picks "h2" when the client offers it, else "http/1.1", else nothing.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                   void*) {
  for (const std::string_view want : {"h2", "http/1.1"}) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      if (i + 1 + len <= inlen && std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

asio::awaitable<void> handshakeAndServe(TlsStream stream, std::string remote, Handler* handler,
                                        std::shared_ptr<const ServerOptions> options) {
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2") {
    co_await ServeHttp2(std::move(stream), ConnectionInfo{std::move(remote), true, {}}, *handler, std::move(options));
    co_return;
  }
  co_await ServeHttp1(std::move(stream), ConnectionInfo{std::move(remote), true, {}}, *handler, std::move(options));
}

// Parameter: the protocol curl asks for, "http1" or "h2".
class Http1TlsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    SSL_CTX_set_alpn_select_cb(ctx_.native_handle(), selectProtocol, nullptr);
    auto made =
        testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-days", "1", "-subj", "/CN=localhost", "-keyout", dir_ / "key.pem", "-out", dir_ / "cert.pem"});
    ASSERT_EQ(made.status, 0) << made.err;
    ctx_.use_certificate_chain_file(dir_ / "cert.pem");
    ctx_.use_private_key_file(dir_ / "key.pem", ssl::context::pem);

    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    listener_ = std::move(l).value();
    done_ = std::async(std::launch::async, [this] {
      return listener_->Serve(
          pool_,
          [this](asio::ip::tcp::socket s, const asio::ip::tcp::endpoint& remote) {
            onConnection(std::move(s), remote);
          },
          logger_);
    });
  }
  void TearDown() override {
    if (listener_) {
      listener_->Close();
      done_.wait();
    }
    pool_.Stop();
  }

  void onConnection(asio::ip::tcp::socket s, const asio::ip::tcp::endpoint& remote) {
    const auto ex = s.get_executor();
    asio::co_spawn(ex, handshakeAndServe(TlsStream(std::move(s), ctx_), net::AddrPortText(remote), &handler_, options_),
                   asio::detached);
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(listener_->Port()) + std::string(path);
  }

  bool Http2() const { return GetParam() == "h2"; }

  testing::ProcessResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "-k", "--noproxy", "*", Http2() ? "--http2" : "--http1.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, 30s);
  }

  testing::TempDir dir_;
  ssl::context ctx_{ssl::context::tls_server};
  TlsHandler handler_;
  std::shared_ptr<const ServerOptions> options_ = std::make_shared<const ServerOptions>();
  log::Logger logger_;
  net::WorkerPool pool_{2};
  std::unique_ptr<net::Listener> listener_;
  std::future<Status> done_;
};

INSTANTIATE_TEST_SUITE_P(Protocols, Http1TlsTest, ::testing::Values("http1", "h2"),
                         [](const auto& info) { return info.param; });

TEST_P(Http1TlsTest, ServesRequestsOverTheHandshakenStream) {
  auto r = curl({"-v", url("/info"), url("/info"), "-X", "PUT"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tls yes PUTtls yes PUT");
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(Http2() ? "< HTTP/2 200" : "< HTTP/1.1 200"), std::string::npos) << r.err;

  testing::TempDir files;
  std::string data(2 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i / 4096 % 26);
  testing::WriteFile(files / "up", data);
  std::vector<std::string> upload{"--data-binary", "@" + (files / "up"), "-o", files / "down", url("/echo")};
  // HTTP/2 has no connection fields to send.
  if (!Http2()) upload.insert(upload.begin(), {"-H", "Connection: close"});
  r = curl(upload);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testing::ReadFile(files / "down") == data);
}

TEST_P(Http1TlsTest, AbortCutsTheConnection) {
  auto r = curl({url("/abort")});
  EXPECT_NE(r.status, 0);
  // Either "partial file" or a receive failure on the truncated TLS stream; HTTP/2: a stream reset.
  if (Http2()) {
    EXPECT_EQ(r.status, 92) << r.err;
  } else {
    EXPECT_TRUE(r.status == 18 || r.status == 56) << r.status << ": " << r.err;
  }
  EXPECT_EQ(r.out, "0123456789");
  if (Http2()) return;
  // Nothing had gone out before the Abort: the header and the piece still go first.
  r = curl({url("/abort-held")});
  EXPECT_TRUE(r.status == 18 || r.status == 56) << r.status << ": " << r.err;
  EXPECT_EQ(r.out, "0123456789");
}

TEST_P(Http1TlsTest, AWholeRequestWithConnectionCloseEndsTheConnectionWithoutWaitingForTheClient) {
  if (Http2()) GTEST_SKIP() << "HTTP/1.1 only";
  // A client that reads the reply and our close_notify but says nothing more, as many do.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener_->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string_view request = "GET /info HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  std::string reply;
  char buf[4096];
  int n = 0;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(SSL_get_error(ssl, n), SSL_ERROR_ZERO_RETURN) << "the reply ends with a close_notify";
  EXPECT_NE(reply.find("\r\n\r\ntls yes GET"), std::string::npos) << reply;
  // The socket's end follows the close_notify at once; a server that waited for our
  // close_notify would hold it for its whole linger time (half a second).
  const auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  SSL_free(ssl);
  SSL_CTX_free(cctx);
  ::close(fd);
}

// ---- time-outs and the client's departure over TLS ------------------------------------------

constexpr auto kHeadLimit = 800ms;
constexpr auto kIdleLimit = 500ms;  // keep-alive, body and write

// What the handlers record, and how many have begun to wait for their client.
struct Outcomes {
  std::atomic<int> waiting{0};
  std::mutex mu;
  std::string last;

  void Record(std::string what) {
    std::lock_guard lock(mu);
    last = std::move(what);
  }
  std::string Last() {
    std::lock_guard lock(mu);
    return last;
  }
};

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// POST /body: reads it all, records "ok <n>" or the failure. GET /stall?N: writes N bytes,
// records "ok" or the first failure. GET /gone?ms: waits (20 s by default) unless the client
// leaves, records and answers whether it did. Anything else: "hello".
class LimitsHandler final : public Handler {
 public:
  explicit LimitsHandler(Outcomes& outcomes) : outcomes_(outcomes) {}

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.target == "/body") {
      co_await body(w, r);
    } else if (r.target.rfind("/stall", 0) == 0) {
      co_await stall(w, r);
    } else if (r.target.rfind("/gone", 0) == 0) {
      co_await untilGone(w, r);
    } else {
      (void)co_await w.Write("hello");
    }
  }

 private:
  asio::awaitable<void> body(ResponseWriter& w, Request& r) {
    char buf[4096];
    size_t total = 0;
    for (;;) {
      auto n = co_await r.body->Read(buf);
      if (!n) {
        outcomes_.Record(n.error().Message());
        co_return;
      }
      if (n.value() == 0) break;
      total += n.value();
    }
    outcomes_.Record("ok " + std::to_string(total));
    (void)co_await w.Write("ok");
  }
  asio::awaitable<void> stall(ResponseWriter& w, Request& r) {
    const size_t n = std::stoul(r.target.substr(r.target.find('?') + 1));
    const std::string piece(64 * 1024, 'x');
    for (size_t sent = 0; sent < n; sent += piece.size()) {
      if (const Status st = co_await w.Write(piece); !st) {
        outcomes_.Record(st.error().Message());
        co_return;
      }
    }
    outcomes_.Record("ok");
  }
  asio::awaitable<void> untilGone(ResponseWriter& w, Request& r) {
    const size_t q = r.target.find('?');
    const auto wait = q == std::string::npos ? 20000ms : std::chrono::milliseconds(std::stoul(r.target.substr(q + 1)));
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto bound = asio::bind_cancellation_slot(r.gone->Slot(), asio::as_tuple(asio::use_awaitable));
    outcomes_.waiting++;
    if (!r.gone->Gone()) co_await timer.async_wait(bound);
    const bool gone = r.gone->Gone();
    outcomes_.Record(gone ? "gone" : "stayed");
    const std::string answer = gone ? "gone=1" : "gone=0";
    (void)co_await w.Write(answer);
  }

  Outcomes& outcomes_;
};

// A TLS client on a blocking socket (10 s receive time-out), for what curl cannot do: go silent,
// stop reading, leave in the middle.
class TlsRawClient {
 public:
  explicit TlsRawClient(uint16_t port, int receive_buffer = 0) {
    // OpenSSL answers the server's close_notify with write(2), on a socket the server may have
    // closed already: that must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn - 1);
    EXPECT_EQ(SSL_connect(ssl_), 1);
  }
  ~TlsRawClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsRawClient(const TlsRawClient&) = delete;
  TlsRawClient& operator=(const TlsRawClient&) = delete;

  bool Send(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // Each piece in a record of its own, all in one segment: the server reads them with one
  // receive and decrypts one record at a time.
  bool SendRecords(const std::vector<std::string>& pieces) {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    bool ok = true;
    for (const std::string& piece : pieces) ok = ok && Send(piece);
    on = 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    return ok;
  }
  // Everything up to and including marker; nullopt when the stream ends first.
  std::optional<std::string> ReadUntil(std::string_view marker) {
    for (;;) {
      if (const size_t at = buf_.find(marker); at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      if (read() != End::kOpen) return std::nullopt;
    }
  }

  enum class End {
    kOpen,         // bytes came (or nothing within the time-out)
    kCloseNotify,  // the server's close_notify
    kCut,          // the connection ended without one, or was reset
  };
  // Reads until the server's end or the time-out; bytes read are kept.
  End WaitForEnd() {
    for (;;) {
      const size_t before = buf_.size();
      const End end = read();
      if (end != End::kOpen || buf_.size() == before) return end;
    }
  }
  const std::string& Buffered() const { return buf_; }

  // Leaves: with our close_notify first, without it, or with a reset.
  void CloseNotify() { SSL_shutdown(ssl_); }
  void Close(bool reset = false) {
    if (reset) {
      const linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  End read() {
    char tmp[16384];
    const int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return End::kOpen;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return End::kCloseNotify;
    if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return End::kOpen;
    return End::kCut;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

class Http1TlsLimitsTest : public ::testing::Test {
 protected:
  static ServerOptions shortLimits() {
    ServerOptions o;
    o.timeouts.request_head = kHeadLimit;
    o.timeouts.keep_alive_idle = kIdleLimit;
    o.timeouts.body_idle = kIdleLimit;
    o.timeouts.write_idle = kIdleLimit;
    return o;
  }

  Outcomes outcomes_;
  LimitsHandler handler_{outcomes_};
  testing::TlsServer server_{handler_, shortLimits()};
};

TEST_F(Http1TlsLimitsTest, TimeOutsEndTlsConnectionsToo) {
  {
    // Silent after the handshake: cut at the head's deadline.
    TlsRawClient c(server_.Port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(c.WaitForEnd(), TlsRawClient::End::kOpen);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kHeadLimit);
    EXPECT_EQ(c.Buffered(), "");
  }
  {
    // Idle after a reply: closed cleanly, with a close_notify.
    TlsRawClient c(server_.Port());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("hello"));
    EXPECT_EQ(c.WaitForEnd(), TlsRawClient::End::kCloseNotify);
    EXPECT_EQ(c.Buffered(), "");
  }
  {
    // A body that stalls fails the handler's read.
    outcomes_.Record("");
    TlsRawClient c(server_.Port());
    ASSERT_TRUE(c.Send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
    ASSERT_TRUE(eventually([&] { return !outcomes_.Last().empty(); }));
    EXPECT_EQ(outcomes_.Last(), "http: request body timed out");
    EXPECT_NE(c.WaitForEnd(), TlsRawClient::End::kOpen);
    EXPECT_EQ(c.Buffered(), "");
  }
  {
    // A client that stops reading fails the handler's write.
    outcomes_.Record("");
    TlsRawClient c(server_.Port(), 16 * 1024);
    ASSERT_TRUE(c.Send("GET /stall?67108864 HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return !outcomes_.Last().empty(); }));
    EXPECT_EQ(outcomes_.Last(), "http: connection timed out");
    EXPECT_NE(c.WaitForEnd(), TlsRawClient::End::kOpen);
    EXPECT_LT(c.Buffered().size(), size_t{67108864});
  }
}

TEST_F(Http1TlsLimitsTest, TheHandlerLearnsThatItsTlsClientLeft) {
  enum class Leave { kCloseNotify, kClose, kReset };
  for (const Leave leave : {Leave::kCloseNotify, Leave::kClose, Leave::kReset}) {
    const int how = static_cast<int>(leave);
    outcomes_.Record("");
    const int before = outcomes_.waiting.load();
    TlsRawClient c(server_.Port());
    ASSERT_TRUE(c.Send("GET /gone HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return outcomes_.waiting.load() > before; })) << how;
    if (leave == Leave::kCloseNotify) c.CloseNotify();
    c.Close(leave == Leave::kReset);
    ASSERT_TRUE(eventually([&] { return !outcomes_.Last().empty(); }, 10s)) << how;
    EXPECT_EQ(outcomes_.Last(), "gone") << how;
  }
  // Requests that follow in the same record, or in the next record of the same segment, and one
  // that comes while the first waits, are no departure: all are answered.
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string first = "GET /gone?300 HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> records;
    int hellos;
  };
  const Case cases[] = {
      {"same record", {first + hello}, 1},
      {"next record", {first, hello}, 1},
      {"both", {first + hello, hello}, 2},
  };
  for (const Case& k : cases) {
    TlsRawClient c(server_.Port());
    ASSERT_TRUE(c.SendRecords(k.records)) << k.name;
    EXPECT_TRUE(c.ReadUntil("gone=0")) << k.name;
    for (int i = 0; i < k.hellos; ++i) EXPECT_TRUE(c.ReadUntil("hello")) << k.name << " " << i;
  }
  TlsRawClient c(server_.Port());
  const int before = outcomes_.waiting.load();
  ASSERT_TRUE(c.Send(first));
  ASSERT_TRUE(eventually([&] { return outcomes_.waiting.load() > before; }));
  ASSERT_TRUE(c.Send(hello));
  EXPECT_TRUE(c.ReadUntil("gone=0"));
  EXPECT_TRUE(c.ReadUntil("hello"));
}

// An Abort before anything went out still sends the header and what was written, then ends the
// stream without a close_notify: the client can tell the reply was cut short.
TEST(Http1TlsAbortTest, AnAbortedReplyReachesTheClientCutShort) {
  TlsHandler handler;
  testing::TlsServer server(handler);
  TlsRawClient c(server.Port());
  ASSERT_TRUE(c.Send("GET /abort-held HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.WaitForEnd(), TlsRawClient::End::kCut);
  const std::string& got = c.Buffered();
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nContent-Length: 100\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(head_end + 4), "0123456789");
}

}  // namespace
}  // namespace velanx::platform::http
