#include "platform/net/tls_acceptor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace velanx::platform::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Collects log records; tests wait for a line instead of sleeping.
class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    // Records are joined into one text that is not cleared, so a pattern can also match an earlier
    // client's line. Tests that care put the client's port in the pattern.
    text_ += record;
    cv_.notify_all();
  }
  // True once a record matches the pattern (within the time).
  bool WaitFor(const std::string& pattern, std::chrono::seconds limit = 10s) {
    // Compiled before the lock is taken, so a slow pattern does not hold up Write on the worker
    // thread. The wait checks the text first, so a record that came before this call counts too.
    const std::regex re(pattern);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::regex_search(text_, re); });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Serves one certificate to every name but two: "refuse.test" is refused, and "slow.test" waits
// until the test releases it.
class TestProvider final : public CertificateProvider {
 public:
  TestProvider(asio::io_context& io, CertifiedKeyPtr cert) : cert_(std::move(cert)), gate_(io) {
    // With this expiry the timer does not fire by itself; a wait on it ends through cancel. The
    // expiry stays in place after Release, so a later "slow.test" lookup would wait again.
    gate_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<Result<CertifiedKeyPtr>> GetCertificate(ClientHello hello) override {
    if (hello.server_name == "refuse.test") co_return Error("refused for the test: " + hello.server_name);
    if (hello.server_name == "slow.test") {
      // Raised before the wait begins, yet Release cannot slip in between: it is posted to the
      // same single thread, which is free only once this coroutine has suspended.
      waiting_.fetch_add(1);
      // Cancelling completes the wait with an error. As a tuple it is returned and dropped rather
      // than thrown, so the lookup goes on to the normal certificate.
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Taken only after the wait. Holding the mutex across a suspension would block Replace, and
    // any other lookup on this thread, until the release.
    std::lock_guard lock(mu_);
    co_return cert_;
  }
  // What later handshakes get (a renewed certificate, say).
  void Replace(CertifiedKeyPtr cert) {
    std::lock_guard lock(mu_);
    cert_ = std::move(cert);
  }

  int Waiting() const { return waiting_.load(); }
  void Release() { gate_.cancel(); }  // call on the io_context's thread

 private:
  std::mutex mu_;
  CertifiedKeyPtr cert_;
  asio::steady_timer gate_;
  std::atomic<int> waiting_{0};
};

// Takes the connection by value so that the coroutine frame owns the stream for as long as the
// write and the shutdown need it.
asio::awaitable<void> writeProtocolAndClose(TlsConnection conn) {
  // A named local, because the buffer in the next step only points at these bytes. With no
  // protocol agreed the line is "alpn=" and a newline, which tests also look for.
  const std::string line = "alpn=" + conn.alpn + "\n";
  co_await asio::async_write(conn.stream, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  co_await conn.stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

void onHandshake(TlsConnection conn) {
  // Fetched in its own statement because the next one moves conn, and the order in which call
  // arguments are evaluated is not fixed.
  const auto executor = conn.stream.get_executor();
  asio::co_spawn(executor, writeProtocolAndClose(std::move(conn)), asio::detached);
}

asio::awaitable<void> acceptLoop(tcp::acceptor* listener, TlsAcceptor* tls) {
  for (;;) {
    tcp::socket socket(listener->get_executor());
    const auto [ec] = co_await listener->async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ADD_FAILURE() << "accept: " << ec.message();
      co_return;
    }
    // A client may already be gone by now. The overload with an error code then gives an empty
    // endpoint instead of throwing, which would end the accept loop for every later client.
    boost::system::error_code remoteError;
    const tcp::endpoint remote = socket.remote_endpoint(remoteError);
    tls->Accept(std::move(socket), remote, onHandshake);
  }
}

// One worker thread with an acceptor on 127.0.0.1, port chosen by the system.
class Server {
 public:
  Server(CertifiedKeyPtr cert, const TlsAcceptorSettings& settings = {})
      : logger_(sink_),
        provider_(io_, std::move(cert)),
        tls_(provider_, logger_, settings),
        listener_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, acceptLoop(&listener_, &tls_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }

  int Port() const { return listener_.local_endpoint().port(); }
  CaptureSink& Log() { return *sink_; }
  TestProvider& Provider() { return provider_; }
  void Post(std::function<void()> f) { asio::post(io_, std::move(f)); }

 private:
  // Members are built in this order and destroyed in reverse: the logger needs the sink, and the
  // provider's timer and the listener need the io_context.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::Logger logger_;
  asio::io_context io_;
  TestProvider provider_;
  TlsAcceptor tls_;
  tcp::acceptor listener_;
  std::thread thread_;
};

// --- raw TCP clients ---------------------------------------------------------------------------

int connectTo(int port) {
  // Returns a blocking descriptor that the caller must close, or -1 when the connection fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The client's own port is the remote port in the server's log line, which ties a line to one
// connection. It must be read before the descriptor is closed.
int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The server may close while a long request is still being sent. Without MSG_NOSIGNAL that
    // would raise SIGPIPE and end the whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A failed send is not reported here; callers judge the connection by the reply and the log.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything until the server closes (or 10 s pass).
std::string readToEnd(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit counts anew for each wait. On a timeout, an end or a read error, the caller gets
    // whatever arrived until then.
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string handshakeErrorFrom(int port) {
  // The result is a regular expression, hence the escaped dots. It stops just before the reason,
  // so callers append the text or pattern they expect.
  return "http: TLS handshake error from 127\\.0\\.0\\.1:" + std::to_string(port) + ": ";
}

// The ClientHello a TLS 1.3 client sends for the name, made with OpenSSL over memory BIOs.
std::string clientHello(const char* name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, name);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // wants to read the server's answer: the hello is out by then
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Reads until the server closes the connection (or 20 s pass); how long that took, and whether
// it was closed.
struct Closed {
  bool closed = false;
  std::chrono::milliseconds after{0};
};
Closed waitForClose(int fd, std::chrono::steady_clock::time_point since) {
  Closed c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      c.closed = true;
      break;
    }
  }
  c.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return c;
}

// `openssl s_client` that reads until the server closes; stdout and stderr together.
std::string sClient(int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing::ProcessResult r = testing::Run(argv, 20s);
  return r.out + r.err;
}

class TlsAcceptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // Made once for the whole suite, in the directory created just before. Its names cover the two
    // that TestProvider treats specially.
    pki_ = new testing::TestPki(testing::MakeTestPki(*dir_, {"shop.test", "slow.test", "refuse.test"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  // Parses the same PEM on each call, so two calls give separate objects for one certificate. The
  // session ticket test relies on this.
  static CertifiedKeyPtr Cert() {
    auto cert = CertifiedKey::FromPEM(pki_->ecdsa_pem);
    EXPECT_TRUE(cert.ok()) << cert.error().Message();
    return cert.ok() ? cert.value() : nullptr;
  }

  static testing::TempDir* dir_;
  static testing::TestPki* pki_;
};
testing::TempDir* TlsAcceptorTest::dir_ = nullptr;
testing::TestPki* TlsAcceptorTest::pki_ = nullptr;

TEST_F(TlsAcceptorTest, PlainHttpGetsTheFixedReplyAndOneLogLine) {
  Server server(Cert());
  const std::string reply = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  // The start may arrive in pieces; the request may be longer than one read.
  const std::vector<std::vector<std::string>> requests = {
      {"GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n"},
      {"GE", "T /index.html HTTP/1.0\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"POST /form HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x')},
  };
  for (const auto& pieces : requests) {
    const int fd = connectTo(server.Port());
    ASSERT_GE(fd, 0);
    const int port = localPort(fd);
    for (const auto& piece : pieces) {
      sendAll(fd, piece);
      // The pause makes it likely that the server reads "GE" by itself, before the rest shows that
      // this is a GET.
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(readToEnd(fd), reply) << pieces[0];
    ::close(fd);
    EXPECT_TRUE(server.Log().WaitFor(handshakeErrorFrom(port) + "client sent an HTTP request to an HTTPS server\n"))
        << server.Log().Text();
  }

  // A real HTTP client sees a 400 with that body.
  const auto curl = testing::Run(
      {"curl", "-sS", "-w", "\n%{http_code}", "--http1.0", "http://127.0.0.1:" + std::to_string(server.Port()) + "/"});
  // The body ends with a newline and -w adds another before the status, hence the empty line
  // before 400.
  EXPECT_EQ(curl.out, "Client sent an HTTP request to an HTTPS server.\n\n400") << curl.err;
}

TEST_F(TlsAcceptorTest, OtherNonTlsBytesOnlyGetTheLogLine) {
  Server server(Cert());
  struct Case {
    const char* what;
    std::string bytes;
    // A dot does not match a newline, so ".+" accepts any wording but still demands a reason on
    // that same line.
    std::string text;  // expected end of the log line (a pattern)
  } cases[] = {
      {"other method", "DELETE /x HTTP/1.1\r\n\r\n", "wrong version number"},
      {"short start, then end", "GET", ".+"},
      {"nothing at all", "", "EOF"},
      {"broken hello", std::string("\x16\x03\x01\x00\x05\x02\x00\x00\x01\x00", 10), ".+"},
  };
  for (const auto& c : cases) {
    const int fd = connectTo(server.Port());
    ASSERT_GE(fd, 0);
    const int port = localPort(fd);
    sendAll(fd, c.bytes);
    ::shutdown(fd, SHUT_WR);
    const std::string reply = readToEnd(fd);
    ::close(fd);
    // An alert or other bytes may come back here; only the plain HTTP reply is ruled out.
    EXPECT_EQ(reply.find("HTTP/1.0 400"), std::string::npos) << c.what;
    EXPECT_TRUE(server.Log().WaitFor(handshakeErrorFrom(port) + c.text + "\n")) << c.what << "\n"
                                                                                << server.Log().Text();
  }
  // Checked after each case's line has been waited for, so the log already holds all of them.
  EXPECT_EQ(server.Log().Text().find("client sent an HTTP request"), std::string::npos);
}

TEST_F(TlsAcceptorTest, RefusalSendsInternalErrorAlertAndLogsItsText) {
  Server server(Cert());
  const std::string out = sClient(server.Port(), {"-servername", "refuse.test"});
  EXPECT_NE(out.find("alert internal error"), std::string::npos) << out;
  EXPECT_NE(out.find("alert number 80"), std::string::npos) << out;
  // No "alpn=" line means the handshake callback never wrote to this client.
  EXPECT_EQ(out.find("alpn="), std::string::npos) << out;
  EXPECT_TRUE(server.Log().WaitFor(
      "http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: refused for the test: refuse\\.test\n"))
      << server.Log().Text();
}

// Both acceptors serve the same certificate object, each with its own protocol order.
TEST_F(TlsAcceptorTest, AlpnIsTheServersFirstChoiceAmongTheClients) {
  const CertifiedKeyPtr cert = Cert();
  Server server(cert);
  // The same client offer gives different results on the two servers: "h2" on the first,
  // "http/1.1" here.
  Server http1First(cert, TlsAcceptorSettings{{"http/1.1", "h2"}});
  struct Case {
    Server* server;
    const char* offer;  // nullptr: no ALPN extension
    const char* want;
  } cases[] = {
      {&server, "http/1.1,h2", "h2"}, {&server, "http/1.1", "http/1.1"},        {&server, "acme-tls/1", "acme-tls/1"},
      {&server, "spdy/3,foo", ""},  // no overlap: the handshake goes on without ALPN
      {&server, nullptr, ""},         {&http1First, "h2,http/1.1", "http/1.1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-servername", "shop.test"};
    if (c.offer) args.insert(args.end(), {"-alpn", c.offer});
    const std::string out = sClient(c.server->Port(), args);
    // The newline is part of the search, so an empty want matches only "alpn=" with nothing after
    // it.
    EXPECT_NE(out.find(std::string("alpn=") + c.want + "\n"), std::string::npos) << (c.offer ? c.offer : "none") << out;
  }

  // curl offers h2 and http/1.1, or only http/1.1 when told so.
  const std::string url = "https://shop.test:" + std::to_string(server.Port()) + "/";
  // Maps the name to loopback without DNS, so that curl still sends shop.test as the server name.
  const std::string resolve = "shop.test:" + std::to_string(server.Port()) + ":127.0.0.1";
  // The server's answer is not HTTP, so only curl's report of the handshake is checked, not its
  // exit status.
  auto h2 = testing::Run({"curl", "-vk", "--http2", "--resolve", resolve, url}, 20s);
  EXPECT_NE(h2.err.find("ALPN: server accepted h2"), std::string::npos) << h2.err;
  auto h1 = testing::Run({"curl", "-vk", "--http1.1", "--resolve", resolve, url}, 20s);
  EXPECT_NE(h1.err.find("ALPN: server accepted http/1.1"), std::string::npos) << h1.err;
}

// A session ticket from one connection resumes the next, also when the provider has a new
// certificate object for the name by then (a renewal).
TEST_F(TlsAcceptorTest, SessionTicketsResumeAcrossCertificateObjects) {
  Server server(Cert());
  const std::string session = *dir_ / "session.pem";
  const std::string first = sClient(server.Port(), {"-servername", "shop.test", "-sess_out", session});
  ASSERT_NE(first.find("New, TLSv1.3"), std::string::npos) << first;
  const std::string again = sClient(server.Port(), {"-servername", "shop.test", "-sess_in", session});
  EXPECT_NE(again.find("Reused, TLSv1.3"), std::string::npos) << again;

  server.Provider().Replace(Cert());
  // The same saved session is offered a second time, now against a new certificate object.
  const std::string renewed = sClient(server.Port(), {"-servername", "shop.test", "-sess_in", session});
  EXPECT_NE(renewed.find("Reused, TLSv1.3"), std::string::npos) << renewed;
}

// The leaf certificate the server presents to a TLS client asking for name; null when the
// handshake fails.
X509Ptr presentedLeaf(int port, const char* name) {
  const int fd = connectTo(port);
  if (fd < 0) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, name);
  X509Ptr leaf(SSL_connect(ssl) == 1 ? SSL_get1_peer_certificate(ssl) : nullptr);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return leaf;
}

// Certificates come and go (renewals, a name's key kinds): each handshake presents the one the
// provider gave, also when a new certificate object lives where an ended one did.
TEST_F(TlsAcceptorTest, EachHandshakePresentsTheCertificateItWasGiven) {
  Server server(Cert());
  for (int round = 0; round < 8; ++round) {
    // The old certificate ends before the new one is made, so the new one may well take its place.
    server.Provider().Replace(nullptr);
    auto made = CertifiedKey::FromPEM(round % 2 == 0 ? pki_->rsa_pem : pki_->ecdsa_pem);
    ASSERT_TRUE(made.ok());
    const X509Ptr expected(X509_dup(made.value()->Leaf()));
    server.Provider().Replace(std::move(made).value());  // the provider holds the only reference
    for (int again = 0; again < 2; ++again) {
      const X509Ptr leaf = presentedLeaf(server.Port(), "shop.test");
      ASSERT_TRUE(leaf) << round;
      EXPECT_EQ(X509_cmp(leaf.get(), expected.get()), 0) << "round " << round << ", handshake " << again;
    }
  }
}

// Two acceptors serving one certificate object each keep their own settings (here: the order of
// application protocols).
TEST_F(TlsAcceptorTest, AcceptorsSharingACertificateKeepTheirOwnSettings) {
  const CertifiedKeyPtr cert = Cert();
  Server h2First(cert, TlsAcceptorSettings{.alpn = {"h2", "http/1.1"}});
  Server h1First(cert, TlsAcceptorSettings{.alpn = {"http/1.1", "h2"}});
  for (int i = 0; i < 2; ++i) {
    const std::string a = sClient(h2First.Port(), {"-servername", "shop.test", "-alpn", "h2,http/1.1"});
    EXPECT_NE(a.find("alpn=h2\n"), std::string::npos) << a;
    const std::string b = sClient(h1First.Port(), {"-servername", "shop.test", "-alpn", "h2,http/1.1"});
    EXPECT_NE(b.find("alpn=http/1.1\n"), std::string::npos) << b;
  }
}

// The handshake runs over bytes that were read before it: a ClientHello cut into two records,
// sent in two TCP segments apart in time, must still complete.
TEST_F(TlsAcceptorTest, HelloSplitOverRecordsAndSegmentsCompletes) {
  Server server(Cert());
  const int relay = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(relay, 1), 0);
  ::getsockname(relay, reinterpret_cast<sockaddr*>(&addr), &len);
  const int relayPort = ntohs(addr.sin_port);

  // Between s_client and the server: re-frames the first record, then copies both ways.
  std::thread relayThread([&] {
    // The time limit lets this thread end, and the join below return, even if the client never
    // connects.
    pollfd p{relay, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    const int client = ::accept4(relay, nullptr, nullptr, SOCK_CLOEXEC);
    const int upstream = connectTo(server.Port());
    // Turns off the delay that could merge the small sends below into one segment.
    int one = 1;
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string first;
    // Reads until the first record is whole: a 5-byte header whose last two bytes hold the body
    // length, high byte first. Length bytes 0x01 0x02 mean 258, so 263 bytes are needed. The size
    // check comes first so that the length bytes exist before they are read.
    while (first.size() < 5 ||
           first.size() < 5 + size_t((static_cast<uint8_t>(first[3]) << 8) | static_cast<uint8_t>(first[4]))) {
      char buf[4096];
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      first.append(buf, static_cast<size_t>(n));
    }
    const size_t bodyLen = (static_cast<uint8_t>(first[3]) << 8) | static_cast<uint8_t>(first[4]);
    const std::string body = first.substr(5, bodyLen), rest = first.substr(5 + bodyLen);
    // Keeps the first three header bytes and writes a new length for the payload: 300 bytes become
    // 0x01 0x2c.
    auto record = [&](const std::string& payload) {
      return first.substr(0, 3) + static_cast<char>(payload.size() >> 8) + static_cast<char>(payload.size() & 0xff) +
             payload;
    };
    // A 300-byte body is cut into 100 and 200 bytes, giving records of 105 and 205 bytes with
    // their headers.
    const size_t cut = body.size() / 3;
    const std::string one1 = record(body.substr(0, cut)), two = record(body.substr(cut));
    sendAll(upstream, one1.substr(0, 3));  // even the first record header comes in pieces
    std::this_thread::sleep_for(30ms);
    // Ends 7 bytes into the second record, past its header but inside its payload. With the
    // 300-byte body, the three sends carry 3, 109 and 198 bytes, the last followed by anything the
    // client had sent after its first record.
    sendAll(upstream, one1.substr(3) + two.substr(0, 7));
    std::this_thread::sleep_for(30ms);
    sendAll(upstream, two.substr(7) + rest);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (::poll(fds, 2, 10000) > 0) {
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read too, so that they show up as a read of 0 or less and end
        // the loop.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[16384];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0)
          closed = true;
        else
          sendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
      // Left only after both sides had their turn, so bytes that the other side had ready in this
      // round are still passed on.
      if (closed) break;
    }
    ::close(client);
    ::close(upstream);
  });
  const std::string out = sClient(relayPort, {"-servername", "shop.test", "-alpn", "h2"});
  // The thread uses locals of this test by reference, so it must end before they go and before the
  // listening socket is closed.
  relayThread.join();
  ::close(relay);
  EXPECT_NE(out.find("alpn=h2\n"), std::string::npos) << out << server.Log().Text();
}

// A ClientHello larger than the first read (here by a long ALPN list, as some clients send with
// large key shares) is read whole, across the room's growth, before the handshake runs over it.
TEST_F(TlsAcceptorTest, HelloLargerThanTheFirstReadCompletes) {
  Server server(Cert());
  std::string alpn;
  for (int i = 0; i < 40; ++i) alpn += "x-" + std::to_string(i) + std::string(200, 'p') + ",";
  alpn += "h2";  // the only one the server knows: it must have seen the very end of the list
  const std::string out = sClient(server.Port(), {"-servername", "shop.test", "-alpn", alpn});
  EXPECT_NE(out.find("alpn=h2\n"), std::string::npos) << out << server.Log().Text();
}

// The certificate lookup suspends only its own connection: while the lookup for one name waits,
// another handshake on the same (single) worker thread completes.
TEST_F(TlsAcceptorTest, WaitingLookupDoesNotHoldOtherConnections) {
  Server server(Cert());
  // Runs apart because sClient blocks until the server closes. The future is declared after
  // server, so if an assertion returns early, its destructor waits for the client while the server
  // still exists.
  auto slow = std::async(std::launch::async, [&] { return sClient(server.Port(), {"-servername", "slow.test"}); });
  // Waits up to about 10 s for the lookup to begin; otherwise the fast client might finish before
  // the slow one had reached it.
  for (int i = 0; i < 1000 && server.Provider().Waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.Provider().Waiting(), 1);

  const std::string fast = sClient(server.Port(), {"-servername", "shop.test", "-alpn", "h2"});
  EXPECT_NE(fast.find("alpn=h2\n"), std::string::npos) << fast;
  // A zero wait only asks for the state: the slow client must still be held after the fast one is
  // done.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);

  server.Post([&] { server.Provider().Release(); });
  const std::string late = slow.get();
  // The released handshake completes normally. This client offered no ALPN, so the protocol is
  // empty.
  EXPECT_NE(late.find("alpn=\n"), std::string::npos) << late;
}

// A client that stalls anywhere in its part of the handshake is closed when its time is up, with
// one log line. The time is shortened here; the engine's is 10 s.
TEST_F(TlsAcceptorTest, HandshakeTimeOutClosesClientsThatStall) {
  constexpr auto kTimeout = 400ms;
  Server server(Cert(), TlsAcceptorSettings{.handshake_timeout = kTimeout});
  const std::string hello = clientHello("shop.test");
  ASSERT_GT(hello.size(), 100u);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"silent", ""},
      {"inside the record header", hello.substr(0, 3)},
      {"inside the ClientHello", hello.substr(0, hello.size() / 2)},
      {"after the ClientHello (never sends its Finished)", hello},
  };
  for (const auto& c : cases) {
    const int fd = connectTo(server.Port());
    ASSERT_GE(fd, 0);
    const int port = localPort(fd);
    const auto start = std::chrono::steady_clock::now();
    sendAll(fd, c.bytes);
    const Closed closed = waitForClose(fd, start);
    ::close(fd);
    EXPECT_TRUE(closed.closed) << c.what;
    EXPECT_GE(closed.after, kTimeout) << c.what;
    EXPECT_TRUE(server.Log().WaitFor(handshakeErrorFrom(port) + "i/o timeout\n")) << c.what << "\n"
                                                                                  << server.Log().Text();
  }
}

// The wait for the certificate does not count against the client: a lookup that takes longer than
// the client's whole time leaves the handshake to complete. The client's own part after it is
// still timed.
TEST_F(TlsAcceptorTest, HandshakeTimeOutLeavesOutTheWaitForTheCertificate) {
  constexpr auto kTimeout = 400ms;
  Server server(Cert(), TlsAcceptorSettings{.handshake_timeout = kTimeout});

  auto slow = std::async(std::launch::async, [&] { return sClient(server.Port(), {"-servername", "slow.test"}); });
  for (int i = 0; i < 1000 && server.Provider().Waiting() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.Provider().Waiting(), 1);
  // Raw: a ClientHello, then silence.
  const int fd = connectTo(server.Port());
  ASSERT_GE(fd, 0);
  const int port = localPort(fd);
  sendAll(fd, clientHello("slow.test"));
  for (int i = 0; i < 1000 && server.Provider().Waiting() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.Provider().Waiting(), 2);

  // Well past the time-out, with both still waiting for their certificate.
  std::this_thread::sleep_for(3 * kTimeout);
  EXPECT_EQ(server.Log().Text().find("i/o timeout"), std::string::npos) << server.Log().Text();
  const auto released = std::chrono::steady_clock::now();
  server.Post([&] { server.Provider().Release(); });

  const std::string out = slow.get();
  EXPECT_NE(out.find("alpn=\n"), std::string::npos) << out << server.Log().Text();
  // The silent one has the rest of its time, and then no more.
  const Closed closed = waitForClose(fd, released);
  ::close(fd);
  EXPECT_TRUE(closed.closed);
  EXPECT_TRUE(server.Log().WaitFor(handshakeErrorFrom(port) + "i/o timeout\n")) << server.Log().Text();
  EXPECT_EQ(server.Log().Text().find("i/o timeout"), server.Log().Text().rfind("i/o timeout")) << server.Log().Text();
}

}  // namespace
}  // namespace velanx::platform::net
