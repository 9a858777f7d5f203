// The HTTP/1.1 connection server on a real loopback socket, driven by curl and by raw bytes.
#include "platform/http/http1_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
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
  std::mutex mu;
  std::vector<std::string> done;  // "target status", from the request-done hook
};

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

asio::awaitable<void> serveEvents(ResponseWriter& w, Request& r, Shared* shared) {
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

asio::awaitable<void> serveTrailers(ResponseWriter& w, Request& r) {
  w.Header().Set("Trailer", "X-Sum");
  (void)co_await w.Write("abc");
  w.Trailer().Set("X-Sum", "42");
}

// Takes over the connection and answers every byte in upper case until the client closes.
asio::awaitable<void> serveUpgrade(ResponseWriter& w, Request& r) {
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
  // HTTP/1.0 may leave out Host; absolute-form targets arrive as sent.
  c.Send("POST http://other/x HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok");
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST|http://other/x||10|local|2");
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

}  // namespace
}  // namespace velanx::platform::http
