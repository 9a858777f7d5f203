// The HTTP/1.1 connection server on a real loopback socket, driven by curl and by raw bytes.
#include "platform/http/h1/http1_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/http/http_test_support.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PlainServer;
using testing::RawClient;

// What the test and the handlers share.
struct Shared {
  std::atomic<int> routed{0};
  std::atomic<int> released{0};  // steps the test has allowed a waiting handler to take
  std::atomic<int> waiting{0};   // handlers that have begun waiting for something
  std::mutex mu;
  std::vector<std::string> done;  // "target status", from the request-done hook
  std::string outcome;            // what the last handler that records one saw

  void Record(std::string what) {
    std::lock_guard lock(mu);
    outcome = std::move(what);
  }
  std::string Outcome() {
    std::lock_guard lock(mu);
    return outcome;
  }
};

// Polls until the condition holds, for at most `limit`; whether it did.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits (polling, on the handler's own thread) until the test has released step n.
asio::awaitable<bool> waitForRelease(Shared* shared, int n) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000; ++i) {
    if (shared->released.load() >= n) co_return true;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return false;
}

asio::awaitable<void> serveInfo(ResponseWriter& w, Request& r) {
  // Built before the co_await: g++ 12 mishandles non-trivial temporaries inside one.
  std::string info = r.method + "|" + r.target + "|" + r.host + "|" + std::to_string(r.version) + "|";
  info += r.remote_addr.rfind("127.0.0.1:", 0) == 0 ? "local" : r.remote_addr;
  info += "|";
  info += r.content_length ? std::to_string(*r.content_length) : "none";
  (void)co_await w.Write(info);
}

// Sends each piece of the request body back as soon as it arrives; request trailers come back
// as reply trailers.
asio::awaitable<void> serveEcho(ResponseWriter& w, Request& r) {
  char buf[4096];
  bool any = false;
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      w.Abort();
      co_return;
    }
    if (n.value() == 0) break;
    if (!any) w.Header().Set("Trailer", "X-Sum");
    any = true;
    // Results bound first: g++ 12 miscompiles a co_await inside an if condition.
    if (const Status st = co_await w.Write(std::string_view(buf, n.value())); !st) co_return;
    if (const Status st = co_await w.Flush(); !st) co_return;
  }
  for (const auto& f : r.body->Trailers()) w.Trailer().Add(f.name, f.value);
}

// n bytes of a repeating pattern in pieces of 7000, without any flush.
asio::awaitable<void> serveBig(ResponseWriter& w, Request& r) {
  const size_t n = std::stoul(r.target.substr(r.target.find('?') + 1));
  std::string piece;
  for (size_t sent = 0; sent < n; sent += piece.size()) {
    piece.clear();
    for (size_t i = sent; i < n && piece.size() < 7000; ++i) piece += static_cast<char>('a' + i % 26);
    if (const Status st = co_await w.Write(piece); !st) co_return;
  }
}

asio::awaitable<void> serveEvents(ResponseWriter& w, Request&, Shared* shared) {
  w.Header().Set("Content-Type", "text/event-stream");
  (void)co_await w.Write("data: 1\n\n");
  (void)co_await w.Flush();
  if (const bool released = co_await waitForRelease(shared, 1); !released) co_return;
  (void)co_await w.Write("data: 2\n\n");
  (void)co_await w.Flush();
}

asio::awaitable<void> serveAbort(ResponseWriter& w, Request& r) {
  if (r.target == "/abort/sized") w.Header().Set("Content-Length", "100");
  (void)co_await w.Write("0123456789");
  (void)co_await w.Flush();
  w.Abort();
}

asio::awaitable<void> serveStatus(ResponseWriter& w, Request& r) {
  const int code = std::stoi(r.target.substr(std::string_view("/status/").size()));
  w.WriteHeader(code);
  const Status st = co_await w.Write("body");
  if (!st) (void)co_await w.Finish();
}

asio::awaitable<void> serveTrailers(ResponseWriter& w, Request&) {
  w.Header().Set("Trailer", "X-Sum");
  (void)co_await w.Write("abc");
  w.Trailer().Set("X-Sum", "42");
}

// Takes over the connection and answers every byte in upper case until the client closes.
asio::awaitable<void> serveUpgrade(ResponseWriter& w, Request&) {
  w.Header().Set("Connection", "Upgrade");
  w.Header().Set("Upgrade", "shout");
  auto stream = co_await w.SwitchProtocols();
  if (!stream) co_return;
  char buf[1024];
  for (;;) {
    auto n = co_await stream.value()->ReadSome(buf);
    if (!n || n.value() == 0) break;
    std::string up(buf, n.value());
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const Status st = co_await stream.value()->Write(up); !st) break;
  }
}

// Reads the whole body, records "ok <size>" or the read's error, and answers only when the read
// succeeded.
asio::awaitable<void> serveBodyOutcome(ResponseWriter& w, Request& r, Shared* shared) {
  char buf[4096];
  size_t total = 0;
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      shared->Record(n.error().Message());
      co_return;
    }
    if (n.value() == 0) break;
    total += n.value();
  }
  shared->Record("ok " + std::to_string(total));
  (void)co_await w.Write("ok");
}

const char* failureName(BodyFailure f) {
  switch (f) {
    case BodyFailure::kNone:
      return "none";
    case BodyFailure::kMalformed:
      return "malformed";
    case BodyFailure::kGone:
      return "gone";
    case BodyFailure::kTimedOut:
      return "timed out";
  }
  return "?";
}

// Reads the whole body; records "ok <size>" or "<failure kind> after <size>: <error>".
asio::awaitable<void> serveBodyFailure(ResponseWriter& w, Request& r, Shared* shared) {
  char buf[4096];
  size_t total = 0;
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      shared->Record(std::string(failureName(r.body->Failure())) + " after " + std::to_string(total) + ": " +
                     n.error().Message());
      co_return;
    }
    if (n.value() == 0) break;
    total += n.value();
  }
  shared->Record("ok " + std::to_string(total));
  (void)co_await w.Write("ok");
}

// Chooses a status or writes a piece, with no flush, then aborts: nothing has gone out before the
// Abort. /held/sized declares 100 bytes, /held/status only chooses 503, /held/nothing does
// neither.
asio::awaitable<void> serveHeldAbort(ResponseWriter& w, Request& r) {
  if (r.target == "/held/sized") w.Header().Set("Content-Length", "100");
  if (r.target == "/held/status") {
    w.WriteHeader(503);
  } else if (r.target != "/held/nothing") {
    (void)co_await w.Write("0123456789");
  }
  w.Abort();
}

// Writes the number of bytes after '?' in 64 KiB pieces; records "ok" or the first failure.
asio::awaitable<void> serveStall(ResponseWriter& w, Request& r, Shared* shared) {
  const size_t n = std::stoul(r.target.substr(r.target.find('?') + 1));
  const std::string piece(64 * 1024, 'x');
  for (size_t sent = 0; sent < n; sent += piece.size()) {
    if (const Status st = co_await w.Write(piece); !st) {
      shared->Record(st.error().Message());
      co_return;
    }
  }
  shared->Record("ok");
}

// Waits longer than any of the server's time-outs, then answers.
asio::awaitable<void> serveSlow(ResponseWriter& w, Request&) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await w.Write("late");
}

// Reads the body to its end, then waits for its client to go away, for the milliseconds after
// '?' (20 s without). Records "gone" when woken by the departure, "stayed" when the wait ran out;
// answers "gone=0|1".
asio::awaitable<void> serveUntilGone(ResponseWriter& w, Request& r, Shared* shared) {
  char buf[4096];
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n || n.value() == 0) break;
  }
  const size_t q = r.target.find('?');
  const auto wait = q == std::string::npos ? 20000ms : std::chrono::milliseconds(std::stoul(r.target.substr(q + 1)));
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto bound = asio::bind_cancellation_slot(r.gone->Slot(), asio::as_tuple(asio::use_awaitable));
  shared->waiting++;
  if (!r.gone->Gone()) co_await timer.async_wait(bound);
  const bool gone = r.gone->Gone();
  shared->Record(gone ? "gone" : "stayed");
  const std::string answer = gone ? "gone=1" : "gone=0";
  (void)co_await w.Write(answer);
}

class TestHandler final : public Handler {
 public:
  explicit TestHandler(Shared& shared) : shared_(shared) {}

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    shared_.routed++;
    const std::string& t = r.target;
    if (t == "/hello") {
      (void)co_await w.Write("hello");
    } else if (t.rfind("/echo", 0) == 0) {
      co_await serveEcho(w, r);
    } else if (t.rfind("/big", 0) == 0) {
      co_await serveBig(w, r);
    } else if (t == "/events") {
      co_await serveEvents(w, r, &shared_);
    } else if (t.rfind("/abort", 0) == 0) {
      co_await serveAbort(w, r);
    } else if (t.rfind("/status/", 0) == 0) {
      co_await serveStatus(w, r);
    } else if (t == "/trailers") {
      co_await serveTrailers(w, r);
    } else if (t == "/upgrade") {
      co_await serveUpgrade(w, r);
    } else if (t == "/noread") {
      w.WriteHeader(413);
    } else if (t == "/body") {
      co_await serveBodyOutcome(w, r, &shared_);
    } else if (t == "/failure") {
      co_await serveBodyFailure(w, r, &shared_);
    } else if (t.rfind("/held/", 0) == 0) {
      co_await serveHeldAbort(w, r);
    } else if (t.rfind("/stall", 0) == 0) {
      co_await serveStall(w, r, &shared_);
    } else if (t == "/slow") {
      co_await serveSlow(w, r);
    } else if (t.rfind("/gone", 0) == 0) {
      co_await serveUntilGone(w, r, &shared_);
    } else if (t == "/sized") {
      w.Header().Set("Content-Length", "3");
      (void)co_await w.Write("abc");
    } else {
      co_await serveInfo(w, r);
    }
  }

 private:
  Shared& shared_;
};

class Http1ServerTest : public ::testing::Test {
 protected:
  static ServerOptions options(Shared* shared) {
    ServerOptions o;
    o.on_request_done = [shared](const Request& r, int status) {
      std::lock_guard lock(shared->mu);
      shared->done.push_back(r.target + " " + std::to_string(status));
    };
    return o;
  }
  std::vector<std::string> done() {
    std::lock_guard lock(shared_.mu);
    return shared_.done;
  }

  Shared shared_;
  TestHandler handler_{shared_};
  PlainServer server_{handler_, options(&shared_)};
};

testing::ProcessResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv, 30s);
}

TEST_F(Http1ServerTest, RequestFieldsReachTheHandler) {
  RawClient c(server_.Port());
  c.Send("GET /a/../b?x=%41 HTTP/1.1\r\nHost: Shop.Example:8080\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET|/a/../b?x=%41|Shop.Example:8080|11|local|0");
  // HTTP/1.0 may leave out Host; absolute-form targets arrive as sent, and name the host.
  c.Send("POST http://other/x HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok");
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST|http://other/x|other|10|local|2");
  EXPECT_EQ(r->header.Get("Connection"), "keep-alive");
}

TEST_F(Http1ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  RawClient c(server_.Port());
  c.Send(
      "GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
      "HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /noread HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n12345"
      "GET /three HTTP/1.1\r\nHost: h\r\n\r\n");
  auto one = c.ReadResponse();
  auto echo = c.ReadResponse();
  auto head = c.ReadResponse(/*head=*/true);
  auto noread = c.ReadResponse();
  auto three = c.ReadResponse();
  ASSERT_TRUE(one && echo && head && noread && three);
  EXPECT_EQ(one->body, "GET|/one|h|11|local|0");
  EXPECT_EQ(echo->body, "xyz");
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.Get("Content-Length"), "5");
  // The handler left its body unread; the server skipped it to reach the next request.
  EXPECT_EQ(noread->status, 413);
  EXPECT_EQ(three->body, "GET|/three|h|11|local|0");
  EXPECT_FALSE(three->header.Has("Connection"));
  EXPECT_FALSE(three->header.Get("Date").empty());
}

TEST_F(Http1ServerTest, CurlReusesTheConnection) {
  auto r = curl({"-v", server_.Url("/hello"), server_.Url("/hello")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hellohello");
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
}

TEST_F(Http1ServerTest, ConnectionCloseAndHttp10EndTheConnection) {
  {
    RawClient c(server_.Port());
    c.Send("GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.AtEnd());
  }
  {
    // HTTP/1.0 cannot take chunks: a reply of unknown length runs until the connection closes.
    RawClient c(server_.Port());
    c.Send("GET /big?40000 HTTP/1.0\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->header.Has("Transfer-Encoding"));
    EXPECT_FALSE(r->header.Has("Content-Length"));
    EXPECT_EQ(r->body.size(), 40000u);
  }
}

TEST_F(Http1ServerTest, ReplyFramingFollowsWhatTheHandlerKnows) {
  RawClient c(server_.Port());
  // Small and complete when the handler returns: the server counts it.
  c.Send("GET /big?100 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto small = c.ReadResponse();
  // Larger than the reply buffer: chunks.
  c.Send("GET /big?100000 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto large = c.ReadResponse();
  // Declared by the handler.
  c.Send("GET /sized HTTP/1.1\r\nHost: h\r\n\r\n");
  auto sized = c.ReadResponse();
  ASSERT_TRUE(small && large && sized);
  EXPECT_EQ(small->header.Get("Content-Length"), "100");
  EXPECT_FALSE(small->chunked);
  EXPECT_TRUE(large->chunked);
  EXPECT_FALSE(large->header.Has("Content-Length"));
  ASSERT_EQ(large->body.size(), 100000u);
  for (size_t i = 0; i < large->body.size(); ++i) {
    ASSERT_EQ(large->body[i], static_cast<char>('a' + i % 26)) << i;
  }
  EXPECT_EQ(sized->body, "abc");
}

TEST_F(Http1ServerTest, StatusesWithoutBody) {
  for (const char* code : {"204", "304", "101"}) {
    RawClient c(server_.Port());
    c.Send(std::string("GET /status/") + code + " HTTP/1.1\r\nHost: h\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(std::to_string(r->status), code);
    EXPECT_FALSE(r->header.Has("Content-Length")) << code;
    EXPECT_FALSE(r->header.Has("Transfer-Encoding")) << code;
    if (std::string(code) == "101") {
      // A switch the handler never took: nothing else can follow on the connection.
      EXPECT_TRUE(c.AtEnd());
    } else {
      auto next = c.ReadResponse();
      ASSERT_TRUE(next) << code;
      EXPECT_EQ(next->body, "hello") << code;
    }
  }
}

TEST_F(Http1ServerTest, ChunkedUploadIsStreamedBothWays) {
  RawClient c(server_.Port());
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  // The first piece comes back while the upload is still open.
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(c.ReadUntil("hello\r\n").value_or(""), "5\r\nhello\r\n");
  c.Send("6;ext=1\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n");
  EXPECT_EQ(c.ReadUntil(" world\r\n").value_or(""), "6\r\n world\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n").value_or(""), "0\r\nX-Sum: 11\r\n\r\n");
}

TEST_F(Http1ServerTest, LargeUploadThroughCurl) {
  testing::TempDir dir;
  std::string data;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) data += static_cast<char>(i * 7 % 251);
  testing::WriteFile(dir / "up", data);
  for (const char* mode : {"Transfer-Encoding: chunked", "X-Plain: 1"}) {
    auto r = curl({"--data-binary", "@" + (dir / "up"), "-H", mode, "-o", dir / "down", server_.Url("/echo")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testing::ReadFile(dir / "down") == data) << mode;
  }
}

TEST_F(Http1ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  auto r = curl({"-v", "-H", "Expect: 100-continue", "--data-binary", "payload", server_.Url("/echo")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "payload");
  EXPECT_NE(r.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.err;

  // A handler that does not read gets no 100 sent for it, and the connection cannot be reused.
  RawClient c(server_.Port());
  c.Send("POST /noread HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n");
  auto reply = c.ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->header.Get("Connection"), "close");
  EXPECT_TRUE(c.AtEnd());
}

TEST_F(Http1ServerTest, HeaderBlockUpToOneMebibyte) {
  const std::string line = "X-Fill: " + std::string(1000, 'f') + "\r\n";
  std::string fill;
  while (fill.size() + line.size() < 1000 * 1024) fill += line;
  {
    RawClient c(server_.Port());
    c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n" + fill + "\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    RawClient c(server_.Port());
    c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n" + fill + fill.substr(0, 60 * 1024) + "\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(c.AtEnd());
  }
}

TEST_F(Http1ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"garbage", "\x16\x03\x01 hello there\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad field name", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    RawClient client(server_.Port());
    client.Send(c.bytes);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(client.AtEnd()) << c.name;
  }
  EXPECT_EQ(shared_.routed.load(), 0);
  RawClient c(server_.Port());
  c.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.ReadToEnd(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 45\r\n\r\n400 Bad Request: missing required Host header");
}

TEST_F(Http1ServerTest, AnAbsoluteFormTargetNamesTheHost) {
  struct Case {
    const char* name;
    std::string target;
    std::string host;  // what the handler gets as Request::host; empty: refused with 400
  };
  const Case cases[] = {
      {"in place of the Host field", "http://a.example/x?y=1", "a.example"},
      {"https, a port, letters as sent", "HTTPS://A.Example:8443/", "A.Example:8443"},
      {"no path", "http://a.example", "a.example"},
      {"a query without a path", "http://a.example?q=1", "a.example"},
      {"an IP literal", "http://[2001:db8::1]:8080/p", "[2001:db8::1]:8080"},
      {"another scheme", "ftp://a.example/x", ""},
      {"no slashes", "http:a.example/x", ""},
      {"an empty host", "http:///x", ""},
      {"user information", "http://user@a.example/x", ""},
      {"a port that is not a number", "http://a.example:8o/x", ""},
      {"authority form outside CONNECT", "a.example:443", ""},
  };
  for (const Case& c : cases) {
    RawClient client(server_.Port());
    client.Send("GET " + c.target + " HTTP/1.1\r\nHost: b.example\r\n\r\n");
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    if (c.host.empty()) {
      EXPECT_EQ(r->status, 400) << c.name;
      EXPECT_EQ(r->body, "400 Bad Request: invalid request target") << c.name;
      EXPECT_TRUE(client.AtEnd()) << c.name;
    } else {
      EXPECT_EQ(r->body, "GET|" + c.target + "|" + c.host + "|11|local|0") << c.name;
    }
  }
  // HTTP/1.1 still needs its Host field.
  RawClient client(server_.Port());
  client.Send("GET http://a.example/ HTTP/1.1\r\n\r\n");
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(Http1ServerTest, ACodingOtherThanChunkedIsNotImplemented) {
  struct Case {
    const char* name;
    std::string fields;
    int status;
  };
  const Case cases[] = {
      {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"identity before chunked", "Transfer-Encoding: identity, chunked\r\n", 501},
      {"over two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"identity alone", "Transfer-Encoding: identity\r\n", 400},
      {"no coding", "Transfer-Encoding: ,\r\n", 400},
  };
  for (const Case& c : cases) {
    RawClient client(server_.Port());
    client.Send("POST /failure HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n5\r\nhello\r\n0\r\n\r\n");
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(client.AtEnd()) << c.name;
  }
  EXPECT_EQ(shared_.routed.load(), 0);
  RawClient c(server_.Port());
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
  EXPECT_EQ(c.ReadToEnd(),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 48\r\n\r\n501 Not Implemented: unsupported transfer coding");
}

TEST_F(Http1ServerTest, ConnectIsRefusedWithoutCallingTheHandler) {
  const std::string refusal =
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE, PATCH\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 22\r\n\r\n"
      "405 Method Not Allowed";
  for (const std::string request :
       {"CONNECT lab.example:443 HTTP/1.1\r\nHost: lab.example:443\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\n\r\n",
        "CONNECT 192.0.2.1:22 HTTP/1.0\r\n\r\n"}) {
    RawClient c(server_.Port());
    c.Send(request);
    // Closed after the refusal: the request behind it is not served.
    EXPECT_EQ(c.ReadToEnd(), refusal);
  }
  EXPECT_EQ(shared_.routed.load(), 0);
  // No request-done call either: the next one is the only one.
  RawClient c(server_.Port());
  c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse());
  ASSERT_TRUE(eventually([&] { return !done().empty(); }));
  EXPECT_EQ(done(), std::vector<std::string>{"/hello 200"});
}

TEST_F(Http1ServerTest, AChunkedBodyWithBrokenFramingFailsAsMalformedAtOnce) {
  struct Case {
    const char* name;
    std::string body;     // sent after the head, in one write
    std::string outcome;  // what the handler's reads give, up to the end of this text
  };
  const std::string bad_chunk = "http: bad request body: bad chunk";
  const std::string bad_ending = "http: bad request body: bad line ending";
  const Case cases[] = {
      {"a bad chunk size", "zz\r\n", "malformed after 0: " + bad_chunk},
      {"a size past 64 bits", "3\r\nabc\r\n10000000000000000\r\n", "malformed after 3: " + bad_chunk},
      {"no CRLF after the data", "3\r\nabcXY", "malformed after 3: " + bad_chunk},
      // A lone LF where CRLF belongs: the parser on its own would wait for the line's end.
      {"a lone LF after the size", "5\nhello\n0\n\n", "malformed after 0: " + bad_ending},
      {"a lone LF after the last chunk", "3\r\nabc\r\n0\n\n", "malformed after 3: " + bad_ending},
      {"a lone LF in a trailer", "3\r\nabc\r\n0\r\nX-T: 1\n\n", "malformed after 3: " + bad_ending},
      // A chunk line without end cannot fill the connection's buffer.
      {"a chunk line past its bound", "5;" + std::string(5000, 'e'), "malformed after 0: " + bad_chunk},
      {"a long extension within the bound", "5;" + std::string(4000, 'e') + "\r\nhello\r\n0\r\n\r\n", "ok 5"},
      {"CRLF everywhere, with a trailer", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "ok 3"},
  };
  for (const Case& c : cases) {
    shared_.Record("");
    RawClient client(server_.Port());
    client.Send("POST /failure HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    // Far sooner than the body's time-out (a minute here).
    ASSERT_TRUE(eventually([&] { return !shared_.Outcome().empty(); })) << c.name;
    EXPECT_EQ(shared_.Outcome().substr(0, c.outcome.size()), c.outcome) << c.name << ": " << shared_.Outcome();
    if (c.outcome.starts_with("ok")) {
      auto r = client.ReadResponse();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->body, "ok") << c.name;
    } else {
      // Nothing of the request can be found after it: the connection ends with the reply.
      auto r = client.ReadResponse();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->header.Get("Connection"), "close") << c.name;
      EXPECT_TRUE(client.AtEnd()) << c.name;
    }
  }
  // A body that comes a byte at a time is looked at as it grows: every line still ends right.
  shared_.Record("");
  RawClient client(server_.Port());
  client.Send("POST /failure HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (const char b : std::string("5;e=1\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n")) {
    client.Send(std::string(1, b));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] { return !shared_.Outcome().empty(); }));
  EXPECT_EQ(shared_.Outcome(), "ok 21");
}

TEST_F(Http1ServerTest, BrokenChunkedBodyReachesTheHandlerAsAnError) {
  RawClient c(server_.Port());
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n");
  // The echo handler aborts when its read fails: the reply breaks off.
  const std::string got = c.ReadToEnd();
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
}

TEST_F(Http1ServerTest, OptionsStarIsAnsweredByTheServer) {
  RawClient c(server_.Port());
  c.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
  EXPECT_EQ(shared_.routed.load(), 1);
  // The hook runs after the reply went out, so the client may see the reply first.
  for (int i = 0; i < 500 && done().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done(), std::vector<std::string>{"/hello 200"});
}

TEST_F(Http1ServerTest, EventStreamPiecesArriveBeforeTheNextIsWritten) {
  RawClient c(server_.Port());
  c.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_TRUE(c.ReadUntil("data: 1\n\n\r\n"));
  shared_.released = 1;  // only now may the handler write the second event
  EXPECT_TRUE(c.ReadUntil("data: 2\n\n\r\n"));
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n").value_or(""), "0\r\n\r\n");
}

TEST_F(Http1ServerTest, TrailersFollowTheBody) {
  RawClient c(server_.Port());
  c.Send("GET /trailers HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->header.Get("Trailer"), "X-Sum");
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(r->trailer.Get("X-Sum"), "42");
}

TEST_F(Http1ServerTest, AbortCutsTheConnection) {
  for (const char* path : {"/abort/sized", "/abort/chunked"}) {
    auto r = curl({server_.Url(path)});
    EXPECT_EQ(r.status, 18) << path << ": " << r.err;  // partial file
    EXPECT_EQ(r.out, "0123456789") << path;
  }
}

// What the handler wrote before its Abort reaches the client, framed so that it cannot pass for a
// whole reply, however little had gone out.
TEST_F(Http1ServerTest, AbortSendsWhatWasWrittenAndCutsTheReplyShort) {
  struct Case {
    const char* name;
    std::string request;
    std::string head;  // a line the reply's head holds; empty: no reply at all
    std::string body;  // the bytes after the head
    RawClient::End end;
  };
  const Case cases[] = {
      {"a declared length", "GET /held/sized HTTP/1.1\r\nHost: h\r\n\r\n", "Content-Length: 100", "0123456789",
       RawClient::End::kClosed},
      {"no length: chunks without the last", "GET /held/chunked HTTP/1.1\r\nHost: h\r\n\r\n",
       "Transfer-Encoding: chunked", "a\r\n0123456789\r\n", RawClient::End::kClosed},
      {"a status alone", "GET /held/status HTTP/1.1\r\nHost: h\r\n\r\n", "Transfer-Encoding: chunked", "",
       RawClient::End::kClosed},
      {"HTTP/1.0 with a declared length", "GET /held/sized HTTP/1.0\r\n\r\n", "Content-Length: 100", "0123456789",
       RawClient::End::kClosed},
      // A body that runs until the close would look whole after an orderly one.
      {"HTTP/1.0 without a length", "GET /held/chunked HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "0123456789",
       RawClient::End::kReset},
      {"nothing chosen", "GET /held/nothing HTTP/1.1\r\nHost: h\r\n\r\n", "", "", RawClient::End::kClosed},
  };
  for (const Case& c : cases) {
    RawClient client(server_.Port());
    client.Send(c.request);
    EXPECT_EQ(client.WaitForEnd(), c.end) << c.name;
    const std::string& got = client.Buffered();
    if (c.head.empty()) {
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    const size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name << ": " << got;
    const std::string head = got.substr(0, head_end + 2);
    EXPECT_NE(head.find(c.head + "\r\n"), std::string::npos) << c.name << ": " << head;
    if (c.request.find("HTTP/1.1\r\n") != std::string::npos) {
      EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << head;
    }
    EXPECT_EQ(got.substr(head_end + 4), c.body) << c.name;
  }
  for (const char* path : {"/held/sized", "/held/chunked"}) {
    auto r = curl({server_.Url(path)});
    EXPECT_EQ(r.status, 18) << path << ": " << r.err;  // partial file, not an empty reply
    EXPECT_EQ(r.out, "0123456789") << path;
  }
}

TEST_F(Http1ServerTest, StoppingTheServerClosesConnectionsThatWaitForTheirClient) {
  // One between requests, one in its head, one whose handler waits on its client.
  auto server = std::make_unique<PlainServer>(handler_, options(&shared_));
  RawClient idle(server->Port());
  idle.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse());
  RawClient partial(server->Port());
  partial.Send("GET /hello HTTP/1.1\r\n");
  RawClient waiting(server->Port());
  waiting.Send("GET /gone HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return shared_.waiting.load() > 0; }));
  server.reset();
  for (RawClient* c : {&idle, &partial, &waiting}) EXPECT_NE(c->WaitForEnd(), RawClient::End::kOpen);
}

TEST_F(Http1ServerTest, UpgradeHandsOverTheRawConnection) {
  RawClient c(server_.Port());
  // The first raw bytes travel with the request, before the switch is answered.
  c.Send("GET /upgrade HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: shout\r\n\r\nhello ");
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << *head;
  EXPECT_NE(head->find("Upgrade: shout\r\n"), std::string::npos);
  EXPECT_EQ(c.ReadUntil("HELLO ").value_or(""), "HELLO ");
  c.Send("world");
  EXPECT_EQ(c.ReadUntil("WORLD").value_or(""), "WORLD");
  EXPECT_TRUE(done().empty());  // the exchange lasts as long as the relay
  c.ShutdownWrite();
  EXPECT_TRUE(c.AtEnd());
  for (int i = 0; i < 500 && done().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done(), std::vector<std::string>{"/upgrade 101"});
}

// ---- time-outs and the client's departure ---------------------------------------------------

// The server with its time-outs cut short; kPause outlasts every one of them.
constexpr auto kHeadLimit = 800ms;
constexpr auto kIdleLimit = 500ms;  // keep-alive, body and write
constexpr auto kPause = 2s;

class Http1TimeoutTest : public Http1ServerTest {
 protected:
  static ServerOptions shortLimits(Shared* shared) {
    ServerOptions o = options(shared);
    o.timeouts.request_head = kHeadLimit;
    o.timeouts.keep_alive_idle = kIdleLimit;
    o.timeouts.body_idle = kIdleLimit;
    o.timeouts.write_idle = kIdleLimit;
    return o;
  }

  PlainServer limited_{handler_, shortLimits(&shared_)};
};

using Clock = std::chrono::steady_clock;

TEST_F(Http1TimeoutTest, TheRequestHeadHasOneDeadlineHoweverItsBytesTrickleIn) {
  struct Case {
    const char* name;
    bool answered_first;  // a request was answered before this head
    bool dribble;         // one byte every 100 ms, far more than the head limit allows
  };
  const Case cases[] = {
      {"silent connection", false, false},
      {"dribbled first head", false, true},
      {"dribbled later head", true, true},
  };
  const std::string head = "GET /hello HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(200, 'a') + "\r\n\r\n";
  for (const Case& c : cases) {
    RawClient client(limited_.Port());
    if (c.answered_first) {
      client.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_TRUE(client.ReadResponse()) << c.name;
      // Into the keep-alive wait, but not past it: the head's deadline runs from its first byte.
      std::this_thread::sleep_for(kIdleLimit / 2);
    }
    const auto start = Clock::now();
    size_t sent = 0;
    while (!client.EndedNow() && Clock::now() - start < 20s) {
      if (c.dribble && sent < head.size()) client.Send(head.substr(sent++, 1));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(client.EndedNow()) << c.name;
    EXPECT_GE(Clock::now() - start, kHeadLimit) << c.name;
    EXPECT_LT(sent, head.size()) << c.name;
    EXPECT_EQ(client.Buffered(), "") << c.name << ": closed without a reply";
  }
  EXPECT_EQ(shared_.routed.load(), 1);
}

TEST_F(Http1TimeoutTest, KeepAliveIdleCountsFromTheLastReply) {
  RawClient c(limited_.Port());
  // Requests spaced closer than the limit keep the connection open well past it.
  for (int i = 0; i < 6; ++i) {
    c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "hello");
    std::this_thread::sleep_for(kIdleLimit * 6 / 10);
  }
  const auto last = Clock::now();
  c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse());
  // Then silence: a clean close, no reset and no reply.
  EXPECT_EQ(c.WaitForEnd(), RawClient::End::kClosed);
  EXPECT_GE(Clock::now() - last, kIdleLimit);
  EXPECT_EQ(c.Buffered(), "");
}

TEST_F(Http1TimeoutTest, ABodyThatStallsFailsTheHandlersReadAndEndsTheConnection) {
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> pieces;  // sent 150 ms apart; the body stalls after the last
    std::string outcome;
  };
  const Case cases[] = {
      {"stalled after three bytes",
       "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n",
       {"abc"},
       "http: request body timed out"},
      {"stalled inside a chunk",
       "POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"5\r\nab"},
       "http: request body timed out"},
      {"slow but steady",
       "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n",
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
       "ok 10"},
  };
  for (const Case& c : cases) {
    shared_.Record("");
    RawClient client(limited_.Port());
    client.Send(c.head);
    for (const std::string& piece : c.pieces) {
      std::this_thread::sleep_for(150ms);
      client.Send(piece);
    }
    ASSERT_TRUE(eventually([&] { return !shared_.Outcome().empty(); })) << c.name;
    EXPECT_EQ(shared_.Outcome(), c.outcome) << c.name;
    if (c.outcome == "ok 10") {
      auto r = client.ReadResponse();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->body, "ok");
    } else {
      EXPECT_NE(client.WaitForEnd(), RawClient::End::kOpen) << c.name;
      EXPECT_EQ(client.Buffered(), "") << c.name;
    }
  }
}

TEST_F(Http1TimeoutTest, AClientThatStopsReadingIsCutOffAndTheWriteFails) {
  constexpr size_t kReply = 64 << 20;  // far more than the socket buffers hold
  RawClient c(limited_.Port(), 16 * 1024);
  c.Send("GET /stall?" + std::to_string(kReply) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return !shared_.Outcome().empty(); }));
  EXPECT_EQ(shared_.Outcome(), "http: connection timed out");
  // What the kernel had taken is still there; then the connection ends, the reply cut short.
  EXPECT_NE(c.WaitForEnd(), RawClient::End::kOpen);
  EXPECT_LT(c.Buffered().size(), kReply);
  ASSERT_TRUE(eventually([&] { return !done().empty(); }));
  EXPECT_EQ(done(), std::vector<std::string>{"/stall?" + std::to_string(kReply) + " 200"});
}

TEST_F(Http1TimeoutTest, AClientThatReadsSlowlyIsNotCutOff) {
  // More than the socket buffers hold, read in small steps: the server's writes wait far longer
  // than the write limit for room, while the client takes bytes all along.
  constexpr size_t kReply = 5 << 20;
  RawClient c(limited_.Port(), 16 * 1024);
  c.Send("GET /stall?" + std::to_string(kReply) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!c.Buffered().ends_with("\r\n0\r\n\r\n") && c.ReceiveSome(32 * 1024) > 0) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(c.Buffered().ends_with("\r\n0\r\n\r\n"));
  EXPECT_GT(c.Buffered().size(), kReply);
  ASSERT_TRUE(eventually([&] { return !shared_.Outcome().empty(); }));
  EXPECT_EQ(shared_.Outcome(), "ok");
}

TEST_F(Http1TimeoutTest, NothingLimitsASlowHandlerAnEventStreamOrARelay) {
  {
    RawClient c(limited_.Port());
    c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "late");
  }
  {
    RawClient c(limited_.Port());
    c.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("data: 1\n\n\r\n"));
    std::this_thread::sleep_for(kPause);
    shared_.released = 1;
    EXPECT_TRUE(c.ReadUntil("data: 2\n\n\r\n"));
    EXPECT_EQ(c.ReadUntil("0\r\n\r\n").value_or(""), "0\r\n\r\n");
  }
  {
    RawClient c(limited_.Port());
    c.Send("GET /upgrade HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: shout\r\n\r\nhello ");
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(c.ReadUntil("HELLO ").value_or(""), "HELLO ");
    std::this_thread::sleep_for(kPause);
    c.Send("world");
    EXPECT_EQ(c.ReadUntil("WORLD").value_or(""), "WORLD");
  }
}

TEST_F(Http1TimeoutTest, TheHandlerLearnsAtOnceThatItsClientLeft) {
  enum class Leave { kClose, kHalfClose, kReset };
  struct Case {
    const char* name;
    std::string request;
    Leave leave;
  };
  const std::string get = "GET /gone HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /gone HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked =
      "POST /gone HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      {"close", get, Leave::kClose},
      {"half-close", get, Leave::kHalfClose},
      {"reset", get, Leave::kReset},
      {"close after a body", post, Leave::kClose},
      {"reset after a chunked body", chunked, Leave::kReset},
  };
  for (const Case& c : cases) {
    shared_.Record("");
    const int before = shared_.waiting.load();
    RawClient client(limited_.Port());
    client.Send(c.request);
    ASSERT_TRUE(eventually([&] { return shared_.waiting.load() > before; })) << c.name;
    switch (c.leave) {
      case Leave::kClose:
        client.Close();
        break;
      case Leave::kHalfClose:
        client.ShutdownWrite();
        break;
      case Leave::kReset:
        client.Close(/*reset=*/true);
        break;
    }
    // The handler's own wait would last 20 s.
    ASSERT_TRUE(eventually([&] { return !shared_.Outcome().empty(); }, 10s)) << c.name;
    EXPECT_EQ(shared_.Outcome(), "gone") << c.name;
  }
}

TEST_F(Http1TimeoutTest, PipelinedRequestsAreNotMistakenForADeparture) {
  const std::string big(200 * 1024, 'b');  // past what the watch keeps while the handler runs
  struct Case {
    const char* name;
    std::string with_first;  // sent with the first request, in the same write
    std::string later;       // sent while the first handler waits
    std::vector<std::string> bodies;
  };
  const Case cases[] = {
      {"in the same segment", "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n", "", {"gone=0", "hello"}},
      {"while the handler waits",
       "",
       "GET /hello HTTP/1.1\r\nHost: h\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\n\r\n",
       {"gone=0", "hello", "hello"}},
      {"a large one",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       "",
       {"gone=0", big}},
  };
  for (const Case& c : cases) {
    const int before = shared_.waiting.load();
    RawClient client(limited_.Port());
    client.Send("GET /gone?300 HTTP/1.1\r\nHost: h\r\n\r\n" + c.with_first);
    if (!c.later.empty()) {
      ASSERT_TRUE(eventually([&] { return shared_.waiting.load() > before; })) << c.name;
      client.Send(c.later);
    }
    for (const std::string& body : c.bodies) {
      auto r = client.ReadResponse();
      ASSERT_TRUE(r) << c.name;
      EXPECT_TRUE(r->body == body) << c.name << ": " << r->body.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace velanx::platform::http
