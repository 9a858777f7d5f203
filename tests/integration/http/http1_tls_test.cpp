// The HTTP/1.1 connection server, and the HTTP/2 session when ALPN chose "h2", over a TLS stream
// whose handshake the caller completed, with curl as the client speaking either.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/h2_session.h"
#include "platform/http/http1_server.h"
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

// GET /info: "tls <flag> <method>"; POST /echo: the body back; /abort: a cut reply.
class TlsHandler final : public Handler {
 public:
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.target == "/abort") {
      w.Header().Set("Content-Length", "100");
      (void)co_await w.Write("0123456789");
      (void)co_await w.Flush();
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

}  // namespace
}  // namespace velanx::platform::http
