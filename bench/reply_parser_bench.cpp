// Nanoseconds per backend reply for the HTTP/1 reply parser (h1/reply_parser) and for Beast's
// parser doing the same work: the head of typical backend replies, and a whole chunked reply.
// Each figure is the best of several rounds of many replies, on one thread; run it on an idle,
// pinned core (taskset -c N) and compare the columns of one run, not figures across machines.
//
// Beast is measured twice: its basic_parser filling our Headers (what a switch would do, since
// the proxy works on Headers), and response_parser with Beast's own fields container.
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/h1/reply_parser.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using velanx::platform::http::Headers;
using velanx::platform::http::ReplyParser;

constexpr size_t kMaxHead = 64 * 1024;

// --- the replies -------------------------------------------------------------------------------

std::string minimalHead() {
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Length: 13\r\n"
         "\r\n";
}

std::string appHead() {
  return "HTTP/1.1 200 OK\r\n"
         "Server: gunicorn\r\n"
         "Date: Sun, 03 Jan 2027 18:00:00 GMT\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Length: 5123\r\n"
         "Connection: keep-alive\r\n"
         "Cache-Control: private, max-age=0, must-revalidate\r\n"
         "Vary: Accept-Encoding, Cookie\r\n"
         "X-Request-Id: 5f2b8c1e-93a4-4c57-b1e0-6d2f7a9e0c13\r\n"
         "ETag: W/\"1407-8e2a6b0c\"\r\n"
         "\r\n";
}

std::string largeHead() {
  std::string h =
      "HTTP/1.1 200 OK\r\n"
      "Server: nodejs-app/4.2\r\n"
      "Date: Sun, 03 Jan 2027 18:00:00 GMT\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 48211\r\n"
      "Connection: keep-alive\r\n"
      "Keep-Alive: timeout=5\r\n"
      "Cache-Control: no-store\r\n"
      "Pragma: no-cache\r\n"
      "Expires: 0\r\n"
      "Vary: Origin, Accept-Encoding\r\n"
      "Access-Control-Allow-Origin: https://app.example.com\r\n"
      "Access-Control-Allow-Credentials: true\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Referrer-Policy: strict-origin-when-cross-origin\r\n"
      "Content-Security-Policy: default-src 'self'; img-src 'self' data: https://cdn.example.com; "
      "script-src 'self' 'nonce-2726c7f26c'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'\r\n";
  for (int i = 0; i < 3; ++i) {
    h += "Set-Cookie: session" + std::to_string(i) +
         "=eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyIjoiYWxpY2UiLCJleHAiOjE4MDAwMDAwMDB9.c2lnbmF0dXJl; "
         "Path=/; HttpOnly; Secure; SameSite=Lax\r\n";
  }
  h += "ETag: \"bc4f-17a9d0e3\"\r\n\r\n";
  return h;
}

// A head and a body of eight 512-byte chunks and the last chunk.
std::string chunkedReply() {
  std::string r =
      "HTTP/1.1 200 OK\r\n"
      "Server: gunicorn\r\n"
      "Date: Sun, 03 Jan 2027 18:00:00 GMT\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Connection: keep-alive\r\n"
      "\r\n";
  for (int i = 0; i < 8; ++i) r += "200\r\n" + std::string(512, static_cast<char>('a' + i)) + "\r\n";
  r += "0\r\n\r\n";
  return r;
}

// --- the parsers -------------------------------------------------------------------------------

// Ours, one parser per connection, as the backend client keeps it.
struct Ours {
  ReplyParser parser{kMaxHead};
  std::vector<char> out = std::vector<char>(16 * 1024);

  size_t head(std::string_view data) {
    parser.Start(false);
    size_t used = 0;
    if (parser.ParseHead(data, used) != ReplyParser::Step::kDone) std::abort();
    return static_cast<size_t>(parser.Status()) + parser.Header().Size();
  }
  size_t whole(std::string_view data) {
    parser.Start(false);
    size_t used = 0;
    if (parser.ParseHead(data, used) != ReplyParser::Step::kDone) std::abort();
    data.remove_prefix(used);
    size_t total = 0;
    for (;;) {
      size_t taken = 0;
      size_t produced = 0;
      const ReplyParser::Step step = parser.ParseChunked(data, taken, out, produced);
      data.remove_prefix(taken);
      total += produced;
      if (step == ReplyParser::Step::kDone) return total;
      if (step == ReplyParser::Step::kFailed) std::abort();
    }
  }
};

// Beast's basic_parser handing every piece to us: the fields into our Headers (kept per
// connection, like ours), the body into the same output room.
class BeastIntoHeaders final : public bhttp::basic_parser<false> {
 public:
  BeastIntoHeaders(Headers& headers, std::vector<char>& out) : headers_(headers), out_(out) {
    header_limit(kMaxHead);
    headers_.Clear();
  }
  int status = 0;
  size_t produced = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status = code; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    headers_.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override { return take(body); }
  void on_finish_impl(beast::error_code&) override {}

  size_t take(beast::string_view body) {
    const size_t n = std::min(body.size(), out_.size());
    std::memcpy(out_.data(), body.data(), n);
    produced += n;
    return n;
  }

  Headers& headers_;
  std::vector<char>& out_;
};

struct Beast {
  Headers headers;
  std::vector<char> out = std::vector<char>(16 * 1024);

  size_t head(std::string_view data) {
    BeastIntoHeaders p(headers, out);  // a Beast parser reads one message
    beast::error_code ec;
    p.put(boost::asio::buffer(data.data(), data.size()), ec);
    if (ec || !p.is_header_done()) std::abort();
    return static_cast<size_t>(p.status) + headers.Size();
  }
  size_t whole(std::string_view data) {
    BeastIntoHeaders p(headers, out);
    p.eager(true);
    beast::error_code ec;
    while (!data.empty() && !p.is_done()) {
      const size_t n = p.put(boost::asio::buffer(data.data(), data.size()), ec);
      if (ec) std::abort();
      data.remove_prefix(n);
    }
    if (!p.is_done()) std::abort();
    return p.produced;
  }
};

// Beast's response_parser with its own fields container.
struct BeastFields {
  std::vector<char> out = std::vector<char>(16 * 1024);

  size_t head(std::string_view data) {
    bhttp::response_parser<bhttp::empty_body> p;
    p.header_limit(kMaxHead);
    beast::error_code ec;
    p.put(boost::asio::buffer(data.data(), data.size()), ec);
    if (ec || !p.is_header_done()) std::abort();
    const auto& m = p.get();
    return static_cast<size_t>(m.result_int()) + static_cast<size_t>(std::distance(m.begin(), m.end()));
  }
  size_t whole(std::string_view data) {
    bhttp::response_parser<bhttp::buffer_body> p;
    p.header_limit(kMaxHead);
    p.eager(true);
    size_t total = 0;
    beast::error_code ec;
    while (!p.is_done()) {
      p.get().body().data = out.data();
      p.get().body().size = out.size();
      const size_t n = p.put(boost::asio::buffer(data.data(), data.size()), ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) std::abort();
      data.remove_prefix(n);
      total += out.size() - p.get().body().size;
    }
    return total;
  }
};

// --- timing ------------------------------------------------------------------------------------

volatile size_t sink;

template <class F>
double nsPerReply(F&& parse, int replies) {
  double best = 1e300;
  for (int round = 0; round < 9; ++round) {
    const auto start = std::chrono::steady_clock::now();
    size_t acc = 0;
    for (int i = 0; i < replies; ++i) acc += parse();
    const auto took = std::chrono::steady_clock::now() - start;
    sink = acc;
    best = std::min(best, std::chrono::duration<double, std::nano>(took).count() / replies);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int replies = argc > 1 ? std::atoi(argv[1]) : 200000;
  struct Case {
    const char* name;
    std::string bytes;
    bool whole;
  };
  const Case cases[] = {
      {"head, 2 fields", minimalHead(), false},
      {"head, 9 fields", appHead(), false},
      {"head, 21 fields (1.2 KB)", largeHead(), false},
      {"chunked, 8 x 512 B", chunkedReply(), true},
  };
  Ours ours;
  Beast beast;
  BeastFields fields;
  std::printf("%-28s %10s %16s %16s\n", "ns per reply", "ours", "Beast->Headers", "Beast fields");
  for (const Case& c : cases) {
    const std::string_view data = c.bytes;
    const double a = c.whole ? nsPerReply([&] { return ours.whole(data); }, replies)
                             : nsPerReply([&] { return ours.head(data); }, replies);
    const double b = c.whole ? nsPerReply([&] { return beast.whole(data); }, replies)
                             : nsPerReply([&] { return beast.head(data); }, replies);
    const double f = c.whole ? nsPerReply([&] { return fields.whole(data); }, replies)
                             : nsPerReply([&] { return fields.head(data); }, replies);
    std::printf("%-28s %10.1f %16.1f %16.1f\n", c.name, a, b, f);
  }
  return 0;
}
