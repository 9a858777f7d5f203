#include "platform/http/h1/http1_wire.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velanx::platform::http {
namespace {

TEST(Http1Wire, HeaderFieldsCannotSplitTheReply) {
  Headers h;
  h.Add("Location", "https://h/\r\nSet-Cookie: x=1");
  h.Add("Bad Name", "dropped");
  h.Add("", "dropped");
  h.Add("X-Tab",
        "a\tb\x7f"
        "c");
  // Long values are checked eight bytes at a time: a control byte anywhere in a word is found,
  // and bytes above 0x7f (obs-text) pass unchanged.
  h.Add("X-Long", std::string("0123456\x7f"
                              "89abcdef\x01",
                              17));
  h.Add("X-Obs", "\xc3\xa9\xff\x80\x81\xfe\xa0\xa0 ~text");
  // Names are checked a word at a time too: a byte no name may hold is found in a short name, in
  // a full word and in the last word that overlaps the one before; other token characters pass.
  for (const char* bad : {"Ab:", "Abc(", "Long-Bad-Name(x)", "Name-Caf\xc3\xa9-Long"}) h.Add(bad, "dropped");
  h.Add("X_Valid.Name~Long", "1");
  h.Add("TE", "2");
  std::string out;
  AppendHeaderFields(out, h);
  EXPECT_EQ(out,
            "Location: https://h/  Set-Cookie: x=1\r\nX-Tab: a\tb c\r\nX-Long: 0123456 89abcdef \r\n"
            "X-Obs: \xc3\xa9\xff\x80\x81\xfe\xa0\xa0 ~text\r\nX_Valid.Name~Long: 1\r\nTE: 2\r\n");
}

TEST(Http1Wire, StatusLineAndChunkSize) {
  std::string out;
  AppendStatusLine(out, 307);
  AppendStatusLine(out, 599);
  AppendChunkSize(out, 0x1a2b);
  EXPECT_EQ(out, "HTTP/1.1 307 Temporary Redirect\r\nHTTP/1.1 599 \r\n1a2b\r\n");
}

TEST(Http1Wire, ContentLengthValues) {
  EXPECT_EQ(ParseContentLength("0"), 0u);
  EXPECT_EQ(ParseContentLength("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "-1", "+1", "1 ", " 1", "1,1", "0x10", "18446744073709551616"}) {
    EXPECT_FALSE(ParseContentLength(bad)) << bad;
  }
}

TEST(Http1Wire, AbsoluteFormAuthority) {
  using Form = TargetAuthority::Form;
  struct Case {
    const char* target;
    Form form;
    const char* authority;
  };
  const Case cases[] = {
      {"/x", Form::kOther, ""},
      {"*", Form::kOther, ""},
      {"x/y", Form::kOther, ""},
      {"1http://a/", Form::kOther, ""},  // a scheme begins with a letter
      {"http://a.example", Form::kAbsolute, "a.example"},
      {"http://a.example:", Form::kAbsolute, "a.example:"},  // an empty port is no port
      {"http://a.example#f", Form::kAbsolute, "a.example"},
      {"http://caf%C3%A9.example/", Form::kAbsolute, "caf%C3%A9.example"},
      {"http://[::1]/", Form::kAbsolute, "[::1]"},
      {"http://[::1]:8080", Form::kAbsolute, "[::1]:8080"},
      {"http://[::1/", Form::kInvalid, ""},
      {"http://[]/", Form::kInvalid, ""},
      {"http://a.example:8080:1/", Form::kInvalid, ""},
      {"http://:80/", Form::kInvalid, ""},
      {"http://a\\b/", Form::kInvalid, ""},
      {"mailto:a@b", Form::kInvalid, ""},
      {"https:", Form::kInvalid, ""},
  };
  for (const Case& c : cases) {
    const TargetAuthority t = AbsoluteFormAuthority(c.target);
    EXPECT_EQ(t.form, c.form) << c.target;
    if (c.form == Form::kAbsolute) {
      EXPECT_EQ(t.authority, c.authority) << c.target;
    }
  }
}

TEST(Http1Wire, DateIsImfFixdate) {
  using namespace std::chrono;
  const auto t = sys_days(year(1994) / 11 / 6) + hours(8) + minutes(49) + seconds(37) + milliseconds(999);
  EXPECT_EQ(HttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace velanx::platform::http
