// The protocol-neutral reply rules, driven the way a ResponseWriter drives them: a script of the
// handler's calls, played against the options of HTTP/1.1 and of HTTP/2.
#include "platform/http/reply_state.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velanx::platform::http {
namespace {

const ReplyState::Options kHttp1{.head = false, .may_switch = true, .trailers_need_unknown_length = true};
const ReplyState::Options kHttp2{.head = false, .may_switch = false, .trailers_need_unknown_length = false};

// Plays the script, word by word:
//   s<n>     WriteHeader(n)            cl=<v>  the handler sets Content-Length: v
//   w<n>     Write of n bytes          W<n>    the same when the protocol has no room to hold it
//   f        Flush                     t / T   a trailer field set / announced with "Trailer"
//   C        "Connection: close"       E       "Transfer-Encoding: chunked"    D  a Date of its own
// then Finish. Gives what each Write became, then the reply as it went out:
// "<status> cl=<field> len=<Length()> held=<bytes held back> <Finish's verdict>[ close]".
std::string play(ReplyState::Options o, bool head, const std::string& script) {
  o.head = head;
  std::string held;
  ReplyState r(o, held);
  std::ostringstream out;
  std::istringstream words(script);
  size_t sent_held = 0;
  std::string cl = "-";  // the field as the header went out
  const auto commit = [&](bool final) {
    if (r.HeaderSent()) return;
    r.CommitHeader(final);
    EXPECT_FALSE(r.Header().Has("Transfer-Encoding")) << script;
    EXPECT_FALSE(r.Header().Has("Connection")) << script;
    EXPECT_TRUE(r.Header().Has("Date")) << script;
    if (r.Header().Has("Content-Length")) cl = r.Header().Get("Content-Length");
    sent_held = r.HeldBack().size();
    r.HeldBack().clear();  // the protocol took it
  };
  for (std::string w; words >> w;) {
    if (w[0] == 's') {
      r.WriteHeader(std::stoi(w.substr(1)));
    } else if (w.rfind("cl=", 0) == 0) {
      r.Header().Set("Content-Length", w.substr(3));
    } else if (w[0] == 'w' || w[0] == 'W') {
      const std::string piece(std::stoul(w.substr(1)), 'x');
      const Status st = r.Admit(piece);
      if (!st) {
        out << (st.error().Message() == kErrBodyNotAllowed  ? "no-body "
                : st.error().Message() == kErrContentLength ? "too-long "
                                                            : "?? ");
        continue;
      }
      switch (r.Place(piece, w[0] == 'w')) {
        case ReplyState::Placed::kDone:
          out << "done ";
          break;
        case ReplyState::Placed::kHeld:
          out << "held ";
          break;
        case ReplyState::Placed::kSend:
          commit(false);
          r.Sent(piece.size());
          out << "send ";
          break;
      }
    } else if (w == "f") {
      commit(false);
    } else if (w == "t") {
      r.Trailer().Set("X-T", "1");
    } else if (w == "T") {
      r.Header().Set("Trailer", "X-T");
    } else if (w == "C") {
      r.Header().Set("Connection", "close");
    } else if (w == "E") {
      r.Header().Set("Transfer-Encoding", "chunked");
    } else if (w == "D") {
      r.Header().Set("Date", "mine");
    } else {
      ADD_FAILURE() << "bad word " << w;
    }
  }
  commit(true);
  const Status fin = r.CheckLength();
  EXPECT_TRUE(fin.ok() || fin.error().Message() == kErrShortReply);
  out << "| " << r.StatusCode() << " cl=" << cl << " len=" << (r.Length() ? std::to_string(*r.Length()) : "-")
      << " held=" << sent_held << " " << (fin ? "ok" : "short") << (r.CloseAsked() ? " close" : "");
  return out.str();
}

struct Row {
  const char* script;
  bool head;
  const char* http1;
  const char* http2;  // nullptr: as HTTP/1.1
};

const std::vector<Row> kRows = {
    // The length of a reply written whole is the server's to set; the handler's is kept.
    {"", false, "| 200 cl=0 len=0 held=0 ok", nullptr},
    {"w3 w2", false, "held held | 200 cl=5 len=5 held=5 ok", nullptr},
    {"cl=5 w3 w2", false, "held held | 200 cl=5 len=5 held=5 ok", nullptr},
    {"cl=x5 w2", false, "held | 200 cl=2 len=2 held=2 ok", nullptr},
    {"cl=-1 w2", false, "held | 200 cl=2 len=2 held=2 ok", nullptr},
    // A Flush, a piece past the hold-back, or no room for it commits the header unknowing.
    {"w3 f w2", false, "held send | 200 cl=- len=- held=3 ok", nullptr},
    {"w16384 w1", false, "held send | 200 cl=- len=- held=16384 ok", nullptr},
    {"w16385", false, "send | 200 cl=- len=- held=0 ok", nullptr},
    {"w2 W2", false, "held send | 200 cl=- len=- held=2 ok", nullptr},
    {"cl=4 f w2 w2", false, "send send | 200 cl=4 len=4 held=0 ok", nullptr},
    // Changes after the header went out have no effect.
    {"f cl=3 w5 s404", false, "send | 200 cl=- len=- held=0 ok", nullptr},
    // The declared length: more is refused, less is short.
    {"cl=3 w3 w1", false, "held too-long | 200 cl=3 len=3 held=3 ok", nullptr},
    {"cl=3 w5", false, "too-long | 200 cl=3 len=3 held=0 short", nullptr},
    {"cl=5 w3", false, "held | 200 cl=5 len=5 held=3 short", nullptr},
    {"cl=5 w2 f", false, "held | 200 cl=5 len=5 held=2 short", nullptr},
    {"cl=0", false, "| 200 cl=0 len=0 held=0 ok", nullptr},
    // Statuses without body; the first status counts; informational ones are not the handler's.
    {"s204 cl=5 w5 w0", false, "no-body no-body | 204 cl=- len=- held=0 ok", nullptr},
    {"s304 cl=10 w1", false, "no-body | 304 cl=10 len=- held=0 ok", nullptr},
    {"s304", false, "| 304 cl=- len=- held=0 ok", nullptr},
    {"s103 w2", false, "held | 200 cl=2 len=2 held=2 ok", nullptr},
    {"s101 w1", false, "no-body | 101 cl=- len=- held=0 ok", "held | 200 cl=1 len=1 held=1 ok"},
    {"s201 s404 w1", false, "held | 201 cl=1 len=1 held=1 ok", nullptr},
    {"s99", false, "| 500 cl=0 len=0 held=0 ok", nullptr},
    {"s1000", false, "| 500 cl=0 len=0 held=0 ok", nullptr},
    {"w0", false, "done | 200 cl=0 len=0 held=0 ok", nullptr},
    // HEAD: the header of the GET, the body only counted.
    {"w3 w2", true, "done done | 200 cl=5 len=5 held=0 ok", nullptr},
    {"", true, "| 200 cl=- len=0 held=0 ok", nullptr},
    {"cl=9 w3", true, "done | 200 cl=9 len=9 held=0 ok", nullptr},
    {"cl=2 w3", true, "too-long | 200 cl=2 len=2 held=0 ok", nullptr},
    {"cl=2 f w3", true, "too-long | 200 cl=2 len=2 held=0 ok", nullptr},
    {"f w3", true, "done | 200 cl=- len=- held=0 ok", nullptr},
    // Trailers go after a body of unknown length in HTTP/1.1 only.
    {"T w2", false, "held | 200 cl=- len=- held=2 ok", "held | 200 cl=2 len=2 held=2 ok"},
    {"w2 t", false, "held | 200 cl=- len=- held=2 ok", "held | 200 cl=2 len=2 held=2 ok"},
    {"cl=2 t w2", false, "held | 200 cl=2 len=2 held=2 ok", nullptr},
    // Framing and the connection are the server's; a Date of the handler's is kept.
    {"C w1", false, "held | 200 cl=1 len=1 held=1 ok close", nullptr},
    {"E w1", false, "held | 200 cl=1 len=1 held=1 ok", nullptr},
    {"D", false, "| 200 cl=0 len=0 held=0 ok", nullptr},
};

TEST(ReplyStateTest, RulesOfEachProtocol) {
  for (const Row& row : kRows) {
    const std::string what = std::string(row.head ? "HEAD \"" : "\"") + row.script + "\"";
    EXPECT_EQ(play(kHttp1, row.head, row.script), row.http1) << "HTTP/1.1 " << what;
    EXPECT_EQ(play(kHttp2, row.head, row.script), row.http2 ? row.http2 : row.http1) << "HTTP/2 " << what;
  }
}

TEST(ReplyStateTest, TheHandlersDateIsKeptAndTheHeldBufferIsReused) {
  std::string held = "left from the last reply";
  ReplyState r(kHttp1, held);
  EXPECT_TRUE(held.empty());
  r.Header().Set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(r.Admit("abc").ok());
  EXPECT_EQ(r.Place("abc"), ReplyState::Placed::kHeld);
  EXPECT_EQ(held, "abc");
  r.CommitHeader(true);
  EXPECT_EQ(r.Header().Get("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(r.Header().Get("Content-Length"), "3");
  EXPECT_EQ(r.Written(), 3u);
}

}  // namespace
}  // namespace velanx::platform::http
