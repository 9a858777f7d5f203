#include "platform/http/reply_forms.h"

#include <gtest/gtest.h>

namespace velanx::platform::http {
namespace {

TEST(HexEscapeNonASCII, OnlyBytesAbove127Change) {
  EXPECT_EQ(HexEscapeNonASCII("https://b\xc3\xbc"
                              "cher.example/\xe2\x82\xac?a=1&b=%20"),
            "https://b%c3%bccher.example/%e2%82%ac?a=1&b=%20");
  EXPECT_EQ(HexEscapeNonASCII(std::string("\x7f\x80\xff", 3)), "\x7f%80%ff");
  EXPECT_EQ(HexEscapeNonASCII("<\"'> &"), "<\"'> &");
}

TEST(HtmlEscape, TheFiveSpecialCharacters) {
  EXPECT_EQ(HtmlEscape("https://h/a?x=1&y=<2>\"'"), "https://h/a?x=1&amp;y=&lt;2&gt;&#34;&#39;");
  EXPECT_EQ(HtmlEscape("plain/\xc3\xbc"), "plain/\xc3\xbc");
}

}  // namespace
}  // namespace velanx::platform::http
