#include "platform/acme/host_name.h"

#include <gtest/gtest.h>

namespace velanx::platform::acme {
namespace {

TEST(ToLookupNameTest, Converts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"shop.example", "shop.example"},
      {"Shop.EXAMPLE", "shop.example"},
      {"shop.example.", "shop.example."},  // the final dot stays for the caller to decide
      {"b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"B\xC3\x9C"
       "CHER.Example",
       "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},  // non-transitional: sharp s is kept
      {"r3---sn-abc.example", "r3---sn-abc.example"},
      {"under_score.example", "under_score.example"},
      {"a\xE3\x80\x82"
       "example",
       "a.example"},  // ideographic full stop separates labels
  };
  for (const auto& c : cases) {
    const Result<std::string> got = ToLookupName(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got.value(), c.want) << c.in;
  }
}

TEST(ToLookupNameTest, Refuses) {
  const std::string refused[] = {
      "",
      "a..example",
      ".example.com",
      "-shop.example",
      "exa mple.com",
      "a/b.example",
      "shop.example:443",
      "*.example.com",
      "\xFF.example",
      "xn--a.example",
      std::string(64, 'a') + ".example",
      // four full labels: 255 bytes, over the 253 a name may have
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'),
  };
  for (const auto& name : refused) {
    const Result<std::string> got = ToLookupName(name);
    EXPECT_FALSE(got.ok()) << name << " -> " << (got.ok() ? got.value() : "");
  }
}

}  // namespace
}  // namespace velanx::platform::acme
