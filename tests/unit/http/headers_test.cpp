#include "platform/http/headers.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace velanx::platform::http {
namespace {

TEST(Headers, LookupIgnoresCaseAndSetKeepsThePlace) {
  Headers h;
  h.Add("Accept", "a");
  h.Add("x-dup", "1");
  h.Add("Connection", "keep-alive, Upgrade");
  h.Add("X-Dup", "2");
  EXPECT_EQ(h.Get("X-DUP"), "1");
  EXPECT_EQ(h.Values("x-Dup"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  EXPECT_FALSE(h.HasToken("connection", "close"));
  h.Set("X-Dup", "3");
  ASSERT_EQ(h.Size(), 3u);
  EXPECT_EQ(std::next(h.begin())->name, "x-dup");
  EXPECT_EQ(std::next(h.begin())->value, "3");
  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("Missing"), "");
}

// A name or value taken from the list itself must survive the list growing under it.
TEST(Headers, FieldsCopiedFromTheSameListSurviveItsGrowth) {
  Headers h;
  h.Add("X-Long", std::string(200, 'v'));
  for (int i = 0; i < 40; ++i) h.Add(h.Get("X-Long"), h.begin()->name);
  h.Set("X-Long", std::string(300, 'w'));
  h.Set("X-Copy", h.Get("X-Long"));
  ASSERT_EQ(h.Size(), 42u);
  EXPECT_EQ(h.Get("x-long"), std::string(300, 'w'));
  EXPECT_EQ(h.Get("x-copy"), std::string(300, 'w'));
  EXPECT_EQ(h.Values(std::string(200, 'v')), std::vector<std::string_view>(40, "X-Long"));

  Headers copy = h;
  h.Clear();
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(copy.Get("X-Copy"), std::string(300, 'w'));

  // A list moved from is empty and takes fields again.
  Headers moved = std::move(copy);
  EXPECT_EQ(moved.Size(), 42u);
  EXPECT_TRUE(copy.Empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  copy.Add("X-After", "1");
  EXPECT_EQ(copy.Get("x-after"), "1");
  EXPECT_EQ(moved.Get("X-Copy"), std::string(300, 'w'));
}

// Against the byte-by-byte rule, for every pair of bytes at every place of texts short and long,
// with and without a partial last word.
TEST(EqualFold, AgreesWithAsciiCaseFoldingForEveryByte) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; };
  for (const size_t len : {size_t{1}, size_t{2}, size_t{3}, size_t{6}, size_t{8}, size_t{13}, size_t{16}}) {
    for (size_t at = 0; at < len; ++at) {
      std::string a(len, 'k');
      std::string b(len, 'K');
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          const bool want = fold(static_cast<unsigned char>(x)) == fold(static_cast<unsigned char>(y));
          if (EqualFold(a, b) != want) {
            FAIL() << "len " << len << " at " << at << " bytes " << x << " " << y;
          }
        }
      }
    }
  }
  EXPECT_FALSE(EqualFold("Content-Length", "Content-Lengths"));
  EXPECT_TRUE(EqualFold("", ""));
}

// Exact for one byte in clean text, whatever its place and the text's length: words that overlap
// or are only partly filled must neither miss it nor see one that is not there.
TEST(MayHoldControl, FindsEveryControlByteAtEveryPlace) {
  for (size_t len = 1; len <= 17; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string v(len, 'k');
      for (int x = 0; x < 256; ++x) {
        v[at] = static_cast<char>(x);
        const bool want = x < 0x20 || x == 0x7f;
        if (MayHoldControl(v) != want) FAIL() << "len " << len << " at " << at << " byte " << x;
      }
    }
  }
  EXPECT_FALSE(MayHoldControl(""));
  EXPECT_FALSE(MayHoldControl("text/plain; charset=utf-8"));
}

TEST(ListHasToken, Table) {
  EXPECT_TRUE(ListHasToken("trailers", "trailers"));
  EXPECT_TRUE(ListHasToken("deflate, \tTrailers ", "trailers"));
  EXPECT_FALSE(ListHasToken("trailersx, gzip", "trailers"));
  EXPECT_FALSE(ListHasToken("", "trailers"));
}

}  // namespace
}  // namespace velanx::platform::http
