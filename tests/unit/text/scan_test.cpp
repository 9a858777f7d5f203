#include "platform/text/scan.h"

#include <gtest/gtest.h>

namespace velanx::platform::text {
namespace {

struct Case {
  std::string input;
  std::string error;  // empty: success
  std::string word = {};
  int64_t number = 0;
};

class ScanWordIntTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScanWordIntTest, ScansOrFailsWithTheExpectedText) {
  const Case& c = GetParam();
  std::string word;
  int64_t number = -1;
  const Status st = ScanWordInt(c.input, word, number);
  if (c.error.empty()) {
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(number, c.number);
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanWordIntTest,
    ::testing::Values(Case{"shop.example 8080", "", "shop.example", 8080},
                      Case{"  \t shop.example \t 8080", "", "shop.example", 8080}, Case{"a.b +8080", "", "a.b", 8080},
                      Case{"a.b 0080", "", "a.b", 80}, Case{"a.b -5", "", "a.b", -5}, Case{"a.b 0", "", "a.b", 0},
                      Case{"a.b 70000", "", "a.b", 70000}, Case{"a.b 8080 third", "", "a.b", 8080},
                      Case{"a.b 80x", "", "a.b", 80}, Case{"a.b 80.5", "", "a.b", 80},
                      Case{"a.b 9223372036854775807", "", "a.b", INT64_MAX},
                      Case{"a.b -9223372036854775808", "", "a.b", INT64_MIN}, Case{"#comment 12", "", "#comment", 12},
                      // Bad bytes read as U+FFFD and are stored re-encoded.
                      Case{"a\xff.b 1", "", "a\xEF\xBF\xBD.b", 1},
                      // Non-ASCII white space (U+00A0, U+3000) separates too.
                      Case{"a.b\xC2\xA0\xE3\x80\x80"
                           "7",
                           "", "a.b", 7},
                      Case{"", "EOF"}, Case{"   ", "EOF"}, Case{"a.b", "EOF"}, Case{"a.b   ", "EOF"},
                      Case{"a.b +", "EOF"}, Case{"\n a.b 1", "unexpected newline"},
                      Case{"\r\na.b 1", "unexpected newline"}, Case{"a.b\n1", "newline in input does not match format"},
                      Case{"a.b \n1", "unexpected newline"}, Case{"a.b x80", "expected integer"},
                      Case{"a.b +x", "expected integer"}, Case{"a.b 0x10", "", "a.b", 0},
                      Case{"a.b 1_000", "", "a.b", 1}, Case{"# comment", "expected integer"}));

TEST(ScanWordIntTest, OutOfRangeNamesTheValue) {
  std::string word;
  int64_t number = 0;
  for (const char* input : {"a.b 99999999999999999999", "a.b 9223372036854775808", "a.b -9223372036854775809"}) {
    const Status st = ScanWordInt(input, word, number);
    ASSERT_FALSE(st.ok()) << input;
    const std::string& msg = st.error().Message();
    EXPECT_TRUE(msg.ends_with("value out of range")) << msg;
  }
}

}  // namespace
}  // namespace velanx::platform::text
