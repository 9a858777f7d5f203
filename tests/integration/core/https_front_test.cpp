// The HTTPS front and the redirector in-process, on loopback ports, with a test CA's certificates
// pre-seeded in the cache and real clients (curl, openssl s_client, raw sockets).
#include "core/https_front.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "core/redirector.h"
#include "platform/http/h1/http1_server.h"
#include "platform/log/logger.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace velanx::core {
namespace {

using velanx::testing::ProcessResult;
using velanx::testing::TempDir;
using velanx::testing::WriteFile;

// Collects log records in memory for the tests to search. The lock is needed because server
// threads write while the test thread reads.
class LogCapture final : public platform::log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    // Cuts a 20-character prefix so that the text begins with the message itself; the patterns
    // below rely on a client address directly following a newline. A record shorter than 20
    // characters would make `substr` throw.
    text_ += record.substr(20);
  }
  // Returns a copy, so the caller can search it without holding the lock while more records
  // arrive.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Sends back the host, target and X-Forwarded-For it received, which lets a test read from curl's
// output what the front actually forwarded.
class EchoHandler final : public platform::http::Handler {
 public:
  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override {
    const std::string text =
        "host=" + r.host + " target=" + r.target + " xff=" + std::string(r.header.Get("X-Forwarded-For")) + "\n";
    (void)co_await w.Write(text);
  }
};

// One engine-like set-up shared by the tests of this file: the table, the front on a free port,
// the redirector on another.
class FrontTest : public ::testing::Test {
 protected:
  // Runs once for FrontTest and once more for the derived FrontProtocolTest suite, so each suite
  // starts with its own table, log and ports, while tests within a suite share theirs.
  static void SetUpTestSuite() {
    log_ = std::make_shared<LogCapture>();
    // The capture goes in before any server starts, so that their first records are caught too.
    platform::log::Std().SetOutput(log_);
    dir_ = new TempDir();
    pki_ = new velanx::testing::TestPki(velanx::testing::MakeTestPki(
        *dir_, {"a.example", "gone.example", "upper.example", "b.example", "fwd.example", "dead.example"}));
    ::mkdir((*dir_ / "certs").c_str(), 0700);
    // One ECDSA and one RSA certificate, issued for all these names, are stored under each name,
    // so a handshake can pick either kind from the cache.
    for (const char* name :
         {"a.example", "gone.example", "upper.example", "b.example", "fwd.example", "dead.example"}) {
      WriteFile(*dir_ / ("certs/" + std::string(name) + "+ecdsa.pem"), pki_->ecdsa_pem);
      WriteFile(*dir_ / ("certs/" + std::string(name) + "+rsa.pem"), pki_->rsa_pem);
    }
    server_ = NewCoreServerWithConfigLoaded(dir_->path()).release();
    // An entry is a domain and a local port. Ports 1 and 0 have no service behind them, and the
    // capital in `Upper.example` is deliberate, for the handshake test. `fwd.example` follows once
    // its port is known.
    for (const char* add : {"a.example 1", "gone.example 1", "Upper.example 1", "dead.example 0"}) {
      HandleAddTargetRequest(*server_, add);
    }
    pool_ = new platform::net::WorkerPool(2);

    // A local service that tells what it received.
    auto backend = platform::net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(backend.ok());
    // The fixture now owns this listener and deletes it in teardown, after the thread serving it
    // has been joined.
    backendListener_ = backend.value().release();
    HandleAddTargetRequest(*server_, "fwd.example " + std::to_string(backendListener_->Port()));
    backendThread_ = new std::thread([] { (void)platform::http::ServePlainHTTP(*backendListener_, *pool_, echo_); });

    // Both callbacks refer to these locals, so this function must not return before the two waits
    // at its end. The waits also guarantee that the listener pointers are set before a test reads
    // them.
    std::promise<void> ready, readyRedirect;
    HttpsFrontSettings settings;
    settings.listen_address = "127.0.0.1:0";
    settings.cert_dir = *dir_ / "certs";
    settings.pool = pool_;
    settings.on_listening = [&ready](platform::net::Listener& l) {
      httpsListener_ = &l;
      ready.set_value();
    };
    // Captures a copy of the settings, since the local one is gone when set-up returns and the
    // thread runs on.
    front_ = new std::thread([settings] { StartHTTPSServer(*server_, settings); });
    redirector_ = new std::thread([&readyRedirect] {
      httpToHttpsRedirector(*pool_, "127.0.0.1:0", [&readyRedirect](platform::net::Listener& l) {
        httpListener_ = &l;
        readyRedirect.set_value();
      });
    });
    ready.get_future().wait();
    readyRedirect.get_future().wait();
  }

  // The order matters: closing a listener lets its serving thread finish, the threads are joined
  // before the pool stops, and the objects they use are deleted last. The logger then gets a sink
  // on descriptor 2 in place of the capture.
  static void TearDownTestSuite() {
    backendListener_->Close();
    backendThread_->join();
    delete backendThread_;
    delete backendListener_;
    httpsListener_->Close();
    httpListener_->Close();
    front_->join();
    redirector_->join();
    pool_->Stop();
    delete front_;
    delete redirector_;
    delete pool_;
    delete server_;
    delete pki_;
    delete dir_;
    platform::log::Std().SetOutput(std::make_shared<platform::log::FdSink>(2));
  }

  static std::string HttpsPort() { return std::to_string(httpsListener_->Port()); }
  static std::string HttpPort() { return std::to_string(httpListener_->Port()); }

  // curl against the front, resolving every test name to 127.0.0.1; headers and body on stdout.
  static ProcessResult Curl(const std::string& sni, std::vector<std::string> extra) {
    // `-D -` prints the response headers to stdout ahead of the body, which is why tests can match
    // the start of the output against a status line and its end against the body.
    std::vector<std::string> argv{"curl",     "-sS",         "-D",        "-",
                                  "--cacert", pki_->ca_file, "--resolve", sni + ":" + HttpsPort() + ":127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return velanx::testing::Run(argv);
  }
  // The port has to be the one given to `--resolve` in Curl, because curl applies such an entry
  // only to that exact host and port.
  static std::string Url(const std::string& sni, const std::string& path) {
    return "https://" + sni + ":" + HttpsPort() + path;
  }
  // Raw bytes to the redirector; everything it sends back until it closes.
  static std::string RawHttp(const std::string& request) {
    // The request travels as bash's `$0` and is printed with `%s`, so percent signs and
    // backslashes in it are sent unchanged. `timeout 2` ends the read if the connection stays
    // open.
    const ProcessResult r = velanx::testing::Run(
        {"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + HttpPort() + "; printf '%s' \"$0\" >&3; timeout 2 cat <&3",
         request});
    return r.out;
  }
  // Waits until the log holds text (records are written as connections end).
  static bool LogHas(const std::string& text) {
    // 200 tries with 10 ms between them give a record about two seconds to appear.
    for (int i = 0; i < 200; ++i) {
      if (log_->text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static inline EchoHandler echo_;
  static inline platform::net::Listener* backendListener_;
  static inline std::thread* backendThread_;
  static inline std::shared_ptr<LogCapture> log_;
  static inline TempDir* dir_;
  static inline velanx::testing::TestPki* pki_;
  static inline CoreServer* server_;
  static inline platform::net::WorkerPool* pool_;
  static inline std::thread* front_;
  static inline std::thread* redirector_;
  // These two are borrowed: the servers' callbacks set them, and teardown closes but does not
  // delete them.
  static inline platform::net::Listener* httpsListener_;
  static inline platform::net::Listener* httpListener_;
};

// The tests of what a request gets run over HTTP/1.1 and over HTTP/2 (ALPN "h2").
class FrontProtocolTest : public FrontTest, public ::testing::WithParamInterface<std::string> {
 protected:
  bool Http2() const { return GetParam() == "h2"; }
  ProcessResult CurlOver(const std::string& sni, std::vector<std::string> extra) const {
    extra.insert(extra.begin(), Http2() ? "--http2" : "--http1.1");
    return Curl(sni, extra);
  }
  // The status line as curl prints it, which also shows which protocol was spoken.
  std::string StatusLine(int code, const std::string& reason) const {
    // HTTP/2 has no reason phrase, and curl leaves a space after the code: 404 gives "HTTP/2 404
    // \r\n" against "HTTP/1.1 404 Not Found\r\n".
    return Http2() ? "HTTP/2 " + std::to_string(code) + " \r\n"
                   : "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  }
  // A header line; HTTP/2 names are lower case.
  std::string Field(std::string name, const std::string& value) const {
    if (Http2()) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The line breaks on both sides make a search match a whole header line, not part of a longer
    // name or value.
    return "\r\n" + name + ": " + value + "\r\n";
  }
};

// The parameter itself becomes the test's name suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Protocols, FrontProtocolTest, ::testing::Values("http1", "h2"),
                         [](const auto& info) { return info.param; });

// The handshake uses the mapped `a.example` and succeeds; only the Host field names an unknown
// domain, so the 404 comes from routing the request.
TEST_P(FrontProtocolTest, UnknownHostGets404InThePlainErrorFormAndAnAccessLine) {
  const auto r = CurlOver("a.example", {"-H", "Host: nope.example", Url("a.example", "/x?lang=en")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(StatusLine(404, "Not Found"))) << r.out;
  EXPECT_NE(r.out.find(Field("Content-Type", "text/plain; charset=utf-8")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(Field("X-Content-Type-Options", "nosniff")), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\nDomain Not Recognized\n")) << r.out;
  // Waits for the line first, so that the stricter pattern after it, which also checks the
  // client's address and port, can read the log once.
  EXPECT_TRUE(LogHas(" nope.example GET /x?lang=en\n"));
  EXPECT_TRUE(std::regex_search(log_->text(), std::regex(R"(\n127\.0\.0\.1:\d+ nope\.example GET /x\?lang=en\n)")))
      << log_->text();
}

TEST_P(FrontProtocolTest, MappedHostIsForwardedToItsLocalService) {
  const auto r = CurlOver(
      "fwd.example", {"-H", "Host: fwd.example", "-H", "X-Forwarded-For: 203.0.113.9", Url("fwd.example", "/p/q?x=1")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(StatusLine(200, "OK"))) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\nhost=fwd.example target=/p/q?x=1 xff=203.0.113.9, 127.0.0.1\n")) << r.out;
  EXPECT_TRUE(LogHas(" fwd.example GET /p/q?x=1\n"));
}

TEST_P(FrontProtocolTest, UnreachableServiceGives502WithTheProxyErrorThenTheAccessLine) {
  const auto r = CurlOver("dead.example", {"-H", "Host: dead.example", Url("dead.example", "/down")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(StatusLine(502, "Bad Gateway"))) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\n")) << "empty body: " << r.out;
  // Must hold before the log is copied: once the access line is there, the proxy error that
  // precedes it can be looked up in the same copy.
  ASSERT_TRUE(LogHas(" dead.example GET /down\n"));
  const std::string log = log_->text();
  const size_t proxyError = log.find("http: proxy error: ");
  EXPECT_NE(proxyError, std::string::npos) << log;
  EXPECT_LT(proxyError, log.find(" dead.example GET /down\n")) << log;
}

TEST_P(FrontProtocolTest, HostIsComparedByteForByte) {
  // A mapped domain with the port that curl appends, or in other letter case, is not that domain.
  for (const std::string& host : {"a.example:" + HttpsPort(), std::string("A.example")}) {
    // The name in the handshake stays `a.example`, so a 404 can be due only to the Host value.
    const auto r =
        CurlOver("a.example", {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: " + host, Url("a.example", "/")});
    EXPECT_TRUE(r.out.ends_with("404")) << host << ": " << r.out << r.err;
  }
}

// HTTP/1.1's absolute form names the host in the target, which then stands in for the Host field:
// the request is routed and forwarded by it, and the access line names it.
TEST_F(FrontTest, AnAbsoluteFormTargetIsRoutedByItsAuthority) {
  // `--request-target` puts the full URL on the request line, while the connection and the Host
  // field still name `a.example`.
  auto r = Curl("a.example", {"--http1.1", "--request-target", "https://fwd.example/abs?x=1", "-H", "Host: a.example",
                              Url("a.example", "/")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
  // The service receives the path form `/abs?x=1`, whereas the access line keeps the target as the
  // client wrote it.
  EXPECT_TRUE(r.out.ends_with("\r\n\r\nhost=fwd.example target=/abs?x=1 xff=127.0.0.1\n")) << r.out;
  EXPECT_TRUE(LogHas(" fwd.example GET https://fwd.example/abs?x=1\n")) << log_->text();

  // A mapped Host does not route a target that names an unmapped host.
  r = Curl("fwd.example", {"--http1.1", "--request-target", "http://nope.example/x", "-H", "Host: fwd.example",
                           Url("fwd.example", "/")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 404 Not Found\r\n")) << r.out;
  EXPECT_TRUE(LogHas(" nope.example GET http://nope.example/x\n")) << log_->text();
}

TEST_F(FrontTest, HandshakeNamesAreCheckedAgainstTheTable) {
  // Capital letters in the client's name are lowered before the table is asked.
  const auto upper = velanx::testing::Run({"bash", "-c",
                                           "echo | openssl s_client -connect 127.0.0.1:" + HttpsPort() +
                                               " -servername A.EXAMPLE -CAfile " + pki_->ca_file + " 2>&1"});
  EXPECT_NE(upper.out.find("Verify return code: 0 (ok)"), std::string::npos) << upper.out;

  // A table entry written with capitals never admits the lowered name; no name at all fails too.
  const auto capital = Curl("upper.example", {Url("upper.example", "/")});
  EXPECT_NE(capital.status, 0);
  EXPECT_TRUE(LogHas(": Unknown Domain: upper.example\n")) << log_->text();
  // curl sends no server name for an IP address, and `-k` rules out certificate checking as the
  // cause of the failure.
  const auto noName = velanx::testing::Run({"curl", "-sS", "-k", "https://127.0.0.1:" + HttpsPort() + "/"});
  EXPECT_NE(noName.status, 0);
  // The line may follow the alert that ended curl by a moment.
  EXPECT_TRUE(LogHas(": missing server name\n")) << log_->text();
  EXPECT_TRUE(std::regex_search(
      log_->text(), std::regex(R"(http: TLS handshake error from 127\.0\.0\.1:\d+: missing server name\n)")))
      << log_->text();
}

// Each case offers a protocol and suites and compares what was negotiated. The key size tells
// which certificate was served: 256 bits for the ECDSA one, 2048 for the RSA one.
TEST_F(FrontTest, Tls12GetsForwardSecretAeadSuitesOnlyInTheServersOrder) {
  struct Case {
    std::string offer;  // s_client's protocol and suite options
    std::string want;   // "<suite> <public key bits>", or empty for a refused handshake
  } cases[] = {
      // No static-RSA key exchange, no CBC, nothing before TLS 1.2.
      {"-tls1_2 -cipher AES128-GCM-SHA256", ""},
      {"-tls1_2 -cipher AES256-SHA256", ""},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", ""},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", ""},
      // ECDSA offered only with a suite the server does not enable: the RSA certificate serves.
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-CCM", "ECDHE-RSA-AES128-GCM-SHA256 2048"},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256", "ECDHE-RSA-AES256-GCM-SHA384 2048"},
      // The server's order, whatever the client's...
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256 256"},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256 2048"},
      // ...but a client that puts ChaCha20 first (no AES in hardware) keeps it.
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-CHACHA20-POLY1305 256"},
      {"-tls1_3", "TLS_AES_128_GCM_SHA256 256"},
  };
  for (const Case& c : cases) {
    // sed keeps the suite name and the key size, and paste joins them with a space, as in
    // "ECDHE-RSA-AES128-GCM-SHA256 2048". A refused handshake matches neither pattern and leaves
    // just paste's newline.
    const auto r = velanx::testing::Run({"bash", "-c",
                                         "echo | openssl s_client -connect 127.0.0.1:" + HttpsPort() +
                                             " -servername a.example -CAfile " + pki_->ca_file + " " + c.offer +
                                             " 2>&1 | sed -n 's/^New, TLSv1\\.[23], Cipher is //p; "
                                             "s/^Server public key is \\([0-9]*\\) bit$/\\1/p' | paste -sd ' '"});
    EXPECT_EQ(r.out, c.want + "\n") << c.offer;
  }
}

TEST_F(FrontTest, RemovedDomainIsRefusedAtOnceThoughItsCertificateIsCached) {
  // Shows that the handshake works while the domain is mapped: the unmapped Host `other` then gets
  // its 404.
  const auto before =
      Curl("gone.example", {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: other", Url("gone.example", "/")});
  // The response headers are printed too, even with the body discarded, so the code is the last
  // three characters.
  EXPECT_EQ(before.out.substr(before.out.size() - 3), "404") << before.err;
  // The entry stays removed for the rest of the suite, so no other FrontTest test may depend on
  // `gone.example`.
  HandleRemoveTargetRequest(*server_, "gone.example");
  const auto after = Curl("gone.example", {Url("gone.example", "/")});
  EXPECT_NE(after.status, 0);
  EXPECT_TRUE(LogHas(": Unknown Domain: gone.example\n")) << log_->text();
}

TEST_P(FrontProtocolTest, OptionsStarIsAnsweredByTheServerWithoutAnAccessLine) {
  const auto r = CurlOver("a.example",
                          {"-X", "OPTIONS", "--request-target", "*", "-H", "Host: star.example", Url("a.example", "")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(StatusLine(200, "OK"))) << r.out;
  EXPECT_NE(r.out.find(Field("Content-Length", "0")), std::string::npos) << r.out;
  // An absent line cannot be waited for, so a late one gets 100 ms to show up. The check means
  // something because no other test uses `star.example`.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_->text().find("star.example"), std::string::npos);
}

TEST_F(FrontTest, PlainHttpOnTheTlsPortGetsTheFixedReply) {
  const auto r = velanx::testing::Run({"curl", "-sS", "-D", "-", "http://127.0.0.1:" + HttpsPort() + "/"});
  // Compares the complete output, headers and body, so an added header would fail the test.
  EXPECT_EQ(r.out, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(LogHas(": client sent an HTTP request to an HTTPS server\n"));
}

// Sends raw requests, since several of these are ones a normal client would tidy up first.
// `unmapped.example` is redirected like the others, without being in the table, and an unclean
// path is redirected to its cleaned form on the same host: `/a/../b?q=1` to `/b?q=1`.
TEST_F(FrontTest, RedirectorSendsEveryRequestToHttps) {
  struct Case {
    std::string name, request, reply;
  } cases[] = {
      {"GET", "GET /a?b=1 HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://shop.example/a?b=1\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"},
      {"HEAD", "HEAD /a HTTP/1.1\r\nHost: shop.example:8080\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://shop.example:8080/a\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"},
      {"POST", "POST /form HTTP/1.1\r\nHost: unmapped.example\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://unmapped.example/form\r\n"},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: https:///x\r\n"},
      {"unclean path", "GET /a/../b?q=1 HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /b?q=1\r\n"},
      {"non-ASCII", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://shop.example/caf%c3%a9\r\n"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET *", "GET * HTTP/1.1\r\nHost: shop.example\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = RawHttp(c.request);
    // Compares only the beginning, because further headers may follow; bodies and absent headers
    // are checked separately below.
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.name << ":\n" << reply;
    // The body starts after the four characters of the blank line that ends the headers.
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    if (c.name == "GET") {
      EXPECT_EQ(body, "<a href=\"https://shop.example/a?b=1\">Temporary Redirect</a>.\n\n");
    } else if (c.name == "HEAD" || c.name == "POST") {
      EXPECT_EQ(body, "") << c.name;
    }
    // The prefix for POST stops after Location, so it could not reveal a Content-Type; unlike GET
    // and HEAD, POST must not get one.
    if (c.name == "POST") {
      EXPECT_EQ(reply.find("Content-Type"), std::string::npos) << reply;
    }
    // This request did not ask for the connection to be closed, so the header shows that the
    // server decided to close it after the 400.
    if (c.name == "GET *") {
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    }
  }
}

}  // namespace
}  // namespace velanx::core
