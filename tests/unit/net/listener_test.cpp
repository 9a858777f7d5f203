#include "platform/net/listener.h"

#include <gtest/gtest.h>

#include "platform/net/address_text.h"

namespace velanx::platform::net {
namespace {

using std::chrono::milliseconds;

TEST(NextAcceptDelay, DoublesFromFiveMillisecondsUpToOneSecond) {
  const long want[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  milliseconds d{0};
  for (long w : want) {
    d = NextAcceptDelay(d);
    EXPECT_EQ(d.count(), w);
  }
  // After a success the caller passes zero again.
  EXPECT_EQ(NextAcceptDelay(milliseconds(0)).count(), 5);
}

// While descriptors are short the pauses stop growing sooner, so that a freed descriptor is
// taken up within a tenth of a second.
TEST(NextAcceptDelay, StopsAtTheGivenLimit) {
  const long want[] = {5, 10, 20, 40, 80, 100, 100};
  milliseconds d{0};
  for (long w : want) {
    d = NextAcceptDelay(d, kShortagePauseLimit);
    EXPECT_EQ(d.count(), w);
  }
  // A pause that grew longer under another kind of failure comes down to the limit at once.
  EXPECT_EQ(NextAcceptDelay(milliseconds(640), kShortagePauseLimit).count(), 100);
}

TEST(AddrPortText, Forms) {
  namespace ip = boost::asio::ip;
  struct Case {
    const char* addr;
    uint16_t port;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.5", 41234, "203.0.113.5:41234"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"::ffff:203.0.113.5", 80, "203.0.113.5:80"},  // IPv4 client on a dual-stack socket
      {"::1", 8080, "[::1]:8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddrPortText(ip::tcp::endpoint(ip::make_address(c.addr), c.port)), c.want) << c.addr;
  }
}

TEST(Listen, BadAddressesAreErrors) {
  for (const char* addr :
       {"80", "127.0.0.1", "::1:80", "[::1:80", "127.0.0.1:65536", "127.0.0.1:x", "example.com:80"}) {
    auto l = Listener::Listen(addr);
    ASSERT_FALSE(l.ok()) << addr;
    EXPECT_EQ(l.error().Message(), std::string("listen tcp ") + addr + ": invalid address");
  }
}

}  // namespace
}  // namespace velanx::platform::net
