/*
 * Feeds reply heads and chunked bodies to ReplyParser from strings in memory and checks the
 * framing, fields and leftover input it reports, or that it refuses them. Each test calls Start
 * before the first ParseHead, and the chunked tests parse a head with Transfer-Encoding: chunked
 * before they call ParseChunked. The two calls treat input differently: after kMore, ParseHead is
 * given the head again from its first byte, while ParseChunked is given only the bytes it has not
 * used yet. The helpers parseHead and runChunked stand in for the reader that owns the buffer.
 */
#include "platform/http/h1/reply_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velanx::platform::http {
namespace {

using namespace std::string_literals;
using Step = ReplyParser::Step;
using Framing = ReplyParser::Framing;

struct HeadCase {
  const char* name;
  std::string head;
  // True when the reply answers a HEAD request: a Content-Length of 5 then still gives
  // Framing::kNone.
  bool head_request;
  // expected: nullopt for a refusal
  std::optional<Framing> framing;
  // Compared only when framing is set, so the refused cases leave it out.
  bool keep_alive = false;
};

// Feeds a head in two pieces, the way it may arrive, and then whole.
Step parseHead(ReplyParser& p, const std::string& head, bool head_request, size_t& used) {
  p.Start(head_request);
  const size_t cut = head.size() / 2;
  const Step first = p.ParseHead(std::string_view(head).substr(0, cut), used);
  // A refusal may come from the first half already. A kDone this early would be wrong, and the
  // caller notices it because used then falls short of the head's size.
  if (first != Step::kMore) return first;
  return p.ParseHead(head, used);
}

TEST(ReplyParserTest, HeadsGiveTheirFramingOrAreRefused) {
  // A length of 0 is expected as kNone, not as kLength with nothing to read. Both kClose cases
  // expect keep_alive false, since only the end of the connection ends such a body. The value with
  // a zero byte needs the s suffix: as a plain literal it would be cut off at that byte.
  const std::vector<HeadCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, Framing::kLength, true},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, Framing::kNone, true},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\n", false,
       Framing::kLength, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, Framing::kChunked, true},
      {"coding not ending in chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false,
       Framing::kClose, false},
      {"no length", "HTTP/1.1 200 OK\r\n\r\n", false, Framing::kClose, false},
      {"reply to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, Framing::kNone, true},
      {"204 with length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, Framing::kNone, true},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false, Framing::kNone, true},
      {"interim", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", false, Framing::kNone, true},
      {"no reason, no space", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\n", false, Framing::kLength, true},
      {"1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", false, Framing::kLength, false},
      {"1.0 kept", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n", false, Framing::kLength,
       true},
      {"1.1 closed", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\n", false,
       Framing::kLength, false},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 1\r\n\r\n", false, std::nullopt},
      {"bare LF in fields", "HTTP/1.1 200 OK\r\nA: b\n\r\n", false, std::nullopt},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", false, std::nullopt},
      {"not HTTP", "ICY 200 OK\r\n\r\n", false, std::nullopt},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, std::nullopt},
      {"space before colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\n", false, std::nullopt},
      {"no colon", "HTTP/1.1 200 OK\r\nContent-Length\r\n\r\n", false, std::nullopt},
      {"empty name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", false, std::nullopt},
      {"control in value", "HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n"s, false, std::nullopt},
      {"lone CR in value", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", false, std::nullopt},
      {"fold before any field", "HTTP/1.1 200 OK\r\n x\r\n\r\n", false, std::nullopt},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, std::nullopt},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", false, std::nullopt},
      {"length too long", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, std::nullopt},
      {"length and coding", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       std::nullopt},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       std::nullopt},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound of 1 MiB is far above every head here, so a refusal must come from the syntax and
    // HeadTooLarge has to stay false.
    ReplyParser p(1 << 20);
    size_t used = 0;
    const Step st = parseHead(p, c.head, c.head_request, used);
    if (!c.framing) {
      EXPECT_EQ(st, Step::kFailed);
      EXPECT_FALSE(p.Error().empty());
      EXPECT_FALSE(p.HeadTooLarge());
      continue;
    }
    ASSERT_EQ(st, Step::kDone) << p.Error();
    EXPECT_EQ(used, c.head.size());
    EXPECT_EQ(p.BodyFraming(), *c.framing);
    EXPECT_EQ(p.KeepAlive(), c.keep_alive);
  }
}

TEST(ReplyParserTest, HeadKeepsItsFieldsAndStopsAtItsEnd) {
  ReplyParser p(1 << 20);
  p.Start(false);
  const std::string head =
      "HTTP/1.1 404 Not Found\r\nX-Name:  spaced value \t\r\nX-Folded: one\r\n  two\r\n\tthree\r\n"
      "Content-Length: 3\r\n\r\n";
  size_t used = 0;
  // The three body bytes behind the blank line must stay unused: used stops at the head's end,
  // where the caller begins to read the body.
  ASSERT_EQ(p.ParseHead(head + "abc", used), Step::kDone) << p.Error();
  EXPECT_EQ(used, head.size());
  EXPECT_EQ(p.Status(), 404);
  EXPECT_EQ(p.Version(), 11);
  EXPECT_EQ(p.Header().Get("x-name"), "spaced value");
  // Each fold, with its line break and leading spaces or tab, becomes one space.
  EXPECT_EQ(p.Header().Get("X-Folded"), "one two three");
  EXPECT_EQ(p.ContentLength(), 3u);
  // Three fields, not five: the two folded lines belong to X-Folded.
  EXPECT_EQ(p.Header().Size(), 3u);
}

TEST(ReplyParserTest, HeadLargerThanTheBoundIsRefusedAsTooLarge) {
  ReplyParser p(64);
  p.Start(false);
  size_t used = 0;
  // 17 bytes of status line, 8 of name and 100 of value make 125, past the bound of 64, with no
  // end of head in sight. The parser must fail here, since kMore would let a reader buffer without
  // limit.
  const std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(100, 'a');
  EXPECT_EQ(p.ParseHead(head, used), Step::kFailed);
  EXPECT_TRUE(p.HeadTooLarge());
  p.Start(false);
  // The same head, now complete at 129 bytes, is refused too: the bound also holds for a head that
  // arrives in one piece.
  EXPECT_EQ(p.ParseHead(head + "\r\n\r\n", used), Step::kFailed);
  EXPECT_TRUE(p.HeadTooLarge());
}

// Runs a chunked body through the parser with input arriving `step` bytes at a time and an output
// buffer of `room` bytes, as the reader would: unused input stays for the next call.
struct ChunkedRun {
  Step last = Step::kMore;
  std::string body;
  std::string rest;  // input left after the end
};

ChunkedRun runChunked(ReplyParser& p, const std::string& wire, size_t step, size_t room) {
  ChunkedRun run;
  std::string pending;
  size_t fed = 0;
  std::vector<char> out(room);
  for (;;) {
    size_t used = 0;
    size_t produced = 0;
    run.last = p.ParseChunked(pending, used, out, produced);
    // Erased before the result is looked at, so that after kDone pending holds only what follows
    // the body.
    pending.erase(0, used);
    run.body.append(out.data(), produced);
    if (run.last != Step::kMore) break;
    // The output buffer may have been full with more data still in pending, so the parser is asked
    // again before new input is added.
    if (produced > 0) continue;
    // With the input used up, last stays kMore. A body that never ends thus fails the caller's
    // check instead of looping forever.
    if (fed == wire.size()) break;
    const size_t n = std::min(step, wire.size() - fed);
    pending.append(wire, fed, n);
    fed += n;
  }
  // Joins what was fed but not used with what was never fed, so the rest is the same for every
  // step size.
  run.rest = pending + wire.substr(fed);
  return run;
}

TEST(ReplyParserTest, ChunkedBodyComesOutWholeHoweverItArrives) {
  // The size 1A is hexadecimal for the 26 letters. The extension after the first size and the
  // space after the second must not reach the body.
  const std::string wire =
      "5;name=\"v\"\r\nhello\r\n1A \r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Sum: 1\r\nX-Fold: a\r\n b\r\n\r\nNEXT";
  // A step of 1 splits every CRLF and the two-digit size, and a room of 1 makes each chunk take
  // several calls.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, wire.size()}) {
    for (size_t room : {size_t{1}, size_t{4}, size_t{64}}) {
      SCOPED_TRACE(testing::Message() << "step " << step << " room " << room);
      ReplyParser p(1 << 20);
      p.Start(false);
      size_t used = 0;
      ASSERT_EQ(p.ParseHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", used), Step::kDone);
      const ChunkedRun run = runChunked(p, wire, step, room);
      ASSERT_EQ(run.last, Step::kDone) << p.Error();
      EXPECT_EQ(run.body, "helloabcdefghijklmnopqrstuvwxyz");
      EXPECT_EQ(run.rest, "NEXT");
      EXPECT_EQ(p.Trailers().Get("x-sum"), "1");
      EXPECT_EQ(p.Trailers().Get("x-fold"), "a b");
    }
  }
}

TEST(ReplyParserTest, MalformedChunkingIsRefused) {
  // The size too large is 1 followed by 16 zeros in hexadecimal, 2 to the 64th, one more than 64
  // bits hold. The 5,000 zeros never overflow, so only a limit on the line's length can refuse
  // them.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no size", "\r\nabc\r\n0\r\n\r\n"},
      {"not hex", "g\r\nabc\r\n0\r\n\r\n"},
      {"size too large", "10000000000000000\r\n"},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n"},
      {"bare LF after size", "3\nabc\r\n0\r\n\r\n"},
      {"junk after size", "3 x\r\nabc\r\n0\r\n\r\n"},
      {"control in extension", std::string("3;a\x01\r\nabc\r\n0\r\n\r\n")},
      {"endless size line", std::string(5000, '0')},
      {"bad trailer", "0\r\nno colon\r\n\r\n"},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    ReplyParser p(1 << 20);
    p.Start(false);
    size_t used = 0;
    ASSERT_EQ(p.ParseHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", used), Step::kDone);
    const ChunkedRun run = runChunked(p, wire, 3, 16);
    EXPECT_EQ(run.last, Step::kFailed);
    EXPECT_FALSE(p.Error().empty());
  }
}

TEST(ReplyParserTest, StartForgetsTheLastReply) {
  ReplyParser p(1 << 20);
  size_t used = 0;
  p.Start(false);
  // An interim reply comes before the final one on the same connection, so one parser reads both.
  // Its Connection: close must not leak into the next reply, which has to report KeepAlive true
  // and a single field.
  ASSERT_EQ(p.ParseHead("HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n", used), Step::kDone);
  p.Start(false);
  ASSERT_EQ(p.ParseHead("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", used), Step::kDone);
  EXPECT_EQ(p.Status(), 200);
  EXPECT_EQ(p.Header().Size(), 1u);
  EXPECT_TRUE(p.KeepAlive());
}

}  // namespace
}  // namespace velanx::platform::http
