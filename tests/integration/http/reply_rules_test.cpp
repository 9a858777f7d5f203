// The reply rules of the ResponseWriter, one table over both protocols: the real HTTP/1.1 server
// (plain) and the real HTTP/2 server (TLS, ALPN h2), each fetched with curl. A row says what the
// handler does (status, declared length, pieces written, a Flush, HEAD) and what the client sees
// (framing, length, body, whether the reply is whole) and what the handler's calls gave.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "integration/http/http_test_support.h"
#include "integration/http/tls_server_support.h"
#include "platform/http/handler.h"
#include "testing/process.h"

namespace velanx::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The query's words: s=<status> (WriteHeader), cl=<value> (Content-Length set by the handler),
// w=<n>.<n>... (pieces written, the i-th made of the i-th letter), f (Flush after the first
// piece), t (a trailer announced and set), id=<key> (where the handler's results are kept).
std::map<std::string, std::string> queryOf(std::string_view target) {
  std::map<std::string, std::string> q;
  const size_t at = target.find('?');
  if (at == std::string_view::npos) return q;
  std::string_view rest = target.substr(at + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view word = rest.substr(0, amp);
    const size_t eq = word.find('=');
    q[std::string(word.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(word.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return q;
}

// What a handler's calls gave: "ok", or the first refusal: "no-body" (kErrBodyNotAllowed),
// "too-long" (kErrContentLength), "short" (Finish: less than declared), or the text of another.
std::string outcomeOf(const Status& st, const char* step) {
  if (st) return "ok";
  const std::string m = st.error().Message();
  if (m == kErrBodyNotAllowed) return "no-body";
  if (m == kErrContentLength) return "too-long";
  if (m.find("less than the declared") != std::string::npos) return "short";
  return std::string(step) + ": " + m;
}

class RuleHandler final : public Handler {
 public:
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    auto q = queryOf(r.target);
    if (q.count("cl")) w.Header().Set("Content-Length", q["cl"]);
    if (q.count("t")) w.Header().Set("Trailer", "X-T");
    if (q.count("s")) w.WriteHeader(std::stoi(q["s"]));
    std::vector<size_t> pieces;
    for (std::string_view rest = q["w"]; !rest.empty();) {
      const size_t dot = rest.find('.');
      pieces.push_back(std::stoul(std::string(rest.substr(0, dot))));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    std::string writes = "ok";
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string piece(pieces[i], static_cast<char>('a' + i));
      const Status st = co_await w.Write(piece);
      if (!st && writes == "ok") writes = outcomeOf(st, "write");
      if (i == 0 && q.count("f")) {
        const Status fl = co_await w.Flush();
        if (!fl && writes == "ok") writes = outcomeOf(fl, "flush");
      }
    }
    if (q.count("t")) w.Trailer().Set("X-T", "end");
    const Status fin = co_await w.Finish();
    record(q["id"], writes + " " + outcomeOf(fin, "finish"));
  }

  // What the handler of request `id` got, once it has finished.
  std::string Await(const std::string& id) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return results_.count(id) > 0; });
    return results_.count(id) ? results_[id] : "handler did not finish";
  }

 private:
  void record(const std::string& id, std::string what) {
    std::lock_guard lock(mu_);
    results_[id] = std::move(what);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> results_;
};

// A reply as curl showed it: its header block and body, and curl's exit status.
struct Seen {
  int exit = -1;
  int status = 0;
  std::string head;  // lower-case field lines, each ending in "\n"
  std::string body;
};

Seen fetch(bool h2, const std::string& url, bool head) {
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*", "-k", h2 ? "--http2" : "--http1.1"};
  argv.push_back(head ? "-I" : "-i");
  argv.push_back(url);
  const testing::ProcessResult r = testing::Run(argv, 60s);
  Seen s;
  s.exit = r.status;
  const size_t end = r.out.find("\r\n\r\n");
  if (end == std::string::npos) return s;
  const std::string block = r.out.substr(0, end + 2);
  s.body = r.out.substr(end + 4);
  if (block.size() > 12) s.status = std::atoi(block.c_str() + block.find(' ') + 1);
  for (size_t at = block.find("\r\n"); at != std::string::npos && at + 2 < block.size();) {
    const size_t next = block.find("\r\n", at + 2);
    std::string line = block.substr(at + 2, next - at - 2);
    for (size_t i = 0; i < line.size() && line[i] != ':'; ++i) line[i] = static_cast<char>(std::tolower(line[i]));
    s.head += line + "\n";
    at = next;
  }
  return s;
}

// How the body was framed: "length <n>", "chunked", or "none" (neither field).
std::string framingOf(const Seen& s) {
  const size_t te = s.head.find("transfer-encoding: chunked\n");
  const size_t cl = s.head.find("content-length: ");
  if (te != std::string::npos && cl != std::string::npos) return "both";
  if (te != std::string::npos) return "chunked";
  if (cl == std::string::npos) return "none";
  const size_t from = cl + std::strlen("content-length: ");
  return "length " + s.head.substr(from, s.head.find('\n', from) - from);
}

struct Row {
  std::string name;
  std::string query;  // without id
  bool head;
  int status;            // as the client sees it
  std::string framing1;  // HTTP/1.1
  std::string framing2;  // HTTP/2: "chunked" never; "none" where HTTP/1.1 chunks
  std::string body;
  bool whole;         // the client got the reply whole (HTTP/1.1 a close, HTTP/2 a reset otherwise)
  std::string calls;  // what the handler's Writes and Finish gave
};

const std::string k20k(20000, 'a');

const std::vector<Row> kRows = {
    // The server sets the length of a reply written whole without a Flush.
    {"nothing written", "", false, 200, "length 0", "length 0", "", true, "ok ok"},
    {"small reply, server-set length", "w=3.2", false, 200, "length 5", "length 5", "aaabb", true, "ok ok"},
    {"handler-set length kept", "cl=5&w=3.2", false, 200, "length 5", "length 5", "aaabb", true, "ok ok"},
    {"a length that is no number is dropped", "cl=x5&w=2", false, 200, "length 2", "length 2", "aa", true, "ok ok"},
    // A Flush commits the header before the length is known.
    {"flushed, no length: chunked", "w=2.3&f", false, 200, "chunked", "none", "aabbb", true, "ok ok"},
    {"flushed, declared length kept", "cl=5&w=2.3&f", false, 200, "length 5", "length 5", "aabbb", true, "ok ok"},
    {"past the hold-back: chunked", "w=20000", false, 200, "chunked", "none", k20k, true, "ok ok"},
    {"past the hold-back, declared", "cl=20000&w=20000", false, 200, "length 20000", "length 20000", k20k, true,
     "ok ok"},
    {"trailer announced", "w=2&t", false, 200, "chunked", "length 2", "aa", true, "ok ok"},
    // The declared length is a promise: more is refused, less cuts the reply.
    {"too long: the extra piece refused", "cl=3&w=3.1", false, 200, "length 3", "length 3", "aaa", true, "too-long ok"},
    {"too long in one piece", "cl=3&w=5", false, 200, "length 3", "length 3", "", false, "too-long short"},
    {"too short", "cl=5&w=3", false, 200, "length 5", "length 5", "aaa", false, "ok short"},
    {"too short after a flush", "cl=5&w=2&f", false, 200, "length 5", "length 5", "aa", false, "ok short"},
    // Statuses without body.
    {"204 drops body and length", "s=204&cl=5&w=5", false, 204, "none", "none", "", true, "no-body ok"},
    {"304 keeps the declared length", "s=304&cl=10&w=1", false, 304, "length 10", "length 10", "", true, "no-body ok"},
    {"304 without length", "s=304", false, 304, "none", "none", "", true, "ok ok"},
    {"informational status is not sent", "s=103&w=2", false, 200, "length 2", "length 2", "aa", true, "ok ok"},
    {"status chosen once", "s=201&w=1", false, 201, "length 1", "length 1", "a", true, "ok ok"},
    // HEAD: the header of the GET, no body.
    {"HEAD, written whole", "w=3.2", true, 200, "length 5", "length 5", "", true, "ok ok"},
    {"HEAD, nothing written", "", true, 200, "none", "none", "", true, "ok ok"},
    {"HEAD, declared and short", "cl=9&w=3", true, 200, "length 9", "length 9", "", true, "ok ok"},
    {"HEAD, flushed", "w=2.3&f", true, 200, "none", "none", "", true, "ok ok"},
    {"HEAD, too long", "cl=2&w=3", true, 200, "length 2", "length 2", "", true, "too-long ok"},
};

TEST(ReplyRulesTest, BothProtocolsFrameRepliesAsTheRulesSay) {
  RuleHandler handler;
  testing::PlainServer plain(handler, ServerOptions{}, 1);
  testing::TlsServer tls(handler, ServerOptions{}, 1);
  int n = 0;
  for (const bool h2 : {false, true}) {
    for (const Row& row : kRows) {
      const std::string id = std::to_string(++n);
      const std::string path = "/r?id=" + id + (row.query.empty() ? "" : "&" + row.query);
      const std::string what = std::string(h2 ? "h2 " : "h1 ") + row.name;
      Seen s = fetch(h2, h2 ? tls.Url(path) : plain.Url(path), row.head);
      if (row.whole) {
        EXPECT_EQ(s.exit, 0) << what;
      } else {
        // curl: "transfer closed with bytes remaining" / "stream was not closed cleanly".
        EXPECT_EQ(s.exit, h2 ? 92 : 18) << what;
      }
      // curl shows HTTP/1.1 trailer fields after the body.
      const std::string trailer = "X-T: end\r\n";
      if (!h2 && row.query.find("&t") != std::string::npos) {
        EXPECT_TRUE(s.body.ends_with(trailer)) << what << "\n" << s.body;
        if (s.body.ends_with(trailer)) s.body.resize(s.body.size() - trailer.size());
      }
      // curl drops an HTTP/2 reply whose reset came in the same read as its header; one that it
      // shows must be what was sent.
      if (!(h2 && !row.whole && s.status == 0)) {
        EXPECT_EQ(s.status, row.status) << what << "\n" << s.head;
        EXPECT_EQ(framingOf(s), h2 ? row.framing2 : row.framing1) << what << "\n" << s.head;
        EXPECT_NE(s.head.find("date: "), std::string::npos) << what;
        EXPECT_EQ(s.body, row.body) << what;
      }
      EXPECT_EQ(handler.Await(id), row.calls) << what;
    }
  }
  EXPECT_EQ(tls.Http2Connections(), static_cast<int>(kRows.size()));
}

}  // namespace
}  // namespace velanx::platform::http
