// The HTTP/1.1 connection loop when the connection fails at any step: the real loop over Beast's
// in-memory test stream, whose n-th read or write fails, for every n until a run goes through
// untouched. Whatever step fails, the handler's calls return, the loop ends, and nothing is left
// behind (the sanitizer builds see leaks and use after free).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/h1/http1_connection.h"

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;
namespace btest = boost::beast::test;
using namespace std::chrono_literals;

// Answers by target:
//   /hello  "hello"
//   /echo   the request body back, piece by piece
//   /flush  three pieces, each flushed
//   /abort  a piece, flushed, another, then Abort
// and counts the calls that began and those that returned.
class Handler1 final : public Handler {
 public:
  int entered = 0;
  int returned = 0;

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    ++entered;
    if (r.target == "/echo") {
      char buf[7];  // small, so that the body takes several reads and writes
      for (;;) {
        auto n = co_await r.body->Read(buf);
        if (!n || n.value() == 0) break;
        const Status st = co_await w.Write(std::string_view(buf, n.value()));
        if (!st) break;
      }
    } else if (r.target == "/flush") {
      for (const char* piece : {"one ", "two ", "three"}) {
        if (const Status st = co_await w.Write(piece); !st) break;
        if (const Status st = co_await w.Flush(); !st) break;
      }
    } else if (r.target == "/abort") {
      (void)co_await w.Write("partial ");
      (void)co_await w.Flush();
      (void)co_await w.Write("more");
      w.Abort();
    } else {
      (void)co_await w.Write("hello");
    }
    (void)co_await w.Finish();
    ++returned;
  }
};

struct Outcome {
  bool ended = false;   // the connection loop completed
  std::string replies;  // what the client received
  int entered = 0;
  int returned = 0;
};

// One connection: the request bytes and then the client's end of its sending side. fail_at:
// the step (counting the server's reads and writes) from which every step fails; none: no step.
Outcome serveOnce(std::string_view requests, std::optional<size_t> fail_at) {
  asio::io_context io;
  btest::fail_count fc(fail_at.value_or(size_t(-1)));
  http1::TestStream server(io, fc);
  btest::stream client(io);
  server.connect(client);
  // Small pieces each way: more steps, more places to fail.
  server.read_size(16);
  server.write_size(24);
  server.append(requests);
  server.close_remote();  // the client sends nothing more

  Handler1 handler;
  auto options = std::make_shared<ServerOptions>();
  // Nothing here waits on time; the limits only bound a run that hangs.
  options->timeouts.request_head = 5s;
  options->timeouts.keep_alive_idle = 5s;
  options->timeouts.body_idle = 5s;
  options->timeouts.write_idle = 5s;
  Outcome run;
  asio::co_spawn(io, http1::Serve(std::move(server), ConnectionInfo("192.0.2.1:4242", false), handler, options),
                 [&run](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   run.ended = true;
                 });
  io.run_for(60s);
  // Every reply carries the time; runs are compared without it.
  run.replies = std::string(client.str());
  for (size_t at = run.replies.find("\r\nDate: "); at != std::string::npos;
       at = run.replies.find("\r\nDate: ", at + 2)) {
    const size_t end = run.replies.find("\r\n", at + 2);
    run.replies.replace(at + 8, end - at - 8, "-");
  }
  run.entered = handler.entered;
  run.returned = handler.returned;
  return run;
}

struct Case {
  const char* name;
  std::string requests;
  const char* expect;  // in the replies of the run without failure
};

const Case kCases[] = {
    {"GET keep-alive pair", "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
     "helloHTTP/1.1 200 OK"},
    {"chunked POST, body read",
     "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nabcde\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n"
     "GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
     "abcde0123456789abcdef"},
    {"Expect: 100-continue",
     "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\nhello world",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"},
    {"reply flushed in pieces", "GET /flush HTTP/1.1\r\nHost: h\r\n\r\n", "Transfer-Encoding: chunked"},
    {"reply the handler aborts", "GET /abort HTTP/1.1\r\nHost: h\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", "partial"},
};

TEST(Http1FailureTest, AFailureAtAnyStepEndsTheConnectionCleanly) {
  for (const Case& c : kCases) {
    const Outcome whole = serveOnce(c.requests, std::nullopt);
    ASSERT_TRUE(whole.ended) << c.name << "\n" << whole.replies;
    ASSERT_NE(whole.replies.find(c.expect), std::string::npos) << c.name << "\n" << whole.replies;
    ASSERT_EQ(whole.entered, whole.returned) << c.name;
    // From some step on, no step fails: the run is the whole one. Two in a row, so that a
    // failure that happens to change nothing does not end the walk early.
    size_t same = 0;
    size_t n = 0;
    for (; same < 2 && n < 5000; ++n) {
      const Outcome r = serveOnce(c.requests, n);
      EXPECT_TRUE(r.ended) << c.name << ", failing from step " << n;
      EXPECT_EQ(r.entered, r.returned) << c.name << ", failing from step " << n;
      same = r.replies == whole.replies && r.entered == whole.entered ? same + 1 : 0;
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(same, 2u) << c.name;
    // Failing the first steps must have made a difference, or nothing was tested.
    EXPECT_GT(n, 4u) << c.name;
  }
}

}  // namespace
}  // namespace velanx::platform::http
