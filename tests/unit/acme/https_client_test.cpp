#include "platform/acme/https_client.h"

#include <gtest/gtest.h>

namespace velanx::platform::acme {
namespace {

TEST(ParseHttpsUrlTest, SplitsHostPortAndTarget) {
  struct Case {
    std::string url;
    std::string host, port, target, authority;  // host empty: the URL is refused
  } cases[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", "acme-v02.api.letsencrypt.org", "443", "/directory",
       "acme-v02.api.letsencrypt.org"},
      {"https://127.0.0.1:14000/dir", "127.0.0.1", "14000", "/dir", "127.0.0.1:14000"},
      {"https://[::1]:14000/my-order/x?y=1#frag", "::1", "14000", "/my-order/x?y=1", "[::1]:14000"},
      {"https://ca.test", "ca.test", "443", "/", "ca.test"},
      {"https://ca.test?x", "ca.test", "443", "/?x", "ca.test"},
      {"http://ca.test/dir", "", "", "", ""},
      {"https://user@ca.test/", "", "", "", ""},
      {"https://:443/", "", "", "", ""},
      {"https://ca.test:99999/", "", "", "", ""},
      {"https://ca.test:8x/", "", "", "", ""},
      {"https://[::1/", "", "", "", ""},
      {"https://ca\r\n.test/", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Result<HttpsUrl> u = ParseHttpsUrl(c.url);
    if (c.host.empty()) {
      EXPECT_FALSE(u.ok()) << c.url;
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().Message();
    EXPECT_EQ(u.value().host, c.host);
    EXPECT_EQ(u.value().port, c.port);
    EXPECT_EQ(u.value().target, c.target);
    EXPECT_EQ(u.value().authority, c.authority);
  }
}

}  // namespace
}  // namespace velanx::platform::acme
