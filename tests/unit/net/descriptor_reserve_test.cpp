#include "platform/net/descriptor_reserve.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace velanx::platform::net {
namespace {

// Sets the soft limit for one test and puts the old one back, re-read, afterwards.
class SoftLimit {
 public:
  SoftLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SoftLimit() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    RereadDescriptorLimit();
  }
  bool Set(rlim_t soft) {
    rlimit r = saved_;
    r.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
  }
  rlim_t Hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

TEST(DescriptorReserve, AcceptsKeepTheWholeReserveAndDialsItsUpperHalf) {
  SoftLimit limit;
  ASSERT_TRUE(limit.Set(1000));
  // The limit is cached: a change from outside is seen once it is read again.
  RereadDescriptorLimit();
  ASSERT_EQ(DescriptorLimit(), 1000);
  struct Case {
    int fd;
    bool accept;
    bool dial;
  } cases[] = {
      {3, false, false},
      {1000 - kDescriptorReserve - 1, false, false},
      {1000 - kDescriptorReserve, true, false},  // the first of the reserve
      {1000 - kDescriptorReserve / 2 - 1, true, false},
      {1000 - kDescriptorReserve / 2, true, true},  // the lower half: files and lookups only
      {999, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InAcceptReserve(c.fd), c.accept) << c.fd;
    EXPECT_EQ(InDialReserve(c.fd), c.dial) << c.fd;
  }
}

TEST(DescriptorReserve, RaiseTakesTheSoftLimitToTheHardOne) {
  SoftLimit limit;
  if (limit.Hard() <= 512 || limit.Hard() == RLIM_INFINITY) GTEST_SKIP() << "needs a finite hard limit above 512";
  ASSERT_TRUE(limit.Set(512));
  RereadDescriptorLimit();
  ASSERT_EQ(DescriptorLimit(), 512);

  const Status st = RaiseDescriptorLimit();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, limit.Hard());
  // The reserve is measured from the raised limit.
  EXPECT_EQ(DescriptorLimit(), static_cast<long>(limit.Hard()));
  EXPECT_FALSE(InAcceptReserve(600));

  // Already at the hard limit: nothing to do, and no failure.
  EXPECT_TRUE(RaiseDescriptorLimit().ok());
}

}  // namespace
}  // namespace velanx::platform::net
